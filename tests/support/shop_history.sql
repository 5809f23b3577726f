-- A shop with a history, written straight into the tables as the program
-- writes them: a catalogue with its opening stock, customers, and sales with
-- their lines, payments, stock movements, audit rows, NCFs, credit partly
-- settled and a few voids. Every statement works on whole sets
-- (generate_series), never a row at a time, so a year of 500,000 sales takes
-- a minute, not an hour.
--
-- The functions live in the session's own schema (pg_temp): run this file,
-- then call them on the same connection as the cluster's owner, e.g.
--   SELECT pg_temp.shop_catalogue(org, store, user, 10000, now() - interval '2 years');
--   SELECT pg_temp.shop_customers(org, 2000);
--   SELECT pg_temp.shop_sales(org, store, user, current_date - 365, 365, 50000);
-- Used by the browser tests (tests/browser/support.mjs), the integration
-- tests (support/shop_history.hpp) and the benchmarks (bench/).

-- Every row is written already joined to what it refers to, so the
-- foreign keys' checks, one query per row, are left out for the load's
-- transaction (the cluster's owner may), and its sorts get the memory they
-- need. The shop's consistency is checked by the tests instead.
CREATE FUNCTION pg_temp.shop_bulk_load()
RETURNS void LANGUAGE sql AS $$
    SELECT set_config('session_replication_role', 'replica', true), set_config('work_mem', '128MB', true);
$$;

-- The working tables stay in memory (it can be set before the session's
-- first one only: a session that had some keeps what it had).
DO $$
BEGIN
    PERFORM set_config('temp_buffers', '256MB', false);
EXCEPTION WHEN invalid_parameter_value THEN
    NULL;
END
$$;

-- `count` products named "Artículo 00001" … (every seventh "… café molido"),
-- SKU "ART-n", barcode 7460000000000 + n, in five categories; every third
-- product has no stock, the rest a varied quantity (some under their
-- minimum), put there by an INITIAL movement at `stocked_at`. Products
-- already there keep their stock.
CREATE FUNCTION pg_temp.shop_catalogue(p_org bigint, p_store bigint, p_user bigint, p_count int,
                                       p_stocked_at timestamptz)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    v_width int := greatest(5, length(p_count::text));
    v_first bigint;
BEGIN
    PERFORM pg_temp.shop_bulk_load();
    INSERT INTO pos.categories (organization_id, name)
    SELECT p_org, c FROM unnest(ARRAY['Bebidas', 'Víveres', 'Limpieza', 'Ferretería', 'Lácteos']) c
     WHERE NOT EXISTS (SELECT 1 FROM pos.categories k WHERE k.organization_id = p_org AND k.name = c);
    SELECT COALESCE(max(id), 0) INTO v_first FROM pos.products;
    WITH cats AS (
        SELECT array_agg(id ORDER BY id) AS ids FROM pos.categories
         WHERE organization_id = p_org AND name IN ('Bebidas', 'Víveres', 'Limpieza', 'Ferretería', 'Lácteos'))
    INSERT INTO pos.products (organization_id, category_id, name, sku, barcode, cost, price, min_stock)
    SELECT p_org, cats.ids[1 + i % 5],
           'Artículo ' || lpad(i::text, v_width, '0') || CASE WHEN i % 7 = 0 THEN ' café molido' ELSE '' END,
           'ART-' || i, (7460000000000 + i)::text, 10 + i % 90, 25 + i % 200, i % 4
      FROM cats, generate_series(1, p_count) i
     ORDER BY i;
    -- The opening stock: one INITIAL movement and its level per stocked product.
    WITH opening AS (
        INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, unit_cost,
                                   reference_type, reference_id, note, user_id, created_at)
        SELECT p_org, p_store, p.id, 'INITIAL', (p.id % 50) + 0.5, (p.id % 50) + 0.5, p.cost, 'product', p.id,
               NULL, p_user, p_stocked_at
          FROM pos.products p
         WHERE p.organization_id = p_org AND p.id > v_first AND p.id % 3 <> 0
         ORDER BY p.id
        RETURNING product_id, quantity)
    INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)
    SELECT p_org, p_store, product_id, quantity, p_stocked_at FROM opening ORDER BY product_id;
    INSERT INTO audit.events (occurred_at, organization_id, actor_type, actor_id, verb, entity_type, entity_id, after)
    SELECT p_stocked_at, p_org, 'user', p_user, 'product.created', 'product', p.id::text,
           jsonb_build_object('name', p.name)
      FROM pos.products p WHERE p.organization_id = p_org AND p.id > v_first ORDER BY p.id;
    ANALYZE pos.products;
    ANALYZE inv.stock;
