-- Row-level security at shop scale, and the back office's lists served by
-- indexes for the application login.
--
-- A policy that calls current_setting() directly runs it on every row it
-- filters. Written as a scalar sub-select, the planner evaluates it once per
-- statement (an InitPlan) and compares each row with a constant. The rules
-- are the same ones, written the same way, policy by policy; only the reading
-- of the session settings moves into a sub-select. A NULL setting still
-- compares as NULL, so an unset business matches nothing, as before.

-- ---- the business's own rows, read and written --------------------------------

DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY[
        'core.org_modules', 'core.settings', 'core.api_tokens',
        'pos.categories', 'pos.products', 'pos.customers', 'pos.ncf_sequences', 'pos.cash_sessions',
        'pos.payment_methods', 'pos.sales', 'pos.sale_items', 'pos.payments', 'pos.store_counters',
        'inv.stock', 'inv.movements', 'inv.counts', 'inv.count_items']
    LOOP
        EXECUTE format($p$ALTER POLICY org_isolation ON %s
            USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                   OR (SELECT current_setting('app.is_platform', true) = 'on'))$p$, t);
    END LOOP;
END
$$;

-- ---- rows a login reaches before or beside a business ----------------------------

ALTER POLICY org_isolation ON audit.events
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'))
    WITH CHECK (organization_id IS NULL
                OR organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                OR (SELECT current_setting('app.is_platform', true) = 'on'));

ALTER POLICY org_isolation ON core.notifications
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR user_id = (SELECT NULLIF(current_setting('app.current_user_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'))
    WITH CHECK (organization_id IS NULL
                OR organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                OR (SELECT current_setting('app.is_platform', true) = 'on'));

ALTER POLICY org_isolation ON core.org_memberships
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR user_id = (SELECT NULLIF(current_setting('app.current_user_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'))
    WITH CHECK (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                OR (SELECT current_setting('app.is_platform', true) = 'on'));

ALTER POLICY org_isolation ON core.organizations
    USING (id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on')
           OR EXISTS (SELECT 1
                        FROM core.org_memberships m
                       WHERE m.organization_id = organizations.id
                         AND m.user_id = (SELECT NULLIF(current_setting('app.current_user_id', true), '')::bigint)
                         AND m.is_active))
    WITH CHECK (id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                OR (SELECT current_setting('app.is_platform', true) = 'on'));

ALTER POLICY org_isolation ON core.stores
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on')
           OR EXISTS (SELECT 1
                        FROM core.org_memberships m
                       WHERE m.organization_id = stores.organization_id
                         AND m.user_id = (SELECT NULLIF(current_setting('app.current_user_id', true), '')::bigint)
                         AND m.is_active))
    WITH CHECK (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                OR (SELECT current_setting('app.is_platform', true) = 'on'));

-- ---- roles and their grants ----------------------------------------------------------

ALTER POLICY roles_read ON core.roles
    USING (organization_id IS NULL
           OR organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'));
ALTER POLICY roles_insert ON core.roles
    WITH CHECK (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                OR (SELECT current_setting('app.is_platform', true) = 'on'));
ALTER POLICY roles_update ON core.roles
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'))
    WITH CHECK (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                OR (SELECT current_setting('app.is_platform', true) = 'on'));
ALTER POLICY roles_delete ON core.roles
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'));

ALTER POLICY role_permissions_insert ON core.role_permissions
    WITH CHECK ((SELECT current_setting('app.is_platform', true) = 'on')
                OR EXISTS (SELECT 1 FROM core.roles r
                            WHERE r.id = role_permissions.role_id
                              AND r.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)));
ALTER POLICY role_permissions_update ON core.role_permissions
    USING ((SELECT current_setting('app.is_platform', true) = 'on')
           OR EXISTS (SELECT 1 FROM core.roles r
                       WHERE r.id = role_permissions.role_id
                         AND r.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)))
    WITH CHECK ((SELECT current_setting('app.is_platform', true) = 'on')
                OR EXISTS (SELECT 1 FROM core.roles r
                            WHERE r.id = role_permissions.role_id
                              AND r.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)));
ALTER POLICY role_permissions_delete ON core.role_permissions
    USING ((SELECT current_setting('app.is_platform', true) = 'on')
           OR EXISTS (SELECT 1 FROM core.roles r
                       WHERE r.id = role_permissions.role_id
                         AND r.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)));

ALTER POLICY permissions_insert ON core.permissions
    WITH CHECK ((SELECT current_setting('app.is_platform', true) = 'on'));
ALTER POLICY permissions_update ON core.permissions
    USING ((SELECT current_setting('app.is_platform', true) = 'on'))
    WITH CHECK ((SELECT current_setting('app.is_platform', true) = 'on'));
ALTER POLICY permissions_delete ON core.permissions
    USING ((SELECT current_setting('app.is_platform', true) = 'on'));

ALTER POLICY user_platform_roles_read ON core.user_platform_roles
    USING (user_id = (SELECT NULLIF(current_setting('app.current_user_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'));
ALTER POLICY user_platform_roles_write ON core.user_platform_roles
    USING ((SELECT current_setting('app.is_platform', true) = 'on'))
    WITH CHECK ((SELECT current_setting('app.is_platform', true) = 'on'));

ALTER POLICY member_roles_insert ON core.member_roles
    WITH CHECK ((SELECT current_setting('app.is_platform', true) = 'on')
                OR (EXISTS (SELECT 1 FROM core.org_memberships m
                             WHERE m.id = member_roles.membership_id
                               AND m.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint))
                    AND EXISTS (SELECT 1 FROM core.roles r
                                 WHERE r.id = member_roles.role_id
                                   AND r.scope = 'org'
                                   AND (r.organization_id IS NULL
                                        OR r.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)))));
