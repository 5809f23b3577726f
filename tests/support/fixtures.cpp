/*
 * Writes fixture rows with parameterised INSERT statements and sets up or clears the session on
 * the shared test cluster without the login command. Each insert runs on the caller's transaction
 * and answers the first column of the single row it returns. Memberships can also receive a system
 * role in that same transaction. Password hashes are cached for the whole process behind one
 * mutex. role_permissions and member_roles_of read through the process-wide admin() connection,
 * where each statement commits on its own, so they see only rows that earlier writes have already
 * committed.
 */
#include "support/fixtures.hpp"

#include <map>
#include <mutex>

#include "db/pqxx_optional.hpp"
#include "services/password.hpp"
#include "support/cluster.hpp"

namespace kv::test {

namespace {

// The settings object arrives as dumped JSON text, and the $7::jsonb cast turns it back into a
// document.
constexpr const char* kInsertBusiness =
    "INSERT INTO core.organizations (name, slug, status, rnc, phone, address, settings)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb) RETURNING id";
constexpr const char* kInsertStore =
    "INSERT INTO core.stores (organization_id, name, code, address, phone, is_default, is_active)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id";
constexpr const char* kInsertUser =
    "INSERT INTO core.users (email, name, password_hash, is_active, locale) VALUES ($1, $2, $3, $4, $5) RETURNING id";
constexpr const char* kInsertMembership =
    "INSERT INTO core.org_memberships (organization_id, user_id, default_store_id, title) VALUES ($1, $2, $3, $4)\n"
    "RETURNING id";
// INSERT … SELECT matches only system roles (organization_id NULL). An unknown key inserts no row,
// so the exec_params1 call in insert_membership throws instead of silently granting nothing.
constexpr const char* kGrantSystemRole =
    "INSERT INTO core.member_roles (membership_id, role_id)\n"
    "SELECT $1, id FROM core.roles WHERE key = $2 AND organization_id IS NULL RETURNING membership_id";
constexpr const char* kInsertCategory =
    "INSERT INTO pos.categories (organization_id, name, color, sort) VALUES ($1, $2, $3, $4) RETURNING id";
constexpr const char* kInsertProduct =
    "INSERT INTO pos.products (organization_id, name, sku, barcode, category_id, price, cost, tax_rate, tax_included,\n"
    "                          track_stock, sells_loose)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id";
// Has no RETURNING clause, so insert_stock runs it with exec_params0, which expects zero rows
// back.
constexpr const char* kInsertStock =
    "INSERT INTO inv.stock (organization_id, store_id, product_id, quantity) VALUES ($1, $2, $3, $4)";
constexpr const char* kInsertPaymentMethod =
    "INSERT INTO pos.payment_methods (organization_id, key, name, kind, sort, is_active, requires_reference)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id";
constexpr const char* kInsertCustomer =
    "INSERT INTO pos.customers (organization_id, name, doc_type, doc_number, phone, address)\n"
    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id";

// Every RETURNING statement here puts the new id in its first column.
std::int64_t new_id(const pqxx::row& row) { return row[0].as<std::int64_t>(); }

}  // namespace

std::int64_t insert_business(pqxx::transaction_base& tx, const BusinessRow& r) {
  return new_id(tx.exec_params1(kInsertBusiness, r.name, r.slug, r.status, r.rnc, r.phone, r.address,
                                r.settings.dump()));
}

std::int64_t insert_store(pqxx::transaction_base& tx, const StoreRow& r) {
  return new_id(tx.exec_params1(kInsertStore, r.org, r.name, r.code, r.address, r.phone, r.is_default, r.is_active));
}

std::int64_t insert_user(pqxx::transaction_base& tx, const UserRow& r) {
  return new_id(tx.exec_params1(kInsertUser, r.email, r.name, r.password_hash, r.is_active, r.locale));
}

// The lock is held while hashing, so two threads asking for the same password hash it once. The
// returned reference stays valid because std::map nodes never move and entries are never erased. A
// failed hash throws with the error text and caches nothing, so a later call tries again.
const std::string& password_hash_of(const std::string& password) {
  static std::mutex mutex;
  static std::map<std::string, std::string> hashes;
  std::lock_guard lock(mutex);
  auto found = hashes.find(password);
  if (found == hashes.end()) {
    auto hash = hash_password(password);
    if (!hash) throw std::runtime_error(hash.error().full_text());
    found = hashes.emplace(password, *hash).first;
  }
  return found->second;
}

std::int64_t insert_membership(pqxx::transaction_base& tx, const MembershipRow& r) {
  auto id = new_id(tx.exec_params1(kInsertMembership, r.org, r.user, r.default_store, r.title));
  // The grant runs after the membership insert in the same transaction, because it needs the new
  // membership id. With no role given, the membership has none.
  if (r.role) tx.exec_params1(kGrantSystemRole, id, *r.role);
  return id;
}

std::int64_t insert_category(pqxx::transaction_base& tx, const CategoryRow& r) {
  return new_id(tx.exec_params1(kInsertCategory, r.org, r.name, r.color, r.sort));
}

std::int64_t insert_product(pqxx::transaction_base& tx, const ProductRow& r) {
  return new_id(tx.exec_params1(kInsertProduct, r.org, r.name, r.sku, r.barcode, r.category, r.price, r.cost,
                                r.tax_rate, r.tax_included, r.track_stock, r.sells_loose));
}

void insert_stock(pqxx::transaction_base& tx, std::int64_t org, std::int64_t store, std::int64_t product,
                  const std::string& quantity) {
  tx.exec_params0(kInsertStock, org, store, product, quantity);
}

std::int64_t insert_payment_method(pqxx::transaction_base& tx, const PaymentMethodRow& r) {
  return new_id(tx.exec_params1(kInsertPaymentMethod, r.org, r.key, r.name, r.kind, r.sort, r.is_active,
                                r.requires_reference));
}

std::int64_t insert_customer(pqxx::transaction_base& tx, const CustomerRow& r) {
  return new_id(tx.exec_params1(kInsertCustomer, r.org, r.name, r.doc_type, r.doc_number, r.phone, r.address));
}

AdminDb::AdminDb() : conn_(TestCluster::shared().admin()) {}

// Reads only seeded system roles of org scope, ordered by key, so the answer is sorted.
constexpr const char* kRolePermissions =
    "SELECT p.key FROM core.roles r JOIN core.role_permissions rp ON rp.role_id = r.id "
    "JOIN core.permissions p ON p.id = rp.permission_id "
    "WHERE r.key = $1 AND r.scope = 'org' AND r.organization_id IS NULL ORDER BY p.key";

std::vector<std::string> role_permissions(std::string_view key) {
  std::vector<std::string> keys;
  for (const auto& row : admin().exec(kRolePermissions, std::string(key))) keys.push_back(row[0].as<std::string>());
  // An unknown key and a role seeded without permissions both throw, so a test never signs in with
  // an empty permission list by mistake.
  if (keys.empty()) throw std::runtime_error("no seeded role " + std::string(key));
  return keys;
}

// Copies the fields one for one. member_roles stays empty unless the test supplies it.
void sign_in(const SignIn& who) {
  Session s;
  s.user_id = who.user;
  s.name = who.name;
  s.email = who.email;
  s.org_id = who.org;
  s.org_name = who.org_name;
  s.store_id = who.store;
  s.store_name = who.store_name;
  s.locale = who.locale;
  s.permissions = who.permissions;
  s.settings = who.settings;
  s.member_roles = who.member_roles;
  TestCluster::shared().state()->set_session(std::move(s));
}

std::string member_roles_of(std::int64_t user, std::int64_t org) {
  // Because the aggregate has no GROUP BY, the query always returns exactly one row, so row()
  // never throws here. Roles 3 and 1 give "1,3". A membership without roles, or no membership at
  // all, gives "" through COALESCE.
  return admin()
      .row("SELECT COALESCE(string_agg(mr.role_id::text, ',' ORDER BY mr.role_id), '') FROM core.org_memberships m "
           "LEFT JOIN core.member_roles mr ON mr.membership_id = m.id WHERE m.user_id = $1 AND m.organization_id = $2",
           user, org)[0]
      .as<std::string>();
}

// Clearing the session makes later commands run as if nobody had logged in.
void sign_out() { TestCluster::shared().state()->set_session(std::nullopt); }

}  // namespace kv::test
