-- The till's product search planned once per session, with only the tests
-- that can match; and fiscal numbers that fall back to the shared range.

-- Names that hold a run of eight digits or more: the only names a typed
-- barcode can be found in. Few shops name products that way, so this index
-- stays small and a code looked up in names costs next to nothing.
CREATE INDEX products_name_digit_runs ON pos.products (organization_id)
    WHERE public.kv_unaccent(lower(name)) ~ '[0-9]{8}';

-- Ids of the active products of the session's business that match `term`
-- (name containing it ignoring case and accents, SKU starting with it
-- ignoring case, or barcode equal to it; every product when blank), in the
-- category when one is given, the first `max_rows` by name. The typed text is
-- not escaped: "%" and "_" act as wildcards, as in the lists.
--
-- Every statement is planned once for the session, without the values: the
-- SKU prefix is therefore given to its index as a range on the fixed start of
-- the pattern (the LIKE stays as the exact test), and a term of eight digits
-- or more (a barcode) is looked for in names only among names holding such a
-- run of digits, never through the trigram index.
CREATE OR REPLACE FUNCTION pos.search_product_ids(term text, category bigint, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET plan_cache_mode = force_generic_plan
AS $$
DECLARE
    v_org  bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_name text;
    v_sku  text;
    v_low  text;
    v_high text;
BEGIN
    IF v_org IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    term := coalesce(term, '');
    IF term = '' THEN
        RETURN QUERY
            SELECT p.id FROM pos.products p
             WHERE p.organization_id = v_org AND p.is_active
               AND (category IS NULL OR p.category_id = category)
             ORDER BY p.name LIMIT max_rows;
        RETURN;
    END IF;
    v_name := public.kv_unaccent(lower('%' || term || '%'));
    v_sku := lower(term) || '%';
    -- Up to the first wildcard or escape character: every SKU the pattern
    -- matches starts with it. U+10FFFF sorts after every other character.
    v_low := substring(lower(term) from '^[^%_\\]*');
    v_high := v_low || chr(1114111);

    IF term ~ '^[0-9]{8,}$' THEN
        RETURN QUERY
            SELECT m.id FROM (
                SELECT n.id, n.name FROM pos.products n
                 WHERE n.organization_id = v_org AND n.is_active
                   AND (category IS NULL OR n.category_id = category)
                   AND public.kv_unaccent(lower(n.name)) ~ '[0-9]{8}'
                   AND public.kv_unaccent(lower(n.name)) LIKE v_name
                UNION
                SELECT s.id, s.name FROM pos.products s
                 WHERE s.organization_id = v_org AND s.is_active
                   AND (category IS NULL OR s.category_id = category)
                   AND lower(s.sku) ~>=~ v_low AND lower(s.sku) ~<~ v_high AND lower(s.sku) LIKE v_sku
                UNION
                SELECT b.id, b.name FROM pos.products b
                 WHERE b.organization_id = v_org AND b.is_active
                   AND (category IS NULL OR b.category_id = category)
                   AND b.barcode = term AND b.barcode IS NOT NULL AND b.barcode <> ''
            ) m
            ORDER BY m.name LIMIT max_rows;
    ELSE
        RETURN QUERY
            SELECT m.id FROM (
                SELECT n.id, n.name FROM pos.products n
                 WHERE n.organization_id = v_org AND n.is_active
                   AND (category IS NULL OR n.category_id = category)
                   AND public.kv_unaccent(lower(n.name)) LIKE v_name
                UNION
                SELECT s.id, s.name FROM pos.products s
                 WHERE s.organization_id = v_org AND s.is_active
                   AND (category IS NULL OR s.category_id = category)
                   AND lower(s.sku) ~>=~ v_low AND lower(s.sku) ~<~ v_high AND lower(s.sku) LIKE v_sku
                UNION
                SELECT b.id, b.name FROM pos.products b
                 WHERE b.organization_id = v_org AND b.is_active
                   AND (category IS NULL OR b.category_id = category)
                   AND b.barcode = term AND b.barcode IS NOT NULL AND b.barcode <> ''
            ) m
            ORDER BY m.name LIMIT max_rows;
    END IF;
END
$$;

-- The store's own range serves first; once it is used up (or when the store
-- has none) the range shared by every store serves. Rows are locked in that
-- order, store's then shared, by every caller, so two checkouts never wait
-- for each other in a circle, and a number is issued from a locked row only.
CREATE OR REPLACE FUNCTION pos.next_ncf(p_org_id bigint, p_store_id bigint, p_type text)
RETURNS TABLE (ncf text, expires_at date)
ROWS 1
LANGUAGE plpgsql AS $$
DECLARE
    v_id       bigint;
    v_assigned bigint;
    v_end      bigint;
    v_expires  date;
    v_digits   int;
    v_found    boolean;
    v_shared   bigint;
BEGIN
    SELECT s.id, s.next_number, s.range_end INTO v_id, v_assigned, v_end
      FROM pos.ncf_sequences s
     WHERE s.organization_id = p_org_id AND s.ncf_type = p_type AND s.is_active AND s.store_id = p_store_id
     ORDER BY s.id
     LIMIT 1
       FOR UPDATE;
    v_found := FOUND;
    IF NOT v_found OR v_assigned > v_end THEN
        SELECT s.id INTO v_shared
          FROM pos.ncf_sequences s
         WHERE s.organization_id = p_org_id AND s.ncf_type = p_type AND s.is_active AND s.store_id IS NULL
         ORDER BY s.id
         LIMIT 1
           FOR UPDATE;
        -- With no shared range, the store's used-up range answers (exhausted).
        IF FOUND THEN
            v_id := v_shared;
        ELSIF NOT v_found THEN
            RETURN;
        END IF;
    END IF;

    UPDATE pos.ncf_sequences s
       SET next_number = s.next_number + 1,
           updated_at = now()
     WHERE s.id = v_id
    RETURNING s.next_number - 1, s.range_end, s.expires_at
         INTO v_assigned, v_end, v_expires;

    -- The error undoes the increment, so every later call fails the same way
    -- until a new range is registered.
    IF v_assigned > v_end THEN
        RAISE EXCEPTION 'NCF range exhausted for type % (last authorised number %)', p_type, v_end
              USING ERRCODE = 'check_violation';
    END IF;

    v_digits := CASE WHEN left(p_type, 1) = 'E' THEN 10 ELSE 8 END;
    -- lpad would cut a wider number and issue a wrong, repeatable fiscal number.
    IF v_assigned < 0 OR length(v_assigned::text) > v_digits THEN
        RAISE EXCEPTION 'NCF number % of type % does not fit in % digits', v_assigned, p_type, v_digits
              USING ERRCODE = 'numeric_value_out_of_range',
                    HINT = 'Register a range whose numbers have at most that many digits.';
    END IF;

    ncf := p_type || lpad(v_assigned::text, v_digits, '0');
    expires_at := v_expires;
    RETURN NEXT;
END
$$;
