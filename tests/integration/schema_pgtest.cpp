// The schema as the application login meets it: tenant isolation enforced by
// PostgreSQL itself, the append-only audit trail, the numbering functions under
// concurrency, accent-insensitive search, the seed rows and the login's rights.
// Fixtures are written with the administrator connection; every check runs
// through the pool, with the session variables the commands set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "support/cluster.hpp"
#include "support/fixtures.hpp"

using namespace kv;
using kv::test::TestCluster;

namespace {

// --- fixture: two businesses -------------------------------------------------

struct Business {
  // Ids of the rows make_business writes as the administrator; each stays 0 until its row is
  // written.
  std::int64_t org = 0;
  std::int64_t store = 0;
  std::int64_t user = 0;
  std::int64_t membership = 0;
  // Filled by fill_tenant_tables.
  std::int64_t category = 0;
  std::int64_t product = 0;
  std::int64_t customer = 0;
  std::int64_t cash_session = 0;
  std::int64_t payment_method = 0;
  std::int64_t sale = 0;
  // Holds the id of the business's inv.counts row, not a tally; it fills $2 of the inv.count_items
  // insert.
  std::int64_t count = 0;
};
using Id = std::int64_t Business::*;

// Every test shares one cluster, so Schema::SetUp's reset_data is what keeps one test's rows out
// of the next.
TestCluster& cluster() { return TestCluster::shared(); }

// Binds the ids in vector order, so ids[0] fills $1 and ids[1] fills $2; an empty vector runs the
// statement with no parameters.
pqxx::result exec_ids(pqxx::transaction_base& tx, const std::string& sql, const std::vector<std::int64_t>& ids) {
  return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(ids));
}

// Takes the first column of the first row; at() throws on an empty result, so only statements that
// always return a row belong here, such as count(*) or INSERT … RETURNING.
std::int64_t scalar(pqxx::transaction_base& tx, const std::string& sql, const std::vector<std::int64_t>& ids = {}) {
  return exec_ids(tx, sql, ids).at(0).at(0).as<std::int64_t>();
}

// Organization, main store, owner and membership, as first-run setup leaves them.
Business make_business(const std::string& tag) {
  // Runs on the administrator connection inside one write, so row-level security plays no part;
  // the ids come back through the lambda's return value.
  return test::AdminDb().write([&](pqxx::work& tx) {
    Business b;
    b.org = test::insert_business(tx, {.name = "Tienda " + tag, .slug = "tienda-" + tag});
    b.store = test::insert_store(tx, {.org = b.org, .name = "Principal", .code = "PRIN", .is_default = true});
    b.user = test::insert_user(tx, {.email = "dueno@" + tag + ".do", .name = "Dueño " + tag});
    b.membership = test::insert_membership(
        tx, {.org = b.org, .user = b.user, .default_store = b.store, .title = "Propietario"});
    return b;
  });
}

// Administrator write of one more store of the same organization; returns its id.
std::int64_t add_second_store(const Business& b) {
  return test::AdminDb().write(
      [&](pqxx::work& tx) { return test::insert_store(tx, {.org = b.org, .name = "Sucursal", .code = "SUC"}); });
}

// The application login, through the pool, as a command of that business would be.
db::PooledConnection app(const db::RequestContext& context) {
  // A failed checkout throws with the full error text, so a pool or context problem stops the test
  // here instead of surfacing later as a wrong count.
  auto conn = db::db_conn(*cluster().state()->pool(), context);
  if (!conn) throw std::runtime_error(conn.error().full_text());
  return std::move(*conn);
}

// Carries both the organization and the user of the business, which become the session variables
// the policies read.
db::RequestContext context_of(const Business& b) { return {b.org, b.user, false}; }

// What failure_of keeps of a refused statement: the SQLSTATE code and the driver's message.
struct SqlFailure {
  std::string sqlstate;
  std::string message;
};

// Returns nullopt when the statement throws nothing; any exception outside the three caught
// classes propagates to the test. The narrower classes are caught before sql_error so that their
// fixed SQLSTATE is the one reported.
std::optional<SqlFailure> failure_of(const std::function<void()>& statement) {
  try {
    statement();
  } catch (const pqxx::insufficient_privilege& e) {
    // libpqxx 6 throws this class without its SQLSTATE; the class says it.
    return SqlFailure{"42501", e.what()};
  } catch (const pqxx::serialization_failure& e) {
    // Not an sql_error in libpqxx 6, and without its SQLSTATE too.
    return SqlFailure{"40001", e.what()};
  } catch (const pqxx::sql_error& e) {
    // Here the driver supplies the code itself, e.g. 23505 for a unique violation or 23503 for a
    // foreign key.
    return SqlFailure{e.sqlstate(), e.what()};
  }
  // Only the statement itself is judged; callers that need the commit judged too call commit
  // inside the lambda.
  return std::nullopt;
}

// Plain substring test, used to check that the server message names the expected table or value.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- every table with row-level security, with one row of a business -----------

// A row of the business whose ids fill $1…$n. The fixture writes it as the
// administrator; the same statement with another business's ids is what the
// application login must be refused.
struct TenantTable {
  // Bare schema and table names; qualified() quotes them before they go into SQL.
  const char* schema;
  const char* table;
  const char* owner;  // the column that names the business
  const char* touch;  // a column an UPDATE may set to itself; null where the login may not update
  // Its $1…$n are filled from params in order by ids_of; the first parameter is always the owning
  // organization.
  const char* insert;
  // Pointers to Business members, read at run time so the same entry serves both businesses.
  std::vector<Id> params;
  Id returns = nullptr;            // where the fixture keeps the new row's id
  // fill_tenant_tables skips such tables, yet the isolation test still expects rows there and
  // still tries their insert with the other business's ids.
  bool made_by_fixture = false;    // written by make_business or by a trigger

  // Gives "schema.table", the same form the catalogue query builds with nspname || '.' || relname.
  std::string name() const { return std::string(schema) + "." + table; }
};

