-- Books that add up.

-- What a sale's paid total holds is what was paid in kinds other than credit:
-- the total less what is still due. Credit sales counted their credit as
-- paid and their settlements again on top.
UPDATE pos.sales SET paid_total = total - due_total WHERE paid_total <> total - due_total;

-- A payment is counted in the drawer that received it: the one open for the
-- user who took it, at that store, at that moment (none when none was open).
-- Payments already stored keep the drawer of their sale.
ALTER TABLE pos.payments ADD COLUMN cash_session_id bigint REFERENCES pos.cash_sessions(id) ON DELETE SET NULL;
UPDATE pos.payments p SET cash_session_id = s.cash_session_id
  FROM pos.sales s WHERE s.id = p.sale_id AND s.cash_session_id IS NOT NULL;
CREATE INDEX payments_drawer ON pos.payments (cash_session_id) WHERE cash_session_id IS NOT NULL;

