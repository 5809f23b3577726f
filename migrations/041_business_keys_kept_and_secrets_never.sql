-- The application login reads and adds the businesses' keys for the hash of
-- secrets, and nothing more: the tables of this schema are granted every
-- change by default, and a key changed or removed would leave every kept
-- request with a secret beyond comparison.
REVOKE ALL ON core.business_keys FROM ${APP_ROLE};
GRANT SELECT, INSERT ON core.business_keys TO ${APP_ROLE};

-- A key's row with secrets says which business key hashed them (that key's
-- SHA-256) and keeps the digest of its request without them (only where
-- they sit). A restore brings the keys' rows back but not the business key:
-- a repeat whose secrets can then no longer be compared is told what was
-- recorded and when, never that the change was not made.
ALTER TABLE pos.write_attempts
    ADD COLUMN plain_digest bytea CHECK (octet_length(plain_digest) = 32),
    ADD COLUMN secrets_key bytea CHECK (octet_length(secrets_key) = 32);

-- The keys already kept of the writes that carry a password: hashed under
-- the business's present key, if it has one.
UPDATE pos.write_attempts w SET secrets_key = sha256(k.request_key)
FROM core.business_keys k
WHERE k.organization_id = w.organization_id AND w.command IN ('user_save', 'profile_password');

-- A record sent as a list is now compared by its fields' names, so a kept
-- key of one cannot be compared again: a repeat that does not match is told
-- what was recorded, as if hashed under a key no business has. A member's
-- record sent so kept its password in clear, in the facts and under a plain
-- digest: both go. Of every request with a password only the member's name
-- stays.
UPDATE pos.write_attempts SET secrets_key = sha256('') WHERE json_typeof(facts -> 'input') = 'array';

UPDATE pos.write_attempts
SET facts = json_build_object('input', json_build_object('name', facts -> 'input' -> 1)),
    request_digest = sha256('')
WHERE command = 'user_save' AND json_typeof(facts -> 'input') = 'array';

UPDATE pos.write_attempts
SET facts = CASE WHEN json_typeof(facts -> 'input') = 'object'
                 THEN json_build_object('input', json_build_object('name', facts -> 'input' -> 'name')) END
WHERE command IN ('user_save', 'profile_password');
