-- A picker or the header search shows the first rows by name of what matches
-- the typed text. catalogue_product_ids gives every match, so one or two
-- letters gave nearly the whole catalogue before its first rows were taken
-- (0.7-0.9 s at 100,000 products). This gives only the first `max_rows` by
-- name, planned for each call with the pattern known: a short or common text
-- walks the name-order index and stops once it has them, a rare one reads the
-- trigram indexes and sorts the few it finds. Same matching rule as
-- catalogue_product_ids; `active_only` and `tracked_only` keep out inactive
-- products and those that do not track stock.
CREATE FUNCTION pos.catalogue_first_ids(term text, active_only boolean, tracked_only boolean, max_rows int)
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
            AND (public.kv_unaccent(lower(p.name)) LIKE public.kv_unaccent(lower($2))
                 OR p.sku ILIKE $2 OR p.barcode ILIKE $2)
          ORDER BY p.name, p.id
          LIMIT $5'
        USING v_org, '%' || term || '%', COALESCE(active_only, true), COALESCE(tracked_only, true), max_rows;
END
$$;

REVOKE ALL ON FUNCTION pos.catalogue_first_ids(text, boolean, boolean, int) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.catalogue_first_ids(text, boolean, boolean, int) TO ${APP_ROLE};
