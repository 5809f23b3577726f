// Users of the business: the account (shared by every business it belongs
// to), its membership here (title, default store, active flag) and the roles
// that membership holds.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "commands/registry.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/password.hpp"
#include "services/provision.hpp"
#include "services/session_load.hpp"

namespace kv::commands {

// Payload of user_save. A present membership_id edits that membership of the caller's business,
// and an absent one adds a member (see save_member). The roles are role ids, filtered later by
// assignable_roles. The password is only hashed and stored when it is non-empty.
struct UserInput {
  static constexpr std::string_view record_name = "struct UserInput";
  std::optional<std::int64_t> membership_id;
  std::string name;
  std::string email;
  std::optional<std::string> password;
  std::optional<std::string> title;
  std::optional<std::int64_t> default_store_id;
  bool is_active = true;
  std::vector<std::int64_t> roles;
};

// Maps the request's field names onto UserInput. The password goes through in.secret rather than
// in.field. is_active starts true in UserInput, and field_or_keep is the only reader call that
// names it.
void read_fields(FieldReader& in, UserInput& u) {
  in.field("membership_id", u.membership_id);
  in.field("name", u.name);
  in.field("email", u.email);
  in.secret("password", u.password);
  in.field("title", u.title);
  in.field("default_store_id", u.default_store_id);
  in.field_or_keep("is_active", u.is_active);
  in.field("roles", u.roles);
}

namespace {

using i18n::user_error;

// The single permission guarding all three commands registered at the end of the file.
constexpr const char* kUsersPermission = "org.users.manage";
// These limits are counted with char_count in clean_user, not as byte lengths.
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxEmailChars = 160;
constexpr std::size_t kMaxTitleChars = 60;

// One row per membership of the business. The LEFT JOINs keep members with no default store or no
// roles, and the GROUP BY folds their role rows into one. A member with no roles gets '—' as the
// role text and '{}' as role_ids. The FILTER keeps the NULL id of an unmatched role join out of
// the array, so such a member shows an empty list rather than [null].
constexpr const char* kListMembers =
    "SELECT m.id AS membership_id, m.title, m.is_active, m.default_store_id, u.id AS user_id, u.name, u.email, "
    "u.last_login_at, st.name AS store_name,\n"
    "       COALESCE(string_agg(r.name, ', ' ORDER BY r.name), '—') AS roles,\n"
    "       COALESCE(array_agg(r.id ORDER BY r.id) FILTER (WHERE r.id IS NOT NULL), '{}') AS role_ids\n"
    "  FROM core.org_memberships m JOIN core.users u ON u.id = m.user_id\n"
    "  LEFT JOIN core.stores st ON st.id = m.default_store_id\n"
    "  LEFT JOIN core.member_roles mr ON mr.membership_id = m.id\n"
    "  LEFT JOIN core.roles r ON r.id = mr.role_id\n"
    " WHERE m.organization_id = $1 GROUP BY m.id, u.id, st.name ORDER BY u.name";
// Roles of scope 'org' that are either system-wide (organization_id NULL, reported as is_system)
// or the business's own. System roles come first, then each group by name.
constexpr const char* kListRoles =
    "SELECT id, key, name, description, organization_id IS NULL AS is_system FROM core.roles WHERE scope = 'org' AND "
    "(organization_id IS NULL OR "
    "organization_id = $1) ORDER BY organization_id NULLS FIRST, name";
// Only active stores are offered, with the default store first.
constexpr const char* kListStores =
    "SELECT id, name FROM core.stores WHERE organization_id = $1 AND is_active ORDER BY is_default DESC, name";

// The same set of roles that kListRoles shows. The key is read only to tell which ids are owner
// roles.
constexpr const char* kAssignableRoles =
    "SELECT id, key FROM core.roles WHERE scope = 'org' AND (organization_id IS NULL OR organization_id = $1)";
constexpr const char* kStoreOfBusiness = "SELECT 1 FROM core.stores WHERE id = $1 AND organization_id = $2";
// Changes that may take away an owner run one at a time per business, so two
// owners switching each other off at once cannot leave none. NO KEY: sales and
// other rows that only reference the business do not wait.
constexpr const char* kLockOwners = "SELECT 1 FROM core.organizations WHERE id = $1 FOR NO KEY UPDATE";
// Filtering by organization as well as by id makes a membership of another business read as not
// found.
constexpr const char* kMembershipToEdit =
    "SELECT m.user_id, m.is_active, u.email FROM core.org_memberships m JOIN core.users u ON u.id = m.user_id\n"
    " WHERE m.id = $1 AND m.organization_id = $2";
// True only when the caller holds an owner role through an active membership of this business.
constexpr const char* kCallerOwns =
    "SELECT 1 FROM core.org_memberships m JOIN core.member_roles mr ON mr.membership_id = m.id JOIN core.roles r "
    "ON r.id = mr.role_id WHERE m.organization_id = $1 AND m.user_id = $2 AND m.is_active AND r.key = 'owner'";
// Counts owner-role rows of the business's active memberships other than $2. Only a count above
// zero is tested, so a membership holding two owner roles changes nothing.
constexpr const char* kOtherActiveOwners =
    "SELECT count(*) FROM core.org_memberships m JOIN core.member_roles mr ON mr.membership_id = m.id JOIN core.roles r "
    "ON r.id = mr.role_id WHERE m.organization_id = $1 AND m.is_active AND r.key = 'owner' AND m.id <> $2";
constexpr const char* kInOtherBusiness = "SELECT core.account_in_other_business($1)";
constexpr const char* kUpdateUserWithPassword =
    "UPDATE core.users SET name = $1, password_hash = $2, password_changed_at = now(), updated_at = now() WHERE id = $3";
constexpr const char* kUpdateUser = "UPDATE core.users SET name = $1, updated_at = now() WHERE id = $2";
constexpr const char* kSetPassword =
    "UPDATE core.users SET password_hash = $1, password_changed_at = now(), updated_at = now() WHERE id = $2";
constexpr const char* kUpdateMembership =
    "UPDATE core.org_memberships SET title = $1, default_store_id = $2, is_active = $3 WHERE id = $4";
// clean_user has already lowercased the e-mail, so this matches the stored address whatever its
// case.
constexpr const char* kFindAccount = "SELECT id, email FROM core.users WHERE lower(email) = $1";
// A new account is created with must_change_password set and with the caller's session locale as
// its locale.
constexpr const char* kInsertAccount =
    "INSERT INTO core.users (email, name, password_hash, locale, must_change_password, password_changed_at) VALUES "
    "($1, $2, $3, $4, true, now()) RETURNING id";
constexpr const char* kMemberHere = "SELECT 1 FROM core.org_memberships WHERE organization_id = $1 AND user_id = $2";
constexpr const char* kInsertMembership =
    "INSERT INTO core.org_memberships (organization_id, user_id, title, default_store_id) VALUES ($1, $2, $3, $4) "
    "RETURNING id";
// Roles are replaced wholesale: save_member clears every role of the membership, then inserts the
// kept ones.
constexpr const char* kClearRoles = "DELETE FROM core.member_roles WHERE membership_id = $1";
constexpr const char* kAddRole = "INSERT INTO core.member_roles (membership_id, role_id) VALUES ($1, $2)";

// Scoped to the caller's business, like kMembershipToEdit.
constexpr const char* kToggleTarget =
    "SELECT user_id, is_active FROM core.org_memberships WHERE id = $1 AND organization_id = $2";
constexpr const char* kSetActive = "UPDATE core.org_memberships SET is_active = $1 WHERE id = $2";

// Turns one kListMembers row into the member object. Nullable columns become JSON null, and
// role_ids is read as an id array.
json member_json(const pqxx::row& row) {
  json out = json::object();
  out["membership_id"] = row["membership_id"].as<std::int64_t>();
  out["user_id"] = row["user_id"].as<std::int64_t>();
  out["name"] = row["name"].as<std::string>();
  out["email"] = row["email"].as<std::string>();
  out["title"] = json_or_null(db::optional_text(row["title"]));
  out["is_active"] = row["is_active"].as<bool>();
  out["default_store_id"] = json_or_null(db::optional_id(row["default_store_id"]));
  out["store_name"] = json_or_null(db::optional_text(row["store_name"]));
  out["roles"] = row["roles"].as<std::string>();
  out["role_ids"] = db::id_array(row["role_ids"]);
  out["last_login_at"] = json_or_null(db::optional_local_time(row["last_login_at"]));
  return out;
}

// ---- users_list ---------------------------------------------------------------

Result<json> users_list(CallContext& call) {
  const Session& session = call.user();
  // All three lists are read in one read-only call, and each query is scoped to the session's
  // business.
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json members = json::array();
    for (const auto& row : tx.exec_params(kListMembers, session.org_id)) members.push_back(member_json(row));
    json roles = json::array();
    for (const auto& row : tx.exec_params(kListRoles, session.org_id)) {
      json role = json::object();
      role["id"] = row["id"].as<std::int64_t>();
      role["key"] = row["key"].as<std::string>();
      role["name"] = row["name"].as<std::string>();
      role["description"] = json_or_null(db::optional_text(row["description"]));
      // The screen shows a seeded role in the user's language, a business's own by its name.
      role["is_system"] = row["is_system"].as<bool>();
      roles.push_back(std::move(role));
    }
    json stores = json::array();
    for (const auto& row : tx.exec_params(kListStores, session.org_id))
      stores.push_back(json{{"id", row["id"].as<std::int64_t>()}, {"name", row["name"].as<std::string>()}});
    json out = json::object();
    out["members"] = std::move(members);
    out["roles"] = std::move(roles);
    out["stores"] = std::move(stores);
    // The caller's own user id, comparable with each member's user_id.
    out["me"] = session.user_id;
    return out;
  });
}

