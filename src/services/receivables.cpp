#include "services/receivables.hpp"

#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

// Only completed sales with something still due count; voided ones never do.
// $2, $3: the row a part goes on after (its oldest open sale in microseconds
// since 1970, which orders as the instant does, and its id), or
// NULL from the start; $4: at most that many rows, or NULL for every one.
constexpr const char* kReceivables =
    "SELECT c.id, c.name, c.phone, c.doc_type, c.doc_number, c.credit_limit, c.balance,\n"
    "count(s.id) AS open_sales, COALESCE(SUM(s.due_total), 0) AS due_total,\n"
    "MIN(s.sold_at) AS oldest_sale, EXTRACT(DAY FROM now() - MIN(s.sold_at))::int AS oldest_days,\n"
    "(EXTRACT(EPOCH FROM MIN(s.sold_at)) * 1000000)::bigint AS oldest_at\n"
    "FROM pos.customers c\n"
    "JOIN pos.sales s ON s.customer_id = c.id AND s.organization_id = c.organization_id AND s.status = 'COMPLETED' "
    "AND s.due_total > 0\n"
    "WHERE c.organization_id = $1\n"
    "GROUP BY c.id\n"
    "HAVING $2::bigint IS NULL OR ((EXTRACT(EPOCH FROM MIN(s.sold_at)) * 1000000)::bigint, c.id) > ($2, $3::bigint)\n"
    "ORDER BY MIN(s.sold_at), c.id LIMIT $4";

// The same rows, found without grouping every customer who owes: walking
// the open sales from the oldest, the first one met of each customer is their
// oldest, so the list's first rows (or a part after a row) are read from the
// open sales' time index and only the customers listed are summed. $2, $3:
// the row a part goes on after, as above, or NULL from the start; $4: at most
// that many rows.
#define KV_OPEN_SALE(s) s ".organization_id = $1 AND " s ".status = 'COMPLETED' AND " s ".due_total > 0"
// The instant a part goes on from, for the time index: no later than $2 (held
// within the instants a timestamp can hold, whatever is asked); the row's own
// key decides exactly.
#define KV_AFTER_INSTANT \
  "(timestamptz 'epoch' + LEAST(GREATEST($2::bigint, -200000000000000000), 9000000000000000000)" \
  " * interval '1 microsecond')"
constexpr const char* kReceivablesAhead =
    "SELECT c.id, c.name, c.phone, c.doc_type, c.doc_number, c.credit_limit, c.balance,\n"
    "o.open_sales, o.due_total, f.sold_at AS oldest_sale, EXTRACT(DAY FROM now() - f.sold_at)::int AS oldest_days,\n"
    "(EXTRACT(EPOCH FROM f.sold_at) * 1000000)::bigint AS oldest_at\n"
    "FROM (SELECT s.customer_id, s.sold_at FROM pos.sales s\n"
    "      JOIN pos.customers k ON k.id = s.customer_id AND k.organization_id = s.organization_id\n"
    "      WHERE " KV_OPEN_SALE("s") "\n"
    "        AND ($2::bigint IS NULL OR (s.sold_at >= " KV_AFTER_INSTANT
    " AND ((EXTRACT(EPOCH FROM s.sold_at) * 1000000)::bigint, s.customer_id) > ($2, $3::bigint)))\n"
    "        AND NOT EXISTS (SELECT 1 FROM pos.sales e WHERE " KV_OPEN_SALE("e") " AND e.customer_id = s.customer_id\n"
    "                          AND (e.sold_at, e.id) < (s.sold_at, s.id))\n"
    "      ORDER BY s.sold_at, s.customer_id LIMIT $4) f\n"
    "JOIN pos.customers c ON c.id = f.customer_id\n"
    "CROSS JOIN LATERAL (SELECT count(*) AS open_sales, SUM(x.due_total) AS due_total FROM pos.sales x\n"
    "                     WHERE " KV_OPEN_SALE("x") " AND x.customer_id = c.id) o\n"
    "ORDER BY f.sold_at, c.id";
#undef KV_OPEN_SALE
#undef KV_AFTER_INSTANT

ReceivableRow read_row(const pqxx::row& r) {
  ReceivableRow row;
  row.id = r["id"].as<std::int64_t>();
  row.name = r["name"].as<std::string>();
  row.phone = db::optional_text(r["phone"]);
  row.doc_type = r["doc_type"].as<std::string>();
  row.doc_number = db::optional_text(r["doc_number"]);
  row.credit_limit = to_cents(r["credit_limit"].c_str());
  row.balance = to_cents(r["balance"].c_str());
  row.open_sales = r["open_sales"].as<std::int64_t>();
  row.due_total = to_cents(r["due_total"].c_str());
  row.oldest_sale = db::local_time_text(r["oldest_sale"]);
  row.oldest_at = r["oldest_at"].as<std::int64_t>();
  row.oldest_days = r["oldest_days"].as<std::int32_t>();
  return row;
}

}  // namespace

AgeBucket age_bucket(std::int32_t days) {
  if (days <= 30) return AgeBucket::Current;
  if (days <= 60) return AgeBucket::D30;
  if (days <= 90) return AgeBucket::D60;
  return AgeBucket::D90;
}

void add_to_buckets(Receivables& out, const ReceivableRow& row) {
  switch (age_bucket(row.oldest_days)) {
    case AgeBucket::Current:
      out.current += row.due_total;
      break;
    case AgeBucket::D30:
      out.d30 += row.due_total;
      break;
    case AgeBucket::D60:
      out.d60 += row.due_total;
      break;
    case AgeBucket::D90:
      out.d90 += row.due_total;
      break;
  }
  out.total += row.due_total;
}

Receivables receivables(pqxx::transaction_base& tx, std::int64_t org_id) {
  Receivables out;
  const std::optional<std::int64_t> from_start, every_row;
  for (const auto& r : tx.exec_params(kReceivables, org_id, from_start, from_start, every_row)) {
    out.rows.push_back(read_row(r));
    add_to_buckets(out, out.rows.back());
  }
  return out;
}

std::vector<ReceivableRow> receivables_ahead(pqxx::transaction_base& tx, std::int64_t org_id,
                                             std::optional<ReceivableAfter> after, std::int64_t limit) {
  std::vector<ReceivableRow> rows;
  const std::optional<std::int64_t> at = after ? std::optional(after->oldest_at) : std::nullopt;
  const std::optional<std::int64_t> id = after ? std::optional(after->id) : std::nullopt;
  for (const auto& r : tx.exec_params(kReceivablesAhead, org_id, at, id, limit)) rows.push_back(read_row(r));
  return rows;
}

json to_json(const ReceivableRow& row) {
  json out = json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["phone"] = json_or_null(row.phone);
  out["doc_type"] = row.doc_type;
  out["doc_number"] = json_or_null(row.doc_number);
  out["credit_limit"] = row.credit_limit;
  out["balance"] = row.balance;
  out["open_sales"] = row.open_sales;
  out["due_total"] = row.due_total;
  out["oldest_sale"] = row.oldest_sale;
  out["oldest_at"] = row.oldest_at;
  out["oldest_days"] = row.oldest_days;
  return out;
}

json to_json(const Receivables& summary) {
  json rows = json::array();
  for (const auto& row : summary.rows) rows.push_back(to_json(row));
  json out = json::object();
  out["rows"] = std::move(rows);
  out["current"] = summary.current;
  out["d30"] = summary.d30;
  out["d60"] = summary.d60;
  out["d90"] = summary.d90;
  out["total"] = summary.total;
  return out;
}

}  // namespace kv
