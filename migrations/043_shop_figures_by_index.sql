-- The shop's own figures, which the forms read before asking about a figure
-- far from them, at the cost of the rows that answer: the lowest and highest
-- price and cost of the active catalogue (or of a category), the highest
-- credit limit given, a product's latest deliveries. Each was read by
-- walking every product, every customer or every movement since the
-- product's deliveries; each is now the ends of a small index.
--
-- Partial on what the figures count, so the conditions they hold (a cost
-- or limit above 0, an entry) need no comparison that row-level security
-- would keep out of an index condition, and the rows that never count
-- (sales, exits, inactive products, customers without credit) stay out.

CREATE INDEX products_active_price ON pos.products (organization_id, price) WHERE is_active;
CREATE INDEX products_active_cost ON pos.products (organization_id, cost) WHERE is_active AND cost > 0;
CREATE INDEX products_active_category_price ON pos.products (organization_id, category_id, price) WHERE is_active;
CREATE INDEX products_active_category_cost ON pos.products (organization_id, category_id, cost)
    WHERE is_active AND cost > 0;

CREATE INDEX customers_credit_limit ON pos.customers (organization_id, credit_limit) WHERE credit_limit > 0;

CREATE INDEX movements_product_deliveries ON inv.movements (store_id, product_id, created_at DESC)
    WHERE kind IN ('IN', 'INITIAL', 'TRANSFER_IN') AND quantity > 0;
