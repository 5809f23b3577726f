// The owner's settings: the business row and its settings object, stores,
// payment methods, and the activity log (read side of audit.events).
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "commands/registry.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "log/log.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/business_settings.hpp"
#include "services/payments.hpp"
#include "services/session_load.hpp"

namespace kv::commands {
namespace {

struct BusinessInput {
  static constexpr std::string_view record_name = "struct BusinessInput";
  std::string name;
  std::optional<std::string> rnc, business_type, phone, email, address, currency, tax_name;
  std::optional<double> tax_rate;
  bool tax_included = BusinessSettings{}.tax_included;
  std::optional<std::string> receipt_footer, receipt_size;
  bool low_stock_alerts = BusinessSettings{}.low_stock_alerts;
  bool allow_negative_stock = BusinessSettings{}.allow_negative_stock;
  bool fiscal_enabled = BusinessSettings{}.fiscal_enabled;
};

// The four flags are read with field_or_keep, and each was initialised from BusinessSettings{}, so
// a flag the request does not set keeps that default rather than turning false; the optional text
// fields stay empty when absent and are settled later by treated and chosen_settings.
void read_fields(FieldReader& in, BusinessInput& b) {
  in.field("name", b.name);
  in.field("rnc", b.rnc);
  in.field("business_type", b.business_type);
  in.field("phone", b.phone);
  in.field("email", b.email);
  in.field("address", b.address);
  in.field("currency", b.currency);
  in.field("tax_name", b.tax_name);
  in.field("tax_rate", b.tax_rate);
  in.field_or_keep("tax_included", b.tax_included);
  in.field("receipt_footer", b.receipt_footer);
  in.field("receipt_size", b.receipt_size);
  in.field_or_keep("low_stock_alerts", b.low_stock_alerts);
  in.field_or_keep("allow_negative_stock", b.allow_negative_stock);
  in.field_or_keep("fiscal_enabled", b.fiscal_enabled);
}

// An empty id means a new store: write_store inserts in that case and otherwise edits the store
// with that id.
struct StoreInput {
  static constexpr std::string_view record_name = "struct StoreInput";
  std::optional<std::int64_t> id;
  std::string name;
  std::string code;
  std::optional<std::string> kind, address, phone;
  bool is_active = true;
};

void read_fields(FieldReader& in, StoreInput& s) {
  in.field("id", s.id);
  in.field("name", s.name);
  in.field("code", s.code);
  in.field("kind", s.kind);
  in.field("address", s.address);
  in.field("phone", s.phone);
  in.field_or_keep("is_active", s.is_active);
}

// sort is held as 64 bits so that write_method can refuse a value outside the 32-bit column
// instead of letting it wrap.
struct MethodInput {
  static constexpr std::string_view record_name = "struct MethodInput";
  std::optional<std::int64_t> id;
  std::string name;
  std::optional<std::string> kind;
  bool requires_reference = false;
  bool is_active = true;
  std::int64_t sort = 0;
};

void read_fields(FieldReader& in, MethodInput& m) {
  in.field("id", m.id);
  in.field("name", m.name);
  in.field("kind", m.kind);
  in.field_or_keep("requires_reference", m.requires_reference);
  in.field_or_keep("is_active", m.is_active);
  in.field_or_keep("sort", m.sort);
}

// Every settings command but settings_defaults and payment_kinds is guarded by the first
// permission; only audit_list needs the second.
constexpr const char* kSettingsPermission = "org.settings.manage";
constexpr const char* kAuditPermission = "org.audit.view";
// Rows per page of the activity log, handed to paginate by audit_list.
constexpr std::int64_t kAuditPageSize = 40;
constexpr std::string_view kLogTarget = "Kestrova::commands::settings";

// The unlocked read used by settings_get; write_business reads the same columns through
// kBusinessForUpdate.
constexpr const char* kBusinessRecord =
    "SELECT name, rnc, business_type, phone, email, address, currency, settings FROM core.organizations WHERE id = $1";
// Locked until the update commits: of two overlapping saves, the second reads
// what the first wrote, so no key of the settings object is lost.
// Locked as its own UPDATE locks it: the key share that references to the
// business take (the write's claimed key, its audit row) does not conflict,
// so two saves whose claims both hold one cannot deadlock on the upgrade.
constexpr const char* kBusinessForUpdate =
    "SELECT name, rnc, business_type, phone, email, address, currency, settings FROM core.organizations WHERE id = $1 "
    "FOR NO KEY UPDATE";
// Parameters $1 to $8 are the columns in the order write_business passes them, with the settings
// object sent as its dumped text; $9 is the session's business.
constexpr const char* kUpdateBusiness =
    "UPDATE core.organizations SET name = $1, rnc = $2, business_type = $3, phone = $4, email = $5, address = $6, "
    "currency = $7, settings = $8, updated_at = now() WHERE id = $9";

// The default store comes first, then the rest by name.
constexpr const char* kStoresList = "SELECT * FROM core.stores WHERE organization_id = $1 ORDER BY is_default DESC, name";
// Every store of the business, locked in id order: deactivations of two
// stores cannot both see the other one still active.
constexpr const char* kLockStores =
    "SELECT id, is_default, is_active FROM core.stores WHERE organization_id = $1 ORDER BY id FOR UPDATE";
// With $3 null (a new store) IS DISTINCT FROM is true for every row, so any store holding the code
// counts; with an id, the store being edited is left out, so it may keep its own code.
constexpr const char* kStoreCodeTaken =
    "SELECT 1 FROM core.stores WHERE organization_id = $1 AND code = $2 AND id IS DISTINCT FROM $3";
// is_default and is_active are not given, so a new store takes the table's defaults for them.
constexpr const char* kInsertStore =
    "INSERT INTO core.stores (organization_id, name, code, kind, address, phone) VALUES ($1, $2, $3, $4, $5, $6) "
    "RETURNING id";
// The organization_id condition keeps an edit inside the session's business even if the id names
// another business's store.
constexpr const char* kUpdateStore =
    "UPDATE core.stores SET name = $1, code = $2, kind = $3, address = $4, phone = $5, is_active = $6, updated_at = "
    "now() WHERE id = $7 AND organization_id = $8";

// Methods come in their sort order, ties broken by name.
constexpr const char* kMethodsList = "SELECT * FROM pos.payment_methods WHERE organization_id = $1 ORDER BY sort, name";
constexpr const char* kMethodKeyTaken = "SELECT 1 FROM pos.payment_methods WHERE organization_id = $1 AND key = $2";
// opens_drawer is set only here, on creation; kUpdateMethod never changes it, nor the key.
constexpr const char* kInsertMethod =
    "INSERT INTO pos.payment_methods (organization_id, key, name, kind, requires_reference, opens_drawer, sort) VALUES "
    "($1, $2, $3, $4, $5, $6, $7) RETURNING id";
// RETURNING id lets write_method tell from an empty result that no method of that id exists in
// this business.
constexpr const char* kUpdateMethod =
    "UPDATE pos.payment_methods SET name = $1, kind = $2, requires_reference = $3, is_active = $4, sort = $5 WHERE id "
    "= $6 AND organization_id = $7 RETURNING id";

// The total over all pages, returned by make_page beside the current page's rows.
constexpr const char* kAuditCount = "SELECT count(*) FROM audit.events WHERE organization_id = $1";
// Events of one transaction share occurred_at: the id settles their order, so
// pages never repeat or skip one.
constexpr const char* kAuditPage =
    "SELECT e.id, e.occurred_at, e.verb, e.entity_type, e.entity_id, e.after, u.name AS actor_name FROM audit.events e "
    "LEFT JOIN core.users u ON u.id = e.actor_id WHERE e.organization_id = $1 ORDER BY e.occurred_at DESC, e.id DESC "
    "LIMIT $2 OFFSET $3";

// The key a new payment method gets from its name: "Tarjeta de Crédito" →
// "tarjeta-de-credito".
std::string method_key(std::string_view name) {
  // Accents are stripped and letters lowered first, so only ASCII letters and digits survive as
  // themselves; for example "Pago  Móvil!" becomes "pago--movil-" in the loop and "pago--movil"
  // after trimming, since runs of dashes are not merged.
  std::string lowered = lower_unicode(strip_accents(name));
  std::string key;
  for (std::size_t i = 0; i < lowered.size();) {
    auto c = static_cast<unsigned char>(lowered[i]);
    // The length of one UTF-8 sequence from its lead byte (0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx
    // is 3, 11110xxx is 4); any other byte is stepped over alone, so each non-ASCII character left
    // becomes a single dash.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    key += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  // A name with no letter or digit at all, or an empty one, gets the fixed key "metodo".
  auto first = key.find_first_not_of('-');
  if (first == std::string::npos) return "metodo";
  // Leading and trailing dashes are cut; the inner ones stay.
  key = key.substr(first, key.find_last_not_of('-') - first + 1);
  // The key is capped at 40 bytes, all ASCII by now.
  if (key.size() > 40) key.resize(40);
  return key;
}

// Any rejected input field in this file answers this one message, in the session's language.
AppError required_fields(const Session& session) { return i18n::user_error(session.locale, "validation.required_fields"); }

// A null column gives no value; text that is not JSON makes json::parse throw.
std::optional<json> json_column(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return json::parse(f.c_str());
}

// ---- business ---------------------------------------------------------------

struct BusinessRow {
  // One business as stored: the optional columns may be null, while name, currency and the
  // settings object always carry a value.
  std::string name;
  std::optional<std::string> rnc, business_type, phone, email, address;
  std::string currency;
  json settings;
};

// The settings column is parsed as it is; write_business is where a non-object is refused.
BusinessRow business_row(const pqxx::row& r) {
  return {r["name"].as<std::string>(),
          db::optional_text(r["rnc"]),
          db::optional_text(r["business_type"]),
          db::optional_text(r["phone"]),
          db::optional_text(r["email"]),
          db::optional_text(r["address"]),
          r["currency"].as<std::string>(),
          json::parse(r["settings"].c_str())};
}

// The text is trimmed and cut to 20 before the digits are picked, e.g. " 131-12345-6 " gives
// "131123456"; input with no digit is stored as null.
std::optional<std::string> digits_only(const std::optional<std::string>& rnc) {
  auto cut = trim_opt(rnc, 20);
  if (!cut) return std::nullopt;
  std::string digits;
  for (char c : *cut)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) return std::nullopt;
  return digits;
}

// The match is exact and case-sensitive: "usd" is not among {"DOP", "USD", "EUR"} and falls back;
// an absent value falls back too.
std::string one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> allowed,
                   std::string_view fallback) {
  if (value)
    for (auto a : allowed)
      if (*value == a) return *value;
  return std::string(fallback);
}

// The settings the input asks for; what it leaves out takes the default.
BusinessSettings chosen_settings(const BusinessInput& in) {
  // Starts from the default settings and replaces only what the input brings; absent texts keep
  // the defaults, and tax_rate is clamped, so 150 becomes 100 and -5 becomes 0.
  BusinessSettings s;
  s.tax_name = trim_opt(in.tax_name, 20).value_or(s.tax_name);
  s.tax_rate = std::clamp(in.tax_rate.value_or(s.tax_rate), 0.0, 100.0);
  s.tax_included = in.tax_included;
  s.receipt_footer = trim_opt(in.receipt_footer, 200).value_or(s.receipt_footer);
  s.receipt_size = one_of(in.receipt_size, {"58mm", "80mm", "a4"}, s.receipt_size);
  s.low_stock_alerts = in.low_stock_alerts;
  s.allow_negative_stock = in.allow_negative_stock;
  s.fiscal_enabled = in.fiscal_enabled;
  return s;
}

// The row as the input asks for it; keys of `settings` it does not know stay.
BusinessRow treated(const BusinessInput& in, std::string name, json settings) {
  // Each text is trimmed and cut to its column's length; an unlisted or absent currency becomes
  // kDefaultCurrency.
  BusinessRow out{std::move(name),
                  digits_only(in.rnc),
                  trim_opt(in.business_type, 60),
                  trim_opt(in.phone, 40),
                  trim_opt(in.email, 160),
                  trim_opt(in.address, 300),
                  one_of(in.currency, {"DOP", "USD", "EUR"}, kDefaultCurrency),
                  std::move(settings)};
  // The chosen settings are written over the stored object key by key, so they always win, while
  // keys the input knows nothing of are carried unchanged from `settings`.
  const json chosen = to_json(chosen_settings(in));
  for (const auto& [key, value] : chosen.items()) out.settings[key] = value;
  return out;
}

// What a save changed, as two objects of the changed fields (keys in byte order).
std::pair<json, json> changes(const BusinessRow& before, const BusinessRow& after) {
  // The two objects are built as nlohmann::json, whose object keys sort by byte, and are carried
  // into `json` as text on return.
  nlohmann::json old_values = nlohmann::json::object(), new_values = nlohmann::json::object();
  auto column = [&](const char* key, const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a == b) return;
    old_values[key] = a ? nlohmann::json(*a) : nlohmann::json(nullptr);
    new_values[key] = b ? nlohmann::json(*b) : nlohmann::json(nullptr);
  };
  // name and currency are plain strings and are compared here as optionals holding a value.
  column("name", before.name, after.name);
  column("rnc", before.rnc, after.rnc);
  column("business_type", before.business_type, after.business_type);
  column("phone", before.phone, after.phone);
  column("email", before.email, after.email);
  column("address", before.address, after.address);
  column("currency", before.currency, after.currency);
  // Only keys of the new settings are compared; a key absent before is recorded with a null old
  // value.
  for (const auto& [key, value] : after.settings.items()) {
    auto was = before.settings.find(key);
    if (was != before.settings.end() && *was == value) continue;
    old_values[key] = was == before.settings.end() ? nlohmann::json(nullptr) : nlohmann::json::parse(was->dump());
    new_values[key] = nlohmann::json::parse(value.dump());
  }
  // The new values always carry the name, even when it did not change, so every event names the
  // business.
  new_values["name"] = after.name;
  return {json::parse(old_values.dump()), json::parse(new_values.dump())};
}

