// The report catalogue and report tables (engine in src/reports).
#include "commands/registry.hpp"
#include "reports/engine.hpp"

namespace kv::commands {

namespace {

Result<json> report_catalogue(CallContext& call) {
  json out = json::array();
  for (const auto& entry : reports::report_catalogue(call.user())) out.push_back(reports::to_json(entry));
  return out;
}

Result<json> report_run(CallContext& call, std::string key, std::optional<std::string> preset,
                        std::optional<std::string> from, std::optional<std::string> to,
                        std::optional<bool> all_stores) {
  reports::ReportRequest request{std::move(key), std::move(preset), std::move(from), std::move(to), all_stores};
  auto table = reports::run_report(*call.pool, call.user(), request);
  if (!table) return std::unexpected(table.error());
  return reports::to_json(*table);
}

}  // namespace

void register_reports_commands(CommandTable& table) {
  table.add({.name = "report_catalogue",
             .run = Run::Inline,
             .guard = Guard::permission("org.reports.view"),
             .db = Db::None},
            {}, report_catalogue);
  table.add({.name = "report_run", .guard = Guard::permission("org.reports.view")},
            {"key", "preset", "from", "to", "allStores"}, report_run);
}

}  // namespace kv::commands
