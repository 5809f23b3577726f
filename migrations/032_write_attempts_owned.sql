-- A key belongs to the business and the user who first sent it, and keeps
-- the digest of the request it answered: the same request again answers
-- what was stored, a different one is refused with what was recorded, and
-- anyone else's use of the key is refused without it. Keys are random, so
-- one key names one attempt whatever the business: the key alone is unique,
-- and another business's row conflicts with a claim even where row security
-- hides it.
--
-- The rows before this kept neither owner nor digest. Their screens kept
-- keys in memory only, so none comes back after the restart that runs this:
-- they go.
DELETE FROM pos.write_attempts;

-- No reference to the user: the row is a tag for a week (older keys are
-- removed), not a record, and a reference would lock the user's row at
-- every keyed write.
ALTER TABLE pos.write_attempts
    DROP CONSTRAINT write_attempts_pkey,
    ADD COLUMN user_id bigint NOT NULL,
    ADD COLUMN request_digest bytea NOT NULL CHECK (octet_length(request_digest) = 32),
    -- What the words of a differing repeat need besides the answer.
    ADD COLUMN facts json,
    -- Kept as written: a repeat answers the very text of the first answer.
    ALTER COLUMN answer TYPE json,
    ADD CONSTRAINT write_attempts_pkey PRIMARY KEY (attempt_key);

-- Answered keys older than a few days are removed at start and once a day.
GRANT DELETE ON pos.write_attempts TO ${APP_ROLE};
