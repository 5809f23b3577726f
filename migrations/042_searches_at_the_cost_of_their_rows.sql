-- A search costs what its rows cost, whatever the text. A text that few or
-- no rows hold used to be looked for by walking the order shown until the
-- page was full: for one or two letters ("q", "zq") or a rare longer text
-- that walk read every product (twice: page and count), every customer, or
-- every NCF, since no index narrows a pattern shorter than a trigram.
--
-- Each search now asks first which rows may hold the text, through an
-- index, and stops once it knows they are many: a text shorter than a
-- trigram through the rows' pieces of one and two characters (below), a
-- longer one through the trigram indexes. When they are few, the search reads
-- those rows alone and sorts them; when many, it walks the order shown as
-- before, and stops as soon as its page is full.

-- The pieces of one and two characters of each text given (NULL ones left
-- out), for an index that narrows a pattern shorter than a trigram. Costly
-- enough per row that a plan never computes it for a whole table: only the
-- index holds it.
CREATE FUNCTION pos.kv_grams(VARIADIC texts text[])
RETURNS text[]
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
COST 1000
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_out text[] := '{}';
    v_text text;
BEGIN
    FOREACH v_text IN ARRAY coalesce(texts, '{}') LOOP
        CONTINUE WHEN v_text IS NULL;
        v_out := v_out || string_to_array(v_text, NULL);
        FOR i IN 1 .. length(v_text) - 1 LOOP
            v_out := v_out || substr(v_text, i, 2);
        END LOOP;
    END LOOP;
    RETURN v_out;
END
$$;

-- What a row's pieces must hold for it to contain `needle`: its pieces of
-- two characters, or the one character it is. NULL for an empty needle.
CREATE FUNCTION pos.kv_gram_keys(needle text)
RETURNS text[]
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT CASE WHEN length(needle) = 0 THEN NULL
                WHEN length(needle) = 1 THEN ARRAY[needle]
                ELSE ARRAY(SELECT substr(needle, i, 2) FROM generate_series(1, length(needle) - 1) i) END
$$;

-- Each field a search tests, as the search compares it: the name folded, the
-- codes and the customer's phone and document in lower case.
CREATE INDEX products_text_grams ON pos.products
    USING gin (pos.kv_grams(name_folded, lower(sku), lower(barcode)));
CREATE INDEX customers_text_grams ON pos.customers
    USING gin (pos.kv_grams(name_folded, lower(phone), lower(doc_number)));
CREATE INDEX sales_ncf_grams ON pos.sales USING gin (pos.kv_grams(lower(ncf))) WHERE ncf IS NOT NULL;

-- Past this many, the rows that may hold a text are many: the order shown
-- is walked instead, and a page fills within its first rows.
CREATE FUNCTION pos.kv_few_rows() RETURNS int LANGUAGE sql IMMUTABLE PARALLEL SAFE AS 'SELECT 1000';