// Order matters: fill_tenant_tables runs these inserts top to bottom, and later rows use ids
// stored by earlier RETURNING clauses. For example, products binds $2 from category, and
// sale_items binds sale and product. Moving an entry above the one it depends on would bind 0.
// Entries whose touch is null skip the update and delete checks.
const std::vector<TenantTable> kTenantTables = {
    {"core", "organizations", "id", "name",
     "INSERT INTO core.organizations (id, name, slug, status) OVERRIDING SYSTEM VALUE "
     "VALUES ($1, 'Copia', 'copia', 'ACTIVE')",
     {&Business::org}, nullptr, true},
    {"core", "stores", "organization_id", "name",
     "INSERT INTO core.stores (organization_id, name, code) VALUES ($1, 'Sucursal', 'SUC')",
     {&Business::org}, nullptr, true},
    {"core", "org_memberships", "organization_id", "title",
     "INSERT INTO core.org_memberships (organization_id, user_id, default_store_id) VALUES ($1, $2, $3)",
     {&Business::org, &Business::user, &Business::store}, nullptr, true},
    {"core", "roles", "organization_id", "name",
     "INSERT INTO core.roles (scope, organization_id, key, name) VALUES ('org', $1, 'supervisor', 'Supervisor')",
     {&Business::org}},
    {"core", "settings", "organization_id", "value",
     "INSERT INTO core.settings (organization_id, key, value) VALUES ($1, 'receipt.footer', '\"Gracias\"')",
     {&Business::org}},
    {"core", "notifications", "organization_id", "type",
     "INSERT INTO core.notifications (organization_id, user_id, type) VALUES ($1, $2, 'stock.low')",
     {&Business::org, &Business::user}},
    {"core", "api_tokens", "organization_id", "name",
     "INSERT INTO core.api_tokens (organization_id, name, prefix, token_hash, created_by) "
     "VALUES ($1, 'Tienda en línea', gen_random_uuid()::text, 'hash', $2)",
     {&Business::org, &Business::user}},
    {"core", "org_modules", "organization_id", "enabled",
     "INSERT INTO core.org_modules (organization_id, module_id) SELECT $1::bigint, id FROM core.modules "
     "WHERE key = 'sales'",
     {&Business::org}},
    {"audit", "events", "organization_id", nullptr,
     "INSERT INTO audit.events (organization_id, actor_id, verb, entity_type, entity_id) "
     "VALUES ($1, $2, 'business.created', 'organization', 'x')",
     {&Business::org, &Business::user}},
    {"pos", "categories", "organization_id", "name",
     "INSERT INTO pos.categories (organization_id, name) VALUES ($1, 'Bebidas') RETURNING id",
     {&Business::org}, &Business::category},
    {"pos", "products", "organization_id", "name",
     "INSERT INTO pos.products (organization_id, category_id, name, sku, price) "
     "VALUES ($1, $2, 'Café', 'CAF-1', 100) RETURNING id",
     {&Business::org, &Business::category}, &Business::product},
    {"pos", "customers", "organization_id", "name",
     "INSERT INTO pos.customers (organization_id, name) VALUES ($1, 'Cliente') RETURNING id",
     {&Business::org}, &Business::customer},
    {"pos", "ncf_sequences", "organization_id", "ncf_type",
     "INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_end) VALUES ($1, $2, 'B02', 100)",
     {&Business::org, &Business::store}},
    {"pos", "cash_sessions", "organization_id", "note",
     "INSERT INTO pos.cash_sessions (organization_id, store_id, user_id) VALUES ($1, $2, $3) RETURNING id",
     {&Business::org, &Business::store, &Business::user}, &Business::cash_session},
    {"pos", "payment_methods", "organization_id", "name",
     "INSERT INTO pos.payment_methods (organization_id, key, name, kind) VALUES ($1, 'cash', 'Efectivo', 'CASH') "
     "RETURNING id",
     {&Business::org}, &Business::payment_method},
    {"pos", "sales", "organization_id", "note",
     "INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, customer_id, user_id, total) "
     "VALUES ($1, $2, $3, 1, $4, $5, 100) RETURNING id",
     {&Business::org, &Business::store, &Business::cash_session, &Business::customer, &Business::user},
     &Business::sale},
    {"pos", "sale_items", "organization_id", "name",
     "INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, quantity, unit_price) "
     "VALUES ($1, $2, $3, 'Café', 1, 100)",
     {&Business::org, &Business::sale, &Business::product}},
    {"pos", "payments", "organization_id", "label",
     "INSERT INTO pos.payments (organization_id, sale_id, payment_method_id, amount, user_id) "
     "VALUES ($1, $2, $3, 100, $4)",
     {&Business::org, &Business::sale, &Business::payment_method, &Business::user}},
    {"pos", "cash_returns", "organization_id", "amount",
     "INSERT INTO pos.cash_returns (organization_id, sale_id, cash_session_id, amount, user_id) "
     "VALUES ($1, $2, $3, 100, $4)",
     {&Business::org, &Business::sale, &Business::cash_session, &Business::user}},
    {"core", "business_keys", "organization_id", nullptr,
     "INSERT INTO core.business_keys (organization_id, request_key) VALUES ($1, sha256(''))",
     {&Business::org}},
    {"pos", "write_attempts", "organization_id", "answer",
     "INSERT INTO pos.write_attempts (organization_id, user_id, attempt_key, command, request_digest, answer) "
     "VALUES ($1, $2, gen_random_uuid(), 'pos_checkout', sha256(''), 'null')",
     {&Business::org, &Business::user}},
    {"pos", "store_counters", "organization_id", "next_sale",
     "INSERT INTO pos.store_counters (organization_id, store_id) VALUES ($1, $2)",
     {&Business::org, &Business::store}, nullptr, true},
    {"inv", "stock", "organization_id", "quantity",
     "INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) VALUES ($1, $2, $3, 5)",
     {&Business::org, &Business::store, &Business::product}},
    {"inv", "movements", "organization_id", "note",
     "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after) "
     "VALUES ($1, $2, $3, 'IN', 5, 5)",
     {&Business::org, &Business::store, &Business::product}},
    {"inv", "counts", "organization_id", "note",
     "INSERT INTO inv.counts (organization_id, store_id, reference) VALUES ($1, $2, 'C-1') RETURNING id",
     {&Business::org, &Business::store}, &Business::count},
    {"inv", "count_items", "organization_id", "counted",
     "INSERT INTO inv.count_items (organization_id, count_id, product_id) VALUES ($1, $2, $3)",
     {&Business::org, &Business::count, &Business::product}},
};

// Tables that are not tenant tables: global catalogues, users and bookkeeping.
const std::vector<std::string> kTablesWithoutRowSecurity = {
    "core.login_attempts", "core.modules", "core.schema_migrations", "core.sessions", "core.users",
    // Closed to the application login: only the count lines' checks touch it.
    "inv.count_line_writes",
};

// Roles and what they grant: read by every business, written only by the one
// that owns the row (or on the platform), through one policy per command.
const std::map<std::string, std::vector<std::string>> kPoliciesByCommand = {
    {"core.roles", {"roles_delete DELETE", "roles_insert INSERT", "roles_read SELECT", "roles_update UPDATE"}},
    {"core.role_permissions",
     {"role_permissions_delete DELETE", "role_permissions_insert INSERT", "role_permissions_read SELECT",
      "role_permissions_update UPDATE"}},
    {"core.permissions",
     {"permissions_delete DELETE", "permissions_insert INSERT", "permissions_read SELECT", "permissions_update UPDATE"}},
    {"core.member_roles",
     {"member_roles_delete DELETE", "member_roles_insert INSERT", "member_roles_read SELECT",
      "member_roles_update UPDATE"}},
    {"core.user_platform_roles", {"user_platform_roles_read SELECT", "user_platform_roles_write ALL"}},
};

// Policies with a WITH CHECK of their own (written rows are checked more strictly,
// or rows of no business are admitted).
const std::vector<std::string> kPoliciesWithSeparateCheck = {
    "audit.events", "core.notifications", "core.org_memberships", "core.organizations", "core.stores",
};

// Reads each member through its pointer in params order; params {&Business::org, &Business::user,
// &Business::store} yields {b.org, b.user, b.store}.
std::vector<std::int64_t> ids_of(const Business& b, const std::vector<Id>& params) {
  std::vector<std::int64_t> ids;
  for (Id p : params) ids.push_back(b.*p);
  return ids;
}

// One administrator transaction writes one row per table not made by the fixture and stores the
// RETURNING ids into b, which is why b is taken by reference. If an insert throws, the uncommitted
// transaction is rolled back.
void fill_tenant_tables(Business& b) {
  auto admin = cluster().admin();
  pqxx::work tx(*admin);
  for (const auto& t : kTenantTables) {
    if (t.made_by_fixture) continue;
    auto r = exec_ids(tx, t.insert, ids_of(b, t.params));
    if (t.returns) b.*t.returns = r.at(0).at(0).as<std::int64_t>();
  }
  tx.commit();
}

