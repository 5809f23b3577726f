// The boot from an empty data directory to a pool of ready connections, on
// clusters of its own (not the shared one): first and second boot, a reused
// server, migrations that fail, and the pool under load.
#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <tuple>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "pg/cluster.hpp"
#include "startup/boot.hpp"
#include "startup/data_dir.hpp"
#include "log/log.hpp"
#include "support/cluster.hpp"
#include "support/old_schema.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using kv::test::new_database;
using kv::test::TempDir;

namespace {

// A password that would break SQL text or a DO block if it were spliced in.
const std::string kAwkwardPassword = "o'Brien$$\"x\"$$;--";

struct Booted {
  std::shared_ptr<AppState> state;
  std::vector<std::string> phases;
  Result<void> result;
};

Booted boot(const std::filesystem::path& data_dir, Runtime& runtime, std::uint16_t port, bool holding_lock = false) {
  auto paths = AppPaths::under(data_dir);
  lay_out_data_dir(data_dir);
  auto config = load_config(paths.config_file);
  EXPECT_TRUE(config);
  config->db.port = port;
  config->db.password = kAwkwardPassword;
  EXPECT_TRUE(save_config(*config, paths.config_file));
  Booted b{std::make_shared<AppState>(paths, *config), {}, {}};
  b.state->holds_instance_lock.store(holding_lock);
  b.state->watch_status([&b](const StartupStatus& s) { b.phases.push_back(s.phase); });
  b.result = boot_sequence(*b.state, runtime, std::nullopt);
  b.state->watch_status(nullptr);
  return b;
}

// The shared cluster is up first, so its port is taken before a new one is chosen.
std::uint16_t port_beside_shared_cluster() {
  kv::test::TestCluster::shared();
  return kv::test::free_port();
}

}  // namespace

TEST(Boot, FirstBootCreatesEverythingAndTheSecondOnlyConnects) {
  TempDir dir("kv-boot");
  lay_out_data_dir(dir.path());
  auto data = dir.path() / "datos";
  Runtime runtime;
  std::uint16_t port = port_beside_shared_cluster();
  lay_out_data_dir(data);
  log::install(data / "logs" / "app.log");

  auto first = boot(data, runtime, port);
  ASSERT_TRUE(first.result) << first.result.error().full_text();
  EXPECT_EQ(first.phases, (std::vector<std::string>{"locating", "initdb", "migrating", "connecting", "ready"}));
  EXPECT_TRUE(first.state->pg_started_here);
  auto status = first.state->status();
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.message, "");
  auto log_text = kv::test::read_text(data / "logs" / "app.log");
  EXPECT_NE(log_text.find("migraciones aplicadas: 001_core.sql, 002_pos.sql, 003_rbac_seed.sql, 004_sequences.sql, "
                          "005_rls_bootstrap.sql, 006_search.sql, 007_api_token_lookup.sql, 010_venta_al_detalle.sql, "
                          "011_users_ncf_guards.sql, 013_search_indexes.sql, 014_books.sql, "
                          "015_policies_once_per_statement.sql, 016_till_search_ncf.sql"),
            std::string::npos);
  // The awkward password reached the role intact and never the server's log.
  {
    auto conn = first.state->pool()->acquire();
    pqxx::nontransaction tx(conn.get());
    EXPECT_EQ(tx.exec1("SELECT current_user")[0].as<std::string>(), "kvpos_app");
    EXPECT_EQ(tx.exec1("SELECT count(*) FROM core.schema_migrations")[0].as<std::size_t>(),
              kv::db::embedded_migrations().size());
  }
  EXPECT_EQ(kv::test::read_text(data / "logs" / "postgres.log").find("o'Brien"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data / "logs" / "initdb.pw"));
  first.state->set_pool(nullptr);
  stop_postgres(*first.state);

  auto size_before = log_text.size();
  auto second = boot(data, runtime, port);
  ASSERT_TRUE(second.result) << second.result.error().full_text();
  EXPECT_EQ(second.phases, (std::vector<std::string>{"locating", "migrating", "connecting", "ready"}));
  auto later_log = kv::test::read_text(data / "logs" / "app.log").substr(size_before);
  EXPECT_EQ(later_log.find("migraciones aplicadas"), std::string::npos);
  // Nothing to apply: the login read the records and the administrator never connected.
  EXPECT_NE(log_text.find("fase conexión del administrador"), std::string::npos);
  EXPECT_EQ(later_log.find("fase conexión del administrador"), std::string::npos);
  EXPECT_NE(later_log.find("fase primera conexión de la aplicación"), std::string::npos);

  // A third process finds the server running: it reuses it and leaves it be.
  auto third = boot(data, runtime, port);
  ASSERT_TRUE(third.result);
  EXPECT_FALSE(third.state->pg_started_here);
  third.state->set_pool(nullptr);
  stop_postgres(*third.state);
  ASSERT_TRUE(second.state->pg_bin());
  EXPECT_TRUE(pg_is_running(*second.state->pg_bin(), second.state->paths().pgdata));
  // Under the data folder's single-instance lock a running server can only
  // be one an earlier run left (it crashed): it is ours to stop on exit.
  auto fourth = boot(data, runtime, port, true);
  ASSERT_TRUE(fourth.result);
  EXPECT_TRUE(fourth.state->pg_started_here);
  fourth.state->set_pool(nullptr);
  second.state->set_pool(nullptr);
  stop_postgres(*fourth.state);
  EXPECT_FALSE(pg_is_running(*second.state->pg_bin(), second.state->paths().pgdata));
  EXPECT_FALSE(std::filesystem::exists(data / "pgdata.nuevo"));
  log::uninstall();
}

