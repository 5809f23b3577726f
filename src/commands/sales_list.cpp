// The sales history (paged and filtered) and the daily sales report of one
// store. Days are business days: local midnight to local midnight in the
// shop's time zone.
#include <cctype>
#include <cstdio>
#include <limits>
#include <string>

#include <pqxx/nontransaction>

#include "commands/registry.hpp"
#include "db/pqxx_optional.hpp"
#include "db/shop_time.hpp"
#include "db/timestamp.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/dates.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/payments.hpp"
#include "services/sale.hpp"
#include "services/sales_search.hpp"

namespace kv {
namespace {

constexpr std::int64_t kSalesPageSize = 30;

// Names match without regard to case or accents, like every name search.
// A business day is a range of sold_at (local midnight to local midnight), so
// the (organization, store, sold_at) indexes serve the date filters.
constexpr std::string_view kSalesListFilter =
    " WHERE s.organization_id = $1\n"
    "   AND ($2::bigint IS NULL OR s.user_id = $2)\n"
    "   AND ($3 = '' OR s.status = $3)\n"
    "   AND ($4 = '' OR s.ncf ILIKE $5 OR s.number = $6\n"
    "        OR public.kv_unaccent(lower(c.name)) LIKE public.kv_unaccent(lower($5)))\n"
    "   AND ($7::date IS NULL OR s.sold_at >= $7::date::timestamp" KV_AT_SHOP_TIME ")\n"
    "   AND ($8::date IS NULL OR s.sold_at < ($8::date + 1)::timestamp" KV_AT_SHOP_TIME ")";
constexpr std::string_view kCountSales =
    "SELECT count(*) FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id";
// Without a search text no customer is needed to count: the schema's
// function counts the session's business with the same tests, without testing
// the policy on every sale. $1 seller, $2 status, $3..$4 first and last day.
constexpr const char* kCountSalesWithoutText =
    "SELECT pos.count_sales($1, $2, $3::date::timestamp" KV_AT_SHOP_TIME ",\n"
    "                       ($4::date + 1)::timestamp" KV_AT_SHOP_TIME ")";
constexpr std::string_view kSalesPageOrder = " ORDER BY s.sold_at DESC, s.id DESC LIMIT $9 OFFSET $10";

constexpr const char* kDailyRows =
    "SELECT s.id, s.number, s.sold_at, s.total, s.ncf, c.name AS customer,\n"
    "       COALESCE((SELECT string_agg(DISTINCT p.label, ', ') FROM pos.payments p WHERE p.sale_id = s.id), '')\n"
    "         AS payment\n"
    "  FROM pos.sales s LEFT JOIN pos.customers c ON c.id = s.customer_id\n"
    " WHERE s.organization_id = $1 AND s.status = 'COMPLETED' AND s.store_id = $2\n"
    "   AND s.sold_at >= $3::date::timestamp" KV_AT_SHOP_TIME "\n"
    "   AND s.sold_at < ($3::date + 1)::timestamp" KV_AT_SHOP_TIME "\n"
    " ORDER BY s.sold_at, s.number";
// Money received for the day's sales per label, counted as the
// payment-methods report counts it; the whole adds up to the day's total.
constexpr const char* kDailyByLabel =
    "WITH counted_sales AS NOT MATERIALIZED (\n"
    "  SELECT s.id, s.due_total FROM pos.sales s\n"
    "   WHERE s.organization_id = $1 AND s.status = 'COMPLETED' AND s.store_id = $2\n"
    "     AND s.sold_at >= $3::date::timestamp" KV_AT_SHOP_TIME "\n"
    "     AND s.sold_at < ($3::date + 1)::timestamp" KV_AT_SHOP_TIME "\n"
    "), received AS (" KV_PAYMENTS_COUNTED ")\n"
    "SELECT label, SUM(amount) AS total FROM received\n"
    " GROUP BY 1 ORDER BY total DESC";

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

// "14:05": the time part of the shop's local date and time.
std::string local_clock(const pqxx::field& sold_at) {
  auto instant = db::parse_timestamptz(sold_at.c_str());
  if (!instant) return sold_at.c_str();
  std::string text = format_datetime(*instant);
  auto blank = text.find(' ');
  return blank == std::string::npos ? text : text.substr(blank + 1);
}

json daily_row_json(const pqxx::row& row) {
  json out = json::object();
  out["id"] = row["id"].as<std::int64_t>();
  out["number"] = row["number"].as<std::int64_t>();
  out["time"] = local_clock(row["sold_at"]);
  out["ncf"] = json_or_null(db::optional_text(row["ncf"]));
  out["customer"] = json_or_null(db::optional_text(row["customer"]));
  out["payment"] = row["payment"].as<std::string>();
  out["total"] = to_cents(row["total"].c_str());
  return out;
}

// "YYYY-MM-DD" as a command takes it: a text of that form that is no
// calendar day (year 0, 2024-02-30) is refused with "validation.date".
Result<std::optional<std::chrono::year_month_day>> read_opt_date(const std::optional<std::string>& text,
                                                                 std::string_view locale) {
  if (!text) return std::nullopt;
  auto date = parse_opt_date(text);
  if (date) return date;
  // Other forms are ignored (no date); a "YYYY-MM-DD" that names no day is
  // refused rather than silently read as no date.
  const std::string t = trim(*text);
  bool shaped = t.size() == 10 && t[4] == '-' && t[7] == '-';
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) shaped = shaped && t[i] >= '0' && t[i] <= '9';
  if (shaped) return std::unexpected(i18n::user_error(locale, "validation.date"));
  return std::nullopt;
}

std::chrono::year_month_day today_business_date() {
  // Santo Domingo keeps UTC−4 all year, so its local midnight is 04:00 UTC.
  return *parse_opt_date(business_today());
}

}  // namespace