// ---- user_save ------------------------------------------------------------------

// The input as it is stored; the password stays exactly as typed.
struct CleanUser {
  // Trimmed name, as written to core.users.
  std::string name;
  // Trimmed and lowercased e-mail.
  std::string email;
  // Set only when a non-empty password passed the length checks.
  std::optional<std::string> password;
  std::optional<std::string> title;
};

// Builds the localized "at most n characters" error. The field name is translated first: for
// example, the name field with limit 120 gives n = "120".
AppError too_long(const std::string& lang, std::string_view field_key, std::size_t max) {
  return AppError::user(i18n::t_with(lang, "validation.max_chars",
                                     {{"field", i18n::t(lang, field_key)}, {"n", std::to_string(max)}}));
}

// Trims the name, trims and lowercases the e-mail, and trims the title. An empty name or an
// implausible e-mail gives the generic required-fields error before any length check. Then name,
// e-mail and password lengths are checked in characters. A missing or empty password leaves
// u.password empty, so an edit that sends "" keeps the stored hash.
Result<CleanUser> clean_user(const UserInput& in, const std::string& lang) {
  CleanUser u{trim(in.name), lower_unicode(trim(in.email)), std::nullopt, trim_opt(in.title, kMaxTitleChars)};
  if (u.name.empty() || !plausible_email(u.email))
    return std::unexpected(user_error(lang, "validation.required_fields"));
  if (char_count(u.name) > kMaxNameChars) return std::unexpected(too_long(lang, "common.name", kMaxNameChars));
  if (char_count(u.email) > kMaxEmailChars) return std::unexpected(too_long(lang, "auth.email", kMaxEmailChars));
  if (in.password && !in.password->empty()) {
    std::size_t length = char_count(*in.password);
    if (length < kMinPasswordChars) return std::unexpected(user_error(lang, "auth.password_min"));
    // An unbounded password would only cost memory and hashing time.
    if (length > kMaxPasswordChars)
      return std::unexpected(AppError::user(
          i18n::t_with(lang, "validation.password_max", {{"n", std::to_string(kMaxPasswordChars)}})));
    // The untrimmed input is kept, as the comment on CleanUser says.
    u.password = in.password;
  }
  return u;
}

