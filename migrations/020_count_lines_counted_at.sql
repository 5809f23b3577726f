-- A count line's expected figure is the stock at the moment its counted
-- figure is entered or changed, so a sale made between creating the count
-- and counting the shelf is not taken for a loss. `counted_at` is that
-- moment; NULL while the line still holds the snapshot of the count's
-- creation.
ALTER TABLE inv.count_items ADD COLUMN counted_at timestamptz;

-- Lines typed earlier were counted against the creation snapshot: they keep
-- it, and are marked counted as of the count's creation.
UPDATE inv.count_items i
   SET counted_at = c.created_at
  FROM inv.counts c
 WHERE c.id = i.count_id AND i.counted <> i.expected;
