// The command section of the checks: the bodies of the named commands, called
// with the test user's session as the front end reaches them (the guard is
// not exercised, only what each body checks itself).
#include <algorithm>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "commands/registry.hpp"
#include "money/money.hpp"
#include "selfcheck/suite.hpp"
#include "services/inventory.hpp"
#include "services/session_load.hpp"

namespace kv::selfcheck {
namespace {

// Fixed values of the fixtures this section writes.
constexpr const char kCustomerName[] = "Ramón Núñez Peña";
// Lowercase and without accents, unlike the customer name it should find. The customers_list check
// therefore shows that search ignores both case and accents.
constexpr const char kCustomerSearch[] = "ramon";
constexpr const char kCustomerPhone[] = "809-555-0101";
constexpr const char kBusinessPhone[] = "809-555-0100";
// The cashier's login; kRetireCashier renames any earlier user holding it before user_save creates
// it again.
constexpr const char kCashierEmail[] = "cajera.selfcheck@kestrova.invalid";
constexpr const char kCashierPassword[] = "Mulfos!5719";

// A repeated run finds the fixtures of the last one holding the unique SKU,
// barcode, document and login it is about to create again: they step aside
// under names of their own (only ever in the test business).
constexpr const char* kRetireProduct =
    "UPDATE pos.products SET sku = NULL, barcode = NULL, is_active = false, "
    "name = 'Producto de una prueba anterior ' || id WHERE organization_id = $1 AND lower(sku) = 'agua-600'";
// Matches the digits-only form in which the customer fixture's document is saved (see the check in
// customers()), and clears it so customer_save can store it again.
constexpr const char* kRetireCustomer =
    "UPDATE pos.customers SET doc_type = 'NONE', doc_number = NULL, name = 'Cliente de una prueba anterior ' || id "
    "WHERE organization_id = $1 AND doc_number = '00112345678'";
// Renames the key of earlier Cheque methods so the new one can receive the key "cheque" that the
// settings check expects. Rows already renamed are skipped, so their keys stay stable.
constexpr const char* kRetireMethod =
    "UPDATE pos.payment_methods SET is_active = false, key = 'cheque-anterior-' || id "
    "WHERE organization_id = $1 AND name = 'Cheque' AND key NOT LIKE 'cheque-anterior-%'";
// Matched by email alone, across all organizations. The old login is kept but renamed with its id,
// so user_save can reuse the address.
constexpr const char* kRetireCashier =
    "UPDATE core.users SET email = 'cajera.selfcheck.' || id || '@kestrova.invalid' WHERE email = $1";

// Each key gets one report_run in reports(), which expects columns and, for all keys except
// fiscal-607 and receivables, rows.
constexpr std::string_view kReportKeys[] = {"sales",     "sales-detail", "products",        "profit",
                                            "categories", "cashiers",    "payment-methods", "inventory",
                                            "movements", "catalog",      "customers",       "receivables",
                                            "tax",       "fiscal-607"};

// One command body run with the suite's session; its refusal is the error.
class Commands {
 public:
  explicit Commands(SuiteState& suite) : suite_(suite) {}

  // Looks the command up and lets its prepare step parse args; an ArgumentError becomes a user
  // error carrying the command's argument text. It then runs the body with a context built from
  // the suite's state, runtime, pool and a default ShellHooks.
  Result<json> call(std::string_view name, json args, const Session& session) {
    const auto* row = commands::command_table().find(name);
    if (row == nullptr) return std::unexpected(AppError::internal(fmt::format("Command {} not found", name)));
    commands::Body body;
    try {
      body = row->prepare(args);
    } catch (const commands::ArgumentError& e) {
      return std::unexpected(AppError::user(commands::argument_error_text(name, e)));
    }
    commands::CallContext context{name, suite_.state, suite_.runtime, hooks_, session, suite_.pool, nullptr};
    return body(context);
  }
  // Requires suite.session to be set, which command_checks does before any Commands object exists.
  Result<json> call(std::string_view name, json args = json::object()) {
    return call(name, std::move(args), *suite_.session);
  }
  // A call the checks need: its failure ends the suite.
  json ok(std::string_view name, json args = json::object()) {
    auto answer = call(name, std::move(args));
    // The thrown AppError carries the command name as context. command_checks catches it, and the
    // remaining sections do not run.
    if (!answer) throw answer.error().context(std::string(name));
    return std::move(*answer);
  }
  // Any error counts as a refusal; the check does not look at which rule produced it.
  bool refused(std::string_view name, json args) { return !call(name, std::move(args)).has_value(); }