// The business row is read with exec_params1, which expects exactly one row, and is answered with
// each optional column as null when empty.
Result<json> settings_get(CallContext& call) {
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto r = tx.exec_params1(kBusinessRecord, call.user().org_id);
    BusinessRow row = business_row(r);
    json out = json::object();
    out["name"] = row.name;
    out["rnc"] = json_or_null(row.rnc);
    out["business_type"] = json_or_null(row.business_type);
    out["phone"] = json_or_null(row.phone);
    out["email"] = json_or_null(row.email);
    out["address"] = json_or_null(row.address);
    out["currency"] = row.currency;
    out["settings"] = std::move(row.settings);
    return out;
  });
}

// What the screens fill in where the business has stored nothing.
Result<json> settings_defaults(CallContext&) { return business_defaults_json(); }

// The row is written alone: its audit event follows on its own, so a
// change that is saved stays saved (and the session is rebuilt) even when
// the event cannot be written.
Result<json> write_business(WriteCall& call, const BusinessInput& input, std::pair<json, json>& diff) {
  // The name is checked before any transaction opens: empty after trimming, or over 120 characters
  // (counted as characters, not bytes), is refused.
  const Session& session = call.user();
  std::string name = trim(input.name);
  if (name.empty() || char_count(name) > 120) return std::unexpected(required_fields(session));
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    BusinessRow before = business_row(tx.exec_params1(kBusinessForUpdate, session.org_id));
    // Merging keys needs an object; a stored settings value of any other JSON type ends the save
    // with an internal error and nothing is written.
    if (!before.settings.is_object()) return std::unexpected(AppError::internal("settings no es objeto"));
    BusinessRow after = treated(input, name, before.settings);
    tx.exec_params(kUpdateBusiness, after.name, after.rnc, after.business_type, after.phone, after.email,
                   after.address, after.currency, after.settings.dump(), session.org_id);
    // `diff` is filled only when the body gets this far; settings_save reads it only after this
    // call succeeded.
    diff = changes(before, after);
    return json(nullptr);
  });
}