ALTER POLICY member_roles_update ON core.member_roles
    USING ((SELECT current_setting('app.is_platform', true) = 'on')
           OR EXISTS (SELECT 1 FROM core.org_memberships m
                       WHERE m.id = member_roles.membership_id
                         AND m.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)))
    WITH CHECK ((SELECT current_setting('app.is_platform', true) = 'on')
                OR (EXISTS (SELECT 1 FROM core.org_memberships m
                             WHERE m.id = member_roles.membership_id
                               AND m.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint))
                    AND EXISTS (SELECT 1 FROM core.roles r
                                 WHERE r.id = member_roles.role_id
                                   AND r.scope = 'org'
                                   AND (r.organization_id IS NULL
                                        OR r.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)))));
ALTER POLICY member_roles_delete ON core.member_roles
    USING ((SELECT current_setting('app.is_platform', true) = 'on')
           OR EXISTS (SELECT 1 FROM core.org_memberships m
                       WHERE m.id = member_roles.membership_id
                         AND m.organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)));

-- ---- indexes the lists read through -------------------------------------------------

-- The catalogue list's page order: active products first, each group by name.
CREATE INDEX products_list_order ON pos.products (organization_id, is_active DESC, name);
-- "Contains" searches on SKU and barcode, case ignored.
CREATE INDEX products_sku_trgm ON pos.products USING gin (sku public.gin_trgm_ops);
CREATE INDEX products_barcode_trgm ON pos.products USING gin (barcode public.gin_trgm_ops);
-- "Contains" searches on a customer's phone and document number.
CREATE INDEX customers_phone_trgm ON pos.customers USING gin (phone public.gin_trgm_ops);
CREATE INDEX customers_doc_number_trgm ON pos.customers USING gin (doc_number public.gin_trgm_ops);
-- A sale found by the fiscal number it printed.
CREATE INDEX sales_ncf_trgm ON pos.sales USING gin (ncf public.gin_trgm_ops);
-- A sale found by its number, in any store.
CREATE INDEX sales_number ON pos.sales (organization_id, number);
-- What customers still owe, summed without reading settled sales.
CREATE INDEX sales_receivable ON pos.sales (organization_id) INCLUDE (due_total)
    WHERE status = 'COMPLETED' AND due_total > 0;

-- The functions below work like the till's search functions: they find ids
-- with their own rights, so the indexes above serve tests that are not
-- leakproof, and they read the business from the session variable the
-- policy reads, never from an argument. The caller reads the rows through
-- the policy.

-- Ids of the products of the session's business, active or not, whose name
-- contains `term` ignoring case and accents, or whose SKU or barcode contains
-- it ignoring case. "%" and "_" in `term` act as wildcards, as in the lists.
CREATE FUNCTION pos.catalogue_product_ids(term text)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
BEGIN
    IF v_org IS NULL OR term IS NULL THEN
        RETURN;
    END IF;
    -- Planned for each call with the pattern known, so its fixed parts pick
    -- the trigram indexes.
    RETURN QUERY EXECUTE
        'SELECT p.id FROM pos.products p
          WHERE p.organization_id = $1
            AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower($2))
                 OR p.sku ILIKE $2 OR p.barcode ILIKE $2)'
        USING v_org, '%' || term || '%';
END
$$;

-- Ids of the customers of the session's business whose name contains `term`
-- ignoring case and accents, whose phone or document number contains it
-- ignoring case, or whose document number contains `document` (the text as
-- the customer form keeps document numbers; NULL for none).
CREATE FUNCTION pos.search_customer_ids(term text, document text)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
BEGIN
    IF v_org IS NULL OR term IS NULL THEN
        RETURN;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT c.id FROM pos.customers c
          WHERE c.organization_id = $1
            AND (public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower($2))
                 OR c.phone ILIKE $2 OR c.doc_number ILIKE $2 OR c.doc_number ILIKE $3)'
        USING v_org, '%' || term || '%', '%' || document || '%';
END
$$;

-- Ids of the sales of the session's business whose NCF or customer's name
-- contains `term` ignoring case, or whose number is `sale_number`; the newest
-- `max_rows` of them (equal times by id).
CREATE FUNCTION pos.search_sale_ids(term text, sale_number bigint, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
BEGIN
    IF v_org IS NULL OR term IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    -- One indexed branch per test, each cut to the newest rows it can give.
    RETURN QUERY EXECUTE
        'SELECT m.id FROM (
             (SELECT s.id, s.sold_at FROM pos.sales s
               WHERE s.organization_id = $1 AND s.ncf ILIKE $2
               ORDER BY s.sold_at DESC, s.id DESC LIMIT $4)
             UNION
             (SELECT s.id, s.sold_at FROM pos.sales s
               WHERE s.organization_id = $1 AND s.number = $3
               ORDER BY s.sold_at DESC, s.id DESC LIMIT $4)
             UNION
             (SELECT b.id, b.sold_at FROM pos.customers c
                CROSS JOIN LATERAL (SELECT s.id, s.sold_at FROM pos.sales s
                                     WHERE s.organization_id = $1 AND s.customer_id = c.id
                                     ORDER BY s.sold_at DESC, s.id DESC LIMIT $4) b
               WHERE c.organization_id = $1 AND c.name ILIKE $2)
         ) m
         ORDER BY m.sold_at DESC, m.id DESC LIMIT $4'
        USING v_org, '%' || term || '%', sale_number, max_rows;
END
$$;

REVOKE ALL ON FUNCTION pos.catalogue_product_ids(text) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.search_customer_ids(text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.search_sale_ids(text, bigint, int) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.catalogue_product_ids(text) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.search_customer_ids(text, text) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.search_sale_ids(text, bigint, int) TO ${APP_ROLE};
