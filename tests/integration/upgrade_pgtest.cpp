// A shop that lived through earlier schemas, upgraded whole. Its days are
// written as the program of each era wrote them (sales, voids, payments on
// account, drawers opened and closed, stock moved), each era at its own
// schema; then every later migration runs and the books must still add up:
// every drawer expects what it holds, every balance is the customer's open
// dues, every stock figure its ledger.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/pqxx_optional.hpp"
#include "money/money.hpp"
#include "services/cash_session.hpp"
#include "services/sale_void.hpp"
#include "support/cluster.hpp"
#include "support/invariants.hpp"
#include "support/old_schema.hpp"

using namespace kv;
using test::joined;

namespace {

using Id = std::int64_t;
using Drawer = std::optional<Id>;

struct Shop {
  Id org = 0, store = 0, ana = 0, beto = 0, carla = 0, dora = 0, arroz = 0, cafe = 0, juan = 0;
  std::map<std::string, Id> drawers;
  std::map<std::string, Id> sales;
};

// The rows every schema since the first has had alike.
constexpr const char* kNewShop =
    "WITH o AS (INSERT INTO core.organizations (name, slug, status) VALUES ('Colmado Luz', 'colmado-luz', 'ACTIVE')\n"
    "           RETURNING id),\n"
    "     st AS (INSERT INTO core.stores (organization_id, name, code) SELECT id, 'Principal', 'PRIN' FROM o\n"
    "            RETURNING id),\n"
    "     u AS (INSERT INTO core.users (email, name, password_hash)\n"
    "           VALUES ('ana@luz.do', 'Ana', 'x'), ('beto@luz.do', 'Beto', 'x'), ('carla@luz.do', 'Carla', 'x'),\n"
    "                  ('dora@luz.do', 'Dora', 'x')\n"
    "           RETURNING id, name),\n"
    "     p AS (INSERT INTO pos.products (organization_id, name, price) SELECT o.id, v.name, v.price FROM o,\n"
    "           (VALUES ('Arroz', 50), ('Café', 40)) v(name, price) RETURNING id, name),\n"
    "     c AS (INSERT INTO pos.customers (organization_id, name) SELECT id, 'Juan' FROM o RETURNING id)\n"
    "SELECT o.id, st.id, (SELECT id FROM u WHERE name = 'Ana'), (SELECT id FROM u WHERE name = 'Beto'),\n"
    "       (SELECT id FROM u WHERE name = 'Carla'), (SELECT id FROM u WHERE name = 'Dora'),\n"
    "       (SELECT id FROM p WHERE name = 'Arroz'),\n"
    "       (SELECT id FROM p WHERE name = 'Café'), c.id\n"
    "  FROM o, st, c";

// One row of the ledger and the stock it moves: $1 org, $2 store, $3 product,
// $4 signed quantity, $5 kind, $6 reference type, $7 reference id, $8 when.
constexpr const char* kMoveStock =
    "WITH s AS (INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)\n"
    "           VALUES ($1, $2, $3, $4, $8)\n"
    "           ON CONFLICT (store_id, product_id) DO UPDATE SET quantity = inv.stock.quantity + EXCLUDED.quantity\n"
    "           RETURNING quantity)\n"
    "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after, reference_type,\n"
    "                           reference_id, user_id, created_at)\n"
    "SELECT $1, $2, $3, $5, $4, s.quantity, $6, $7, NULL, $8 FROM s";

constexpr const char* kOpenDrawer =
    "INSERT INTO pos.cash_sessions (organization_id, store_id, user_id, opening_amount, opened_at)\n"
    "VALUES ($1, $2, $3, $4, $5) RETURNING id";

// What a drawer expected by the rule of its day, stored by its close. Before
// cash handed back was recorded: the payments and change of the drawer's
// sales still completed.
constexpr const char* kFigureBeforeHandBacks =
    "SELECT d.opening_amount\n"
    "       + COALESCE((SELECT sum(GREATEST(p.amount, COALESCE(p.tendered, p.amount)))\n"
    "                     FROM pos.payments p JOIN pos.sales s ON s.id = p.sale_id\n"
    "                    WHERE p.cash_session_id = d.id AND p.kind = 'CASH' AND s.status = 'COMPLETED'), 0)\n"
    "       - COALESCE((SELECT sum(s.change_due) FROM pos.sales s\n"
    "                    WHERE s.cash_session_id = d.id AND s.status = 'COMPLETED'), 0)\n"
    "  FROM pos.cash_sessions d WHERE d.id = $1";
// Since: every cash payment it received, less all its change and the cash
// handed back from it.
constexpr const char* kFigureWithHandBacks =
    "SELECT d.opening_amount\n"
    "       + COALESCE((SELECT sum(GREATEST(p.amount, COALESCE(p.tendered, p.amount))) FROM pos.payments p\n"
    "                    WHERE p.cash_session_id = d.id AND p.kind = 'CASH'), 0)\n"
    "       - COALESCE((SELECT sum(s.change_due) FROM pos.sales s WHERE s.cash_session_id = d.id), 0)\n"
    "       - COALESCE((SELECT sum(r.amount) FROM pos.cash_returns r WHERE r.cash_session_id = d.id), 0)\n"
    "  FROM pos.cash_sessions d WHERE d.id = $1";
// $4: the cash counted, when it is not what the drawer expected.
constexpr const char* kCloseDrawer =
    "UPDATE pos.cash_sessions SET status = 'CLOSED', closed_at = $2, expected_amount = $3::numeric,\n"
    "       counted_amount = COALESCE($4::numeric, $3::numeric), difference = COALESCE($4::numeric, $3::numeric) - $3::numeric\n"
    " WHERE id = $1";

constexpr const char* kInsertSale =
    "INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, customer_id, user_id, subtotal,\n"
    "                       total, paid_total, change_due, due_total, sold_at, created_at)\n"
    "VALUES ($1, $2, $3, pos.next_sale_number($2), $4, $5, $6, $6, $7, $8, $9, $10, $10) RETURNING id";
constexpr const char* kInsertLine =
    "INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, quantity, unit_price, list_price,\n"
    "                            line_subtotal, line_total, sort)\n"
    "SELECT $1, $2, p.id, p.name, $4, p.price, p.price, $4 * p.price, $4 * p.price, $5 FROM pos.products p\n"
    " WHERE p.id = $3";
constexpr const char* kInsertPayment =
    "INSERT INTO pos.payments (organization_id, sale_id, kind, label, amount, tendered, received_at, user_id,\n"
    "                          cash_session_id)\n"
    "VALUES ($1, $2, $3, $3, $4, $5, $6, $7, $8)";
constexpr const char* kAudit =
    "INSERT INTO audit.events (organization_id, actor_id, verb, entity_type, entity_id, occurred_at)\n"
    "VALUES ($1, $2, $3, 'sale', $4::text, $5)";
constexpr const char* kRaiseBalance =
    "UPDATE pos.customers c SET balance = c.balance + $2 FROM pos.sales s WHERE s.id = $1 AND c.id = s.customer_id";

constexpr const char* kSettle =
    "UPDATE pos.sales SET due_total = due_total - $2, paid_total = paid_total + $2 WHERE id = $1";

constexpr const char* kSaleMovements =
    "SELECT product_id, -quantity FROM inv.movements WHERE reference_type = 'sale' AND reference_id = $1 ORDER BY id";
constexpr const char* kDueOf = "SELECT due_total FROM pos.sales WHERE id = $1";
constexpr const char* kMarkVoided =
    "UPDATE pos.sales SET status = 'VOIDED', voided_at = $3, voided_by = $2, void_reason = 'devuelto', due_total = 0\n"
    " WHERE id = $1";
// How voids recorded the cash they handed back before it could leave the
// drawer that took it: all of it out of the voider's open drawer, else none.
constexpr const char* kHandBackFromVoidersDrawer =
    "INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id, returned_at)\n"
    "SELECT s.organization_id, s.id,\n"
    "       (SELECT d.id FROM pos.cash_sessions d WHERE d.store_id = s.store_id AND d.user_id = $2\n"
    "           AND d.status = 'OPEN'),\n"
    "       c.cash - s.change_due, $2, $3\n"
    "  FROM pos.sales s,\n"
    "       LATERAL (SELECT sum(GREATEST(amount, COALESCE(tendered, amount))) cash FROM pos.payments\n"
    "                 WHERE sale_id = s.id AND kind = 'CASH') c\n"
    " WHERE s.id = $1 AND c.cash - s.change_due > 0";

// The upgrade's own moment: what was applied then took the date of the era.
constexpr const char* kDateUpgrades = "UPDATE core.schema_migrations SET applied_at = $1 WHERE applied_at > $1";
constexpr const char* kOpeningOf = "SELECT opening_amount FROM pos.cash_sessions WHERE id = $1";

struct Line {
  Id product;
  int quantity;
};
struct Pay {
  const char* kind;
  int amount;  // whole pesos
  std::optional<int> tendered = std::nullopt;
};
struct SaleIn {
  Id user;
  Drawer drawer;
  const char* at;
  std::optional<Id> customer;
  std::vector<Line> lines;
  std::vector<Pay> pays;
};

// `quantity` as decimal text, signed.
void move_stock(pqxx::work& tx, const Shop& shop, Id product, const std::string& quantity, const char* kind,
                const char* ref_type, std::optional<Id> ref_id, const char* at) {
  tx.exec_params0(kMoveStock, shop.org, shop.store, product, quantity, kind, ref_type, ref_id, at);
}

Id sell(pqxx::work& tx, const Shop& shop, const SaleIn& in) {
  int total = 0;
  for (const auto& line : in.lines)
    total +=
        line.quantity * tx.exec_params1("SELECT price::int FROM pos.products WHERE id = $1", line.product)[0].as<int>();
  int change = 0, due = 0;
  for (const auto& pay : in.pays) {
    if (std::string(pay.kind) == "CASH" && pay.tendered) change += *pay.tendered - pay.amount;
    if (std::string(pay.kind) == "CREDIT") due += pay.amount;
  }
  Id sale = tx.exec_params1(kInsertSale, shop.org, shop.store, in.drawer, in.customer, in.user, total, total - due,
                            change, due, in.at)[0]
                .as<Id>();
  int sort = 0;
  for (const auto& line : in.lines) {
    tx.exec_params0(kInsertLine, shop.org, sale, line.product, line.quantity, sort++);
    move_stock(tx, shop, line.product, std::to_string(-line.quantity), "SALE", "sale", sale, in.at);
  }
  for (const auto& pay : in.pays)
    tx.exec_params0(kInsertPayment, shop.org, sale, pay.kind, pay.amount, pay.tendered, in.at, in.user, in.drawer);
  tx.exec_params0(kRaiseBalance, sale, due);
  tx.exec_params0(kAudit, shop.org, in.user, "sale.completed", sale, in.at);
  return sale;
}

// Cash brought later for a credit sale, into the drawer open for whoever took it.
void pay_on_account(pqxx::work& tx, const Shop& shop, Id sale, Id user, Drawer drawer, int amount, const char* at) {
  tx.exec_params0(kInsertPayment, shop.org, sale, "CASH", amount, std::optional<int>{}, at, user, drawer);
  tx.exec_params0(kSettle, sale, amount);
  tx.exec_params0(kRaiseBalance, sale, -amount);
}

enum class HandBack { NotRecorded, FromVoidersDrawer };

// A void as the program wrote it before the current one: the sale marked, its
// stock back, what was due off the balance, and the cash handed back as that
// program recorded it.
void void_as_then(pqxx::work& tx, const Shop& shop, Id sale, Id user, const char* at, HandBack hand_back) {
  auto due = tx.exec_params1(kDueOf, sale)[0].as<std::string>();
  tx.exec_params0(kRaiseBalance, sale, "-" + due);
  for (const auto& row : tx.exec_params(kSaleMovements, sale))
    move_stock(tx, shop, row[0].as<Id>(), row[1].as<std::string>(), "VOID", "sale_void", sale, at);
  tx.exec_params0(kMarkVoided, sale, user, at);
  if (hand_back == HandBack::FromVoidersDrawer) tx.exec_params0(kHandBackFromVoidersDrawer, sale, user, at);
  tx.exec_params0(kAudit, shop.org, user, "sale.voided", sale, at);
}

// Today's void, by the program itself.
void void_today(pqxx::work& tx, const Shop& shop, Id sale, Id user) {
  auto voided = void_sale(tx, SaleActor{"es", shop.org, shop.store, user}, sale, "devuelto");
  if (!voided) throw std::runtime_error(voided.error().full_text());
}

Id open_drawer(pqxx::work& tx, const Shop& shop, Id user, int opening, const char* at) {
  return tx.exec_params1(kOpenDrawer, shop.org, shop.store, user, opening, at)[0].as<Id>();
}

void close_drawer(pqxx::work& tx, Id drawer, const char* at, const char* figure_of_the_day,
                  std::optional<int> counted = std::nullopt) {
  auto expected = tx.exec_params1(figure_of_the_day, drawer)[0].as<std::string>();
  tx.exec_params0(kCloseDrawer, drawer, at, expected, counted);
}

// Before cash handed back was recorded: a void only marked the sale.
void days_before_hand_backs(pqxx::work& tx, Shop& shop) {
  auto ids = tx.exec1(kNewShop);
  auto id = [&](int column) { return ids[column].as<Id>(); };
  shop = Shop{id(0), id(1), id(2), id(3), id(4), id(5), id(6), id(7), id(8), {}, {}};
  for (Id product : {shop.arroz, shop.cafe})
    move_stock(tx, shop, product, "100", "IN", nullptr, std::nullopt, "2026-11-01 07:00-04");
  auto& d = shop.drawers;
  auto& s = shop.sales;
  // Day one: Ana's drawer takes a sale kept, one voided while it is open and
  // one voided the next day, after it closed.
  d["Ana 1"] = open_drawer(tx, shop, shop.ana, 100, "2026-11-02 08:00-04");
  s["kept"] =
      sell(tx, shop, {shop.ana, d["Ana 1"], "2026-11-02 09:00-04", {}, {{shop.arroz, 2}}, {{"CASH", 100, 150}}});
  s["voided same day"] =
      sell(tx, shop, {shop.ana, d["Ana 1"], "2026-11-02 10:00-04", {}, {{shop.cafe, 2}}, {{"CASH", 80}}});
  s["voided next day"] =
      sell(tx, shop, {shop.ana, d["Ana 1"], "2026-11-02 11:00-04", {}, {{shop.arroz, 1}}, {{"CASH", 50}}});
  void_as_then(tx, shop, s["voided same day"], shop.carla, "2026-11-02 12:00-04", HandBack::NotRecorded);
  close_drawer(tx, d["Ana 1"], "2026-11-02 18:00-04", kFigureBeforeHandBacks);
  // Day two: a credit sale paid on account half with no drawer (Carla has
  // none open), half into Beto's drawer, then voided; one left half due.
  d["Beto"] = open_drawer(tx, shop, shop.beto, 0, "2026-11-03 08:00-04");
  d["Ana 2"] = open_drawer(tx, shop, shop.ana, 200, "2026-11-03 08:00-04");
  void_as_then(tx, shop, s["voided next day"], shop.carla, "2026-11-03 08:30-04", HandBack::NotRecorded);
  s["split"] =
      sell(tx, shop, {shop.beto, d["Beto"], "2026-11-03 09:00-04", shop.juan, {{shop.arroz, 2}}, {{"CREDIT", 100}}});
  pay_on_account(tx, shop, s["split"], shop.carla, std::nullopt, 50, "2026-11-03 10:00-04");
  pay_on_account(tx, shop, s["split"], shop.beto, d["Beto"], 50, "2026-11-03 11:00-04");
  void_as_then(tx, shop, s["split"], shop.carla, "2026-11-03 12:00-04", HandBack::NotRecorded);
  // The same with more cash in no drawer than in Beto's, and with three parts.
  s["split uneven"] =
      sell(tx, shop, {shop.beto, d["Beto"], "2026-11-03 12:10-04", shop.juan, {{shop.cafe, 3}}, {{"CREDIT", 120}}});
  pay_on_account(tx, shop, s["split uneven"], shop.carla, std::nullopt, 70, "2026-11-03 12:20-04");
  pay_on_account(tx, shop, s["split uneven"], shop.beto, d["Beto"], 50, "2026-11-03 12:30-04");
  void_as_then(tx, shop, s["split uneven"], shop.carla, "2026-11-03 12:40-04", HandBack::NotRecorded);
  s["split three ways"] =
      sell(tx, shop, {shop.beto, d["Beto"], "2026-11-03 12:50-04", shop.juan, {{shop.cafe, 3}}, {{"CREDIT", 120}}});
  pay_on_account(tx, shop, s["split three ways"], shop.carla, std::nullopt, 30, "2026-11-03 12:51-04");
  pay_on_account(tx, shop, s["split three ways"], shop.beto, d["Beto"], 50, "2026-11-03 12:52-04");
  pay_on_account(tx, shop, s["split three ways"], shop.ana, d["Ana 2"], 40, "2026-11-03 12:53-04");
  void_as_then(tx, shop, s["split three ways"], shop.carla, "2026-11-03 12:54-04", HandBack::NotRecorded);
  s["on account"] =
      sell(tx, shop, {shop.ana, d["Ana 2"], "2026-11-03 13:00-04", shop.juan, {{shop.arroz, 4}}, {{"CREDIT", 200}}});
  pay_on_account(tx, shop, s["on account"], shop.ana, d["Ana 2"], 80, "2026-11-03 14:00-04");
  sell(tx, shop, {shop.carla, std::nullopt, "2026-11-03 15:00-04", {}, {{shop.cafe, 1}}, {{"CASH", 40}}});
  s["card"] = sell(tx, shop, {shop.ana, d["Ana 2"], "2026-11-03 16:00-04", {}, {{shop.cafe, 1}}, {{"CARD", 40}}});
  void_as_then(tx, shop, s["card"], shop.ana, "2026-11-03 17:00-04", HandBack::NotRecorded);
  // Paid on account half with no drawer, half into Dora's, then voided: the
  // move into open drawers doubles Dora's part, and she closes before the
  // double is taken out again.
  s["split, drawer closed later"] =
      sell(tx, shop, {shop.beto, d["Beto"], "2026-11-03 17:10-04", shop.juan, {{shop.arroz, 2}}, {{"CREDIT", 100}}});
  pay_on_account(tx, shop, s["split, drawer closed later"], shop.carla, std::nullopt, 50, "2026-11-03 17:20-04");
  d["Dora"] = open_drawer(tx, shop, shop.dora, 0, "2026-11-03 17:30-04");
  pay_on_account(tx, shop, s["split, drawer closed later"], shop.dora, d["Dora"], 50, "2026-11-03 17:40-04");
  void_as_then(tx, shop, s["split, drawer closed later"], shop.carla, "2026-11-03 17:50-04", HandBack::NotRecorded);
}

// Cash handed back recorded, out of the voider's open drawer or none.
void days_of_voiders_hand_backs(pqxx::work& tx, Shop& shop) {
  auto& d = shop.drawers;
  auto& s = shop.sales;
  // Carla, with no drawer open, voids a sale of Ana's open drawer, and later
  // one of her own drawer after she closed it; Beto voids from his own.
  s["change"] =
      sell(tx, shop, {shop.ana, d["Ana 2"], "2026-11-10 08:00-04", {}, {{shop.arroz, 1}}, {{"CASH", 50, 100}}});
  void_as_then(tx, shop, s["change"], shop.carla, "2026-11-10 09:00-04", HandBack::FromVoidersDrawer);
  d["Carla"] = open_drawer(tx, shop, shop.carla, 20, "2026-11-10 10:00-04");
  s["Beto's own"] = sell(tx, shop, {shop.beto, d["Beto"], "2026-11-10 11:00-04", {}, {{shop.cafe, 1}}, {{"CASH", 40}}});
  void_as_then(tx, shop, s["Beto's own"], shop.beto, "2026-11-10 11:30-04", HandBack::FromVoidersDrawer);
  pay_on_account(tx, shop, s["on account"], shop.beto, d["Beto"], 20, "2026-11-10 12:00-04");
  s["Carla's"] = sell(tx, shop, {shop.carla, d["Carla"], "2026-11-10 13:00-04", {}, {{shop.arroz, 1}}, {{"CASH", 50}}});
  close_drawer(tx, d["Carla"], "2026-11-10 15:00-04", kFigureWithHandBacks);
  void_as_then(tx, shop, s["Carla's"], shop.carla, "2026-11-10 16:00-04", HandBack::FromVoidersDrawer);
}

// Today's program: the voider's open drawer hands back all; else each drawer
// that took a part and is open hands back that part; the rest, none.
void days_of_today(pqxx::work& tx, Shop& shop) {
  auto& d = shop.drawers;
  auto& s = shop.sales;
  // Dora counts what her drawer holds (nothing) against the figure of the day.
  close_drawer(tx, d["Dora"], "2026-11-20 07:00-04", kFigureWithHandBacks, 0);
  s["voided by Ana"] =
      sell(tx, shop, {shop.beto, d["Beto"], "2026-11-20 08:00-04", {}, {{shop.cafe, 1}}, {{"CASH", 40}}});
  void_today(tx, shop, s["voided by Ana"], shop.ana);
  s["split today"] =
      sell(tx, shop, {shop.ana, d["Ana 2"], "2026-11-20 09:00-04", shop.juan, {{shop.arroz, 1}}, {{"CREDIT", 50}}});
  pay_on_account(tx, shop, s["split today"], shop.carla, std::nullopt, 30, "2026-11-20 10:00-04");
  pay_on_account(tx, shop, s["split today"], shop.ana, d["Ana 2"], 20, "2026-11-20 11:00-04");
  void_today(tx, shop, s["split today"], shop.carla);
}

struct Era {
  const char* first_left_out;  // the era's schema: every migration before this one
  const char* upgraded_at;
  void (*days)(pqxx::work&, Shop&);
};
const Era kEras[] = {
    {"019", "2026-11-01 07:00-04", days_before_hand_backs},
    {"025", "2026-11-09 07:00-04", days_of_voiders_hand_backs},
    {"030", "2026-11-19 07:00-04", days_of_today},
};

// Where the shop stood when the upgrade came: the eras it lived through, the
// cash its open drawers hold (cents), and the drawers closed against what
// they held: their stored figures must be what the rows left give.
struct Start {
  const char* name;
  std::size_t eras;
  std::map<std::string, std::int64_t> open_drawers_hold;
  std::vector<std::string> closed_holding_what_they_counted;
};
const Start kStarts[] = {
    {"last schema before 019", 1, {{"Beto", 0}, {"Ana 2", 28000}, {"Dora", 0}}, {}},
    {"last schema before 025", 2, {{"Beto", 2000}, {"Ana 2", 28000}, {"Dora", 0}}, {}},
    {"last schema before 030", 3, {{"Beto", 6000}, {"Ana 2", 24000}}, {"Dora"}},
};

constexpr const char* kClosedFigures =
    "SELECT expected_amount, difference, counted_amount FROM pos.cash_sessions WHERE id = $1 AND status = 'CLOSED'";

TEST(Upgrade, AnOldShopUpgradedWholeKeepsItsBooks) {
  auto db = test::TestCluster::shared().db();
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.name);
    auto conn = test::new_database("upgrade_from_" + std::string(kEras[start.eras - 1].first_left_out));
    ASSERT_TRUE(conn) << conn.error().full_text();
    Shop shop;
    for (std::size_t i = 0; i < start.eras; ++i) {
      test::migrate_before(**conn, kEras[i].first_left_out);
      pqxx::work tx(**conn);
      tx.exec_params0(kDateUpgrades, kEras[i].upgraded_at);
      kEras[i].days(tx, shop);
      tx.commit();
    }
    auto applied = db::run_migrations(**conn, db);
    ASSERT_TRUE(applied) << applied.error().full_text();

    pqxx::read_transaction tx(**conn);
    auto broken = test::invariant_violations(tx);
    EXPECT_TRUE(broken.empty()) << joined(broken);
    for (const auto& [name, holds] : start.open_drawers_hold) {
      Id drawer = shop.drawers.at(name);
      auto opening = to_cents(tx.exec_params1(kOpeningOf, drawer)[0].c_str());
      auto summary = cash_session_summary(tx, shop.org, drawer, opening);
      EXPECT_EQ(cents_to_decimal(summary.expected), cents_to_decimal(holds)) << "the open drawer " << name;
    }
    for (const auto& name : start.closed_holding_what_they_counted) {
      auto figures = tx.exec_params1(kClosedFigures, shop.drawers.at(name));
      EXPECT_EQ(figures[0].as<std::string>(), figures[2].as<std::string>()) << "expected of the closed drawer " << name;
      EXPECT_EQ(figures[1].as<std::string>(), "0.00") << "difference of the closed drawer " << name;
    }
  }
}

}  // namespace
