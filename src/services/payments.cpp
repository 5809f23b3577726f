/*
 * Turns the payments the sale screen sends into stored rows. settle_payments is pure: it keeps
 * each usable payment, charges card, transfer, other and credit amounts in order, and lets cash
 * pay what remains, turning the excess into change. name_payments then labels unlabelled payments
 * from the business's methods, reading them only when needed, and checks that any named method
 * belongs to the business. insert_payments writes them through one statement that unpacks
 * payment_rows_json as a jsonb recordset, keeping order by ordinality.
 */
#include "services/payments.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "json/strict.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/pricing.hpp"

namespace kv {

namespace {

// Payments go in with one statement whatever their number, in the order of
// the given array; {from} names a CTE joined first (checkout's new sale).
constexpr const char* kInsertPaymentsSql =
    "INSERT INTO pos.payments (organization_id, sale_id, payment_method_id, kind, label, amount, tendered,\n"
    "                          reference, user_id, cash_session_id)\n"
    "SELECT {org}, {sale}, p.payment_method_id, p.kind, p.label, p.amount, p.tendered, p.reference, {user}, {drawer}\n"
    "  FROM {from}ROWS FROM (jsonb_to_recordset({rows}::jsonb)\n"
    "       AS (payment_method_id bigint, kind text, label text, amount numeric, tendered numeric, reference text))\n"
    "       WITH ORDINALITY AS p\n"
    " ORDER BY p.ordinality";

// Built once with $1…$5 and no `from`, so it stands alone; insert_payments passes its arguments in
// this order.
const std::string kInsertPayments = insert_payments_sql(
    {.organization_id = "$1", .sale_id = "$2", .rows_json = "$3", .user_id = "$4", .cash_session_id = "$5"});

// A business has a handful of methods: all of them in one read, in the order
// the sale screen lists them.
constexpr const char* kBusinessMethods =
    "SELECT id, kind, name, is_active FROM pos.payment_methods WHERE organization_id = $1 ORDER BY sort, name, id";

using i18n::user_error;

// Trims, then upper-cases byte by byte (the unsigned char cast keeps toupper defined for high
// bytes): " card " becomes "CARD".
std::string upper_kind(std::string_view given) {
  std::string kind = trim(given);
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kind;
}

// Exact, case-sensitive match against kPaymentKinds.
bool is_listed(std::string_view kind) {
  for (const auto& known : kPaymentKinds)
    if (kind == known.kind) return true;
  return false;
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

bool payment_inputs_fit(const PaymentIn& p) {
  return fits_figure(p.amount) && (!p.tendered || fits_figure(*p.tendered));
}

// A blank label stays empty so naming can fill it, tendered is kept for cash only, and a blank
// reference is dropped.
KeptPayment keep_payment(const PaymentIn& p) {
  KeptPayment kept;
  kept.kind = payment_kind(p.kind);
  if (!is_blank(p.label)) kept.label = *p.label;
  kept.amount = p.amount;
  kept.tendered = kept.kind == kCashKind ? p.tendered : std::nullopt;
  if (!is_blank(p.reference)) kept.reference = p.reference;
  kept.payment_method_id = p.payment_method_id;
  return kept;
}

AppError exceeds_what_is_left(std::string_view locale, std::int64_t amount, std::int64_t left) {
  return AppError::user(i18n::t_with(locale, "sales.error_payment_exceeds",
                                     {{"amount", format_money(amount)}, {"remaining", format_money(left)}}));
}

// Card, transfer, other and credit amounts are charged as given, so each must
// fit in what the ones before it left.
Result<wide_int> apply_exact_kinds(const std::vector<KeptPayment>& kept, std::int64_t total, std::string_view locale) {
  // wide_int, so summing int64 amounts cannot overflow. With total 1000, card 600 and transfer
  // 500, the card fits, and the transfer is refused showing amount 500 and remaining 400.
  wide_int charged = 0;
  for (const auto& p : kept) {
    if (p.kind == kCashKind) continue;
    if (charged + p.amount > total)
      return std::unexpected(exceeds_what_is_left(locale, p.amount, static_cast<std::int64_t>(total - charged)));
    charged += p.amount;
  }
  return charged;
}

// Cash pays what is left, in order; what is handed over beyond it is change.
// A cash payment that finds nothing left is still kept, applying nothing: the
// cash entered the drawer and leaves it again as change.
Result<wide_int> apply_cash(std::vector<KeptPayment>& kept, wide_int left, std::string_view locale) {
  wide_int change = 0;
  for (auto& p : kept) {
    if (p.kind != kCashKind) continue;
    // With 300 left and cash of 500 tendered as 1000: given 1000, applied 300, stored amount 300,
    // tendered 1000, change 700. A later cash payment finds 0 left, and all it handed over becomes
    // change.
    std::int64_t given = cash_handed_over(p.amount, p.tendered);
    std::int64_t applied = static_cast<std::int64_t>(std::clamp<wide_int>(left, 0, given));
    // tendered is written only when change arises, so the stored row still shows what was handed
    // over after amount shrinks.
    if (given > applied) p.tendered = given;
    p.amount = applied;
    left -= applied;
    change += given - applied;
  }
  // left never goes below zero (applied is clamped); a 1-cent shortfall passes, 2 cents are
  // refused.
  if (left > kShortfallAllowed) return std::unexpected(user_error(locale, "sales.error_short_payment"));
  return change;
}

}  // namespace

std::string insert_payments_sql(const PaymentRowsSql& sql) {
  // The template reads "FROM {from}ROWS FROM (…)", so a named CTE needs the trailing ", " to
  // become a join.
  std::string from = sql.from.empty() ? std::string() : std::string(sql.from) + ", ";
  return fmt::format(kInsertPaymentsSql, fmt::arg("org", sql.organization_id), fmt::arg("sale", sql.sale_id),
                     fmt::arg("user", sql.user_id), fmt::arg("drawer", sql.cash_session_id), fmt::arg("from", from),
                     fmt::arg("rows", sql.rows_json));
}

// Neither trimmed nor upper-cased: "card" becomes OTHER, and no kind at all does too.
std::string listed_payment_kind(const std::optional<std::string>& given) {
  return given && is_listed(*given) ? *given : std::string(kOtherPaymentKind);
}

bool is_known_payment_kind(std::string_view given) { return is_listed(upper_kind(given)); }

std::string payment_kind(std::string_view given) { return listed_payment_kind(upper_kind(given)); }

Result<PaymentFigures> settle_payments(const std::vector<PaymentIn>& payments, std::int64_t total, bool has_customer,
                                       std::string_view locale) {
  PaymentFigures f;
  wide_int handed = 0, credit = 0;
  for (const auto& p : payments) {
    if (!payment_inputs_fit(p)) return std::unexpected(figure_out_of_range(locale));
    // Amounts under one cent are dropped entirely: not kept, not counted toward handed or credit.
    if (p.amount < 1) continue;
    f.kept.push_back(keep_payment(p));
    const KeptPayment& kept = f.kept.back();
    // The total handed over, checked below against the figure range so the casts at the end cannot
    // truncate.
    handed += kept.kind == kCashKind ? cash_handed_over(kept.amount, kept.tendered) : kept.amount;
    if (kept.kind == kCreditKind) credit += kept.amount;
  }
  if (!fits_figure(handed)) return std::unexpected(figure_out_of_range(locale));

  // A sale given away whole (a 100 % discount) has nothing to pay.
  if (f.kept.empty() && total > 0) return std::unexpected(user_error(locale, "sales.error_no_payment"));
  if (credit > 0 && !has_customer) return std::unexpected(user_error(locale, "sales.error_credit_needs_customer"));
  // Exact kinds are charged before any cash, wherever cash stands in the list, so cash always
  // covers the remainder.
  auto charged = apply_exact_kinds(f.kept, total, locale);
  if (!charged) return std::unexpected(charged.error());
  auto change = apply_cash(f.kept, total - *charged, locale);
  if (!change) return std::unexpected(change.error());

  f.change_due = static_cast<std::int64_t>(*change);
  // What stays owed is the credit amounts, each already bounded by the total in apply_exact_kinds.
  f.due_total = static_cast<std::int64_t>(credit);
  // What was paid outside credit, as kept: a forgiven cent is not paid.
  for (const auto& p : f.kept)
    if (p.kind != kCreditKind) f.paid_total += p.amount;
  return f;
}

Result<void> name_payments(pqxx::transaction_base& tx, std::int64_t org_id, std::vector<KeptPayment>& payments,
                           std::string_view locale) {
  // Skips the read when every payment has a label and none names a method.
  if (!needs_method_names(payments)) return {};
  std::vector<PaymentMethodRow> methods;
  for (const auto& m : db::exec_prepared(tx, "payment_methods_of_business", kBusinessMethods, org_id))
    methods.push_back({m["id"].as<std::int64_t>(), m["kind"].as<std::string>(), m["name"].as<std::string>(),
                       m["is_active"].as<bool>()});
  return name_payments(methods, payments, locale);
}

bool needs_method_names(const std::vector<KeptPayment>& payments) {
  // A payment naming its method forces the read even when labelled, because ownership must still
  // be checked.
  bool named = std::all_of(payments.begin(), payments.end(), [](const KeptPayment& p) { return !p.label.empty(); });
  bool chosen = std::any_of(payments.begin(), payments.end(), [](const KeptPayment& p) { return p.payment_method_id; });
  return !named || chosen;
}

Result<void> name_payments(const std::vector<PaymentMethodRow>& methods, std::vector<KeptPayment>& payments,
                           std::string_view locale) {
  for (auto& p : payments) {
    // by_id is any method with that id, even an inactive one; by_kind is the first active method
    // of the kind, in the order the methods were read.
    const PaymentMethodRow* by_id = nullptr;
    const PaymentMethodRow* by_kind = nullptr;
    for (const auto& m : methods) {
      if (p.payment_method_id && m.id == *p.payment_method_id) by_id = &m;
      if (!by_kind && m.is_active && m.kind == p.kind) by_kind = &m;
    }
    // Foreign keys do not see row-level security: ownership is checked here.
    if (p.payment_method_id && !by_id) return std::unexpected(user_error(locale, "sales.error_payment_method_not_found"));
    // A given label is kept, after the ownership check above.
    if (!p.label.empty()) continue;
    const PaymentMethodRow* method = by_id ? by_id : by_kind;
    // With no matching method, the label is the kind itself, e.g. "CARD".
    p.label = method ? method->name : p.kind;
  }
  return {};
}

// Keys match the recordset columns of the insert; amount goes through cents_to_decimal and
// tendered through db::cents_param, and absent values become JSON null.
std::string payment_rows_json(const std::vector<KeptPayment>& payments) {
  json rows = json::array();
  for (const auto& p : payments)
    rows.push_back({{"payment_method_id", json_or_null(p.payment_method_id)},
                    {"kind", p.kind},
                    {"label", p.label},
                    {"amount", cents_to_decimal(p.amount)},
                    {"tendered", json_or_null(db::cents_param(p.tendered))},
                    {"reference", json_or_null(p.reference)}});
  return rows.dump();
}

void insert_payments(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t sale_id, const PaymentTaker& taker,
                     const std::vector<KeptPayment>& payments) {
  // Arguments bind to $1…$5 of kInsertPayments: organization, sale, rows, user, drawer.
  db::exec_prepared(tx, "payments_insert", kInsertPayments.c_str(), org_id, sale_id, payment_rows_json(payments),
                    taker.user_id, taker.cash_session_id);
}

}  // namespace kv
