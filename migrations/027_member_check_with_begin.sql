-- A command whose connection already holds its session's variables checks the
-- member inside the request it sends anyway: its BEGIN. That request carries
-- no parameters, so the member is read from the variables the pool set (the
-- roles among them); and the check is PL/pgSQL, so each connection plans its
-- query once instead of on every command.
CREATE OR REPLACE FUNCTION core.member_still_admitted(p_user_id bigint, p_org_id bigint, p_roles text) RETURNS boolean
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, core
AS $$
BEGIN
    RETURN EXISTS (SELECT 1
                     FROM core.users u
                     JOIN core.org_memberships m ON m.user_id = u.id
                    WHERE u.id = p_user_id
                      AND u.is_active
                      AND m.organization_id = p_org_id
                      AND m.is_active
                      AND COALESCE((SELECT string_agg(mr.role_id::text, ',' ORDER BY mr.role_id)
                                      FROM core.member_roles mr
                                     WHERE mr.membership_id = m.id), '') = p_roles);
END
$$;

-- The member of the connection's variables; false when they name none.
CREATE FUNCTION core.session_member_stands() RETURNS boolean
LANGUAGE sql STABLE
SET search_path = pg_catalog, core
AS $$
    SELECT COALESCE(core.member_still_admitted(NULLIF(current_setting('app.current_user_id', true), '')::bigint,
                                               NULLIF(current_setting('app.current_org_id', true), '')::bigint,
                                               current_setting('app.member_roles', true)), false)
$$;
REVOKE ALL ON FUNCTION core.session_member_stands() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION core.session_member_stands() TO ${APP_ROLE};
