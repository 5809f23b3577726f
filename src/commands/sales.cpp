// A sale after checkout: its detail and receipt data, voiding it, and
// settling what is still owed on it.
#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "reports/table.hpp"
#include "services/business_settings.hpp"
#include "services/sale_detail.hpp"
#include "services/sale_void.hpp"
#include "services/settlement.hpp"

namespace kv::commands {

namespace {

// Read with exec_params1, so the organization row must exist exactly once; pqxx throws otherwise.
constexpr const char* kSelectOrganization = "SELECT name, rnc, phone, address FROM core.organizations WHERE id = $1";
constexpr const char* kSaleNumber = "SELECT number FROM pos.sales WHERE id = $1 AND organization_id = $2";

// Fills the receipt header: missing RNC, phone or address become JSON null, while tax name and
// footer come from the session's settings rather than the database.
void add_business(json& out, pqxx::transaction_base& tx, const Session& session) {
  auto org = tx.exec_params1(kSelectOrganization, session.org_id);
  out["org_name"] = org["name"].as<std::string>();
  out["org_rnc"] = json_or_null(db::optional_text(org["rnc"]));
  out["org_phone"] = json_or_null(db::optional_text(org["phone"]));
  out["org_address"] = json_or_null(db::optional_text(org["address"]));
  const BusinessSettings settings = read_business_settings(session.settings);
  out["tax_name"] = settings.tax_name;
  out["receipt_footer"] = settings.receipt_footer;
}

// A user who may only sell sees only the sales they made; an unknown id
// answers "not found" to everyone the guard lets in.
Result<json> sale_get(CallContext& call, std::int64_t id) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    // The result separates a failed load (error) from an empty optional (no such sale in this
    // organization).
    auto sale = load_sale_detail(tx, session.org_id, id);
    if (!sale) return std::unexpected(sale.error());
    if (!*sale) return std::unexpected(i18n::user_error(session.locale, "sales.error_not_found"));
    // The owner test runs only after the sale is found, so a create-only user asking for someone
    // else's existing sale gets "forbidden", not "not found".
    if (!session.has_permission("org.sales.view") && (*sale)->user_id != session.user_id)
      return std::unexpected(i18n::user_error(session.locale, "common.forbidden"));
    // Cost figures are included only for holders of org.products.cost.view.
    json out = loaded_sale_json(**sale, session.has_permission("org.products.cost.view"));
    add_business(out, tx, session);
    out["can_void"] = session.has_permission("org.sales.void");
    // What voiding it would hand back, and whether a drawer would record it.
    json void_cash = nullptr;
    // The preview runs only for users who may void, and a preview error fails the whole read; when
    // it finds nothing, void_cash stays null.
    if (out["can_void"].get<bool>()) {
      auto back = preview_cash_hand_back(tx, actor_of(session), id);
      if (!back) return std::unexpected(back.error());
      if (*back) void_cash = to_json(**back);
    }
    out["void_cash"] = std::move(void_cash);
    // Mirrors the guard of sale_settle, which also requires org.sales.create.
    out["can_settle"] = session.has_permission("org.sales.create");
    out["methods"] = settlement_methods(tx, session.org_id);
    return out;
  });
}

// "#00012", the number of the sale a key recorded (its request's "id").
std::string recorded_sale_number(pqxx::transaction_base& tx, const RecordedAttempt& recorded) {
  // The sale is looked up within the recorded attempt's organization, and exec_params1 needs
  // exactly one row, so a recorded id whose sale is gone throws.
  return reports::sale_number_text(
      tx.exec_params1(kSaleNumber, recorded.facts["id"].get<std::int64_t>(), recorded.org_id)[0].as<std::int64_t>());
}

// The returned cash comes from the recorded answer, not the request, so it reports what the first
// void actually handed back.
std::string recorded_void_words(pqxx::transaction_base& tx, const RecordedAttempt& recorded, std::string_view locale) {
  return i18n::t_with(locale, "sales.void_attempt_recorded",
                      {{"number", recorded_sale_number(tx, recorded)},
                       {"returned", format_money(recorded.answer["cash_returned"].get<std::int64_t>())}});
}

// The amount here comes from the recorded request facts, which is why "/amount" is listed among
// sale_settle's facts.
std::string recorded_settle_words(pqxx::transaction_base& tx, const RecordedAttempt& recorded,
                                  std::string_view locale) {
  return i18n::t_with(locale, "sales.settle_attempt_recorded",
                      {{"number", recorded_sale_number(tx, recorded)},
                       {"amount", format_money(recorded.facts["amount"].get<std::int64_t>())}});
}

Result<json> sale_void(WriteCall& call, std::int64_t id, std::string reason) {
  const Session& session = call.user();
  // Spaces alone count as no reason and are refused before any transaction opens; the trimmed text
  // is what gets stored.
  std::string trimmed = trim(reason);
  if (trimmed.empty()) return std::unexpected(i18n::user_error(session.locale, "sales.void_reason"));
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto cash_back = void_sale(tx, actor_of(session), id, trimmed);
    if (!cash_back) return std::unexpected(cash_back.error());
    return to_json(*cash_back);
  });
}

Result<json> sale_settle(WriteCall& call, std::int64_t id, std::int64_t amount, std::string kind, std::string label,
                         std::optional<std::string> reference) {
  const Session& session = call.user();
  // Payment fields are prepared outside the transaction, before any database work.
  const auto payment = prepare_payment_fields(kind, label, reference);
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    // A successful settlement answers null; the client reloads the sale to see its new balance.
    if (auto ok = settle_sale(tx, actor_of(session), id, amount, payment); !ok) return std::unexpected(ok.error());
    return json(nullptr);
  });
}

}  // namespace

void register_sales_commands(CommandTable& table) {
  table.add(
      {.name = "sale_get", .guard = Guard::any_of({"org.sales.view", "org.sales.create"}), .write = Write::none()},
      {"id"}, sale_get);
  // "/id" must stay in facts because recorded_void_words reads facts["id"] to name the sale.
  table.add({.name = "sale_void",
             .guard = Guard::permission("org.sales.void"),
             .write = Write::keyed({.facts = {"/id"}, .words = recorded_void_words})},
            {"id", "reason"}, sale_void);
  // Both "/id" and "/amount" are kept because recorded_settle_words reads each of them.
  table.add({.name = "sale_settle",
             .guard = Guard::permission("org.sales.create"),
             .write = Write::keyed({.facts = {"/id", "/amount"}, .words = recorded_settle_words})},
            {"id", "amount", "kind", "label", "reference"}, sale_settle);
}

}  // namespace kv::commands