// Argon2 takes 64 MiB and a noticeable time: never on a command worker.
Result<std::optional<std::string>> hash_if_given(Runtime& runtime, const std::optional<std::string>& password) {
  // No password is not an error: it yields an empty optional, and later steps then skip every
  // password write.
  if (!password) return std::optional<std::string>{};
  try {
    // The lambda captures a copy of the password. get() waits for the blocking runtime to finish,
    // and a hashing failure comes back as the Result's error.
    auto hash = runtime.blocking([p = *password] { return hash_password(p); }).get();
    if (!hash) return std::unexpected(hash.error());
    return std::optional<std::string>{std::move(*hash)};
  } catch (const std::exception& e) {
    // Exceptions thrown by the blocking call or by get() become an AppError with context, rather
    // than escaping the command.
    return std::unexpected(from_exception(e).context("calculando la contraseña"));
  }
}

// The roles the business may assign, among those asked for: in the order
// given, each once.
struct KeptRoles {
  std::vector<std::int64_t> ids;
  bool includes_owner = false;
};

// Filters the asked ids against the business's assignable roles. For example, asked [5, 9, 5, 42],
// where 42 is not assignable and 9 is an owner role, gives ids [5, 9] and includes_owner true.
// Unknown ids are dropped silently, not reported.
KeptRoles assignable_roles(pqxx::transaction_base& tx, std::int64_t org_id, const std::vector<std::int64_t>& asked) {
  std::set<std::int64_t> assignable, owner_roles;
  for (const auto& row : tx.exec_params(kAssignableRoles, org_id)) {
    auto id = row["id"].as<std::int64_t>();
    assignable.insert(id);
    if (row["key"].as<std::string>() == "owner") owner_roles.insert(id);
  }
  KeptRoles kept;
  for (auto id : asked) {
    if (!assignable.contains(id) || std::ranges::find(kept.ids, id) != kept.ids.end()) continue;
    kept.ids.push_back(id);
    kept.includes_owner = kept.includes_owner || owner_roles.contains(id);
  }
  return kept;
}

