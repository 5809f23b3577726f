-- The sales a 607 declares (completed, with a fiscal number), in time order:
-- a long declaration read in parts, each after the last sale read, reads
-- only its own part from here. From the sales' time index alone, each part
-- also stepped over every sale without a fiscal number, and a planner that
-- sorted the rest instead read the whole rest of the period for each part.
CREATE INDEX sales_declared ON pos.sales (organization_id, sold_at, id)
    WHERE status = 'COMPLETED' AND ncf IS NOT NULL;
