// What this shop ordinarily does, for the screens that ask before storing a
// figure far from it: the prices and costs of its catalogue, the credit
// limits it gives, the deliveries it takes in. Reads only, each behind the
// right of the screen that asks.
#include <cstdint>
#include <optional>

#include "commands/registry.hpp"
#include "db/values.hpp"
#include "money/money.hpp"

namespace kv::commands {
namespace {

constexpr const char* kCostPermission = "org.products.cost.view";

// The lowest and highest price and cost (cost above 0: 0 is "not known") of
// the business's active products: $1 the business, $2 a category or NULL for
// the whole catalogue.
constexpr const char* kPriceSpan =
    "SELECT min(price) FILTER (WHERE price > 0) AS price_low, max(price) AS price_high,\n"
    "       min(cost) FILTER (WHERE cost > 0) AS cost_low, max(cost) FILTER (WHERE cost > 0) AS cost_high\n"
    "  FROM pos.products\n"
    " WHERE organization_id = $1 AND is_active AND ($2::bigint IS NULL OR category_id = $2)";

// The highest credit limit the business gives its customers ($1).
constexpr const char* kMostLimit =
    "SELECT max(credit_limit) AS most FROM pos.customers WHERE organization_id = $1 AND credit_limit > 0";

// The largest of the store's latest deliveries: of the product $3 (its last
// 20; none when NULL) and of any product (the store's last 200). $1
// business, $2 store.
constexpr const char* kMostDelivered =
    "SELECT (SELECT max(quantity) FROM (SELECT quantity FROM inv.movements\n"
    "          WHERE organization_id = $1 AND store_id = $2 AND product_id = $3::bigint\n"
    "            AND kind IN ('IN', 'INITIAL', 'TRANSFER_IN') AND quantity > 0\n"
    "          ORDER BY created_at DESC LIMIT 20) latest_own) AS product_most,\n"
    "       (SELECT max(quantity) FROM (SELECT quantity FROM inv.movements\n"
    "          WHERE organization_id = $1 AND store_id = $2 AND kind IN ('IN', 'INITIAL', 'TRANSFER_IN') AND quantity > 0\n"
    "          ORDER BY created_at DESC LIMIT 200) latest_any) AS store_most";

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
      auto row = tx.exec_params1(kPriceSpan, session.org_id, category);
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
    auto row = tx.exec_params1(kMostLimit, session.org_id);
    return json{{"most", cents_or_null(row["most"])}};
  });
}

Result<json> stock_deliveries(CallContext& call, std::optional<std::int64_t> product_id) {
  const Session& session = call.user();
  return call.read_only([&](pqxx::transaction_base& tx) -> Result<json> {
    auto row = tx.exec_params1(kMostDelivered, session.org_id, session.store_id, product_id);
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
