-- A logged-in member's next command checks that the membership it was let in
-- with still stands: the account active, the membership active, the same
-- roles. Pausing a member, taking a role away or deleting the account then
-- ends the open session at once, on this till and on every other one.
--
-- The roles are compared as the text of their ids in ascending order, joined
-- by commas, as the session noted them at login. The function reads past
-- row-level security (the pool sets the session variables in the same
-- statement) and answers one boolean about the member asked for.
CREATE FUNCTION core.member_still_admitted(p_user_id bigint, p_org_id bigint, p_roles text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, core
AS $$
    SELECT EXISTS (SELECT 1
                     FROM core.users u
                     JOIN core.org_memberships m ON m.user_id = u.id
                    WHERE u.id = p_user_id
                      AND u.is_active
                      AND m.organization_id = p_org_id
                      AND m.is_active
                      AND COALESCE((SELECT string_agg(mr.role_id::text, ',' ORDER BY mr.role_id)
                                      FROM core.member_roles mr
                                     WHERE mr.membership_id = m.id), '') = p_roles)
$$;
REVOKE ALL ON FUNCTION core.member_still_admitted(bigint, bigint, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION core.member_still_admitted(bigint, bigint, text) TO ${APP_ROLE};
