#pragma once
// What customers owe on credit sales: one row per customer with something
// due, oldest debt first, and the total sorted into four age buckets by the
// age of each customer's oldest open sale. The customer screens, the reports
// and the self-test read the same figures through `receivables`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "json/strict.hpp"
#include "state/app_state.hpp"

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

// Puts a row's whole due total into the bucket of its oldest sale's age.
void add_to_buckets(Receivables& out, const ReceivableRow& row);

// On a pooled connection of the session's business; reads without locks.
Result<Receivables> receivables(db::Pool& pool, const Session& session);

json to_json(const ReceivableRow& row);
json to_json(const Receivables& summary);

}  // namespace kv