// Quotes each part separately, so "pos"."sales" rather than one quoted dotted name.
std::string qualified(pqxx::transaction_base& tx, const TenantTable& t) {
  return tx.quote_name(t.schema) + "." + tx.quote_name(t.table);
}

// Takes its argument by value and returns the sorted copy, leaving the caller's vector unchanged.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each test starts from a reset database holding two businesses, so every isolation check has a
// neighbour whose rows must stay out of sight.
class Schema : public ::testing::Test {
 protected:
  // reset_data must come first: the businesses it would otherwise erase are created right after
  // it.
  void SetUp() override {
    cluster().reset_data();
    a_ = make_business("a");
    b_ = make_business("b");
  }

  // Every check runs as a_ except where a case says otherwise; b_ is the other tenant.
  Business a_;
  Business b_;
};

// --- tenant isolation ------------------------------------------------------------

TEST_F(Schema, AnotherBusinessRowsAreInvisibleAndCannotBeWritten) {
  // Both businesses are filled, so each table holds rows on both sides of the boundary.
  fill_tenant_tables(a_);
  fill_tenant_tables(b_);
  auto admin = cluster().admin();
  for (const auto& t : kTenantTables) {
    SCOPED_TRACE(t.name());
    // The statements are built once per table with the administrator's quoting, then run again
    // unchanged by the application login.
    std::string count_rows, update_rows, delete_rows;
    std::int64_t a_rows = 0, b_rows = 0;
    {
      // Row-level security does not apply to the administrator here, so these counts are the true
      // numbers of rows per business.
      pqxx::read_transaction tx(*admin);
      const auto name = qualified(tx, t), owner = tx.quote_name(t.owner);
      count_rows = "SELECT count(*) FROM " + name + " WHERE " + owner + " = $1";
      delete_rows = "DELETE FROM " + name + " WHERE " + owner + " = $1";
      if (t.touch) {
        const auto touch = tx.quote_name(t.touch);
        update_rows = "UPDATE " + name + " SET " + touch + " = " + touch + " WHERE " + owner + " = $1";
      }
      // a_rows is the baseline: the application login must see exactly this many, not fewer.
      a_rows = scalar(tx, count_rows, {a_.org});
      b_rows = scalar(tx, count_rows, {b_.org});
    }
    // Without rows on both sides, a zero count later could mean an empty table instead of hidden
    // rows.
    ASSERT_GT(a_rows, 0);
    ASSERT_GT(b_rows, 0);

    // Checked out with a_'s context, so the policies see business a as the current one.
    auto conn = app(context_of(a_));
    pqxx::work tx(conn.get());  // never committed
    // The same count_rows text, now filtered by the policy; a_'s own count must match the
    // administrator's.
    EXPECT_EQ(scalar(tx, count_rows, {a_.org}), a_rows) << "the business's own rows are all visible";
    // The other business's rows do not raise an error; the policy filters them out, so the count
    // is 0.
    EXPECT_EQ(scalar(tx, count_rows, {b_.org}), 0);
    if (t.touch) {
      // Updates and deletes aimed at the other business also match nothing instead of failing.
      EXPECT_EQ(exec_ids(tx, update_rows, {b_.org}).affected_rows(), 0u);
      // Setting a column to itself changes no data but still goes through the policy; every own
      // row must be reached.
      EXPECT_EQ(exec_ids(tx, update_rows, {a_.org}).affected_rows(), static_cast<std::size_t>(a_rows));
      EXPECT_EQ(exec_ids(tx, delete_rows, {b_.org}).affected_rows(), 0u);
    }
    // Must stay last in the iteration: the refused insert aborts the transaction, and tx is
    // discarded at the end of the loop body.
    auto refused = failure_of([&] { exec_ids(tx, t.insert, ids_of(b_, t.params)); });
    ASSERT_TRUE(refused) << "a row of the other business was written";
    // 42501 is insufficient_privilege, which PostgreSQL also raises when a policy's check rejects
    // a new row.
    EXPECT_EQ(refused->sqlstate, "42501") << refused->message;
    // The table itself refuses, not a trigger's write elsewhere.
    EXPECT_TRUE(contains(refused->message, "row-level security policy for table \"" + std::string(t.table) + "\""))
        << refused->message;
  }
}

TEST_F(Schema, CatalogueShowsExactlyWhichTablesHaveRowSecurity) {
  // relkind 'r' and 'p' are ordinary and partitioned tables; relrowsecurity is whether row-level
  // security is enabled.
  constexpr const char* kTables =
      "SELECT n.nspname || '.' || c.relname, c.relrowsecurity "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname IN ('core', 'audit', 'pos', 'inv') AND c.relkind IN ('r', 'p')";
  // The last column is true when a policy has its own WITH CHECK expression rather than reusing
  // its USING one.
  constexpr const char* kPolicies =
      "SELECT schemaname || '.' || tablename, policyname, cmd, permissive, with_check IS NOT NULL "
      "FROM pg_catalog.pg_policies WHERE schemaname IN ('core', 'audit', 'pos', 'inv')";

  // secured holds the tenant tables plus the per-command tables that are not tenant tables;
  // core.roles is in both sets and is kept once.
  std::vector<std::string> tenant, secured, one_policy;
  for (const auto& t : kTenantTables) tenant.push_back(t.name());
  tenant = sorted(tenant);
  secured = tenant;
  for (const auto& [table, policies] : kPoliciesByCommand) {
    // binary_search requires tenant to be sorted, which the line above makes it.
    if (!std::binary_search(tenant.begin(), tenant.end(), table)) secured.push_back(table);
  }
  // Tenant tables without per-command policies, such as pos.sales, are expected to carry exactly
  // one org_isolation policy; core.roles is left out because it has four policies.
  for (const auto& table : tenant)
    if (!kPoliciesByCommand.contains(table)) one_policy.push_back(table);

  // The catalogues are read as the application login; pg_class and pg_policies are readable to it.
  auto conn = app(context_of(a_));
  pqxx::read_transaction tx(conn.get());
  std::vector<std::string> with_rls, without_rls;
  // Each table goes to one list or the other, so a new table in these schemas fails the test until
  // it is listed in kTenantTables, kPoliciesByCommand or kTablesWithoutRowSecurity.
  for (const auto& row : tx.exec(kTables))
    (row[1].as<bool>() ? with_rls : without_rls).push_back(row[0].as<std::string>());
  EXPECT_EQ(sorted(with_rls), sorted(secured));
  EXPECT_EQ(sorted(without_rls), sorted(kTablesWithoutRowSecurity));

  std::vector<std::string> with_policy, separate_check;
  std::map<std::string, std::vector<std::string>> by_command;
  // One row per policy. Tables with per-command policies collect "name COMMAND" pairs; every other
  // policy must be the single org_isolation policy for ALL commands.
  for (const auto& row : tx.exec(kPolicies)) {
    const auto table = row[0].as<std::string>();
    SCOPED_TRACE(table);
    if (kPoliciesByCommand.contains(table)) {
      // Built as "roles_read SELECT" to match kPoliciesByCommand, whose lists are already sorted;
      // by_command is sorted before comparing.
      by_command[table].push_back(row[1].as<std::string>() + " " + row[2].as<std::string>());
      EXPECT_EQ(row[3].as<std::string>(), "PERMISSIVE");
      continue;
    }
    // Pushed once per policy row, so a table with two policies appears twice and fails the
    // comparison below.
    with_policy.push_back(table);
    EXPECT_EQ(row[1].as<std::string>(), "org_isolation");
    EXPECT_EQ(row[2].as<std::string>(), "ALL");
    EXPECT_EQ(row[3].as<std::string>(), "PERMISSIVE");
    // Only policies with a WITH CHECK of their own are collected, matching
    // kPoliciesWithSeparateCheck.
    if (row[4].as<bool>()) separate_check.push_back(table);
  }
  // one_policy is already sorted because it was built from the sorted tenant list.
  EXPECT_EQ(sorted(with_policy), one_policy) << "exactly one policy on each tenant table, none elsewhere";
  for (auto& [table, policies] : by_command) policies = sorted(policies);
  EXPECT_EQ(by_command, kPoliciesByCommand);
  EXPECT_EQ(sorted(separate_check), sorted(kPoliciesWithSeparateCheck));
}