-- Whether `term` can be looked up by its pieces: "%", "_" and "\" typed are
-- the pattern's own (wildcards and escape), so such a text is tested as typed.
CREATE FUNCTION pos.kv_plain_text(term text)
RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
SET search_path = pg_catalog, pg_temp
AS $$ SELECT term <> '' AND strpos(term, '%') = 0 AND strpos(term, '_') = 0 AND strpos(term, '\') = 0 $$;

-- Whether the trigram indexes narrow a search for `term`: it holds three
-- letters or digits in a row (a shorter text, or one of short words, has no
-- trigram they could look up). NULL stays NULL.
CREATE FUNCTION pos.kv_trigram_text(term text)
RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
SET search_path = pg_catalog, pg_temp
AS $$ SELECT term ~ '[[:alnum:]]{3}' $$;

-- Each probe below reads the text's index and nothing else: a whole read is
-- what it avoids (no sequential scan), and the business is tested on each
-- row found ("+ 0"), not walked to through the indexes that begin with it.

-- The products of the session's business that may match the catalogue's
-- text rule for `term` (name containing it ignoring case and accents, SKU or
-- barcode containing it ignoring case): every one that does is among them.
-- NULL when they are many (or the text cannot be looked up): the caller
-- walks its own order then.
CREATE FUNCTION pos.catalogue_candidates(term text)
RETURNS bigint[]
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET enable_seqscan = off
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ids bigint[];
    v_folded text;
BEGIN
    IF v_org IS NULL OR term IS NULL OR NOT pos.kv_plain_text(term) THEN
        RETURN NULL;
    END IF;
    v_folded := public.kv_unaccent(lower(term));
    IF NOT pos.kv_trigram_text(term) THEN
        v_ids := ARRAY(SELECT p.id FROM pos.products p
                        WHERE p.organization_id + 0 = v_org
                          AND (pos.kv_grams(p.name_folded, lower(p.sku), lower(p.barcode)) @> pos.kv_gram_keys(v_folded)
                               OR pos.kv_grams(p.name_folded, lower(p.sku), lower(p.barcode)) @> pos.kv_gram_keys(lower(term)))
                        LIMIT pos.kv_few_rows());
    ELSE
        v_ids := ARRAY(SELECT p.id FROM pos.products p
                        WHERE p.organization_id + 0 = v_org
                          AND (public.kv_unaccent(lower(p.name)) LIKE '%' || v_folded || '%'
                               OR p.sku ILIKE '%' || term || '%' OR p.barcode ILIKE '%' || term || '%')
                        LIMIT pos.kv_few_rows());
    END IF;
    RETURN CASE WHEN cardinality(v_ids) < pos.kv_few_rows() THEN v_ids END;
END
$$;

-- The customers of the session's business that may match the customers'
-- text rule (name containing `term` ignoring case and accents, phone or
-- document number containing it ignoring case, or the document number
-- containing `document`); NULL when many, as above. A name that contains the
-- text in any case, accents as typed, is among them too.
CREATE FUNCTION pos.customer_candidates(term text, document text)
RETURNS bigint[]
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET enable_seqscan = off
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ids bigint[];
    v_folded text;
    -- Without a document form, the text again: each test then reads an index.
    v_document text := coalesce(document, term);
BEGIN
    IF v_org IS NULL OR term IS NULL OR NOT pos.kv_plain_text(term) OR NOT pos.kv_plain_text(v_document) THEN
        RETURN NULL;
    END IF;
    v_folded := public.kv_unaccent(lower(term));
    IF NOT pos.kv_trigram_text(term) OR NOT pos.kv_trigram_text(v_document) THEN
        v_ids := ARRAY(SELECT c.id FROM pos.customers c
                        WHERE c.organization_id + 0 = v_org
                          AND (pos.kv_grams(c.name_folded, lower(c.phone), lower(c.doc_number)) @> pos.kv_gram_keys(v_folded)
                               OR pos.kv_grams(c.name_folded, lower(c.phone), lower(c.doc_number)) @> pos.kv_gram_keys(lower(term))
                               OR pos.kv_grams(c.name_folded, lower(c.phone), lower(c.doc_number))
                                  @> pos.kv_gram_keys(lower(v_document)))
                        LIMIT pos.kv_few_rows());
    ELSE
        v_ids := ARRAY(SELECT c.id FROM pos.customers c
                        WHERE c.organization_id + 0 = v_org
                          AND (c.name_folded LIKE '%' || v_folded || '%'
                               OR c.phone ILIKE '%' || term || '%' OR c.doc_number ILIKE '%' || term || '%'
                               OR c.doc_number ILIKE '%' || v_document || '%')
                        LIMIT pos.kv_few_rows());
    END IF;
    RETURN CASE WHEN cardinality(v_ids) < pos.kv_few_rows() THEN v_ids END;
END
$$;

-- The NCFs of the session's business that contain `term` ignoring case;
-- NULL when many, as above.
CREATE FUNCTION pos.ncf_candidates(term text)
RETURNS text[]
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET enable_seqscan = off
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ncfs text[];
BEGIN
    IF v_org IS NULL OR term IS NULL OR NOT pos.kv_plain_text(term) THEN
        RETURN NULL;
    END IF;
    IF NOT pos.kv_trigram_text(term) THEN
        v_ncfs := ARRAY(SELECT k.ncf FROM pos.sales k
                         WHERE k.organization_id + 0 = v_org AND k.ncf IS NOT NULL
                           AND pos.kv_grams(lower(k.ncf)) @> pos.kv_gram_keys(lower(term))
                           AND k.ncf ILIKE '%' || term || '%'
                         LIMIT pos.kv_few_rows());
    ELSE
        v_ncfs := ARRAY(SELECT k.ncf FROM pos.sales k
                         WHERE k.organization_id + 0 = v_org AND k.ncf IS NOT NULL AND k.ncf ILIKE '%' || term || '%'
                         LIMIT pos.kv_few_rows());
    END IF;
    RETURN CASE WHEN cardinality(v_ncfs) < pos.kv_few_rows() THEN v_ncfs END;
END
$$;

-- What a search reads its rows from: the table, or, given the rows that may
-- hold its text (`ids`, the parameter named), those rows alone, by their
-- ids, whatever the plan would have walked.
CREATE FUNCTION pos.kv_products_among(narrowed boolean, ids text, alias text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT CASE WHEN narrowed
                THEN 'unnest(' || ids || '::bigint[]) ' || alias || '_k(id) JOIN pos.products ' || alias
                     || ' ON ' || alias || '.id = ' || alias || '_k.id'
                ELSE 'pos.products ' || alias END
$$;

CREATE FUNCTION pos.kv_customers_among(narrowed boolean, ids text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT CASE WHEN narrowed THEN 'unnest(' || ids || '::bigint[]) c_k(id) JOIN pos.customers c ON c.id = c_k.id'
                ELSE 'pos.customers c' END
$$;

-- The catalogue's text test of the product `alias` for `term`, the pattern
-- given as `param`: the name containing it ignoring case and accents (on the
-- folded name kept when the text is shorter than a trigram), SKU or barcode
-- containing it ignoring case.
CREATE FUNCTION pos.catalogue_text_test(term text, alias text, param text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT '(' || pos.product_name_test(term, alias, 'public.kv_unaccent(lower(' || param || '))')
        || ' OR ' || alias || '.sku ILIKE ' || param || ' OR ' || alias || '.barcode ILIKE ' || param || ')'
$$;

-- The catalogue list's test of one product, as before, its text test from
-- the one home above.
CREATE OR REPLACE FUNCTION pos.catalogue_list_where(term text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT 'p.organization_id = $1'
        || CASE WHEN term = '' THEN '' ELSE ' AND ' || pos.catalogue_text_test(term, 'p', '$2') END
        || ' AND ($3::bigint IS NULL OR p.category_id = $3)'
           ' AND ($4::bigint IS NULL OR (p.track_stock AND COALESCE((SELECT st.quantity FROM inv.stock st'
           ' WHERE st.product_id = p.id AND st.store_id = $4), 0) <= p.min_stock))'
$$;

-- The catalogue list's page and count: the rows the text may name read
-- alone when few ($7 for the page, $6 for the count).
CREATE OR REPLACE FUNCTION pos.catalogue_list_ids(term text, category bigint, low_store bigint, max_rows int, skip bigint)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ids bigint[];
BEGIN
    IF v_org IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    term := coalesce(term, '');
    v_ids := pos.catalogue_candidates(term);
    IF cardinality(v_ids) = 0 THEN
        RETURN;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT p.id FROM ' || pos.kv_products_among(v_ids IS NOT NULL, '$7', 'p') || ' WHERE ' || pos.catalogue_list_where(term)
        || ' ORDER BY p.is_active DESC, p.name, p.id LIMIT $5 OFFSET $6'
        USING v_org, '%' || term || '%', category, low_store, max_rows, greatest(coalesce(skip, 0), 0), v_ids;
END
$$;

CREATE OR REPLACE FUNCTION pos.catalogue_list_count(term text, category bigint, low_store bigint, bound bigint)
RETURNS bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_count bigint;
    v_ids bigint[];
BEGIN
    IF v_org IS NULL OR bound IS NULL OR bound < 1 THEN
        RETURN 0;
    END IF;
    term := coalesce(term, '');
    v_ids := pos.catalogue_candidates(term);
    IF cardinality(v_ids) = 0 THEN
        RETURN 0;
    END IF;
    EXECUTE 'SELECT count(*) FROM (SELECT 1 FROM ' || pos.kv_products_among(v_ids IS NOT NULL, '$6', 'p')
            || ' WHERE ' || pos.catalogue_list_where(term) || ' LIMIT $5) counted'
       INTO v_count
      USING v_org, '%' || term || '%', category, low_store, bound, v_ids;
    RETURN v_count;
END
$$;

-- The header's and the pickers' first products by name.
CREATE OR REPLACE FUNCTION pos.catalogue_first_ids(term text, active_only boolean, tracked_only boolean, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ids bigint[];
BEGIN
    IF v_org IS NULL OR term IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    v_ids := pos.catalogue_candidates(term);
    IF cardinality(v_ids) = 0 THEN
        RETURN;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT p.id FROM ' || pos.kv_products_among(v_ids IS NOT NULL, '$6', 'p') || '
          WHERE p.organization_id = $1
            AND (p.is_active OR NOT $3) AND (p.track_stock OR NOT $4)
            AND ' || pos.catalogue_text_test(term, 'p', '$2') || '
          ORDER BY p.name, p.id
          LIMIT $5'
        USING v_org, '%' || term || '%', COALESCE(active_only, true), COALESCE(tracked_only, true), max_rows, v_ids;
END
$$;

-- The till's search: its names among the products the text may name when
-- few (a SKU's start and a barcode are read through their own indexes).
CREATE OR REPLACE FUNCTION pos.search_product_ids(term text, category bigint, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org  bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_low  text;
    v_name_test text;
    v_ids bigint[];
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
    -- A term of eight digits or more (a barcode) is looked for in names only
    -- among names holding such a run of digits.
    IF term ~ '^[0-9]{8,}$' THEN
        v_name_test := 'public.kv_unaccent(lower(n.name)) ~ ''[0-9]{8}'' AND ' || v_name_test;
    ELSE
        v_ids := pos.catalogue_candidates(term);
        -- Every match of the three tests is among them.
        IF cardinality(v_ids) = 0 THEN
            RETURN;
        END IF;
    END IF;
    -- Up to the first wildcard or escape character: every SKU the pattern
    -- matches starts with it. U+10FFFF sorts after every other character.
    v_low := substring(lower(term) from '^[^%_\\]*');
    RETURN QUERY EXECUTE
        'SELECT m.id FROM (
             (SELECT n.id, n.name FROM ' || pos.kv_products_among(v_ids IS NOT NULL, '$9', 'n') || '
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
              v_low, v_low || chr(1114111), term, v_ids;
END
$$;

-- The customers' test: the name through its folded form kept (folding every
-- name walked cost some 20 µs a name), the rest as before.
CREATE OR REPLACE FUNCTION pos.customer_list_where(term text, document text)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT 'c.organization_id = $1 AND (c.balance > 0 OR NOT $4) AND (c.is_active OR NOT $5)'
        || CASE WHEN term = '' THEN '' ELSE
           ' AND (c.name_folded LIKE public.kv_unaccent(lower($2))'
           ' OR c.phone ILIKE $2 OR c.doc_number ILIKE $2'
           || CASE WHEN document IS NULL THEN '' ELSE ' OR c.doc_number ILIKE $3' END
           || ')' END
$$;

-- The customers' page and count, the customers the text may name read alone
-- when few ($8 for the page, $7 for the count).
CREATE OR REPLACE FUNCTION pos.customer_list_ids(term text, document text, owing boolean, active_only boolean,
                                                 list_order boolean, max_rows int, skip bigint)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ids bigint[];
BEGIN
    IF v_org IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    term := coalesce(term, '');
    v_ids := pos.customer_candidates(term, document);
    IF cardinality(v_ids) = 0 THEN
        RETURN;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT c.id FROM ' || pos.kv_customers_among(v_ids IS NOT NULL, '$8') || ' WHERE '
        || pos.customer_list_where(term, document)
        || CASE WHEN list_order THEN ' ORDER BY c.is_active DESC, c.name, c.id' ELSE ' ORDER BY c.name, c.id' END
        || ' LIMIT $6 OFFSET $7'
        USING v_org, '%' || term || '%', '%' || document || '%', coalesce(owing, false),
              coalesce(active_only, false), max_rows, greatest(coalesce(skip, 0), 0), v_ids;
END
$$;

CREATE OR REPLACE FUNCTION pos.customer_list_count(term text, document text, owing boolean, bound bigint)
RETURNS bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_count bigint;
    v_ids bigint[];
BEGIN
    IF v_org IS NULL OR bound IS NULL OR bound < 1 THEN
        RETURN 0;
    END IF;
    term := coalesce(term, '');
    v_ids := pos.customer_candidates(term, document);
    IF cardinality(v_ids) = 0 THEN
        RETURN 0;
    END IF;
    EXECUTE 'SELECT count(*) FROM (SELECT 1 FROM ' || pos.kv_customers_among(v_ids IS NOT NULL, '$7') || ' WHERE '
            || pos.customer_list_where(term, document) || ' LIMIT $6) counted'
       INTO v_count
      USING v_org, '%' || term || '%', '%' || document || '%', coalesce(owing, false), false, bound, v_ids;
    RETURN v_count;
END
$$;

-- The header's sales: the NCFs and the customers the text may name read
-- first; when few, their sales alone.
CREATE OR REPLACE FUNCTION pos.search_sale_ids(term text, sale_number bigint, max_rows int)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_pattern text;
    v_customers bigint[];
    v_ncfs text[];
    v_by_name text;
    v_by_ncf text;
BEGIN
    IF v_org IS NULL OR term IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    v_pattern := '%' || term || '%';
    -- A name holding the text in any case holds it folded too: the
    -- customers' candidates hold every customer the name test keeps.
    v_customers := pos.customer_candidates(term, NULL);
    -- Few of them: each one's own newest sales; more: the newest sales of
    -- the business walked until enough.
    IF cardinality(v_customers) < 50 THEN
        v_by_name := 'SELECT b.id, b.sold_at FROM ' || pos.kv_customers_among(true, '$6') || '
                        CROSS JOIN LATERAL (SELECT s.id, s.sold_at FROM pos.sales s
                                             WHERE s.organization_id = $1 AND s.customer_id = c.id
                                             ORDER BY s.sold_at DESC, s.id DESC LIMIT $4) b
                       WHERE c.organization_id = $1 AND c.name ILIKE $2';
    ELSE
        v_by_name := 'SELECT s.id, s.sold_at FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id
                       WHERE s.organization_id = $1 AND c.name ILIKE $2
                       ORDER BY s.sold_at DESC, s.id DESC LIMIT $4';
    END IF;
    v_ncfs := pos.ncf_candidates(term);
    IF v_ncfs IS NOT NULL THEN
        v_by_ncf := 'SELECT s.id, s.sold_at FROM unnest($5::text[]) k(ncf) JOIN pos.sales s ON s.ncf = k.ncf
                      WHERE s.organization_id = $1
                      ORDER BY s.sold_at DESC, s.id DESC LIMIT $4';
    ELSIF NOT pos.kv_trigram_text(term) THEN
        -- Many: the newest sales walked, each NCF tested as it is, not
        -- through its trigram index, which a short text cannot narrow.
        v_by_ncf := 'SELECT s.id, s.sold_at FROM pos.sales s
                      WHERE s.organization_id = $1 AND (s.ncf || '''') ILIKE $2
                      ORDER BY s.sold_at DESC, s.id DESC LIMIT $4';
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
        USING v_org, v_pattern, sale_number, max_rows, v_ncfs, v_customers;
END
$$;

-- The sales list: a short text's NCFs, when the number and names do not
-- already give the page, read through the NCFs' pieces (every NCF was read
-- from its own index).
CREATE OR REPLACE FUNCTION pos.sales_list_ids(term text, sale_number bigint, seller bigint, sale_status text,
                                   sold_from timestamptz, sold_before timestamptz, max_rows int, skip bigint)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_pattern text;
    -- The rows each test reads: the page's and those before it.
    v_rows bigint;
    v_ncfs text[];
    v_customers bigint[];
    v_since timestamptz;
    v_filter constant text :=
        ' AND ($2::bigint IS NULL OR s.user_id = $2)
          AND ($3::text IS NULL OR $3 = '''' OR s.status = $3)
          AND ($4::timestamptz IS NULL OR s.sold_at >= $4)
          AND ($5::timestamptz IS NULL OR s.sold_at < $5)';
    v_newest constant text := ' ORDER BY s.sold_at DESC, s.id DESC LIMIT $8';
    v_by_number text;
    v_by_name text;
    v_by_ncf text := 's.ncf ILIKE $6';
BEGIN
    IF v_org IS NULL OR term IS NULL OR max_rows IS NULL OR max_rows < 1 THEN
        RETURN;
    END IF;
    skip := greatest(coalesce(skip, 0), 0);
    v_rows := CASE WHEN skip > 9223372036854775807 - max_rows THEN 9223372036854775807 ELSE skip + max_rows END;
    v_pattern := '%' || term || '%';
    v_by_number := 'SELECT s.id, s.sold_at FROM pos.sales s
                     WHERE s.organization_id = $1 AND s.number = $7' || v_filter || v_newest;
    -- The customers the text may name, when few, read alone.
    v_customers := pos.customer_candidates(term, NULL);
    v_by_name := 'SELECT s.id, s.sold_at FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id
                   WHERE s.organization_id = $1 AND c.organization_id = $1
                     AND c.name_folded LIKE public.kv_unaccent(lower($6))'
                 || CASE WHEN v_customers IS NULL THEN '' ELSE ' AND c.id = ANY($13)' END || v_filter || v_newest;
    -- The few NCFs that hold the text are read by their NCF. When many hold a
    -- text shorter than a trigram (which cannot narrow the NCFs' trigram
    -- index) and the number and the names already give the rows wanted, an
    -- NCF can only add a sale as new as the last of them: the NCFs are tested
    -- among those newer sales alone.
    v_ncfs := pos.ncf_candidates(term);
    IF v_ncfs IS NOT NULL THEN
        v_by_ncf := 's.ncf = ANY($9)';
    ELSIF length(term) < 3 THEN
        EXECUTE 'SELECT min(m.sold_at) FROM ((' || v_by_number || ') UNION (' || v_by_name || ')
                   ORDER BY 2 DESC, 1 DESC LIMIT $8) m HAVING count(*) >= $8'
           INTO v_since
          USING v_org, seller, sale_status, sold_from, sold_before, v_pattern, sale_number, v_rows,
                NULL::text[], NULL::int, NULL::bigint, NULL::timestamptz, v_customers;
        -- Read from the sales themselves, not the trigram index.
        v_by_ncf := '(s.ncf || '''') ILIKE $6';
        IF v_since IS NOT NULL THEN
            v_by_ncf := v_by_ncf || ' AND s.sold_at >= $12';
        END IF;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT m.id FROM (
             (SELECT s.id, s.sold_at FROM pos.sales s
               WHERE s.organization_id = $1 AND ' || v_by_ncf || v_filter || v_newest || ')
             UNION (' || v_by_number || ')
             UNION (' || v_by_name || ')
         ) m
         ORDER BY m.sold_at DESC, m.id DESC LIMIT $10 OFFSET $11'
        USING v_org, seller, sale_status, sold_from, sold_before, v_pattern, sale_number, v_rows, v_ncfs,
              max_rows, skip, v_since, v_customers;
END
$$;



-- The stock list's filter of one product by what it holds: "low" at or under
-- its minimum and above zero, "out" at or under zero, "in_stock" above zero,
-- anything else every product. Written in the statement that calls it (no
-- settings of its own), so it costs what the test written there costs.
CREATE FUNCTION inv.stock_filter_test(stock_filter text, on_hand numeric, minimum numeric)
RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$
    SELECT CASE stock_filter
             WHEN 'low' THEN on_hand <= minimum AND on_hand > 0
             WHEN 'out' THEN on_hand <= 0
             WHEN 'in_stock' THEN on_hand > 0
             ELSE true END
$$;

-- The stock screen's rows for a text, in its order (by name), after the
-- product named `after_name` with id `after_id` (NULL: from the start), at
-- most `max_rows` (NULL: every one): active products that track stock, held
-- in `store` as `stock_filter` asks. It used to give every product the text
-- named (99,980 ids for "c" to show 60).
CREATE FUNCTION pos.stock_list_ids(term text, store bigint, stock_filter text, after_name text, after_id bigint,
                                   max_rows bigint)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ids bigint[];
    v_matching text;
    v_found bigint[];
    v_walked bigint;
    -- A filter that may keep few of many matches walks this many of them at
    -- most, in the order shown, before it reads every match instead.
    c_walk constant bigint := 2000;
BEGIN
    IF v_org IS NULL OR term IS NULL OR term = '' OR max_rows < 1 THEN
        RETURN;
    END IF;
    v_ids := pos.catalogue_candidates(term);
    IF cardinality(v_ids) = 0 THEN
        RETURN;
    END IF;
    v_matching :=
        ' FROM ' || pos.kv_products_among(v_ids IS NOT NULL, '$8', 'p') || '
          LEFT JOIN inv.stock s ON s.store_id = $2 AND s.product_id = p.id
          WHERE p.organization_id = $1 AND p.is_active AND p.track_stock
            AND ' || pos.catalogue_text_test(term, 'p', '$4') || '
            AND ($5::text IS NULL OR (p.name, p.id) > ($5::text, $6::bigint))';
    IF v_ids IS NULL AND coalesce(stock_filter, '') IN ('low', 'out', 'in_stock') THEN
        -- Many match the text, and the filter may keep few of them.
        IF max_rows IS NOT NULL THEN
            EXECUTE 'SELECT coalesce(array_agg(w.id ORDER BY w.name, w.id) FILTER (WHERE w.kept), ''{}''), count(*)
                       FROM (SELECT p.id, p.name, inv.stock_filter_test($3, COALESCE(s.quantity, 0), p.min_stock) AS kept'
                    || v_matching || ' ORDER BY p.name, p.id LIMIT $9) w'
               INTO v_found, v_walked
              USING v_org, store, stock_filter, '%' || term || '%', after_name, coalesce(after_id, 0), max_rows,
                    v_ids, c_walk;
            IF cardinality(v_found) >= max_rows OR v_walked < c_walk THEN
                RETURN QUERY SELECT unnest(v_found[1:max_rows]);
                RETURN;
            END IF;
        END IF;
        -- Every match read and sorted, not walked to in name order.
        RETURN QUERY EXECUTE
            'SELECT m.id FROM (SELECT p.id, p.name' || v_matching || '
                                 AND inv.stock_filter_test($3, COALESCE(s.quantity, 0), p.min_stock) OFFSET 0) m
              ORDER BY m.name, m.id LIMIT $7'
            USING v_org, store, stock_filter, '%' || term || '%', after_name, coalesce(after_id, 0), max_rows, v_ids;
        RETURN;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT p.id' || v_matching || '
            AND inv.stock_filter_test($3, COALESCE(s.quantity, 0), p.min_stock)
          ORDER BY p.name, p.id
          LIMIT $7'
        USING v_org, store, stock_filter, '%' || term || '%', after_name, coalesce(after_id, 0), max_rows, v_ids;
END
$$;

-- Every product the text names (the count sheet), the few read alone.
CREATE OR REPLACE FUNCTION pos.catalogue_product_ids(term text)
RETURNS SETOF bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_ids bigint[];
BEGIN
    IF v_org IS NULL OR term IS NULL THEN
        RETURN;
    END IF;
    v_ids := pos.catalogue_candidates(term);
    IF cardinality(v_ids) = 0 THEN
        RETURN;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT p.id FROM ' || pos.kv_products_among(v_ids IS NOT NULL, '$3', 'p') || '
          WHERE p.organization_id = $1 AND ' || pos.catalogue_text_test(term, 'p', '$2')
        USING v_org, '%' || term || '%', v_ids;
END
$$;

REVOKE ALL ON FUNCTION pos.catalogue_candidates(text) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.customer_candidates(text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.ncf_candidates(text) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.stock_list_ids(text, bigint, text, text, bigint, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.stock_list_ids(text, bigint, text, text, bigint, bigint) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION inv.stock_filter_test(text, numeric, numeric) TO ${APP_ROLE};