// A default store that is not one of the business's is an error, never "no store".
Result<std::optional<std::int64_t>> store_of_business(pqxx::transaction_base& tx, std::optional<std::int64_t> store,
                                                      const Session& session) {
  // An absent store passes through as "no store". Only a present id that is missing from this
  // business fails.
  if (store && tx.exec_params(kStoreOfBusiness, *store, session.org_id).empty())
    return std::unexpected(user_error(session.locale, "common.not_found"));
  return store;
}

// An administrator may set the password of an account only while no other
// business shares it; otherwise its holder changes it from the profile.
Result<void> password_may_be_set(pqxx::transaction_base& tx, std::int64_t user_id, const std::string& lang) {
  // The database function's boolean result decides. When true, the account is shared and the
  // password write is refused.
  if (tx.exec_params1(kInOtherBusiness, user_id)[0].as<bool>())
    return std::unexpected(user_error(lang, "settings.password_not_applied"));
  return {};
}

// Bundles references to values owned by user_save for the length of its transaction callback.
// store is the default store already checked by store_of_business.
struct SaveContext {
  const Session& session;
  const UserInput& input;
  const CleanUser& user;
  const std::optional<std::string>& hash;
  const KeptRoles& roles;
  std::optional<std::int64_t> store;
};

struct Saved {
  std::int64_t membership_id = 0;
  std::string email;  // as the account holds it
};

// The business keeps an active owner: a membership that was one and stops
// being one (switched off, or its owner role taken away) needs another.
Result<void> keeps_an_owner(pqxx::transaction_base& tx, const Session& session, std::int64_t membership_id,
                            bool was_active, bool stays_owner) {
  // The checks run in order. A membership that was inactive removes no active owner, and one that
  // stays an active owner keeps it. One without an owner role before the change was never an
  // owner. Only when none of these holds does the count of other active owners decide.
  if (!was_active || stays_owner || !holds_owner_role(tx, membership_id)) return {};
  if (tx.exec_params1(kOtherActiveOwners, session.org_id, membership_id)[0].as<std::int64_t>() > 0) return {};
  return std::unexpected(user_error(session.locale, "settings.cannot_remove_last_owner"));
}

// Only an owner makes or unmakes an owner: managing users is not full control
// of the business, for oneself or for anyone else.
Result<void> may_change_ownership(pqxx::transaction_base& tx, const Session& session, bool held, bool holds) {
  // When the owner state does not change (held == holds), any caller with the users permission may
  // proceed. Otherwise, for example held false and holds true, the caller must be an active owner.
  if (held == holds || !tx.exec_params(kCallerOwns, session.org_id, session.user_id).empty()) return {};
  return std::unexpected(user_error(session.locale, "settings.owner_role_owner_only"));
}