// Two transactions, in order: the row first, then its audit event; if the second fails, the first
// stays committed and the event's error is what the caller gets.
Result<json> settings_save(WriteCall& call, BusinessInput input) {
  std::pair<json, json> diff;
  auto written = write_business(call, input, diff);
  if (!written) return written;
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto event = audit_event_tx(tx, AuditEvent{.organization_id = session.org_id,
                                               .actor_id = session.user_id,
                                               .verb = "settings.updated",
                                               .entity_type = "organization",
                                               .entity_id = std::to_string(session.org_id),
                                               .before = std::move(diff.first),
                                               .after = std::move(diff.second)});
    if (!event) return std::unexpected(event.error());
    return json(nullptr);
  });
}

// Once the write has ended, whatever its outcome, the session carries what
// is committed (the values and their audit event go together, or neither).
Result<json> session_with_saved_settings(CallContext& call, Result<json> answer) {
  // Rebuilds the session from the database whether or not the save succeeded; a failed rebuild is
  // only logged, and `answer` is returned unchanged either way.
  const Session& session = call.user();
  auto rebuilt = load_session(*call.pool, session.user_id, session.locale);
  if (rebuilt) call.state.set_session(std::move(*rebuilt));
  else log::warn(kLogTarget, "sesión no reconstruida: {}", rebuilt.error().full_text());
  return answer;
}

