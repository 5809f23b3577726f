-- The sales list's total without a search text, counted with the function's
-- own rights: under the policy, the count tested the policy on every sale it
-- read. The business is read from the session variable the policy reads,
-- never from an argument, as the id functions do.

-- How many sales of the session's business were sold by `seller` (NULL: by
-- anyone), are in `sale_status` ('' or NULL: any status) and were sold from
-- `sold_from` (NULL: ever) to before `sold_before` (NULL: now). The caller
-- turns local days into these instants.
CREATE FUNCTION pos.count_sales(seller bigint, sale_status text, sold_from timestamptz, sold_before timestamptz)
RETURNS bigint
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_org   bigint := NULLIF(current_setting('app.current_org_id', true), '')::bigint;
    v_count bigint;
BEGIN
    IF v_org IS NULL THEN
        RETURN 0;
    END IF;
    -- Planned for each call with the values known, so the tests that do not
    -- apply fall away and the count reads one index.
    EXECUTE
        'SELECT count(*) FROM pos.sales s
          WHERE s.organization_id = $1
            AND ($2::bigint IS NULL OR s.user_id = $2)
            AND ($3::text IS NULL OR $3 = '''' OR s.status = $3)
            AND ($4::timestamptz IS NULL OR s.sold_at >= $4)
            AND ($5::timestamptz IS NULL OR s.sold_at < $5)'
        INTO v_count
        USING v_org, seller, sale_status, sold_from, sold_before;
    RETURN v_count;
END
$$;

REVOKE ALL ON FUNCTION pos.count_sales(bigint, text, timestamptz, timestamptz) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pos.count_sales(bigint, text, timestamptz, timestamptz) TO ${APP_ROLE};
