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

-- Closing another user's drawer is a right of its own; the cashier role
-- closes only its own.
INSERT INTO core.permissions (scope, key, name, "group") VALUES
    ('org', 'org.cash.close_any', 'Close other users'' cash drawers', 'sales');
INSERT INTO core.role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM core.roles r JOIN core.permissions p ON p.key = 'org.cash.close_any'
 WHERE r.key IN ('owner', 'manager') AND r.scope = 'org' AND r.organization_id IS NULL;
