-- Before a business is chosen only app.current_user_id is set: the login must
-- still read its own memberships and the businesses and stores where it has an
-- active one. Written rows keep the strict business check.
-- Events and notifications of no business (user.login, user.logout) may be
-- written from any context, yet stay hidden from every business.

DROP POLICY IF EXISTS org_isolation ON audit.events;
CREATE POLICY org_isolation ON audit.events
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on')
    WITH CHECK (organization_id IS NULL
                OR organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                OR current_setting('app.is_platform', true) = 'on');

DROP POLICY IF EXISTS org_isolation ON core.notifications;
CREATE POLICY org_isolation ON core.notifications
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR user_id = NULLIF(current_setting('app.current_user_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on')
    WITH CHECK (organization_id IS NULL
                OR organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                OR current_setting('app.is_platform', true) = 'on');

DROP POLICY IF EXISTS org_isolation ON core.org_memberships;
CREATE POLICY org_isolation ON core.org_memberships
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR user_id = NULLIF(current_setting('app.current_user_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on')
    WITH CHECK (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                OR current_setting('app.is_platform', true) = 'on');

DROP POLICY IF EXISTS org_isolation ON core.organizations;
CREATE POLICY org_isolation ON core.organizations
    USING (id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on'
           OR EXISTS (SELECT 1
                        FROM core.org_memberships m
                       WHERE m.organization_id = organizations.id
                         AND m.user_id = NULLIF(current_setting('app.current_user_id', true), '')::bigint
                         AND m.is_active))
    WITH CHECK (id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                OR current_setting('app.is_platform', true) = 'on');

DROP POLICY IF EXISTS org_isolation ON core.stores;
CREATE POLICY org_isolation ON core.stores
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on'
           OR EXISTS (SELECT 1
                        FROM core.org_memberships m
                       WHERE m.organization_id = stores.organization_id
                         AND m.user_id = NULLIF(current_setting('app.current_user_id', true), '')::bigint
                         AND m.is_active))
    WITH CHECK (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                OR current_setting('app.is_platform', true) = 'on');