TEST(Boot, CloudModeIsReadyAtOnceWithoutADatabase) {
  TempDir dir("kv-cloud");
  auto paths = AppPaths::under(dir.path());
  AppConfig config = default_config();
  config.mode = ConfigMode::Cloud;
  AppState state(paths, config);
  Runtime runtime;
  ASSERT_TRUE(boot_sequence(state, runtime, std::nullopt));
  EXPECT_TRUE(state.status().ready);
  EXPECT_EQ(state.status().phase, "ready");
  EXPECT_FALSE(state.pool());
  auto db = state.db();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "La base de datos aún no está lista.");
}

TEST(Boot, DataDirectoryThatAShellWouldReadDifferentlyIsRefused) {
  TempDir dir("kv-quote");
  for (const char* name : {"a\"b", "a`b", "a$b", "a\\b"}) {
    auto data = dir.path() / name;
    auto result = ensure_and_start_postgres("/usr/lib/postgresql/15/bin", data / "pgdata", data / "logs", "kvpos",
                                            "x", 1);
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().full_text().find("no puede contener"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(data / "pgdata"));
  }
}

TEST(Migrations, AFailingFileLeavesNothingAndIsNamed) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("migration_probe");
  ASSERT_TRUE(conn);
  auto set = db::embedded_migrations();
  set.push_back({"900_broken.sql", "CREATE TABLE core.half_done (id int);\nSELECT 1/0;"});
  auto result = db::run_migrations(**conn, db, set);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().full_text().starts_with("migración 900_broken.sql falló: ")) << result.error().full_text();
  {
    pqxx::nontransaction tx(**conn);
    EXPECT_EQ(tx.exec1("SELECT count(*) FROM core.schema_migrations")[0].as<std::size_t>(),
              kv::db::embedded_migrations().size());
    EXPECT_TRUE(tx.exec1("SELECT to_regclass('core.half_done') IS NULL")[0].as<bool>());
  }

  // The next run applies nothing but the broken file again, and it fails again.
  auto again = db::run_migrations(**conn, db, set);
  ASSERT_FALSE(again);
  auto current = db::run_migrations(**conn, db);
  ASSERT_TRUE(current) << current.error().full_text();
  EXPECT_TRUE(current->empty());
}

// A database migrated up to the migration `first_left_out` (left out, with
// every later one), holding a business, its store and a user: what an
// older version stored. Answers their ids.
static std::tuple<std::int64_t, std::int64_t, std::int64_t> stored_before(db::Connection& conn,
                                                                          std::string_view first_left_out) {
  kv::test::migrate_before(conn, first_left_out);
  pqxx::work tx(conn);
  auto row = tx.exec1(
      "WITH o AS (INSERT INTO core.organizations (name, slug, status) VALUES ('Colmado', 'colmado', 'ACTIVE')\n"
      "           RETURNING id),\n"
      "     st AS (INSERT INTO core.stores (organization_id, name, code) SELECT id, 'Principal', 'PRIN' FROM o\n"
      "            RETURNING id, organization_id),\n"
      "     u AS (INSERT INTO core.users (email, name, password_hash) VALUES ('a@b.do', 'Ana', 'x') RETURNING id)\n"
      "SELECT st.organization_id, st.id, u.id FROM st, u");
  tx.commit();
  return {row[0].as<std::int64_t>(), row[1].as<std::int64_t>(), row[2].as<std::int64_t>()};
}