END
$$;

-- `count` customers "Cliente 000001" … (every ninth "… Pérez"), every other
-- with a phone; every tenth a company with an RNC, every tenth but five a
-- person with a cédula.
CREATE FUNCTION pg_temp.shop_customers(p_org bigint, p_count int)
RETURNS void LANGUAGE sql AS $$
    INSERT INTO pos.customers (organization_id, name, phone, doc_type, doc_number)
    SELECT p_org, 'Cliente ' || lpad(i::text, 6, '0') || CASE WHEN i % 9 = 0 THEN ' Pérez' ELSE '' END,
           CASE WHEN i % 2 = 0 THEN '809-555-' || lpad((i % 10000)::text, 4, '0') END,
           CASE i % 10 WHEN 0 THEN 'RNC' WHEN 5 THEN 'CEDULA' ELSE 'NONE' END,
           CASE i % 10 WHEN 0 THEN '1' || lpad(i::text, 8, '0') WHEN 5 THEN '402' || lpad(i::text, 8, '0') END
      FROM generate_series(1, p_count) i
     ORDER BY i;
    ANALYZE pos.customers;
$$;

-- The active range the program would draw an NCF of `p_type` from (the
-- store's own first, then the one shared by the business), made when the
-- business has none. Answers its id.
CREATE FUNCTION pg_temp.shop_ncf_range(p_org bigint, p_store bigint, p_type text)
RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE
    v_id bigint;
BEGIN
    SELECT id INTO v_id FROM pos.ncf_sequences
     WHERE organization_id = p_org AND ncf_type = p_type AND is_active AND (store_id = p_store OR store_id IS NULL)
     ORDER BY store_id NULLS LAST, id LIMIT 1;
    IF v_id IS NULL THEN
        INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_start, range_end, next_number, expires_at)
        VALUES (p_org, p_type, 1, 99999999, 1, make_date(extract(year FROM now())::int + 2, 12, 31))
        RETURNING id INTO v_id;
    END IF;
    RETURN v_id;
END
$$;

