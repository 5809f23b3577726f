#include "services/payments.hpp"

#include <cctype>

#include "db/prepared.hpp"
#include "db/values.hpp"
#include "json/strict.hpp"
#include "money/money.hpp"
#include "money/text.hpp"

namespace kv {

namespace {

constexpr const char* kPaymentKinds[] = {"CASH", "CARD", "TRANSFER", "CREDIT", "OTHER"};

// Payments go in with one statement whatever their number, in the order of
// the given array.
constexpr const char* kInsertPayments =
    "INSERT INTO pos.payments (organization_id, sale_id, payment_method_id, kind, label, amount, tendered,\n"
    "                          reference, user_id)\n"
    "SELECT $1, $2, p.payment_method_id, p.kind, p.label, p.amount, p.tendered, p.reference, $4\n"
    "  FROM ROWS FROM (jsonb_to_recordset($3::jsonb)\n"
    "       AS (payment_method_id bigint, kind text, label text, amount numeric, tendered numeric, reference text))\n"
    "       WITH ORDINALITY AS p\n"
    " ORDER BY p.ordinality";

std::string upper_kind(std::string_view given) {
  std::string kind = trim(given);
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kind;
}

}  // namespace

bool is_known_payment_kind(std::string_view given) {
  std::string kind = upper_kind(given);
  for (const char* known : kPaymentKinds)
    if (kind == known) return true;
  return false;
}

std::string payment_kind(std::string_view given) {
  return is_known_payment_kind(given) ? upper_kind(given) : "OTHER";
}

void insert_payments(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id, std::int64_t user_id,
                     const std::vector<KeptPayment>& payments) {
  json rows = json::array();
  for (const auto& p : payments)
    rows.push_back({{"payment_method_id", json_or_null(p.payment_method_id)},
                    {"kind", p.kind},
                    {"label", p.label},
                    {"amount", cents_to_decimal(p.amount)},
                    {"tendered", json_or_null(db::cents_param(p.tendered))},
                    {"reference", json_or_null(p.reference)}});
  db::exec_prepared(tx, "payments_insert", kInsertPayments, org_id, sale_id, rows.dump(), user_id);
}

}  // namespace kv