// Books stored before the books were mended read right afterwards: a sale's
// paid total is what was paid outside credit, and the payments already
// stored keep the drawer of their sale.
TEST(Migrations, StoredBooksAreCorrected) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("books_probe");
  ASSERT_TRUE(conn);
  auto shop = stored_before(**conn, "014");
  {
    pqxx::work tx(**conn);
    auto [org, store, user] = shop;
    auto drawer = tx.exec_params1("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) "
                                  "VALUES ($1, $2, $3) RETURNING id",
                                  org, store, user)[0]
                      .as<std::int64_t>();
    // A credit sale of 100.00 settled in full, read as 200.00 paid; a cash
    // sale of 117.61 paid with a row of 100.00 tendered 10,000.00.
    tx.exec_params("INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, user_id, total, "
                   "paid_total, due_total, change_due) VALUES ($1, $2, $3, 1, $4, 100, 200, 0, 0), "
                   "($1, $2, $3, 2, $4, 117.61, 100, 0, 9882.39)",
                   org, store, drawer, user);
    tx.exec_params("INSERT INTO pos.payments (organization_id, sale_id, kind, label, amount, tendered) "
                   "SELECT $1, id, k.kind, k.kind, k.amount, k.tendered FROM pos.sales, (VALUES (1, 'CREDIT', 100, "
                   "NULL), (1, 'CASH', 100, NULL), (2, 'CASH', 100, 10000)) k(n, kind, amount, tendered) "
                   "WHERE number = k.n",
                   org);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  EXPECT_EQ(*applied, (std::vector<std::string>{"014_books.sql", "015_policies_once_per_statement.sql", "016_till_search_ncf.sql",
                                                    "018_sales_count.sql", "019_cash_returns.sql",
                                                    "020_count_lines_counted_at.sql", "021_customer_search_branches.sql",
                                                    "022_session_follows_membership.sql", "023_start_screen_scale.sql",
                                                    "024_loose_serving_cost.sql",
                                                    "025_hand_backs_into_open_drawers.sql",
                                                    "026_count_lines_last_movement.sql",
                                                    "027_member_check_with_begin.sql",
                                                    "028_write_attempts.sql",
                                                    "029_shelf_observations.sql",
                                                    "030_hand_backs_taken_once.sql",
                                                    "031_products_name_order.sql",
                                                    "032_write_attempts_owned.sql",
                                                    "033_closed_drawer_figures.sql",
                                                    "034_catalogue_first_ids.sql", "035_count_lines_checked_once.sql",
                                                    "036_count_lines_held_everywhere.sql", "037_business_keys.sql",
                                                    "038_searches_first_rows.sql",
                                                    "039_declared_sales_in_time_order.sql",
                                                    "040_sales_list_first_rows.sql",
                                                    "041_business_keys_kept_and_secrets_never.sql",
                                                    "042_searches_at_the_cost_of_their_rows.sql",
                                                    "043_shop_figures_by_index.sql"}));
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(paid_total::text || '/' || due_total::text, ' ' ORDER BY number) "
                     "FROM pos.sales")[0]
                .as<std::string>(),
            "100.00/0.00 117.61/0.00");
  EXPECT_EQ(tx.exec1("SELECT count(*) FROM pos.payments p JOIN pos.sales s ON s.id = p.sale_id "
                     "WHERE p.cash_session_id = s.cash_session_id")[0]
                .as<int>(),
            3);
}

