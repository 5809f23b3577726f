// The point of sale: pricing a cart and checking it out.
#include "commands/registry.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "reports/table.hpp"
#include "services/pricing.hpp"
#include "services/sale.hpp"

namespace kv::commands {

// Input records of the sale screen (found by the argument reader beside
// FieldReader); snake_case keys, or an array of the fields in this order.
void read_fields(FieldReader& in, CartLine& line) {
  in.field("product_id", line.product_id);
  in.field_or_keep("milli_qty", line.milli_qty);
  in.field("unit_price", line.unit_price);
  in.field_or_keep("discount", line.discount);
  in.field_or_keep("is_loose", line.is_loose);
  in.field("name", line.name);
}

void read_fields(FieldReader& in, PaymentIn& payment) {
  in.field("kind", payment.kind);
  in.field("label", payment.label);
  in.field("amount", payment.amount);
  in.field("tendered", payment.tendered);
  in.field("reference", payment.reference);
  in.field("payment_method_id", payment.payment_method_id);
}

void read_fields(FieldReader& in, CommitInput& input) {
  in.field("lines", input.lines);
  in.field("payments", input.payments);
  in.field("customer_id", input.customer_id);
  in.field("ncf_type", input.ncf_type);
  in.field_or_keep("global_discount_percent", input.global_discount_percent);
  in.field("note", input.note);
  in.field("cash_session_id", input.cash_session_id);
}

namespace {

constexpr const char* kDiscountPermission = "org.sales.discount";
constexpr const char* kCostPermission = "org.products.cost.view";
constexpr const char* kSaleNow =
    "SELECT status, paid_total, due_total FROM pos.sales WHERE id = $1 AND organization_id = $2";

bool asks_for_discount(const CommitInput& input) {
  if (input.global_discount_percent > 0) return true;
  for (const auto& line : input.lines)
    if (line.discount >= 1) return true;
  return false;
}

// Without the discount permission the quote is priced as if no discount had
// been typed; checkout refuses instead.
Result<json> pos_quote(CallContext& call, std::vector<CartLine> lines, std::optional<double> discount_percent) {
  const Session& session = call.user();
  bool may_discount = session.has_permission(kDiscountPermission);
  double percent = may_discount && discount_percent ? *discount_percent : 0;
  if (!may_discount)
    for (auto& line : lines) line.discount = 0;
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto quote = price_lines(tx, lines, session.org_id, session.store_id, percent, session.locale);
    if (!quote) return std::unexpected(quote.error());
    return quote_json(*quote, session.has_permission(kCostPermission));
  });
}

// What a sale's key recorded, from its answer: the sale's number, the money
// handed over and the change given.
std::string recorded_sale_words(pqxx::transaction_base&, const RecordedAttempt& recorded, std::string_view locale) {
  const json& sale = recorded.answer;
  const auto change = sale["change_due"].get<std::int64_t>();
  return i18n::t_with(locale, "sales.attempt_recorded",
                      {{"number", reports::sale_number_text(sale["number"].get<std::int64_t>())},
                       {"received", format_money(sale["paid_total"].get<std::int64_t>() + change)},
                       {"change", format_money(change)}});
}

// A sale's stored answer as the sale stands now: voided since, or settled
// since, it says so (a till that lost the first answer must not print a
// voided sale as sold).
Result<json> sale_as_it_stands(pqxx::transaction_base& tx, const RecordedAttempt& recorded) {
  json sale = recorded.answer;
  auto now = tx.exec_params(kSaleNow, sale["id"].get<std::int64_t>(), recorded.org_id);
  if (now.empty()) return sale;
  sale["status"] = now[0]["status"].as<std::string>();
  sale["paid_total"] = to_cents(now[0]["paid_total"].c_str());
  sale["due_total"] = to_cents(now[0]["due_total"].c_str());
  return sale;
}

// All of the sale commits, or nothing: the transaction is dropped uncommitted
// on any error.
Result<json> pos_checkout(WriteCall& call, CommitInput input) {
  const Session& session = call.user();
  if (asks_for_discount(input) && !session.has_permission(kDiscountPermission))
    return std::unexpected(i18n::user_error(session.locale, "common.forbidden"));
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto sale = checkout_tx(tx, input, actor_of(session));  // a copy: a broken try runs again
    if (!sale) return std::unexpected(sale.error());
    return to_json(*sale);
  });
}

}  // namespace

void register_pos_commands(CommandTable& table) {
  table.add({.name = "pos_quote", .guard = Guard::permission("org.sales.create"), .write = Write::none()},
            {"lines", "discountPercent"}, pos_quote);
  // The drawer is not compared: the cashier's own open one replaces it.
  table.add({.name = "pos_checkout",
             .guard = Guard::permission("org.sales.create"),
             .write = Write::keyed({.key = "/input/attempt_key",
                                    .not_compared = {"/input/cash_session_id"},
                                    .words = recorded_sale_words,
                                    .as_it_stands = sale_as_it_stands})},
            {"input"}, pos_checkout);
}

}  // namespace kv::commands