// Takes the per-business owner lock before reading the membership. The owner checks and the
// updates below then see no concurrent owner change. Roles are replaced afterwards by save_member.
Result<Saved> update_member(pqxx::transaction_base& tx, const SaveContext& c, std::int64_t membership_id) {
  const std::string& lang = c.session.locale;
  tx.exec_params(kLockOwners, c.session.org_id);
  auto rows = tx.exec_params(kMembershipToEdit, membership_id, c.session.org_id);
  if (rows.empty()) return std::unexpected(user_error(lang, "common.not_found"));
  auto user_id = rows[0]["user_id"].as<std::int64_t>();
  bool was_active = rows[0]["is_active"].as<bool>();
  // A caller cannot switch off their own membership through an edit, just as in user_toggle.
  if (user_id == c.session.user_id && !c.input.is_active)
    return std::unexpected(user_error(lang, "settings.cannot_remove_self"));
  // Switching the membership off makes it stop being an owner even when the kept roles include an
  // owner role.
  bool stays_owner = c.input.is_active && c.roles.includes_owner;
  if (auto kept = keeps_an_owner(tx, c.session, membership_id, was_active, stays_owner); !kept)
    return std::unexpected(kept.error());
  // holds_owner_role is read here, before save_member clears the roles, so it reflects the owner
  // state before the change.
  if (auto allowed = may_change_ownership(tx, c.session, holds_owner_role(tx, membership_id), c.roles.includes_owner);
      !allowed)
    return std::unexpected(allowed.error());
  // c.hash is set only when a non-empty password was given and hashed. Without one, only the name
  // is written.
  if (c.hash) {
    if (auto allowed = password_may_be_set(tx, user_id, lang); !allowed) return std::unexpected(allowed.error());
    tx.exec_params(kUpdateUserWithPassword, c.user.name, *c.hash, user_id);
  } else {
    tx.exec_params(kUpdateUser, c.user.name, user_id);
  }
  // The e-mail is not written on an edit. Only the name, the title, the default store and the
  // active flag change.
  tx.exec_params(kUpdateMembership, c.user.title, c.store, c.input.is_active, membership_id);
  // The e-mail returned is the account's stored one, not the input's.
  return Saved{membership_id, rows[0]["email"].as<std::string>()};
}

// A new member: a new account, or an existing one joining as it is.
Result<Saved> add_member(pqxx::transaction_base& tx, const SaveContext& c) {
  const std::string& lang = c.session.locale;
  // A new membership held no owner role before, so asking for an owner role requires the caller to
  // be an owner.
  if (auto allowed = may_change_ownership(tx, c.session, false, c.roles.includes_owner); !allowed)
    return std::unexpected(allowed.error());
  // When no account exists a new one is created, which requires a password. When one exists, it
  // joins unless it is already a member here.
  auto found = tx.exec_params(kFindAccount, c.user.email);
  std::int64_t user_id = 0;
  std::string email = c.user.email;
  if (found.empty()) {
    // Only a new account needs a password: an account of another business joins as it is.
    if (!c.hash) return std::unexpected(user_error(lang, "settings.password_new_account"));
    user_id = tx.exec_params1(kInsertAccount, c.user.email, c.user.name, *c.hash, lang)[0].as<std::int64_t>();
  } else {
    user_id = found[0]["id"].as<std::int64_t>();
    // The account's own e-mail is kept for the audit record.
    email = found[0]["email"].as<std::string>();
    // An account that already has a membership here, active or not, cannot be added a second time.
    if (!tx.exec_params(kMemberHere, c.session.org_id, user_id).empty())
      return std::unexpected(user_error(lang, "auth.email_taken"));
    // A password given for an existing account is set only when password_may_be_set allows it.
    // Otherwise the whole add fails.
    if (c.hash) {
      if (auto allowed = password_may_be_set(tx, user_id, lang); !allowed) return std::unexpected(allowed.error());
      tx.exec_params(kSetPassword, *c.hash, user_id);
    }
  }
  // is_active is not among the inserted columns, so the table's default applies and
  // input.is_active is not used when adding.
  auto id = tx.exec_params1(kInsertMembership, c.session.org_id, user_id, c.user.title, c.store)[0].as<std::int64_t>();
  return Saved{id, std::move(email)};
}

// Dispatches to update or add, replaces the membership's roles with the kept ids, and writes an
// audit event. Any failure returns an error from inside the caller's transaction. The answer is
// the membership id.
Result<json> save_member(pqxx::transaction_base& tx, const SaveContext& c) {
  auto saved = c.input.membership_id ? update_member(tx, c, *c.input.membership_id) : add_member(tx, c);
  if (!saved) return std::unexpected(saved.error());
  tx.exec_params(kClearRoles, saved->membership_id);
  for (auto role : c.roles.ids) tx.exec_params(kAddRole, saved->membership_id, role);
  json after = json::object();
  after["email"] = saved->email;
  // The audit records the role ids in the order they were kept, not the role names.
  after["roles"] = c.roles.ids;
  AuditEvent event{c.session.org_id, c.session.user_id, "user.saved", "membership",
                   std::to_string(saved->membership_id), std::nullopt, std::move(after), std::nullopt};
  if (auto ok = audit_event_tx(tx, event); !ok) return std::unexpected(ok.error());
  return json(saved->membership_id);
}

