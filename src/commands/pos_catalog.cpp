// What the sale screen reads: its start-up data, and products found by
// search or scan. Nothing here writes.
#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/business_settings.hpp"
#include "services/cash_session.hpp"
#include "services/customer_search.hpp"
#include "services/fiscal_buyer.hpp"
#include "services/product_search.hpp"

namespace kv::commands {

namespace {

// The most products one search answers with; the start-up list uses the same cap.
constexpr std::int64_t kProductLimit = 60;

constexpr const char* kActiveCategories =
    "SELECT id, name, color FROM pos.categories WHERE organization_id = $1 AND is_active ORDER BY sort, name";

// Only active methods are offered, in the business's chosen order and then by name;
// `requires_reference` and `opens_drawer` go to the till as they are stored.
constexpr const char* kActiveMethods =
    "SELECT id, name, kind, requires_reference, opens_drawer FROM pos.payment_methods\n"
    " WHERE organization_id = $1 AND is_active ORDER BY sort, name";

// The start-up customer list: active customers of the whole business, by name, cut at 500; the
// till's typed search reaches the rest.
constexpr const char* kActiveCustomers =
    "SELECT c.id, c.name, c.doc_number, c.balance, " KV_CUSTOMER_HAS_TAX_ID " AS tax_id FROM pos.customers c\n"
    " WHERE c.organization_id = $1 AND c.is_active ORDER BY c.name LIMIT 500";

// The till's customer field: active customers of the whole business matching
// the text typed, first by name, through the customers' search indexes.
constexpr std::int64_t kCustomerMatches = 8;
// $1 business, $2 the text typed, $3 its document form, $4 the limit (kCustomerMatches, so at most
// 8 rows).
constexpr const char* kMatchingCustomers =
    "SELECT c.id, c.name, c.doc_number, c.balance, " KV_CUSTOMER_HAS_TAX_ID " AS tax_id FROM pos.customers c\n"
    " WHERE c.organization_id = $1 AND c.is_active AND " KV_CUSTOMER_FIRST_IDS("false", "true", "false", "$4", "0")
    "\n ORDER BY c.name, c.id LIMIT $4";

// Sequences of this store and those with no store; `remaining` counts the numbers still to give,
// so a range ending at 100 with 96 next leaves 5, and one with 101 next leaves 0.
constexpr const char* kNcfTypes =
    "SELECT ncf_type, range_end - next_number + 1 AS remaining FROM pos.ncf_sequences\n"
    " WHERE organization_id = $1 AND is_active AND (store_id = $2 OR store_id IS NULL) ORDER BY ncf_type";

json products_json(const std::vector<PosProduct>& products) {
  json out = json::array();
  for (const auto& p : products) out.push_back(pos_product_json(p));
  return out;
}

// The search text goes to the product search as typed, untrimmed; a category narrows it when
// given.
Result<json> pos_search(CallContext& call, std::string q, std::optional<std::int64_t> category_id) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto found = search_pos_products(tx, session.org_id, session.store_id, q, category_id, kProductLimit);
    if (!found) return std::unexpected(found.error());
    return products_json(*found);
  });
}

// A blank code answers null without touching the database.
Result<json> pos_scan(CallContext& call, std::string code) {
  const Session& session = call.user();
  std::string trimmed = trim(code);
  if (trimmed.empty()) return json(nullptr);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto found = scan_pos_product(tx, session.org_id, session.store_id, trimmed);
    if (!found) return std::unexpected(found.error());
    // The scan answers a product, or null when the code matched none; a failed query is passed up
    // as the error.
    return *found ? pos_product_json(**found) : json(nullptr);
  });
}

// ---- start-up data ------------------------------------------------------------

// Keys in ascending order (generic objects).
json categories_json(pqxx::transaction_base& tx, std::int64_t org_id) {
  json out = json::array();
  for (const auto& row : tx.exec_params(kActiveCategories, org_id)) {
    json c = json::object();
    c["color"] = row["color"].as<std::string>();
    c["id"] = row["id"].as<std::int64_t>();
    c["name"] = row["name"].as<std::string>();
    out.push_back(std::move(c));
  }
  return out;
}

json methods_json(pqxx::transaction_base& tx, std::int64_t org_id) {
  json out = json::array();
  for (const auto& row : tx.exec_params(kActiveMethods, org_id)) {
    json m = json::object();
    m["id"] = row["id"].as<std::int64_t>();
    m["name"] = row["name"].as<std::string>();
    m["kind"] = row["kind"].as<std::string>();
    m["requires_reference"] = row["requires_reference"].as<bool>();
    m["opens_drawer"] = row["opens_drawer"].as<bool>();
    out.push_back(std::move(m));
  }
  return out;
}

