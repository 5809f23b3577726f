// The report catalogue and report tables (engine in src/reports).
#include <malloc.h>

#include "commands/registry.hpp"
#include "i18n/catalogues.hpp"
#include "reports/engine.hpp"
#include "reports/xlsx.hpp"

namespace kv::commands {

namespace {

Result<json> report_catalogue(CallContext& call) {
  json out = json::array();
  for (const auto& entry : reports::report_catalogue(call.user())) out.push_back(reports::to_json(entry));
  return out;
}

Result<json> report_run(CallContext& call, std::string key, std::optional<std::string> preset,
                        std::optional<std::string> from, std::optional<std::string> to,
                        std::optional<bool> all_stores, std::optional<std::int64_t> first,
                        std::optional<std::string> after_name, std::optional<std::int64_t> after_id,
                        std::optional<std::int64_t> after_at) {
  reports::ReportRequest request{std::move(key), std::move(preset),     std::move(from), std::move(to),
                                 all_stores,     first, std::move(after_name), after_id, after_at};
  auto table = reports::run_report(*call.pool, call.user(), request);
  if (!table) return std::unexpected(table.error());
  return reports::to_json(std::move(*table));
}

// The path comes from the save dialog but is still outside input: it is
// checked, and its pending file made, before the report runs, so a refused
// path or folder costs no query.
Result<json> report_excel(CallContext& call, std::string key, std::optional<std::string> preset,
                          std::optional<std::string> from, std::optional<std::string> to,
                          std::optional<bool> all_stores, std::string path) {
  auto workbook = reports::prepare_workbook(path);
  if (!workbook) return std::unexpected(i18n::user_error(call.user().locale, workbook.error()));
  // Whole: a workbook holds every row.
  reports::ReportRequest request{std::move(key), std::move(preset), std::move(from), std::move(to), all_stores,
                                 {}, {}, {}, {}};
  Result<void> written = [&]() -> Result<void> {
    auto table = reports::run_report(*call.pool, call.user(), request);
    if (!table) return std::unexpected(table.error());
    return reports::write_report_xlsx(*table, std::move(*workbook), path);
  }();
  // A long report's table (the 607 of a year: some 150 MB of rows) is freed
  // by now; the allocator keeps such memory for the process unless told to
  // give it back.
  malloc_trim(0);
  if (!written) return std::unexpected(written.error());
  return json(path);
}

}  // namespace

void register_reports_commands(CommandTable& table) {
  table.add({.name = "report_catalogue",
             .run = Run::Inline,
             .guard = Guard::permission("org.reports.view"),
             .write = Write::none(),
             .db = Db::None},
            {}, report_catalogue);
  table.add({.name = "report_run", .guard = Guard::permission("org.reports.view"), .write = Write::none()},
            {"key", "preset", "from", "to", "allStores", "first", "afterName", "afterId", "afterAt"}, report_run);
  table.add({.name = "report_excel", .guard = Guard::permission("org.reports.view"), .write = Write::none()},
            {"key", "preset", "from", "to", "allStores", "path"}, report_excel);
}

}  // namespace kv::commands
