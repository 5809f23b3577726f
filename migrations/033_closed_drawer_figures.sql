-- 030 took doubled hand-backs out of drawers, but a drawer closed while it
-- held the double kept the expected cash and difference it was closed with:
-- its books no longer added up (expected -50.00 and difference +50.00 where
-- its rows give 0.00 and 0.00). A closed drawer holding a hand-back written
-- for a sale voided before hand-backs were recorded (the only ones 030
-- touched) whose stored figure is not what its rows give gets both again
-- from its rows; the cash counted stays as counted. A shop that applies 030
-- with this one is mended here too, in the next step of the same start.
CREATE TEMPORARY TABLE drawer_figures ON COMMIT DROP AS
SELECT d.id,
       d.opening_amount
       + COALESCE((SELECT sum(GREATEST(p.amount, COALESCE(p.tendered, p.amount))) FROM pos.payments p
                    WHERE p.cash_session_id = d.id AND p.kind = 'CASH'), 0)
       - COALESCE((SELECT sum(s.change_due) FROM pos.sales s WHERE s.cash_session_id = d.id), 0)
       - COALESCE((SELECT sum(b.amount) FROM pos.cash_returns b WHERE b.cash_session_id = d.id), 0) AS expected
  FROM pos.cash_sessions d
 WHERE d.status = 'CLOSED'
   AND EXISTS (SELECT 1 FROM pos.cash_returns b
                WHERE b.cash_session_id = d.id
                  AND b.returned_at < (SELECT applied_at FROM core.schema_migrations
                                        WHERE name = '019_cash_returns.sql'));

UPDATE pos.cash_sessions d
   SET expected_amount = f.expected, difference = d.counted_amount - f.expected
  FROM drawer_figures f
 WHERE d.id = f.id AND d.expected_amount IS DISTINCT FROM f.expected;
