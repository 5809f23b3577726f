/*
 * Builds one test business and the sample arguments used to call every command against it.
 * build_tenant first inserts the business's rows as the superuser. It then signs in as the owner
 * and makes a drawer, a cash sale, a credit sale and an open count through the real commands,
 * keeping every id in TenantRows. command_samples turns those ids into one or more argument sets
 * per command, so it needs a finished TenantRows. When `own` is given, only the customer checkout
 * mixes in the caller's own product and payment method. sign_in_owner's permission list is read
 * from the database once per process and reused.
 */
#include "support/command_samples.hpp"

#include <pqxx/pqxx>

#include "support/commands.hpp"
#include "support/fixtures.hpp"

namespace kv::test {

namespace {

// Read once: the permission list is part of the schema's seed.
const std::vector<std::string>& every_permission() {
  // The cache counts as filled only once it holds a key, so if the query returns no rows, every
  // call queries again and returns the empty list.
  static std::vector<std::string> keys;
  if (!keys.empty()) return keys;
  AdminDb db;
  for (const auto& row : db.exec("SELECT key FROM core.permissions ORDER BY key"))
    keys.push_back(row[0].as<std::string>());
  return keys;
}

// Tendered equals the amount, so the payment is exact and no change is due; amounts are in
// hundredths, so 11800 is 118.00.
json cash_payment(std::int64_t method, std::int64_t amount) {
  return json{{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", amount}, {"tendered", amount},
              {"reference", nullptr}, {"payment_method_id", method}};
}

}  // namespace

// The display names repeat the marker exactly as build_tenant writes them, so the session's texts
// match the rows. The permissions are every key in core.permissions, not just those of the owner
// role.
void sign_in_owner(const TenantRows& r) {
  sign_in({.user = r.user,
           .org = r.org,
           .store = r.store,
           .permissions = every_permission(),
           .name = "Dueño " + r.marker,
           .email = r.email,
           .org_name = "Negocio " + r.marker,
           .store_name = "Principal " + r.marker});
}

// `slug` makes the email, the SKU and the barcode unique per business; `marker` goes into every
// name and note so other tests can search for it.
TenantRows build_tenant(const std::string& marker, const std::string& slug) {
  TenantRows r;
  r.marker = marker;
  r.email = "dueno@" + slug + ".do";
  // Up to nine digits from the slug's hash follow "746", with no padding: a remainder of 42 gives
  // "74642". The value depends on the standard library's hash, so it is stable only within one
  // build.
  r.barcode = "746" + std::to_string(std::hash<std::string>{}(slug) % 1000000000ull);
  AdminDb db;
  // All superuser inserts go through the one pqxx::work the callback receives, before any command
  // runs as the owner.
  db.write([&](pqxx::work& tx) {
    r.org = insert_business(tx, {.name = "Negocio " + marker, .slug = slug, .rnc = "131000001"});
    r.store = insert_store(tx, {.org = r.org, .name = "Principal " + marker, .code = "PRIN", .is_default = true});
    r.user = insert_user(tx, {.email = r.email, .name = "Dueño " + marker,
                              .password_hash = password_hash_of("clave-de-prueba")});
    r.membership = insert_membership(
        tx, {.org = r.org, .user = r.user, .default_store = r.store, .title = "Dueño " + marker, .role = "owner"});
    r.category = insert_category(tx, {.org = r.org, .name = "Categoría " + marker});
    r.product = insert_product(tx, {.org = r.org, .name = "Producto " + marker, .sku = "SKU-" + slug,
                                    .barcode = r.barcode, .category = r.category, .price = "100.00"});
    // The stock of 50.000 and the INITIAL movement with balance_after 50 agree, so the movement
    // history matches the stock level.
    insert_stock(tx, r.org, r.store, r.product, "50.000");
    tx.exec_params0("INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,"
                    " note) VALUES ($1, $2, $3, 'INITIAL', 50, 50, $4)",
                    r.org, r.store, r.product, "Apertura " + marker);
    // Only the cash method's id is kept; the credit method is created but later payments never
    // name it by id.
    r.cash = insert_payment_method(tx, {.org = r.org, .key = "cash", .name = "Efectivo " + marker, .kind = "CASH"});
    insert_payment_method(tx, {.org = r.org, .key = "credit", .name = "Crédito " + marker, .kind = "CREDIT"});
    r.customer = insert_customer(tx, {.org = r.org, .name = "Cliente " + marker, .doc_type = "CEDULA",
                                      .doc_number = "00100000011", .address = "Calle " + marker});
    // A credit limit of 1000000 leaves room for the 10000 credit sale built below.
    tx.exec_params0("UPDATE pos.customers SET credit_limit = 1000000, notes = $2 WHERE id = $1", r.customer,
                    "Nota " + marker);
    // A B02 range from 1 to 1000 lets the cash checkout below, which asks for ncf_type B02, be
    // given a fiscal number.
    r.ncf = tx.exec_params1("INSERT INTO pos.ncf_sequences (organization_id, ncf_type, range_start, range_end)"
                            " VALUES ($1, 'B02', 1, 1000) RETURNING id", r.org)[0].as<std::int64_t>();
    // The shared cashier role (organization_id NULL), not one of this business's own, is the role
    // the user_save samples assign.
    r.role = tx.exec1("SELECT id FROM core.roles WHERE key = 'cashier' AND organization_id IS NULL")[0]
                 .as<std::int64_t>();
    return 0;
  });

  // Sign-in must follow the inserts: the following commands run as this user, in this organization
  // and store.
  sign_in_owner(r);
  // cash_open answers with the bare drawer id; 50000 is an opening amount of 500.00.
  r.drawer = call_ok("cash_open", {{"openingAmount", 50000}}).get<std::int64_t>();
  // milli_qty counts thousandths, so 1000 is one unit of the product.
  json line = {{"product_id", r.product}, {"milli_qty", 1000}};
  json sale = {{"lines", json::array({line})}, {"payments", json::array({cash_payment(r.cash, 11800)})},
               {"customer_id", nullptr}, {"ncf_type", "B02"}, {"note", "Venta " + marker}};
  r.sale = call_ok("pos_checkout", {{"input", sale}})["id"].get<std::int64_t>();
  // Credit is what stays owed: the whole 100.00, no more.
  sale["payments"] = json::array({json{{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", 10000},
                                       {"tendered", nullptr}, {"reference", nullptr}, {"payment_method_id", nullptr}}});
  // A customer is named so the debt has someone to stand against, and the fiscal type is cleared.
  sale["customer_id"] = r.customer;
  sale["ncf_type"] = nullptr;
  r.credit_sale = call_ok("pos_checkout", {{"input", sale}})["id"].get<std::int64_t>();
  // count_create answers with the new count's bare id.
  r.count = call_ok("count_create").get<std::int64_t>();
  // The count's first item gives the line id that the count_save sample fills in with a counted
  // quantity of 5000.
  r.count_line = call_ok("count_get", {{"id", r.count}})["items"][0]["id"].get<std::int64_t>();
  return r;
}

// These five commands log out, log in again, or rewrite the signed-in user's locale, profile or
// password; any other name answers false.
bool changes_the_session(const std::string& command) {
  return command == "auth_logout" || command == "auth_login" || command == "app_set_locale" ||
         command == "profile_update" || command == "profile_password";
}

// Every id the samples name comes from `r`, except where `own` replaces the product and cash
// method in the customer checkout.
std::vector<CommandSample> command_samples(const TenantRows& r, const TenantRows* own) {
  // A JSON null shared by every optional field in the samples.
  const json null;
  json line = {{"product_id", r.product}, {"milli_qty", 1000}, {"unit_price", null}, {"discount", 0},
               {"is_loose", false}};
  json checkout = {{"lines", json::array({line})}, {"payments", json::array({cash_payment(r.cash, 11800)})},
                   {"customer_id", null}, {"ncf_type", null}, {"global_discount_percent", 0}, {"note", "nota"},
                   {"cash_session_id", null}};
  // Starts as a copy of the plain checkout. With `own`, the line and the payment use the caller's
  // own product and cash method, while the customer belongs to `r`. Without `own`, every id comes
  // from `r`.
  json on_customer = checkout;
  // Selling one's own product to the named business's customer.
  on_customer["lines"][0]["product_id"] = own ? own->product : r.product;
  on_customer["payments"][0]["payment_method_id"] = own ? own->cash : r.cash;
  on_customer["customer_id"] = r.customer;
  // One payment of 100, which is 1.00, used by customer_payment and sale_settle; `id` is the
  // customer or the sale.
  auto payment_args = [&](std::int64_t id) {
    return json{{"id", id}, {"amount", 100}, {"kind", "CASH"}, {"label", "Efectivo"}, {"reference", null}};
  };
  // The writes a till repeats, with the key of their attempt (one per command).
  auto keyed = [](json args, const char* key) {
    if (args.contains("input")) args["input"]["attempt_key"] = key;
    else args["attemptKey"] = key;
    return args;
  };
  // Each entry is command, arguments, then names_a_row and nothing_found_ok, which default to
  // false when left out. Each repeated write appears twice: once without a key, so send_command's
  // Keys::Fresh adds one, and once through `keyed` with a fixed key. The setup, settings and
  // data-mode samples name no row, so they carry no flags.
  return {
      {"app_setup_business",
       {{"input", {{"name", "Otro negocio"}, {"owner_name", "Ana"}, {"owner_email", "ana@otro.do"},
                   {"password", "clave-larga-1"}, {"rnc", null}, {"phone", null}, {"business_type", "colmado"},
                   {"locale", "es"}, {"fiscal_enabled", false}}}}},
      {"app_status", json::object()},
      {"attempt_status", {{"attemptKey", "5a0e2c71-8d3b-4f6a-9e12-0c4b7d9f1a06"}}},
      {"app_set_locale", {{"locale", "es"}}},
      {"auth_login", {{"email", r.email}, {"password", "no-es-la-clave"}}},
      {"auth_logout", json::object()},
      {"auth_session", json::object()},
      {"cash_open", {{"openingAmount", 100}}},
      {"cash_status", json::object()},
      {"cash_close", {{"id", r.drawer}, {"countedAmount", 0}, {"note", "cierre"}}, true},
      {"cash_close", keyed({{"id", r.drawer}, {"countedAmount", 0}, {"note", "cierre"}},
                           "5a0e2c71-8d3b-4f6a-9e12-0c4b7d9f1a01"), true},
      {"products_list", {{"q", null}, {"categoryId", null}, {"low", null}, {"page", null}}},
      {"products_list", {{"q", null}, {"categoryId", r.category}, {"low", true}, {"page", 1}}},
      {"product_get", {{"id", r.product}}, true},
      {"product_save",
       {{"input", {{"id", r.product}, {"name", "Cambiado"}, {"description", null}, {"sku", null}, {"barcode", null},
                   {"unit", "UND"}, {"price", 100}, {"tax_rate", 18}, {"category_id", null}}}}, true},
      {"product_save",
       {{"input", {{"id", null}, {"name", "Nuevo"}, {"description", null}, {"sku", null}, {"barcode", null},
                   {"unit", "UND"}, {"price", 100}, {"tax_rate", 18}, {"category_id", r.category}}}}, true},
      {"product_delete", {{"id", r.product}}, true},
      {"categories_list", json::object()},
      {"category_save", {{"input", {{"id", r.category}, {"name", "Cambiada"}, {"color", "#112233"}}}}, true},
      {"category_delete", {{"id", r.category}}, true},
      {"counts_list", json::object()},
      {"count_create", json::object()},
      {"count_get", {{"id", r.count}}, true},
      {"count_save", {{"id", r.count}, {"counted", json::array({json::array({r.count_line, 5000})})}}, true},
      {"count_apply", {{"id", r.count}}, true},
      {"customers_list", {{"q", null}, {"balance", null}, {"page", null}}},
      {"customers_list", {{"q", null}, {"balance", true}, {"page", 1}}},
      {"customer_get", {{"id", r.customer}}, true},
      {"customer_save",
       {{"input", {{"id", r.customer}, {"name", "Cambiado"}, {"doc_type", "NONE"}, {"doc_number", null},
                   {"phone", null}, {"email", null}, {"address", null}, {"notes", null}}}}, true},
      {"customer_delete", {{"id", r.customer}}, true},
      {"customer_payment", payment_args(r.customer), true},
      {"customer_payment", keyed(payment_args(r.customer), "5a0e2c71-8d3b-4f6a-9e12-0c4b7d9f1a02"), true},
      {"receivables", json::object()},
      {"receivables", {{"first", 60}, {"afterAt", 1767225600000000}, {"afterId", r.customer}}},
      {"dashboard_stats", json::object()},
      {"ncf_list", json::object()},
      {"ncf_save",
       {{"input", {{"id", r.ncf}, {"store_id", null}, {"ncf_type", "B02"}, {"range_start", 1}, {"range_end", 2000},
                   {"next_number", 1}, {"expires_at", null}}}}, true},
      {"ncf_save",
       {{"input", {{"id", null}, {"store_id", r.store}, {"ncf_type", "B01"}, {"range_start", 1}, {"range_end", 500},
                   {"next_number", 1}, {"expires_at", null}}}}, true},
      {"ncf_delete", {{"id", r.ncf}}, true},
      {"inventory_list", {{"filter", null}, {"q", null}, {"first", null}}},
      {"inventory_movements", {{"preset", null}, {"from", null}, {"to", null}, {"productId", null}}},
      {"inventory_movements", {{"preset", null}, {"from", null}, {"to", null}, {"productId", r.product}}},
      {"inventory_movements", {{"preset", "year"}, {"productId", null}, {"first", 1}, {"afterId", null}}},
      {"inventory_products", json::object()},
      {"catalogue_figures", {{"categoryId", r.category}}},
      {"catalogue_figures", {{"categoryId", null}}},
      {"customer_limits", json::object()},
      {"stock_deliveries", {{"productId", r.product}}},
      {"inventory_move", {{"input", {{"product_id", r.product}, {"kind", "IN"}, {"milli_qty", 1000}, {"note", null}}}},
       true},
      {"global_search", {{"q", r.marker.substr(0, 4)}}},
      {"profile_get", json::object()},
      {"profile_update", {{"name", "Nombre"}, {"locale", "es"}, {"phone", null}}},
      {"profile_password", {{"current", "no-es-la-clave"}, {"new", "otra-clave-larga"}}},
      {"pos_quote", {{"lines", json::array({line})}, {"discountPercent", 0}}, true, true},
      {"pos_checkout", {{"input", checkout}}, true},
      {"pos_checkout", {{"input", on_customer}}, true},
      {"pos_checkout", keyed({{"input", checkout}}, "5a0e2c71-8d3b-4f6a-9e12-0c4b7d9f1a03"), true},
      {"pos_bootstrap", json::object()},
      {"pos_search", {{"q", r.marker.substr(0, 4)}, {"categoryId", null}}},
      {"pos_search", {{"q", ""}, {"categoryId", r.category}}},
      {"pos_scan", {{"code", r.barcode}}, true, true},
      {"pos_customers", {{"q", r.marker.substr(0, 4)}}},
      {"sale_get", {{"id", r.sale}}, true},
      {"sale_void", {{"id", r.sale}, {"reason", "Anulada"}}, true},
      {"sale_void", keyed({{"id", r.sale}, {"reason", "Anulada"}}, "5a0e2c71-8d3b-4f6a-9e12-0c4b7d9f1a04"), true},
      {"sale_settle", payment_args(r.credit_sale), true},
      {"sale_settle", keyed(payment_args(r.credit_sale), "5a0e2c71-8d3b-4f6a-9e12-0c4b7d9f1a05"), true},
      {"sales_list", {{"q", null}, {"status", null}, {"from", null}, {"to", null}, {"page", null}}},
      {"daily_report", {{"date", null}}},
      {"users_list", json::object()},
      {"user_save",
       {{"input", {{"membership_id", r.membership}, {"name", "Cambiado"}, {"email", r.email}, {"password", null},
                   {"title", null}, {"default_store_id", null}, {"is_active", true},
                   {"roles", json::array({r.role})}}}}, true},
      {"user_save",
       {{"input", {{"membership_id", null}, {"name", "Nuevo"}, {"email", "nuevo@otro.do"}, {"password", "clave-larga-2"},
                   {"title", null}, {"default_store_id", r.store}, {"is_active", true},
                   {"roles", json::array({r.role})}}}}, true},
      {"user_toggle", {{"membershipId", r.membership}}, true},
      {"settings_get", json::object()},
      {"settings_defaults", json::object()},
      {"settings_save",
       // The caller's own business: no text of the named one goes into it.
       {{"input", {{"name", "Negocio guardado"}, {"rnc", "131000001"}, {"business_type", null}, {"phone", null},
                   {"email", null}, {"address", null}, {"currency", "DOP"}, {"tax_name", "ITBIS"},
                   {"tax_rate", 18}, {"tax_included", true}, {"receipt_footer", null}, {"receipt_size", "80mm"},
                   {"low_stock_alerts", true}, {"allow_negative_stock", true}, {"fiscal_enabled", true}}}}},
      {"stores_list", json::object()},
      {"store_save",
       {{"input", {{"id", r.store}, {"name", "Cambiada"}, {"code", "PRIN"}, {"kind", null}, {"address", null},
                   {"phone", null}, {"is_active", true}}}}, true},
      {"payment_methods_list", json::object()},
      {"payment_kinds", json::object()},
      {"payment_method_save",
       {{"input", {{"id", r.cash}, {"name", "Cambiado"}, {"kind", "CASH"}, {"requires_reference", false},
                   {"is_active", true}, {"sort", 0}}}}, true},
      {"audit_list", {{"page", null}}},
      {"data_info", json::object()},
      // A closed port: the test fails, and nothing is saved.
      {"data_test_connection",
       {{"input", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "kestrova"}, {"user", "kv"},
                   {"password", "x"}, {"admin_user", null}, {"admin_password", null}}}}},
      {"data_save_mode",
       {{"mode", "server"},
        {"conn", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "kestrova"}, {"user", "kv"}, {"password", "x"},
                  {"admin_user", null}, {"admin_password", null}}},
        {"cloudUrl", null}}},
      {"backup_now", {{"path", "/sin-carpeta-kestrova/copia.backup"}}},
      {"app_restart", json::object()},
      {"data_use_embedded", json::object()},
      {"app_retry_start", json::object()},
      {"report_catalogue", json::object()},
      {"report_run", {{"key", "sales"}, {"preset", "month"}, {"from", null}, {"to", null}, {"allStores", null}, {"first", null}}},
      {"report_run", {{"key", "inventory"}, {"preset", "year"}, {"from", null}, {"to", null}, {"allStores", true}}},
      {"report_run", {{"key", "receivables"}, {"first", 60}, {"afterAt", 1767225600000000}, {"afterId", r.customer}}},
      {"report_excel",
       {{"key", "sales"}, {"preset", "month"}, {"from", null}, {"to", null}, {"allStores", null},
        {"path", "/sin-carpeta-kestrova/informe.xlsx"}}},
  };
}

}  // namespace kv::test
