-- Loose sales: goods served from a container in amounts nobody measures. The
-- cashier types the price charged and the sale takes nothing out of stock; the
-- shop records a stock-out when the container is used up.

ALTER TABLE pos.products ADD COLUMN sells_loose boolean NOT NULL DEFAULT false;
COMMENT ON COLUMN pos.products.sells_loose IS
    'Se sirve al detalle desde el envase: el precio se escribe en la venta y la existencia no se descuenta automáticamente.';

ALTER TABLE pos.sale_items ADD COLUMN list_price numeric(14,2);
ALTER TABLE pos.sale_items ADD COLUMN is_loose boolean NOT NULL DEFAULT false;
COMMENT ON COLUMN pos.sale_items.list_price IS
    'Precio de catálogo al momento de vender. Distinto de unit_price = precio escrito a mano.';

CREATE INDEX sale_items_loose ON pos.sale_items (organization_id, is_loose) WHERE is_loose;

-- Lines sold before this migration were charged the catalogue price.
UPDATE pos.sale_items SET list_price = unit_price WHERE list_price IS NULL;
