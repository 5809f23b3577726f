// What every signed-in user may do whatever their role: search the business
// at once (products, sales, customers, each only when the role may see it),
// and keep their own profile and password.
#include <cstdint>
#include <optional>
#include <string>

#include <pqxx/nontransaction>

#include "commands/registry.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/customer_search.hpp"
#include "services/password.hpp"
#include "services/product_search.hpp"
#include "services/provision.hpp"
#include "services/sale.hpp"
#include "services/sales_search.hpp"
#include "services/session_load.hpp"

namespace kv::commands {
namespace {

// Each kind of result is cut to this many.
constexpr std::int64_t kSearchLimit = 20;

// $1 store, $2 business, $3 the text, $4 the limit.
const std::string kSearchProducts =
    "SELECT p.id, p.name, p.sku, p.barcode, p.price, COALESCE(st.quantity, 0) AS stock FROM pos.products p "
    "LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $1 WHERE p.organization_id = $2 "
    "AND p.id = ANY(ARRAY(SELECT pos.catalogue_first_ids($3, false, false, $4::int))) ORDER BY p.name, p.id LIMIT $4";
// The schema's id function finds the sales through their indexes; equal times
// are ordered by id, so a repeated search lists the same way.
constexpr const char* kSearchSalesWhere =
    " WHERE s.id = ANY(ARRAY(SELECT pos.search_sale_ids($2, $3, $4))) AND s.organization_id = $1 "
    "ORDER BY s.sold_at DESC, s.id DESC LIMIT $4";
// $1 business, $2/$3 the text and its document form, $4 the limit.
constexpr const char* kSearchCustomers =
    "SELECT c.id, c.name, c.phone, c.doc_number, c.balance FROM pos.customers c WHERE c.organization_id = $1 AND "
    KV_CUSTOMER_FIRST_IDS("false", "false", "false", "$4", "0") " ORDER BY c.name, c.id LIMIT $4";

constexpr const char* kProfileOfUser = "SELECT name, email, phone, locale FROM core.users WHERE id = $1";
constexpr const char* kUpdateProfile =
    "UPDATE core.users SET name = $1, locale = $2, phone = $3, updated_at = now() WHERE id = $4";
constexpr const char* kPasswordHashOfUser = "SELECT password_hash FROM core.users WHERE id = $1";
constexpr const char* kUpdatePassword =
    "UPDATE core.users SET password_hash = $1, must_change_password = false, password_changed_at = now() WHERE id = "
    "$2";

// The profile form's bounds, so no stored text grows without limit.
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxPhoneChars = 40;

// ---- global_search ------------------------------------------------------------

// Entries built key by key carry their keys in byte order.
json product_entry(const pqxx::row& row) {
  json out = json::object();
  out["barcode"] = json_or_null(db::optional_text(row["barcode"]));
  out["id"] = row["id"].as<std::int64_t>();
  out["name"] = row["name"].as<std::string>();
  out["price"] = to_cents(row["price"].c_str());
  out["sku"] = json_or_null(db::optional_text(row["sku"]));
  out["stock"] = to_thousandths(row["stock"].c_str());
  return out;
}

json customer_entry(const pqxx::row& row) {
  json out = json::object();
  out["balance"] = to_cents(row["balance"].c_str());
  out["doc_number"] = json_or_null(db::optional_text(row["doc_number"]));
  out["id"] = row["id"].as<std::int64_t>();
  out["name"] = row["name"].as<std::string>();
  out["phone"] = json_or_null(db::optional_text(row["phone"]));
  return out;
}

json search_results(std::string q, json products, json sales, json customers) {
  json out = json::object();
  out["q"] = std::move(q);
  out["products"] = std::move(products);
  out["sales"] = std::move(sales);
  out["customers"] = std::move(customers);
  return out;
}

// "%" and "_" typed by the user stay wildcards.
Result<json> global_search(CallContext& call, std::string q) {
  const Session& session = call.user();
  std::string text = trim(q);
  if (text.empty()) return search_results("", json::array(), json::array(), json::array());
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json products = json::array();
    if (session.has_permission("org.products.view"))
      for (const auto& row : tx.exec_params(kSearchProducts, session.store_id, session.org_id, text, kSearchLimit))
        products.push_back(product_entry(row));
    json sales = json::array();
    if (session.has_permission("org.sales.view"))
      sales = sale_rows_with_store_json(tx.exec_params(naming_store(std::string(SALE_SELECT) + kSearchSalesWhere),
                                                       session.org_id, text, digits_number(text), kSearchLimit));
    json customers = json::array();
    if (session.has_permission("org.customers.view"))
      for (const auto& row :
           tx.exec_params(kSearchCustomers, session.org_id, text, searched_document(text), kSearchLimit))
        customers.push_back(customer_entry(row));
    return search_results(text, std::move(products), std::move(sales), std::move(customers));
  });
}

