/*
 * Checks the books as a list of SQL rules spanning every business at once. Each rule is a query
 * that answers one descriptive text per offending row, and each broken rule becomes one report
 * line holding up to six of those texts. The rules cover sale lines, payments and audit events,
 * per-store sale numbering, NCF ranges, the stock ledger, voids and cash handed back, customer
 * balances, closed drawers, and references that cross businesses. The caller can pass its own
 * transaction, or the second overload opens a read-only one on a fresh superuser connection.
 * table_counts and joined help compare a database with its restored copy and build assertion
 * messages.
 */
#include "support/invariants.hpp"

#include <pqxx/pqxx>

#include "support/cluster.hpp"

namespace kv::test {

namespace {

// Pairs a rule's heading with the query that finds rows breaking it. An empty result means the
// rule holds.
struct Rule {
  // Printed at the start of the report line, followed by a colon.
  const char* name;
  // Answers one text per offending row (the first few are reported).
  const char* sql;
};

// No query may end with a semicolon or a LIMIT of its own, because invariant_violations appends
// one. The last rule wraps its UNION ALL in a subquery so that the limit covers the whole union.
// Two money rules accept a shortfall of 0 or 1: a sale with total 40400 passes with 40399 paid but
// fails with 40398. Drawer example: opening 100000, one cash payment of 40400 tendered as 50000,
// change 9600 and nothing handed back gives an expected amount of 140400.
constexpr Rule kRules[] = {
    {"every sale has items",
     "SELECT 'sale ' || s.id FROM pos.sales s\n"
     " WHERE NOT EXISTS (SELECT 1 FROM pos.sale_items i WHERE i.sale_id = s.id)"},
    {"every sale has payments",
     "SELECT 'sale ' || s.id FROM pos.sales s\n"
     " WHERE s.total > 0 AND NOT EXISTS (SELECT 1 FROM pos.payments p WHERE p.sale_id = s.id)"},
    {"every sale has its audit event",
     "SELECT 'sale ' || s.id FROM pos.sales s\n"
     " WHERE NOT EXISTS (SELECT 1 FROM audit.events e WHERE e.verb = 'sale.completed' AND e.entity_type = 'sale'\n"
     "                     AND e.entity_id = s.id::text AND e.organization_id = s.organization_id)"},
    {"every voided sale has its audit event",
     "SELECT 'sale ' || s.id FROM pos.sales s\n"
     " WHERE s.status = 'VOIDED' AND NOT EXISTS (SELECT 1 FROM audit.events e WHERE e.verb = 'sale.voided'\n"
     "                     AND e.entity_type = 'sale' AND e.entity_id = s.id::text)"},
    {"sale totals equal the sum of their lines",
     "SELECT 'sale ' || s.id || ': ' || s.subtotal || '/' || s.tax_total || '/' || s.total || ' vs ' || l.sub || '/'\n"
     "       || l.tax || '/' || l.tot\n"
     "  FROM pos.sales s\n"
     "  JOIN (SELECT sale_id, sum(line_subtotal) sub, sum(tax_amount) tax, sum(line_total) tot\n"
     "          FROM pos.sale_items GROUP BY sale_id) l ON l.sale_id = s.id\n"
     " WHERE s.total <> l.tot OR s.tax_total <> l.tax OR s.subtotal <> l.sub"},
    {"sale numbers per store run from 1 without gap and agree with the counter",
     "SELECT 'store ' || c.store_id || ': next ' || c.next_sale || ', ' || count(s.id) || ' sales, '\n"
     "       || count(DISTINCT s.number) || ' numbers, ' || coalesce(min(s.number), 0) || '..'\n"
     "       || coalesce(max(s.number), 0)\n"
     "  FROM pos.store_counters c LEFT JOIN pos.sales s ON s.store_id = c.store_id\n"
     " GROUP BY c.store_id, c.next_sale\n"
     "HAVING count(s.id) <> count(DISTINCT s.number) OR c.next_sale - 1 <> count(s.id)\n"
     "    OR coalesce(max(s.number), 0) <> count(s.id) OR coalesce(min(s.number), 1) <> 1"},
    {"every NCF lies in a registered range of its type",
     "SELECT 'sale ' || s.id || ' ' || s.ncf FROM pos.sales s\n"
     " WHERE s.ncf IS NOT NULL AND (s.ncf_type IS NULL OR left(s.ncf, length(s.ncf_type)) <> s.ncf_type\n"
     "    OR NOT EXISTS (SELECT 1 FROM pos.ncf_sequences q\n"
     "                    WHERE q.organization_id = s.organization_id AND q.ncf_type = s.ncf_type\n"
     "                      AND substr(s.ncf, length(s.ncf_type) + 1)::bigint BETWEEN q.range_start AND q.range_end))"},
    {"NCFs per business and type have no duplicate",
     "SELECT s.organization_id || ' ' || s.ncf || ' x' || count(*) FROM pos.sales s WHERE s.ncf IS NOT NULL\n"
     " GROUP BY s.organization_id, s.ncf HAVING count(*) > 1"},
    {"NCFs of each range have no gap and agree with its counter",
     "SELECT 'range ' || q.id || ' ' || q.ncf_type || ': next ' || q.next_number || ', ' || count(s.id) || ' issued'\n"
     "  FROM pos.ncf_sequences q\n"
     "  LEFT JOIN pos.sales s ON s.organization_id = q.organization_id AND s.ncf_type = q.ncf_type\n"
     "       AND substr(s.ncf, length(q.ncf_type) + 1)::bigint BETWEEN q.range_start AND q.range_end\n"
     " GROUP BY q.id, q.ncf_type, q.next_number, q.range_start\n"
     "HAVING q.next_number - q.range_start <> count(s.id)\n"
     "    OR coalesce(max(substr(s.ncf, length(q.ncf_type) + 1)::bigint), q.range_start - 1) <> q.next_number - 1"},
    {"every stock row equals the sum of its ledger",
     "SELECT 'product ' || st.product_id || ' store ' || st.store_id || ': ' || st.quantity || ' vs '\n"
     "       || coalesce(m.total, 0)\n"
     "  FROM inv.stock st\n"
     "  LEFT JOIN (SELECT store_id, product_id, sum(quantity) total FROM inv.movements GROUP BY 1, 2) m\n"
     "       ON m.store_id = st.store_id AND m.product_id = st.product_id\n"
     " WHERE st.quantity <> coalesce(m.total, 0)"},
    {"every stock row equals its last balance",
     "SELECT 'product ' || st.product_id || ' store ' || st.store_id || ': ' || st.quantity || ' vs ' || last.balance_after\n"
     "  FROM inv.stock st\n"
     "  JOIN LATERAL (SELECT balance_after FROM inv.movements m\n"
     "                 WHERE m.store_id = st.store_id AND m.product_id = st.product_id\n"
     "                 ORDER BY m.id DESC LIMIT 1) last ON true\n"
     " WHERE st.quantity <> last.balance_after"},
    {"a sale's stock movements equal its tracked, non-loose items",
     "WITH items AS (\n"
     "  SELECT i.sale_id, i.product_id, sum(i.quantity) qty FROM pos.sale_items i JOIN pos.products p ON p.id = i.product_id\n"
     "   WHERE p.track_stock AND NOT i.is_loose GROUP BY 1, 2),\n"
     "moves AS (\n"
     "  SELECT reference_id sale_id, product_id, -sum(quantity) qty FROM inv.movements\n"
     "   WHERE reference_type = 'sale' AND kind = 'SALE' GROUP BY 1, 2)\n"
     "SELECT 'sale ' || coalesce(i.sale_id, m.sale_id) || ' product ' || coalesce(i.product_id, m.product_id) || ': '\n"
     "       || coalesce(i.qty, 0) || ' sold, ' || coalesce(m.qty, 0) || ' moved'\n"
     "  FROM items i FULL JOIN moves m ON m.sale_id = i.sale_id AND m.product_id = i.product_id\n"
     " WHERE coalesce(i.qty, 0) <> coalesce(m.qty, 0)"},
    {"a voided sale's movements net to zero",
     "SELECT 'sale ' || s.id || ' product ' || m.product_id || ': ' || sum(m.quantity)\n"
     "  FROM pos.sales s JOIN inv.movements m ON m.reference_type IN ('sale', 'sale_void')\n"
     "                              AND m.reference_id = s.id\n"
     " WHERE s.status = 'VOIDED' GROUP BY s.id, m.product_id HAVING sum(m.quantity) <> 0"},
    {"a kept sale has no void movement",
     "SELECT 'sale ' || s.id FROM pos.sales s\n"
     " WHERE s.status <> 'VOIDED' AND EXISTS (SELECT 1 FROM inv.movements m WHERE m.reference_type = 'sale_void'\n"
     "                                          AND m.reference_id = s.id)"},
    {"every customer's balance equals the due totals of their completed sales",
     "SELECT 'customer ' || c.id || ': ' || c.balance || ' vs ' || coalesce(d.due, 0)\n"
     "  FROM pos.customers c\n"
     "  LEFT JOIN (SELECT customer_id, sum(due_total) due FROM pos.sales WHERE status = 'COMPLETED' GROUP BY 1) d\n"
     "       ON d.customer_id = c.id\n"
     " WHERE c.balance <> coalesce(d.due, 0)"},
    {"the payments taken with a sale add up to its total",
     "SELECT 'sale ' || s.id || ': ' || s.total || ' vs ' || coalesce(sum(p.amount), 0)\n"
     "  FROM pos.sales s LEFT JOIN pos.payments p ON p.sale_id = s.id AND p.received_at = s.sold_at\n"
     " GROUP BY s.id, s.total HAVING s.total - coalesce(sum(p.amount), 0) NOT IN (0, 1)"},
    // A void clears what was still due and keeps what was paid.
    {"paid totals equal what was paid in kinds other than credit, and the total less what is due",
     "SELECT 'sale ' || s.id || ': paid ' || s.paid_total || ', due ' || s.due_total || ' of ' || s.total\n"
     "       || ', received ' || coalesce(sum(p.amount), 0)\n"
     "  FROM pos.sales s LEFT JOIN pos.payments p ON p.sale_id = s.id AND p.kind <> 'CREDIT'\n"
     " GROUP BY s.id, s.status, s.paid_total, s.due_total, s.total\n"
     "HAVING s.paid_total <> coalesce(sum(p.amount), 0)\n"
     "    OR (s.status = 'COMPLETED' AND s.total - s.due_total - s.paid_total NOT IN (0, 1))\n"
     "    OR (s.status = 'VOIDED' AND s.due_total <> 0)"},
    {"a closed drawer expected its opening, plus the cash it received, less the change it gave and the cash it "
     "handed back",
     "WITH received AS (\n"
     "  SELECT p.cash_session_id d, sum(GREATEST(p.amount, coalesce(p.tendered, p.amount))) cash\n"
     "    FROM pos.payments p WHERE p.kind = 'CASH' GROUP BY 1),\n"
     "change AS (\n"
     "  SELECT cash_session_id d, sum(change_due) given FROM pos.sales GROUP BY 1),\n"
     "returned AS (\n"
     "  SELECT cash_session_id d, sum(amount) back FROM pos.cash_returns GROUP BY 1)\n"
     "SELECT 'drawer ' || d.id || ': expected ' || d.expected_amount || ' vs ' || d.opening_amount || ' + '\n"
     "       || coalesce(r.cash, 0) || ' - ' || coalesce(c.given, 0) || ' - ' || coalesce(b.back, 0)\n"
     "  FROM pos.cash_sessions d LEFT JOIN received r ON r.d = d.id LEFT JOIN change c ON c.d = d.id\n"
     "  LEFT JOIN returned b ON b.d = d.id\n"
     " WHERE d.status = 'CLOSED'\n"
     "   AND d.expected_amount <> d.opening_amount + coalesce(r.cash, 0) - coalesce(c.given, 0) - coalesce(b.back, 0)"},
    {"a closed drawer's difference is what was counted less what it expected",
     "SELECT 'drawer ' || d.id || ': difference ' || d.difference || ' of ' || d.counted_amount || ' - '\n"
     "       || d.expected_amount\n"
     "  FROM pos.cash_sessions d\n"
     " WHERE d.status = 'CLOSED' AND d.difference IS DISTINCT FROM d.counted_amount - d.expected_amount"},
    {"a voided sale handed back its cash less its change, a kept sale none",
     "SELECT 'sale ' || s.id || ' ' || s.status || ': handed back ' || coalesce(b.back, 0) || ' of '\n"
     "       || coalesce(h.cash, 0) || ' - ' || s.change_due\n"
     "  FROM pos.sales s\n"
     "  LEFT JOIN (SELECT sale_id, sum(GREATEST(amount, coalesce(tendered, amount))) cash FROM pos.payments\n"
     "              WHERE kind = 'CASH' GROUP BY 1) h ON h.sale_id = s.id\n"
     "  LEFT JOIN (SELECT sale_id, sum(amount) back FROM pos.cash_returns GROUP BY 1) b ON b.sale_id = s.id\n"
     " WHERE coalesce(b.back, 0) <> CASE WHEN s.status = 'VOIDED' THEN GREATEST(0, coalesce(h.cash, 0) - s.change_due)\n"
     "                                   ELSE 0 END"},
    {"cash is handed back only from a drawer that took the sale's cash or from the voiding user's",
     "SELECT 'cash return ' || b.id || ' of sale ' || s.id || ' from drawer ' || d.id\n"
     "  FROM pos.cash_returns b JOIN pos.sales s ON s.id = b.sale_id JOIN pos.cash_sessions d ON d.id = b.cash_session_id\n"
     " WHERE d.user_id IS DISTINCT FROM s.voided_by\n"
     "   AND NOT EXISTS (SELECT 1 FROM pos.payments p WHERE p.sale_id = s.id AND p.kind = 'CASH'\n"
     "                     AND p.cash_session_id = d.id)"},
    // The voider's own drawer may hand back the whole sale's cash; any other
    // only the part it took.
    {"a drawer other than the voiding user's hands back no more of a sale's cash than it took",
     "SELECT 'sale ' || b.sale_id || ' drawer ' || b.d || ': handed back ' || b.back || ' of ' || coalesce(t.cash, 0)\n"
     "  FROM (SELECT sale_id, cash_session_id d, sum(amount) back FROM pos.cash_returns\n"
     "         WHERE cash_session_id IS NOT NULL GROUP BY 1, 2) b\n"
     "  JOIN pos.sales s ON s.id = b.sale_id JOIN pos.cash_sessions d ON d.id = b.d\n"
     "  LEFT JOIN (SELECT sale_id, cash_session_id d, sum(GREATEST(amount, coalesce(tendered, amount))) cash\n"
     "               FROM pos.payments WHERE kind = 'CASH' GROUP BY 1, 2) t ON t.sale_id = b.sale_id AND t.d = b.d\n"
     " WHERE d.user_id IS DISTINCT FROM s.voided_by AND b.back > coalesce(t.cash, 0)"},
    {"a sale's due total never exceeds its total",
     "SELECT 'sale ' || s.id || ': due ' || s.due_total || ' of ' || s.total FROM pos.sales s\n"
     " WHERE s.due_total < 0 OR s.due_total > s.total"},
    {"no row refers to another business's row",
     "SELECT x.what FROM (\n"
     "  SELECT 'product ' || p.id || ' category' what FROM pos.products p JOIN pos.categories c ON c.id = p.category_id\n"
     "   WHERE c.organization_id <> p.organization_id\n"
     "  UNION ALL SELECT 'sale ' || s.id || ' customer' FROM pos.sales s JOIN pos.customers c ON c.id = s.customer_id\n"
     "   WHERE c.organization_id <> s.organization_id\n"
     "  UNION ALL SELECT 'sale ' || s.id || ' store' FROM pos.sales s JOIN core.stores t ON t.id = s.store_id\n"
     "   WHERE t.organization_id <> s.organization_id\n"
     "  UNION ALL SELECT 'sale ' || s.id || ' drawer' FROM pos.sales s JOIN pos.cash_sessions d ON d.id = s.cash_session_id\n"
     "   WHERE d.organization_id <> s.organization_id\n"
     "  UNION ALL SELECT 'sale item ' || i.id || ' product' FROM pos.sale_items i JOIN pos.products p ON p.id = i.product_id\n"
     "   WHERE p.organization_id <> i.organization_id\n"
     "  UNION ALL SELECT 'sale item ' || i.id || ' sale' FROM pos.sale_items i JOIN pos.sales s ON s.id = i.sale_id\n"
     "   WHERE s.organization_id <> i.organization_id\n"
     "  UNION ALL SELECT 'payment ' || y.id || ' sale' FROM pos.payments y JOIN pos.sales s ON s.id = y.sale_id\n"
     "   WHERE s.organization_id <> y.organization_id\n"
     "  UNION ALL SELECT 'payment ' || y.id || ' drawer' FROM pos.payments y\n"
     "    JOIN pos.cash_sessions d ON d.id = y.cash_session_id WHERE d.organization_id <> y.organization_id\n"
     "  UNION ALL SELECT 'cash return ' || b.id || ' drawer' FROM pos.cash_returns b\n"
     "    JOIN pos.cash_sessions d ON d.id = b.cash_session_id WHERE d.organization_id <> b.organization_id\n"
     "  UNION ALL SELECT 'payment ' || y.id || ' method' FROM pos.payments y\n"
     "    JOIN pos.payment_methods m ON m.id = y.payment_method_id WHERE m.organization_id <> y.organization_id\n"
     "  UNION ALL SELECT 'range ' || q.id || ' store' FROM pos.ncf_sequences q JOIN core.stores t ON t.id = q.store_id\n"
     "   WHERE t.organization_id <> q.organization_id\n"
     "  UNION ALL SELECT 'membership ' || m.id || ' store' FROM core.org_memberships m\n"
     "    JOIN core.stores t ON t.id = m.default_store_id WHERE t.organization_id <> m.organization_id\n"
     "  UNION ALL SELECT 'drawer ' || d.id || ' store' FROM pos.cash_sessions d JOIN core.stores t ON t.id = d.store_id\n"
     "   WHERE t.organization_id <> d.organization_id\n"
     "  UNION ALL SELECT 'stock ' || st.product_id || ' store ' || st.store_id FROM inv.stock st\n"
     "    JOIN pos.products p ON p.id = st.product_id JOIN core.stores t ON t.id = st.store_id\n"
     "   WHERE p.organization_id <> st.organization_id OR t.organization_id <> st.organization_id\n"
     "  UNION ALL SELECT 'movement ' || m.id FROM inv.movements m\n"
     "    JOIN pos.products p ON p.id = m.product_id JOIN core.stores t ON t.id = m.store_id\n"
     "   WHERE p.organization_id <> m.organization_id OR t.organization_id <> m.organization_id\n"
     "  UNION ALL SELECT 'count line ' || ci.id FROM inv.count_items ci JOIN inv.counts c ON c.id = ci.count_id\n"
     "    JOIN pos.products p ON p.id = ci.product_id\n"
     "   WHERE c.organization_id <> ci.organization_id OR p.organization_id <> ci.organization_id\n"
     ") x"},
};

// Lines come out in this fixed order, so count lists from two databases can be compared line by
// line or as whole strings.
constexpr const char* kTables[] = {
    "core.organizations", "core.stores",    "core.users",        "core.org_memberships", "audit.events",
    "pos.categories",     "pos.products",   "pos.customers",     "pos.ncf_sequences",    "pos.cash_sessions",
    "pos.payment_methods", "pos.sales",     "pos.sale_items",    "pos.payments",         "pos.store_counters",
    "inv.stock",          "inv.movements",  "inv.counts",        "inv.count_items",      "pos.cash_returns",
};

}  // namespace

// Runs every rule in array order on the one transaction. An empty answer means all rules held.
std::vector<std::string> invariant_violations(pqxx::transaction_base& tx) {
  std::vector<std::string> broken;
  // A query that fails, such as a cast to bigint of an NCF suffix that is not a number, throws out
  // of the loop. PostgreSQL then aborts the transaction, so no later rule is checked on it.
  for (const auto& rule : kRules) {
    // Caps each rule at six rows, so a rule broken by thousands of rows still reports one short
    // line.
    auto rows = tx.exec(std::string(rule.sql) + "\nLIMIT 6");
    // Rules that hold add nothing to the report.
    if (rows.empty()) continue;
    // The line reads like "rule name: [sale 12] [sale 40]".
    std::string line = std::string(rule.name) + ":";
    // Texts are built with ||, and any NULL operand makes the whole text NULL. A closed drawer
    // whose difference is NULL, for example, breaks the difference rule and shows as [?].
    for (const auto& row : rows) line += " [" + std::string(row[0].is_null() ? "?" : row[0].c_str()) + "]";
    broken.push_back(std::move(line));
  }
  // The caller decides what to do with the lines, typically passing them to joined for a failure
  // message.
  return broken;
}

std::vector<std::string> invariant_violations() {
  // Opens a new superuser connection on every call rather than using admin(), so the check never
  // shares a session with fixture writes.
  auto conn = TestCluster::shared().admin();
  // A read-only transaction; the rules only select, and nothing is committed.
  pqxx::read_transaction tx(*conn);
  return invariant_violations(tx);
}

// Counts each table in kTables in the caller's transaction, producing lines like "pos.sales=42".
std::vector<std::string> table_counts(pqxx::transaction_base& tx) {
  std::vector<std::string> counts;
  // count(*) always returns one row, which is what exec1 demands. Reading it as a string keeps the
  // figure exactly as PostgreSQL printed it.
  for (const char* table : kTables)
    counts.push_back(std::string(table) + "=" + tx.exec1(std::string("SELECT count(*) FROM ") + table)[0].as<std::string>());
  return counts;
}

// Every line, the last included, is followed by a newline. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace kv::test
