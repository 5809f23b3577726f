#include "services/provision.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <vector>

#include "db/pqxx_optional.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "services/audit.hpp"
#include "services/password.hpp"

namespace kv {
namespace {

constexpr const char* kPlatformAccess = "SELECT set_config('app.is_platform', 'on', true)";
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
constexpr const char* kInsertPaymentMethod =
    "INSERT INTO pos.payment_methods (organization_id, key, name, kind, opens_drawer, requires_reference, sort)\n"
    "             VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (organization_id, key) DO NOTHING";
constexpr const char* kInsertCategory =
    "INSERT INTO pos.categories (organization_id, name, color, sort) VALUES ($1, $2, $3, $4)";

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

// ---- text ------------------------------------------------------------------

// One character of a UTF-8 text; a byte that starts no valid sequence stands
// alone (cp 0xFFFD marks it) and is copied as it was.
struct Char {
  char32_t cp;
  std::string_view bytes;
  bool valid;
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

Char decode_at(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {0xFFFD, s.substr(pos, 1), false};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(c)) return {0xFFFD, s.substr(pos, 1), false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, s.substr(pos, len), true};
}

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Char c = decode_at(s, pos);
    pos += c.bytes.size();
    out.push_back(c);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The base letter of an accented letter of the table, or 0.
char accent_base(char32_t cp) {
  // Latin-1 capitals sit 0x20 below their small letters.
  char32_t small = (cp >= 0xC0 && cp <= 0xDE) ? cp + 0x20 : cp;
  switch (small) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE4: return 'a';
    case 0xE7: return 'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF1: return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    default: return 0;
  }
}

// Case tables of the whole of Unicode, whatever the process locale is.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

char32_t simple_lower(char32_t cp) {
  locale_t loc = unicode_ctype();
  if (loc == locale_t{}) return (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
  locale_t loc = unicode_ctype();
  if (loc == locale_t{}) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc);
}

// The common case-ignorable characters: apostrophes, stops, combining accents.
bool is_case_ignorable(char32_t cp) {
  return cp == 0x27 || cp == 0x2E || cp == 0x3A || cp == 0xB7 || cp == 0x2019 || (cp >= 0x300 && cp <= 0x36F);
}

// Σ at the end of a word is ς.
bool is_final_sigma(const std::vector<Char>& chars, std::size_t i) {
  std::size_t before = i;
  while (before > 0 && is_case_ignorable(chars[before - 1].cp)) --before;
  if (before == 0 || !is_cased(chars[before - 1].cp)) return false;
  std::size_t after = i + 1;
  while (after < chars.size() && is_case_ignorable(chars[after].cp)) ++after;
  return after == chars.size() || !is_cased(chars[after].cp);
}

bool is_ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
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

CleanBusiness clean(const NewBusiness& in) {
  return CleanBusiness{trim(in.name),          trim(in.owner_name),  lower_unicode(trim(in.owner_email)),
                       opt_trimmed(in.rnc),    opt_trimmed(in.phone), opt_trimmed(in.business_type),
                       normalise_locale(in.locale)};
}

Result<void> validate(const CleanBusiness& b, const std::string& password) {
  if (b.name.empty() || b.owner_name.empty() || b.owner_email.empty())
    return std::unexpected(AppError::user(i18n::t(b.locale, "validation.required_fields")));
  std::size_t length = char_count(password);
  if (length < kMinPasswordChars)
    return std::unexpected(AppError::user(i18n::t(b.locale, "validation.password_min")));
  // An unbounded password would only cost memory and hashing time.
  if (length > kMaxPasswordChars)
    return std::unexpected(AppError::user(
        i18n::t_with(b.locale, "validation.password_max", {{"n", std::to_string(kMaxPasswordChars)}})));
  return {};
}

std::string free_slug(pqxx::transaction_base& tx, const std::string& base) {
  std::string candidate = base;
  for (int n = 2; !tx.exec_params(kSlugTaken, candidate).empty(); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Argon2 takes 64 MiB and a noticeable time: never on a command worker.
Result<std::string> hash_on_blocking_pool(Runtime& runtime, const std::string& password) {
  try {
    return runtime.blocking([password] { return hash_password(password); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e).context("calculando la contraseña"));
  }
}

std::int64_t insert_organization(pqxx::transaction_base& tx, const CleanBusiness& b, const NewBusiness& in) {
  OrgSettings settings;
  settings.fiscal_enabled = in.fiscal_enabled;
  std::string slug = free_slug(tx, slug_base(b.name));
  return tx
      .exec_params1(kInsertOrganization, b.name, slug, b.rnc, b.business_type, b.phone, b.owner_email, b.locale,
                    to_json(settings).dump())[0]
      .as<std::int64_t>();
}

std::int64_t insert_owner(pqxx::transaction_base& tx, const CleanBusiness& b, const std::string& hash) {
  return tx.exec_params1(kInsertOwner, b.owner_email, b.owner_name, b.phone, hash, b.locale)[0].as<std::int64_t>();
}

void grant_owner_role(pqxx::transaction_base& tx, std::int64_t org_id, std::int64_t user_id, std::int64_t store_id) {
  auto membership = tx.exec_params1(kInsertMembership, org_id, user_id, store_id)[0].as<std::int64_t>();
  // Exactly one system owner role; none (or two) is a fault of the schema.
  auto role = tx.exec1(kOwnerRole)[0].as<std::int64_t>();
  tx.exec_params(kInsertMemberRole, membership, role);
}

void seed_catalogue(pqxx::transaction_base& tx, std::int64_t org_id) {
  for (const auto& m : kDefaultPaymentMethods)
    tx.exec_params(kInsertPaymentMethod, org_id, m.key, m.name, m.kind, m.opens_drawer, m.requires_reference, m.sort);
  for (const auto& c : kDefaultCategories) tx.exec_params(kInsertCategory, org_id, c.name, c.color, c.sort);
}

Result<ProvisionedBusiness> write_business(pqxx::transaction_base& tx, Runtime& runtime, const CleanBusiness& b,
                                           const NewBusiness& in) {
  tx.exec(kPlatformAccess);
  if (!tx.exec_params(kEmailTaken, b.owner_email).empty())
    return std::unexpected(AppError::user(i18n::t(b.locale, "auth.email_taken")));
  ProvisionedBusiness out;
  out.org_id = insert_organization(tx, b, in);
  out.store_id = tx.exec_params1(kInsertMainStore, out.org_id, b.name, b.phone)[0].as<std::int64_t>();
  auto hash = hash_on_blocking_pool(runtime, in.password);
  if (!hash) return std::unexpected(hash.error());
  out.user_id = insert_owner(tx, b, *hash);
  grant_owner_role(tx, out.org_id, out.user_id, out.store_id);
  seed_catalogue(tx, out.org_id);
  json after = json::object();
  after["channel"] = "desktop";
  after["name"] = b.name;
  after["owner"] = b.owner_email;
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

json to_json(const OrgSettings& s) {
  json out = json::object();
  out["allow_negative_stock"] = s.allow_negative_stock;
  out["fiscal_enabled"] = s.fiscal_enabled;
  out["low_stock_alerts"] = s.low_stock_alerts;
  out["receipt_footer"] = s.receipt_footer;
  out["receipt_size"] = s.receipt_size;
  out["tax_included"] = s.tax_included;
  out["tax_name"] = s.tax_name;
  out["tax_rate"] = s.tax_rate;
  return out;
}

std::string normalise_locale(std::string_view locale) { return locale == "en" ? "en" : "es"; }

std::string strip_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Char& c : decode(text)) {
    char base = c.valid ? accent_base(c.cp) : 0;
    if (base != 0) out.push_back(base);
    else out.append(c.bytes);
  }
  return out;
}

std::string lower_unicode(std::string_view text) {
  std::vector<Char> chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (!c.valid) out.append(c.bytes);
    else if (c.cp == 0x130) out.append("i\u0307");  // İ lowers to two characters
    else if (c.cp == 0x3A3) append_utf8(out, is_final_sigma(chars, i) ? 0x3C2 : 0x3C3);
    else append_utf8(out, simple_lower(c.cp));
  }
  return out;
}

std::optional<std::string> opt_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string slug_base(std::string_view name) {
  std::string base;
  bool pending_separator = false;
  for (const Char& c : decode(lower_unicode(strip_accents(name)))) {
    if (!c.valid || !is_ascii_alnum(c.cp)) {
      pending_separator = !base.empty();
      continue;
    }
    if (pending_separator) base.push_back('-');
    pending_separator = false;
    base.push_back(static_cast<char>(c.cp));
  }
  if (base.empty()) return std::string(kSlugFallback);
  // Only ASCII is left: characters are bytes.
  if (base.size() > kSlugBaseChars) base.resize(kSlugBaseChars);
  return base;
}

Result<ProvisionedBusiness> provision_business(pqxx::transaction_base& tx, Runtime& runtime, const NewBusiness& input) {
  CleanBusiness business = clean(input);
  if (auto valid = validate(business, input.password); !valid) return std::unexpected(valid.error());
  try {
    return write_business(tx, runtime, business, input);
  } catch (const AppError& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    return std::unexpected(from_pg_error(e));
  }
}

}  // namespace kv
