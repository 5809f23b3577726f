-- Per-store sale counters and fiscal (NCF) numbering.
-- Both numbers are drawn by a row-locking UPDATE inside the caller's transaction:
-- concurrent checkouts wait for each other, and a rolled-back sale gives its numbers back.

CREATE TABLE pos.store_counters (
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    store_id        bigint PRIMARY KEY REFERENCES core.stores(id) ON DELETE CASCADE,
    next_sale       bigint NOT NULL DEFAULT 1
);

GRANT SELECT, INSERT, UPDATE, DELETE ON pos.store_counters TO ${APP_ROLE};

ALTER TABLE pos.store_counters ENABLE ROW LEVEL SECURITY;
CREATE POLICY org_isolation ON pos.store_counters
    USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
           OR current_setting('app.is_platform', true) = 'on');

-- Runs with the inserting login's rights, so the counter must pass the policy
-- like the store itself did.
CREATE FUNCTION pos.create_store_counter() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO pos.store_counters (organization_id, store_id)
    VALUES (NEW.organization_id, NEW.id)
    ON CONFLICT (store_id) DO NOTHING;
    RETURN NEW;
END
$$;

CREATE TRIGGER stores_counter AFTER INSERT ON core.stores
    FOR EACH ROW EXECUTE FUNCTION pos.create_store_counter();

CREATE FUNCTION pos.next_sale_number(p_store_id bigint) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
    v_number bigint;
BEGIN
    UPDATE pos.store_counters c
       SET next_sale = c.next_sale + 1
     WHERE c.store_id = p_store_id
    RETURNING c.next_sale - 1 INTO v_number;
    -- Also reached when the counter belongs to another business and the policy hides it.
    IF NOT FOUND THEN
        RAISE EXCEPTION 'No sale counter for store %', p_store_id;
    END IF;
    RETURN v_number;
END
$$;

CREATE FUNCTION pos.next_ncf(p_org_id bigint, p_store_id bigint, p_type text)
RETURNS TABLE (ncf text, expires_at date)
LANGUAGE plpgsql AS $$
DECLARE
    v_id       bigint;
    v_assigned bigint;
    v_end      bigint;
    v_expires  date;
    v_digits   int;
BEGIN
    -- A store's own range wins over one shared by every store; both may be active.
    SELECT s.id INTO v_id
      FROM pos.ncf_sequences s
     WHERE s.organization_id = p_org_id
       AND s.ncf_type = p_type
       AND s.is_active
       AND (s.store_id = p_store_id OR s.store_id IS NULL)
     ORDER BY s.store_id IS NULL, s.id
     LIMIT 1
       FOR UPDATE;
    IF NOT FOUND THEN
        RETURN;
    END IF;

    UPDATE pos.ncf_sequences s
       SET next_number = s.next_number + 1,
           updated_at = now()
     WHERE s.id = v_id
    RETURNING s.next_number - 1, s.range_end, s.expires_at
         INTO v_assigned, v_end, v_expires;

    -- The error undoes the increment, so every later call fails the same way
    -- until a new range is registered.
    IF v_assigned > v_end THEN
        RAISE EXCEPTION 'NCF range exhausted for type % (last authorised number %)', p_type, v_end
              USING ERRCODE = 'check_violation';
    END IF;

    v_digits := CASE WHEN left(p_type, 1) = 'E' THEN 10 ELSE 8 END;
    -- lpad would cut a wider number and issue a wrong, repeatable fiscal number.
    IF v_assigned < 0 OR length(v_assigned::text) > v_digits THEN
        RAISE EXCEPTION 'NCF number % of type % does not fit in % digits', v_assigned, p_type, v_digits
              USING ERRCODE = 'numeric_value_out_of_range',
                    HINT = 'Register a range whose numbers have at most that many digits.';
    END IF;

    ncf := p_type || lpad(v_assigned::text, v_digits, '0');
    expires_at := v_expires;
    RETURN NEXT;
END
$$;

GRANT EXECUTE ON FUNCTION pos.next_sale_number(bigint) TO ${APP_ROLE};
GRANT EXECUTE ON FUNCTION pos.next_ncf(bigint, bigint, text) TO ${APP_ROLE};

-- Stores created before this migration get their counters too.
INSERT INTO pos.store_counters (organization_id, store_id)
SELECT organization_id, id FROM core.stores
ON CONFLICT (store_id) DO NOTHING;