// Sales voided before cash handed back was recorded: each drawer that
// received some of a voided sale's cash hands that much back (its own drawer
// less the change), so every drawer's figure reads as it did.
TEST(Migrations, StoredVoidsHandBackWhatEachDrawerReceived) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("returns_probe");
  ASSERT_TRUE(conn);
  auto shop = stored_before(**conn, "019");
  {
    pqxx::work tx(**conn);
    auto [org, store, user] = shop;
    auto drawer = [&](const char* opening) {
      return tx.exec_params1("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id, status, "
                             "opening_amount) VALUES ($1, $2, $3, 'CLOSED', $4) RETURNING id",
                             org, store, user, opening)[0]
          .as<std::int64_t>();
    };
    auto first = drawer("0"), second = drawer("10");
    // 1: voided, 150.00 handed over for 100.00 in the first drawer; 2: voided
    // credit sale of the first drawer, 40.00 of it paid into the second; 3: kept.
    tx.exec_params("INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, user_id, status, "
                   "total, paid_total, due_total, change_due) VALUES ($1, $2, $3, 1, $4, 'VOIDED', 100, 100, 0, 50), "
                   "($1, $2, $3, 2, $4, 'VOIDED', 100, 40, 0, 0), ($1, $2, $3, 3, $4, 'COMPLETED', 30, 30, 0, 0)",
                   org, store, first, user);
    tx.exec_params("INSERT INTO pos.payments (organization_id, sale_id, kind, label, amount, tendered, "
                   "cash_session_id) SELECT $1, s.id, k.kind, k.kind, k.amount, k.tendered, k.drawer "
                   "FROM pos.sales s, (VALUES (1, 'CASH', 100, 150, $2::bigint), (2, 'CREDIT', 100, NULL, $2), "
                   "(2, 'CASH', 40, NULL, $3), (3, 'CASH', 30, NULL, $2)) k(n, kind, amount, tendered, drawer) "
                   "WHERE s.number = k.n",
                   org, first, second);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  EXPECT_EQ(applied->front(), "019_cash_returns.sql");
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(s.number || ' ' || d.opening_amount || ' ' || r.amount, ', ' "
                     "ORDER BY s.number, d.opening_amount) FROM pos.cash_returns r "
                     "JOIN pos.sales s ON s.id = r.sale_id JOIN pos.cash_sessions d ON d.id = r.cash_session_id")[0]
                .as<std::string>(),
            "1 0.00 100.00, 2 10.00 40.00");
}

// Loose servings stored at the container's whole cost cost their share of it:
// the container's cost in the share of the list price charged, to the cent,
// never more than the container; the sale's cost total follows its lines.
TEST(Migrations, StoredLooseServingsCostTheirShareOfTheContainer) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("loose_probe");
  ASSERT_TRUE(conn);
  auto shop = stored_before(**conn, "024");
  {
    pqxx::work tx(**conn);
    auto [org, store, user] = shop;
    // Sale 1 at 150 + 225 + 150 + 150 + 33.33 of cost; sale 2 sold nothing loose.
    tx.exec_params("INSERT INTO pos.sales (organization_id, store_id, number, user_id, total, cost_total) "
                   "VALUES ($1, $2, 1, $3, 0, 708.33), ($1, $2, 2, $3, 0, 150)",
                   org, store, user);
    tx.exec_params(
        "INSERT INTO pos.sale_items (organization_id, sale_id, name, quantity, unit_price, list_price, is_loose, "
        "unit_cost, sort) SELECT $1, s.id, l.name, l.qty, l.price, l.list, l.loose, l.cost, l.sort "
        "FROM pos.sales s, (VALUES (1, 'served', 1, 60, 200, true, 150, 0), (1, 'served 1.5', 1.5, 60, 200, true, "
        "150, 1), (1, 'above the list', 1, 250, 200, true, 150, 2), (1, 'no list price', 1, 10, 0, true, 150, 3), "
        "(1, 'a third', 1, 35, 50, true, 33.33, 4), (2, 'whole', 1, 60, 200, false, 150, 0)) "
        "l(n, name, qty, price, list, loose, cost, sort) WHERE s.number = l.n",
        org);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  EXPECT_EQ(applied->front(), "024_loose_serving_cost.sql");
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(name || ' ' || unit_cost, ', ' ORDER BY sale_id, sort) FROM pos.sale_items")[0]
                .as<std::string>(),
            "served 45.00, served 1.5 45.00, above the list 150.00, no list price 150.00, a third 23.33, whole 150.00");
  EXPECT_EQ(tx.exec1("SELECT string_agg(cost_total::text, ' ' ORDER BY number) FROM pos.sales")[0].as<std::string>(),
            "435.83 150.00");  // 45 + 67.50 + 150 + 150 + 23.33
}

