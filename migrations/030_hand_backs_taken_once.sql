-- Sales voided before cash handed back was recorded got one hand-back for
-- each drawer that took some of their cash, that drawer's part (019). Where
-- some of the cash had entered no drawer and some a drawer still open, the
-- later move of no-drawer hand-backs into open drawers (025) took that
-- drawer's part for the no-drawer one and moved it there again: the drawer
-- handed back twice and expected less than it holds. A void writes one
-- hand-back per drawer, so a drawer holding two for one sale is such a
-- double. Those sales get their split back: the first hand-back of each
-- drawer stays, the later ones go, and the cash that entered no drawer is
-- handed back from none again.
CREATE TEMPORARY TABLE doubled_sales ON COMMIT DROP AS
SELECT DISTINCT sale_id FROM pos.cash_returns
 WHERE cash_session_id IS NOT NULL
 GROUP BY sale_id, cash_session_id HAVING count(*) > 1;

DELETE FROM pos.cash_returns b
 USING doubled_sales d
 WHERE b.sale_id = d.sale_id
   AND (b.cash_session_id IS NULL
        OR b.id > (SELECT min(k.id) FROM pos.cash_returns k
                    WHERE k.sale_id = b.sale_id AND k.cash_session_id = b.cash_session_id));

INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id, returned_at)
SELECT s.organization_id, s.id, NULL, r.back, s.voided_by, COALESCE(s.voided_at, s.sold_at)
  FROM pos.sales s
  JOIN doubled_sales d ON d.sale_id = s.id
  JOIN LATERAL (
      SELECT sum(GREATEST(p.amount, COALESCE(p.tendered, p.amount)))
               - CASE WHEN s.cash_session_id IS NULL THEN s.change_due ELSE 0 END AS back
        FROM pos.payments p
       WHERE p.sale_id = s.id AND p.kind = 'CASH' AND p.cash_session_id IS NULL) r ON r.back > 0;

-- A drawer closed before such a sale was voided had counted its cash at the
-- close and kept that figure; the cash handed back later left no drawer.
-- Voids since leave only drawers open at the moment.
CREATE TEMPORARY TABLE after_close ON COMMIT DROP AS
SELECT b.id, b.sale_id
  FROM pos.cash_returns b
  JOIN pos.cash_sessions d ON d.id = b.cash_session_id
 WHERE d.closed_at < b.returned_at
   AND b.returned_at < (SELECT applied_at FROM core.schema_migrations WHERE name = '019_cash_returns.sql');

UPDATE pos.cash_returns SET cash_session_id = NULL WHERE id IN (SELECT id FROM after_close);

-- One no-drawer hand-back per sale, as a void writes it.
WITH merged AS (
    DELETE FROM pos.cash_returns b
     WHERE b.cash_session_id IS NULL AND b.sale_id IN (SELECT sale_id FROM after_close)
    RETURNING b.organization_id, b.sale_id, b.amount, b.user_id, b.returned_at)
INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id, returned_at)
SELECT organization_id, sale_id, NULL, sum(amount), min(user_id), min(returned_at)
  FROM merged GROUP BY organization_id, sale_id;
