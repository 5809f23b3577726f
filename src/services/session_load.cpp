/*
 * Loads a logged-in user's Session in two phases, on two connections taken one after the other.
 * The first runs under a user-only request context and reads the active user and their first
 * active membership with its organization. The second runs under that organization's context and
 * reads the store, permissions, owner flag and role list. The helpers each run queries on the
 * caller's nontransaction. A missing user, a disabled account, or no membership or store ends as a
 * localized user error.
 */
#include "services/session_load.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <pqxx/nontransaction>

#include "db/values.hpp"
#include "i18n/catalogues.hpp"

namespace kv {
namespace {

constexpr const char* kSessionUser = "SELECT id, name, email, locale, is_active FROM core.users WHERE id = $1";
// When a user has several active memberships, only the one with the lowest id is used.
constexpr const char* kSessionMembership =
    "SELECT m.id, m.organization_id, m.default_store_id, o.name AS org_name, o.rnc, o.settings, o.status\n"
    "               FROM core.org_memberships m JOIN core.organizations o ON o.id = m.organization_id\n"
    "              WHERE m.user_id = $1 AND m.is_active ORDER BY m.id LIMIT 1";
constexpr const char* kMembershipDefaultStore =
    "SELECT id, name FROM core.stores WHERE id = $1 AND organization_id = $2 AND is_active";
// is_default DESC puts the organization's default store first; after that, the lowest id wins.
constexpr const char* kFirstActiveStore =
    "SELECT id, name FROM core.stores WHERE organization_id = $1 AND is_active ORDER BY is_default DESC, id LIMIT 1";
constexpr const char* kSessionPermissions =
    "SELECT DISTINCT p.key FROM core.member_roles mr\n"
    "               JOIN core.role_permissions rp ON rp.role_id = mr.role_id\n"
    "               JOIN core.permissions p ON p.id = rp.permission_id\n"
    "              WHERE mr.membership_id = $1 ORDER BY p.key";
// Role ids are joined by commas in ascending order. COALESCE gives an empty string when there are
// none, so exec_params1 always gets exactly one row.
constexpr const char* kMemberRoles =
    "SELECT COALESCE(string_agg(role_id::text, ',' ORDER BY role_id), '') FROM core.member_roles "
    "WHERE membership_id = $1";
constexpr const char* kOwnerRole =
    "SELECT 1 FROM core.member_roles mr JOIN core.roles r ON r.id = mr.role_id WHERE mr.membership_id = $1 AND "
    "r.key = 'owner'";

using i18n::user_error;

struct Membership {
  std::int64_t id = 0;
  std::int64_t organization_id = 0;
  std::optional<std::int64_t> default_store_id;
  std::string org_name;
  std::optional<std::string> rnc;
  json settings;
};

struct SessionUser {
  std::string name;
  std::string email;
  std::string locale;
};

// Messages use `fallback` because the user's own locale is not yet known, and a null stored locale
// also falls back to it. An unknown user and an inactive one get different message keys.
Result<SessionUser> read_session_user(pqxx::nontransaction& tx, std::int64_t user_id, const std::string& fallback) {
  auto rows = tx.exec_params(kSessionUser, user_id);
  expect_at_most_one_row(rows);
  if (rows.empty()) return std::unexpected(user_error(fallback, "auth.invalid_credentials"));
  const auto& row = rows[0];
  if (!row["is_active"].as<bool>()) return std::unexpected(user_error(fallback, "auth.account_disabled"));
  return SessionUser{row["name"].as<std::string>(), row["email"].as<std::string>(),
                     db::optional_text(row["locale"]).value_or(fallback)};
}

std::optional<Membership> read_membership(pqxx::nontransaction& tx, std::int64_t user_id) {
  auto rows = tx.exec_params(kSessionMembership, user_id);
  if (rows.empty()) return std::nullopt;
  const auto& row = rows[0];
  Membership m;
  m.id = row["id"].as<std::int64_t>();
  m.organization_id = row["organization_id"].as<std::int64_t>();
  m.default_store_id = db::optional_id(row["default_store_id"]);
  m.org_name = row["org_name"].as<std::string>();
  m.rnc = db::optional_text(row["rnc"]);
  // A map assembled at run time is written with its keys in byte order.
  m.settings = json(nlohmann::json::parse(row["settings"].as<std::string>()));
  return m;
}

// The membership's default store counts only while it belongs to the organization and is active.
// Otherwise the first active store is used, and none at all returns nullopt.
std::optional<std::pair<std::int64_t, std::string>> choose_store(pqxx::nontransaction& tx, const Membership& m) {
  if (m.default_store_id) {
    auto rows = tx.exec_params(kMembershipDefaultStore, *m.default_store_id, m.organization_id);
    if (!rows.empty()) return std::pair{rows[0][0].as<std::int64_t>(), rows[0][1].as<std::string>()};
  }
  auto rows = tx.exec_params(kFirstActiveStore, m.organization_id);
  if (rows.empty()) return std::nullopt;
  return std::pair{rows[0][0].as<std::int64_t>(), rows[0][1].as<std::string>()};
}

std::vector<std::string> read_permissions(pqxx::nontransaction& tx, std::int64_t membership_id) {
  std::vector<std::string> keys;
  for (const auto& row : tx.exec_params(kSessionPermissions, membership_id)) keys.push_back(row[0].as<std::string>());
  return keys;
}

}  // namespace

// More than one matching row throws an internal AppError rather than counting as owner.
bool holds_owner_role(pqxx::transaction_base& tx, std::int64_t membership_id) {
  auto rows = tx.exec_params(kOwnerRole, membership_id);
  expect_at_most_one_row(rows);
  return !rows.empty();
}

Result<Session> load_session(db::Pool& pool, std::int64_t user_id, const std::string& fallback_locale) {
  // One connection at a time: never wait for a second while holding one.
  Membership membership;
  SessionUser user;
  {
    // No organization can be named yet: it is known only once the membership has been read.
    auto conn = db::db_conn(pool, db::RequestContext::user_only(user_id));
    if (!conn) return std::unexpected(conn.error());
    auto found = with_pg([&]() -> Result<Membership> {
      pqxx::nontransaction tx(**conn);
      auto read = read_session_user(tx, user_id, fallback_locale);
      if (!read) return std::unexpected(read.error());
      user = std::move(*read);
      auto m = read_membership(tx, user_id);
      // From here on, messages use the user's own locale, since `user` has just been assigned.
      if (!m) return std::unexpected(user_error(user.locale, "auth.no_business"));
      return std::move(*m);
    });
    if (!found) return std::unexpected(found.error());
    membership = std::move(*found);
  }
  // Requested only after the first block has closed, so that its connection is no longer held.
  auto conn = db::db_conn(pool, db::RequestContext{membership.organization_id, user_id, false});
  if (!conn) return std::unexpected(conn.error());
  return with_pg([&]() -> Result<Session> {
    pqxx::nontransaction tx(**conn);
    auto store = choose_store(tx, membership);
    if (!store) return std::unexpected(user_error(user.locale, "auth.no_business"));
    Session s;
    s.user_id = user_id;
    s.name = std::move(user.name);
    s.email = std::move(user.email);
    s.org_id = membership.organization_id;
    s.org_name = std::move(membership.org_name);
    s.org_rnc = std::move(membership.rnc);
    s.store_id = store->first;
    s.store_name = std::move(store->second);
    s.locale = user.locale;
    s.permissions = read_permissions(tx, membership.id);
    s.settings = std::move(membership.settings);
    s.is_owner = holds_owner_role(tx, membership.id);
    s.member_roles = tx.exec_params1(kMemberRoles, membership.id)[0].as<std::string>();
    return s;
  });
}

}  // namespace kv
