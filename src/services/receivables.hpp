#pragma once
// What customers owe on credit sales: one row per customer with something
// due, oldest debt first, and the total sorted into four age buckets by the
// age of each customer's oldest open sale. The customer screens, the reports
// and the self-test read the same figures through `receivables`, on the
// caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/transaction_base>

#include "json/strict.hpp"

namespace kv {

struct ReceivableRow {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> phone;
  std::string doc_type;
  std::optional<std::string> doc_number;
  std::int64_t credit_limit = 0;  // cents
  std::int64_t balance = 0;       // cents, as stored on the customer
  std::int64_t open_sales = 0;
  std::int64_t due_total = 0;  // cents, summed from the open sales now
  std::string oldest_sale;     // local "%d/%m/%Y %H:%M"
  std::int64_t oldest_at = 0;  // the same instant in microseconds since 1970: where a list in parts goes on
  std::int32_t oldest_days = 0;
};

struct Receivables {
  std::vector<ReceivableRow> rows;
  std::int64_t current = 0;  // oldest open sale 30 days old or less
  std::int64_t d30 = 0;      // 31 to 60
  std::int64_t d60 = 0;      // 61 to 90
  std::int64_t d90 = 0;      // above 90
  std::int64_t total = 0;
};

// The age bucket of a debt whose oldest open sale is `days` old: 30 days or
// less (a sale dated ahead of the clock too), 31 to 60, 61 to 90, above 90.
enum class AgeBucket { Current, D30, D60, D90 };
AgeBucket age_bucket(std::int32_t days);

// Puts a row's whole due total into the bucket of its oldest sale's age.
void add_to_buckets(Receivables& out, const ReceivableRow& row);

// Reads without locks; oldest open sale first (then customer id).
Receivables receivables(pqxx::transaction_base& tx, std::int64_t org_id);

// Where a part of the list goes on: after the row whose oldest open sale is
// `oldest_at` (as its row gives it) and whose id is `id`.
struct ReceivableAfter {
  std::int64_t oldest_at = 0;
  std::int64_t id = 0;
};

// The same list's first `limit` rows, or a part of it after a row, read at
// the cost of the rows listed: the buckets and the total are the whole
// list's, which `receivables` reads.
std::vector<ReceivableRow> receivables_ahead(pqxx::transaction_base& tx, std::int64_t org_id,
                                             std::optional<ReceivableAfter> after, std::int64_t limit);

json to_json(const ReceivableRow& row);
json to_json(const Receivables& summary);

}  // namespace kv