// Cash a void handed back in no drawer, from a sale whose cash a drawer still
// open took: that drawer's part leaves it; a closed drawer's part, and cash
// that entered no drawer, stay in none; hand-backs already in a drawer stay.
TEST(Migrations, StoredHandBacksInNoDrawerLeaveTheOpenDrawerThatTookTheCash) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("hand_back_probe");
  ASSERT_TRUE(conn);
  auto shop = stored_before(**conn, "025");
  {
    pqxx::work tx(**conn);
    auto [org, store, user] = shop;
    auto drawer = [&](const char* status) {
      return tx.exec_params1("INSERT INTO pos.cash_sessions (organization_id, store_id, user_id, status) "
                             "VALUES ($1, $2, $3, $4) RETURNING id",
                             org, store, user, status)[0]
          .as<std::int64_t>();
    };
    auto open = drawer("OPEN"), closed = drawer("CLOSED");
    // 1: 100.00 cash in the open drawer; 2: 50.00 in the closed one (its
    // sale's, with 10.00 change) and 60.00 on account in the open one; 3:
    // handed back from a drawer already; 4: cash that entered no drawer.
    tx.exec_params("INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, user_id, status, "
                   "total, change_due) VALUES ($1, $2, $3, 1, $5, 'VOIDED', 100, 0), "
                   "($1, $2, $4, 2, $5, 'VOIDED', 100, 10), ($1, $2, $3, 3, $5, 'VOIDED', 30, 0), "
                   "($1, $2, NULL, 4, $5, 'VOIDED', 20, 0)",
                   org, store, open, closed, user);
    tx.exec_params("INSERT INTO pos.payments (organization_id, sale_id, kind, label, amount, cash_session_id) "
                   "SELECT $1, s.id, 'CASH', 'Efectivo', p.amount, p.drawer FROM pos.sales s, (VALUES "
                   "(1, 100, $2::bigint), (2, 50, $3), (2, 60, $2), (3, 30, $2), (4, 20, NULL)) "
                   "p(n, amount, drawer) WHERE s.number = p.n",
                   org, open, closed);
    tx.exec_params("INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id) "
                   "SELECT $1, s.id, CASE s.number WHEN 3 THEN $2::bigint END, r.amount, $3 FROM pos.sales s, "
                   "(VALUES (1, 100), (2, 100), (3, 30), (4, 20)) r(n, amount) WHERE s.number = r.n",
                   org, open, user);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(s.number || ' ' || COALESCE(d.status, 'none') || ' ' || r.amount, ', ' "
                     "ORDER BY s.number, d.status NULLS LAST) FROM pos.cash_returns r "
                     "JOIN pos.sales s ON s.id = r.sale_id LEFT JOIN pos.cash_sessions d ON d.id = r.cash_session_id")[0]
                .as<std::string>(),
            "1 OPEN 100.00, 2 OPEN 60.00, 2 none 40.00, 3 OPEN 30.00, 4 none 20.00");
}

// Count lines typed before a line remembered when it was counted: a line
// that differs from its snapshot was counted against it and keeps it; an
// untouched line is still uncounted.
TEST(Migrations, CountLinesTypedEarlierKeepTheirSnapshot) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("counts_probe");
  ASSERT_TRUE(conn);
  auto shop = stored_before(**conn, "020");
  {
    pqxx::work tx(**conn);
    auto [org, store, user] = shop;
    tx.exec_params(
        "WITH p AS (INSERT INTO pos.products (organization_id, name, price) SELECT $1, n, 10\n"
        "           FROM (VALUES ('Arroz'), ('Café')) v(n) RETURNING id, name),\n"
        "     c AS (INSERT INTO inv.counts (organization_id, store_id, reference, created_at)\n"
        "           VALUES ($1, $2, '20261101-080000', '2026-11-01 12:00:00+00') RETURNING id)\n"
        "INSERT INTO inv.count_items (organization_id, count_id, product_id, expected, counted, difference)\n"
        "SELECT $1, c.id, p.id, 10, CASE p.name WHEN 'Arroz' THEN 8 ELSE 10 END,\n"
        "       CASE p.name WHEN 'Arroz' THEN -2 ELSE 0 END FROM p, c",
        org, store);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(p.name || ' ' || i.expected::text || ' ' || COALESCE("
                     "to_char(i.counted_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), '-'), ', ' ORDER BY p.name) "
                     "FROM inv.count_items i JOIN pos.products p ON p.id = i.product_id")[0]
                .as<std::string>(),
            "Arroz 10.000 2026-11-01 12:00, Café 10.000 -");
}

