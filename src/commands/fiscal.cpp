// NCF sequences: the ranges of fiscal receipt numbers the DGII authorised,
// per receipt type, shared by every store or kept for one. Checkout draws
// from them (pos.next_ncf); these commands keep them, and never let a number
// be handed out twice.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "commands/registry.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/business_settings.hpp"

namespace kv::commands {

struct SequenceInput {
  static constexpr std::string_view record_name = "struct SequenceInput";
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> store_id;
  std::string ncf_type;
  std::int64_t range_start = 0;
  std::int64_t range_end = 0;
  std::optional<std::int64_t> next_number;
  std::optional<std::string> expires_at;
  std::int64_t alert_threshold = 50;
  bool is_active = true;
};

void read_fields(FieldReader& in, SequenceInput& s) {
  in.field("id", s.id);
  in.field("store_id", s.store_id);
  in.field("ncf_type", s.ncf_type);
  in.field("range_start", s.range_start);
  in.field("range_end", s.range_end);
  in.field("next_number", s.next_number);
  in.field("expires_at", s.expires_at);
  in.field_or_keep("alert_threshold", s.alert_threshold);
  in.field_or_keep("is_active", s.is_active);
}

namespace {

using i18n::user_error;

constexpr const char* kFiscalPermission = "org.fiscal.manage";

constexpr const char* kListSequences =
    "SELECT s.*, st.name AS store_name, s.range_end - s.next_number + 1 AS remaining FROM pos.ncf_sequences s\n"
    "  LEFT JOIN core.stores st ON st.id = s.store_id WHERE s.organization_id = $1 ORDER BY s.is_active DESC, "
    "s.ncf_type";
constexpr const char* kListStores =
    "SELECT id, name FROM core.stores WHERE organization_id = $1 AND is_active ORDER BY is_default DESC, name";

constexpr const char* kStoreOfBusiness = "SELECT 1 FROM core.stores WHERE id = $1 AND organization_id = $2";
// Saves of one business run one at a time, so two of them cannot both pass
// the checks below against each other. NO KEY: checkout does not wait.
constexpr const char* kLockSequences = "SELECT 1 FROM core.organizations WHERE id = $1 FOR NO KEY UPDATE";
// The same row lock pos.next_ncf takes: no number is drawn while the stored
// next number is compared and rewritten.
constexpr const char* kSequenceToEdit =
    "SELECT ncf_type, range_start, next_number FROM pos.ncf_sequences WHERE id = $1 AND organization_id = $2 FOR "
    "UPDATE";
constexpr const char* kDuplicate =
    "SELECT 1 FROM pos.ncf_sequences WHERE organization_id = $1 AND ncf_type = $2 AND is_active AND store_id IS NOT "
    "DISTINCT FROM $3 AND id <> COALESCE($4::bigint, 0)";
// Numbers $4..$5 of the type are taken when another sequence already issued
// them, or may still issue them while it is active.
constexpr const char* kTakenBySequence =
    "SELECT 1 FROM pos.ncf_sequences WHERE organization_id = $1 AND ncf_type = $2 AND id <> COALESCE($3::bigint, 0)\n"
    "   AND ((next_number > range_start AND range_start <= $5 AND next_number - 1 >= $4)\n"
    "        OR (is_active AND next_number <= range_end AND next_number <= $5 AND range_end >= $4)) LIMIT 1";
// A receipt already printed with a number of the range, whichever sequence
// issued it (fixed-width NCFs compare as text in number order).
constexpr const char* kIssuedOnSale =
    "SELECT 1 FROM pos.sales WHERE organization_id = $1 AND ncf >= $2 AND ncf <= $3 AND length(ncf) = $4 LIMIT 1";
constexpr const char* kUpdateSequence =
    "UPDATE pos.ncf_sequences SET ncf_type = $1, series = $2, store_id = $3, range_start = $4, range_end = $5, "
    "next_number = $6, expires_at = $7,\n"
    "       alert_threshold = $8, is_active = $9, updated_at = now() WHERE id = $10 AND organization_id = $11";
constexpr const char* kInsertSequence =
    "INSERT INTO pos.ncf_sequences (organization_id, ncf_type, series, store_id, range_start, range_end, "
    "next_number, expires_at, alert_threshold, is_active)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, true) RETURNING id";

constexpr const char* kIssuedCount =
    "SELECT next_number - range_start FROM pos.ncf_sequences WHERE id = $1 AND organization_id = $2 FOR UPDATE";
constexpr const char* kDeactivate =
    "UPDATE pos.ncf_sequences SET is_active = false, updated_at = now() WHERE id = $1 AND organization_id = $2";
constexpr const char* kDelete = "DELETE FROM pos.ncf_sequences WHERE id = $1 AND organization_id = $2";

// Digits of the number inside an NCF: 10 for electronic (E) types, else 8.
int ncf_digits(const std::string& type) { return !type.empty() && type[0] == 'E' ? 10 : 8; }

std::int64_t largest_number(int digits) {
  std::int64_t n = 1;
  for (int i = 0; i < digits; ++i) n *= 10;
  return n - 1;
}

std::string ncf_text(const std::string& type, std::int64_t number) {
  std::string digits = std::to_string(number);
  auto width = static_cast<std::size_t>(ncf_digits(type));
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return type + digits;
}

std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// "YYYY-MM-DD" naming a day of the calendar.
bool is_calendar_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  int y = std::stoi(text.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  return y >= 1 && std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

AppError composed(const std::string& lang, std::string_view first_key, const std::string& type) {
  return AppError::user(i18n::t(lang, first_key) + " — " + i18n::t(lang, "fiscal.ncf_type") + " " + type);
}

// ---- ncf_list -------------------------------------------------------------------

json sequence_json(const pqxx::row& row) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["ncf_type"] = row["ncf_type"].as<std::string>();
  out["store_id"] = json_or_null(db::optional_id(row["store_id"]));
  out["store_name"] = json_or_null(db::optional_text(row["store_name"]));
  out["range_start"] = row["range_start"].as<std::int64_t>();
  out["range_end"] = row["range_end"].as<std::int64_t>();
  out["next_number"] = row["next_number"].as<std::int64_t>();
  out["remaining"] = row["remaining"].as<std::int64_t>();
  out["expires_at"] = json_or_null(db::optional_text(row["expires_at"]));
  out["alert_threshold"] = row["alert_threshold"].as<std::int64_t>();
  out["is_active"] = row["is_active"].as<bool>();
  return out;
}

Result<json> ncf_list(CallContext& call) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json sequences = json::array();
    for (const auto& row : tx.exec_params(kListSequences, session.org_id)) sequences.push_back(sequence_json(row));
    json stores = json::array();
    for (const auto& row : tx.exec_params(kListStores, session.org_id))
      stores.push_back(json{{"id", row["id"].as<std::int64_t>()}, {"name", row["name"].as<std::string>()}});
    json types = json::array();
    for (const auto& [code, label] : i18n::catalogue_object(session.locale)) types.push_back(json::array({code, label}));
    json out = json::object();
    out["sequences"] = std::move(sequences);
    out["stores"] = std::move(stores);
    out["types"] = std::move(types);
    out["fiscal_enabled"] = read_business_settings(session.settings).fiscal_enabled;
    return out;
  });
}

