#pragma once
// Payments as they are stored, whoever takes them (checkout, settling a sale,
// a customer's payment): the kinds, the rule that a sale's payments add up to
// its total, the names of unlabelled payments, and the insert into
// pos.payments on the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"

namespace kv {

// The kinds whose payments behave apart: cash gives change and fills the
// drawer, credit stays owed.
inline constexpr std::string_view kCashKind = "CASH";
inline constexpr std::string_view kCreditKind = "CREDIT";

// The kinds a payment or a payment method may have, each with the
// translation key of its name on the screens. The database's CHECK lists on
// pos.payments and pos.payment_methods hold the same kinds, as a last guard.
struct PaymentKindName {
  std::string_view kind;
  std::string_view label_key;
};
inline constexpr PaymentKindName kPaymentKinds[] = {
    {kCashKind, "sales.cash"},     {"CARD", "sales.card"}, {"TRANSFER", "sales.transfer"},
    {kCreditKind, "sales.credit"}, {"OTHER", "settings.method_other"},
};
// What a kind outside the list is stored as.
inline constexpr std::string_view kOtherPaymentKind = "OTHER";

// A sale's payments may fall short of its total by this much (cents): the
// page rounds what it is handed. The sale screen takes it from the back end.
inline constexpr std::int64_t kShortfallAllowed = 1;

// What the payments of a set of sales count for in takings, as rows of
// (kind, label, amount); the statement around it names the sales in a CTE
// `counted_sales` (id, due_total), read once: their payments are read sale by
// sale through the payments' sale index (the fence, OFFSET 0, keeps the
// planner from reading every payment of the history to keep the period's)
// and kept for the two branches below. A credit sale settled later holds a CREDIT
// payment and then the money that settled it; counting both would count the
// debt twice. So a CREDIT payment counts only what is still owed on it (the
// sale's due total laid over its CREDIT payments, oldest first) and is left
// out once nothing is; settlements count under their own method. The amounts
// add up to the sales' totals.
#define KV_PAYMENTS_COUNTED                                                                               \
  "WITH taken AS MATERIALIZED ("                                                                          \
  "  SELECT pm.id, pm.sale_id, pm.kind, pm.label, pm.amount, s.due_total FROM counted_sales s"            \
  "   CROSS JOIN LATERAL (SELECT * FROM pos.payments pm WHERE pm.sale_id = s.id OFFSET 0) pm)"            \
  " SELECT kind, label, amount FROM taken WHERE kind <> 'CREDIT'"                                         \
  " UNION ALL"                                                                                            \
  " SELECT kind, label, owed FROM ("                                                                      \
  "  SELECT kind, label, amount - LEAST(amount, GREATEST(0, settled - (before_and_this - amount))) AS owed" \
  "    FROM (SELECT kind, label, amount,"                                                                 \
  "                 SUM(amount) OVER (PARTITION BY sale_id) - due_total AS settled,"                      \
  "                 SUM(amount) OVER (PARTITION BY sale_id ORDER BY id) AS before_and_this"               \
  "            FROM taken WHERE kind = 'CREDIT') credit"                                                  \
  " ) owing WHERE owed > 0"

// A payment kind as stored: trimmed, upper-cased, one of the kinds above
// (anything else becomes OTHER).
std::string payment_kind(std::string_view given);
// Whether the kind, trimmed and in any case, is one of the kinds above.
bool is_known_payment_kind(std::string_view given);
// The kind as given when it is one of the kinds above, else OTHER: a payment
// method's kind is taken as written.
std::string listed_payment_kind(const std::optional<std::string>& given);

// One payment as the sale screen sends it.
struct PaymentIn {
  static constexpr std::string_view record_name = "struct PaymentIn";
  std::string kind;
  std::optional<std::string> label;
  std::int64_t amount = 0;
  std::optional<std::int64_t> tendered;
  std::optional<std::string> reference;
  std::optional<std::int64_t> payment_method_id;
};

// A payment as it is stored, after normalisation.
struct KeptPayment {
  std::string kind;  // one of kPaymentKinds
  std::string label;  // empty until named when none was given
  std::int64_t amount = 0;  // the part applied to the sale
  std::optional<std::int64_t> tendered;  // cash handed over (cash only)
  std::optional<std::string> reference;
  std::optional<std::int64_t> payment_method_id;
};

// The cash a cash payment put in the drawer: what was tendered, never less
// than the part applied to the sale (the change goes back out once, from the
// sale's change_due). Checkout's change and the drawer's count both use it.
inline std::int64_t cash_handed_over(std::int64_t amount, const std::optional<std::int64_t>& tendered) {
  std::int64_t given = tendered.value_or(amount);
  return given > amount ? given : amount;
}

// The payments of one sale and the figures they give, all in cents. The kept
// amounts add up to the total: credit is what stays due, everything else is
// paid, and cash handed over beyond what it pays goes back as change.
struct PaymentFigures {
  std::vector<KeptPayment> kept;
  std::int64_t change_due = 0;
  std::int64_t paid_total = 0;
  std::int64_t due_total = 0;
};

// Normalises and checks the payments against the sale's total (pure): no
// payment, credit without customer, a card, transfer, other or credit amount
// above what is left to pay, payments short by more than kShortfallAllowed,
// figures out of range. Cash pays what is left after the other kinds, in the order
// given; cash beyond that, even a whole cash payment that finds nothing left,
// comes back as change.
Result<PaymentFigures> settle_payments(const std::vector<PaymentIn>& payments, std::int64_t total, bool has_customer,
                                       std::string_view locale);

// Gives each unlabelled payment its method's name: the method it names, else
// the business's first active method of its kind, else the kind. Refuses a
// method of another business.
Result<void> name_payments(pqxx::transaction_base& tx, std::int64_t org_id, std::vector<KeptPayment>& payments,
                           std::string_view locale);

// A payment method as naming reads it.
struct PaymentMethodRow {
  std::int64_t id = 0;
  std::string kind;
  std::string name;
  bool is_active = false;
};

// Whether naming needs the business's methods (a payment without label, or
// one naming its method).
bool needs_method_names(const std::vector<KeptPayment>& payments);
// The same naming, with the business's methods already read (in the order
// the sale screen lists them: sort, name, id).
Result<void> name_payments(const std::vector<PaymentMethodRow>& methods, std::vector<KeptPayment>& payments,
                           std::string_view locale);

// Who took the payments and the drawer they went into (none when the user
// had no drawer open at the store).
struct PaymentTaker {
  std::int64_t user_id = 0;
  std::optional<std::int64_t> cash_session_id;
};

// The payments as the rows of a jsonb array, in the given order: the form
// insert_payments_sql reads.
std::string payment_rows_json(const std::vector<KeptPayment>& payments);

// The insert of a sale's payments from a jsonb array of payment_rows_json,
// as text that stands as a statement or as the body of a CTE in a statement
// that does other writes too (checkout). Each argument is the SQL text of its
// value ($n or a column of `from`); `from` names a CTE of one row to join
// first (none: the insert stands alone).
struct PaymentRowsSql {
  std::string_view organization_id, sale_id, rows_json, user_id, cash_session_id;
  std::string_view from = {};
};
std::string insert_payments_sql(const PaymentRowsSql& sql);

// Inserts the payments of one sale, in the given order, by one statement.
void insert_payments(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id, const PaymentTaker& taker,
                     const std::vector<KeptPayment>& payments);

}  // namespace kv