// Lines of open counts counted before a line remembered the newest movement
// its expected figure holds: the newest made before it was counted; an
// uncounted line and a line of an applied count are left as they were.
TEST(Migrations, CountedLinesOfOpenCountsKnowTheMovementsTheyHold) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("count_movements_probe");
  ASSERT_TRUE(conn);
  auto shop = stored_before(**conn, "026");
  {
    pqxx::work tx(**conn);
    auto [org, store, user] = shop;
    tx.exec_params(
        "WITH p AS (INSERT INTO pos.products (organization_id, name, price) SELECT $1, n, 10\n"
        "           FROM (VALUES ('Arroz'), ('Café'), ('Sal')) v(n) RETURNING id, name),\n"
        "     m AS (INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,\n"
        "                                      created_at)\n"
        "           SELECT $1, $2, p.id, 'IN', 1, t.n, t.at FROM p, (VALUES (1, '2026-11-01 11:00:00+00'::timestamptz),\n"
        "                  (2, '2026-11-01 13:00:00+00')) t(n, at) WHERE p.name <> 'Sal'),\n"
        "     open AS (INSERT INTO inv.counts (organization_id, store_id, reference) VALUES ($1, $2, 'A')\n"
        "              RETURNING id),\n"
        "     done AS (INSERT INTO inv.counts (organization_id, store_id, reference, status)\n"
        "              VALUES ($1, $2, 'B', 'APPLIED') RETURNING id)\n"
        "INSERT INTO inv.count_items (organization_id, count_id, product_id, expected, counted, difference,\n"
        "                             counted_at)\n"
        "SELECT $1, c.id, p.id, 1, 1, 0, CASE WHEN p.name = 'Café' AND c.id = open.id THEN NULL\n"
        "                                     ELSE '2026-11-01 12:00:00+00'::timestamptz END\n"
        "  FROM p, open, done, LATERAL (VALUES (open.id), (done.id)) c(id)",
        org, store);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(c.reference || ' ' || p.name || ' ' || COALESCE((\n"
                     "         SELECT m.balance_after::int::text FROM inv.movements m WHERE m.id = i.last_movement_id),\n"
                     "         i.last_movement_id::text, '-'), ', ' ORDER BY c.reference, p.name)\n"
                     "  FROM inv.count_items i JOIN pos.products p ON p.id = i.product_id\n"
                     "  JOIN inv.counts c ON c.id = i.count_id")[0]
                .as<std::string>(),
            "A Arroz 1, A Café -, A Sal 0, B Arroz -, B Café -, B Sal -");
}

// Looks at shelves made before they were numbered keep their order: a line
// of an open count whose shelf was set by hand, or counted on an applied
// count, after it was counted is left to be counted again; one counted after
// those is not; an uncounted line is no look; new looks come after them all.
TEST(Migrations, LooksAtShelvesMadeBeforeKeepTheirOrder) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("shelf_looks_probe");
  ASSERT_TRUE(conn);
  auto shop = stored_before(**conn, "029");
  {
    pqxx::work tx(**conn);
    auto [org, store, user] = shop;
    // Set by hand: Arroz after its line was counted (12:00), Café before.
    // Sal was counted at 13:00 on an applied count. Harina is uncounted.
    tx.exec_params(
        "WITH p AS (INSERT INTO pos.products (organization_id, name, price) SELECT $1, n, 10\n"
        "           FROM (VALUES ('Arroz'), ('Café'), ('Sal'), ('Harina')) v(n) RETURNING id, name),\n"
        "     s AS (INSERT INTO inv.stock (organization_id, store_id, product_id, quantity)\n"
        "           SELECT $1, $2, p.id, 5 FROM p),\n"
        "     m AS (INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,\n"
        "                                      created_at)\n"
        "           SELECT $1, $2, p.id, 'ADJUST', 1, 5, CASE p.name WHEN 'Arroz' THEN '2026-11-01 13:00:00+00'\n"
        "                  ELSE '2026-11-01 11:00:00+00' END::timestamptz FROM p WHERE p.name IN ('Arroz', 'Café')),\n"
        "     open AS (INSERT INTO inv.counts (organization_id, store_id, reference) VALUES ($1, $2, 'A')\n"
        "              RETURNING id),\n"
        "     done AS (INSERT INTO inv.counts (organization_id, store_id, reference, status)\n"
        "              VALUES ($1, $2, 'B', 'APPLIED') RETURNING id)\n"
        "INSERT INTO inv.count_items (organization_id, count_id, product_id, expected, counted, difference,\n"
        "                             counted_at)\n"
        "SELECT $1, c.id, p.id, 5, 4, -1, CASE WHEN c.id = done.id THEN '2026-11-01 13:00:00+00'::timestamptz\n"
        "                                      WHEN p.name <> 'Harina' THEN '2026-11-01 12:00:00+00' END\n"
        "  FROM p, open, done, LATERAL (VALUES (open.id), (done.id)) c(id)\n"
        " WHERE c.id = open.id OR p.name = 'Sal'",
        org, store);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(p.name || ' ' || CASE WHEN i.observed IS NULL THEN 'uncounted'\n"
                     "         WHEN st.observed > i.observed THEN 'recount' ELSE 'applies' END, ', ' ORDER BY p.name)\n"
                     "  FROM inv.count_items i JOIN inv.counts c ON c.id = i.count_id AND c.reference = 'A'\n"
                     "  JOIN pos.products p ON p.id = i.product_id\n"
                     "  JOIN inv.stock st ON st.store_id = c.store_id AND st.product_id = i.product_id")[0]
                .as<std::string>(),
            "Arroz recount, Café applies, Harina uncounted, Sal recount");
  EXPECT_TRUE(tx.exec1("SELECT nextval('inv.shelf_observations') > (SELECT max(observed) FROM inv.stock)\n"
                       "   AND nextval('inv.shelf_observations') > (SELECT max(observed) FROM inv.count_items)")[0]
                  .as<bool>());
}