// A saved store or payment method: its audit event, with the name it now
// has, in the same transaction; the answer is its id.
Result<json> audited_save(pqxx::transaction_base& tx, const Session& session, const char* verb, const char* entity,
                          const std::string& name, Result<std::int64_t> id) {
  // A failed write passes its error straight through, with no event; the event records only the
  // new name under `after`.
  if (!id) return std::unexpected(id.error());
  json after = json::object();
  after["name"] = name;
  auto audited = audit_event_tx(tx, AuditEvent{.organization_id = session.org_id,
                                               .actor_id = session.user_id,
                                               .verb = verb,
                                               .entity_type = entity,
                                               .entity_id = std::to_string(*id),
                                               .after = std::move(after)});
  if (!audited) return std::unexpected(audited.error());
  return json(*id);
}

// ---- stores -----------------------------------------------------------------

json store_json(const pqxx::row& r) {
  // address and phone may be null; the other columns are read as always present.
  json out = json::object();
  out["id"] = r["id"].as<std::int64_t>();
  out["name"] = r["name"].as<std::string>();
  out["code"] = r["code"].as<std::string>();
  out["kind"] = r["kind"].as<std::string>();
  out["address"] = json_or_null(db::optional_text(r["address"]));
  out["phone"] = json_or_null(db::optional_text(r["phone"]));
  out["is_default"] = r["is_default"].as<bool>();
  out["is_active"] = r["is_active"].as<bool>();
  return out;
}