// --- the audit trail -------------------------------------------------------------

TEST_F(Schema, AuditTrailTakesInsertsButNoUpdateOrDelete) {
  // with_org decides whether a_.org is bound as $1; accepted is whether the statement and its
  // commit must both succeed.
  struct Case {
    const char* what;
    db::RequestContext context;
    const char* sql;
    bool with_org;
    bool accepted;
  };
  // The platform context is used to show that a broader context does not restore UPDATE or DELETE.
  const db::RequestContext own = context_of(a_), platform = db::RequestContext::platform();
  // Inserts are taken even without an organization, while every update or delete fails on the
  // missing privilege. Because of that, it fails rather than matching zero rows.
  const std::vector<Case> cases = {
      {"event of the business", own,
       "INSERT INTO audit.events (organization_id, verb, entity_type) VALUES ($1, 'sale.completed', 'sale')", true,
       true},
      {"event of no business", own,
       "INSERT INTO audit.events (organization_id, verb, entity_type) VALUES (NULL, 'user.login', 'user')", false,
       true},
      {"update", own, "UPDATE audit.events SET verb = 'sale.voided' WHERE organization_id = $1", true, false},
      {"delete", own, "DELETE FROM audit.events WHERE organization_id = $1", true, false},
      // Passing every policy changes nothing: the privilege is missing, not a row.
      {"update on the platform", platform, "UPDATE audit.events SET verb = 'sale.voided'", false, false},
      {"delete on the platform", platform, "DELETE FROM audit.events", false, false},
  };
  // Each case has its own connection and transaction, so one refusal cannot abort the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = app(c.context);
    pqxx::work tx(conn.get());
    std::vector<std::int64_t> ids;
    if (c.with_org) ids.push_back(a_.org);
    // The commit is inside failure_of so that a refusal raised at commit time counts too.
    auto failure = failure_of([&] {
      exec_ids(tx, c.sql, ids);
      tx.commit();
    });
    if (c.accepted) {
      // gtest evaluates the streamed message only when the expectation fails, that is when failure
      // holds a value.
      EXPECT_FALSE(failure) << failure->message;
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->sqlstate, "42501");
      // The message names the table, showing a privilege check refused the statement, not a
      // policy.
      EXPECT_TRUE(contains(failure->message, "permission denied for table events")) << failure->message;
    }
  }
  auto admin = cluster().admin();
  pqxx::read_transaction tx(*admin);
  // Two rows: the two accepted inserts, which were committed. A change by the refused update would
  // have altered one of these verbs.
  EXPECT_EQ(scalar(tx, "SELECT count(*) FROM audit.events WHERE verb IN ('sale.completed', 'user.login')"), 2);
}

// --- the businesses' keys for the hash of secrets --------------------------------

// The application login reads and adds a business's key, and nothing more:
// a key changed or removed would leave every kept request with a secret
// beyond comparison. Refused by the missing privilege, on the platform too.
TEST_F(Schema, BusinessKeysAreReadAndAddedOnly) {
  {
    // Privileges are read from the catalogue first, so a grant added later fails here even if no
    // statement below uses it.
    auto conn = app(context_of(a_));
    pqxx::read_transaction tx(conn.get());
    for (const char* privilege : {"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER"}) {
      SCOPED_TRACE(privilege);
      // has_table_privilege with no role argument checks the current user, which is the
      // application login.
      const bool held = tx.exec_params1("SELECT has_table_privilege('core.business_keys', $1)", privilege)[0].as<bool>();
      EXPECT_EQ(held, std::string_view(privilege) == "SELECT" || std::string_view(privilege) == "INSERT");
    }
  }
  // Same shape as the audit cases: with_org binds a_.org as $1, and accepted covers the statement
  // and its commit.
  struct Case {
    const char* what;
    db::RequestContext context;
    const char* sql;
    bool with_org;
    bool accepted;
  };
  const db::RequestContext own = context_of(a_), platform = db::RequestContext::platform();
  // Adding and reading succeed for the business. Update, delete and truncate are refused for lack
  // of privilege, even on the platform.
  const std::vector<Case> cases = {
      {"add", own,
       "INSERT INTO core.business_keys (organization_id, request_key) VALUES ($1, sha256('a'))", true, true},
      {"read", own, "SELECT request_key FROM core.business_keys WHERE organization_id = $1", true, true},
      {"update", own, "UPDATE core.business_keys SET request_key = sha256('b') WHERE organization_id = $1", true,
       false},
      {"delete", own, "DELETE FROM core.business_keys WHERE organization_id = $1", true, false},
      {"update on the platform", platform, "UPDATE core.business_keys SET request_key = sha256('b')", false, false},
      {"delete on the platform", platform, "DELETE FROM core.business_keys", false, false},
      {"truncate on the platform", platform, "TRUNCATE core.business_keys", false, false},
  };
  // One connection and transaction per case; the accepted add is committed and checked afterwards
  // through the administrator.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = app(c.context);
    pqxx::work tx(conn.get());
    std::vector<std::int64_t> ids;
    if (c.with_org) ids.push_back(a_.org);
    auto failure = failure_of([&] {
      exec_ids(tx, c.sql, ids);
      tx.commit();
    });
    if (c.accepted) {
      EXPECT_FALSE(failure) << failure->message;
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->sqlstate, "42501");
      EXPECT_TRUE(contains(failure->message, "permission denied for table business_keys")) << failure->message;
    }
  }
  auto admin = cluster().admin();
  pqxx::read_transaction tx(*admin);
  // Exactly one key with sha256('a'), the committed add; neither the refused update nor the
  // refused delete touched it.
  EXPECT_EQ(scalar(tx, "SELECT count(*) FROM core.business_keys WHERE request_key = sha256('a')"), 1);
}

// --- sale numbers ----------------------------------------------------------------

constexpr const char* kNextSaleNumber = "SELECT pos.next_sale_number($1)";

// Own connection and committed transaction per draw, so every number drawn here is kept.
std::int64_t draw_sale_number(const Business& b, std::int64_t store) {
  auto conn = app(context_of(b));
  pqxx::work tx(conn.get());
  auto n = scalar(tx, kNextSaleNumber, {store});
  tx.commit();
  return n;
}

