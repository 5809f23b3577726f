-- Cash handed back on a void by a user with no drawer open was recorded in
-- no drawer, while the drawer that took the cash went on expecting it. Such
-- a hand-back now leaves the drawer that took that cash while it is open.
-- Where that drawer is open still (it was then too), its part moves there
-- and the drawer expects what it holds; a closed drawer was counted against
-- its figure and keeps it, so the rest stays in no drawer. The parts are the
-- cash each drawer received for the sale, as handed over, the change taken
-- off the sale's own drawer.
CREATE TEMPORARY TABLE hand_back_parts ON COMMIT DROP AS
SELECT b.id AS return_id, b.organization_id, b.sale_id, b.user_id, b.returned_at, r.drawer,
       LEAST(r.back, b.amount) AS amount
  FROM pos.cash_returns b
  JOIN pos.sales s ON s.id = b.sale_id
  JOIN LATERAL (
      SELECT p.cash_session_id AS drawer,
             sum(GREATEST(p.amount, COALESCE(p.tendered, p.amount)))
               - CASE WHEN p.cash_session_id IS NOT DISTINCT FROM s.cash_session_id THEN s.change_due ELSE 0 END
               AS back
        FROM pos.payments p
       WHERE p.sale_id = s.id AND p.kind = 'CASH' AND p.cash_session_id IS NOT NULL
       GROUP BY p.cash_session_id) r ON r.back > 0
  JOIN pos.cash_sessions d ON d.id = r.drawer AND d.status = 'OPEN'
 WHERE b.cash_session_id IS NULL;

INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id, returned_at)
SELECT organization_id, sale_id, drawer, amount, user_id, returned_at FROM hand_back_parts;

DELETE FROM pos.cash_returns b
 WHERE b.cash_session_id IS NULL
   AND b.amount <= (SELECT sum(amount) FROM hand_back_parts h WHERE h.return_id = b.id);

WITH moved AS (SELECT return_id, sum(amount) AS amount FROM hand_back_parts GROUP BY return_id)
UPDATE pos.cash_returns b SET amount = b.amount - m.amount FROM moved m
 WHERE b.id = m.return_id;
