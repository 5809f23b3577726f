-- Product search and scan served by indexes for the application login.
--
-- Under org_isolation the planner may only use a condition as an index
-- condition when every function it applies to a column is leakproof; lower(),
-- LIKE and kv_unaccent are not, so the login's name, SKU and "first page by
-- name" searches used to read the whole catalogue of both businesses.
--
-- The two functions below find the ids of matching products with their own
-- rights (they own the tables, so the policy does not wrap their plans) and
-- read the business from the same session variable the policy reads, never
-- from an argument: a caller cannot name another business, and an unset
-- business matches nothing. They answer ids only; the caller reads the rows
-- through the policy, which hides anything of another business anyway.

-- The first page by name (empty search) and the by-name order of matches.
CREATE INDEX products_active_name ON pos.products (organization_id, name) WHERE is_active;
-- SKU prefix without regard to case: lower(sku) LIKE lower(text || '%').
CREATE INDEX products_sku_prefix ON pos.products (organization_id, lower(sku) text_pattern_ops);

-- Ids of the active products of the session's business that match `term`
-- (name containing it ignoring case and accents, SKU starting with it
-- ignoring case, or barcode equal to it; every product when blank), in the
-- category when one is given, the first `max_rows` by name. The typed text is
-- not escaped: "%" and "_" act as wildcards, as in the lists.
CREATE FUNCTION pos.search_product_ids(term text, category bigint, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
BEGIN
    IF v_org IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    term := coalesce(term, '');
    -- Planned for each call with the values known, so the patterns' fixed
    -- parts pick the index.
    IF term = '' THEN
        RETURN QUERY EXECUTE
            'SELECT p.id FROM pos.products p
              WHERE p.organization_id = $1 AND p.is_active
                AND ($2::bigint IS NULL OR p.category_id = $2)
              ORDER BY p.name LIMIT $3'
            USING v_org, category, max_rows;
    ELSE
        -- One indexed branch per test; a product found twice counts once.
        RETURN QUERY EXECUTE
            'SELECT m.id FROM (
                 SELECT n.id, n.name FROM pos.products n
                  WHERE n.organization_id = $1 AND n.is_active AND ($2::bigint IS NULL OR n.category_id = $2)
                    AND public.kv_unaccent(lower(n.name)) LIKE public.kv_unaccent(lower($4))
                 UNION
                 SELECT s.id, s.name FROM pos.products s
                  WHERE s.organization_id = $1 AND s.is_active AND ($2::bigint IS NULL OR s.category_id = $2)
                    AND lower(s.sku) LIKE lower($5)
                 UNION
                 SELECT b.id, b.name FROM pos.products b
                  WHERE b.organization_id = $1 AND b.is_active AND ($2::bigint IS NULL OR b.category_id = $2)
                    AND b.barcode = $6
             ) m
             ORDER BY m.name LIMIT $3'
            USING v_org, category, max_rows, '%' || term || '%', term || '%', term;
    END IF;
END
$$;

-- The id of an active product of the session's business whose barcode is
-- exactly `code`, else one whose SKU is `code` in any case; none otherwise.
-- Each statement repeats the condition of its unique index (blank codes are
-- not indexed), so the plan kept for the session can use it.
CREATE FUNCTION pos.scan_product_id(code text)
RETURNS bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_id  bigint;
BEGIN
    SELECT p.id INTO v_id FROM pos.products p
     WHERE p.organization_id = v_org AND p.barcode = code
       AND p.barcode IS NOT NULL AND p.barcode <> '' AND p.is_active
     LIMIT 1;
    IF v_id IS NULL THEN
        SELECT p.id INTO v_id FROM pos.products p
         WHERE p.organization_id = v_org AND lower(p.sku) = lower(code)
           AND p.sku IS NOT NULL AND p.sku <> '' AND p.is_active
         LIMIT 1;
    END IF;
    RETURN v_id;
END
$$;

REVOKE ALL ON FUNCTION pos.search_product_ids(text, bigint, int) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.scan_product_id(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.search_product_ids(text, bigint, int) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.scan_product_id(text) TO ${APP_ROLE};
