#pragma once
// The sale as every list shows it (SaleRecord, read through one shared query),
// and checkout: a cart becomes a completed sale with its numbers, payments,
// stock movements and audit row, inside a transaction the caller owns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/row>
#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"
#include "services/attempts.hpp"
#include "services/payments.hpp"
#include "services/pricing.hpp"

namespace kv {

struct Session;

// The shared base query of a sale with its customer's and cashier's names.
// Callers append, after a blank, their own filter, order and limit, naming
// `s` (the sale) and `c` (the customer).
inline constexpr const char SALE_SELECT[] =
    "SELECT s.*, c.name AS customer_name, u.name AS cashier_name\n"
    "FROM pos.sales s\n"
    "LEFT JOIN pos.customers c ON c.id = s.customer_id\n"
    "LEFT JOIN core.users u ON u.id = s.user_id";

struct SaleRecord {
  std::int64_t id = 0;
  std::string uuid;
  std::int64_t number = 0;
  std::optional<std::string> ncf;
  std::optional<std::string> ncf_type;
  std::string status;
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> customer_name;
  std::optional<std::string> cashier_name;
  std::int64_t subtotal = 0;
  std::int64_t discount_total = 0;
  std::int64_t tax_total = 0;
  std::int64_t total = 0;
  std::int64_t paid_total = 0;
  std::int64_t change_due = 0;
  std::int64_t due_total = 0;
  std::string sold_at;  // local time, "%d/%m/%Y %H:%M"
  std::optional<std::string> note;
};

// One row of SALE_SELECT.
SaleRecord read_sale_record(const pqxx::row& row);
json to_json(const SaleRecord& sale);
json sale_row_json(const pqxx::row& row);

struct CommitInput {
  static constexpr std::string_view record_name = "struct CommitInput";
  std::vector<CartLine> lines;
  std::vector<PaymentIn> payments;
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> ncf_type;
  double global_discount_percent = 0;
  std::optional<std::string> note;
  // Replaced by the cashier's own open cash session, whatever the page sent.
  std::optional<std::int64_t> cash_session_id;
};

// Who sells, where, and in which language the errors speak.
struct SaleActor {
  std::string locale;
  std::int64_t org_id = 0;
  std::int64_t store_id = 0;
  std::int64_t user_id = 0;
};

// The logged-in user at the session's store.
SaleActor actor_of(const Session& session);

// Writes the sale on the caller's transaction (which it never commits); the
// input's cash session is taken as given.
Result<SaleRecord> commit_sale(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor);

// The whole checkout on the caller's transaction: ties the sale to the
// cashier's open cash session, then commits the sale.
Result<SaleRecord> checkout_tx(pqxx::transaction_base& tx, CommitInput input, const SaleActor& actor);

}  // namespace kv