// Eight threads each make 25 rounds over two stores, so each store is asked 200 times. Each store
// must end with exactly 1…200.
TEST_F(Schema, SaleNumbersAreConsecutivePerStoreUnderConcurrentCallers) {
  constexpr int kThreads = 8, kCalls = 25;
  // The second store is created once, before any thread starts, so both stores count from 1 during
  // the run.
  const std::int64_t stores[] = {a_.store, add_second_store(a_)};
  std::vector<std::int64_t> drawn[2];
  std::vector<std::string> errors;
  std::mutex mutex;
  std::vector<std::thread> threads;
  // Errors are collected under the mutex and reported after the join instead of failing inside a
  // worker.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        for (int s = 0; s < 2; ++s) {
          try {
            auto n = draw_sale_number(a_, stores[s]);
            std::lock_guard lock(mutex);
            drawn[s].push_back(n);
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e.what());
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // front() is only read when the assertion fails, that is when errors is not empty.
  ASSERT_TRUE(errors.empty()) << errors.front();

  // kThreads * kCalls = 8 * 25 = 200, and iota fills 1, 2, …, 200.
  std::vector<std::int64_t> expected(kThreads * kCalls);
  std::iota(expected.begin(), expected.end(), 1);
  for (auto& numbers : drawn) {
    // Threads finish in any order, so numbers are sorted before the exact comparison that rejects
    // gaps and repeats.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, expected) << "no gaps, no duplicates, each store from 1";
  }
}

TEST_F(Schema, SaleNumberOfRolledBackSaleIsGivenBackAndOtherBusinessesCannotDraw) {
  // The first committed draw for the main store returns 1.
  EXPECT_EQ(draw_sale_number(a_, a_.store), 1);
  {
    auto conn = app(context_of(a_));
    pqxx::work tx(conn.get());
    // This transaction draws 2 but is never committed; the counter's update is undone with it at
    // the closing brace.
    EXPECT_EQ(scalar(tx, kNextSaleNumber, {a_.store}), 2);
  }  // rolled back
  // 2 again shows that the rolled-back draw gave its number back.
  EXPECT_EQ(draw_sale_number(a_, a_.store), 2);

  auto conn = app(context_of(b_));
  pqxx::work tx(conn.get());
  // b_ asks for a_'s store by id; the function finds no counter visible to b_ and raises an error
  // naming the store.
  auto refused = failure_of([&] { scalar(tx, kNextSaleNumber, {a_.store}); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(contains(refused->message, "No sale counter for store " + std::to_string(a_.store)))
      << refused->message;
}

// --- NCF numbers -----------------------------------------------------------------

enum class StoreOf { Main, Second, Shared };

// Shared maps to a NULL store id, a range usable by any store; next is the next_number column.
struct NcfRange {
  StoreOf store;
  const char* type;
  std::int64_t start, end, next;
  bool active = true;
  const char* expires = nullptr;
};

// as_other_business runs the call in b_'s context while still passing a_'s organization and store.
struct NcfCall {
  StoreOf store;
  const char* type;
  const char* ncf;                  // expected number; null: no row
  const char* error = nullptr;      // expected message part instead of a number
  const char* sqlstate = nullptr;
  const char* expires = nullptr;    // expected expiry of the range drawn from
  bool as_other_business = false;
};

struct NcfCase {
  const char* what;
  std::vector<NcfRange> ranges;
  std::vector<NcfCall> calls;
};

// expires_at is bound as text and cast to date; a missing expiry is bound as NULL.
constexpr const char* kInsertNcfRange =
    "INSERT INTO pos.ncf_sequences (organization_id, store_id, ncf_type, range_start, range_end, next_number, "
    "is_active, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::date)";
// The function can return no row at all, which the calls check as "no number".
constexpr const char* kNextNcf = "SELECT ncf, expires_at::text FROM pos.next_ncf($1, $2, $3)";

TEST_F(Schema, NcfNumbersAreConsecutiveWithinTheirRange) {
  // Shared by the two exhausted calls: the second shows the range stays exhausted and does not
  // restart.
  constexpr const char* kExhausted3 = "NCF range exhausted for type B02 (last authorised number 3)";
  // Case one traces a range from 1 to 3. The main store gets 1, the other business's call gets no
  // row and uses nothing, the main store gets 2, and the second store, sharing the range, gets 3.
  // After that, 23514 is raised twice. The last case shows that 99999999 still fits in eight
  // digits, while 100000000 is refused with 22003.
  const std::vector<NcfCase> cases = {
      {"consecutive, then exhausted for good",
       {{StoreOf::Shared, "B02", 1, 3, 1}},
       {{StoreOf::Main, "B02", "B0200000001"},
        {StoreOf::Main, "B02", nullptr, nullptr, nullptr, nullptr, true},  // hidden from another business
        {StoreOf::Main, "B02", "B0200000002"},
        {StoreOf::Second, "B02", "B0200000003"},
        {StoreOf::Main, "B02", nullptr, kExhausted3, "23514"},
        {StoreOf::Main, "B02", nullptr, kExhausted3, "23514"}}},
      {"electronic types have ten digits; the expiry comes along",
       {{StoreOf::Main, "E31", 1, 10, 1, true, "2026-12-31"}},
       {{StoreOf::Main, "E31", "E310000000001", nullptr, nullptr, "2026-12-31"},
        {StoreOf::Main, "E31", "E310000000002", nullptr, nullptr, "2026-12-31"}}},
      {"a store's own range before the shared one",
       {{StoreOf::Shared, "B01", 1, 100, 1}, {StoreOf::Main, "B01", 1, 1000, 500}},
       {{StoreOf::Main, "B01", "B0100000500"},
        {StoreOf::Second, "B01", "B0100000001"},
        {StoreOf::Main, "B01", "B0100000501"}}},
      {"another store's range, an inactive one or an unknown type give no number",
       {{StoreOf::Second, "B14", 1, 10, 1}, {StoreOf::Shared, "B15", 1, 10, 1, false}},
       {{StoreOf::Main, "B14", nullptr},
        {StoreOf::Main, "B15", nullptr},
        {StoreOf::Main, "B16", nullptr},
        {StoreOf::Second, "B14", "B1400000001"}}},
      {"a number wider than the NCF is refused, not cut",
       {{StoreOf::Shared, "B02", 1, 1000000000, 99999999}, {StoreOf::Shared, "E32", 1, 100000000000, 9999999999}},
       {{StoreOf::Main, "B02", "B0299999999"},
        {StoreOf::Main, "B02", nullptr, "NCF number 100000000 of type B02 does not fit in 8 digits", "22003"},
        {StoreOf::Main, "E32", "E329999999999"},
        {StoreOf::Main, "E32", nullptr, "NCF number 10000000000 of type E32 does not fit in 10 digits", "22003"}}},
  };

  // The second store belongs to a_, so a range tied to it is not usable from the main store.
  const std::int64_t second = add_second_store(a_);
  // Shared yields nullopt, which binds SQL NULL both in the range insert and in the call.
  auto store_id = [&](StoreOf s) -> std::optional<std::int64_t> {
    if (s == StoreOf::Main) return a_.store;
    if (s == StoreOf::Second) return second;
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Each case starts by wiping every range as the administrator, so a number drawn in one case
      // cannot leak into the next.
      auto admin = cluster().admin();
      pqxx::work tx(*admin);
      tx.exec("DELETE FROM pos.ncf_sequences");
      for (const auto& r : c.ranges)
        tx.exec_params(kInsertNcfRange, a_.org, store_id(r.store), r.type, r.start, r.end, r.next, r.active,
                       r.expires ? std::optional<std::string>(r.expires) : std::nullopt);
      tx.commit();
    }
    int step = 0;
    for (const auto& call : c.calls) {
      SCOPED_TRACE("call " + std::to_string(++step));
      // Each call commits in its own transaction, so later calls in a case see the numbers taken
      // by earlier ones.
      auto conn = app(call.as_other_business ? context_of(b_) : context_of(a_));
      pqxx::work tx(conn.get());
      pqxx::result r;
      auto failure = failure_of([&] {
        // The organization is always a_'s, even for the other business's calls; that context alone
        // must hide a_'s ranges.
        r = tx.exec_params(kNextNcf, a_.org, store_id(call.store), call.type);
        tx.commit();
      });
      // When an error is expected the commit never ran, and tx rolls back when it goes out of
      // scope.
      if (call.error) {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->sqlstate, call.sqlstate);
        EXPECT_TRUE(contains(failure->message, call.error)) << failure->message;
        continue;
      }
      ASSERT_FALSE(failure) << failure->message;
      // A null ncf means the function returned without error but with no row.
      if (!call.ncf) {
        EXPECT_EQ(r.size(), 0u);
        continue;
      }
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0][0].as<std::string>(), call.ncf);
      // A NULL expiry and a null expected value both become "", so ranges without an expiry
      // compare equal.
      EXPECT_EQ(r[0][1].is_null() ? "" : r[0][1].as<std::string>(), call.expires ? call.expires : "");
    }
  }
}

