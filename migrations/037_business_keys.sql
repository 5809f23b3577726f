-- A key of each business for the hash of the secrets of a keyed write (a
-- password sent under an attempt key): the key's row keeps a digest of its
-- request, and a secret takes part in it by its hash under this key, so a
-- different password under the same attempt key is a different request,
-- and no stored digest can be tried against guessed passwords without it.
-- Made once, by the program, with the first write that needs it; every till
-- of the business reads the same one. No screen and no log shows it, and a
-- backup leaves its rows out: a restored business makes a new one.
CREATE TABLE core.business_keys (
    organization_id bigint PRIMARY KEY REFERENCES core.organizations(id) ON DELETE CASCADE,
    request_key     bytea NOT NULL CHECK (octet_length(request_key) = 32),
    created_at      timestamptz NOT NULL DEFAULT now()
);

GRANT SELECT, INSERT ON core.business_keys TO ${APP_ROLE};

ALTER TABLE core.business_keys ENABLE ROW LEVEL SECURITY;
CREATE POLICY org_isolation ON core.business_keys
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'));
