// What this shop ordinarily does, for the screens that ask before storing a
// figure far from it: the prices and costs of its catalogue, the credit
// limits it gives, the deliveries it takes in. Reads only, each behind the
// right of the screen that asks; kept prepared, as each form asks on opening.
#include <cstdint>
#include <optional>

#include "commands/figures_sql.hpp"
#include "commands/registry.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "money/money.hpp"

namespace kv::commands {
namespace {

constexpr const char* kCostPermission = "org.products.cost.view";

json cents_or_null(const pqxx::field& f) { return json_or_null(db::optional_cents(f)); }
json thousandths_or_null(const pqxx::field& f) {
  return f.is_null() ? json(nullptr) : json(to_thousandths(f.c_str()));
}

// { low, high } of a span, null when the catalogue has none.
json span(const pqxx::row& row, const char* low, const char* high) {
  if (row[high].is_null()) return nullptr;
  return json{{"low", cents_or_null(row[low])}, {"high", cents_or_null(row[high])}};
}

// The prices (and costs, for who may see them) of the category `categoryId`
// and of the whole catalogue.
Result<json> catalogue_figures(CallContext& call, std::optional<std::int64_t> category_id) {
  const Session& session = call.user();
  bool sees_cost = session.has_permission(kCostPermission);
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    json out = json::object();
    auto put = [&](const char* key, std::optional<std::int64_t> category) {
      json figures = json::object();
      auto rows = category ? db::exec_prepared(tx, "figures_price_span_of_category", figures_sql::kPriceSpanOfCategory,
                                               session.org_id, *category)
                           : db::exec_prepared(tx, "figures_price_span_of_shop", figures_sql::kPriceSpanOfShop,
                                               session.org_id);
      const auto& row = rows.at(0);
      figures["price"] = span(row, "price_low", "price_high");
      figures["cost"] = sees_cost ? span(row, "cost_low", "cost_high") : json(nullptr);
      out[key] = std::move(figures);
    };
    if (category_id) put("category", category_id);
    else out["category"] = nullptr;
    put("shop", std::nullopt);
    return out;
  });
}

Result<json> customer_limits(CallContext& call) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto rows = db::exec_prepared(tx, "figures_most_limit", figures_sql::kMostLimit, session.org_id);
    const auto& row = rows.at(0);
    return json{{"most", cents_or_null(row["most"])}};
  });
}

Result<json> stock_deliveries(CallContext& call, std::optional<std::int64_t> product_id) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto rows = db::exec_prepared(tx, "figures_most_delivered", figures_sql::kMostDelivered, session.org_id,
                                  session.store_id, product_id);
    const auto& row = rows.at(0);
    return json{{"product_most", thousandths_or_null(row["product_most"])},
                {"store_most", thousandths_or_null(row["store_most"])}};
  });
}

}  // namespace

void register_figures_commands(CommandTable& table) {
  table.add({.name = "catalogue_figures", .guard = Guard::permission("org.products.view"), .write = Write::none()},
            {"categoryId"}, catalogue_figures);
  table.add({.name = "customer_limits", .guard = Guard::permission("org.customers.view"), .write = Write::none()}, {},
            customer_limits);
  table.add({.name = "stock_deliveries", .guard = Guard::permission("org.inventory.view"), .write = Write::none()},
            {"productId"}, stock_deliveries);
}

}  // namespace kv::commands
