-- The newest look at a shelf wins. Each look (a count line saved with a
-- figure, the stock set by hand) draws a number from one sequence; a stock
-- row keeps the number of the look that last set it, and a count line the
-- number of when it was counted. A line whose shelf was set by a later look
-- moves nothing when its count is applied, and is marked to be counted again.
CREATE SEQUENCE inv.shelf_observations;
GRANT USAGE ON SEQUENCE inv.shelf_observations TO ${APP_ROLE};

ALTER TABLE inv.stock ADD COLUMN observed bigint NOT NULL DEFAULT 0;
ALTER TABLE inv.count_items ADD COLUMN observed bigint;
ALTER TABLE inv.count_items ADD COLUMN left_to_recount boolean NOT NULL DEFAULT false;

-- Looks made before, numbered in the order they were made: the lines of open
-- counts counted so far, and for each shelf the newest of its hand settings
-- and of the lines of applied counts. A shelf set at the very moment a line
-- was counted counts as older than the line.
WITH shelf AS (
  SELECT store_id, product_id, max(at) AS at
    FROM (SELECT m.store_id, m.product_id, m.created_at AS at FROM inv.movements m WHERE m.kind = 'ADJUST'
          UNION ALL
          SELECT c.store_id, i.product_id, i.counted_at
            FROM inv.count_items i JOIN inv.counts c ON c.id = i.count_id
           WHERE c.status = 'APPLIED' AND i.counted_at IS NOT NULL) looks
   GROUP BY store_id, product_id
), looks AS (
  SELECT store_id, product_id, NULL::bigint AS line_id, at FROM shelf
  UNION ALL
  SELECT NULL, NULL, i.id, i.counted_at
    FROM inv.count_items i JOIN inv.counts c ON c.id = i.count_id
   WHERE c.status = 'OPEN' AND i.counted_at IS NOT NULL
), numbered AS (
  SELECT looks.*, row_number() OVER (ORDER BY at, line_id NULLS FIRST, store_id, product_id) AS n FROM looks
), lines AS (
  UPDATE inv.count_items i SET observed = n.n FROM numbered n WHERE n.line_id = i.id RETURNING 1
), shelves AS (
  UPDATE inv.stock s SET observed = n.n FROM numbered n
   WHERE n.line_id IS NULL AND s.store_id = n.store_id AND s.product_id = n.product_id RETURNING 1
)
SELECT setval('inv.shelf_observations', COALESCE(max(n), 0) + 1, false) FROM numbered;