// --- search ------------------------------------------------------------------------

TEST_F(Schema, NameSearchIgnoresAccentsAndCase) {
  constexpr const char* kInsertProduct = "INSERT INTO pos.products (organization_id, name) VALUES ($1, $2)";
  // The name and the typed text are both lowered and then unaccented before LIKE, so 'CAFÉ' and
  // 'cafe' become the same string.
  constexpr const char* kSearch =
      "SELECT name FROM pos.products WHERE public.kv_unaccent(lower(name)) LIKE public.kv_unaccent(lower($1))";
  {
    auto admin = cluster().admin();
    pqxx::work tx(*admin);
    // These six names belong to a_; the search runs as a_.
    for (const char* name : {"Café con leche", "CAFÉ MOLIDO", "Descafeinado", "Té frío", "Piña colada", "Azúcar"})
      tx.exec_params(kInsertProduct, a_.org, name);
    // b_'s product also contains "Café" and must never appear, which shows the search runs under
    // row-level security.
    tx.exec_params(kInsertProduct, b_.org, "Café de otra tienda");
    tx.commit();
  }
  // Substring match: "cafe" also finds "Descafeinado". "leche fria" finds nothing because no name
  // contains that whole phrase.
  const std::vector<std::pair<std::string, std::vector<std::string>>> searches = {
      {"cafe", {"CAFÉ MOLIDO", "Café con leche", "Descafeinado"}},
      {"CAFÉ", {"CAFÉ MOLIDO", "Café con leche", "Descafeinado"}},
      {"te frio", {"Té frío"}},
      {"pina", {"Piña colada"}},
      {"PIÑA", {"Piña colada"}},
      {"azucar", {"Azúcar"}},
      {"molido", {"CAFÉ MOLIDO"}},
      {"te", {"Té frío"}},
      {"leche fria", {}},
  };
  auto conn = app(context_of(a_));
  pqxx::read_transaction tx(conn.get());
  // Only accents are removed; case is kept, which is why the search lowers first.
  EXPECT_EQ(tx.exec1("SELECT public.kv_unaccent('Café')")[0].as<std::string>(), "Cafe");
  // NULL in gives NULL out, so a product without a name does not make the search fail.
  EXPECT_TRUE(tx.exec1("SELECT public.kv_unaccent(NULL)")[0].is_null());
  for (const auto& [typed, expected] : searches) {
    SCOPED_TRACE(typed);
    std::vector<std::string> found;
    // The typed text is wrapped in % on both sides, turning LIKE into a "contains" test.
    for (const auto& row : tx.exec_params(kSearch, "%" + typed + "%")) found.push_back(row[0].as<std::string>());
    // The query has no ORDER BY, so both lists are sorted before comparing.
    EXPECT_EQ(sorted(found), sorted(expected));
  }
}

// --- seed rows and the application login -----------------------------------------------

TEST_F(Schema, SeedRowsMatchTheirText) {
  // The keys are sorted in byte order, as string_agg with COLLATE "C" returns them.
  const std::string kAllPlatform =
      "platform.audit.view,platform.businesses.manage,platform.health.view,platform.users.manage";
  const std::string kAllOrg =
      "org.api.manage,org.audit.view,org.cash.close_any,org.cash.manage,org.categories.manage,"
      "org.customers.manage,org.customers.view,org.dashboard.view,org.fiscal.manage,org.inventory.count,org.inventory.manage,"
      "org.inventory.view,org.products.cost.view,org.products.manage,org.products.view,org.reports.profit,"
      "org.reports.view,org.sales.create,org.sales.discount,org.sales.view,org.sales.void,org.settings.manage,"
      "org.stores.manage,org.users.manage";
  // permissions is the expected count of grants, and keys is the comma-joined list in "C"
  // collation order.
  struct RoleGrants {
    const char* scope;
    const char* key;
    const char* name;
    int permissions;
    std::string keys;  // sorted
  };
  const std::vector<RoleGrants> roles = {
      {"platform", "super_admin", "Super Admin", 4, kAllPlatform},
      {"platform", "support", "Support", 3, "platform.audit.view,platform.businesses.manage,platform.health.view"},
      {"org", "owner", "Store Owner", 24, kAllOrg},
      {"org", "manager", "Manager", 19,
       "org.audit.view,org.cash.close_any,org.cash.manage,org.categories.manage,org.customers.manage,org.customers.view,"
       "org.dashboard.view,org.inventory.count,org.inventory.manage,org.inventory.view,org.products.cost.view,"
       "org.products.manage,org.products.view,org.reports.profit,org.reports.view,org.sales.create,"
       "org.sales.discount,org.sales.view,org.sales.void"},
      {"org", "cashier", "Cashier", 7,
       "org.cash.manage,org.customers.manage,org.customers.view,org.dashboard.view,org.products.view,"
       "org.sales.create,org.sales.view"},
      {"org", "inventory", "Inventory User", 8,
       "org.categories.manage,org.dashboard.view,org.inventory.count,org.inventory.manage,org.inventory.view,"
       "org.products.manage,org.products.view,org.reports.view"},
  };
  // Ordered by id, so this checks the order in which the seed inserted the permissions, not just
  // the set.
  constexpr const char* kPermissionsInOrder = "SELECT count(*), string_agg(key, ',' ORDER BY id) FROM core.permissions";
  // System roles have no organization; six are expected, one per entry in roles.
  constexpr const char* kSystemRoles =
      "SELECT count(*) FROM core.roles WHERE organization_id IS NULL AND is_system";
  // One row per role: its name, how many permissions it has, their keys, and whether every
  // permission shares the role's scope.
  constexpr const char* kRoleGrants =
      "SELECT r.name, count(p.id), string_agg(p.key, ',' ORDER BY p.key COLLATE \"C\"), "
      "bool_and(p.scope = r.scope) "
      "FROM core.roles r JOIN core.role_permissions rp ON rp.role_id = r.id "
      "JOIN core.permissions p ON p.id = rp.permission_id "
      "WHERE r.organization_id IS NULL AND r.is_system AND r.scope = $1 AND r.key = $2 GROUP BY r.name";
  // is_core::text renders as 'true' or 'false', giving entries such as "sales:true:10", ordered by
  // sort.
  constexpr const char* kModules =
      "SELECT string_agg(key || ':' || is_core::text || ':' || sort::text, ',' ORDER BY sort) FROM core.modules";

  auto conn = app(context_of(a_));
  pqxx::read_transaction tx(conn.get());
  auto permissions = tx.exec1(kPermissionsInOrder);
  // 28 = 4 platform permissions + 24 organization ones.
  EXPECT_EQ(permissions[0].as<int>(), 28);
  EXPECT_EQ(permissions[1].as<std::string>(),
            "platform.businesses.manage,platform.users.manage,platform.audit.view,platform.health.view,"
            "org.dashboard.view,org.sales.create,org.sales.view,org.sales.void,org.sales.discount,org.cash.manage,"
            "org.products.view,org.products.manage,org.products.cost.view,org.categories.manage,"
            "org.inventory.view,org.inventory.manage,org.inventory.count,org.customers.view,org.customers.manage,"
            "org.reports.view,org.reports.profit,org.users.manage,org.settings.manage,org.fiscal.manage,"
            "org.stores.manage,org.api.manage,org.audit.view,org.cash.close_any");
  // Exactly six system roles, so no extra system role can slip in unnoticed.
  EXPECT_EQ(scalar(tx, kSystemRoles), 6);
  for (const auto& role : roles) {
    SCOPED_TRACE(role.key);
    // Exactly one row per role key: a missing role gives none, and the GROUP BY cannot give two.
    auto r = tx.exec_params(kRoleGrants, role.scope, role.key);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].as<std::string>(), role.name);
    EXPECT_EQ(r[0][1].as<int>(), role.permissions);
    EXPECT_EQ(r[0][2].as<std::string>(), role.keys);
    EXPECT_TRUE(r[0][3].as<bool>()) << "a role holds permissions of its own scope only";
  }
  // 4 + 3 + 24 + 19 + 7 + 8 = 65; any grant outside these six roles would raise the total.
  EXPECT_EQ(scalar(tx, "SELECT count(*) FROM core.role_permissions"), 4 + 3 + 24 + 19 + 7 + 8);
  EXPECT_EQ(tx.exec1(kModules)[0].as<std::string>(),
            "sales:true:10,inventory:false:20,customers:false:30,reports:false:40,fiscal:false:50,"
            "multi_store:false:60,api:false:70");
}

