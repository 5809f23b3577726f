#pragma once
// The report engine: a report key, a period and a store scope in, one
// ReportTable out. Shared by the report commands, the workbook export and
// the self-test.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "reports/period.hpp"
#include "reports/table.hpp"
#include "state/app_state.hpp"

namespace kv::reports {

struct ReportRequest {
  std::string key;
  std::optional<std::string> preset;  // none: "month"
  std::optional<std::string> from;    // read by "custom" only
  std::optional<std::string> to;
  std::optional<bool> all_stores;     // none or false: the session's store
  // The screen's first rows, asked ahead of a long list so they show while
  // the whole is on its way: a list of one row per product, the 607 or the
  // customers who owe answers at most that many (below 0 counts as 0), and
  // `more` says whether rows were left out; any other report answers whole.
  std::optional<std::int64_t> first;
  // Where such a list goes on, so the page reads it in parts: after this
  // product (its name and id, as its rows give them), for the 607 after this
  // sale (its row's id), and for the customers who owe after this customer
  // (its row's `oldest_at` and id, both or neither).
  std::optional<std::string> after_name;
  std::optional<std::int64_t> after_id;
  std::optional<std::int64_t> after_at;
};

// The reports the session may open, in catalogue order.
std::vector<ReportCatalogueEntry> report_catalogue(const Session& session);

// Takes one pooled connection for the session's business and user.
Result<ReportTable> run_report(db::Pool& pool, const Session& session, const ReportRequest& request);
// The same on a connection the caller holds, with the business date given.
Result<ReportTable> run_report_on(db::Connection& conn, const Session& session, const ReportRequest& request,
                                  Day today);

}  // namespace kv::reports
