// The sales history (paged and filtered) and the daily sales report of one
// store. Days are business days: local midnight to local midnight in the
// shop's time zone.
#include <cctype>
#include <cstdio>
#include <string>

#include <pqxx/nontransaction>

#include "commands/registry.hpp"
#include "commands/sales_list_sql.hpp"
#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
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

// "14:05": the time part of the shop's local date and time.
std::string local_clock(const pqxx::field& sold_at) {
  auto instant = db::parse_timestamptz(sold_at.c_str());
  if (!instant) return sold_at.c_str();
  std::string text = format_datetime(*instant);
  auto blank = text.find(' ');
  return blank == std::string::npos ? text : text.substr(blank + 1);
}

// The day's rows read their fields by position, found once for the result,
// into objects sized for their members: a day of a busy shop is hundreds of rows.
// Only the first `kept` rows are answered.
json daily_rows_json(const pqxx::result& result, std::size_t kept, std::int64_t& total) {
  auto [id, number, sold_at, sale_total, ncf, customer, payment] =
      db::column_numbers(result, "id", "number", "sold_at", "total", "ncf", "customer", "payment");
  json rows = reserved_array(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto row = result[static_cast<pqxx::result::size_type>(i)];
    json out = reserved_object(7);
    out["id"] = row[id].as<std::int64_t>();
    out["number"] = row[number].as<std::int64_t>();
    out["time"] = local_clock(row[sold_at]);
    out["ncf"] = json_or_null(db::optional_text(row[ncf]));
    out["customer"] = json_or_null(db::optional_text(row[customer]));
    out["payment"] = std::string(row[payment].c_str());
    std::int64_t cents = to_cents(row[sale_total].c_str());
    out["total"] = cents;
    total += cents;
    rows.push_back(std::move(out));
  }
  return rows;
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
  auto spec = paginate(page, kSalesPageSize);
  auto from_day = read_opt_date(from, session.locale);
  if (!from_day) return std::unexpected(from_day.error());
  auto to_day = read_opt_date(to, session.locale);
  if (!to_day) return std::unexpected(to_day.error());
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto first_day = opt_date_text(*from_day), last_day = opt_date_text(*to_day);
    const std::int64_t number = digits_number(text);
    auto rows = text.empty() ? tx.exec_params(sales_list_sql::kSalesPage, session.org_id, own_user, status_text,
                                              first_day, last_day, spec.limit, spec.offset)
                             : tx.exec_params(sales_list_sql::kSalesPageWithText, text, number, own_user, status_text,
                                              first_day, last_day, session.org_id, spec.limit, spec.offset);
    // A short page that is not past the end already tells the total.
    auto shown = static_cast<std::int64_t>(rows.size());
    std::int64_t total = spec.offset + shown;
    bool needs_count = shown >= spec.limit || (shown == 0 && spec.offset > 0);
    json items = sale_rows_with_store_json(rows);
    if (!text.empty()) {
      // A search counts its matches only so far past the page.
      if (needs_count)
        total = tx.exec_params1(sales_list_sql::kCountSalesWithText, text, number, own_user, status_text, first_day,
                                last_day, counted_bound(spec))[0]
                    .as<std::int64_t>();
      return make_counted_page(std::move(items), total, spec);
    }
    if (needs_count)
      total = tx.exec_params1(sales_list_sql::kCountSales, own_user, status_text, first_day, last_day)[0]
                  .as<std::int64_t>();
    return make_page(std::move(items), total, spec);
  });
}

// `first`: the screen's first rows, asked ahead of the whole day so they show
// while the rest is on its way; the answer then says whether more are left
// (`more`), and its total and count are the whole day's. `afterId`: the day
// goes on after that sale, and the answer is that part's rows and `more` alone.
Result<json> daily_report(CallContext& call, std::optional<std::string> date, std::optional<std::int64_t> first,
                          std::optional<std::int64_t> after_id) {
  const Session& session = call.user();
  auto given = read_opt_date(date, session.locale);
  if (!given) return std::unexpected(given.error());
  auto day = given->value_or(today_business_date());
  std::string day_text = date_text(day);
  const RowsAhead ahead = rows_ahead(first);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    // Prepared: planning the statements under the tables' policies cost
    // more than running them for a day of a small shop.
    std::int64_t total = 0;
    auto found = db::exec_prepared(tx, "daily_rows", sales_list_sql::kDailyRows, session.org_id, session.store_id,
                                   day_text, ahead.read_limit(), after_id);
    const bool more = ahead.more(found.size());
    json rows = daily_rows_json(found, ahead.kept(found.size()), total);
    if (after_id) return json{{"rows", std::move(rows)}, {"more", more}};
    std::int64_t count = static_cast<std::int64_t>(rows.size());
    if (more) {
      auto whole = db::exec_prepared(tx, "daily_totals", sales_list_sql::kDailyTotals, session.org_id,
                                     session.store_id, day_text)[0];
      count = whole["count"].as<std::int64_t>();
      total = to_cents(whole["total"].c_str());
    }
    json by_label = json::array();
    for (const auto& row :
         db::exec_prepared(tx, "daily_by_label", sales_list_sql::kDailyByLabel, session.org_id, session.store_id, day_text))
      by_label.push_back(json::array({row["label"].as<std::string>(), to_cents(row["total"].c_str())}));
    json out = json::object();
    out["date"] = day_text;
    out["rows"] = std::move(rows);
    out["total"] = total;
    out["count"] = count;
    out["by_kind"] = std::move(by_label);
    if (first) out["more"] = more;
    return out;
  });
}

}  // namespace

void register_sales_list_commands(CommandTable& table) {
  table.add(
      {.name = "sales_list",
       .guard = Guard::any_of({"org.sales.view", "org.sales.create"}),
       .write = Write::none(),
       .search = true},
      {"q", "status", "from", "to", "page"}, sales_list);
  table.add({.name = "daily_report", .guard = Guard::permission("org.reports.view"), .write = Write::none()},
            {"date", "first", "afterId"}, daily_report);
}

}  // namespace commands
}  // namespace kv