// Validation and password hashing happen before the transaction opens, so the slow hash never runs
// inside it. Inside the transaction, roles and store are checked before any write.
Result<json> user_save(WriteCall& call, UserInput input) {
  const Session& session = call.user();
  auto user = clean_user(input, session.locale);
  if (!user) return std::unexpected(user.error());
  auto hash = hash_if_given(call.runtime, user->password);
  if (!hash) return std::unexpected(hash.error());
  auto saved = call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    KeptRoles roles = assignable_roles(tx, session.org_id, input.roles);
    // At least one assignable role is required. For example, asking only for unknown ids gives the
    // required-field error.
    if (roles.ids.empty()) return std::unexpected(user_error(session.locale, "validation.required"));
    auto store = store_of_business(tx, input.default_store_id, session);
    if (!store) return std::unexpected(store.error());
    SaveContext c{session, input, *user, *hash, roles, *store};
    return save_member(tx, c);
  });
  // The same e-mail saved at the same moment by someone else (either e-mail
  // index may be the one that refuses it).
  answer_conflict(saved, DbKind::UniqueViolation, {}, user_error(session.locale, "auth.email_taken"));
  return saved;
}

// ---- user_toggle ----------------------------------------------------------------

Result<json> user_toggle(WriteCall& call, std::int64_t membership_id) {
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    // The same owner lock as update_member, taken before the target is read.
    tx.exec_params(kLockOwners, session.org_id);
    auto rows = tx.exec_params(kToggleTarget, membership_id, session.org_id);
    if (rows.empty()) return std::unexpected(user_error(session.locale, "common.not_found"));
    // A caller cannot toggle their own membership, in either direction.
    if (rows[0]["user_id"].as<std::int64_t>() == session.user_id)
      return std::unexpected(user_error(session.locale, "settings.cannot_remove_self"));
    bool was_active = rows[0]["is_active"].as<bool>();
    // stays_owner is false because the toggle changes no roles. Switching an active owner off
    // needs another active owner, while switching an inactive membership on passes, since
    // was_active is false.
    if (auto kept = keeps_an_owner(tx, session, membership_id, was_active, false); !kept)
      return std::unexpected(kept.error());
    tx.exec_params(kSetActive, !was_active, membership_id);
    json after = json::object();
    after["is_active"] = !was_active;
    AuditEvent event{session.org_id, session.user_id, "user.toggled", "membership", std::to_string(membership_id),
                     std::nullopt, std::move(after), std::nullopt};
    if (auto ok = audit_event_tx(tx, event); !ok) return std::unexpected(ok.error());
    // The answer is the new active state, the same value recorded in the audit.
    return json(!was_active);
  });
}

// A toggle's stored answer as the member stands now: toggled again since,
// the repeat says so.
Result<json> toggle_as_it_stands(pqxx::transaction_base& tx, const RecordedAttempt& recorded) {
  // The membership id comes from the recorded facts, and the business from the recorded attempt.
  // If the membership no longer exists, the answer stored at the time is returned unchanged.
  auto rows = tx.exec_params(kToggleTarget, recorded.facts["membershipId"].get<std::int64_t>(), recorded.org_id);
  if (rows.empty()) return recorded.answer;
  return json(rows[0]["is_active"].as<bool>());
}

}  // namespace

// All three commands need the same permission, and only users_list declares Write::none().
// user_save takes its "input" argument, with a name path into it given to Write::keyed.
// user_toggle is keyed by the membershipId fact, and a repeat is answered through
// toggle_as_it_stands.
void register_users_commands(CommandTable& table) {
  table.add({.name = "users_list", .guard = Guard::permission(kUsersPermission), .write = Write::none()}, {},
            users_list);
  table.add({.name = "user_save",
             .guard = Guard::permission(kUsersPermission),
             .write = Write::keyed({.named = "/input/name"})},
            {"input"}, user_save);
  table.add({.name = "user_toggle",
             .guard = Guard::permission(kUsersPermission),
             .write = Write::keyed({.facts = {"/membershipId"}, .as_it_stands = toggle_as_it_stands})},
            {"membershipId"}, user_toggle);
}

}  // namespace kv::commands
