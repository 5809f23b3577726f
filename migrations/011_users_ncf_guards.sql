-- Roles and their grants are read by every business, written only by the
-- business that owns them (or on the platform). System roles, the permission
-- catalogue and platform grants are the platform's alone: a business session
-- that may manage its users must not be able to widen what a shared role
-- grants in every other business.

-- core.roles: the old policy had no WITH CHECK, so its USING (which admits
-- every system role) also admitted writes to them.
DROP POLICY IF EXISTS org_isolation ON core.roles;
CREATE POLICY roles_read ON core.roles FOR SELECT
    USING (organization_id IS NULL
           OR organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on');
CREATE POLICY roles_insert ON core.roles FOR INSERT
    WITH CHECK (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                OR current_setting('app.is_platform', true) = 'on');
CREATE POLICY roles_update ON core.roles FOR UPDATE
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on')
    WITH CHECK (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                OR current_setting('app.is_platform', true) = 'on');
CREATE POLICY roles_delete ON core.roles FOR DELETE
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on');

-- The grants of a role go with the role: visible where the role is, written
-- where the role may be written.
ALTER TABLE core.role_permissions ENABLE ROW LEVEL SECURITY;
CREATE POLICY role_permissions_read ON core.role_permissions FOR SELECT
    USING (EXISTS (SELECT 1 FROM core.roles r WHERE r.id = role_permissions.role_id));
CREATE POLICY role_permissions_insert ON core.role_permissions FOR INSERT
    WITH CHECK (current_setting('app.is_platform', true) = 'on'
                OR EXISTS (SELECT 1 FROM core.roles r
                            WHERE r.id = role_permissions.role_id
                              AND r.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint));
CREATE POLICY role_permissions_update ON core.role_permissions FOR UPDATE
    USING (current_setting('app.is_platform', true) = 'on'
           OR EXISTS (SELECT 1 FROM core.roles r
                       WHERE r.id = role_permissions.role_id
                         AND r.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint))
    WITH CHECK (current_setting('app.is_platform', true) = 'on'
                OR EXISTS (SELECT 1 FROM core.roles r
                            WHERE r.id = role_permissions.role_id
                              AND r.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint));
CREATE POLICY role_permissions_delete ON core.role_permissions FOR DELETE
    USING (current_setting('app.is_platform', true) = 'on'
           OR EXISTS (SELECT 1 FROM core.roles r
                       WHERE r.id = role_permissions.role_id
                         AND r.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint));

-- The permission catalogue comes with the schema.
ALTER TABLE core.permissions ENABLE ROW LEVEL SECURITY;
CREATE POLICY permissions_read ON core.permissions FOR SELECT USING (true);
CREATE POLICY permissions_insert ON core.permissions FOR INSERT
    WITH CHECK (current_setting('app.is_platform', true) = 'on');
CREATE POLICY permissions_update ON core.permissions FOR UPDATE
    USING (current_setting('app.is_platform', true) = 'on')
    WITH CHECK (current_setting('app.is_platform', true) = 'on');
CREATE POLICY permissions_delete ON core.permissions FOR DELETE
    USING (current_setting('app.is_platform', true) = 'on');

-- Platform roles are held by accounts, outside any business.
ALTER TABLE core.user_platform_roles ENABLE ROW LEVEL SECURITY;
CREATE POLICY user_platform_roles_read ON core.user_platform_roles FOR SELECT
    USING (user_id = NULLIF(current_setting('app.current_user_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on');
CREATE POLICY user_platform_roles_write ON core.user_platform_roles FOR ALL
    USING (current_setting('app.is_platform', true) = 'on')
    WITH CHECK (current_setting('app.is_platform', true) = 'on');

-- A membership's roles: read wherever the membership is visible; written
-- only for memberships of the current business, and only with roles that
-- business may assign (its own or the system ones of scope org).
ALTER TABLE core.member_roles ENABLE ROW LEVEL SECURITY;
CREATE POLICY member_roles_read ON core.member_roles FOR SELECT
    USING (EXISTS (SELECT 1 FROM core.org_memberships m WHERE m.id = member_roles.membership_id));
CREATE POLICY member_roles_insert ON core.member_roles FOR INSERT
    WITH CHECK (current_setting('app.is_platform', true) = 'on'
                OR (EXISTS (SELECT 1 FROM core.org_memberships m
                             WHERE m.id = member_roles.membership_id
                               AND m.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                    AND EXISTS (SELECT 1 FROM core.roles r
                                 WHERE r.id = member_roles.role_id
                                   AND r.scope = 'org'
                                   AND (r.organization_id IS NULL
                                        OR r.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint))));
CREATE POLICY member_roles_update ON core.member_roles FOR UPDATE
    USING (current_setting('app.is_platform', true) = 'on'
           OR EXISTS (SELECT 1 FROM core.org_memberships m
                       WHERE m.id = member_roles.membership_id
                         AND m.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint))
    WITH CHECK (current_setting('app.is_platform', true) = 'on'
                OR (EXISTS (SELECT 1 FROM core.org_memberships m
                             WHERE m.id = member_roles.membership_id
                               AND m.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint)
                    AND EXISTS (SELECT 1 FROM core.roles r
                                 WHERE r.id = member_roles.role_id
                                   AND r.scope = 'org'
                                   AND (r.organization_id IS NULL
                                        OR r.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint))));
CREATE POLICY member_roles_delete ON core.member_roles FOR DELETE
    USING (current_setting('app.is_platform', true) = 'on'
           OR EXISTS (SELECT 1 FROM core.org_memberships m
                       WHERE m.id = member_roles.membership_id
                         AND m.organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint));

-- Whether an account also belongs to a business other than the current one.
-- Row-level security hides those memberships from a business session; the
-- answer is one boolean, so nothing else about the other business shows.
CREATE FUNCTION core.account_in_other_business(p_user_id bigint) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, core
AS $$
    SELECT EXISTS (SELECT 1
                     FROM core.org_memberships m
                    WHERE m.user_id = p_user_id
                      AND m.organization_id IS DISTINCT FROM
                          NULLIF(current_setting('app.current_org_id', true), '')::bigint)
$$;
REVOKE ALL ON FUNCTION core.account_in_other_business(bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION core.account_in_other_business(bigint) TO ${APP_ROLE};

-- Null stores never collide in ncf_active_per_type: at most one active range
-- of a type may be shared by every store, or checkout could not tell which
-- one draws the next number.
CREATE UNIQUE INDEX ncf_active_shared_per_type ON pos.ncf_sequences (organization_id, ncf_type)
    WHERE is_active AND store_id IS NULL;
