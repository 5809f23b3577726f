/*
 * Creates a new business from a sign-up form in two phases. prepare_business cleans and validates
 * the input and hashes the password on the runtime's blocking pool, so no transaction is needed
 * yet. provision_business then writes everything in the caller's transaction in a fixed order:
 * organization, main store, owner user, membership with the system owner role, default payment
 * methods and categories, and an audit event. Both phases clean the same NewBusiness with clean(),
 * so validation and storage see identical values.
 */
#include "services/provision.hpp"

#include <array>

#include "db/pqxx_optional.hpp"
#include "i18n/catalogues.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/business_settings.hpp"
#include "services/password.hpp"

namespace kv {
namespace {

// Businesses whose status is DELETED do not count.
constexpr const char* kCountBusinesses = "SELECT count(*) FROM core.organizations WHERE status <> 'DELETED'";
// With true as the third argument, the setting lasts only until the current transaction ends.
constexpr const char* kPlatformAccess = "SELECT set_config('app.is_platform', 'on', true)";
// The caller passes an already lower-cased email, so this compares case-insensitively against
// stored addresses.
constexpr const char* kEmailTaken = "SELECT 1 FROM core.users WHERE lower(email) = $1";
constexpr const char* kSlugTaken = "SELECT 1 FROM core.organizations WHERE slug = $1";
constexpr const char* kInsertOrganization =
    "INSERT INTO core.organizations (name, slug, rnc, business_type, phone, email, status, locale, settings)\n"
    "             VALUES ($1, $2, $3, $4, $5, $6, 'ACTIVE', $7, $8) RETURNING id";
constexpr const char* kInsertMainStore =
    "INSERT INTO core.stores (organization_id, name, code, phone, is_default) VALUES ($1, $2, 'PRIN', $3, true) "
    "RETURNING id";
constexpr const char* kInsertOwner =
    "INSERT INTO core.users (email, name, phone, password_hash, locale, password_changed_at)\n"
    "             VALUES ($1, $2, $3, $4, $5, now()) RETURNING id";
constexpr const char* kInsertMembership =
    "INSERT INTO core.org_memberships (organization_id, user_id, title, default_store_id)\n"
    "             VALUES ($1, $2, 'Propietario', $3) RETURNING id";
constexpr const char* kOwnerRole =
    "SELECT id FROM core.roles WHERE scope = 'org' AND key = 'owner' AND organization_id IS NULL";
constexpr const char* kInsertMemberRole = "INSERT INTO core.member_roles (membership_id, role_id) VALUES ($1, $2)";
// With ON CONFLICT, a key the business already has is skipped instead of failing the transaction.
// Categories have no such clause.
constexpr const char* kInsertPaymentMethod =
    "INSERT INTO pos.payment_methods (organization_id, key, name, kind, opens_drawer, requires_reference, sort)\n"
    "             VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (organization_id, key) DO NOTHING";
constexpr const char* kInsertCategory =
    "INSERT INTO pos.categories (organization_id, name, color, sort) VALUES ($1, $2, $3, $4)";

// Limit on the slug base, applied by slug_base before free_slug appends any "-n" suffix.
constexpr std::size_t kSlugBaseChars = 48;
constexpr std::string_view kSlugFallback = "negocio";

struct DefaultPaymentMethod {
  const char* key;
  const char* name;
  const char* kind;
  bool opens_drawer;
  bool requires_reference;
  int sort;
};

constexpr std::array<DefaultPaymentMethod, 4> kDefaultPaymentMethods{{
    {"efectivo", "Efectivo", "CASH", true, false, 10},
    {"tarjeta", "Tarjeta", "CARD", false, true, 20},
    {"transferencia", "Transferencia", "TRANSFER", false, true, 30},
    {"credito", "Crédito", "CREDIT", false, false, 40},
}};

struct DefaultCategory {
  const char* name;
  const char* color;
  int sort;
};

constexpr std::array<DefaultCategory, 2> kDefaultCategories{{
    {"General", "#6c757d", 10},
    {"Ofertas", "#dc3545", 20},
}};

// A fixed ASCII test that does not depend on the C locale, unlike std::isalnum.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ---- provisioning ----------------------------------------------------------

// The input as it is stored: trimmed, lower-cased, language normalised.
struct CleanBusiness {
  std::string name;
  std::string owner_name;
  std::string owner_email;
  std::optional<std::string> rnc;
  std::optional<std::string> phone;
  std::optional<std::string> business_type;
  std::string locale;
};

// Optional fields go through opt_trimmed and the locale becomes "en" or "es". Validation and the
// inserts read these values rather than the raw input.
CleanBusiness clean(const NewBusiness& in) {
  return CleanBusiness{trim(in.name),          trim(in.owner_name),  lower_unicode(trim(in.owner_email)),
                       opt_trimmed(in.rnc),    opt_trimmed(in.phone), opt_trimmed(in.business_type),
                       normalise_locale(in.locale)};
}

// Checks run in order and only the first failure is reported. Missing required fields are reported
// before the email's format and the password's length.
Result<void> validate(const CleanBusiness& b, const std::string& password) {
  if (b.name.empty() || b.owner_name.empty() || b.owner_email.empty())
    return std::unexpected(i18n::user_error(b.locale, "validation.required_fields"));
  // The owner signs in with it.
  if (!plausible_email(b.owner_email))
    return std::unexpected(i18n::user_error(b.locale, "validation.email"));
  // The password is validated as typed: clean() does not trim it.
  std::size_t length = char_count(password);
  if (length < kMinPasswordChars)
    return std::unexpected(i18n::user_error(b.locale, "validation.password_min"));
  // An unbounded password would only cost memory and hashing time.
  if (length > kMaxPasswordChars)
    return std::unexpected(AppError::user(
        i18n::t_with(b.locale, "validation.password_max", {{"n", std::to_string(kMaxPasswordChars)}})));
  return {};
}

std::string free_slug(pqxx::transaction_base& tx, const std::string& base) {
  std::string candidate = base;
  // Tries the base first, then base-2, base-3 and so on, one query per probe. With "tienda" and
  // "tienda-2" both taken, the result is "tienda-3".
  for (int n = 2; !tx.exec_params(kSlugTaken, candidate).empty(); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Argon2 takes 64 MiB and a noticeable time: never on a command worker.
Result<std::string> hash_on_blocking_pool(Runtime& runtime, const std::string& password) {
  // The lambda captures the password by copy, so the pooled thread works on its own copy. get()
  // blocks until the hash is ready and rethrows any exception raised there, which is then returned
  // as an error.
  try {
    return runtime.blocking([password] { return hash_password(password); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e).context("calculando la contraseña"));
  }
}

// The organization's contact email is the owner's email. Its settings JSON comes from
// new_business_settings with the form's fiscal flag.
std::int64_t insert_organization(pqxx::transaction_base& tx, const CleanBusiness& b, const NewBusiness& in) {
  std::string slug = free_slug(tx, slug_base(b.name));
  return tx
      .exec_params1(kInsertOrganization, b.name, slug, b.rnc, b.business_type, b.phone, b.owner_email, b.locale,
                    to_json(new_business_settings(in.fiscal_enabled)).dump())[0]
      .as<std::int64_t>();
}

// The owner gets the same phone and locale as the business.
std::int64_t insert_owner(pqxx::transaction_base& tx, const CleanBusiness& b, const std::string& hash) {
  return tx.exec_params1(kInsertOwner, b.owner_email, b.owner_name, b.phone, hash, b.locale)[0].as<std::int64_t>();
}

void grant_owner_role(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t user_id, std::int64_t store_id) {
  // The membership's default store is the main store just inserted, which is why the store is
  // written before this.
  auto membership = tx.exec_params1(kInsertMembership, org_id, user_id, store_id)[0].as<std::int64_t>();
  // Exactly one system owner role; none (or two) is a fault of the schema.
  auto role = tx.exec1(kOwnerRole)[0].as<std::int64_t>();
  tx.exec_params(kInsertMemberRole, membership, role);
}

// Every new business receives the four payment methods and two categories from the tables above.
void seed_catalogue(pqxx::transaction_base& tx, std::int64_t org_id) {
  for (const auto& m : kDefaultPaymentMethods)
    tx.exec_params(kInsertPaymentMethod, org_id, m.key, m.name, m.kind, m.opens_drawer, m.requires_reference, m.sort);
  for (const auto& c : kDefaultCategories) tx.exec_params(kInsertCategory, org_id, c.name, c.color, c.sort);
}

Result<ProvisionedBusiness> write_business(pqxx::transaction_base& tx, const CleanBusiness& b, const NewBusiness& in,
                                           const std::string& password_hash) {
  // Set before the first lookup, so the email check, the slug probes and every insert below run
  // with it.
  tx.exec(kPlatformAccess);
  // A taken email is refused before anything is inserted.
  if (!tx.exec_params(kEmailTaken, b.owner_email).empty())
    return std::unexpected(i18n::user_error(b.locale, "auth.email_taken"));
  ProvisionedBusiness out;
  out.org_id = insert_organization(tx, b, in);
  // Each insert uses ids returned by earlier ones: the store needs the organization, and the
  // membership needs the organization, the user and the store.
  out.store_id = tx.exec_params1(kInsertMainStore, out.org_id, b.name, b.phone)[0].as<std::int64_t>();
  out.user_id = insert_owner(tx, b, password_hash);
  grant_owner_role(tx, out.org_id, out.user_id, out.store_id);
  seed_catalogue(tx, out.org_id);
  json after = json::object();
  after["channel"] = "desktop";
  after["name"] = b.name;
  after["owner"] = b.owner_email;
  // The audit row is written in the same transaction as the business, and the new owner is
  // recorded as its actor.
  auto audited = audit_event_tx(tx, AuditEvent{.organization_id = out.org_id,
                                               .actor_id = out.user_id,
                                               .verb = "business.created",
                                               .entity_type = "organization",
                                               .entity_id = std::to_string(out.org_id),
                                               .after = std::move(after)});
  if (!audited) return std::unexpected(audited.error());
  return out;
}

}  // namespace

bool has_business(pqxx::transaction_base& tx) { return tx.exec1(kCountBusinesses)[0].as<std::int64_t>() > 0; }

// Any value other than exactly "en", including the empty text, becomes "es".
std::string normalise_locale(std::string_view locale) { return locale == "en" ? "en" : "es"; }

// Leading separators are dropped, because a separator is only pending once base has content.
// Trailing separators are dropped too, since one is written only before the next letter or digit.
// A run of separators becomes a single hyphen. For example, "Café  Don Juan!" becomes
// "cafe-don-juan", and a name with no ASCII letters or digits becomes the fallback.
std::string slug_base(std::string_view name) {
  std::string base;
  bool pending_separator = false;
  // Every byte of a character beyond ASCII is a separator like the character.
  for (char c : lower_unicode(strip_accents(name))) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) {
      pending_separator = !base.empty();
      continue;
    }
    if (pending_separator) base.push_back('-');
    pending_separator = false;
    base.push_back(c);
  }
  if (base.empty()) return std::string(kSlugFallback);
  // Only ASCII is left: characters are bytes.
  if (base.size() > kSlugBaseChars) base.resize(kSlugBaseChars);
  return base;
}

Result<PreparedBusiness> prepare_business(Runtime& runtime, const NewBusiness& input) {
  // Validates the cleaned input but keeps the raw NewBusiness, which provision_business cleans
  // again.
  if (auto valid = validate(clean(input), input.password); !valid) return std::unexpected(valid.error());
  auto hash = hash_on_blocking_pool(runtime, input.password);
  if (!hash) return std::unexpected(hash.error());
  PreparedBusiness prepared{.input = input, .password_hash = std::move(*hash)};
  // The prepared copy keeps only the hash; the typed password is cleared from it.
  prepared.input.password.clear();
  return prepared;
}

Result<ProvisionedBusiness> provision_business(pqxx::transaction_base& tx, const PreparedBusiness& business) {
  // with_pg turns database exceptions from any of the statements into an error result.
  return with_pg([&] { return write_business(tx, clean(business.input), business.input, business.password_hash); });
}

Result<ProvisionedBusiness> provision_business(pqxx::transaction_base& tx, Runtime& runtime, const NewBusiness& input) {
  // Here the password is hashed while the caller's transaction is already open.
  auto prepared = prepare_business(runtime, input);
  if (!prepared) return std::unexpected(prepared.error());
  return provision_business(tx, *prepared);
}

}  // namespace kv
