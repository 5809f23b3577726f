-- Every search reads the first rows in the order it shows them and stops
-- there, however many match. The product and customer lists used to gather
-- every match (62,000 ids for one letter at 100,000 products), count them and
-- sort them for a page of 25; the till's search united every name and SKU
-- match to keep 60, under a plan made once without the text.
--
-- Each function below is planned for each call with the text known: a short
-- or common text walks the index of the order shown and stops once it has its
-- rows; a rare one reads the trigram indexes and sorts the few it finds. Like
-- the other search functions they find ids with their own rights and read
-- the business from the session variable the policy reads; the caller reads
-- the rows through the policy. "%" and "_" typed stay wildcards.

-- A text shorter than a trigram cannot narrow the trigram indexes: a search
-- for one or two letters that few names hold read every name, folding each
-- (some 4 µs a name: 0.4-0.5 s at 100,000 products). The folded name is kept
-- with the product, so such a search compares stored text only.
ALTER TABLE pos.products
    ADD COLUMN name_folded text GENERATED ALWAYS AS (public.kv_unaccent(lower(name))) STORED;

-- The test of a product's name for `term`, on the product `alias`, with the
-- folded pattern given as `param`: through the trigram index when the text
-- has a trigram, else on the folded name kept.
CREATE FUNCTION pos.product_name_test(term text, alias text, param text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT CASE WHEN length(term) < 3 THEN alias || '.name_folded LIKE ' || param
                ELSE 'public.kv_unaccent(lower(' || alias || '.name)) LIKE ' || param END
$$;

-- The customers' orders: the directory (active first, then by name) and the
-- pickers and the header (by name).
CREATE INDEX customers_list_order ON pos.customers (organization_id, is_active DESC, name, id);
CREATE INDEX customers_name_order ON pos.customers (organization_id, name, id);

-- The catalogue list's test of one product: its text (as
-- catalogue_product_ids), its category, and low stock in `low_store` (NULL:
-- no stock test). $1 the business, $2 the pattern, $3 the category, $4 the
-- store; a blank text tests nothing.
CREATE FUNCTION pos.catalogue_list_where(term text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT 'p.organization_id = $1'
        || CASE WHEN term = '' THEN '' ELSE
           ' AND (' || pos.product_name_test(term, 'p', 'public.kv_unaccent(lower($2))')
           || ' OR p.sku ILIKE $2 OR p.barcode ILIKE $2)' END
        || ' AND ($3::bigint IS NULL OR p.category_id = $3)'
           ' AND ($4::bigint IS NULL OR (p.track_stock AND COALESCE((SELECT st.quantity FROM inv.stock st'
           ' WHERE st.product_id = p.id AND st.store_id = $4), 0) <= p.min_stock))'
$$;

-- The ids of one page of the catalogue list, in its order (active first,
-- then by name): `max_rows` after the first `skip`.
CREATE FUNCTION pos.catalogue_list_ids(term text, category bigint, low_store bigint, max_rows int, skip bigint)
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
    RETURN QUERY EXECUTE
        'SELECT p.id FROM pos.products p WHERE ' || pos.catalogue_list_where(term)
        || ' ORDER BY p.is_active DESC, p.name, p.id LIMIT $5 OFFSET $6'
        USING v_org, '%' || term || '%', category, low_store, max_rows, greatest(coalesce(skip, 0), 0);
END
$$;

-- How many products the catalogue list holds, counted up to `bound`: a
-- larger list answers `bound`.
CREATE FUNCTION pos.catalogue_list_count(term text, category bigint, low_store bigint, bound bigint)
RETURNS bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_count bigint;
BEGIN
    IF v_org IS NULL OR bound IS NULL OR bound < 1 THEN
        RETURN 0;
    END IF;
    term := coalesce(term, '');
    EXECUTE 'SELECT count(*) FROM (SELECT 1 FROM pos.products p WHERE ' || pos.catalogue_list_where(term)
            || ' LIMIT $5) counted'
       INTO v_count
      USING v_org, '%' || term || '%', category, low_store, bound;
    RETURN v_count;
END
$$;

-- The test of one customer: the name containing the text ignoring case and
-- accents, phone or document number containing it ignoring case, or the
-- document number containing its document form (NULL: none); only those who
-- owe (`owing`), only active ones (`active_only`). $1 the business, $2 the
-- pattern, $3 the document's pattern, $4 owing, $5 active only.
CREATE FUNCTION pos.customer_list_where(term text, document text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT 'c.organization_id = $1 AND (c.balance > 0 OR NOT $4) AND (c.is_active OR NOT $5)'
        || CASE WHEN term = '' THEN '' ELSE
           ' AND (public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower($2))'
           ' OR c.phone ILIKE $2 OR c.doc_number ILIKE $2'
           || CASE WHEN document IS NULL THEN '' ELSE ' OR c.doc_number ILIKE $3' END
           || ')' END
$$;

-- The first `max_rows` customers after `skip` that match, in the directory's
-- order (`list_order`: active first, then by name) or by name.
CREATE FUNCTION pos.customer_list_ids(term text, document text, owing boolean, active_only boolean,
                                      list_order boolean, max_rows int, skip bigint)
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
    RETURN QUERY EXECUTE
        'SELECT c.id FROM pos.customers c WHERE ' || pos.customer_list_where(term, document)
        || CASE WHEN list_order THEN ' ORDER BY c.is_active DESC, c.name, c.id' ELSE ' ORDER BY c.name, c.id' END
        || ' LIMIT $6 OFFSET $7'
        USING v_org, '%' || term || '%', '%' || document || '%', coalesce(owing, false),
              coalesce(active_only, false), max_rows, greatest(coalesce(skip, 0), 0);
END
$$;

-- How many customers match, counted up to `bound`.
CREATE FUNCTION pos.customer_list_count(term text, document text, owing boolean, bound bigint)
RETURNS bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_count bigint;
BEGIN
    IF v_org IS NULL OR bound IS NULL OR bound < 1 THEN
        RETURN 0;
    END IF;
    term := coalesce(term, '');
    EXECUTE 'SELECT count(*) FROM (SELECT 1 FROM pos.customers c WHERE ' || pos.customer_list_where(term, document)
            || ' LIMIT $6) counted'
       INTO v_count
      USING v_org, '%' || term || '%', '%' || document || '%', coalesce(owing, false), false, bound;
    RETURN v_count;
END
$$;

-- The till's search: the same rule as before (name containing the text
-- ignoring case and accents, SKU starting with it ignoring case, barcode
-- equal to it; the first products by name when blank), now planned for each
-- call with the text known, and each test cut to the first `max_rows` by
-- name before they are put together.
CREATE OR REPLACE FUNCTION pos.search_product_ids(term text, category bigint, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org  bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_low  text;
    -- A term of eight digits or more (a barcode) is looked for in names only
    -- among names holding such a run of digits.
    v_name_test text;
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
    v_name_test := pos.product_name_test(term, 'n', '$4');
    IF term ~ '^[0-9]{8,}$' THEN
        v_name_test := 'public.kv_unaccent(lower(n.name)) ~ ''[0-9]{8}'' AND ' || v_name_test;
    END IF;
    -- Up to the first wildcard or escape character: every SKU the pattern
    -- matches starts with it. U+10FFFF sorts after every other character.
    v_low := substring(lower(term) from '^[^%_\\]*');
    RETURN QUERY EXECUTE
        'SELECT m.id FROM (
             (SELECT n.id, n.name FROM pos.products n
               WHERE n.organization_id = $1 AND n.is_active AND ($2::bigint IS NULL OR n.category_id = $2)
                 AND ' || v_name_test || '
               ORDER BY n.name LIMIT $3)
             UNION
             (SELECT s.id, s.name FROM pos.products s
               WHERE s.organization_id = $1 AND s.is_active AND ($2::bigint IS NULL OR s.category_id = $2)
                 AND lower(s.sku) ~>=~ $6 AND lower(s.sku) ~<~ $7 AND lower(s.sku) LIKE $5
               ORDER BY s.name LIMIT $3)
             UNION
             (SELECT b.id, b.name FROM pos.products b
               WHERE b.organization_id = $1 AND b.is_active AND ($2::bigint IS NULL OR b.category_id = $2)
                 AND b.barcode = $8 AND b.barcode IS NOT NULL AND b.barcode <> ''''
               ORDER BY b.name LIMIT $3)
         ) m
         ORDER BY m.name LIMIT $3'
        USING v_org, category, max_rows, public.kv_unaccent(lower('%' || term || '%')), lower(term) || '%',
              v_low, v_low || chr(1114111), term;
END
$$;

-- The header's sales by a customer's name: the newest sales of the business
-- walked in time order when many customers match (one letter), each match's
-- own newest sales when few do.
CREATE OR REPLACE FUNCTION pos.search_sale_ids(term text, sale_number bigint, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_pattern text;
    v_customers int;
    -- Past this many customers whose name matches, their sales are found
    -- walking the newest sales.
    c_few constant int := 50;
    -- Up to this many NCFs that match are read by their NCF.
    c_few_ncfs constant int := 1000;
    v_ncfs text[];
    v_by_name text;
    v_by_ncf text;
BEGIN
    IF v_org IS NULL OR term IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    v_pattern := '%' || term || '%';
    SELECT count(*) INTO v_customers
      FROM (SELECT 1 FROM pos.customers c WHERE c.organization_id = v_org AND c.name ILIKE v_pattern LIMIT c_few) few;
    IF v_customers < c_few THEN
        v_by_name := 'SELECT b.id, b.sold_at FROM pos.customers c
                        CROSS JOIN LATERAL (SELECT s.id, s.sold_at FROM pos.sales s
                                             WHERE s.organization_id = $1 AND s.customer_id = c.id
                                             ORDER BY s.sold_at DESC, s.id DESC LIMIT $4) b
                       WHERE c.organization_id = $1 AND c.name ILIKE $2';
    ELSE
        v_by_name := 'SELECT s.id, s.sold_at FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id
                       WHERE s.organization_id = $1 AND c.name ILIKE $2
                       ORDER BY s.sold_at DESC, s.id DESC LIMIT $4';
    END IF;
    -- Shorter than a trigram, a pattern cannot narrow the NCFs' trigram
    -- index (it would fetch and recheck every sale with an NCF). The NCFs are
    -- read from their own index alone: when few match, those sales are read
    -- by their NCF; when many do, the newest sales are walked until enough.
    IF length(term) < 3 THEN
        v_ncfs := ARRAY(SELECT k.ncf FROM pos.sales k
                         WHERE k.organization_id = v_org AND k.ncf IS NOT NULL AND (k.ncf || '') ILIKE v_pattern
                         LIMIT c_few_ncfs);
        IF cardinality(v_ncfs) < c_few_ncfs THEN
            v_by_ncf := 'SELECT s.id, s.sold_at FROM pos.sales s
                          WHERE s.organization_id = $1 AND s.ncf = ANY($5)
                          ORDER BY s.sold_at DESC, s.id DESC LIMIT $4';
        ELSE
            v_by_ncf := 'SELECT s.id, s.sold_at FROM pos.sales s
                          WHERE s.organization_id = $1 AND (s.ncf || '''') ILIKE $2
                          ORDER BY s.sold_at DESC, s.id DESC LIMIT $4';
        END IF;
    ELSE
        v_by_ncf := 'SELECT s.id, s.sold_at FROM pos.sales s
                      WHERE s.organization_id = $1 AND s.ncf ILIKE $2
                      ORDER BY s.sold_at DESC, s.id DESC LIMIT $4';
    END IF;
    RETURN QUERY EXECUTE
        'SELECT m.id FROM (
             (' || v_by_ncf || ')
             UNION
             (SELECT s.id, s.sold_at FROM pos.sales s
               WHERE s.organization_id = $1 AND s.number = $3
               ORDER BY s.sold_at DESC, s.id DESC LIMIT $4)
             UNION
             (' || v_by_name || ')
         ) m
         ORDER BY m.sold_at DESC, m.id DESC LIMIT $4'
        USING v_org, v_pattern, sale_number, max_rows, v_ncfs;
END
$$;

-- The header's and the pickers' first products by name, as before, the name
-- tested on the folded name kept when the text is shorter than a trigram.
CREATE OR REPLACE FUNCTION pos.catalogue_first_ids(term text, active_only boolean, tracked_only boolean, max_rows int)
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
    RETURN QUERY EXECUTE
        'SELECT p.id FROM pos.products p
          WHERE p.organization_id = $1
            AND (p.is_active OR NOT $3) AND (p.track_stock OR NOT $4)
            AND (' || pos.product_name_test(term, 'p', 'public.kv_unaccent(lower($2))') || '
                 OR p.sku ILIKE $2 OR p.barcode ILIKE $2)
          ORDER BY p.name, p.id
          LIMIT $5'
        USING v_org, '%' || term || '%', COALESCE(active_only, true), COALESCE(tracked_only, true), max_rows;
END
$$;

REVOKE ALL ON FUNCTION pos.catalogue_list_ids(text, bigint, bigint, int, bigint) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.catalogue_list_count(text, bigint, bigint, bigint) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.customer_list_ids(text, text, boolean, boolean, boolean, int, bigint) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.customer_list_count(text, text, boolean, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.catalogue_list_ids(text, bigint, bigint, int, bigint) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.catalogue_list_count(text, bigint, bigint, bigint) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.customer_list_ids(text, text, boolean, boolean, boolean, int, bigint) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.customer_list_count(text, text, boolean, bigint) TO ${APP_ROLE};
