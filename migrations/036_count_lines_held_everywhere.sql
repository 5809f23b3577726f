-- The statement checks of a count's lines hold on every path their foreign
-- keys covered.
--
-- 1. A removal under a transaction snapshot (repeatable read, serializable)
-- deleted the lines it could see: a line written after its snapshot, for the
-- product or count it removes, stayed behind. A foreign key's cascade reads
-- past the snapshot and fails such a removal as a concurrent update. Here
-- each business's line writes touch one row, which such a removal holds: a
-- write it cannot see fails it the same way, and it is tried again.
CREATE TABLE inv.count_line_writes (
    organization_id bigint PRIMARY KEY REFERENCES core.organizations(id) ON DELETE CASCADE,
    writes bigint NOT NULL DEFAULT 0
);
-- Only the functions below touch it.
REVOKE ALL ON inv.count_line_writes FROM ${APP_ROLE};

INSERT INTO inv.count_line_writes (organization_id) SELECT id FROM core.organizations;

-- A business has its row from its first moment, so a removal always finds it.
CREATE FUNCTION inv.count_line_writes_for_new_business() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    INSERT INTO inv.count_line_writes (organization_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION inv.count_line_writes_for_new_business() FROM PUBLIC;

CREATE TRIGGER count_line_writes_for_new_business
    AFTER INSERT ON core.organizations
    FOR EACH ROW EXECUTE FUNCTION inv.count_line_writes_for_new_business();

-- Called once the lines written are checked (their products and counts held
-- first, the row then: the order a removal takes them in too).
CREATE FUNCTION inv.note_count_line_writes(p_organizations bigint[]) RETURNS void
LANGUAGE sql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
    INSERT INTO inv.count_line_writes AS w (organization_id, writes)
    SELECT DISTINCT o, 1 FROM unnest(p_organizations) o ORDER BY o
        ON CONFLICT (organization_id) DO UPDATE SET writes = w.writes + 1;
$$;
REVOKE ALL ON FUNCTION inv.note_count_line_writes(bigint[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION inv.note_count_line_writes(bigint[]) TO ${APP_ROLE};

-- A removal that reads through its transaction's snapshot holds the rows of
-- the businesses it removes from (NULL: every business); under read
-- committed each statement sees every line written, and nothing is held.
CREATE FUNCTION inv.hold_count_line_writes(p_organization bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        PERFORM 1 FROM inv.count_line_writes
         WHERE p_organization IS NULL OR organization_id = p_organization
         ORDER BY organization_id
           FOR SHARE;
    END IF;
END
$$;
REVOKE ALL ON FUNCTION inv.hold_count_line_writes(bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION inv.hold_count_line_writes(bigint) TO ${APP_ROLE};

CREATE OR REPLACE FUNCTION inv.count_lines_refer_to_their_rows() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_written bigint;
    v_found bigint;
BEGIN
    SELECT count(*) INTO v_written FROM written;
    SELECT count(*) INTO v_found
      FROM (SELECT 1
              FROM written w
              JOIN inv.counts c ON c.id = w.count_id AND c.organization_id = w.organization_id
              JOIN pos.products p ON p.id = w.product_id AND p.organization_id = w.organization_id
               FOR KEY SHARE OF c, p) held;
    IF v_found <> v_written THEN
        RAISE EXCEPTION 'count line without its count or product in its business'
              USING ERRCODE = 'foreign_key_violation';
    END IF;
    PERFORM inv.note_count_line_writes(ARRAY(SELECT DISTINCT organization_id FROM written));
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION inv.count_lines_go_with_their_row() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM inv.hold_count_line_writes(OLD.organization_id);
    IF TG_TABLE_NAME = 'counts' THEN
        DELETE FROM inv.count_items WHERE count_id = OLD.id;
    ELSE
        DELETE FROM inv.count_items WHERE product_id = OLD.id;
    END IF;
    RETURN NULL;
END
$$;

-- 2. TRUNCATE fires no delete trigger, and a foreign key would have refused
-- it or taken the lines along: the counts, or the products, truncated take
-- every count line with them (a delete: the lines may be truncated in the
-- same statement, which a nested TRUNCATE would refuse).
CREATE FUNCTION inv.count_lines_go_with_truncate() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM inv.hold_count_line_writes(NULL);
    DELETE FROM inv.count_items;
    RETURN NULL;
END
$$;

CREATE TRIGGER count_lines_go_with_truncated_counts
    AFTER TRUNCATE ON inv.counts
    FOR EACH STATEMENT EXECUTE FUNCTION inv.count_lines_go_with_truncate();

CREATE TRIGGER count_lines_go_with_truncated_products
    AFTER TRUNCATE ON pos.products
    FOR EACH STATEMENT EXECUTE FUNCTION inv.count_lines_go_with_truncate();