namespace commands {
namespace {

// A user who may only sell sees only their own sales.
Result<json> sales_list(CallContext& call, std::optional<std::string> q, std::optional<std::string> status,
                        std::optional<std::string> from, std::optional<std::string> to,
                        std::optional<std::int64_t> page) {
  const Session& session = call.user();
  bool sees_all = session.has_permission("org.sales.view");

  std::optional<std::int64_t> own_user;
  if (!sees_all) own_user = session.user_id;
  std::string status_text = status.value_or("");
  std::string text = trim(q.value_or(""));
  std::string pattern = "%" + text + "%";
  auto spec = paginate(page, kSalesPageSize);
  auto from_day = read_opt_date(from, session.locale);
  if (!from_day) return std::unexpected(from_day.error());
  auto to_day = read_opt_date(to, session.locale);
  if (!to_day) return std::unexpected(to_day.error());
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    // The list covers every store of the business: each sale names its store.
    std::string page_sql = naming_store(joined(SALE_SELECT, kSalesListFilter, kSalesPageOrder));
    auto rows = tx.exec_params(page_sql, session.org_id, own_user,
                               status_text, text, pattern, digits_number(text), opt_date_text(*from_day),
                               opt_date_text(*to_day), spec.limit, spec.offset);
    // A short page that is not past the end already tells the total.
    auto shown = static_cast<std::int64_t>(rows.size());
    std::int64_t total = spec.offset + shown;
    bool needs_count = shown >= spec.limit || (shown == 0 && spec.offset > 0);
    if (needs_count && text.empty())
      total = tx.exec_params1(kCountSalesWithoutText, own_user, status_text, opt_date_text(*from_day),
                              opt_date_text(*to_day))[0]
                  .as<std::int64_t>();
    else if (needs_count)
      total = tx.exec_params1(joined(kCountSales, kSalesListFilter), session.org_id, own_user, status_text, text,
                              pattern, digits_number(text), opt_date_text(*from_day),
                              opt_date_text(*to_day))[0]
                  .as<std::int64_t>();
    json items = sale_rows_with_store_json(rows);
    return make_page(std::move(items), total, spec);
  });
}

Result<json> daily_report(CallContext& call, std::optional<std::string> date) {
  const Session& session = call.user();
  auto given = read_opt_date(date, session.locale);
  if (!given) return std::unexpected(given.error());
  auto day = given->value_or(today_business_date());
  std::string day_text = date_text(day);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json rows = json::array();
    std::int64_t total = 0;
    for (const auto& row : tx.exec_params(kDailyRows, session.org_id, session.store_id, day_text)) {
      rows.push_back(daily_row_json(row));
      total += rows.back()["total"].get<std::int64_t>();
    }
    json by_label = json::array();
    for (const auto& row : tx.exec_params(kDailyByLabel, session.org_id, session.store_id, day_text))
      by_label.push_back(json::array({row["label"].as<std::string>(), to_cents(row["total"].c_str())}));
    json out = json::object();
    std::size_t count = rows.size();
    out["date"] = day_text;
    out["rows"] = std::move(rows);
    out["total"] = total;
    out["count"] = count;
    out["by_kind"] = std::move(by_label);
    return out;
  });
}

}  // namespace

void register_sales_list_commands(CommandTable& table) {
  table.add({.name = "sales_list", .guard = Guard::any_of({"org.sales.view", "org.sales.create"})}, {"q", "status", "from", "to", "page"}, sales_list);
  table.add({.name = "daily_report", .guard = Guard::permission("org.reports.view")}, {"date"}, daily_report);
}

}  // namespace commands
}  // namespace kv