 private:
  SuiteState& suite_;
  ShellHooks hooks_;
};

// Accepts either a bare integer id or an object with an "id" member. Anything else gives 0, which
// the checks read as "not created".
std::int64_t id_of(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return json_id(value).value_or(0);
}

std::int64_t int_member(const json& value, std::string_view key) {
  auto found = value.find(key);
  // A missing or non-integer member reads as 0, so checks such as ">= 0" cannot tell absence from
  // zero.
  return found != value.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

template <class Predicate>
const json* find_in(const json& list, Predicate&& matches) {
  if (!list.is_array()) return nullptr;
  auto found = std::find_if(list.begin(), list.end(), matches);
  return found == list.end() ? nullptr : &*found;
}

std::int64_t stock_of(SuiteState& suite, std::int64_t product_id) {
  // Reads stock straight from the database rather than through a command, under the suite's
  // organization and user.
  auto conn = db::db_conn(*suite.pool, {suite.org_id, suite.user_id, false});
  if (!conn) throw conn.error();
  auto stock = stock_on_hand(conn->get(), suite.store_id, product_id);
  if (!stock) throw stock.error();
  return *stock;
}

// Quantities are in thousandths: 3000 is three units.
json cart_line(std::int64_t product_id, std::int64_t milli_qty) {
  return {{"product_id", product_id}, {"milli_qty", milli_qty}, {"unit_price", nullptr}, {"discount", 0},
          {"is_loose", false}};
}

json cash_payment(std::int64_t amount, std::int64_t tendered) {
  return {{"kind", "CASH"}, {"label", "Efectivo"}, {"amount", amount}, {"tendered", tendered}, {"reference", nullptr}};
}

// Sets no customer, no fiscal document type, no global discount and no note; callers overwrite the
// fields they need.
json checkout_input(json lines, json payments) {
  return {{"lines", std::move(lines)}, {"payments", std::move(payments)}, {"customer_id", nullptr},
          {"ncf_type", nullptr}, {"global_discount_percent", 0}, {"note", nullptr}};
}

// Runs under the platform context in one transaction, so either all four renames apply or none do.
void retire_previous_fixtures(SuiteState& suite) {
  auto conn = db::db_conn(*suite.pool, db::RequestContext::platform());
  if (!conn) throw conn.error();
  pqxx::work tx(conn->get());
  tx.exec_params0(kRetireProduct, suite.org_id);
  tx.exec_params0(kRetireCustomer, suite.org_id);
  tx.exec_params0(kRetireMethod, suite.org_id);
  tx.exec_params0(kRetireCashier, kCashierEmail);
  tx.commit();
}

// Ids created in one section and used by later ones.
struct Carried {
  std::int64_t category_id = 0;
  std::int64_t product_id = 0;
  std::int64_t customer_id = 0;
};

void catalogue(SuiteState& suite, Commands& run, Carried& out) {
  SelfcheckReport& report = suite.report;
  json categories = run.ok("categories_list");
  check_bool(report, "categories_list: 2 iniciales (General, Ofertas)", true, categories.size() >= 2);
  out.category_id = id_of(run.ok("category_save", {{"input",
                                                     {{"id", nullptr},
                                                      {"name", "Bebidas"},
                                                      {"color", "#0d6efd"},
                                                      {"sort", 30},
                                                      {"is_active", true}}}}));
  check_bool(report, "category_save: crea", true, out.category_id > 0);
  // at(0) throws on an empty list, ending the run. The delete check passes whether the first
  // category was deleted or was kept because it has products.
  const json& first = categories.at(0);
  bool deleted = run.call("category_delete", {{"id", id_of(first)}}).has_value();
  check_bool(report, "category_delete: vacía se puede borrar / con productos no", true,
             deleted || int_member(first, "product_count") > 0);

  json product = {{"id", nullptr},          {"name", "Agua Planeta Azul 600ml"},
                  {"description", nullptr}, {"sku", "AGUA-600"},
                  {"barcode", "7460002"},   {"unit", "UND"},
                  {"price", 4500},          {"cost", 2500},
                  {"tax_rate", nullptr},    {"tax_included", true},
                  {"track_stock", true},    {"sells_loose", false},
                  {"is_active", true},      {"category_id", out.category_id},
                  {"min_stock", 6000},      {"initial_stock", 24000}};
  // initial_stock 24000 is 24 units, which stock_of reads back; price 4500 is in cents.
  out.product_id = id_of(run.ok("product_save", {{"input", product}}));
  check_signed(report, "product_save: crea con existencia inicial 24", 24000, stock_of(suite, out.product_id));
  // The lowercase SKU collides with "AGUA-600", which tests that uniqueness ignores case.
  json duplicate = {{"name", "Otro"}, {"sku", "agua-600"}, {"barcode", nullptr}, {"price", 100}, {"cost", 0}};
  check_bool(report, "product_save: SKU duplicado (sin distinguir mayúsculas) rechazado", true,
             run.refused("product_save", {{"input", duplicate}}));
  json fetched = run.ok("product_get", {{"id", out.product_id}});
  check_signed(report, "product_get: precio en centavos", 4500, int_member(fetched, "price"));
  // Saving the fetched record with a new price must return the same id, i.e. act as an update. The
  // new 5000 is the price pos_quote uses below.
  fetched["price"] = 5000;
  check_signed(report, "product_save: actualiza precio (auditado)", out.product_id,
               id_of(run.ok("product_save", {{"input", fetched}})));
  // Exactly one match relies on kRetireProduct having renamed the products of earlier runs to
  // names without "agua".
  check_signed(report, "products_list: busca 'agua'", 1, int_member(run.ok("products_list", {{"q", "agua"}}), "total"));
  check_bool(report, "products_list: filtro bajo mínimo corre", true,
             int_member(run.ok("products_list", {{"low", true}}), "total") >= 0);
  // The category was created in this run, so it should hold only this product.
  check_signed(report, "products_list: filtro por categoría", 1,
               int_member(run.ok("products_list", {{"categoryId", out.category_id}}), "total"));
  // suite.product_id comes from the core checks, not from the product created here.
  check_bool(report, "product_delete: con ventas rechazado", true,
             run.refused("product_delete", {{"id", suite.product_id}}));
}

void point_of_sale(SuiteState& suite, Commands& run, const Carried& carried) {
  SelfcheckReport& report = suite.report;
  json boot = run.ok("pos_bootstrap");
  check_bool(report, "pos_bootstrap: productos", true, boot["products"].size() >= 2);
  check_int(report, "pos_bootstrap: 4 métodos de pago", 4, boot["methods"].size());
  check_bool(report, "pos_bootstrap: tipos NCF (fiscal activo, B02 cargada)", true, !boot["ncf_types"].empty());
  check_int(report, "pos_search: 'cafe' sin acento encuentra 1", 1,
            run.ok("pos_search", {{"q", "cafe"}, {"categoryId", nullptr}}).size());
  check_opt_int(report, "pos_scan: código de barras exacto", carried.product_id,
                json_id(run.ok("pos_scan", {{"code", "7460002"}})));
  // Three units at the updated price: 3 × 5000 = 15000.
  json quote = run.ok("pos_quote", {{"lines", json::array({cart_line(carried.product_id, 3000)})}, {"discountPercent", 0}});
  check_signed(report, "pos_quote: 3 x 50.00", 15000, int_member(quote, "total"));

  // Two units at 5000 come to 10000 due; 20000 handed over leaves 10000 change.
  json payment = cash_payment(10000, 20000);
  payment["payment_method_id"] = id_of(boot["methods"].at(0));
  json input = checkout_input(json::array({cart_line(carried.product_id, 2000)}), json::array({payment}));
  input["note"] = "selfcheck";
  json sale = run.ok("pos_checkout", {{"input", input}});
  std::int64_t sale_id = id_of(sale);
  check_signed(report, "pos_checkout: devuelta 100", 10000, int_member(sale, "change_due"));

  check_bool(report, "sales_list: pagina", true, int_member(run.ok("sales_list"), "total") >= 5);
  // Searches by the new sale's number and expects that sale's id among the hits.
  json by_number = run.ok("sales_list", {{"q", std::to_string(int_member(sale, "number"))}});
  check_bool(report, "sales_list: por número", true,
             find_in(by_number["items"], [&](const json& s) { return id_of(s) == sale_id; }) != nullptr);
  std::string today = business_today();
  json today_list = run.ok("sales_list", {{"from", today}, {"to", today}, {"status", "COMPLETED"}});
  check_bool(report, "sales_list: rango de hoy + estado", true, int_member(today_list, "total") > 0);
  json detail = run.ok("sale_get", {{"id", sale_id}});
  check_bool(report, "sale_get: línea y organización", true,
             detail["items"].size() == 1 && detail.value("org_name", "") == kTestBusinessName);
  json daily = run.ok("daily_report", {{"date", today}});
  check_bool(report, "daily_report: incluye la venta", true,
             find_in(daily["rows"], [&](const json& r) { return id_of(r) == sale_id; }) != nullptr);
  // The sale is voided last, after the list, detail and daily report have seen it as completed.
  run.ok("sale_void", {{"id", sale_id}, {"reason", "prueba"}});
  check_text(report, "sale_void: anulada", "VOIDED", run.ok("sale_get", {{"id", sale_id}}).value("status", ""));
}

void customers(SuiteState& suite, Commands& run, Carried& carried) {
  SelfcheckReport& report = suite.report;
  json customer = {{"id", nullptr},       {"name", kCustomerName},  {"doc_type", "CEDULA"},
                   {"doc_number", "001-1234567-8"}, {"phone", kCustomerPhone}, {"email", nullptr},
                   {"address", nullptr},  {"notes", nullptr},       {"credit_limit", 500000},
                   {"is_active", true}};
  carried.customer_id = id_of(run.ok("customer_save", {{"input", customer}}));
  json card = run.ok("customer_get", {{"id", carried.customer_id}});
  const json& doc = card["customer"]["doc_number"];
  // The fixture's "001-1234567-8" must come back as "00112345678".
  check_opt_text(report, "customer_save: cédula guardada solo con dígitos", std::string("00112345678"),
                 doc.is_string() ? std::optional<std::string>(doc.get<std::string>()) : std::nullopt);
  json duplicate = {{"name", "Otra"}, {"doc_type", "CEDULA"}, {"doc_number", "00112345678"}, {"is_active", true}};
  check_bool(report, "customer_save: documento duplicado rechazado", true,
             run.refused("customer_save", {{"input", duplicate}}));

  // One unit (5000) goes on credit, so due_total should be the whole 5000.
  json credit = checkout_input(json::array({cart_line(carried.product_id, 1000)}),
                               json::array({{{"kind", "CREDIT"}, {"label", "Crédito"}, {"amount", 5000}}}));
  credit["customer_id"] = carried.customer_id;
  check_signed(report, "venta a crédito al cliente nuevo", 5000,
               int_member(run.ok("pos_checkout", {{"input", credit}}), "due_total"));
  json owed = run.ok("receivables");
  check_bool(report, "receivables: el cliente aparece con 50.00", true, find_in(owed["rows"], [&](const json& r) {
               return id_of(r) == carried.customer_id && int_member(r, "due_total") == 5000;
             }) != nullptr);
  // Paying 5000 should settle exactly that one credit sale; check_payment_applied expects (5000,
  // 1).
  json paid = run.ok("customer_payment", {{"id", carried.customer_id},
                                          {"amount", 5000},
                                          {"kind", "CASH"},
                                          {"label", "Efectivo"},
                                          {"reference", nullptr}});
  check_payment_applied(report, {int_member(paid, "allocated"), static_cast<std::int64_t>(paid["sales"].size())});
  check_signed(report, fmt::format("customers_list: '{}' sin acento encuentra", kCustomerSearch), 1,
               int_member(run.ok("customers_list", {{"q", kCustomerSearch}}), "total"));
  check_bool(report, "customer_delete: con ventas rechazado", true,
             run.refused("customer_delete", {{"id", carried.customer_id}}));
}

void cash_drawer(SuiteState& suite, Commands& run, const Carried& carried) {
  SelfcheckReport& report = suite.report;
  json status = run.ok("cash_status");
  // A drawer session left open is closed first, with 0 counted. That way cash_open starts a fresh
  // session and the double-open check is meaningful.
  if (status["open"].is_object())
    run.ok("cash_close", {{"id", id_of(status["open"])}, {"countedAmount", 0}, {"note", nullptr}});
  std::int64_t session_id = id_of(run.ok("cash_open", {{"openingAmount", 100000}}));
  check_bool(report, "cash_open: turno abierto", true, session_id > 0);
  check_bool(report, "cash_open: doble apertura rechazada", true, run.refused("cash_open", {{"openingAmount", 0}}));
  json input = checkout_input(json::array({cart_line(carried.product_id, 1000)}),
                              json::array({cash_payment(5000, 10000)}));
  // One unit (5000) paid with 10000 gives 5000 change.
  check_signed(report, "venta dentro del turno: devuelta 50", 5000,
               int_member(run.ok("pos_checkout", {{"input", input}}), "change_due"));
  // The drawer holds what was handed over less the change given back.
  json open = run.ok("cash_status");
  std::optional<std::int64_t> expected;
  if (open["expected"].is_object()) expected = int_member(open["expected"], "expected");
  // 100000 opening plus 10000 handed over minus 5000 change is 105000.
  check_opt_int(report, "cash_status: esperado = 1000 + 50 − 50", 105000, expected);
  // Counting 99000 against the 105000 expected leaves a difference of −6000, which is read back
  // from the history.
  json closed = run.ok("cash_close", {{"id", session_id}, {"countedAmount", 99000}, {"note", "faltan 10"}});
  check_signed(report, "cash_close: esperado 1000.00", 105000, int_member(closed, "expected"));
  json history = run.ok("cash_status")["history"];
  std::optional<std::int64_t> difference;
  // Takes the first history entry; the check expects it to be this close.
  if (!history.empty() && history[0]["difference"].is_number_integer())
    difference = history[0]["difference"].get<std::int64_t>();
  check_opt_int(report, "cash_status: historial con diferencia −10", -6000, difference);
}

void stock(SuiteState& suite, Commands& run, const Carried& carried) {
  SelfcheckReport& report = suite.report;
  json all = run.ok("inventory_list", {{"filter", nullptr}, {"q", nullptr}});
  check_bool(report, "inventory_list: filas con existencia", true, all["rows"].size() >= 2);
  check_bool(report, "inventory_list: valoración > 0", true, int_member(all["valuation"], "cost_value") > 0);
  // Only checks that the combined filter and search run and return fewer than three rows.
  check_bool(report, "inventory_list: filtro low + búsqueda corre", true,
             run.ok("inventory_list", {{"filter", "low"}, {"q", "agua"}})["rows"].size() < 3);
  // inventory_move may answer with a bare balance or with an object holding a balance member; both
  // forms are read.
  auto move = [&](const char* kind, std::int64_t milli_qty, json note) {
    json input = {{"product_id", carried.product_id}, {"kind", kind}, {"milli_qty", milli_qty}, {"note", note}};
    json balance = run.ok("inventory_move", {{"input", input}});
    return balance.is_number_integer() ? balance.get<std::int64_t>() : int_member(balance, "balance");
  };
  // Earlier sales have changed stock, so the IN only needs a positive balance. ADJUST then sets an
  // absolute 40 units, which must come back as 40000.
  check_bool(report, "inventory_move IN 6: saldo", true, move("IN", 6000, "compra") > 0);
  check_signed(report, "inventory_move ADJUST a 40", 40000, move("ADJUST", 40000, nullptr));
  json moves = run.ok("inventory_movements", {{"preset", "today"}, {"productId", carried.product_id}});
  // Expects at least three of today's movements for the product: the IN and ADJUST above plus
  // earlier ones from this run.
  check_bool(report, "inventory_movements: hoy del producto", true, moves["rows"].size() >= 3);
  check_bool(report, "inventory_products: lista", true, !run.ok("inventory_products").empty());

  std::int64_t count_id = id_of(run.ok("count_create"));
  json count = run.ok("count_get", {{"id", count_id}});
  const json* line = find_in(count["items"], [&](const json& item) {
    return int_member(item, "product_id") == carried.product_id;
  });
  // The count's expected quantity should be the 40 units set by the adjustment.
  check_bool(report, "count_create: líneas con esperado", true, line && int_member(*line, "expected") == 40000);
  // The later steps need the line, so the run is aborted after the failed check has been recorded.
  if (line == nullptr) throw AppError::internal("el conteo no tiene línea del producto");
  // counted is a list of [line id, quantity] pairs. 38000 against 40000 expected should yield one
  // adjustment and a stock of 38 units.
  run.ok("count_save", {{"id", count_id}, {"counted", json::array({json::array({id_of(*line), 38000})})}});
  json applied = run.ok("count_apply", {{"id", count_id}});
  check_signed(report, "count_apply: 1 ajuste", 1, applied.is_number_integer() ? applied.get<std::int64_t>() : -1);
  check_signed(report, "count_apply: existencia 38", 38000, stock_of(suite, carried.product_id));
  check_bool(report, "counts_list: aparece APPLIED", true, find_in(run.ok("counts_list"), [&](const json& c) {
               return id_of(c) == count_id && c.value("status", "") == "APPLIED";
             }) != nullptr);
}

void fiscal_and_settings(SuiteState& suite, Commands& run) {
  SelfcheckReport& report = suite.report;
  check_bool(report, "ncf_list: secuencia B02 presente", true,
             find_in(run.ok("ncf_list")["sequences"], [](const json& s) { return s.value("ncf_type", "") == "B02"; }) !=
                 nullptr);
  json b01 = {{"id", nullptr},        {"store_id", nullptr},           {"ncf_type", "B01"},
              {"range_start", 1},     {"range_end", 500},             {"next_number", nullptr},
              {"expires_at", "2027-12-31"}, {"alert_threshold", 50}, {"is_active", true}};
  std::int64_t b01_id = id_of(run.ok("ncf_save", {{"input", b01}}));
  check_bool(report, "ncf_save: crea B01", true, b01_id > 0);
  json second = {{"ncf_type", "B01"}, {"range_start", 1}, {"range_end", 10}, {"expires_at", nullptr},
                 {"alert_threshold", 50}};
  // A second active B01 sequence must be rejected while the first still exists.
  check_bool(report, "ncf_save: segunda activa del mismo tipo rechazada", true,
             run.refused("ncf_save", {{"input", second}}));
  json inverted = {{"ncf_type", "B14"}, {"range_start", 10}, {"range_end", 5}, {"expires_at", nullptr},
                   {"alert_threshold", 50}};
  // The range starts at 10, above its end at 5.
  check_bool(report, "ncf_save: rango invertido rechazado", true, run.refused("ncf_save", {{"input", inverted}}));
  run.ok("ncf_delete", {{"id", b01_id}});
  // The expected value is false: the deleted sequence must be gone from the list.
  check_bool(report, "ncf_delete: sin uso se borra", false,
             find_in(run.ok("ncf_list")["sequences"], [&](const json& s) { return id_of(s) == b01_id; }) != nullptr);

  json business = run.ok("settings_get");
  check_text(report, "settings_get: nombre", kTestBusinessName, business.value("name", ""));
  // Keeps the current name, so the name check still holds; the RNC is given with dashes.
  json fixture = {{"name", business.value("name", "")},
                  {"rnc", "1-31-12345-6"},
                  {"business_type", nullptr},
                  {"phone", kBusinessPhone},
                  {"email", nullptr},
                  {"address", "Calle 1"},
                  {"currency", "DOP"},
                  {"tax_name", "ITBIS"},
                  {"tax_rate", 18.0},
                  {"tax_included", true},
                  {"receipt_footer", "¡Gracias!"},
                  {"receipt_size", "80mm"},
                  {"low_stock_alerts", true},
                  {"allow_negative_stock", true},
                  {"fiscal_enabled", true}};
  run.ok("settings_save", {{"input", fixture}});
  json saved = run.ok("settings_get");
  const json& rnc = saved["rnc"];
  // The "1-31-12345-6" given above, with the dashes removed.
  check_opt_text(report, "settings_save: RNC solo dígitos", std::string("131123456"),
                 rnc.is_string() ? std::optional<std::string>(rnc.get<std::string>()) : std::nullopt);
  check_int(report, "stores_list: 1 tienda", 1, run.ok("stores_list").size());
  json cheque = {{"id", nullptr}, {"name", "Cheque"}, {"kind", "OTHER"}, {"requires_reference", true},
                 {"is_active", true}, {"sort", 50}};
  std::int64_t method_id = id_of(run.ok("payment_method_save", {{"input", cheque}}));
  // Expects the key "cheque" to be derived for this method, a key that kRetireMethod freed.
  check_bool(report, "payment_method_save: crea", true,
             find_in(run.ok("payment_methods_list"), [&](const json& m) {
               return id_of(m) == method_id && m.value("key", "") == "cheque";
             }) != nullptr);
  check_bool(report, "audit_list: hay eventos", true, int_member(run.ok("audit_list", {{"page", 1}}), "total") >= 11);
}

void users(SuiteState& suite, Commands& run) {
  SelfcheckReport& report = suite.report;
  json listed = run.ok("users_list");
  const json* owner = find_in(listed["members"], [&](const json& m) {
    std::string roles = m.value("roles", "");
    // The owner is recognised by role name in either language or, failing that, by having any role
    // id.
    return int_member(m, "user_id") == suite.user_id &&
           (roles.find("Owner") != std::string::npos || roles.find("Propietario") != std::string::npos ||
            !m.value("role_ids", json::array()).empty());
  });
  check_bool(report, "users_list: dueño con rol owner", true, owner != nullptr);
  const json* cashier_role = find_in(listed["roles"], [](const json& r) { return r.value("key", "") == "cashier"; });
  auto role_id = cashier_role ? json_id(*cashier_role) : std::nullopt;
  // Without the cashier role template no cashier can be created, so the run is aborted.
  if (!role_id) throw AppError::internal("no existe la plantilla de rol cashier");
  json cashier = {{"membership_id", nullptr}, {"name", "Cajera Uno"}, {"email", kCashierEmail},
                  {"password", kCashierPassword}, {"title", "Caja"}, {"default_store_id", nullptr},
                  {"is_active", true}, {"roles", json::array({*role_id})}};
  std::int64_t membership = id_of(run.ok("user_save", {{"input", cashier}}));
  check_bool(report, "user_save: crea cajera", true, membership > 0);

  // Listed again to find the new member's user id, which is needed to load the cashier's session.
  json again = run.ok("users_list");
  const json* member = find_in(again["members"], [&](const json& m) {
    return int_member(m, "membership_id") == membership;
  });
  if (member == nullptr) throw AppError::internal("la cajera no aparece en users_list");
  // Loads the cashier's session directly to read its permissions.
  auto session = load_session(*suite.pool, int_member(*member, "user_id"), "es");
  if (!session) throw session.error();
  check_cashier_rights(report, {session->has_permission("org.sales.create"), session->has_permission("org.users.manage")});
  json toggled = run.ok("user_toggle", {{"membershipId", membership}});
  // A non-boolean answer reads as true, which fails the check.
  check_bool(report, "user_toggle: desactiva", false, toggled.is_boolean() ? toggled.get<bool>() : true);
  // Uses the list fetched before the toggle, in which the owner's membership is unchanged. A
  // missing entry sends id 0.
  const json* me = find_in(again["members"], [&](const json& m) { return int_member(m, "user_id") == suite.user_id; });
  check_bool(report, "user_toggle: no puede desactivarse a sí mismo", true,
             run.refused("user_toggle", {{"membershipId", me ? int_member(*me, "membership_id") : 0}}));
}

void reports(SuiteState& suite, Commands& run) {
  SelfcheckReport& report = suite.report;
  for (std::string_view key : kReportKeys) {
    auto table = run.call("report_run", {{"key", key}, {"preset", "month"}, {"from", nullptr}, {"to", nullptr},
                                         {"allStores", nullptr}});
    if (!table) {
      // A failing report is counted through report_failure_line, and the loop moves on to the next
      // key instead of ending the run.
      report_failure_line(report, fmt::format("  FALLO report {}: {}", key, table.error().display()));
      continue;
    }
    bool rows_optional = key == "fiscal-607" || key == "receivables";
    check_bool(report, fmt::format("report {}: columnas y filas", key), true,
               !(*table)["columns"].empty() && (rows_optional || !(*table)["rows"].empty()));
  }
  // The workbook is written under the data directory, from the whole year's sales detail across
  // all stores.
  std::filesystem::path workbook = suite.state.paths().data_dir / "prueba.xlsx";
  run.ok("report_excel", {{"key", "sales-detail"}, {"preset", "year"}, {"from", nullptr}, {"to", nullptr},
                          {"allStores", true}, {"path", workbook.string()}});
  std::error_code ec;
  bool exists = std::filesystem::exists(workbook, ec);
  // file_size is only asked for when the file exists. Any filesystem error in either call aborts
  // the run.
  std::uintmax_t size = exists ? std::filesystem::file_size(workbook, ec) : 0;
  if (ec) throw AppError::internal(ec.message()).context("excel: " + workbook.string());
  // More than 1000 bytes is taken as a written workbook.
  check_bool(report, "report_excel: archivo escrito", true, exists && size > 1000);
}

void search_and_dashboard(SuiteState& suite, Commands& run) {
  SelfcheckReport& report = suite.report;
  check_bool(report, "global_search: producto sin acento", true,
             !run.ok("global_search", {{"q", "cafe"}})["products"].empty());
  json stats = run.ok("dashboard_stats");
  // Relies on the sales made earlier today by this run.
  check_bool(report, "dashboard_stats: ventas de hoy > 0", true, int_member(stats, "sales_today") > 0);
  check_bool(report, "dashboard_stats: recientes", true, !stats["recent"].empty());
}

}  // namespace

Result<void> command_checks(SuiteState& suite) {
  try {
    // Loads the owner's session (suite.user_id) and keeps it in suite.session, which every
    // Commands call without an explicit session uses.
    auto session = load_session(*suite.pool, suite.user_id, "es");
    if (!session) return std::unexpected(session.error());
    suite.session = std::move(*session);
    report_line(suite.report, "  -- comandos --");
    // Runs before any fixture is created, so the SKU, barcode, document, method key and email are
    // free again.
    retire_previous_fixtures(suite);
    Commands run(suite);
    Carried carried;
    // Order matters: catalogue fills the category and product ids and customers fills the customer
    // id. cash_drawer and stock then use that product.
    catalogue(suite, run, carried);
    point_of_sale(suite, run, carried);
    customers(suite, run, carried);
    cash_drawer(suite, run, carried);
    stock(suite, run, carried);
    fiscal_and_settings(suite, run);
    users(suite, run);
    reports(suite, run);
    search_and_dashboard(suite, run);
    return {};
  } catch (const AppError& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    // Other exceptions, such as pqxx errors or json errors (at() on an empty array, for example),
    // are converted with from_exception.
    return std::unexpected(from_exception(e));
  }
}

}  // namespace kv::selfcheck
