-- A count line's expected figure holds every stock movement of its product
-- in the count's store up to one: `last_movement_id`, the newest of them when
-- the line was counted (0 when there was none). Movements of one product and
-- store take its stock row's lock before their id, so they commit in id
-- order and those with a greater id are exactly the ones the expected figure
-- left out. Applying the line takes away the corrections among them (other
-- counts applied, stock set by hand), which already did its work.
ALTER TABLE inv.count_items ADD COLUMN last_movement_id bigint;

-- A product's movements in a store, by id: the newest when a line is
-- counted, and the few since then when it is applied.
CREATE INDEX movements_store_product_id ON inv.movements (store_id, product_id, id);

-- Lines of open counts counted before: the newest movement made before the
-- moment they were counted.
UPDATE inv.count_items i
   SET last_movement_id = COALESCE((SELECT max(m.id) FROM inv.movements m
                                     WHERE m.store_id = c.store_id AND m.product_id = i.product_id
                                       AND m.created_at < i.counted_at), 0)
  FROM inv.counts c
 WHERE c.id = i.count_id AND c.status = 'OPEN' AND i.counted_at IS NOT NULL;