Result<json> stores_list(CallContext& call) {
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json out = json::array();
    // Rows keep kStoresList's order: the default store first.
    for (const auto& r : tx.exec_params(kStoresList, call.user().org_id)) out.push_back(store_json(r));
    return out;
  });
}

// Why an edit of `id` cannot be written, if it cannot: no such store, or a
// deactivation that would leave the business without its default or any
// active store.
std::optional<AppError> store_edit_refusal(pqxx::transaction_base& tx, const Session& session, std::int64_t id,
                                           bool keep_active) {
  // Reads, and locks, every store of the business in one pass; e.g. with A as default and B
  // active, deactivating B finds A still active and is allowed, while deactivating A is refused as
  // the default.
  bool found = false, others_active = false, is_default = false;
  for (const auto& r : tx.exec_params(kLockStores, session.org_id)) {
    if (r["id"].as<std::int64_t>() == id) {
      found = true;
      is_default = r["is_default"].as<bool>();
    } else if (r["is_active"].as<bool>()) {
      others_active = true;
    }
  }
  if (!found) return i18n::user_error(session.locale, "common.not_found");
  // An edit that keeps the store active needs only that the store exists.
  if (keep_active) return std::nullopt;
  if (is_default) return i18n::user_error(session.locale, "settings.cannot_deactivate_default");
  // With no other store active, deactivating this one would leave none.
  if (!others_active) return i18n::user_error(session.locale, "settings.cannot_deactivate_last_store");
  return std::nullopt;
}

Result<std::int64_t> write_store(pqxx::transaction_base& tx, const Session& session, const StoreInput& in,
                                 const std::string& name, const std::string& code) {
  // Any kind but exactly "WAREHOUSE", absent included, is stored as "STORE".
  const std::string kind = in.kind && *in.kind == "WAREHOUSE" ? "WAREHOUSE" : "STORE";
  const auto address = trim_opt(in.address, 300);
  const auto phone = trim_opt(in.phone, 40);
  // The edit's checks, and the locks they take, come before the code check and the write.
  if (in.id)
    if (auto refusal = store_edit_refusal(tx, session, *in.id, in.is_active)) return std::unexpected(*refusal);
  // The optional id goes in as $3: empty for a new store, so it is compared against every store.
  if (!tx.exec_params(kStoreCodeTaken, session.org_id, code, in.id).empty())
    return std::unexpected(i18n::user_error(session.locale, "settings.store_code_taken"));
  if (in.id) {
    // The update's row count is not checked: store_edit_refusal has already found this id among
    // the business's stores, under lock.
    tx.exec_params(kUpdateStore, name, code, kind, address, phone, in.is_active, *in.id, session.org_id);
    return *in.id;
  }
  return tx.exec_params1(kInsertStore, session.org_id, name, code, kind, address, phone)[0].as<std::int64_t>();
}