TEST_F(Schema, ApplicationLoginOwnsNothingAndCannotBypassRowSecurity) {
  constexpr const char* kFlags =
      "SELECT current_user, rolsuper, rolbypassrls, rolcreaterole, rolcreatedb, rolcanlogin "
      "FROM pg_catalog.pg_roles WHERE rolname = current_user";
  // pg_shdepend records every owned object (tables, sequences, functions, schemas, types, databases).
  constexpr const char* kOwned =
      "SELECT (SELECT count(*) FROM pg_catalog.pg_shdepend d JOIN pg_catalog.pg_roles r ON r.oid = d.refobjid "
      "        WHERE d.refclassid = 'pg_catalog.pg_authid'::regclass AND d.deptype = 'o' AND r.rolname = current_user) "
      "     + (SELECT count(*) FROM pg_catalog.pg_class WHERE pg_catalog.pg_get_userbyid(relowner) = current_user) "
      "     + (SELECT count(*) FROM pg_catalog.pg_proc WHERE pg_catalog.pg_get_userbyid(proowner) = current_user) "
      "     + (SELECT count(*) FROM pg_catalog.pg_namespace WHERE pg_catalog.pg_get_userbyid(nspowner) = current_user)";

  auto conn = app(context_of(a_));
  pqxx::read_transaction tx(conn.get());
  auto flags = tx.exec1(kFlags);
  // Confirms that the pool logs in as the configured application user, not as the administrator.
  EXPECT_EQ(flags[0].as<std::string>(), cluster().db().user);
  EXPECT_FALSE(flags[1].as<bool>()) << "superuser";
  EXPECT_FALSE(flags[2].as<bool>()) << "bypasses row-level security";
  EXPECT_FALSE(flags[3].as<bool>()) << "creates roles";
  EXPECT_FALSE(flags[4].as<bool>()) << "creates databases";
  EXPECT_TRUE(flags[5].as<bool>());
  // A table's owner is exempt from its row-level security unless that is forced, and can alter or
  // drop the table. This is why zero owned objects is checked alongside rolbypassrls.
  EXPECT_EQ(scalar(tx, kOwned), 0);
}

// --- users ---------------------------------------------------------------------------

TEST_F(Schema, EmailsThatDifferOnlyInLetterCaseCannotBothExist) {
  // The email alone varies per case; name and password hash are fixed.
  constexpr const char* kAddUser =
      "INSERT INTO core.users (email, name, password_hash) VALUES ($1, 'Usuario', 'x')";
  constexpr const char* kRenameUser = "UPDATE core.users SET email = $2 WHERE email = $1";
  struct Case {
    const char* first;
    const char* second;
    bool both_exist;
  };
  // The first three pairs differ at most in letter case and must collide. The last differs in its
  // local part and must be accepted.
  const std::vector<Case> cases = {
      {"ana@tienda.do", "ANA@TIENDA.DO", false},
      {"Ana@Tienda.do", "ana@tienda.do", false},
      {"ana@tienda.do", "ana@tienda.do", false},
      {"ana@tienda.do", "ana.maria@tienda.do", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    // The reset also removes the fixture's businesses; the anonymous context used here needs none.
    cluster().reset_data();
    // core.users has no row-level security, so an anonymous connection can write users directly.
    auto conn = app(db::RequestContext::anonymous());
    {
      pqxx::work tx(conn.get());
      tx.exec_params(kAddUser, c.first);
      tx.commit();
    }
    // As a new user, and as an existing user changing address.
    for (const auto& [how, statement] : {std::pair{"insert", kAddUser}, std::pair{"update", kRenameUser}}) {
      SCOPED_TRACE(how);
      // Never committed, so the update variant starts again from just the first email.
      pqxx::work tx(conn.get());
      auto failure = failure_of([&] {
        if (std::string(how) == "insert") tx.exec_params(statement, c.second);
        else {
          // A second user is added first, so the rename moves an existing row onto the second
          // address.
          tx.exec_params(kAddUser, "otra@tienda.do");
          tx.exec_params(statement, "otra@tienda.do", c.second);
        }
      });
      if (c.both_exist) {
        EXPECT_FALSE(failure) << failure->message;
      } else {
        ASSERT_TRUE(failure);
        // 23505 is unique_violation; a mismatch prints the server message.
        EXPECT_EQ(failure->sqlstate, "23505") << failure->message;
      }
    }  // rolled back
  }
}

// A count's lines are checked once a statement, not line by line: each must
// name a count and a product of its own business, keeps them, and goes when
// either is removed.
TEST_F(Schema, CountLinesBelongToTheirCountAndProduct) {
  fill_tenant_tables(a_);
  fill_tenant_tables(b_);
  constexpr const char* kAddLine =
      "INSERT INTO inv.count_items (organization_id, count_id, product_id) VALUES ($1, $2, $3)";
  // A second product of a_, so a line for it does not clash with the one fill_tenant_tables wrote
  // for a_.product.
  auto other_product = test::AdminDb().write([&](pqxx::work& tx) {
    return scalar(tx, "INSERT INTO pos.products (organization_id, name, price) VALUES ($1, 'Otro', 1) RETURNING id",
                  {a_.org});
  });
  struct Case {
    const char* what;
    std::string statement;
    std::vector<std::int64_t> ids;
    bool written;
  };
  // Every refusal is expected as 23503, a foreign key violation, including a product or count of
  // another business. Moving an existing line to another product of the same business is refused
  // too.
  const std::vector<Case> cases = {
      {"its own count and product", kAddLine, {a_.org, a_.count, other_product}, true},
      {"another business's product", kAddLine, {a_.org, a_.count, b_.product}, false},
      {"another business's count", kAddLine, {a_.org, b_.count, other_product}, false},
      {"no such product", kAddLine, {a_.org, a_.count, b_.product + 1000}, false},
      {"no such count", kAddLine, {a_.org, a_.count + 1000, other_product}, false},
      {"moved to another product", "UPDATE inv.count_items SET product_id = $2 WHERE count_id = $1",
       {a_.count, other_product}, false},
  };
  // Each case is tried in its own transaction that is never committed, so only the fixture's line
  // for a_ remains afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = app(context_of(a_));
    pqxx::work tx(conn.get());  // never committed
    auto failure = failure_of([&] { exec_ids(tx, c.statement, c.ids); });
    if (c.written) {
      EXPECT_FALSE(failure) << failure->message;
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->sqlstate, "23503") << failure->message;
    }
  }

  constexpr const char* kLines = "SELECT count(*) FROM inv.count_items WHERE organization_id = $1";
  auto admin = cluster().admin();
  pqxx::work tx(*admin);
  // One line: the fixture's, since the accepted case was rolled back.
  ASSERT_EQ(scalar(tx, kLines, {a_.org}), 1);
  // Still in the administrator's uncommitted transaction, so these deletions are undone when tx is
  // destroyed at the end of the test.
  tx.exec_params("DELETE FROM pos.products WHERE id = $1", a_.product);
  EXPECT_EQ(scalar(tx, kLines, {a_.org}), 0) << "a product removed takes its lines";
  tx.exec_params("DELETE FROM inv.counts WHERE id = $1", b_.count);
  EXPECT_EQ(scalar(tx, kLines, {b_.org}), 0) << "a count removed takes its lines";
}

}  // namespace

