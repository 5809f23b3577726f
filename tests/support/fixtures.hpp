#pragma once
// Fixture rows written as the superuser, so that row-level security does not
// stand in the way, and sessions put in place without the login command.
// Each insert runs on the caller's transaction and answers the new id; a
// field left out holds the column's default value.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "json/strict.hpp"
#include "state/app_state.hpp"

namespace kv::test {

struct BusinessRow {
  std::string name;
  std::string slug;
  std::string status = "ACTIVE";
  std::optional<std::string> rnc = std::nullopt;
  std::optional<std::string> phone = std::nullopt;
  std::optional<std::string> address = std::nullopt;
  json settings = json::object();
};
std::int64_t insert_business(pqxx::transaction_base& tx, const BusinessRow& row);

struct StoreRow {
  std::int64_t org = 0;
  std::string name;
  std::string code;
  std::optional<std::string> address = std::nullopt;
  std::optional<std::string> phone = std::nullopt;
  bool is_default = false;
  bool is_active = true;
};
std::int64_t insert_store(pqxx::transaction_base& tx, const StoreRow& row);

struct UserRow {
  std::string email;
  std::string name;
  std::string password_hash = "x";  // no password opens it
  bool is_active = true;
  std::string locale = "es";
};
std::int64_t insert_user(pqxx::transaction_base& tx, const UserRow& row);

// The Argon2id hash of `password`, computed once per password and process
// (hashing takes a noticeable time).
const std::string& password_hash_of(const std::string& password);

// A membership, with the system role of key `role` when one is given.
struct MembershipRow {
  std::int64_t org = 0;
  std::int64_t user = 0;
  std::optional<std::int64_t> default_store = std::nullopt;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> role = std::nullopt;
};
std::int64_t insert_membership(pqxx::transaction_base& tx, const MembershipRow& row);

struct CategoryRow {
  std::int64_t org = 0;
  std::string name;
  std::string color = "#6c757d";
  int sort = 0;
};
std::int64_t insert_category(pqxx::transaction_base& tx, const CategoryRow& row);

// Amounts as decimal text, as PostgreSQL reads a numeric.
struct ProductRow {
  std::int64_t org = 0;
  std::string name;
  std::optional<std::string> sku = std::nullopt;
  std::optional<std::string> barcode = std::nullopt;
  std::optional<std::int64_t> category = std::nullopt;
  std::string price = "0";
  std::string cost = "0";
  std::string tax_rate = "18.00";
  bool tax_included = true;
  bool track_stock = true;
  bool sells_loose = false;
};
std::int64_t insert_product(pqxx::transaction_base& tx, const ProductRow& row);

// A stock level; the quantity as decimal text ("12.500").
void insert_stock(pqxx::transaction_base& tx, std::int64_t org, std::int64_t store, std::int64_t product,
                  const std::string& quantity);

struct PaymentMethodRow {
  std::int64_t org = 0;
  std::string key;
  std::string name;
  std::string kind = "OTHER";
  int sort = 0;
  bool is_active = true;
  bool requires_reference = false;
};
std::int64_t insert_payment_method(pqxx::transaction_base& tx, const PaymentMethodRow& row);

struct CustomerRow {
  std::int64_t org = 0;
  std::string name;
  std::string doc_type = "NONE";
  std::optional<std::string> doc_number = std::nullopt;
  std::optional<std::string> phone = std::nullopt;
  std::optional<std::string> address = std::nullopt;
};
std::int64_t insert_customer(pqxx::transaction_base& tx, const CustomerRow& row);

// Statements of the superuser on one connection, each in a transaction of its
// own that is committed (an INSERT … RETURNING stays).
class AdminDb {
 public:
  AdminDb();

  template <class... P>
  pqxx::result exec(const std::string& sql, const P&... params) {
    pqxx::work tx(*conn_);
    pqxx::result rows;
    if constexpr (sizeof...(P) == 0)
      rows = tx.exec(sql);
    else
      rows = tx.exec_params(sql, params...);
    tx.commit();
    return rows;
  }
  // The one row a statement answers.
  template <class... P>
  pqxx::row row(const std::string& sql, const P&... params) {
    auto rows = exec(sql, params...);
    if (rows.size() != 1) throw std::runtime_error("expected one row: " + sql);
    return rows[0];
  }
  // The first column of that row: a new id, a count.
  template <class... P>
  std::int64_t id(const std::string& sql, const P&... params) {
    return row(sql, params...)[0].template as<std::int64_t>();
  }

  // Runs `steps(tx)`, fixture inserts say, in one transaction that is then
  // committed; answers what they answer.
  template <class F>
  auto write(F&& steps) {
    pqxx::work tx(*conn_);
    auto out = steps(tx);
    tx.commit();
    return out;
  }

  db::Connection& connection() { return *conn_; }

 private:
  std::unique_ptr<db::Connection> conn_;
};

// The test binary's one superuser connection, opened on first use.
inline AdminDb& admin() {
  static AdminDb db;
  return db;
}

// What a login leaves in the session, as far as guards and command bodies
// read it: the user at a store of a business with exactly these permissions.
struct SignIn {
  std::int64_t user = 0;
  std::int64_t org = 0;
  std::int64_t store = 0;
  std::vector<std::string> permissions = {};
  std::string name = "usuario";
  std::string email = "";
  std::string org_name = "";
  std::string store_name = "";
  std::string locale = "es";
  json settings = json::object();
  // The member's roles as a login notes them (member_roles_of); without
  // them the session is not checked against the membership.
  std::optional<std::string> member_roles = std::nullopt;
};
// The roles stamp a login gives the member `user` of `org`.
std::string member_roles_of(std::int64_t user, std::int64_t org);
// The permissions of the system role `key` as seeded ("cashier", "manager"…):
// tests sign in with what a real member of that role holds.
std::vector<std::string> role_permissions(std::string_view key);
// Puts that session in place on the shared cluster, without the login command.
void sign_in(const SignIn& who);
void sign_out();

}  // namespace kv::test
