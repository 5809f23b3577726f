-- Tenancy, users, roles and permissions, sessions, settings, notifications,
-- API tokens and the audit trail.

CREATE SCHEMA IF NOT EXISTS core;
CREATE SCHEMA IF NOT EXISTS audit;

-- The application login. Its name and its SCRAM verifier come from session
-- settings of the migration connection, so no secret is ever part of this text.
-- Roles are cluster-wide: a second database in the same cluster re-passwords it.
DO $$
DECLARE
    v_role     text := current_setting('kestrova.app_role');
    v_password text := current_setting('kestrova.app_password');
BEGIN
    IF coalesce(v_role, '') = '' THEN
        RAISE EXCEPTION 'kestrova.app_role is empty: the application login has no name';
    END IF;
    IF coalesce(v_password, '') = '' THEN
        RAISE EXCEPTION 'kestrova.app_password is empty: the application login would have no password';
    END IF;
    -- Demoting the login that runs the migrations would strand the schema.
    IF v_role = current_user OR v_role = session_user THEN
        RAISE EXCEPTION 'the application login "%" must differ from the administrator login', v_role;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = v_role) THEN
        EXECUTE format('CREATE ROLE %I LOGIN NOSUPERUSER NOBYPASSRLS NOCREATEDB NOCREATEROLE PASSWORD %L',
                       v_role, v_password);
    ELSE
        EXECUTE format('ALTER ROLE %I WITH LOGIN NOSUPERUSER NOBYPASSRLS NOCREATEDB NOCREATEROLE PASSWORD %L',
                       v_role, v_password);
    END IF;
END
$$;

CREATE TABLE core.organizations (
    id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid          uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    name          text NOT NULL,
    slug          text NOT NULL UNIQUE,
    rnc           text,
    business_type text,
    phone         text,
    email         text,
    address       text,
    status        text NOT NULL CHECK (status IN ('ACTIVE','CANCELLED','ARCHIVED','DELETED')),
    currency      text NOT NULL DEFAULT 'DOP',
    locale        text NOT NULL DEFAULT 'es',
    settings      jsonb NOT NULL DEFAULT '{}',
    branding      jsonb NOT NULL DEFAULT '{}',
    logo_key      text,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now(),
    archived_at   timestamptz,
    deleted_at    timestamptz
);
CREATE INDEX ON core.organizations (status);

CREATE TABLE core.stores (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    name            text NOT NULL,
    code            text NOT NULL,
    kind            text NOT NULL DEFAULT 'STORE' CHECK (kind IN ('STORE','WAREHOUSE')),
    address         text,
    phone           text,
    is_default      boolean NOT NULL DEFAULT false,
    is_active       boolean NOT NULL DEFAULT true,
    settings        jsonb NOT NULL DEFAULT '{}',
    created_at      timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now(),
    UNIQUE (organization_id, code)
);
CREATE INDEX ON core.stores (organization_id, is_active);

CREATE TABLE core.modules (
    id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    key         text NOT NULL UNIQUE,
    name        text NOT NULL,
    description text,
    is_core     boolean NOT NULL DEFAULT false,
    sort        int NOT NULL DEFAULT 0
);

CREATE TABLE core.org_modules (
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    module_id       bigint NOT NULL REFERENCES core.modules(id) ON DELETE CASCADE,
    enabled         boolean NOT NULL DEFAULT true,
    PRIMARY KEY (organization_id, module_id)
);