// Keys kept before secrets were taken out of a member's record sent as a
// list: the password goes, with everything of those requests but the
// member's name, and their digest matches nothing; a record sent as a list
// reads as hashed under a key no business has (a repeat that does not match
// is told what was recorded). Other keys with a password know the business
// key; a key of another command keeps what it had.
TEST(Migrations, PasswordsKeptWithKeysGo) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("kept_secrets_probe");
  ASSERT_TRUE(conn);
  auto [org, store, user] = stored_before(**conn, "041");
  {
    pqxx::work tx(**conn);
    tx.exec_params("INSERT INTO core.business_keys (organization_id, request_key) VALUES ($1, sha256('llave'))", org);
    tx.exec_params(
        "INSERT INTO pos.write_attempts (organization_id, user_id, attempt_key, command, request_digest, facts, "
        "answer) VALUES "
        "($1, $2, '00000000-0000-4000-8000-000000000001', 'user_save', sha256('a'), "
        " '{\"input\":[null,\"Beto\",\"b@c.do\",\"clave-en-claro\",null,null,true,[3]]}', '7'), "
        "($1, $2, '00000000-0000-4000-8000-000000000002', 'user_save', sha256('b'), "
        " '{\"input\":{\"name\":\"Ana\",\"email\":\"a@c.do\",\"roles\":[3]}}', '8'), "
        "($1, $2, '00000000-0000-4000-8000-000000000003', 'profile_password', sha256('c'), '{}', 'null'), "
        "($1, $2, '00000000-0000-4000-8000-000000000004', 'cash_close', sha256('d'), "
        " '{\"countedAmount\":500,\"id\":4}', '{}')",
        org, user);
    tx.commit();
  }
  auto applied = db::run_migrations(**conn, db);
  ASSERT_TRUE(applied) << applied.error().full_text();
  EXPECT_EQ(applied->front(), "041_business_keys_kept_and_secrets_never.sql");
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec1("SELECT string_agg(concat_ws(' ', right(attempt_key::text, 1), coalesce(facts::text, '-'),\n"
                     "  request_digest = sha256(''), secrets_key = sha256(''), secrets_key = sha256(sha256('llave')),\n"
                     "  plain_digest IS NULL), ', ' ORDER BY attempt_key) FROM pos.write_attempts")[0]
                .as<std::string>(),
            R"(1 {"input" : {"name" : "Beto"}} t t f t, 2 {"input" : {"name" : "Ana"}} f f t t, )"
            R"(3 - f f t t, 4 {"countedAmount":500,"id":4} f t)");
}

