/*
 * Reads and locks one sale before a change, and builds the refusal for a sale already voided.
 * lock_sale takes a FOR UPDATE lock on the row, matched by sale and business, and returns what a
 * void or settlement checks, with money as cents. already_voided reads without a lock to say when
 * and by whom.
 */
#include "services/sale_lock.hpp"

#include "db/prepared.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "reports/table.hpp"

namespace kv {

namespace {

constexpr const char* kLockSale =
    "SELECT store_id, status, due_total, paid_total, change_due, customer_id, cash_session_id FROM pos.sales\n"
    " WHERE id = $1 AND organization_id = $2 FOR UPDATE";
constexpr const char* kVoidedBy =
    "SELECT s.number, s.voided_at, u.name FROM pos.sales s LEFT JOIN core.users u ON u.id = s.voided_by\n"
    " WHERE s.id = $1 AND s.organization_id = $2";

}  // namespace

std::optional<LockedSale> lock_sale(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id) {
  auto rows = db::exec_prepared(tx, "sale_lock", kLockSale, sale_id, org_id);
  // No row means the business has no such sale, and nothing is locked.
  if (rows.empty()) return std::nullopt;
  const auto& row = rows[0];
  LockedSale sale;
  sale.store_id = row["store_id"].as<std::int64_t>();
  sale.status = row["status"].as<std::string>();
  sale.due_total = to_cents(row["due_total"].c_str());
  sale.paid_total = to_cents(row["paid_total"].c_str());
  sale.change_due = to_cents(row["change_due"].c_str());
  sale.customer_id = db::optional_id(row["customer_id"]);
  sale.cash_session_id = db::optional_id(row["cash_session_id"]);
  return sale;
}

AppError already_voided(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id,
                        std::string_view locale) {
  auto rows = tx.exec_params(kVoidedBy, sale_id, org_id);
  // If the row is gone or was never stamped as voided, the refusal has no when or who, but it is
  // still of kind Done.
  if (rows.empty() || rows[0]["voided_at"].is_null())
    return i18n::user_error(locale, "sales.error_already_voided").as_refusal(Refusal::Done);
  // A voider whose user row is missing is shown as "?".
  return AppError::user(i18n::t_with(locale, "sales.error_voided_when",
                                     {{"number", reports::sale_number_text(rows[0]["number"].as<std::int64_t>())},
                                      {"when", db::local_time_text(rows[0]["voided_at"])},
                                      {"who", db::optional_text(rows[0]["name"]).value_or("?")}}))
      .as_refusal(Refusal::Done);
}

}  // namespace kv
