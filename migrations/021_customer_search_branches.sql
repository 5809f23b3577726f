-- Customer search through its indexes: with its four tests joined by OR the
-- planner read every customer of the business and ran the accent folding on
-- each name (some 30 ms at 10,000 customers). One branch per test lets each
-- take its trigram index; a customer found twice counts once. Same rule,
-- same signature: the till's customer field, the customer list and the
-- header search all go through it.
CREATE OR REPLACE FUNCTION pos.search_customer_ids(term text, document text)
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
    -- Planned for each call with the patterns known, so their fixed parts
    -- pick the trigram indexes; a NULL document drops its branch.
    RETURN QUERY EXECUTE
        'SELECT n.id FROM pos.customers n
          WHERE n.organization_id = $1 AND public.kv_unaccent(lower(n.name)) LIKE public.kv_unaccent(lower($2))
         UNION
         SELECT p.id FROM pos.customers p WHERE p.organization_id = $1 AND p.phone ILIKE $2
         UNION
         SELECT d.id FROM pos.customers d WHERE d.organization_id = $1 AND d.doc_number ILIKE $2
         UNION
         SELECT k.id FROM pos.customers k WHERE k.organization_id = $1 AND k.doc_number ILIKE $3'
        USING v_org, '%' || term || '%', '%' || document || '%';
END
$$;