// ---- ncf_save -------------------------------------------------------------------

// What the input says, checked without the database.
struct CleanSequence {
  std::string type;
  std::optional<std::string> expires_at;
};

Result<CleanSequence> clean_sequence(const SequenceInput& in, const std::string& lang) {
  CleanSequence s{upper_ascii(trim(in.ncf_type)), std::nullopt};
  bool known = false;
  for (const auto& [code, label] : i18n::catalogue_object(lang)) known = known || code == s.type;
  if (!known) return std::unexpected(user_error(lang, "validation.in"));
  if (in.range_start < 1 || in.range_end < in.range_start) return std::unexpected(user_error(lang, "fiscal.error_range"));
  // A wider number would not fit the NCF: checkout could never issue it.
  std::int64_t largest = largest_number(ncf_digits(s.type));
  if (in.range_end > largest)
    return std::unexpected(AppError::user(i18n::t_with(
        lang, "fiscal.error_range_too_wide", {{"type", s.type}, {"max", std::to_string(largest)}})));
  if (in.next_number && (*in.next_number < in.range_start || *in.next_number > in.range_end + 1))
    return std::unexpected(user_error(lang, "fiscal.error_next_out_of_range"));
  s.expires_at = opt_trimmed(in.expires_at);
  if (s.expires_at && !is_calendar_date(*s.expires_at)) return std::unexpected(user_error(lang, "validation.date"));
  if (in.alert_threshold > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(AppError::user(
        i18n::t_with(lang, "validation.max", {{"n", std::to_string(std::numeric_limits<std::int32_t>::max())}})));
  if (in.alert_threshold < std::numeric_limits<std::int32_t>::min())
    return std::unexpected(AppError::user(
        i18n::t_with(lang, "validation.min", {{"n", std::to_string(std::numeric_limits<std::int32_t>::min())}})));
  return s;
}

struct StoredSequence {
  std::string type;
  std::int64_t range_start = 0;
  std::int64_t next_number = 0;
  bool issued() const { return next_number > range_start; }
};

// Once a sequence issued numbers, its type and start stay, and its next
// number never goes back.
Result<void> keeps_issued_numbers(const StoredSequence& stored, const SequenceInput& in, const std::string& type,
                                  std::int64_t next, const std::string& lang) {
  if (!stored.issued()) return {};
  if (type != stored.type || in.range_start != stored.range_start)
    return std::unexpected(user_error(lang, "fiscal.error_sequence_used"));
  if (next < stored.next_number)
    return std::unexpected(AppError::user(
        i18n::t_with(lang, "fiscal.error_next_below_issued", {{"n", std::to_string(stored.next_number)}})));
  return {};
}

// Whether numbers next..end of the type were issued or are due elsewhere.
bool numbers_taken(pqxx::transaction_base& tx, std::int64_t org_id, const std::string& type,
                   std::optional<std::int64_t> id, std::int64_t next, std::int64_t end) {
  if (next > end) return false;
  if (!tx.exec_params(kTakenBySequence, org_id, type, id, next, end).empty()) return true;
  std::string low = ncf_text(type, next);
  return !tx.exec_params(kIssuedOnSale, org_id, low, ncf_text(type, end), static_cast<std::int64_t>(low.size()))
              .empty();
}

// What a save wrote: the sequence, and its next number before (an edit) and after.
struct SavedSequence {
  std::int64_t id = 0;
  std::optional<std::int64_t> next_before;
  std::int64_t next_after = 0;
};

Result<SavedSequence> write_sequence(pqxx::transaction_base& tx, const Session& session, const SequenceInput& in,
                                     const CleanSequence& clean) {
  const std::string& lang = session.locale;
  tx.exec_params(kLockSequences, session.org_id);
  std::int64_t next = in.next_number.value_or(in.range_start);
  std::optional<std::int64_t> next_before;
  if (in.id) {
    auto rows = tx.exec_params(kSequenceToEdit, *in.id, session.org_id);
    if (rows.empty()) return std::unexpected(user_error(lang, "common.not_found"));
    StoredSequence stored{rows[0]["ncf_type"].as<std::string>(), rows[0]["range_start"].as<std::int64_t>(),
                          rows[0]["next_number"].as<std::int64_t>()};
    // Left out, the next number is the stored one, not the start again.
    next_before = stored.next_number;
    if (!in.next_number) next = stored.next_number;
    if (next < in.range_start || next > in.range_end + 1)
      return std::unexpected(user_error(lang, "fiscal.error_next_out_of_range"));
    if (auto kept = keeps_issued_numbers(stored, in, clean.type, next, lang); !kept)
      return std::unexpected(kept.error());
  }
  // A store that is not one of the business's is an error, never "every store".
  const std::optional<std::int64_t> store = in.store_id;
  if (store && tx.exec_params(kStoreOfBusiness, *store, session.org_id).empty())
    return std::unexpected(user_error(lang, "common.not_found"));
  // A new sequence is stored active, so it is always checked as one.
  bool active = !in.id || in.is_active;
  if (active) {
    if (!tx.exec_params(kDuplicate, session.org_id, clean.type, store, in.id).empty())
      return std::unexpected(composed(lang, "fiscal.error_duplicate", clean.type));
    if (numbers_taken(tx, session.org_id, clean.type, in.id, next, in.range_end))
      return std::unexpected(user_error(lang, "fiscal.error_overlap"));
  }
  std::string series = clean.type.substr(0, 1);
  auto threshold = static_cast<std::int32_t>(in.alert_threshold);
  if (in.id) {
    tx.exec_params(kUpdateSequence, clean.type, series, store, in.range_start, in.range_end, next, clean.expires_at,
                   threshold, in.is_active, *in.id, session.org_id);
    return SavedSequence{*in.id, next_before, next};
  }
  auto id = tx.exec_params1(kInsertSequence, session.org_id, clean.type, series, store, in.range_start, in.range_end,
                            next, clean.expires_at, threshold)[0]
                .as<std::int64_t>();
  return SavedSequence{id, std::nullopt, next};
}

AuditEvent sequence_event(const Session& session, std::string verb, std::int64_t id, std::optional<json> after,
                          std::optional<json> before = std::nullopt) {
  return AuditEvent{session.org_id, session.user_id, std::move(verb), "ncf_sequence", std::to_string(id),
                    std::move(before), std::move(after), std::nullopt};
}

// Numbers skipped or a range moved leave their trace: the next number as it
// was and as it is now.
AuditEvent saved_event(const Session& session, const SavedSequence& saved, const SequenceInput& in,
                       const std::string& type) {
  json after = json::object();
  after["next_number"] = saved.next_after;
  after["range"] = std::to_string(in.range_start) + "-" + std::to_string(in.range_end);
  after["type"] = type;
  std::optional<json> before;
  if (saved.next_before) before = json{{"next_number", *saved.next_before}};
  return sequence_event(session, "fiscal.sequence_saved", saved.id, std::move(after), std::move(before));
}

// The write and its audit event commit together.
Result<json> ncf_save(WriteCall& call, SequenceInput input) {
  const Session& session = call.user();
  auto clean = clean_sequence(input, session.locale);
  if (!clean) return std::unexpected(clean.error());
  auto saved = call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto written = write_sequence(tx, session, input, *clean);
    if (!written) return std::unexpected(written.error());
    if (auto ok = audit_event_tx(tx, saved_event(session, *written, input, clean->type)); !ok)
      return std::unexpected(ok.error());
    return json(written->id);
  });
  // Either active-per-type index may refuse the write.
  answer_conflict(saved, DbKind::UniqueViolation, {}, composed(session.locale, "common.error", clean->type));
  return saved;
}