namespace {

// A line written by one connection while another removes its product or its
// count, the removal's snapshot taken before the line was written.
struct RemovalCase {
  // The SQL isolation level name, spliced into BEGIN as is.
  const char* isolation;
  const char* removal;  // $1 the product or count
  // Selects which id the removal takes; the other row is deleted at the end of the case.
  bool of_product;
};

}  // namespace

// A count line written while its product or count is removed, by another
// connection whose snapshot was taken before the line was written: whatever
// the removal's isolation, it takes the line with it, or fails as a
// concurrent update and takes it when tried again; no line outlives what it
// names. TRUNCATE of the counts, or of the products, takes every line along.
TEST_F(Schema, CountLinesGoWithTheirRowsUnderEveryIsolationAndTruncate) {
  // Counts lines whose product or whose count no longer exists; it must stay 0 after every case.
  constexpr const char* kOrphans =
      "SELECT count(*) FROM inv.count_items i"
      " WHERE NOT EXISTS (SELECT 1 FROM pos.products p WHERE p.id = i.product_id)"
      "    OR NOT EXISTS (SELECT 1 FROM inv.counts c WHERE c.id = i.count_id)";
  constexpr const char* kDeleteProduct = "DELETE FROM pos.products WHERE id = $1";
  constexpr const char* kDeleteCount = "DELETE FROM inv.counts WHERE id = $1";
  // Product removal is tried at all three levels, count removal at REPEATABLE READ and
  // SERIALIZABLE.
  const RemovalCase cases[] = {
      {"READ COMMITTED", kDeleteProduct, true},   {"REPEATABLE READ", kDeleteProduct, true},
      {"SERIALIZABLE", kDeleteProduct, true},     {"REPEATABLE READ", kDeleteCount, false},
      {"SERIALIZABLE", kDeleteCount, false},
  };
  // Kept for all cases; its id() returns a single number from a query.
  test::AdminDb admin;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.isolation) + ", " + c.removal);
    // A fresh product and count per case, so no case depends on rows left by another.
    const std::int64_t product = admin.id(
        "INSERT INTO pos.products (organization_id, name, price) VALUES ($1, 'Contado', 1) RETURNING id", a_.org);
    const std::int64_t count = admin.id(
        "INSERT INTO inv.counts (organization_id, store_id, reference) VALUES ($1, $2, 'C-R') RETURNING id", a_.org,
        a_.store);
    const std::int64_t removed = c.of_product ? product : count;

    test::AdminDb remover;
    // A nontransaction with an explicit BEGIN leaves the isolation level and the moment of the
    // snapshot to this test.
    pqxx::nontransaction removal(remover.connection());
    removal.exec(std::string("BEGIN ISOLATION LEVEL ") + c.isolation);
    // Under REPEATABLE READ or SERIALIZABLE the first query fixes the snapshot, so the line
    // written next is not in it.
    removal.exec("SELECT count(*) FROM inv.count_items");  // the snapshot
    {
      // The line is written and committed by the application login, after the removal's snapshot
      // and before its delete.
      auto conn = app(context_of(a_));
      pqxx::work writer(conn.get());
      exec_ids(writer, "INSERT INTO inv.count_items (organization_id, count_id, product_id) VALUES ($1, $2, $3)",
               {a_.org, count, product});
      writer.commit();
    }
    // Delete and commit together; either may fail as a serialization failure.
    auto failure = failure_of([&] {
      removal.exec_params(c.removal, removed);
      removal.exec("COMMIT");
    });
    // 40001 is serialization_failure. The aborted transaction must be rolled back before the
    // connection is released, and the retry runs on the administrator's own connection with a
    // fresh snapshot.
    if (failure) {
      EXPECT_EQ(failure->sqlstate, "40001") << failure->message;
      removal.exec("ROLLBACK");
      admin.exec(c.removal, removed);  // tried again
    }
    // No orphan anywhere and, below, not even the specific line: the removal took it or the retry
    // did.
    EXPECT_EQ(admin.id(kOrphans), 0);
    EXPECT_EQ(admin.id("SELECT count(*) FROM inv.count_items WHERE count_id = $1 AND product_id = $2", count, product),
              0);
    // Whichever is left goes too.
    admin.exec(c.of_product ? kDeleteCount : kDeleteProduct, c.of_product ? count : product);
  }

  // With the removal cases done there are no lines left, so this gives exactly one line, a_'s.
  fill_tenant_tables(a_);
  // Each TRUNCATE runs in its own uncommitted transaction, so each starts again from the one line.
  for (const char* truncate : {"TRUNCATE inv.counts CASCADE", "TRUNCATE pos.products CASCADE",
                               "TRUNCATE inv.counts, inv.count_items CASCADE"}) {
    SCOPED_TRACE(truncate);
    // Rolled back when it goes out of scope, which restores the truncated tables for the next
    // statement.
    pqxx::work tx(admin.connection());  // never committed
    ASSERT_EQ(scalar(tx, "SELECT count(*) FROM inv.count_items"), 1);
    tx.exec(truncate);
    // Zero lines whether counts, products or both tables were truncated.
    EXPECT_EQ(scalar(tx, "SELECT count(*) FROM inv.count_items"), 0);
  }
}