// A file name is recorded as it is, whatever quotes it holds.
TEST(Migrations, NamesAreRecordedAsTheyAre) {
  auto db = kv::test::TestCluster::shared().db();
  auto conn = new_database("migration_names");
  ASSERT_TRUE(conn);
  auto set = db::embedded_migrations();
  const std::string name = "901_o'Brien \\'); DROP TABLE core.schema_migrations; --.sql";
  set.push_back({name, "SELECT 1;"});
  auto result = db::run_migrations(**conn, db, set);
  ASSERT_TRUE(result) << result.error().full_text();
  ASSERT_FALSE(result->empty());
  EXPECT_EQ(result->back(), name);
  pqxx::nontransaction tx(**conn);
  EXPECT_EQ(tx.exec_params1("SELECT count(*) FROM core.schema_migrations WHERE name = $1", name)[0].as<int>(), 1);
  EXPECT_EQ(tx.exec1("SELECT count(*) FROM core.schema_migrations")[0].as<std::size_t>(), set.size());
}

TEST(Pool, NeverMoreThanSixteenConnectionsUnderForty) {
  auto& cluster = kv::test::TestCluster::shared();
  auto pool = cluster.state()->pool();
  ASSERT_TRUE(pool);
  std::atomic<std::size_t> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&, i] {
      auto conn = db::db_conn(*pool, db::RequestContext{3, i, false});
      if (!conn) {
        ++failures;
        return;
      }
      pqxx::nontransaction tx(conn->get());
      auto row = tx.exec1("SELECT current_setting('app.current_org_id'), current_setting('app.current_user_id'), "
                          "current_setting('app.is_platform'), current_setting('TimeZone'), "
                          "(SELECT count(*) FROM pg_stat_activity WHERE usename = current_user), pg_sleep(0.05)");
      if (row[0].as<std::string>() != "3" || row[1].as<std::string>() != std::to_string(i) ||
          row[2].as<std::string>() != "" || row[3].as<std::string>() != "America/Santo_Domingo")
        ++failures;
      // The server's own count of the application login's connections.
      auto open = row[4].as<std::size_t>();
      std::size_t seen = most.load();
      while (open > seen && !most.compare_exchange_weak(seen, open)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most.load(), 16u);
  EXPECT_GE(most.load(), 2u);
}

TEST(Pool, ATerminatedBackendIsReplaced) {
  auto& cluster = kv::test::TestCluster::shared();
  auto pool = cluster.state()->pool();
  std::vector<int> pids;
  {
    // Borrow several so that every idle connection is one we terminate.
    std::vector<db::PooledConnection> held;
    for (std::size_t i = 0; i < pool->open_count() && i < 16; ++i) held.push_back(pool->acquire());
    for (auto& c : held) pids.push_back(c->backendpid());
  }
  auto admin = cluster.admin();
  pqxx::nontransaction tx(*admin);
  for (int pid : pids) tx.exec_params("SELECT pg_terminate_backend($1, 5000)", pid);
  for (int i = 0; i < 3; ++i) {
    auto conn = db::db_conn(*pool, db::RequestContext::anonymous());
    ASSERT_TRUE(conn) << conn.error().full_text();
    pqxx::nontransaction work(conn->get());
    EXPECT_EQ(work.exec1("SELECT 1")[0].as<int>(), 1);
  }
}

TEST(Pool, AConnectionLeftInATransactionComesBackClean) {
  auto pool = kv::test::TestCluster::shared().state()->pool();
  {
    auto conn = pool->acquire();
    pqxx::nontransaction tx(conn.get());
    tx.exec("BEGIN");
    tx.exec("CREATE TEMP TABLE left_open (id int)");
  }
  for (std::size_t i = 0; i < 20; ++i) {
    auto conn = pool->acquire();
    pqxx::nontransaction tx(conn.get());
    EXPECT_TRUE(tx.exec1("SELECT to_regclass('pg_temp.left_open') IS NULL")[0].as<bool>());
  }
}
