#include "services/sale.hpp"

#include <algorithm>

#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "state/app_state.hpp"

namespace kv {

namespace {

using i18n::user_error;

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

bool payment_inputs_fit(const PaymentIn& p) {
  return fits_figure(p.amount) && (!p.tendered || fits_figure(*p.tendered));
}

KeptPayment keep_payment(const PaymentIn& p) {
  KeptPayment kept;
  kept.kind = payment_kind(p.kind);
  kept.label = is_blank(p.label) ? kept.kind : *p.label;
  kept.amount = p.amount;
  kept.tendered = kept.kind == "CASH" ? p.tendered : std::nullopt;
  if (!is_blank(p.reference)) kept.reference = p.reference;
  kept.payment_method_id = p.payment_method_id;
  return kept;
}

}  // namespace

SaleActor actor_of(const Session& session) {
  return SaleActor{session.locale, session.org_id, session.store_id, session.user_id};
}

// ---- the shared sale record ---------------------------------------------------

SaleRecord read_sale_record(const pqxx::row& row) {
  SaleRecord s;
  s.id = row["id"].as<std::int64_t>();
  s.uuid = row["uuid"].as<std::string>();
  s.number = row["number"].as<std::int64_t>();
  s.ncf = db::optional_text(row["ncf"]);
  s.ncf_type = db::optional_text(row["ncf_type"]);
  s.status = row["status"].as<std::string>();
  s.customer_id = db::optional_id(row["customer_id"]);
  s.customer_name = db::optional_text(row["customer_name"]);
  s.cashier_name = db::optional_text(row["cashier_name"]);
  s.subtotal = to_cents(row["subtotal"].c_str());
  s.discount_total = to_cents(row["discount_total"].c_str());
  s.tax_total = to_cents(row["tax_total"].c_str());
  s.total = to_cents(row["total"].c_str());
  s.paid_total = to_cents(row["paid_total"].c_str());
  s.change_due = to_cents(row["change_due"].c_str());
  s.due_total = to_cents(row["due_total"].c_str());
  s.sold_at = db::local_time_text(row["sold_at"]);
  s.note = db::optional_text(row["note"]);
  return s;
}

json to_json(const SaleRecord& s) {
  json out = json::object();
  out["id"] = s.id;
  out["uuid"] = s.uuid;
  out["number"] = s.number;
  out["ncf"] = json_or_null(s.ncf);
  out["ncf_type"] = json_or_null(s.ncf_type);
  out["status"] = s.status;
  out["customer_id"] = json_or_null(s.customer_id);
  out["customer_name"] = json_or_null(s.customer_name);
  out["cashier_name"] = json_or_null(s.cashier_name);
  out["subtotal"] = s.subtotal;
  out["discount_total"] = s.discount_total;
  out["tax_total"] = s.tax_total;
  out["total"] = s.total;
  out["paid_total"] = s.paid_total;
  out["change_due"] = s.change_due;
  out["due_total"] = s.due_total;
  out["sold_at"] = s.sold_at;
  out["note"] = json_or_null(s.note);
  return out;
}

json sale_row_json(const pqxx::row& row) { return to_json(read_sale_record(row)); }

// ---- checkout ---------------------------------------------------------------------

Result<PaymentFigures> settle_payments(const std::vector<PaymentIn>& payments, std::int64_t total, bool has_customer,
                                       std::string_view locale) {
  PaymentFigures f;
  wide_int cash_amounts = 0, cash_tendered = 0, others = 0, credit = 0;
  for (const auto& p : payments) {
    if (!payment_inputs_fit(p)) return std::unexpected(figure_out_of_range(locale));
    if (p.amount < 1) continue;
    KeptPayment kept = keep_payment(p);
    if (kept.kind == "CASH") {
      cash_amounts += kept.amount;
      cash_tendered += cash_handed_over(kept.amount, kept.tendered);
    } else if (kept.kind == "CREDIT") {
      credit += kept.amount;
    } else {
      others += kept.amount;
    }
    f.kept.push_back(std::move(kept));
  }
  if (!fits_figure(cash_tendered) || !fits_figure(others) || !fits_figure(credit))
    return std::unexpected(figure_out_of_range(locale));
  wide_int credit_applied = std::min<wide_int>(total, credit);
  wide_int to_cover = total - credit_applied;

  // A sale given away whole (a 100 % discount) has nothing to pay.
  if (f.kept.empty() && total > 0) return std::unexpected(user_error(locale, "sales.error_no_payment"));
  if (credit > 0 && !has_customer) return std::unexpected(user_error(locale, "sales.error_credit_needs_customer"));
  // A shortfall of one cent is let through (rounding on the page).
  if (cash_tendered + others + 1 < to_cover) return std::unexpected(user_error(locale, "sales.error_short_payment"));

  wide_int change = std::max<wide_int>(0, std::min<wide_int>(cash_tendered, cash_tendered + others - to_cover));
  // Payments are stored as given: a cash payment's amount is what the page
  // applied to the sale, its tendered the cash handed over.
  wide_int paid = cash_amounts + others + credit_applied;
  if (!fits_figure(paid)) return std::unexpected(figure_out_of_range(locale));
  f.cash_tendered = static_cast<std::int64_t>(cash_tendered);
  f.others = static_cast<std::int64_t>(others);
  f.credit = static_cast<std::int64_t>(credit);
  f.to_cover = static_cast<std::int64_t>(to_cover);
  f.change_due = static_cast<std::int64_t>(change);
  f.paid_total = static_cast<std::int64_t>(paid);
  f.due_total = static_cast<std::int64_t>(credit_applied);
  return f;
}

}  // namespace kv