// One shape for both customer lists, so the start-up list and the typed search show their
// customers alike; `tax_id` is the schema's own test of whether the customer carries a tax id.
json till_customer_json(const pqxx::row& row) {
  json c = json::object();
  c["id"] = row["id"].as<std::int64_t>();
  c["name"] = row["name"].as<std::string>();
  c["doc_number"] = json_or_null(db::optional_text(row["doc_number"]));
  c["balance"] = to_cents(row["balance"].c_str());
  c["tax_id"] = row["tax_id"].as<bool>();
  return c;
}

json customers_json(pqxx::transaction_base& tx, std::int64_t org_id) {
  json out = json::array();
  for (const auto& row : tx.exec_params(kActiveCustomers, org_id)) out.push_back(till_customer_json(row));
  return out;
}

// A name in part, or a document as printed (dashes and spaces or not); blank
// text finds nobody without asking the database.
Result<json> pos_customers(CallContext& call, std::string q) {
  const Session& session = call.user();
  std::string text = trim(q);
  if (text.empty()) return json::array();
  // The text goes both as typed and in its document form, so a document typed with dashes or
  // spaces still matches.
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json out = json::array();
    for (const auto& row :
         tx.exec_params(kMatchingCustomers, session.org_id, text, searched_document(text), kCustomerMatches))
      out.push_back(till_customer_json(row));
    return out;
  });
}

// Offered only when fiscal numbering is on; exhausted and expired sequences
// are listed too.
json ncf_types_json(pqxx::transaction_base& tx, const Session& session) {
  json out = json::array();
  // Fiscal numbering is read from the settings the session carries, not from the database, so with
  // it off the query is never run and the list is empty.
  if (!read_business_settings(session.settings).fiscal_enabled) return out;
  for (const auto& row : tx.exec_params(kNcfTypes, session.org_id, session.store_id)) {
    json n = json::object();
    std::string type = row["ncf_type"].as<std::string>();
    // Whether a type credits the buyer is worked out from its code alone, not read from the row.
    n["credits_buyer"] = ncf_credits_buyer(type);
    n["ncf_type"] = type;
    n["remaining"] = row["remaining"].as<std::int64_t>();
    out.push_back(std::move(n));
  }
  return out;
}

// All start-up data is read in one read-only transaction, so the lists agree with each other; a
// failed product search fails the whole answer.
Result<json> pos_bootstrap(CallContext& call) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json out = json::object();
    out["categories"] = categories_json(tx, session.org_id);
    // The same search pos_search runs, with blank text and no category.
    auto products = search_pos_products(tx, session.org_id, session.store_id, "", std::nullopt, kProductLimit);
    if (!products) return std::unexpected(products.error());
    out["products"] = products_json(*products);
    out["methods"] = methods_json(tx, session.org_id);
    out["customers"] = customers_json(tx, session.org_id);
    out["ncf_types"] = ncf_types_json(tx, session);
    // True only when this user has a drawer open in this store; another cashier's open drawer does
    // not count.
    out["cash_open"] = find_open_cash_session(tx, session.org_id, session.store_id, session.user_id).has_value();
    out["can_open_cash"] = session.has_permission("org.cash.manage");
    out["can_discount"] = session.has_permission("org.sales.discount");
    // The settings are read from the session a second time here for the tax name, which is
    // independent of fiscal numbering.
    out["tax_name"] = read_business_settings(session.settings).tax_name;
    return out;
  });
}

}  // namespace

// Every row needs the permission to create sales; the ones marked as searches are wrapped so that
// a call overtaken by a newer turn answers as superseded rather than with its cancelled query's
// error.
void register_pos_catalog_commands(CommandTable& table) {
  table.add({.name = "pos_bootstrap", .guard = Guard::permission("org.sales.create"), .write = Write::none()}, {},
            pos_bootstrap);
  table.add({.name = "pos_search", .guard = Guard::permission("org.sales.create"), .write = Write::none(), .search = true},
            {"q", "categoryId"}, pos_search);
  table.add({.name = "pos_scan", .guard = Guard::permission("org.sales.create"), .write = Write::none()}, {"code"},
            pos_scan);
  table.add({.name = "pos_customers", .guard = Guard::permission("org.sales.create"), .write = Write::none(), .search = true},
            {"q"},
            pos_customers);
}

}  // namespace kv::commands
