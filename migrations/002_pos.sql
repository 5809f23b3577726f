-- Point of sale (catalog, customers, fiscal numbering, cash sessions, payment
-- methods, sales) and stock (levels, movements, physical counts).
-- Money is numeric(14,2), quantities numeric(14,3), rates numeric(5,2) percentages.

CREATE SCHEMA IF NOT EXISTS pos;
CREATE SCHEMA IF NOT EXISTS inv;

CREATE TABLE pos.categories (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    name            text NOT NULL,
    color           text NOT NULL DEFAULT '#6c757d',
    icon            text,
    sort            int NOT NULL DEFAULT 0,
    is_active       boolean NOT NULL DEFAULT true,
    created_at      timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON pos.categories (organization_id, is_active, sort);

CREATE TABLE pos.products (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    category_id     bigint REFERENCES pos.categories(id) ON DELETE SET NULL,
    name            text NOT NULL,
    sku             text,
    barcode         text,
    description     text,
    cost            numeric(14,2) NOT NULL DEFAULT 0,
    price           numeric(14,2) NOT NULL DEFAULT 0,
    tax_rate        numeric(5,2) NOT NULL DEFAULT 18.00,
    tax_included    boolean NOT NULL DEFAULT true,
    unit            text NOT NULL DEFAULT 'UND',
    track_stock     boolean NOT NULL DEFAULT true,
    min_stock       numeric(14,3) NOT NULL DEFAULT 0,
    image_key       text,
    is_active       boolean NOT NULL DEFAULT true,
    created_at      timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON pos.products (organization_id, is_active);
CREATE INDEX ON pos.products (organization_id, category_id);
-- SKUs are unique per business ignoring case; empty SKUs repeat freely.
CREATE UNIQUE INDEX products_sku_unique ON pos.products (organization_id, lower(sku))
    WHERE sku IS NOT NULL AND sku <> '';
CREATE UNIQUE INDEX products_barcode_unique ON pos.products (organization_id, barcode)
    WHERE barcode IS NOT NULL AND barcode <> '';
CREATE INDEX products_search ON pos.products
    USING gin (to_tsvector('simple', coalesce(name, '') || ' ' || coalesce(sku, '') || ' ' || coalesce(barcode, '')));

CREATE TABLE pos.customers (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    name            text NOT NULL,
    doc_type        text NOT NULL DEFAULT 'NONE' CHECK (doc_type IN ('NONE','RNC','CEDULA','PASSPORT')),
    doc_number      text,
    phone           text,
    email           text,
    address         text,
    notes           text,
    credit_limit    numeric(14,2) NOT NULL DEFAULT 0,
    balance         numeric(14,2) NOT NULL DEFAULT 0,
    is_active       boolean NOT NULL DEFAULT true,
    created_at      timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON pos.customers (organization_id, is_active);
CREATE INDEX ON pos.customers (organization_id, lower(name));
CREATE UNIQUE INDEX customers_doc_unique ON pos.customers (organization_id, doc_type, doc_number)
    WHERE doc_number IS NOT NULL AND doc_number <> '' AND doc_type <> 'NONE';

-- Ranges of fiscal receipt numbers authorised by the DGII; store_id NULL is
-- shared by every store of the business.
CREATE TABLE pos.ncf_sequences (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    store_id        bigint REFERENCES core.stores(id) ON DELETE CASCADE,
    ncf_type        text NOT NULL,
    series          text NOT NULL DEFAULT 'B',
    range_start     bigint NOT NULL DEFAULT 1,
    range_end       bigint NOT NULL,
    next_number     bigint NOT NULL DEFAULT 1,
    expires_at      date,
    alert_threshold int NOT NULL DEFAULT 50,
    is_active       boolean NOT NULL DEFAULT true,
    created_at      timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now(),
    CHECK (range_end >= range_start)
);
CREATE UNIQUE INDEX ncf_active_per_type ON pos.ncf_sequences (organization_id, store_id, ncf_type)
    WHERE is_active;
CREATE INDEX ON pos.ncf_sequences (organization_id, is_active);

CREATE TABLE pos.cash_sessions (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    store_id        bigint NOT NULL REFERENCES core.stores(id) ON DELETE CASCADE,
    user_id         bigint NOT NULL REFERENCES core.users(id),
    status          text NOT NULL DEFAULT 'OPEN' CHECK (status IN ('OPEN','CLOSED')),
    opening_amount  numeric(14,2) NOT NULL DEFAULT 0,
    counted_amount  numeric(14,2),
    expected_amount numeric(14,2),
    difference      numeric(14,2),
    note            text,
    opened_at       timestamptz NOT NULL DEFAULT now(),
    closed_at       timestamptz
);
CREATE UNIQUE INDEX one_open_session_per_user ON pos.cash_sessions (store_id, user_id)
    WHERE status = 'OPEN';
CREATE INDEX ON pos.cash_sessions (organization_id, opened_at DESC);

CREATE TABLE pos.payment_methods (
    id                 bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id    bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    key                text NOT NULL,
    name               text NOT NULL,
    kind               text NOT NULL DEFAULT 'OTHER' CHECK (kind IN ('CASH','CARD','TRANSFER','CREDIT','OTHER')),
    opens_drawer       boolean NOT NULL DEFAULT false,
    requires_reference boolean NOT NULL DEFAULT false,
    is_active          boolean NOT NULL DEFAULT true,
    sort               int NOT NULL DEFAULT 0,
    UNIQUE (organization_id, key)
);

CREATE TABLE pos.sales (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    store_id        bigint NOT NULL REFERENCES core.stores(id),
    cash_session_id bigint REFERENCES pos.cash_sessions(id) ON DELETE SET NULL,
    number          bigint NOT NULL,
    ncf             text,
    ncf_type        text,
    ncf_expires_at  date,
    customer_id     bigint REFERENCES pos.customers(id) ON DELETE SET NULL,
    user_id         bigint NOT NULL REFERENCES core.users(id),
    status          text NOT NULL DEFAULT 'COMPLETED' CHECK (status IN ('DRAFT','COMPLETED','VOIDED','REFUNDED')),
    channel         text NOT NULL DEFAULT 'POS',
    subtotal        numeric(14,2) NOT NULL DEFAULT 0,
    discount_total  numeric(14,2) NOT NULL DEFAULT 0,
    tax_total       numeric(14,2) NOT NULL DEFAULT 0,
    total           numeric(14,2) NOT NULL DEFAULT 0,
    paid_total      numeric(14,2) NOT NULL DEFAULT 0,
    change_due      numeric(14,2) NOT NULL DEFAULT 0,
    due_total       numeric(14,2) NOT NULL DEFAULT 0,
    cost_total      numeric(14,2) NOT NULL DEFAULT 0,
    currency        text NOT NULL DEFAULT 'DOP',
    note            text,
    sold_at         timestamptz NOT NULL DEFAULT now(),
    voided_at       timestamptz,
    voided_by       bigint REFERENCES core.users(id),
    void_reason     text,
    created_at      timestamptz NOT NULL DEFAULT now(),
    UNIQUE (store_id, number)
);
CREATE UNIQUE INDEX sales_ncf_unique ON pos.sales (organization_id, ncf) WHERE ncf IS NOT NULL;
CREATE INDEX ON pos.sales (organization_id, sold_at DESC);
CREATE INDEX ON pos.sales (organization_id, store_id, sold_at DESC);
CREATE INDEX ON pos.sales (organization_id, customer_id, sold_at DESC);
CREATE INDEX ON pos.sales (organization_id, user_id, sold_at DESC);
CREATE INDEX ON pos.sales (organization_id, status);

-- Lines keep copies of the product's data so a receipt reprints the same later.
CREATE TABLE pos.sale_items (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    sale_id         bigint NOT NULL REFERENCES pos.sales(id) ON DELETE CASCADE,
    product_id      bigint REFERENCES pos.products(id) ON DELETE SET NULL,
    name            text NOT NULL,
    sku             text,
    quantity        numeric(14,3) NOT NULL,
    unit_price      numeric(14,2) NOT NULL,
    unit_cost       numeric(14,2) NOT NULL DEFAULT 0,
    discount        numeric(14,2) NOT NULL DEFAULT 0,
    tax_rate        numeric(5,2) NOT NULL DEFAULT 0,
    tax_amount      numeric(14,2) NOT NULL DEFAULT 0,
    line_subtotal   numeric(14,2) NOT NULL DEFAULT 0,
    line_total      numeric(14,2) NOT NULL DEFAULT 0,
    sort            int NOT NULL DEFAULT 0
);
CREATE INDEX ON pos.sale_items (sale_id);
CREATE INDEX ON pos.sale_items (organization_id, product_id);

CREATE TABLE pos.payments (
    id                bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id   bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    sale_id           bigint NOT NULL REFERENCES pos.sales(id) ON DELETE CASCADE,
    payment_method_id bigint REFERENCES pos.payment_methods(id) ON DELETE SET NULL,
    kind              text NOT NULL DEFAULT 'CASH' CHECK (kind IN ('CASH','CARD','TRANSFER','CREDIT','OTHER')),
    label             text NOT NULL DEFAULT 'Efectivo',
    amount            numeric(14,2) NOT NULL,
    tendered          numeric(14,2),
    reference         text,
    received_at       timestamptz NOT NULL DEFAULT now(),
    user_id           bigint REFERENCES core.users(id)
);
CREATE INDEX ON pos.payments (sale_id);
CREATE INDEX ON pos.payments (organization_id, received_at DESC);

-- A product without a row has nothing on hand; stock may go negative.
CREATE TABLE inv.stock (
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    store_id        bigint NOT NULL REFERENCES core.stores(id) ON DELETE CASCADE,
    product_id      bigint NOT NULL REFERENCES pos.products(id) ON DELETE CASCADE,
    quantity        numeric(14,3) NOT NULL DEFAULT 0,
    updated_at      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (store_id, product_id)
);
CREATE INDEX ON inv.stock (organization_id, product_id);

-- The stock ledger: one signed row per change.
CREATE TABLE inv.movements (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    store_id        bigint NOT NULL REFERENCES core.stores(id) ON DELETE CASCADE,
    product_id      bigint NOT NULL REFERENCES pos.products(id) ON DELETE CASCADE,
    kind            text NOT NULL CHECK (kind IN ('IN','OUT','ADJUST','SALE','VOID','COUNT','TRANSFER_IN','TRANSFER_OUT','INITIAL')),
    quantity        numeric(14,3) NOT NULL,
    balance_after   numeric(14,3) NOT NULL,
    unit_cost       numeric(14,2),
    reference_type  text,
    reference_id    bigint,
    note            text,
    user_id         bigint REFERENCES core.users(id),
    created_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ON inv.movements (organization_id, created_at DESC);
CREATE INDEX ON inv.movements (product_id, created_at DESC);
CREATE INDEX ON inv.movements (organization_id, store_id, kind, created_at DESC);
CREATE INDEX ON inv.movements (reference_type, reference_id);

CREATE TABLE inv.counts (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    uuid            uuid NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    store_id        bigint NOT NULL REFERENCES core.stores(id) ON DELETE CASCADE,
    reference       text NOT NULL,
    status          text NOT NULL DEFAULT 'OPEN' CHECK (status IN ('OPEN','APPLIED','CANCELLED')),
    note            text,
    created_by      bigint REFERENCES core.users(id),
    applied_by      bigint REFERENCES core.users(id),
    created_at      timestamptz NOT NULL DEFAULT now(),
    applied_at      timestamptz
);
CREATE INDEX ON inv.counts (organization_id, created_at DESC);

CREATE TABLE inv.count_items (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    count_id        bigint NOT NULL REFERENCES inv.counts(id) ON DELETE CASCADE,
    product_id      bigint NOT NULL REFERENCES pos.products(id) ON DELETE CASCADE,
    expected        numeric(14,3) NOT NULL DEFAULT 0,
    counted         numeric(14,3) NOT NULL DEFAULT 0,
    difference      numeric(14,3) NOT NULL DEFAULT 0,
    UNIQUE (count_id, product_id)
);

GRANT USAGE ON SCHEMA pos, inv TO ${APP_ROLE};
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA pos, inv TO ${APP_ROLE};
GRANT USAGE ON ALL SEQUENCES IN SCHEMA pos, inv TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA pos GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA pos GRANT USAGE ON SEQUENCES TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA inv GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO ${APP_ROLE};
ALTER DEFAULT PRIVILEGES IN SCHEMA inv GRANT USAGE ON SEQUENCES TO ${APP_ROLE};

-- Every table of both schemas is a tenant table.
DO $$
DECLARE
    r record;
BEGIN
    FOR r IN
        SELECT table_schema, table_name
          FROM information_schema.tables
         WHERE table_schema IN ('pos', 'inv') AND table_type = 'BASE TABLE'
         ORDER BY table_schema, table_name
    LOOP
        EXECUTE format('ALTER TABLE %I.%I ENABLE ROW LEVEL SECURITY', r.table_schema, r.table_name);
        EXECUTE format($p$CREATE POLICY org_isolation ON %I.%I
            USING (organization_id = NULLIF(current_setting('app.current_org_id', true), '')::bigint
                   OR current_setting('app.is_platform', true) = 'on')$p$, r.table_schema, r.table_name);
    END LOOP;
END
$$;
