-- Cash handed back when a sale is voided. It leaves the drawer open for the
-- user who voids, at that store, at that moment (none when none is open),
-- while what the sale's payments brought into their drawers stays counted
-- there. A drawer then expects its opening, plus the cash it received, less
-- the change it gave and the cash handed back from it.
CREATE TABLE pos.cash_returns (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    organization_id bigint NOT NULL REFERENCES core.organizations(id) ON DELETE CASCADE,
    sale_id         bigint NOT NULL REFERENCES pos.sales(id) ON DELETE CASCADE,
    cash_session_id bigint REFERENCES pos.cash_sessions(id) ON DELETE SET NULL,
    amount          numeric(14,2) NOT NULL CHECK (amount > 0),
    user_id         bigint REFERENCES core.users(id),
    returned_at     timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX cash_returns_drawer ON pos.cash_returns (cash_session_id) WHERE cash_session_id IS NOT NULL;
CREATE INDEX cash_returns_sale ON pos.cash_returns (sale_id);

GRANT SELECT, INSERT, UPDATE, DELETE ON pos.cash_returns TO ${APP_ROLE};

ALTER TABLE pos.cash_returns ENABLE ROW LEVEL SECURITY;
CREATE POLICY org_isolation ON pos.cash_returns
    USING (organization_id = (SELECT NULLIF(current_setting('app.current_org_id', true), '')::bigint)
           OR (SELECT current_setting('app.is_platform', true) = 'on'));

-- Sales voided before: their cash counted in no drawer. Each drawer that
-- received some of it hands that much back, so every drawer's figure stays
-- what it was (the sale's own drawer less the change it gave).
INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id, returned_at)
SELECT s.organization_id, s.id, r.drawer, r.back, s.voided_by, COALESCE(s.voided_at, s.sold_at)
  FROM pos.sales s
  JOIN LATERAL (
      SELECT p.cash_session_id AS drawer,
             sum(GREATEST(p.amount, COALESCE(p.tendered, p.amount)))
               - CASE WHEN p.cash_session_id IS NOT DISTINCT FROM s.cash_session_id THEN s.change_due ELSE 0 END
               AS back
        FROM pos.payments p
       WHERE p.sale_id = s.id AND p.kind = 'CASH'
       GROUP BY p.cash_session_id) r ON r.back > 0
 WHERE s.status = 'VOIDED';
