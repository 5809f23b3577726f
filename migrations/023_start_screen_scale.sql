-- The start screen at shop scale.

-- The application's login plans without parallel workers: a shop's PC has
-- two to four cores shared by the window, the program and the server, and in
-- a parallel plan of the start screen's low-stock count each of three
-- processes built the same hash of the whole catalogue. A till's and a back
-- office's statements read a few index entries each; workers only take the
-- cores the till needs.
ALTER ROLE ${APP_ROLE} SET max_parallel_workers_per_gather = 0;

-- The low-stock count reads the tracked products of the business from this
-- narrow index (id and minimum) instead of the catalogue's wide rows.
CREATE INDEX products_stock_tracked ON pos.products (organization_id, id) INCLUDE (min_stock)
    WHERE is_active AND track_stock;

-- The sales a search text names in the sales list, for the session's
-- business: those whose NCF contains the pattern or whose number is the one
-- its digits make, and those of the customers whose name contains it
-- (without regard to case or accents). With the function's own rights the
-- trigram indexes serve the pattern; under the policies a pattern test may
-- not run before the policy's, so the list read every sale of the business.
CREATE FUNCTION pos.sales_list_matching_ids(pattern text, sale_number bigint)
RETURNS SETOF bigint
ROWS 200
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
BEGIN
    IF v_org IS NULL OR pattern IS NULL THEN
        RETURN;
    END IF;
    RETURN QUERY EXECUTE
        'SELECT s.id FROM pos.sales s
          WHERE s.organization_id = $1 AND (s.ncf ILIKE $2 OR s.number = $3)
         UNION
         SELECT s.id FROM pos.customers c
           JOIN pos.sales s ON s.organization_id = $1 AND s.customer_id = c.id
          WHERE c.organization_id = $1
            AND public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower($2))'
        USING v_org, pattern, sale_number;
END
$$;

REVOKE ALL ON FUNCTION pos.sales_list_matching_ids(text, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.sales_list_matching_ids(text, bigint) TO ${APP_ROLE};