Result<json> store_save(WriteCall& call, StoreInput input) {
  const Session& session = call.user();
  std::string name = trim(input.name);
  // The code is trimmed and upper-cased, then limited to 10 bytes (not characters); the name needs
  // only to be non-empty after trimming.
  std::string code = upper_unicode(trim(input.code));
  if (name.empty() || code.empty() || code.size() > 10) return std::unexpected(required_fields(session));
  auto saved = call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto id = write_store(tx, session, input, name, code);
    return audited_save(tx, session, "store.saved", "store", name, std::move(id));
  });
  // Another save may take the code between the look-up and the write.
  answer_conflict(saved, DbKind::UniqueViolation, "stores_organization_id_code_key",
                  i18n::user_error(session.locale, "settings.store_code_taken"));
  // A code already taken, whether found by the look-up or by the unique key, comes back as the
  // same message.
  return saved;
}

// ---- payment methods --------------------------------------------------------

json method_json(const pqxx::row& r) {
  json out = json::object();
  out["id"] = r["id"].as<std::int64_t>();
  out["key"] = r["key"].as<std::string>();
  out["name"] = r["name"].as<std::string>();
  out["kind"] = r["kind"].as<std::string>();
  out["requires_reference"] = r["requires_reference"].as<bool>();
  out["opens_drawer"] = r["opens_drawer"].as<bool>();
  out["is_active"] = r["is_active"].as<bool>();
  // sort is read as 32 bits, the range write_method enforces.
  out["sort"] = r["sort"].as<std::int32_t>();
  return out;
}

// The payment kinds and the cash shortfall let through, for every screen
// that names a kind or checks a payment: the screens keep no list of their own.
Result<json> payment_kinds(CallContext&) {
  json kinds = json::array();
  // Each kind goes out with its label key, not a translated text.
  for (const auto& k : kPaymentKinds) kinds.push_back({{"kind", k.kind}, {"label", k.label_key}});
  return json{{"kinds", std::move(kinds)}, {"shortfall_allowed", kShortfallAllowed}};
}

Result<json> payment_methods_list(CallContext& call) {
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json out = json::array();
    for (const auto& r : tx.exec_params(kMethodsList, call.user().org_id)) out.push_back(method_json(r));
    return out;
  });
}

std::string random_suffix() {
  unsigned char bytes[2];
  // Two random bytes give a dash and four hex digits, e.g. bytes 0x0a and 0xff give "-0aff".
  randombytes_buf(bytes, sizeof bytes);
  return fmt::format("-{:02x}{:02x}", bytes[0], bytes[1]);
}

// The name's key, or that key with a random suffix while it is taken.
std::string free_method_key(pqxx::transaction_base& tx, std::int64_t org_id, const std::string& name) {
  // The bare key is tried first; each retry appends a fresh suffix to the base, not to the last
  // try, and after eight taken tries the last candidate is used anyway.
  const std::string base = method_key(name);
  std::string key = base;
  for (int tries = 0; tries < 8 && !tx.exec_params(kMethodKeyTaken, org_id, key).empty(); ++tries)
    key = base + random_suffix();
  return key;
}

Result<std::int64_t> write_method(pqxx::transaction_base& tx, const Session& session, const MethodInput& in,
                                  const std::string& name) {
  const std::string kind = listed_payment_kind(in.kind);
  // A sort outside 32 bits is refused with the general input message rather than cut down.
  if (in.sort < INT32_MIN || in.sort > INT32_MAX) return std::unexpected(required_fields(session));
  const auto sort = static_cast<std::int32_t>(in.sort);
  if (in.id) {
    auto rows = tx.exec_params(kUpdateMethod, name, kind, in.requires_reference, in.is_active, sort, *in.id,
                               session.org_id);
    // No row matched: the id does not exist or belongs to another business.
    if (rows.empty()) return std::unexpected(i18n::user_error(session.locale, "common.not_found"));
    return *in.id;
  }
  // A key is made only on creation; an edit keeps the key the method already has, whatever its new
  // name.
  std::string key = free_method_key(tx, session.org_id, name);
  // Only a method of the cash kind opens the drawer.
  return tx
      .exec_params1(kInsertMethod, session.org_id, key, name, kind, in.requires_reference, kind == kCashKind, sort)[0]
      .as<std::int64_t>();
}

