/*
 * Prices a cart in integer cents and thousandths, using catalogue rows read into ProductsById.
 * price_lines validates the cart with check_cart, reads the distinct product ids in one prepared
 * statement, and then goes through price_read_cart. price_read_cart calls the pure price_cart and
 * then refuses line discounts above the line's gross. Every intermediate product is a 128-bit
 * wide_int and is range-checked against kMaxFigure before it is narrowed to 64 bits. quote_json
 * and priced_line_json render the result and hide costs unless show_cost is set.
 */
#include "services/pricing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

// No filter on is_active: an inactive product already in a cart still sells.
constexpr const char* kSelectCartProducts =
    "SELECT p.id, p.name, p.sku, p.price, p.cost, p.tax_rate, p.tax_included, p.track_stock, p.unit,\n"
    "       p.sells_loose, COALESCE(st.quantity, 0) AS on_hand\n"
    "  FROM pos.products p\n"
    "  LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $1\n"
    " WHERE p.organization_id = $2 AND p.id = ANY($3::bigint[])";

// Checked for every input line, even one whose product is unknown or whose quantity is not
// positive. A single oversized figure anywhere fails the whole cart.
bool line_inputs_fit(const CartLine& line) {
  return fits_figure(line.milli_qty) && fits_figure(line.discount) &&
         (!line.unit_price || fits_figure(*line.unit_price));
}

}  // namespace

// Money columns are parsed from their text into cents and on_hand into thousandths. on_hand is 0
// when the store has no stock row, because of the query's COALESCE.
PricingProduct read_pricing_product(const pqxx::row& row) {
  PricingProduct p;
  p.id = row["id"].as<std::int64_t>();
  p.name = row["name"].as<std::string>();
  p.sku = db::optional_text(row["sku"]);
  p.price = to_cents(row["price"].c_str());
  p.cost = to_cents(row["cost"].c_str());
  p.tax_rate = decimal_to_double(row["tax_rate"].c_str());
  p.tax_included = row["tax_included"].as<bool>();
  p.track_stock = row["track_stock"].as<bool>();
  p.unit = row["unit"].as<std::string>();
  p.sells_loose = row["sells_loose"].as<bool>();
  p.on_hand = to_thousandths(row["on_hand"].c_str());
  return p;
}

namespace {

// Net amount, tax, subtotal and total of one line, in wide integers so that
// nothing overflows before the range check.
struct LineAmounts {
  wide_int discount = 0;
  wide_int tax = 0;
  wide_int subtotal = 0;
  wide_int total = 0;
};

// The global percent applies to the line's gross after its own discount. For example, gross 10000,
// line discount 1000 and 10 % give 900. The negated test also returns 0 for a NaN percent.
wide_int global_share(wide_int gross, std::int64_t line_discount, double percent) {
  if (!(percent > 0)) return 0;
  double base = static_cast<double>(static_cast<std::int64_t>(gross - line_discount));
  return round_half_away(base * percent / 100.0);
}

wide_int line_tax(wide_int net, double rate, bool included) {
  double net_d = static_cast<double>(static_cast<std::int64_t>(net));
  if (included) {
    if (rate <= 0) return 0;
    // Tax contained in a tax-included amount. For example, net 11800 at 18 % gives 11800 / 1.18 =
    // 10000, so the tax is 1800. A rate of zero or less gives no tax.
    return net - round_half_away(net_d / (rate / 100.0 + 1.0));
  }
  // Tax added on top. For example, net 10000 at 18 % gives 1800.
  return round_half_away((net_d * rate) / 100.0);
}

LineAmounts line_amounts(wide_int gross, std::int64_t line_discount, double percent, const PricingProduct& p) {
  LineAmounts a;
  // The combined discount never exceeds gross, so net stays at or above zero whenever the line
  // discount is not above gross.
  a.discount = std::min<wide_int>(line_discount + global_share(gross, line_discount, percent), gross);
  wide_int net = gross - a.discount;
  if (!fits_figure(net)) {
    a.total = net;  // reported as out of range by the caller
    return a;
  }
  a.tax = line_tax(net, p.tax_rate, p.tax_included);
  // For tax-included prices the total is the net itself and the subtotal excludes the tax.
  // Otherwise the tax is added to the net to form the total.
  a.subtotal = p.tax_included ? net - a.tax : net;
  a.total = p.tax_included ? net : net + a.tax;
  return a;
}

}  // namespace