// ---- profile --------------------------------------------------------------------

// The stored profile, which the session does not carry whole (the phone).
Result<json> profile_get(CallContext& call) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto row = tx.exec_params1(kProfileOfUser, session.user_id);
    json out = json::object();
    out["name"] = row["name"].as<std::string>();
    out["email"] = row["email"].as<std::string>();
    out["phone"] = json_or_null(db::optional_text(row["phone"]));
    out["locale"] = row["locale"].as<std::string>();
    return out;
  });
}

Result<json> profile_update(WriteCall& call, std::string name, std::string locale,
                            std::optional<std::string> phone) {
  const Session& session = call.user();
  std::string clean_name = trim(name);
  if (clean_name.empty()) return std::unexpected(i18n::user_error(session.locale, "validation.required"));
  if (char_count(clean_name) > kMaxNameChars) return std::unexpected(i18n::too_long(session.locale, kMaxNameChars));
  std::optional<std::string> clean_phone = opt_trimmed(phone);
  if (clean_phone && char_count(*clean_phone) > kMaxPhoneChars)
    return std::unexpected(i18n::too_long(session.locale, kMaxPhoneChars));
  std::string lang = normalise_locale(locale);

  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    tx.exec_params0(kUpdateProfile, clean_name, lang, clean_phone, session.user_id);
    return json(nullptr);
  });
}

// Once the profile is committed (its connection home again: the rebuild
// takes its own), the answer is the session as it now reads.
Result<json> session_with_saved_profile(CallContext& call, Result<json> saved) {
  if (!saved) return saved;
  const Session& session = call.user();
  auto reloaded = load_session(*call.pool, session.user_id, session.locale);
  if (!reloaded) return std::unexpected(reloaded.error());
  call.state.set_session(*reloaded);
  return to_json(*reloaded);
}

// Argon2 takes 64 MiB and a noticeable time: both run on the blocking pool.
Result<bool> password_matches(Runtime& runtime, const std::string& password, std::optional<std::string> stored) {
  try {
    return runtime.blocking([password, stored = std::move(stored)] { return verify_password(password, stored); })
        .get();
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e).context("verificando la contraseña"));
  }
}

Result<std::string> new_password_hash(Runtime& runtime, const std::string& password) {
  try {
    return runtime.blocking([password] { return hash_password(password); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e).context("calculando la contraseña"));
  }
}

// The new hash and its audit row commit together: a failed audit leaves the
// old password in place, so the answer never lies about which one works.
Result<json> profile_password(WriteCall& call, std::string current, std::string new_password) {
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto matches =
        password_matches(call.runtime, current, db::optional_text(tx.exec_params1(kPasswordHashOfUser, session.user_id)[0]));
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(i18n::user_error(session.locale, "auth.password_wrong"));
    std::size_t length = char_count(new_password);
    if (length < kMinPasswordChars) return std::unexpected(i18n::user_error(session.locale, "auth.password_min"));
    if (length > kMaxPasswordChars)
      return std::unexpected(AppError::user(
          i18n::t_with(session.locale, "validation.password_max", {{"n", std::to_string(kMaxPasswordChars)}})));
    auto hash = new_password_hash(call.runtime, new_password);
    if (!hash) return std::unexpected(hash.error());
    tx.exec_params0(kUpdatePassword, *hash, session.user_id);
    AuditEvent event{.organization_id = session.org_id,
                     .actor_id = session.user_id,
                     .verb = "user.password_changed",
                     .entity_type = "user",
                     .entity_id = std::to_string(session.user_id)};
    if (auto written = audit_event_tx(tx, event); !written) return std::unexpected(written.error());
    return json(nullptr);
  });
}

}  // namespace

void register_misc_commands(CommandTable& table) {
  table.add({.name = "global_search", .guard = Guard::login(), .write = Write::none(), .search = true}, {"q"},
            global_search);
  table.add({.name = "profile_get", .guard = Guard::login(), .write = Write::none()}, {}, profile_get);
  // Sets the person's own values: a repeat sets the same ones and adds
  // nothing; the session it answers is read after its commit.
  table.add({.name = "profile_update",
             .guard = Guard::login(),
             .write = Write::keyed({.then = session_with_saved_profile})},
            {"name", "locale", "phone"}, profile_update);
  table.add({.name = "profile_password",
             .guard = Guard::login(),
             .write = Write::keyed()},
            {Key::secret("current"), Key::secret("new")}, profile_password);
}

}  // namespace kv::commands