Result<json> payment_method_save(WriteCall& call, MethodInput input) {
  const Session& session = call.user();
  std::string name = trim(input.name);
  // The name must be 1 to 60 characters after trimming.
  if (name.empty() || char_count(name) > 60) return std::unexpected(required_fields(session));
  auto saved = call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto id = write_method(tx, session, input, name);
    return audited_save(tx, session, "payment_method.saved", "payment_method", name, std::move(id));
  });
  // Another save of the same new name may take its key between the look-up
  // and the write.
  answer_conflict(saved, DbKind::UniqueViolation, "payment_methods_organization_id_key_key",
                  i18n::user_error(session.locale, "settings.method_saved_at_once"));
  return saved;
}

// ---- activity log -----------------------------------------------------------

Result<json> audit_list(CallContext& call, std::optional<std::int64_t> page) {
  const auto spec = paginate(page, kAuditPageSize);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    const auto org = call.user().org_id;
    // The count and the page are read in the same read-only call.
    const auto total = tx.exec_params1(kAuditCount, org)[0].as<std::int64_t>();
    json items = json::array();
    for (const auto& r : tx.exec_params(kAuditPage, org, spec.limit, spec.offset)) {
      json item = json::object();
      item["id"] = r["id"].as<std::int64_t>();
      item["occurred_at"] = db::local_time_text(r["occurred_at"]);
      item["actor_name"] = json_or_null(db::optional_text(r["actor_name"]));
      item["verb"] = r["verb"].as<std::string>();
      item["entity_type"] = r["entity_type"].as<std::string>();
      item["entity_id"] = json_or_null(db::optional_text(r["entity_id"]));
      // An event with no `after` is listed with null there.
      item["after"] = json_column(r["after"]).value_or(json(nullptr));
      items.push_back(std::move(item));
    }
    return make_page(std::move(items), total, spec);
  });
}

}  // namespace

// Commands that only read or answer fixed data pass Write::none(); the three saves are keyed
// writes named by the input's name.
void register_settings_commands(CommandTable& table) {
  table.add({.name = "settings_get", .guard = Guard::permission(kSettingsPermission), .write = Write::none()}, {},
            settings_get);
  // Needs a login but no permission, runs inline and takes no connection, since it answers only
  // built-in defaults.
  table.add({.name = "settings_defaults",
             .run = Run::Inline,
             .guard = Guard::login(),
             .write = Write::none(),
             .db = Db::None},
            {}, settings_defaults);
  // settings_save is followed by session_with_saved_settings, so the session is rebuilt after
  // every save, failed or not.
  table.add({.name = "settings_save",
             .guard = Guard::permission(kSettingsPermission),
             .write = Write::keyed({.named = "/input/name", .then = session_with_saved_settings})},
            {"input"}, settings_save);
  table.add({.name = "stores_list", .guard = Guard::permission(kSettingsPermission), .write = Write::none()}, {},
            stores_list);
  table.add({.name = "store_save",
             .guard = Guard::permission(kSettingsPermission),
             .write = Write::keyed({.named = "/input/name"})},
            {"input"},
            store_save);
  table.add({.name = "payment_methods_list", .guard = Guard::permission(kSettingsPermission), .write = Write::none()},
            {}, payment_methods_list);
  table.add({.name = "payment_method_save",
             .guard = Guard::permission(kSettingsPermission),
             .write = Write::keyed({.named = "/input/name"})},
            {"input"}, payment_method_save);
  // Like settings_defaults: any logged-in person, inline, no connection.
  table.add(
      {.name = "payment_kinds", .run = Run::Inline, .guard = Guard::login(), .write = Write::none(), .db = Db::None},
      {}, payment_kinds);
  table.add({.name = "audit_list", .guard = Guard::permission(kAuditPermission), .write = Write::none()}, {"page"},
            audit_list);
}

}  // namespace kv::commands
