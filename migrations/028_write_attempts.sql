-- The answers of writes a person may repeat after an error (a sale, a
-- payment on account, a settlement, a void, a drawer close), by the key of
-- the attempt the screen made. A repeat of a key already stored answers
-- what the first one answered and records nothing new; a row is claimed by
-- the write's first statement and holds its answer once it commits.
CREATE TABLE pos.write_attempts (
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    attempt_key     uuid NOT NULL,
    command         text NOT NULL,
    answer          jsonb,
    created_at      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (organization_id, attempt_key)
);

GRANT SELECT, INSERT, UPDATE ON pos.write_attempts TO ${APP_ROLE};

ALTER TABLE pos.write_attempts ENABLE ROW LEVEL SECURITY;
CREATE POLICY org_isolation ON pos.write_attempts
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'));
