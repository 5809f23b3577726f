-- A count of every product wrote each line with three foreign-key checks, a
-- trigger and a lookup per line: most of the time a new count took (1.7 s of
-- 2 s at 100,000 products). The same rules now hold once a statement: the
-- lines written are matched with their count and product of the same
-- business in one join, the rows found held (key share) as a foreign key
-- holds them, and a count or product removed takes its lines with it.
ALTER TABLE inv.count_items
    DROP CONSTRAINT count_items_organization_id_fkey,
    DROP CONSTRAINT count_items_count_id_fkey,
    DROP CONSTRAINT count_items_product_id_fkey;

CREATE FUNCTION inv.count_lines_refer_to_their_rows() RETURNS trigger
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
    RETURN NULL;
END
$$;

CREATE TRIGGER count_lines_refer_to_their_rows
    AFTER INSERT ON inv.count_items REFERENCING NEW TABLE AS written
    FOR EACH STATEMENT EXECUTE FUNCTION inv.count_lines_refer_to_their_rows();

-- A line stays with the count and product it was written for.
CREATE FUNCTION inv.count_lines_keep_their_rows() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF (NEW.organization_id, NEW.count_id, NEW.product_id)
       IS DISTINCT FROM (OLD.organization_id, OLD.count_id, OLD.product_id) THEN
        RAISE EXCEPTION 'a count line keeps its count and product'
              USING ERRCODE = 'foreign_key_violation';
    END IF;
    RETURN NEW;
END
$$;

CREATE TRIGGER count_lines_keep_their_rows
    BEFORE UPDATE OF organization_id, count_id, product_id ON inv.count_items
    FOR EACH ROW EXECUTE FUNCTION inv.count_lines_keep_their_rows();

-- A count, or a product, removed takes its lines with it.
CREATE FUNCTION inv.count_lines_go_with_their_row() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF TG_TABLE_NAME = 'counts' THEN
        DELETE FROM inv.count_items WHERE count_id = OLD.id;
    ELSE
        DELETE FROM inv.count_items WHERE product_id = OLD.id;
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER count_lines_go_with_their_count
    AFTER DELETE ON inv.counts
    FOR EACH ROW EXECUTE FUNCTION inv.count_lines_go_with_their_row();

CREATE TRIGGER count_lines_go_with_their_product
    AFTER DELETE ON pos.products
    FOR EACH ROW EXECUTE FUNCTION inv.count_lines_go_with_their_row();

-- How many lines of a count are counted so far, without reading the others.
CREATE INDEX count_items_counted ON inv.count_items (count_id) WHERE observed IS NOT NULL;
