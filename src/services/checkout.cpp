// Checkout: a cart becomes a completed sale in four statements after BEGIN:
// the drawer's shared lock; one read of everything the rules need; the sale
// with its lines and payments; the numbers, the customer's balance, stock,
// movements and audit row.
// The answer is built from what was written, not read back.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "db/pqxx_optional.hpp"
#include "db/prepared.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/business_settings.hpp"
#include "services/cash_session.hpp"
#include "services/customer_balance.hpp"
#include "services/fiscal_buyer.hpp"
#include "services/inventory.hpp"
#include "services/payments.hpp"
#include "services/sale.hpp"
#include "state/app_state.hpp"

namespace kv {

namespace {

using i18n::user_error;

// Read after the drawer's lock is held, so "still open" sees a close that
// committed while this sale waited. One row per cart product (the columns
// read_pricing_product reads; no filter on is_active: an inactive product
// already in a cart still sells), each with the same head; one row with null
// product columns when none is found. Foreign keys do not see row-level
// security: the customer's business is checked here, the methods' by naming.
// The cart's products and the customer are held (key share) from here on,
// so a product or customer delete waits for the sale or goes first and the
// sale finds it gone (services/lock_order.hpp).
constexpr const char* kCheckoutReads =
    "WITH buyer AS (\n"
    "  SELECT c.name, " KV_CUSTOMER_HAS_TAX_ID " AS tax_id FROM pos.customers c\n"
    "   WHERE c.id = $4 AND c.organization_id = $1 FOR KEY SHARE\n"
    "), head AS (\n"
    "  SELECT o.settings,\n"
    "         ($3::bigint IS NULL OR EXISTS (SELECT 1 FROM pos.cash_sessions d WHERE d.id = $3 AND d.status = 'OPEN'))\n"
    "           AS drawer_open,\n"
    "         EXISTS (SELECT 1 FROM buyer) AS customer_found,\n"
    "         (SELECT name FROM buyer) AS customer_name,\n"
    "         COALESCE((SELECT tax_id FROM buyer), false) AS customer_tax_id,\n"
    "         (SELECT u.name FROM core.users u WHERE u.id = $5) AS cashier_name,\n"
    "         (SELECT jsonb_agg(jsonb_build_object('id', m.id, 'kind', m.kind, 'name', m.name, 'is_active', m.is_active)\n"
    "                           ORDER BY m.sort, m.name, m.id)\n"
    "            FROM pos.payment_methods m WHERE m.organization_id = $1) AS methods\n"
    "    FROM core.organizations o WHERE o.id = $1\n"
    ")\n"
    "SELECT head.*, p.id, p.name, p.sku, p.price, p.cost, p.tax_rate, p.tax_included, p.track_stock, p.unit,\n"
    "       p.sells_loose, COALESCE(st.quantity, 0) AS on_hand\n"
    "  FROM head\n"
    "  LEFT JOIN (SELECT * FROM pos.products p WHERE p.organization_id = $1 AND p.id = ANY($6::bigint[])\n"
    "              ORDER BY p.id FOR KEY SHARE) p ON true\n"
    "  LEFT JOIN inv.stock st ON st.product_id = p.id AND st.store_id = $2";

// The sale goes in under a stand-in number (minus the backend's process id,
// unique among the transactions in flight and never a real number), which the
// numbering statement replaces. Lines and payments keep the order of their
// arrays; the payments go into the drawer of the user who takes them. No row
// of another command's is locked here (services/lock_order.hpp).
const std::string kWriteSale =
    "WITH sale AS (\n"
    "  INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, ncf, ncf_type, ncf_expires_at,\n"
    "                         customer_id, user_id, status, subtotal, discount_total, tax_total, total,\n"
    "                         paid_total, change_due, due_total, cost_total, note)\n"
    "  VALUES ($1, $2, $3, -pg_backend_pid(), NULL, NULL, NULL, $4, $5, 'COMPLETED', $6, $7, $8, $9, $10, $11, $12,\n"
    "          $13, $14)\n"
    "  RETURNING id, uuid, sold_at\n"
    "), items AS (\n"
    "  INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, sku, quantity, unit_price, list_price,\n"
    "                              is_loose, unit_cost, discount, tax_rate, tax_amount, line_subtotal, line_total, sort)\n"
    "  SELECT $1, sale.id, l.product_id, l.name, l.sku, l.quantity, l.unit_price, l.list_price, l.is_loose,\n"
    "         l.unit_cost, l.discount, l.tax_rate, l.tax_amount, l.line_subtotal, l.line_total, l.sort\n"
    "    FROM sale, ROWS FROM (jsonb_to_recordset($15::jsonb)\n"
    "         AS (product_id bigint, name text, sku text, quantity numeric, unit_price numeric, list_price numeric,\n"
    "             is_loose boolean, unit_cost numeric, discount numeric, tax_rate numeric, tax_amount numeric,\n"
    "             line_subtotal numeric, line_total numeric, sort int)) WITH ORDINALITY AS l\n"
    "   ORDER BY l.ordinality\n"
    "), paid AS (\n" +
    insert_payments_sql({.organization_id = "$1", .sale_id = "sale.id", .rows_json = "$16", .user_id = "$5",
                         .cash_session_id = "$3", .from = "sale"}) +
    "\n)\n"
    "SELECT sale.id, sale.uuid, sale.sold_at FROM sale";

// The store's number (and the NCF, whose range rows lock first inside
// pos.next_ncf) lock their counters until commit, so every other checkout of
// the store waits from here on: this is the last statement before COMMIT.
// Then, in the order every command keeps (services/lock_order.hpp), the
// customer's row, by the raise of the balance for the part left due ($7 is
// NULL when nothing is), and the stock rows in product order, joined to
// `paced` so they lock after both; concurrent sales of one store meet at the
// counter first and then find the stock the previous one left. One movement
// per line with the balance it left; the audit row holds the number, NCF and
// total. No row when no NCF range serves the type.
const std::string kNumberStockAuditTail =
    "), owed AS (\n" +
    add_to_customer_balance_sql({.organization_id = "$1", .customer_id = "$7", .cents = "$8", .from = "n"}) +
    "\n  RETURNING 1\n"
    "), paced AS (\n"
    "  SELECT n.id, (SELECT count(*) FROM owed) AS owed_rows FROM n\n"
    "), " +
    stock_moves_ctes({.organization_id = "$1", .store_id = "$2", .lines_json = "$4", .kind = "'SALE'",
                      .reference_type = "'sale'", .reference_id = "$3", .note = "NULL", .user_id = "$5",
                      .wait_for = "paced"}) +
    ", audited AS (\n" +
    insert_audit_event_sql({.organization_id = "$1", .actor_id = "$5", .verb = "'sale.completed'",
                            .entity_type = "'sale'", .entity_id = "n.id::text", .before = "NULL",
                            .after = "jsonb_build_object('ncf', n.ncf, 'number', n.number, 'total', $6::text)",
                            .context = "NULL", .from = "n"}) +
    "\n)\n"
    "SELECT n.number, n.ncf, n.ncf_expires_at, paced.owed_rows, level.product_id, level.quantity AS balance,\n"
    "       t.quantity AS taken\n"
    "  FROM n JOIN paced ON true LEFT JOIN level ON true LEFT JOIN total t ON t.product_id = level.product_id\n"
    " ORDER BY level.product_id";

const std::string kNumberStockAudit =
    "WITH n AS (\n"
    "  UPDATE pos.sales s SET number = pos.next_sale_number($2) WHERE s.id = $3\n"
    "  RETURNING s.id, s.number, s.ncf, s.ncf_expires_at\n" +
    kNumberStockAuditTail;

const std::string kNumberNcfStockAudit =
    "WITH n AS (\n"
    "  UPDATE pos.sales s\n"
    "     SET number = pos.next_sale_number($2), ncf = f.ncf, ncf_type = $9, ncf_expires_at = f.expires_at\n"
    "    FROM pos.next_ncf($1, $2, $9) f\n"
    "   WHERE s.id = $3 AND f.ncf IS NOT NULL\n"
    "  RETURNING s.id, s.number, s.ncf, s.ncf_expires_at\n" +
    kNumberStockAuditTail;

// ---- what the rules read ---------------------------------------------------------

struct CheckoutReads {
  ProductsById products;
  bool forbid_negative = false;
  bool drawer_open = true;
  bool customer_found = false;
  bool customer_tax_id = false;
  std::optional<std::string> customer_name;
  std::optional<std::string> cashier_name;
  std::vector<PaymentMethodRow> methods;
};

bool forbids_negative_stock(const pqxx::field& settings_text) {
  json stored = settings_text.is_null() ? json() : json::parse(settings_text.c_str(), nullptr, false);
  return !read_business_settings(stored).allow_negative_stock;
}

std::vector<PaymentMethodRow> read_methods(const pqxx::field& methods_text) {
  std::vector<PaymentMethodRow> out;
  if (methods_text.is_null()) return out;
  for (const auto& m : json::parse(methods_text.c_str()))
    out.push_back({m.at("id").get<std::int64_t>(), m.at("kind").get<std::string>(), m.at("name").get<std::string>(),
                   m.at("is_active").get<bool>()});
  return out;
}

Result<CheckoutReads> read_for_checkout(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor) {
  auto rows = db::exec_prepared(tx, "checkout_reads", kCheckoutReads, actor.org_id, actor.store_id,
                                input.cash_session_id, input.customer_id, actor.user_id,
                                db::id_array_text(cart_product_ids(input.lines)));
  if (rows.empty()) return std::unexpected(AppError::internal("el negocio de la sesión no aparece"));
  CheckoutReads out;
  const pqxx::row& head = rows[0];
  out.forbid_negative = forbids_negative_stock(head["settings"]);
  out.drawer_open = head["drawer_open"].as<bool>();
  out.customer_found = head["customer_found"].as<bool>();
  out.customer_tax_id = head["customer_tax_id"].as<bool>();
  out.customer_name = db::optional_text(head["customer_name"]);
  out.cashier_name = db::optional_text(head["cashier_name"]);
  out.methods = read_methods(head["methods"]);
  for (const auto& row : rows) {
    if (row["id"].is_null()) continue;
    PricingProduct p = read_pricing_product(row);
    out.products.emplace(p.id, std::move(p));
  }
  return out;
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

std::string gone_product_name(pqxx::transaction_base& tx, const SaleActor& actor, const CartLine& line) {
  if (!is_blank(line.name)) return trim(*line.name);
  return last_audited_name(tx, actor.org_id, "product", line.product_id)
      .value_or("#" + std::to_string(line.product_id));
}

// A customer this business had, deleted while the till sold to them, is
// refused by name; an id it never had is no customer of the business.
AppError customer_refusal(pqxx::transaction_base& tx, const SaleActor& actor, std::int64_t customer_id) {
  auto name = last_audited_name(tx, actor.org_id, "customer", customer_id);
  if (!name) return user_error(actor.locale, "sales.error_customer_not_found");
  return AppError::user(i18n::t_with(actor.locale, "sales.error_customer_gone", {{"customer", *name}}));
}

// A line whose product left the catalogue (deleted, or never this
// business's) is refused by name rather than dropped from the sale: the name
// the cart showed, else the one the business last gave it.
Result<void> refuse_gone_products(pqxx::transaction_base& tx, const SaleActor& actor,
                                  const std::vector<CartLine>& lines, const Quote& quote) {
  std::vector<bool> priced(lines.size(), false);
  for (const auto& line : quote.lines) priced[static_cast<std::size_t>(line.sort)] = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (priced[i] || lines[i].milli_qty <= 0) continue;
    return std::unexpected(AppError::user(i18n::t_with(actor.locale, "sales.error_product_unavailable",
                                                       {{"product", gone_product_name(tx, actor, lines[i])}})));
  }
  return {};
}

// The receipt type asked for, trimmed; none when blank.
std::optional<std::string> asked_ncf_type(const CommitInput& input) {
  if (is_blank(input.ncf_type)) return std::nullopt;
  return trim(*input.ncf_type);
}

// Refused before any number is drawn: a tax-credit receipt to nobody the
// tax authority can credit.
Result<void> check_receipt_buyer(const CommitInput& input, bool customer_tax_id, std::string_view locale) {
  auto type = asked_ncf_type(input);
  if (!type || !ncf_credits_buyer(*type) || customer_tax_id) return {};
  return std::unexpected(AppError::user(i18n::t_with(locale, "fiscal.error_needs_tax_id", {{"type", *type}})));
}

bool moves_stock(const PricedLine& line) { return line.track_stock && !line.is_loose; }

AppError insufficient_stock(std::string_view locale, const PricedLine& line, std::int64_t stock) {
  return AppError::user(i18n::t_with(locale, "sales.error_insufficient_stock",
                                     {{"product", line.name}, {"stock", thousandths_to_text(stock)}}));
}

const PricedLine& line_of(const Quote& quote, std::int64_t product_id) {
  return *std::find_if(quote.lines.begin(), quote.lines.end(),
                       [&](const PricedLine& l) { return l.product_id == product_id && moves_stock(l); });
}

// Early refusal from the stock the read saw (unlocked), per product; the
// locked stock update decides in the end.
Result<void> precheck_stock(const Quote& quote, std::string_view locale) {
  std::map<std::int64_t, std::int64_t> wanted;
  for (const auto& line : quote.lines)
    if (moves_stock(line)) wanted[line.product_id] += line.milli_qty;
  for (const auto& line : quote.lines)
    if (moves_stock(line) && wanted[line.product_id] > line.on_hand)
      return std::unexpected(insufficient_stock(locale, line, line.on_hand));
  return {};
}

// ---- writing --------------------------------------------------------------------

std::string rate_decimal(double rate) { return std::isfinite(rate) ? fmt::format("{:.2f}", rate) : "0"; }

std::string lines_json(const Quote& quote) {
  json lines = json::array();
  for (const auto& l : quote.lines)
    lines.push_back({{"product_id", l.product_id},
                     {"name", l.name},
                     {"sku", json_or_null(l.sku)},
                     {"quantity", thousandths_to_decimal(l.milli_qty)},
                     {"unit_price", cents_to_decimal(l.unit_price)},
                     {"list_price", cents_to_decimal(l.list_price)},
                     {"is_loose", l.is_loose},
                     {"unit_cost", cents_to_decimal(l.unit_cost)},
                     {"discount", cents_to_decimal(l.discount)},
                     {"tax_rate", rate_decimal(l.tax_rate)},
                     {"tax_amount", cents_to_decimal(l.tax_amount)},
                     {"line_subtotal", cents_to_decimal(l.line_subtotal)},
                     {"line_total", cents_to_decimal(l.line_total)},
                     {"sort", static_cast<int>(l.sort)}});
  return lines.dump();
}

// Stock taken by the sale, in product order then line order.
std::string stock_json(const Quote& quote) {
  std::vector<StockLine> taken;
  for (const auto& line : quote.lines)
    if (moves_stock(line)) taken.push_back({line.product_id, -line.milli_qty, line.unit_cost});
  return stock_lines_json(std::move(taken));
}

Result<SaleRecord> write_sale(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor,
                              const Quote& quote, const PaymentFigures& figures) {
  auto row = db::exec_prepared(tx, "checkout_write_sale", kWriteSale.c_str(), actor.org_id, actor.store_id,
                               input.cash_session_id, input.customer_id, actor.user_id,
                               cents_to_decimal(quote.subtotal), cents_to_decimal(quote.discount),
                               cents_to_decimal(quote.tax), cents_to_decimal(quote.total),
                               cents_to_decimal(figures.paid_total), cents_to_decimal(figures.change_due),
                               cents_to_decimal(figures.due_total), cents_to_decimal(quote.cost),
                               opt_trimmed(input.note), lines_json(quote), payment_rows_json(figures.kept))
                 .at(0);
  SaleRecord sale;
  sale.id = row["id"].as<std::int64_t>();
  sale.uuid = row["uuid"].as<std::string>();
  sale.sold_at = db::local_time_text(row["sold_at"]);
  sale.status = "COMPLETED";
  sale.customer_id = input.customer_id;
  sale.subtotal = quote.subtotal;
  sale.discount_total = quote.discount;
  sale.tax_total = quote.tax;
  sale.total = quote.total;
  sale.paid_total = figures.paid_total;
  sale.change_due = figures.change_due;
  sale.due_total = figures.due_total;
  sale.note = opt_trimmed(input.note);
  return sale;
}

// Draws the numbers, moves the stock and writes the audit row into the sale
// already written. When negative stock is forbidden, the balance the locked
// update answers is the final word: two lines of one product, or two
// checkouts racing for the last unit, cannot take it below zero.
Result<void> finish_sale(pqxx::transaction_base& tx, SaleRecord& sale, const CommitInput& input,
                         const SaleActor& actor, const Quote& quote, bool forbid_negative) {
  std::optional<std::string> type = asked_ncf_type(input);
  std::optional<std::int64_t> owing = sale.due_total > 0 ? input.customer_id : std::nullopt;
  auto drawn = with_pg([&]() -> Result<pqxx::result> {
    std::string stock = stock_json(quote), total = cents_to_decimal(quote.total);
    std::string due = cents_to_decimal(sale.due_total);
    if (!type)
      return db::exec_prepared(tx, "checkout_number_stock_audit", kNumberStockAudit.c_str(), actor.org_id,
                               actor.store_id, sale.id, stock, actor.user_id, total, owing, due);
    return db::exec_prepared(tx, "checkout_number_ncf_stock_audit", kNumberNcfStockAudit.c_str(), actor.org_id,
                             actor.store_id, sale.id, stock, actor.user_id, total, owing, due, *type);
  });
  // The numbering function signals a used-up range as a check violation, and
  // a number too wide for the NCF as out of range: either way none is left.
  if (!drawn && type && (drawn.error().is(DbKind::CheckViolation) || drawn.error().is(DbKind::OutOfRange)))
    return std::unexpected(AppError::user(i18n::t_with(actor.locale, "fiscal.error_range_exhausted", {{"type", *type}})));
  if (!drawn) return std::unexpected(drawn.error());
  const pqxx::result& rows = *drawn;
  if (rows.empty())
    return std::unexpected(AppError::user(i18n::t_with(actor.locale, "fiscal.error_no_sequence", {{"type", *type}})));
  // Foreign keys do not see row-level security: a customer of another
  // business is not raised, and the sale is refused.
  if (owing && rows[0]["owed_rows"].as<int>() != 1) return std::unexpected(customer_refusal(tx, actor, *owing));
  sale.number = rows[0]["number"].as<std::int64_t>();
  sale.ncf = db::optional_text(rows[0]["ncf"]);
  if (sale.ncf) sale.ncf_type = type;
  if (!forbid_negative) return {};
  for (const auto& row : rows) {
    if (row["product_id"].is_null()) continue;
    std::int64_t balance = to_thousandths(row["balance"].c_str());
    if (balance >= 0) continue;
    std::int64_t taken = -to_thousandths(row["taken"].c_str());
    return std::unexpected(
        insufficient_stock(actor.locale, line_of(quote, row["product_id"].as<std::int64_t>()), balance + taken));
  }
  return {};
}

Result<SaleRecord> commit_sale_steps(pqxx::transaction_base& tx, CommitInput input, const SaleActor& actor,
                                     bool drawer_locked) {
  auto reads = read_for_checkout(tx, input, actor);
  if (!reads) return std::unexpected(reads.error());
  // Closed while this sale waited for the drawer's lock: no drawer.
  if (drawer_locked && !reads->drawer_open) input.cash_session_id.reset();
  auto quote = price_read_cart(input.lines, reads->products, input.global_discount_percent, actor.locale);
  if (!quote) return std::unexpected(quote.error());
  if (auto ok = refuse_gone_products(tx, actor, input.lines, *quote); !ok) return std::unexpected(ok.error());
  if (quote->lines.empty()) return std::unexpected(user_error(actor.locale, "sales.error_empty_cart"));
  if (reads->forbid_negative)
    if (auto ok = precheck_stock(*quote, actor.locale); !ok) return std::unexpected(ok.error());

  auto figures = settle_payments(input.payments, quote->total, input.customer_id.has_value(), actor.locale);
  if (!figures) return std::unexpected(figures.error());
  if (input.customer_id && !reads->customer_found)
    return std::unexpected(customer_refusal(tx, actor, *input.customer_id));
  if (auto ok = name_payments(reads->methods, figures->kept, actor.locale); !ok) return std::unexpected(ok.error());
  if (auto ok = check_receipt_buyer(input, reads->customer_tax_id, actor.locale); !ok)
    return std::unexpected(ok.error());

  auto sale = write_sale(tx, input, actor, *quote, *figures);
  if (!sale) return std::unexpected(sale.error());
  sale->customer_name = input.customer_id ? reads->customer_name : std::nullopt;
  sale->cashier_name = reads->cashier_name;
  if (auto ok = finish_sale(tx, *sale, input, actor, *quote, reads->forbid_negative); !ok)
    return std::unexpected(ok.error());
  return sale;
}

}  // namespace

Result<SaleRecord> commit_sale(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor) {
  if (auto ok = check_cart(input.lines, input.global_discount_percent, actor.locale); !ok)
    return std::unexpected(ok.error());
  return with_pg([&] { return commit_sale_steps(tx, input, actor, false); });
}

Result<SaleRecord> checkout_tx(pqxx::transaction_base& tx, CommitInput input, const SaleActor& actor) {
  // Refused before the drawer's lock is taken.
  if (auto ok = check_cart(input.lines, input.global_discount_percent, actor.locale); !ok)
    return std::unexpected(ok.error());
  return with_pg([&]() -> Result<SaleRecord> {
    input.cash_session_id = share_open_drawer(tx, actor.org_id, actor.store_id, actor.user_id);
    return commit_sale_steps(tx, std::move(input), actor, true);
  });
}

}  // namespace kv