-- `p_count` sales of the store spread over `p_days` days from `p_from` (the
-- shop's local days), each day from 07:00 to 21:00 when it holds several
-- days, over the whole day when it is one, in number order. Sale n (counted
-- from 1 in this call):
-- - has 1–3 lines of 1–3 units of products picked by a hash of n, priced as
--   the till prices them (ITBIS included);
-- - goes to a customer of the business when n is a multiple of 5 (when it has
--   customers); one such sale in four is on credit, 30 % paid in cash, and its
--   rest half settled in cash 15 days later when that day is before the end;
-- - is otherwise paid by card when n is a multiple of 3, else in cash (every
--   other cash sale handed over in round hundreds, with change);
-- - has a B01 NCF when its customer has an RNC, a B02 when n % 3 = 1;
-- - is voided an hour later when n % `p_void_every` = 7 (n % 50 = 7 by
--   default; none when 0) and it is not on credit.
-- Stock: the products sold are received (IN) just before the first sale, as
-- many as the sales take, so every level ends where it started.
CREATE FUNCTION pg_temp.shop_sales(p_org bigint, p_store bigint, p_user bigint, p_from date, p_days int,
                                   p_count int, p_void_every int DEFAULT 50)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    v_base bigint;
    v_end timestamptz := ((p_from + p_days)::timestamp AT TIME ZONE 'America/Santo_Domingo');
    v_products int;
    v_customers int;
BEGIN
    IF p_count < 1 THEN RETURN; END IF;
    PERFORM pg_temp.shop_bulk_load();
    SELECT next_sale - 1 INTO v_base FROM pos.store_counters WHERE store_id = p_store FOR UPDATE;

    CREATE TEMP TABLE gen_products AS
    SELECT row_number() OVER (ORDER BY id) AS n, id, name, sku, price, cost, tax_rate, tax_included, track_stock
      FROM pos.products WHERE organization_id = p_org AND is_active;
    v_products := (SELECT count(*) FROM gen_products);
    IF v_products = 0 THEN RAISE EXCEPTION 'the business has no products to sell'; END IF;
    CREATE TEMP TABLE gen_customers AS
    SELECT row_number() OVER (ORDER BY id) - 1 AS n, id, doc_type FROM pos.customers
     WHERE organization_id = p_org AND is_active;
    v_customers := (SELECT count(*) FROM gen_customers);

    -- The sales' heads: when, to whom, how paid, which receipt.
    CREATE TEMP TABLE gen_sales AS
    WITH t AS (
        SELECT i, (i - 1)::numeric * p_days / p_count AS at FROM generate_series(1, p_count) i
    ), s AS (
        SELECT t.i, v_base + t.i AS number,
               ((p_from + floor(t.at)::int)::timestamp
                + CASE WHEN p_days = 1 THEN (t.at - floor(t.at)) * interval '86399 seconds'
                       ELSE interval '7 hours' + (t.at - floor(t.at)) * interval '14 hours' END)
                 AT TIME ZONE 'America/Santo_Domingo' AS sold_at,
               c.id AS customer_id, c.doc_type
          FROM t LEFT JOIN gen_customers c ON t.i % 5 = 0 AND c.n = (t.i / 5) % greatest(v_customers, 1)
    )
    SELECT s.*,
           CASE WHEN s.customer_id IS NOT NULL AND (s.i / 5) % 4 = 0 THEN 'CREDIT'
                WHEN s.i % 3 = 0 THEN 'CARD' ELSE 'CASH' END AS pay,
           CASE WHEN s.doc_type = 'RNC' THEN 'B01' WHEN s.i % 3 = 1 THEN 'B02' END AS ncf_type
      FROM s;
    UPDATE gen_sales SET pay = 'CASH' WHERE pay = 'CREDIT' AND customer_id IS NULL;

    -- The lines, priced as the till prices them.
    CREATE TEMP TABLE gen_lines AS
    WITH l AS (
        SELECT s.i, k, 1 + abs(hashint8(s.i * 4 + k)) % v_products AS pick, 1 + abs(hashint8(-s.i * 4 - k)) % 3 AS qty
          FROM gen_sales s, generate_series(0, 2) k
         WHERE k <= abs(hashint8(s.i)) % 3
    ), priced AS (
        SELECT l.i, l.k, p.id AS product_id, p.name, p.sku, p.track_stock, l.qty::numeric(14,3) AS quantity,
               p.price, p.cost, p.tax_rate, p.tax_included, p.price * l.qty AS gross
          FROM l JOIN gen_products p ON p.n = l.pick
    ), taxed AS (
        SELECT priced.*,
               CASE WHEN tax_rate <= 0 THEN 0
                    WHEN tax_included THEN gross - round(gross / (tax_rate / 100 + 1), 2)
                    ELSE round(gross * tax_rate / 100, 2) END AS tax
          FROM priced
    )
    SELECT taxed.*, CASE WHEN tax_included THEN gross - tax ELSE gross END AS line_subtotal,
           CASE WHEN tax_included THEN gross ELSE gross + tax END AS line_total
      FROM taxed;

    ALTER TABLE gen_sales ADD COLUMN subtotal numeric, ADD COLUMN tax numeric, ADD COLUMN total numeric,
                          ADD COLUMN cost numeric, ADD COLUMN id bigint, ADD COLUMN ncf text,
                          ADD COLUMN ncf_expires_at date, ADD COLUMN tendered numeric, ADD COLUMN upfront numeric,
                          ADD COLUMN settled numeric, ADD COLUMN voided boolean;
    UPDATE gen_sales s SET subtotal = l.subtotal, tax = l.tax, total = l.total, cost = l.cost
      FROM (SELECT i, sum(line_subtotal) AS subtotal, sum(tax) AS tax, sum(line_total) AS total,
                   sum(cost * quantity) AS cost
              FROM gen_lines GROUP BY i) l
     WHERE l.i = s.i;
    UPDATE gen_sales SET
        tendered = CASE WHEN pay = 'CASH' AND i % 2 = 0 AND total % 100 <> 0 THEN ceil(total / 100) * 100 END,
        upfront = CASE WHEN pay = 'CREDIT' THEN round(total * 0.3, 2) END,
        settled = CASE WHEN pay = 'CREDIT' AND sold_at + interval '15 days' < v_end
                       THEN round((total - round(total * 0.3, 2)) / 2, 2) ELSE 0 END,
        voided = pay <> 'CREDIT' AND p_void_every > 0 AND i % p_void_every = 7 % p_void_every;

    ANALYZE gen_sales;
    ANALYZE gen_lines;
    -- Receipts: the next numbers of each type's range, in sale order.
    PERFORM pg_temp.shop_ncf_range(p_org, p_store, t.ncf_type)
       FROM (SELECT DISTINCT ncf_type FROM gen_sales WHERE ncf_type IS NOT NULL) t;
    WITH ranges AS (
        SELECT t.ncf_type, q.id, q.next_number, q.range_end, q.expires_at
          FROM (SELECT DISTINCT ncf_type FROM gen_sales WHERE ncf_type IS NOT NULL) t
          JOIN pos.ncf_sequences q ON q.id = pg_temp.shop_ncf_range(p_org, p_store, t.ncf_type)
    ), drawn AS (
        SELECT s.i, r.ncf_type || lpad((r.next_number - 1 + row_number() OVER (PARTITION BY s.ncf_type ORDER BY s.i))::text,
                                      8, '0') AS ncf, r.expires_at
          FROM gen_sales s JOIN ranges r ON r.ncf_type = s.ncf_type
    )
    UPDATE gen_sales s SET ncf = d.ncf, ncf_expires_at = d.expires_at FROM drawn d WHERE d.i = s.i;
    UPDATE pos.ncf_sequences q SET next_number = q.next_number + n.issued, updated_at = now()
      FROM (SELECT pg_temp.shop_ncf_range(p_org, p_store, ncf_type) AS id, count(*) AS issued
              FROM gen_sales WHERE ncf_type IS NOT NULL GROUP BY ncf_type) n
     WHERE q.id = n.id;
    IF EXISTS (SELECT 1 FROM pos.ncf_sequences q WHERE q.organization_id = p_org AND q.next_number - 1 > q.range_end) THEN
        RAISE EXCEPTION 'an NCF range of the business is too short for % sales', p_count;
    END IF;

    WITH made AS (
        INSERT INTO pos.sales (organization_id, store_id, number, ncf, ncf_type, ncf_expires_at, customer_id, user_id,
                               status, subtotal, discount_total, tax_total, total, paid_total, change_due, due_total,
                               cost_total, sold_at, created_at, voided_at, voided_by, void_reason)
        SELECT p_org, p_store, s.number, s.ncf, CASE WHEN s.ncf IS NOT NULL THEN s.ncf_type END, s.ncf_expires_at,
               s.customer_id, p_user, CASE WHEN s.voided THEN 'VOIDED' ELSE 'COMPLETED' END, s.subtotal, 0, s.tax,
               s.total, CASE WHEN s.pay = 'CREDIT' THEN s.upfront + s.settled ELSE s.total END,
               COALESCE(s.tendered - s.total, 0),
               CASE WHEN s.pay = 'CREDIT' THEN s.total - s.upfront - s.settled ELSE 0 END,
               s.cost, s.sold_at, s.sold_at,
               CASE WHEN s.voided THEN s.sold_at + interval '1 hour' END,
               CASE WHEN s.voided THEN p_user END,
               CASE WHEN s.voided THEN 'Cliente devolvió' END
          FROM gen_sales s ORDER BY s.i
        RETURNING id, number)
    UPDATE gen_sales s SET id = made.id FROM made WHERE made.number = s.number;
    UPDATE pos.store_counters SET next_sale = v_base + p_count + 1 WHERE store_id = p_store;

    INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, sku, quantity, unit_price, list_price,
                                is_loose, unit_cost, discount, tax_rate, tax_amount, line_subtotal, line_total, sort)
    SELECT p_org, s.id, l.product_id, l.name, l.sku, l.quantity, l.price, l.price, false, l.cost, 0, l.tax_rate,
           l.tax, l.line_subtotal, l.line_total, l.k
      FROM gen_lines l JOIN gen_sales s ON s.i = l.i
     ORDER BY l.i, l.k;

    -- Payments as the till takes them (cash first, then credit), then the
    -- settlements; each with its business's method and name.
    CREATE TEMP TABLE gen_payments AS
    SELECT s.i, 0 AS step, s.pay AS kind, CASE WHEN s.pay = 'CREDIT' THEN s.total - s.upfront ELSE s.total END AS amount,
           CASE WHEN s.pay = 'CASH' THEN s.tendered END AS tendered, s.sold_at AS received_at
      FROM gen_sales s
    UNION ALL SELECT s.i, -1, 'CASH', s.upfront, NULL, s.sold_at FROM gen_sales s WHERE s.pay = 'CREDIT'
    UNION ALL SELECT s.i, 1, 'CASH', s.settled, NULL, s.sold_at + interval '15 days'
      FROM gen_sales s WHERE s.pay = 'CREDIT' AND s.settled > 0;
    DELETE FROM gen_payments WHERE amount <= 0;
    INSERT INTO pos.payments (organization_id, sale_id, payment_method_id, kind, label, amount, tendered, reference,
                              user_id, received_at)
    SELECT p_org, s.id, m.id, y.kind,
           COALESCE(m.name, CASE y.kind WHEN 'CASH' THEN 'Efectivo' WHEN 'CARD' THEN 'Tarjeta' ELSE 'Crédito' END),
           y.amount, y.tendered, CASE WHEN y.kind = 'CARD' THEN lpad((s.i % 10000)::text, 4, '0') END, p_user,
           y.received_at
      FROM gen_payments y JOIN gen_sales s ON s.i = y.i
      LEFT JOIN LATERAL (SELECT id, name FROM pos.payment_methods m
                          WHERE m.organization_id = p_org AND m.kind = y.kind AND m.is_active
                          ORDER BY m.sort, m.name, m.id LIMIT 1) m ON true
     ORDER BY y.received_at, y.i, y.step;

    -- A voided sale hands its cash back (what was handed over less the change).
    INSERT INTO pos.cash_returns (organization_id, sale_id, amount, user_id, returned_at)
    SELECT p_org, s.id, s.total, p_user, s.sold_at + interval '1 hour'
      FROM gen_sales s WHERE s.voided AND s.pay = 'CASH' AND s.total > 0
     ORDER BY s.i;

    -- Stock: what the period takes comes in first; then each sale's lines
    -- (and a void's return) in the order they happened, each movement with
    -- the level it left.
    CREATE TEMP TABLE gen_restock AS
    SELECT l.product_id, sum(l.quantity) FILTER (WHERE NOT s.voided) AS quantity, min(l.cost) AS cost,
           (SELECT min(sold_at) FROM gen_sales) - interval '1 hour' AS at
      FROM gen_lines l JOIN gen_sales s ON s.i = l.i
     WHERE l.track_stock GROUP BY l.product_id
    HAVING sum(l.quantity) FILTER (WHERE NOT s.voided) > 0;
    WITH level AS (
        INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)
        SELECT p_org, p_store, product_id, 0, now() FROM gen_lines WHERE track_stock
        GROUP BY product_id ORDER BY product_id
        ON CONFLICT (store_id, product_id) DO UPDATE SET updated_at = now()
        RETURNING product_id, quantity
    ), moves AS (
        SELECT 0 AS phase, -1 AS i, r.product_id, 0 AS k, 'IN' AS kind, r.quantity, r.cost AS unit_cost,
               'manual' AS reference_type, NULL::bigint AS reference_id, 'Compra' AS note, r.at
          FROM gen_restock r
        UNION ALL
        SELECT 1, l.i, l.product_id, l.k, 'SALE', -l.quantity, l.cost, 'sale', s.id, NULL, s.sold_at
          FROM gen_lines l JOIN gen_sales s ON s.i = l.i WHERE l.track_stock
        UNION ALL
        SELECT 1, l.i, l.product_id, 10 + l.k, 'VOID', l.quantity, l.cost, 'sale_void', s.id, 'Cliente devolvió',
               s.sold_at + interval '1 hour'
          FROM gen_lines l JOIN gen_sales s ON s.i = l.i WHERE l.track_stock AND s.voided
    )
    INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, unit_cost,
                               reference_type, reference_id, note, user_id, created_at)
    SELECT p_org, p_store, m.product_id, m.kind, m.quantity,
           level.quantity + sum(m.quantity) OVER (PARTITION BY m.product_id ORDER BY m.phase, m.at, m.i, m.k),
           m.unit_cost, m.reference_type, m.reference_id, m.note, p_user, m.at
      FROM moves m JOIN level ON level.product_id = m.product_id
     ORDER BY m.phase, m.at, m.i, m.product_id, m.k;

    -- Audit rows: the stock received, each sale, each settlement, each void.
    INSERT INTO audit.events (occurred_at, organization_id, actor_type, actor_id, verb, entity_type, entity_id,
                              before, after)
    SELECT at, p_org, 'user', p_user, verb, entity, entity_id, before, after FROM (
        SELECT r.at, 'inventory.in' AS verb, 'product' AS entity, r.product_id::text AS entity_id,
               NULL::jsonb AS before, jsonb_build_object('quantity', r.quantity::text) AS after, r.product_id AS ord
          FROM gen_restock r
        UNION ALL
        SELECT s.sold_at, 'sale.completed', 'sale', s.id::text, NULL,
               jsonb_build_object('ncf', s.ncf, 'number', s.number, 'total', s.total::text), s.i
          FROM gen_sales s
        UNION ALL
        SELECT s.sold_at + interval '15 days', 'sale.settled', 'sale', s.id::text, NULL,
               jsonb_build_object('amount', s.settled::text), s.i
          FROM gen_sales s WHERE s.pay = 'CREDIT' AND s.settled > 0
        UNION ALL
        SELECT s.sold_at + interval '1 hour', 'sale.voided', 'sale', s.id::text, '{"status": "COMPLETED"}'::jsonb,
               jsonb_build_object('reason', 'Cliente devolvió', 'status', 'VOIDED'), s.i
          FROM gen_sales s WHERE s.voided
    ) e ORDER BY at, ord;

    -- What each customer still owes.
    UPDATE pos.customers c SET balance = c.balance + d.due, updated_at = now()
      FROM (SELECT customer_id, sum(total - upfront - settled) AS due FROM gen_sales
             WHERE pay = 'CREDIT' GROUP BY customer_id) d
     WHERE c.id = d.customer_id;

    DROP TABLE pg_temp.gen_products, pg_temp.gen_customers, pg_temp.gen_sales, pg_temp.gen_lines,
               pg_temp.gen_payments, pg_temp.gen_restock;
END
$$;

-- The statistics the planner needs after a bulk load (run outside a
-- transaction block, so as its own statement).
-- ANALYZE pos.sales, pos.sale_items, pos.payments, inv.movements, inv.stock, audit.events, pos.customers;
