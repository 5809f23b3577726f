// Line pricing: worked examples computed by hand from the pricing rules.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "i18n/catalogues.hpp"
#include "services/pricing.hpp"

namespace kv {
namespace {

// Every product gets the same unit and plenty on hand, so only price, cost, tax rate, tax-included
// and loose selling vary between them.
PricingProduct product(std::int64_t id, std::int64_t price, double rate, bool included, std::int64_t cost = 0,
                       bool loose = false) {
  PricingProduct p;
  p.id = id;
  p.name = "P" + std::to_string(id);
  p.price = price;
  p.cost = cost;
  p.tax_rate = rate;
  p.tax_included = included;
  p.unit = "UND";
  p.sells_loose = loose;
  p.on_hand = 5000;
  return p;
}

// The catalogue is built once and shared by every test; each product carries the one rule it
// exercises, noted beside it.
const ProductsById& catalogue() {
  static const ProductsById products = [] {
    ProductsById m;
    for (auto p : {product(1, 10000, 18, false, 6000),        // ITBIS added
                   product(2, 11800, 18, true, 5000),         // ITBIS included
                   product(3, 5000, 18, true, 3333, true),    // sells loose
                   product(4, 100, 0, false),                 // untaxed
                   product(5, 25, 18, false),                 // tax lands on a half cent
                   product(6, 5000, 0, true),                 // included at rate 0
                   product(8, 10'000'000'000'000, 18, true)}) // huge price
      m.emplace(p.id, p);
    return m;
  }();
  return products;
}

// Quantities are in thousandths, so 1000 is one unit. As the cases show, a typed unit price takes
// effect only on a loose line of a loose product.
CartLine line(std::int64_t product_id, std::int64_t milli_qty, std::int64_t discount = 0,
              std::optional<std::int64_t> unit_price = std::nullopt, bool is_loose = false) {
  return CartLine{product_id, milli_qty, unit_price, discount, is_loose, std::nullopt};
}

// On an error the current test is marked failed, yet an empty Quote is still returned so the
// caller's own checks run.
Quote price(const std::vector<CartLine>& lines, double percent = 0) {
  auto quote = price_cart(lines, catalogue(), percent, "es");
  EXPECT_TRUE(quote.has_value()) << quote.error().debug();
  return quote.value_or(Quote{});
}

// Figures for one priced line, all in cents.
struct Expected {
  std::int64_t unit_price, discount, tax, subtotal, total;
  bool is_loose = false;
};

struct LineCase {
  const char* name;
  CartLine in;
  double percent;
  Expected out;
};

TEST(Pricing, PricesOneLineByTheRules) {
  // The line discount comes off the gross first, and the global percent then applies to what
  // remains. ITBIS is computed on the net, either added on top or taken out of an included price.
  // A discount larger than the gross is capped, leaving every figure at 0.
  const LineCase cases[] = {
      // gross 15000; share 10 % = 1500; net 13500; ITBIS 18 % of 13500 = 2430.
      {"tax added, global discount", line(1, 1500), 10, {10000, 1500, 2430, 13500, 15930}},
      // 11800 / 1.18 = 10000, so 1800 of it is ITBIS.
      {"tax included", line(2, 1000), 0, {11800, 0, 1800, 10000, 11800}},
      // gross 23600; share 10 % of 22600 = 2260; net 20340; 20340 / 1.18 = 17237.29 → 17237.
      {"line and global discount", line(2, 2000, 1000), 10, {11800, 3260, 3103, 17237, 20340}},
      // 3500 / 1.18 = 2966.10 → 2966.
      {"loose line at the typed price", line(3, 1000, 0, 3500, true), 0, {3500, 0, 534, 2966, 3500, true}},
      // 5000 / 1.18 = 4237.29 → 4237.
      {"loose line without a typed price", line(3, 1000, 0, std::nullopt, true), 0, {5000, 0, 763, 4237, 5000, true}},
      {"typed price ignored when the product is not loose", line(1, 1000, 0, 1, true), 0,
       {10000, 0, 1800, 10000, 11800}},
      {"typed price ignored when the line is not loose", line(3, 1000, 0, 3500, false), 0,
       {5000, 0, 763, 4237, 5000}},
      // 25 × 18 / 100 = 4.5 → 5, away from zero.
      {"tax at the half cent", line(5, 1000), 0, {25, 0, 5, 25, 30}},
      {"discount capped at the gross", line(2, 1000, 20000), 0, {11800, 11800, 0, 0, 0}},
      {"included at rate 0", line(6, 1000), 0, {5000, 0, 0, 5000, 5000}},
      {"negative global percent applies none", line(1, 1000), -5, {10000, 0, 1800, 10000, 11800}},
      {"not-a-number percent applies none", line(1, 1000), std::nan(""), {10000, 0, 1800, 10000, 11800}},
      {"negative line discount counts as none", line(1, 1000, -300), 0, {10000, 0, 1800, 10000, 11800}},
  };
  // Beyond the table, every line must echo the catalogue list price and satisfy total = subtotal +
  // tax.
  for (const auto& c : cases) {
    Quote q = price({c.in}, c.percent);
    ASSERT_EQ(q.lines.size(), 1u) << c.name;
    const PricedLine& l = q.lines[0];
    EXPECT_EQ(l.unit_price, c.out.unit_price) << c.name;
    EXPECT_EQ(l.list_price, catalogue().at(c.in.product_id).price) << c.name;
    EXPECT_EQ(l.discount, c.out.discount) << c.name;
    EXPECT_EQ(l.tax_amount, c.out.tax) << c.name;
    EXPECT_EQ(l.line_subtotal, c.out.subtotal) << c.name;
    EXPECT_EQ(l.line_total, c.out.total) << c.name;
    EXPECT_EQ(l.line_total, l.line_subtotal + l.tax_amount) << c.name;
    EXPECT_EQ(l.is_loose, c.out.is_loose) << c.name;
  }
}

// The result is amount × milli_qty / 1000 with ties away from zero in either sign: 100 × 0.335 =
// 33.5 gives 34, its negative gives -34, and 3333 × 1.5 = 4999.5 gives 5000.
TEST(Pricing, QuantityTimesPriceRoundsHalfAwayFromZero) {
  struct {
    std::int64_t amount, milli_qty, expected;
  } cases[] = {
      {100, 333, 33}, {100, 335, 34}, {-100, 335, -34}, {100, -335, -34}, {1, 499, 0}, {1, 500, 1}, {-1, 500, -1},
      {10000, 1500, 15000}, {3333, 1500, 5000},  // 4999.5
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<std::int64_t>(times_milli_qty(c.amount, c.milli_qty)), c.expected)
        << c.amount << " x " << c.milli_qty;
}

TEST(Pricing, DropsUnknownAndEmptyLinesButKeepsTheirPositions) {
  // Positions 1, 2 and 4 drop out: zero quantity, an unknown product and a negative quantity. Sort
  // keeps each kept line's cart position rather than renumbering.
  Quote q = price({line(1, 1000), line(2, 0), line(99, 1000), line(2, 1000), line(1, -5)});
  ASSERT_EQ(q.lines.size(), 2u);
  EXPECT_EQ(q.lines[0].sort, 0);
  EXPECT_EQ(q.lines[1].sort, 3);
  EXPECT_EQ(q.subtotal, 10000 + 10000);
  EXPECT_EQ(q.tax, 1800 + 1800);
  EXPECT_EQ(q.total, 11800 + 11800);
  EXPECT_EQ(q.cost, 6000 + 5000);
}

TEST(Pricing, TotalsAddUpTheKeptLines) {
  Quote q = price({line(1, 1500), line(2, 2000, 1000), line(3, 1500, 0, 3500, true)}, 10);
  // Third line: gross 5250; share 525; net 4725; 4725 / 1.18 = 4004.24 → 4004.
  EXPECT_EQ(q.subtotal, 13500 + 17237 + 4004);
  // Discounts add the line and global parts: 1500, then 1000 + 2260, then 525.
  EXPECT_EQ(q.discount, 1500 + 3260 + 525);
  // The third line's tax is its net minus its subtotal, 4725 − 4004 = 721.
  EXPECT_EQ(q.tax, 2430 + 3103 + 721);
  EXPECT_EQ(q.total, 15930 + 20340 + 4725);
  // The loose serving costs 3333 × 3500 / 5000 = 2333.1 → 2333 a unit; × 1.5 = 3499.5 → 3500.
  EXPECT_EQ(q.cost, 9000 + 10000 + 3500);
  EXPECT_EQ(q.lines[2].unit_cost, 2333);
}

// A loose serving costs the container's cost in the share of the list price
// that was charged, to the cent, never more than the container.
TEST(Pricing, ALooseServingCostsItsShareOfTheContainer) {
  struct {
    const char* what;
    std::int64_t cost, charged, list_price, expected;
  } cases[] = {
      {"60.00 of a 200.00 container costing 150.00", 15000, 6000, 20000, 4500},
      {"the whole price", 15000, 20000, 20000, 15000},
      {"charged above the list price: capped at the container", 15000, 25000, 20000, 15000},
      {"given away", 15000, 0, 20000, 0},
      {"a container without a price costs whole", 15000, 6000, 0, 15000},
      {"a third rounds down", 100, 1, 3, 33},
      {"two thirds round up", 100, 2, 3, 67},
      {"a half cent rounds away from zero", 1, 1, 2, 1},
  };
  // A serving costs cost × charged / list_price, rounded half away from zero and capped at the
  // full cost; with no list price the whole cost is taken.
  for (const auto& c : cases) EXPECT_EQ(loose_unit_cost(c.cost, c.charged, c.list_price), c.expected) << c.what;
  // The same typed price on a line not marked loose is ignored, so that line costs the product's
  // own cost.
  Quote q = price({line(3, 2000, 0, 2500, true), line(3, 2000, 0, 2500, false)});
  EXPECT_EQ(q.lines[0].unit_cost, 1667);  // 3333 × 2500 / 5000 = 1666.5
  EXPECT_EQ(q.lines[1].unit_cost, 3333);  // not loose: the product's cost
  // Line cost is unit cost times two units: 1667 × 2 = 3334 and 3333 × 2 = 6666.
  EXPECT_EQ(q.cost, 3334 + 6666);
}

TEST(Pricing, EmptyOrForeignCartGivesTheEmptyQuote) {
  // Ids of zero or below and ids not in the catalogue all drop out, leaving every total at 0.
  for (const auto& lines : {std::vector<CartLine>{}, std::vector<CartLine>{line(0, 1000), line(-3, 1000)},
                            std::vector<CartLine>{line(777, 1000)}}) {
    Quote q = price(lines);
    EXPECT_TRUE(q.lines.empty());
    EXPECT_EQ(q.subtotal + q.discount + q.tax + q.total + q.cost, 0);
  }
  EXPECT_TRUE(cart_product_ids({line(0, 1000), line(-3, 1000)}).empty());
  // cart_product_ids skips non-positive ids and returns the rest sorted with duplicates removed.
  EXPECT_EQ(cart_product_ids({line(5, 1), line(2, 1), line(5, 1), line(0, 1)}), (std::vector<std::int64_t>{2, 5}));
}

TEST(Pricing, RefusesFiguresBeyondWhatTheBooksHold) {
  // Each cart breaks a bound a different way: a quantity or line discount above kMaxFigure, a
  // typed price at the int64 minimum, a price times quantity past what a line holds, and the
  // largest int64 quantity. Each must come back as a user error carrying the localised
  // out-of-range message instead of a quote.
  const std::vector<CartLine> carts[] = {
      {line(1, kMaxFigure + 1)},                                  // quantity
      {line(1, 1000, kMaxFigure + 1)},                            // line discount
      {line(3, 1000, 0, std::numeric_limits<std::int64_t>::min(), true)},  // typed price
      {line(8, 10'000)},                                          // 1e13 × 10 units overflows the line
      {line(1, std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& cart : carts) {
    auto quote = price_cart(cart, catalogue(), 0, "es");
    ASSERT_FALSE(quote.has_value());
    EXPECT_TRUE(quote.error().is_user());
    EXPECT_EQ(quote.error().message(), i18n::t("es", "sales.error_amount_out_of_range"));
  }
  // A huge global percent saturates instead of overflowing, and is capped at the gross.
  Quote q = price({line(1, 1000)}, 1e300);
  EXPECT_EQ(q.lines[0].discount, 10000);
  EXPECT_EQ(q.total, 0);
}

// With permission the cost fields hold numbers. Without it the keys stay but hold null, so the
// answer keeps the same shape either way. The key lists also fix member order, which is kept as
// inserted.
TEST(Pricing, CostIsShownOnlyToThoseWhoMaySeeIt) {
  Quote q = price({line(1, 1000)});
  json shown = quote_json(q, true);
  json hidden = quote_json(q, false);
  EXPECT_EQ(shown["cost"], 6000);
  EXPECT_EQ(shown["lines"][0]["unit_cost"], 6000);
  EXPECT_TRUE(hidden["cost"].is_null());
  EXPECT_TRUE(hidden["lines"][0]["unit_cost"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, _] : hidden["lines"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"product_id", "name", "sku", "unit", "track_stock", "sells_loose",
                                            "is_loose", "list_price", "on_hand", "milli_qty", "unit_price",
                                            "unit_cost", "discount", "tax_rate", "tax_amount", "line_subtotal",
                                            "line_total", "sort"}));
  std::vector<std::string> top;
  for (const auto& [key, _] : hidden.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"lines", "subtotal", "discount", "tax", "total", "cost"}));
}

}  // namespace
}  // namespace kv
