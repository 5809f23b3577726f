// The start screen's figures: today's sales of the user's store, stock below
// its minimum, what customers still owe, and the latest sales.
#include <cstdint>
#include <optional>
#include <string>

#include <pqxx/nontransaction>

#include "commands/registry.hpp"
#include "money/money.hpp"
#include "services/sale.hpp"
#include "db/shop_time.hpp"

namespace kv::commands {
namespace {

// Today is the range from local midnight to the next, so the (business,
// store, date) index of sales serves it.
constexpr const char* kToday =
    "SELECT count(*) AS n, COALESCE(SUM(total), 0) AS total FROM pos.sales\n"
    "WHERE organization_id = $1 AND store_id = $2 AND status = 'COMPLETED'\n"
    "AND sold_at >= (now()" KV_AT_SHOP_TIME ")::date::timestamp" KV_AT_SHOP_TIME "\n"
    "AND sold_at < ((now()" KV_AT_SHOP_TIME ")::date + 1)::timestamp" KV_AT_SHOP_TIME;
// A tracked product without a stock row in the store has none of it.
constexpr const char* kLowStock =
    "SELECT count(*) FROM pos.products p LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $2\n"
    "WHERE p.organization_id = $1 AND p.is_active AND p.track_stock AND COALESCE(st.quantity, 0) <= p.min_stock";
// The conditions of the sales_receivable index, which holds the amounts.
constexpr const char* kReceivables =
    "SELECT COALESCE(SUM(due_total), 0) FROM pos.sales WHERE organization_id = $1 AND status = 'COMPLETED' AND "
    "due_total > 0";
constexpr const char* kActiveProducts = "SELECT count(*) FROM pos.products WHERE organization_id = $1 AND is_active";
// $3: only this seller's sales, as the sales list shows them to a seller.
constexpr std::string_view kRecentFilter =
    " WHERE s.organization_id = $1 AND s.store_id = $2 AND ($3::bigint IS NULL OR s.user_id = $3)"
    " ORDER BY s.sold_at DESC, s.id DESC LIMIT 8";

Result<json> dashboard_stats(CallContext& call) {
  const Session& session = call.user();
  bool sees_all = session.has_permission("org.sales.view");
  bool sees_own = sees_all || session.has_permission("org.sales.create");
  std::optional<std::int64_t> only_seller;
  if (!sees_all) only_seller = session.user_id;
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto today = tx.exec_params1(kToday, session.org_id, session.store_id);
    auto low = tx.exec_params1(kLowStock, session.org_id, session.store_id)[0].as<std::int64_t>();
    auto due = tx.exec_params1(kReceivables, session.org_id)[0];
    auto products = tx.exec_params1(kActiveProducts, session.org_id)[0].as<std::int64_t>();
    json recent = json::array();
    if (sees_own) {
      for (const auto& row : tx.exec_params(std::string(SALE_SELECT) + std::string(kRecentFilter), session.org_id,
                                            session.store_id, only_seller))
        recent.push_back(sale_row_json(row));
    }
    json out = json::object();
    out["sales_today"] = today["n"].as<std::int64_t>();
    out["revenue_today"] = to_cents(today["total"].c_str());
    out["low_stock"] = low;
    out["receivables"] = to_cents(due.c_str());
    out["products"] = products;
    out["recent"] = std::move(recent);
    return out;
  });
}

}  // namespace

void register_dashboard_commands(CommandTable& table) {
  // Every seeded role holds the dashboard's key.
  table.add({.name = "dashboard_stats", .guard = Guard::permission("org.dashboard.view"), .write = Write::none()}, {}, dashboard_stats);
}

}  // namespace kv::commands
