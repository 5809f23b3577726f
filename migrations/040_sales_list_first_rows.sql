-- The sales list's search reads its page's sales in the order shown (newest
-- first) and stops there. It used to gather every sale the text named (for a
-- text most customers' names hold, nearly every sale of the year), count
-- them and sort them for a page of 30.
--
-- The same rule as before (pos.sales_list_matching_ids, which this one
-- replaces): the NCF containing the text (ignoring case), the number its
-- digits make, or the customer's name containing it (ignoring case and
-- accents); "%" and "_" typed stay wildcards. Each test is read apart,
-- newest first and cut to the rows the page needs, planned for each call
-- with the text known: a common text walks the sales in time order and
-- stops, a rare one reads the few it names through their indexes and sorts
-- them. The filters are the list's: the seller (NULL: anyone), the status
-- ('': any) and the instants from and before (NULL: open). Like the other
-- search functions it finds ids with its own rights and reads the business
-- from the session variable the policy reads; the caller reads the rows
-- through the policy.

-- Each customer's name folded (lower case, no accents) once and kept, with
-- its own trigram index: walking the newest sales, each customer met had
-- its name folded again (some 20 µs a name: 0.2-0.4 s to count a search
-- that one customer in nine matches, at 20,000 customers and 500,000 sales),
-- and a text shorter than a trigram folded every name.
ALTER TABLE pos.customers
    ADD COLUMN name_folded text GENERATED ALWAYS AS (public.kv_unaccent(lower(name))) STORED;
CREATE INDEX customers_name_folded_trgm ON pos.customers USING gin (name_folded public.gin_trgm_ops);

CREATE FUNCTION pos.sales_list_ids(term text, sale_number bigint, seller bigint, sale_status text,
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
    -- Up to this many NCFs that match are read by their NCF.
    c_few_ncfs constant int := 1000;
    v_ncfs text[];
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
    v_by_name := 'SELECT s.id, s.sold_at FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id
                   WHERE s.organization_id = $1 AND c.organization_id = $1
                     AND c.name_folded LIKE public.kv_unaccent(lower($6))' || v_filter || v_newest;
    -- Shorter than a trigram, a pattern cannot narrow the NCFs' trigram
    -- index. When the number and the names already give the rows wanted, an
    -- NCF can only add a sale as new as the last of them: the NCFs are tested
    -- among those newer sales alone. Otherwise the NCFs are read from their
    -- own index, and when few match those sales are read by their NCF.
    IF length(term) < 3 THEN
        EXECUTE 'SELECT min(m.sold_at) FROM ((' || v_by_number || ') UNION (' || v_by_name || ')
                   ORDER BY 2 DESC, 1 DESC LIMIT $8) m HAVING count(*) >= $8'
           INTO v_since
          USING v_org, seller, sale_status, sold_from, sold_before, v_pattern, sale_number, v_rows;
        -- Read from the sales themselves, not the trigram index.
        v_by_ncf := '(s.ncf || '''') ILIKE $6';
        IF v_since IS NOT NULL THEN
            v_by_ncf := v_by_ncf || ' AND s.sold_at >= $12';
        ELSE
            v_ncfs := ARRAY(SELECT k.ncf FROM pos.sales k
                             WHERE k.organization_id = v_org AND k.ncf IS NOT NULL AND (k.ncf || '') ILIKE v_pattern
                             LIMIT c_few_ncfs);
            IF cardinality(v_ncfs) < c_few_ncfs THEN
                v_by_ncf := 's.ncf = ANY($9)';
            END IF;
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
              max_rows, skip, v_since;
END
$$;

-- How many sales the search names, counted up to `bound`: a longer list
-- answers `bound`.
CREATE FUNCTION pos.sales_list_count(term text, sale_number bigint, seller bigint, sale_status text,
                                     sold_from timestamptz, sold_before timestamptz, bound bigint)
RETURNS bigint
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT count(*)
      FROM pos.sales_list_ids(term, sale_number, seller, sale_status, sold_from, sold_before,
                              least(greatest(bound, 0), 2147483647)::int, 0)
$$;

DROP FUNCTION pos.sales_list_matching_ids(text, bigint);

REVOKE ALL ON FUNCTION pos.sales_list_ids(text, bigint, bigint, text, timestamptz, timestamptz, int, bigint) FROM PUBLIC;
REVOKE ALL ON FUNCTION pos.sales_list_count(text, bigint, bigint, text, timestamptz, timestamptz, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.sales_list_ids(text, bigint, bigint, text, timestamptz, timestamptz, int, bigint) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.sales_list_count(text, bigint, bigint, text, timestamptz, timestamptz, bigint) TO ${APP_ROLE};
