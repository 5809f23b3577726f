#pragma once
// Prices come from the catalogue, never from the page (a loose sale's typed
// price excepted): every cart is priced here, for the quote and again inside
// the checkout's transaction, so a sale carries the amounts its quote showed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"

namespace kv {

// 128-bit intermediates for exact products of two 64-bit figures.
__extension__ typedef __int128 wide_int;

// The largest magnitude of any money figure (cents) or quantity (thousandths):
// what numeric(14,2) and numeric(14,3) hold. Inputs and results beyond it are
// refused, so no sum or product can overflow 64 bits.
inline constexpr std::int64_t kMaxFigure = 99'999'999'999'999;
inline bool fits_figure(wide_int value) { return value >= -kMaxFigure && value <= kMaxFigure; }

// One line as the sale screen sends it.
struct CartLine {
  static constexpr std::string_view record_name = "struct CartLine";
  std::int64_t product_id = 0;
  std::int64_t milli_qty = 1000;
  std::optional<std::int64_t> unit_price;  // typed price, used for a loose sale only
  std::int64_t discount = 0;
  bool is_loose = false;
  // The name the cart shows, to name the line when its product is gone.
  std::optional<std::string> name;
};

// A product as pricing reads it, with its stock in the session's store.
struct PricingProduct {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> sku;
  std::int64_t price = 0;
  std::int64_t cost = 0;
  double tax_rate = 0.0;
  bool tax_included = true;
  bool track_stock = true;
  std::string unit;
  bool sells_loose = false;
  std::int64_t on_hand = 0;
};

struct PricedLine {
  std::int64_t product_id = 0;
  std::string name;
  std::optional<std::string> sku;
  std::string unit;
  bool track_stock = true;
  bool sells_loose = false;
  bool is_loose = false;
  std::int64_t list_price = 0;
  std::int64_t on_hand = 0;
  std::int64_t milli_qty = 0;
  std::int64_t unit_price = 0;
  std::int64_t unit_cost = 0;  // the product's cost; a loose serving's share of it
  std::int64_t discount = 0;
  double tax_rate = 0.0;
  std::int64_t tax_amount = 0;
  std::int64_t line_subtotal = 0;
  std::int64_t line_total = 0;
  std::int64_t sort = 0;
};

struct Quote {
  std::vector<PricedLine> lines;
  std::int64_t subtotal = 0;
  std::int64_t discount = 0;
  std::int64_t tax = 0;
  std::int64_t total = 0;
  std::int64_t cost = 0;
};

using ProductsById = std::map<std::int64_t, PricingProduct>;

// The cost of one unit of a loose serving: the container's cost in the share
// of its list price that was charged, rounded half away from zero to the
// cent, never above the container's cost (which a container without a list
// price costs). Stored lines sold loose before were corrected by the same rule.
std::int64_t loose_unit_cost(std::int64_t cost, std::int64_t charged, std::int64_t list_price);

// The distinct product ids of a cart worth looking up (1 or more), ascending.
std::vector<std::int64_t> cart_product_ids(const std::vector<CartLine>& lines);

// Pure pricing of a cart against the products read for it. Lines of unknown
// products and of no quantity are left out. Fails only on figures beyond
// `kMaxFigure`, with the user error in `locale`.
Result<Quote> price_cart(const std::vector<CartLine>& lines, const ProductsById& products,
                         double global_discount_percent, std::string_view locale);

// Reads the cart's products (one statement) on the caller's transaction and
// prices the cart.
Result<Quote> price_lines(pqxx::transaction_base& tx, const std::vector<CartLine>& lines, std::int64_t org_id,
                          std::int64_t store_id, double global_discount_percent, std::string_view locale);

// The products read by a statement of another service, priced as price_lines
// prices them (the cart checked first by the caller).
Result<Quote> price_read_cart(const std::vector<CartLine>& lines, const ProductsById& products,
                              double global_discount_percent, std::string_view locale);

// One product row with the columns price_lines reads: id, name, sku, price,
// cost, tax_rate, tax_included, track_stock, unit, sells_loose, on_hand.
PricingProduct read_pricing_product(const pqxx::row& row);

// The user error for a money or quantity figure beyond `kMaxFigure`.
AppError figure_out_of_range(std::string_view locale);

// A cart beyond this many lines would hold the store's counters for long.
inline constexpr std::size_t kMaxCartLines = 500;
// Refuses, before any database work, a cart that is too long, a negative
// price typed for a line, or a global discount outside 0–100 %.
Result<void> check_cart(const std::vector<CartLine>& lines, double global_discount_percent, std::string_view locale);

// Product cost is shown only to those who may see it (null otherwise).
json priced_line_json(const PricedLine& line, bool show_cost);
json quote_json(const Quote& quote, bool show_cost);

// Half away from zero, saturating at the 64-bit limits; not-a-number gives 0.
std::int64_t round_half_away(double value);
// quantity × unit amount / 1000, exact, rounded half away from zero.
wide_int times_milli_qty(std::int64_t amount, std::int64_t milli_qty);

}  // namespace kv
