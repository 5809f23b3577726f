// The first section of the checks: schema and server features, the test
// business, pricing, checkout, void, credit, fiscal numbers, detail, dump and
// row-level security, through the services themselves.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "db/migrations.hpp"
#include "db/shop_time.hpp"
#include "money/money.hpp"
#include "pg/cluster.hpp"
#include "selfcheck/suite.hpp"
#include "services/inventory.hpp"
#include "services/password.hpp"
#include "services/pricing.hpp"
#include "services/provision.hpp"
#include "services/sale.hpp"
#include "services/sale_detail.hpp"
#include "services/sale_void.hpp"
#include "services/sales_search.hpp"
#include "services/session_load.hpp"
#include "services/settlement.hpp"

namespace kv::selfcheck {
namespace {

// Runs the first, ordered half of the self-check against the live database and services, recording
// each expectation in the suite's report. Every step after choose_business reads the org, user and
// store ids that choose_business or create_test_business leave in SuiteState. Later steps also
// depend on earlier ones: product_id from product_fixture, the first sale id from checkout, and
// stock levels left by earlier sales. Helpers open a fresh pooled connection per step and turn
// every failed Result into an exception via take, so core_checks can return the first failure as
// its Result.
constexpr const char* kMigrationCount = "SELECT count(*) FROM core.schema_migrations";
constexpr const char* kExtensions = "SELECT count(*) FROM pg_extension WHERE extname IN ('unaccent','pg_trgm')";
constexpr const char* kUnaccent = "SELECT public.kv_unaccent(lower($1))";
constexpr const char* kSpanishOrder =
    "SELECT string_agg(n, ',' ORDER BY n) FROM (VALUES ('Zapato'),('ábaco'),('Ñame'),('banana')) v(n)";
constexpr const char* kTimeZone = "SELECT current_setting('TimeZone')";
constexpr const char* kFirstBusiness =
    "SELECT o.id, m.user_id, s.id AS store_id FROM core.organizations o "
    "JOIN core.org_memberships m ON m.organization_id = o.id "
    "JOIN core.stores s ON s.organization_id = o.id AND s.is_default ORDER BY o.id, m.id LIMIT 1";
// What tells the test business from a real one: its name, its owner's
// login, and no other business beside it.
constexpr const char* kBusinessIdentity =
    "SELECT o.name, u.email, (SELECT count(*) FROM core.organizations x WHERE x.id <> o.id) AS others "
    "FROM core.organizations o, core.users u WHERE o.id = $1 AND u.id = $2";
constexpr const char* kPasswordHash = "SELECT password_hash FROM core.users WHERE id = $1";
constexpr const char* kFixtureProduct = "SELECT id FROM pos.products WHERE organization_id = $1 AND sku = 'CSD-1LB'";
constexpr const char* kInsertFixtureProduct =
    "INSERT INTO pos.products (organization_id, name, sku, barcode, cost, price, tax_rate, tax_included, unit, "
    "track_stock, min_stock)\n"
    "                     VALUES ($1, 'Café Santo Domingo 1lb', 'CSD-1LB', '7460001', 180.00, 265.00, 18.00, true, "
    "'UND', true, 5) RETURNING id";
constexpr const char* kSearchCount =
    "SELECT count(*) FROM pos.products WHERE organization_id = $1 AND public.kv_unaccent(lower(name)) LIKE '%' || "
    "public.kv_unaccent(lower($2)) || '%'";
constexpr const char* kSaleStatus = "SELECT status FROM pos.sales WHERE id = $1";
constexpr const char* kCreditCustomer = "SELECT id FROM pos.customers WHERE organization_id = $1 AND name = 'Cliente Fiao'";
constexpr const char* kInsertCreditCustomer =
    "INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, credit_limit) VALUES ($1, 'Cliente "
    "Fiao', 'CEDULA', '00100000001', 5000) RETURNING id";
constexpr const char* kCustomerBalance = "SELECT balance FROM pos.customers WHERE id = $1";
constexpr const char* kSaleDue = "SELECT due_total FROM pos.sales WHERE id = $1";
constexpr const char* kDeleteB02 = "DELETE FROM pos.ncf_sequences WHERE organization_id = $1 AND ncf_type = 'B02'";
// A repeated run cannot issue B0200000001 again (NCFs are unique per
// business): its range starts after the highest B02 number already issued.
constexpr const char* kHighestB02 =
    "SELECT coalesce(max(substr(ncf, 4)::bigint), 0) FROM pos.sales "
    "WHERE organization_id = $1 AND ncf_type = 'B02' AND ncf ~ '^B02[0-9]{8}$'";
constexpr const char* kInsertB02 =
    "INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, "
    "expires_at) VALUES ($1, NULL, 'B02', $2, $3, $2, '2027-12-31')";
constexpr const char* kAllProducts = "SELECT count(*) FROM pos.products";

// Unwraps a Result or throws its error, so a failing service call aborts the whole run from
// wherever it happens instead of each call site checking it.
template <class T>
T take(Result<T> result) {
  if (!result) throw result.error();
  return std::move(*result);
}
inline void take(Result<void> result) {
  if (!result) throw result.error();
}

// A new pooled connection each call, scoped to the given request context; suite.pool must already
// be set by start_and_schema.
db::PooledConnection connect(SuiteState& suite, const db::RequestContext& context) {
  return take(db::db_conn(*suite.pool, context));
}

// Request context for the business under test, built from the ids chosen in choose_business; valid
// only after that step.
db::RequestContext business(const SuiteState& suite) { return {suite.org_id, suite.user_id, false}; }

// Actor for the sale services, built from the locale code "es" and the suite's org, store and user
// ids in that order.
SaleActor actor(const SuiteState& suite) { return {"es", suite.org_id, suite.store_id, suite.user_id}; }

// An unset or empty KV_SELFCHECK_PASSWORD both fall back to kDefaultOwnerPassword.
std::string owner_password() {
  const char* configured = std::getenv("KV_SELFCHECK_PASSWORD");
  return configured && *configured ? configured : kDefaultOwnerPassword;
}

// Quantities are in thousandths, so 1000 is one unit and 2000 is two.
CartLine line_of(std::int64_t product_id, std::int64_t milli_qty) {
  CartLine line;
  line.product_id = product_id;
  line.milli_qty = milli_qty;
  return line;
}

PaymentIn payment(std::string kind, std::optional<std::string> label, std::int64_t amount,
                  std::optional<std::int64_t> tendered = std::nullopt,
                  std::optional<std::string> reference = std::nullopt) {
  PaymentIn in;
  in.kind = std::move(kind);
  in.label = std::move(label);
  in.amount = amount;
  in.tendered = tendered;
  in.reference = std::move(reference);
  return in;
}

// One unit of the fixture product, so every sale built here totals 265.00 (26500) before any
// discount.
CommitInput sale_of(SuiteState& suite, std::vector<PaymentIn> payments) {
  CommitInput input;
  input.lines = {line_of(suite.product_id, 1000)};
  input.payments = std::move(payments);
  return input;
}

// Commits a sale in its own transaction.
SaleRecord commit(SuiteState& suite, const CommitInput& input) {
  // Opens and commits its own transaction, so the sale is visible to later steps even if a later
  // check fails.
  auto conn = connect(suite, business(suite));
  pqxx::work tx(conn.get());
  SaleRecord sale = take(commit_sale(tx, input, actor(suite)));
  tx.commit();
  return sale;
}

// Whether the service refuses: any error counts; nothing is kept.
template <class F>
bool refused(SuiteState& suite, F&& attempt) {
  // The transaction is never committed, so whatever the attempt wrote is rolled back when it goes
  // out of scope.
  try {
    auto conn = connect(suite, business(suite));
    pqxx::work tx(conn.get());
    return !attempt(tx).has_value();
  } catch (const pqxx::broken_connection&) {
    throw;
  } catch (const pqxx::failure&) {
    return true;
  }
}

// Stock in thousandths, read on a fresh connection so only committed changes show.
std::int64_t stock_now(SuiteState& suite) {
  auto conn = connect(suite, business(suite));
  return take(stock_on_hand(conn.get(), suite.store_id, suite.product_id));
}

void start_and_schema(SuiteState& suite) {
  SelfcheckReport& report = suite.report;
  check_bool(report, "arranque listo", true, suite.state.status().ready);
  if (auto bin = suite.state.pg_bin()) report_line(report, "  PostgreSQL: " + postgres_version(*bin).value_or(""));
  // The pool is taken here, and every later connect depends on it.
  suite.pool = take(suite.state.db());

  auto conn = connect(suite, db::RequestContext::platform());
  pqxx::nontransaction tx(conn.get());
  // At least as many applied migrations as are embedded; the check uses ≥ rather than equality.
  auto embedded = static_cast<std::int64_t>(db::embedded_migrations().size());
  check_bool(report, fmt::format("migraciones aplicadas (≥{})", embedded), true,
             tx.exec1(kMigrationCount)[0].as<std::int64_t>() >= embedded);
  check_signed(report, "extensiones unaccent + pg_trgm", 2, tx.exec1(kExtensions)[0].as<std::int64_t>());
  check_text(report, "kv_unaccent(lower('Café Ñandú'))", "cafe nandu",
             tx.exec_params1(kUnaccent, "Café Ñandú")[0].as<std::string>());
  check_text(report, "orden alfabético en español (ICU)", "ábaco,banana,Ñame,Zapato",
             tx.exec1(kSpanishOrder)[0].as<std::string>());
  check_text(report, "zona horaria de la conexión", std::string(kShopTimeZone), tx.exec1(kTimeZone)[0].as<std::string>());
}

void create_test_business(SuiteState& suite) {
  auto conn = connect(suite, db::RequestContext::platform());
  pqxx::work tx(conn.get());
  NewBusiness fixture{.name = kTestBusinessName,
                      .owner_name = "Prueba",
                      .owner_email = kTestOwnerEmail,
                      .password = owner_password(),
                      .rnc = "101010101",
                      .locale = "es",
                      .fiscal_enabled = true};
  auto made = take(provision_business(tx, suite.runtime, fixture));
  tx.commit();
  suite.org_id = made.org_id;
  suite.user_id = made.user_id;
  suite.store_id = made.store_id;
}

// The business the checks act on: the test business, created on the first
// run. A database holding a real business is left alone.
void choose_business(SuiteState& suite) {
  {
    // The inner block closes this connection before create_test_business opens its own.
    auto conn = connect(suite, db::RequestContext::platform());
    pqxx::nontransaction tx(conn.get());
    // Picks the lowest org id that has a default store, and that org's first membership, as the
    // candidate business.
    auto found = tx.exec(kFirstBusiness);
    if (!found.empty()) {
      suite.org_id = found[0][0].as<std::int64_t>();
      suite.user_id = found[0][1].as<std::int64_t>();
      suite.store_id = found[0][2].as<std::int64_t>();
      auto identity = tx.exec_params1(kBusinessIdentity, suite.org_id, suite.user_id);
      std::string name = identity[0].as<std::string>();
      // It is treated as the test business only if its name, the owner's email and the absence of
      // any other org all match.
      bool own = name == kTestBusinessName && identity[1].as<std::string>() == kTestOwnerEmail &&
                 identity[2].as<std::int64_t>() == 0;
      if (!own) {
        // Setting refused makes core_checks and selfcheck_suite stop after this step without
        // reporting an error.
        suite.refused = true;
        check_text(suite.report, "negocio de prueba (un negocio real no se toca)", kTestBusinessName, name);
        return;
      }
    }
  }
  // When no business was found, org_id is still 0 here, and a new test business is provisioned.
  if (suite.org_id == 0) create_test_business(suite);
  report_line(suite.report, fmt::format("  negocio {}, usuario {}, tienda {}", suite.org_id, suite.user_id, suite.store_id));
}

void password_and_session(SuiteState& suite) {
  SelfcheckReport& report = suite.report;
  {
    // Reads the hash under the anonymous context; a NULL hash becomes "" and fails the length and
    // prefix check.
    auto conn = connect(suite, db::RequestContext::anonymous());
    pqxx::nontransaction tx(conn.get());
    auto field = tx.exec_params1(kPasswordHash, suite.user_id)[0];
    std::string hash = field.is_null() ? "" : field.as<std::string>();
    check_bool(report, "hash Argon2id compatible con PHP", true,
               hash.size() >= 31 && hash.starts_with(password_hash_prefix()));
  }
  // The session is loaded from the pool rather than from this step's connection, and is kept in
  // the suite for later use.
  suite.session = take(load_session(*suite.pool, suite.user_id, "es"));
  check_bool(report, "sesión: es dueño", true, suite.session->is_owner);
  check_bool(report, "sesión: permiso org.sales.create", true, suite.session->has_permission("org.sales.create"));
  check_signed(report, "sesión: tienda por defecto", suite.store_id, suite.session->store_id);
}

void product_fixture(SuiteState& suite) {
  {
    auto conn = connect(suite, business(suite));
    pqxx::work tx(conn.get());
    // Reuses the product by its SKU on later runs and inserts it only on the first.
    auto found = tx.exec_params(kFixtureProduct, suite.org_id);
    suite.product_id = found.empty() ? tx.exec_params1(kInsertFixtureProduct, suite.org_id)[0].as<std::int64_t>()
                                     : found[0][0].as<std::int64_t>();
    // Resets the stock to 50 units (50000) on every run, so the stock checks in checkout and
    // void_first_sale start from the same level.
    take(set_stock_level(tx, suite.org_id, suite.store_id, suite.product_id, 50000, "INITIAL", std::nullopt,
                         std::nullopt, std::string("selfcheck"), suite.user_id));
    tx.commit();
  }
  check_signed(suite.report, "existencia inicial 50", 50000, stock_now(suite));
  auto conn = connect(suite, business(suite));
  pqxx::nontransaction tx(conn.get());
  // "cafe" has to match the stored "Café" through kv_unaccent on both sides.
  check_signed(suite.report, "búsqueda 'cafe' encuentra 'Café'", 1,
               tx.exec_params1(kSearchCount, suite.org_id, "cafe")[0].as<std::int64_t>());
}

void line_pricing(SuiteState& suite) {
  SelfcheckReport& report = suite.report;
  auto conn = connect(suite, business(suite));
  // Never committed: pricing is only read here, and anything it touched is rolled back when the
  // step ends.
  pqxx::work tx(conn.get());
  auto price = [&](std::vector<CartLine> lines, double discount) {
    return take(price_lines(tx, lines, suite.org_id, suite.store_id, discount, "es"));
  };
  std::vector<CartLine> cart_a = {line_of(suite.product_id, 2000)};
  Quote plain = price(cart_a, 0);
  // Tax-included at 18%: 53000 / 1.18 = 44915.25, which gives a base of 44915, and the tax is the
  // remainder, 53000 − 44915 = 8085.
  check_signed(report, "2 x 265.00 con ITBIS incluido: total", 53000, plain.total);
  check_signed(report, "2 x 265.00: ITBIS", 8085, plain.tax);
  check_signed(report, "2 x 265.00: base", 44915, plain.subtotal);
  check_signed(report, "base + impuesto == total", plain.total, plain.subtotal + plain.tax);
  Quote discounted = price(cart_a, 10.0);
  // 10% of 53000 is 5300, which leaves 47700.
  check_signed(report, "10% sobre 530.00: descuento", 5300, discounted.discount);
  check_signed(report, "10% sobre 530.00: total", 47700, discounted.total);
  check_int(report, "cantidad cero elimina la línea", 0, price({line_of(suite.product_id, 0)}, 0).lines.size());
  CartLine typed = line_of(suite.product_id, 1000);
  // A typed price of 1.00 on a line that is not the product's own loose sale must leave the
  // catalogue price, 26500.
  typed.unit_price = 100;
  typed.is_loose = true;
  check_signed(report, "precio a mano ignorado si no es al detalle", 26500, price({typed}, 0).total);
}

// Answers the first sale's id.
std::int64_t checkout(SuiteState& suite) {
  SelfcheckReport& report = suite.report;
  // 500.00 tendered on 265.00 gives change of 50000 − 26500 = 23500.
  SaleRecord first = commit(suite, sale_of(suite, {payment("CASH", "Efectivo", 26500, 50000)}));
  check_signed(report, "efectivo 500 sobre 265: devuelta", 23500, first.change_due);
  check_signed(report, "efectivo 500 sobre 265: paid_total", 26500, first.paid_total);
  check_signed(report, "nada pendiente", 0, first.due_total);
  check_bool(report, "número de venta asignado", true, first.number > 0);
  // Stock goes from 50000 to 49000 after one unit is sold.
  check_signed(report, "vender 1 baja la existencia a 49", 49000, stock_now(suite));

  // 100.00 by card leaves 165.00 for cash; 300.00 tendered gives change of 30000 − 16500 = 13500.
  // This second sale brings stock to 48000.
  SaleRecord split = commit(suite, sale_of(suite, {payment("CARD", "Tarjeta", 10000, std::nullopt, "1234"),
                                                   payment("CASH", "Efectivo", 16500, 30000)}));
  check_signed(report, "pago dividido tarjeta+efectivo: devuelta 135", 13500, split.change_due);
  auto attempt = [&](CommitInput input) {
    return refused(suite, [&](pqxx::work& tx) { return commit_sale(tx, input, actor(suite)); });
  };
  // 10.00 against a 265.00 total must be refused.
  check_bool(report, "pago corto rechazado", true, attempt(sale_of(suite, {payment("CASH", std::nullopt, 1000, 1000)})));
  check_bool(report, "crédito sin cliente rechazado", true,
             attempt(sale_of(suite, {payment("CREDIT", std::nullopt, 26500)})));
  return first.id;
}

void void_first_sale(SuiteState& suite, std::int64_t sale_id) {
  SelfcheckReport& report = suite.report;
  {
    auto conn = connect(suite, business(suite));
    pqxx::work tx(conn.get());
    // The void is committed before the stock and status are read on new connections.
    take(void_sale(tx, actor(suite), sale_id, "selfcheck"));
    tx.commit();
  }
  // Voiding gives back the first sale's unit, so stock goes from 48000 to 49000.
  check_signed(report, "anular devuelve la unidad (49 → 50 tras las 2 ventas = 49)", 49000, stock_now(suite));
  {
    auto conn = connect(suite, business(suite));
    pqxx::nontransaction tx(conn.get());
    check_text(report, "estado VOIDED", "VOIDED", tx.exec_params1(kSaleStatus, sale_id)[0].as<std::string>());
  }
  // A second void of the same sale must fail; refused rolls back whatever it attempted.
  check_bool(report, "doble anulación rechazada", true, refused(suite, [&](pqxx::work& tx) {
               return void_sale(tx, actor(suite), sale_id, "otra vez");
             }));
}

void credit_and_payment(SuiteState& suite) {
  SelfcheckReport& report = suite.report;
  auto conn = connect(suite, business(suite));
  // A single transaction covers the customer lookup, the credit sale and the payment, and all of
  // it commits together at the end.
  pqxx::work tx(conn.get());
  auto found = tx.exec_params(kCreditCustomer, suite.org_id);
  std::int64_t customer_id = found.empty() ? tx.exec_params1(kInsertCreditCustomer, suite.org_id)[0].as<std::int64_t>()
                                           : found[0][0].as<std::int64_t>();
  // The balance is read as text and converted with to_cents.
  auto balance = [&] { return to_cents(tx.exec_params1(kCustomerBalance, customer_id)[0].as<std::string>()); };
  // Compared against the opening balance, so reruns with an existing customer still check the
  // right amounts.
  std::int64_t opening = balance();

  CommitInput credit = sale_of(suite, {payment("CREDIT", "Crédito", 26500)});
  credit.customer_id = customer_id;
  SaleRecord sale = take(commit_sale(tx, credit, actor(suite)));
  check_signed(report, "venta a crédito: due_total", 26500, sale.due_total);
  check_signed(report, "saldo del cliente sube 265", opening + 26500, balance());
  auto paid = take(apply_customer_payment(tx, actor(suite), customer_id, 26500,
                                          prepare_payment_fields("CASH", "Efectivo", std::nullopt)));
  // The 265.00 payment must be applied to exactly one sale and clear that sale's due_total.
  check_int(report, "abono asignado a 1 venta", 1, paid.size());
  check_signed(report, "tras abono: due_total 0", 0, to_cents(tx.exec_params1(kSaleDue, sale.id)[0].as<std::string>()));
  check_signed(report, "tras abono: saldo vuelve", opening, balance());
  tx.commit();
}

// Pads to eight digits, so 8 becomes "B0200000008".
std::string b02(std::int64_t number) { return fmt::format("B02{:08d}", number); }

void fiscal_numbers(SuiteState& suite) {
  SelfcheckReport& report = suite.report;
  auto fiscal_sale = [&](const char* type) {
    CommitInput input = sale_of(suite, {payment("CASH", std::nullopt, 26500, 30000)});
    input.ncf_type = type;
    return input;
  };
  std::int64_t start = 1;
  {
    auto conn = connect(suite, business(suite));
    pqxx::work tx(conn.get());
    // With the highest issued number at 7, start is 8 and the fresh range covers only 8 and 9, so
    // two sales exhaust it.
    start = tx.exec_params1(kHighestB02, suite.org_id)[0].as<std::int64_t>() + 1;
    // Any existing B02 sequence is dropped first, so only the fresh two-number range applies.
    tx.exec_params0(kDeleteB02, suite.org_id);
    tx.exec_params0(kInsertB02, suite.org_id, start, start + 1);
    // Both sales share one transaction and take consecutive numbers from the range.
    SaleRecord sixth = take(commit_sale(tx, fiscal_sale("B02"), actor(suite)));
    SaleRecord seventh = take(commit_sale(tx, fiscal_sale("B02"), actor(suite)));
    tx.commit();
    check_opt_text(report, "NCF = B02 + 8 dígitos", b02(start), sixth.ncf);
    check_opt_text(report, "segundo NCF consecutivo", b02(start + 1), seventh.ncf);
  }
  auto attempt = [&](const char* type) {
    return refused(suite, [&](pqxx::work& tx) { return commit_sale(tx, fiscal_sale(type), actor(suite)); });
  };
  // A third B02 sale finds the two-number range used up and must be refused.
  check_bool(report, "rango agotado rechazado", true, attempt("B02"));
  // No sequence is created for "B99", so it must be refused.
  check_bool(report, "tipo NCF sin secuencia rechazado", true, attempt("B99"));
}

void detail_and_list(SuiteState& suite, std::int64_t first_sale) {
  SelfcheckReport& report = suite.report;
  // One connection is used for both parts of this step; the inner work is closed before
  // search_sales uses the connection, because a connection holds only one transaction at a time.
  auto conn = connect(suite, business(suite));
  {
    pqxx::work tx(conn.get());
    auto detail = take(load_sale_detail(tx, suite.org_id, first_sale));
    // An empty detail means the sale id was not found, and this is raised as an internal error.
    if (!detail) throw AppError::internal(fmt::format("venta {} no encontrada", first_sale));
    check_int(report, "full(): 1 línea", 1, detail->items.size());
    check_int(report, "full(): 1 pago", 1, detail->payments.size());
    // The check expects the default store's name to equal the test business name.
    check_text(report, "full(): tienda", kTestBusinessName, detail->store_name);
  }
  SalesSearch search;
  search.org_id = suite.org_id;
  search.store_id = suite.store_id;
  search.limit = 10;
  json listed = take(search_sales(conn.get(), search));
  // The limit is 10, and the check needs at least 4 of them.
  check_bool(report, "list(): hay ventas", true, listed.size() >= 4);
}

void dump_and_isolation(SuiteState& suite) {
  SelfcheckReport& report = suite.report;
  // The dump check is skipped when no PostgreSQL binaries are known.
  if (auto bin = suite.state.pg_bin()) {
    std::filesystem::path file = suite.state.paths().backups / "selfcheck.backup";
    auto dumped = run_pg_dump(*bin, suite.state.config().db, file);
    std::error_code ec;
    // The backup counts only if pg_dump succeeded, the file exists, it is over 10000 bytes, and no
    // filesystem error was reported.
    bool ok = dumped && std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > 10000 && !ec;
    check_bool(report, "pg_dump: respaldo generado", true, ok);
    // Details are printed only when pg_dump itself failed, not when the file check failed.
    if (!dumped) report_line(report, "     detalle: " + dumped.error().full_text());
  }
  // A context for an org id that the test business does not use, with the same user.
  auto conn = connect(suite, {999999, suite.user_id, false});
  pqxx::nontransaction tx(conn.get());
  // The query has no org filter, so the count of 0 relies on row-level security hiding every row.
  check_signed(report, "RLS: otro negocio ve 0 productos", 0, tx.exec1(kAllProducts)[0].as<std::int64_t>());
}

}  // namespace

// The order is fixed: ids are set by choose_business, product_id by product_fixture, and the first
// sale id comes from checkout. Any exception becomes an error Result.
Result<void> core_checks(SuiteState& suite) {
  try {
    start_and_schema(suite);
    choose_business(suite);
    // A refused database ends the run successfully without running any further checks.
    if (suite.refused) return {};
    password_and_session(suite);
    product_fixture(suite);
    line_pricing(suite);
    std::int64_t first_sale = checkout(suite);
    void_first_sale(suite, first_sale);
    credit_and_payment(suite);
    fiscal_numbers(suite);
    detail_and_list(suite, first_sale);
    dump_and_isolation(suite);
    return {};
  } catch (const AppError& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

Result<void> selfcheck_suite(AppState& state, Runtime& runtime, SelfcheckReport& report) {
  SuiteState suite{state, runtime, report};
  // command_checks runs only after the core checks succeeded on the test business; an error, or a
  // refusal, is returned as is.
  if (auto core = core_checks(suite); !core || suite.refused) return core;
  return command_checks(suite);
}

// Returns an object's integer "id" as int64. Unsigned values above INT64_MAX, floats, strings, a
// missing key or a non-object all give nullopt; for example 2^63 gives nullopt.
std::optional<std::int64_t> json_id(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end()) return std::nullopt;
  if (id->is_number_integer() && !id->is_number_unsigned()) return id->get<std::int64_t>();
  if (id->is_number_unsigned() && id->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id->get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace kv::selfcheck