// std::round already rounds half away from zero; this adds the NaN case and saturation at the
// 64-bit limits.
std::int64_t round_half_away(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits in int64, so only values strictly below it saturate.
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// C++ division truncates toward zero, and the remainder takes the dividend's sign. The two
// adjustments therefore round half away from zero. For example, 1999 cents × 1500 thousandths
// gives 2998500, which is 2998 with remainder 500, so the result is 2999.
wide_int times_milli_qty(std::int64_t amount, std::int64_t milli_qty) {
  wide_int product = static_cast<wide_int>(amount) * milli_qty;
  wide_int quotient = product / 1000;
  wide_int remainder = product % 1000;
  if (remainder >= 500) ++quotient;
  if (remainder <= -500) --quotient;
  return quotient;
}

// For example, cost 600, list price 1000 and 250 charged give 600 × 250 / 1000 = 150. Comparing 2
// × remainder against list_price rounds half away from zero without using floating point.
std::int64_t loose_unit_cost(std::int64_t cost, std::int64_t charged, std::int64_t list_price) {
  if (list_price <= 0) return cost;
  wide_int product = static_cast<wide_int>(cost) * charged;
  wide_int share = product / list_price;
  wide_int remainder = product % list_price;
  if (2 * remainder >= list_price) ++share;
  if (2 * remainder <= -list_price) --share;
  return share < cost ? static_cast<std::int64_t>(share) : cost;
}

AppError figure_out_of_range(std::string_view locale) {
  return i18n::user_error(locale, "sales.error_amount_out_of_range");
}

// Only the length, typed prices and the percent are checked. A typed negative price is refused
// even on a line that would not be sold loose. A NaN percent passes both bounds, and global_share
// then treats it as zero.
Result<void> check_cart(const std::vector<CartLine>& lines, double global_discount_percent, std::string_view locale) {
  if (lines.size() > kMaxCartLines)
    return std::unexpected(AppError::user(
        i18n::t_with(locale, "sales.error_too_many_lines", {{"n", std::to_string(kMaxCartLines)}})));
  for (const auto& line : lines)
    if (line.unit_price && *line.unit_price < 0)
      return std::unexpected(AppError::user(i18n::t_with(locale, "validation.min", {{"n", "0"}})));
  if (global_discount_percent < 0)
    return std::unexpected(AppError::user(i18n::t_with(locale, "validation.min", {{"n", "0"}})));
  if (global_discount_percent > 100)
    return std::unexpected(AppError::user(i18n::t_with(locale, "validation.max", {{"n", "100"}})));
  return {};
}

std::vector<std::int64_t> cart_product_ids(const std::vector<CartLine>& lines) {
  std::vector<std::int64_t> ids;
  for (const auto& line : lines)
    if (line.product_id >= 1) ids.push_back(line.product_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<Quote> price_cart(const std::vector<CartLine>& lines, const ProductsById& products,
                         double global_discount_percent, std::string_view locale) {
  Quote quote;
  wide_int subtotal = 0, discount = 0, tax = 0, total = 0, cost = 0;
  for (std::size_t position = 0; position < lines.size(); ++position) {
    const CartLine& in = lines[position];
    // Checked before the product lookup, so an unknown product still fails the cart if its figures
    // are out of range.
    if (!line_inputs_fit(in)) return std::unexpected(figure_out_of_range(locale));
    auto found = products.find(in.product_id);
    // Such lines are dropped silently, leaving gaps in the sort numbers of the lines that remain.
    if (found == products.end() || in.milli_qty <= 0) continue;
    const PricingProduct& p = found->second;

    PricedLine line;
    // A typed price counts only when both the product and the line are marked loose; otherwise the
    // list price is used.
    line.is_loose = p.sells_loose && in.is_loose;
    line.unit_price = line.is_loose && in.unit_price ? *in.unit_price : p.price;
    wide_int gross = times_milli_qty(line.unit_price, in.milli_qty);
    line.unit_cost = line.is_loose ? loose_unit_cost(p.cost, line.unit_price, p.price) : p.cost;
    wide_int line_cost = times_milli_qty(line.unit_cost, in.milli_qty);
    if (!fits_figure(gross) || !fits_figure(line_cost)) return std::unexpected(figure_out_of_range(locale));
    // A negative line discount is treated as zero.
    LineAmounts a = line_amounts(gross, std::max<std::int64_t>(in.discount, 0), global_discount_percent, p);
    if (!fits_figure(a.discount) || !fits_figure(a.tax) || !fits_figure(a.subtotal) || !fits_figure(a.total))
      return std::unexpected(figure_out_of_range(locale));

    line.product_id = p.id;
    line.name = p.name;
    line.sku = p.sku;
    line.unit = p.unit;
    line.track_stock = p.track_stock;
    line.sells_loose = p.sells_loose;
    line.list_price = p.price;
    line.on_hand = p.on_hand;
    line.milli_qty = in.milli_qty;
    line.discount = static_cast<std::int64_t>(a.discount);
    line.tax_rate = p.tax_rate;
    line.tax_amount = static_cast<std::int64_t>(a.tax);
    line.line_subtotal = static_cast<std::int64_t>(a.subtotal);
    line.line_total = static_cast<std::int64_t>(a.total);
    // Records the line's index in the input `lines`. price_read_cart depends on this to find the
    // typed discount again.
    line.sort = static_cast<std::int64_t>(position);
    quote.lines.push_back(std::move(line));
    subtotal += a.subtotal;
    discount += a.discount;
    tax += a.tax;
    total += a.total;
    cost += line_cost;
  }
  // Each line already fits, but the sums over up to kMaxCartLines lines are checked again before
  // narrowing.
  if (!fits_figure(subtotal) || !fits_figure(discount) || !fits_figure(tax) || !fits_figure(total) ||
      !fits_figure(cost))
    return std::unexpected(figure_out_of_range(locale));
  quote.subtotal = static_cast<std::int64_t>(subtotal);
  quote.discount = static_cast<std::int64_t>(discount);
  quote.tax = static_cast<std::int64_t>(tax);
  quote.total = static_cast<std::int64_t>(total);
  quote.cost = static_cast<std::int64_t>(cost);
  return quote;
}

Result<Quote> price_lines(pqxx::transaction_base& tx, const std::vector<CartLine>& lines, std::int64_t org_id,
                          std::int64_t store_id, double global_discount_percent, std::string_view locale) {
  if (auto ok = check_cart(lines, global_discount_percent, locale); !ok) return std::unexpected(ok.error());
  ProductsById products;
  std::vector<std::int64_t> ids = cart_product_ids(lines);
  // An empty id list skips the database, and every line is then dropped as unknown.
  if (!ids.empty()) {
    auto read = with_pg([&]() -> Result<void> {
      for (const auto& row : db::exec_prepared(tx, "pricing_cart_products", kSelectCartProducts, store_id, org_id, db::id_array_text(ids))) {
        PricingProduct p = read_pricing_product(row);
        products.emplace(p.id, std::move(p));
      }
      return {};
    });
    if (!read) return std::unexpected(read.error());
  }
  return price_read_cart(lines, products, global_discount_percent, locale);
}

Result<Quote> price_read_cart(const std::vector<CartLine>& lines, const ProductsById& products,
                              double global_discount_percent, std::string_view locale) {
  auto quote = price_cart(lines, products, global_discount_percent, locale);
  // A failed pricing is returned unchanged, before any discount comparison.
  if (!quote) return quote;
  // The price rules cap a line discount at the line's amount; a command
  // refuses one beyond it instead, as a typing mistake rather than a gift.
  for (const auto& line : quote->lines)
    if (lines[static_cast<std::size_t>(line.sort)].discount > times_milli_qty(line.unit_price, line.milli_qty))
      return std::unexpected(figure_out_of_range(locale));
  return quote;
}

json priced_line_json(const PricedLine& line, bool show_cost) {
  json out = json::object();
  out["product_id"] = line.product_id;
  out["name"] = line.name;
  out["sku"] = json_or_null(line.sku);
  out["unit"] = line.unit;
  out["track_stock"] = line.track_stock;
  out["sells_loose"] = line.sells_loose;
  out["is_loose"] = line.is_loose;
  out["list_price"] = line.list_price;
  out["on_hand"] = line.on_hand;
  out["milli_qty"] = line.milli_qty;
  out["unit_price"] = line.unit_price;
  // unit_cost is always present as a key; it is null when the viewer may not see cost.
  out["unit_cost"] = show_cost ? json(line.unit_cost) : json(nullptr);
  out["discount"] = line.discount;
  out["tax_rate"] = line.tax_rate;
  out["tax_amount"] = line.tax_amount;
  out["line_subtotal"] = line.line_subtotal;
  out["line_total"] = line.line_total;
  out["sort"] = line.sort;
  return out;
}

json quote_json(const Quote& quote, bool show_cost) {
  json lines = json::array();
  for (const auto& line : quote.lines) lines.push_back(priced_line_json(line, show_cost));
  json out = json::object();
  out["lines"] = std::move(lines);
  out["subtotal"] = quote.subtotal;
  out["discount"] = quote.discount;
  out["tax"] = quote.tax;
  out["total"] = quote.total;
  // The totals follow the same rule as the lines: cost is null without show_cost.
  out["cost"] = show_cost ? json(quote.cost) : json(nullptr);
  return out;
}

}  // namespace kv