CREATE TABLE core.users (
    id                   bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid                 uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    email                text NOT NULL UNIQUE,
    name                 text NOT NULL,
    phone                text,
    password_hash        text NOT NULL,
    is_platform          boolean NOT NULL DEFAULT false,
    is_active            boolean NOT NULL DEFAULT true,
    locale               text NOT NULL DEFAULT 'es',
    pin_hash             text,
    totp_enabled         boolean NOT NULL DEFAULT false,
    totp_secret          text,
    must_change_password boolean NOT NULL DEFAULT false,
    password_changed_at  timestamptz,
    last_login_at        timestamptz,
    created_at           timestamptz NOT NULL DEFAULT now(),
    updated_at           timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON core.users (lower(email));
-- The login looks users up by lower(email); two spellings of one address would make that ambiguous.
CREATE UNIQUE INDEX users_email_lower_unique ON core.users (lower(email));

CREATE TABLE core.org_memberships (
    id               bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id  bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    user_id          bigint NOT NULL REFERENCES core.users(id) ON DELETE CASCADE,
    title            text,
    default_store_id bigint REFERENCES core.stores(id) ON DELETE SET NULL,
    is_active        boolean NOT NULL DEFAULT true,
    created_at       timestamptz NOT NULL DEFAULT now(),
    UNIQUE (organization_id, user_id)
);
CREATE INDEX ON core.org_memberships (user_id, is_active);

-- organization_id NULL marks a system role shared by every business.
CREATE TABLE core.roles (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    scope           text NOT NULL CHECK (scope IN ('platform','org')),
    organization_id bigint REFERENCES core.organizations(id) ON DELETE CASCADE,
    key             text NOT NULL,
    name            text NOT NULL,
    description     text,
    is_system       boolean NOT NULL DEFAULT false,
    created_at      timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX roles_system_key ON core.roles (scope, key) WHERE organization_id IS NULL;
CREATE UNIQUE INDEX roles_custom_key ON core.roles (organization_id, key) WHERE organization_id IS NOT NULL;

CREATE TABLE core.permissions (
    id      bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    scope   text NOT NULL CHECK (scope IN ('platform','org')),
    key     text NOT NULL UNIQUE,
    name    text NOT NULL,
    "group" text NOT NULL DEFAULT 'general'
);

CREATE TABLE core.role_permissions (
    role_id       bigint NOT NULL REFERENCES core.roles(id) ON DELETE CASCADE,
    permission_id bigint NOT NULL REFERENCES core.permissions(id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, permission_id)
);

CREATE TABLE core.member_roles (
    membership_id bigint NOT NULL REFERENCES core.org_memberships(id) ON DELETE CASCADE,
    role_id       bigint NOT NULL REFERENCES core.roles(id) ON DELETE CASCADE,
    PRIMARY KEY (membership_id, role_id)
);

CREATE TABLE core.user_platform_roles (
    user_id bigint NOT NULL REFERENCES core.users(id) ON DELETE CASCADE,
    role_id bigint NOT NULL REFERENCES core.roles(id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, role_id)
);

CREATE TABLE core.sessions (
    id            text PRIMARY KEY,
    user_id       bigint REFERENCES core.users(id) ON DELETE CASCADE,
    payload       text NOT NULL,
    ip            inet,
    user_agent    text,
    last_activity timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON core.sessions (last_activity);
CREATE INDEX ON core.sessions (user_id);

CREATE TABLE core.login_attempts (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    email      text,
    ip         inet,
    success    boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON core.login_attempts (created_at DESC);
CREATE INDEX ON core.login_attempts (lower(email), created_at DESC);

CREATE TABLE core.settings (
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    key             text NOT NULL,
    value           jsonb NOT NULL DEFAULT '{}',
    updated_at      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (organization_id, key)
);

CREATE TABLE core.notifications (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id bigint REFERENCES core.organizations(id) ON DELETE CASCADE,
    user_id         bigint REFERENCES core.users(id) ON DELETE CASCADE,
    type            text NOT NULL,
    severity        text NOT NULL DEFAULT 'info' CHECK (severity IN ('info','warning','danger','success')),
    payload         jsonb NOT NULL DEFAULT '{}',
    read_at         timestamptz,
    created_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON core.notifications (user_id, read_at, created_at DESC);
CREATE INDEX ON core.notifications (organization_id, created_at DESC);

-- Only a hash of each token is kept; the prefix is the non-secret lookup key.
CREATE TABLE core.api_tokens (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    name            text NOT NULL,
    prefix          text NOT NULL UNIQUE,
    token_hash      text NOT NULL,
    scopes          jsonb NOT NULL DEFAULT '[]',
    created_by      bigint REFERENCES core.users(id) ON DELETE SET NULL,
    last_used_at    timestamptz,
    expires_at      timestamptz,
    revoked_at      timestamptz,
    created_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON core.api_tokens (organization_id);

-- No foreign keys: events outlive what they describe.
CREATE TABLE audit.events (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    occurred_at     timestamptz NOT NULL DEFAULT now(),
    organization_id bigint,
    actor_type      text NOT NULL DEFAULT 'user',
    actor_id        bigint,
    ip              inet,
    verb            text NOT NULL,
    entity_type     text NOT NULL,
    entity_id       text,
    before          jsonb,
    after           jsonb,
    context         jsonb
);
CREATE INDEX ON audit.events (organization_id, occurred_at DESC);
CREATE INDEX ON audit.events (entity_type, entity_id);
CREATE INDEX ON audit.events (verb, occurred_at DESC);

GRANT USAGE ON SCHEMA core, audit TO ${APP_ROLE};
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA core TO ${APP_ROLE};
GRANT USAGE ON ALL SEQUENCES IN SCHEMA core TO ${APP_ROLE};
-- The trail is append-only for the application.
GRANT SELECT, INSERT ON audit.events TO ${APP_ROLE};
GRANT USAGE ON ALL SEQUENCES IN SCHEMA audit TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA core GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA core GRANT USAGE ON SEQUENCES TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA audit GRANT SELECT, INSERT ON TABLES TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA audit GRANT USAGE ON SEQUENCES TO ${APP_ROLE};

-- Tenant isolation: a row is visible and writable only in its own business,
-- or on the platform. An unset variable yields NULL, which matches nothing.
DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['stores', 'org_modules', 'org_memberships', 'settings', 'notifications', 'api_tokens'] LOOP
        EXECUTE format('ALTER TABLE core.%I ENABLE ROW LEVEL SECURITY', t);
        EXECUTE format($p$CREATE POLICY org_isolation ON core.%I
            USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                   OR current_setting('app.is_platform', true) = 'on')$p$, t);
    END LOOP;
END
$$;

ALTER TABLE core.organizations ENABLE ROW LEVEL SECURITY;
CREATE POLICY org_isolation ON core.organizations
    USING (id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on');

-- System roles (no business) are visible to every business.
ALTER TABLE core.roles ENABLE ROW LEVEL SECURITY;
CREATE POLICY org_isolation ON core.roles
    USING (organization_id IS NULL
           OR organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on');

ALTER TABLE audit.events ENABLE ROW LEVEL SECURITY;
CREATE POLICY org_isolation ON audit.events
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on');