// ---- ncf_delete -----------------------------------------------------------------

// A sequence that issued numbers is kept for the record, switched off.
Result<json> ncf_delete(WriteCall& call, std::int64_t id) {
  const Session& session = call.user();
  return call.in_transaction([&](pqxx::transaction_base& tx) -> Result<json> {
    auto rows = tx.exec_params(kIssuedCount, id, session.org_id);
    if (rows.empty()) return std::unexpected(user_error(session.locale, "common.not_found"));
    tx.exec_params(rows[0][0].as<std::int64_t>() > 0 ? kDeactivate : kDelete, id, session.org_id);
    if (auto ok = audit_event_tx(tx, sequence_event(session, "fiscal.sequence_deleted", id, std::nullopt)); !ok)
      return std::unexpected(ok.error());
    return json(nullptr);
  });
}

}  // namespace

void register_fiscal_commands(CommandTable& table) {
  table.add({.name = "ncf_list", .guard = Guard::permission(kFiscalPermission), .write = Write::none()}, {}, ncf_list);
  table.add({.name = "ncf_save", .guard = Guard::permission(kFiscalPermission), .write = Write::keyed()}, {"input"},
            ncf_save);
  table.add({.name = "ncf_delete", .guard = Guard::permission(kFiscalPermission), .write = Write::keyed()}, {"id"},
            ncf_delete);
}

}  // namespace kv::commands
