#include "services/sale.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <pqxx/except>

#include "db/prepared.hpp"
#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "i18n/catalogues.hpp"
#include "money/money.hpp"
#include "money/text.hpp"
#include "services/audit.hpp"
#include "services/business_settings.hpp"
#include "services/cash_session.hpp"
#include "services/customer_balance.hpp"
#include "services/inventory.hpp"
#include "state/app_state.hpp"

namespace kv {

namespace {

constexpr const char* kSelectSettings = "SELECT settings FROM core.organizations WHERE id = $1";

// Foreign keys do not see row-level security: ownership is checked here.
constexpr const char* kCustomerOfBusiness = "SELECT 1 FROM pos.customers WHERE id = $1 AND organization_id = $2";

// The store's sale number and the NCF lock their counter rows until commit,
// so every other checkout of the store waits from the moment they are drawn.
// They are therefore drawn as late as they can be, in one statement, once the
// sale, its lines and payments are in: the sale goes in under a stand-in
// number (minus the backend's process id, unique among the transactions in
// flight and never a real number), which this statement replaces. A sale
// rolled back still gives its numbers back.
constexpr const char* kDrawSaleNumber =
    "UPDATE pos.sales SET number = pos.next_sale_number($2) WHERE id = $1 RETURNING number";
constexpr const char* kDrawSaleNumberAndNcf =
    "UPDATE pos.sales s\n"
    "   SET number = pos.next_sale_number($2), ncf = n.ncf, ncf_type = $4, ncf_expires_at = n.expires_at\n"
    "  FROM pos.next_ncf($3, $2, $4) n\n"
    " WHERE s.id = $1 AND n.ncf IS NOT NULL\n"
    "RETURNING s.number, s.ncf, s.ncf_expires_at";

constexpr const char* kInsertSale =
    "INSERT INTO pos.sales (organization_id, store_id, cash_session_id, number, ncf, ncf_type, ncf_expires_at,\n"
    "                       customer_id, user_id, status, subtotal, discount_total, tax_total, total,\n"
    "                       paid_total, change_due, due_total, cost_total, note)\n"
    "VALUES ($1, $2, $3, -pg_backend_pid(), NULL, NULL, NULL, $4, $5, 'COMPLETED', $6, $7, $8, $9, $10, $11, $12,\n"
    "        $13, $14)\n"
    "RETURNING id";

// Lines and movements each go in with one statement whatever their
// number, in the order of the given array.
constexpr const char* kInsertSaleItems =
    "INSERT INTO pos.sale_items (organization_id, sale_id, product_id, name, sku, quantity, unit_price, list_price,\n"
    "                            is_loose, unit_cost, discount, tax_rate, tax_amount, line_subtotal, line_total, sort)\n"
    "SELECT $1, $2, l.product_id, l.name, l.sku, l.quantity, l.unit_price, l.list_price, l.is_loose, l.unit_cost,\n"
    "       l.discount, l.tax_rate, l.tax_amount, l.line_subtotal, l.line_total, l.sort\n"
    "  FROM ROWS FROM (jsonb_to_recordset($3::jsonb)\n"
    "       AS (product_id bigint, name text, sku text, quantity numeric, unit_price numeric, list_price numeric,\n"
    "           is_loose boolean, unit_cost numeric, discount numeric, tax_rate numeric, tax_amount numeric,\n"
    "           line_subtotal numeric, line_total numeric, sort int)) WITH ORDINALITY AS l\n"
    " ORDER BY l.ordinality";

// One row per product (the caller guarantees it), taken in product order so
// two checkouts never wait for each other in a circle; each movement records
// the balance its stock update answered.
constexpr const char* kMoveSaleStock =
    "WITH l AS (\n"
    "  SELECT * FROM jsonb_to_recordset($3::jsonb) AS (product_id bigint, quantity numeric, unit_cost numeric)\n"
    "), level AS (\n"
    "  INSERT INTO inv.stock (organization_id, store_id, product_id, quantity, updated_at)\n"
    "  SELECT $1, $2, l.product_id, l.quantity, now() FROM l ORDER BY l.product_id\n"
    "  ON CONFLICT (store_id, product_id) DO UPDATE\n"
    "     SET quantity = inv.stock.quantity + EXCLUDED.quantity, updated_at = now()\n"
    "  RETURNING product_id, quantity\n"
    ")\n"
    "INSERT INTO inv.movements (organization_id, store_id, product_id, kind, quantity, balance_after,\n"
    "                           unit_cost, reference_type, reference_id, note, user_id)\n"
    "SELECT $1, $2, l.product_id, 'SALE', l.quantity, level.quantity, l.unit_cost, 'sale', $4, NULL, $5\n"
    "  FROM l JOIN level ON level.product_id = l.product_id\n"
    " ORDER BY l.product_id\n"
    "RETURNING product_id, balance_after";

using i18n::user_error;

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// ---- reading the settings --------------------------------------------------

bool forbids_negative_stock(pqxx::transaction_base& tx, std::int64_t org_id) {
  auto row = db::exec_prepared(tx, "sale_settings", kSelectSettings, org_id).at(0);
  return !read_business_settings(json::parse(row[0].c_str(), nullptr, false)).allow_negative_stock;
}

bool moves_stock(const PricedLine& line) { return line.track_stock && !line.is_loose; }

AppError insufficient_stock(std::string_view locale, const PricedLine& line, std::int64_t stock) {
  return AppError::user(i18n::t_with(locale, "sales.error_insufficient_stock",
                                     {{"product", line.name}, {"stock", thousandths_to_text(stock)}}));
}

// Early refusal from the stock the pricing read (unlocked), per product; the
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

// A line whose product left the catalogue (deleted, or never this
// business's) is refused by name rather than dropped from the sale.
Result<void> refuse_gone_products(const std::vector<CartLine>& lines, const Quote& quote, std::string_view locale) {
  std::vector<bool> priced(lines.size(), false);
  for (const auto& line : quote.lines) priced[static_cast<std::size_t>(line.sort)] = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (priced[i] || lines[i].milli_qty <= 0) continue;
    std::string name = is_blank(lines[i].name) ? "#" + std::to_string(lines[i].product_id) : trim(*lines[i].name);
    return std::unexpected(AppError::user(i18n::t_with(locale, "sales.error_product_unavailable", {{"product", name}})));
  }
  return {};
}

// ---- ownership of the referenced rows ---------------------------------------

Result<void> check_customer(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor) {
  if (input.customer_id &&
      db::exec_prepared(tx, "sale_customer_of_business", kCustomerOfBusiness, *input.customer_id, actor.org_id)
          .empty())
    return std::unexpected(user_error(actor.locale, "sales.error_customer_not_found"));
  return {};
}

// ---- numbers ------------------------------------------------------------------

struct FiscalNumber {
  std::optional<std::string> ncf;
  std::optional<std::string> type;
  std::optional<std::string> expires_at;
};

// Draws the store's next sale number, and the NCF when one is asked for, into
// the sale already written; answers the number.
Result<std::int64_t> draw_numbers(pqxx::transaction_base& tx, std::int64_t sale_id, const SaleActor& actor,
                                  const std::optional<std::string>& requested, FiscalNumber& fiscal) {
  if (is_blank(requested))
    return db::exec_prepared(tx, "sale_draw_number", kDrawSaleNumber, sale_id, actor.store_id)
        .at(0)[0]
        .as<std::int64_t>();
  std::string type = trim(*requested);
  auto drawn = with_pg([&]() -> Result<pqxx::result> {
    return db::exec_prepared(tx, "sale_draw_number_ncf", kDrawSaleNumberAndNcf, sale_id, actor.store_id,
                             actor.org_id, type);
  });
  // The numbering function signals a used-up range as a check violation, and
  // a number too wide for the NCF as out of range: either way none is left.
  if (!drawn && (drawn.error().is(DbKind::CheckViolation) || drawn.error().is(DbKind::OutOfRange)))
    return std::unexpected(AppError::user(i18n::t_with(actor.locale, "fiscal.error_range_exhausted", {{"type", type}})));
  if (!drawn) return std::unexpected(drawn.error());
  const pqxx::result& rows = *drawn;
  if (rows.empty())
    return std::unexpected(AppError::user(i18n::t_with(actor.locale, "fiscal.error_no_sequence", {{"type", type}})));
  fiscal = FiscalNumber{rows[0]["ncf"].as<std::string>(), type, db::optional_text(rows[0]["ncf_expires_at"])};
  return rows[0]["number"].as<std::int64_t>();
}

// ---- writing --------------------------------------------------------------------

std::int64_t insert_sale(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor,
                         const Quote& quote, const PaymentFigures& figures) {
  auto rows = db::exec_prepared(tx, "sale_insert", kInsertSale, actor.org_id, actor.store_id, input.cash_session_id,
                                input.customer_id, actor.user_id, cents_to_decimal(quote.subtotal),
                                cents_to_decimal(quote.discount), cents_to_decimal(quote.tax),
                                cents_to_decimal(quote.total), cents_to_decimal(figures.paid_total),
                                cents_to_decimal(figures.change_due), cents_to_decimal(figures.due_total),
                                cents_to_decimal(quote.cost), opt_trimmed(input.note));
  return rows.at(0)[0].as<std::int64_t>();
}

std::string rate_decimal(double rate) { return std::isfinite(rate) ? fmt::format("{:.2f}", rate) : "0"; }

void insert_items(pqxx::transaction_base& tx, std::int64_t sale_id, const Quote& quote, const SaleActor& actor) {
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
  db::exec_prepared(tx, "sale_insert_items", kInsertSaleItems, actor.org_id, sale_id, lines.dump());
}

// Stock rows are locked in product order, so two checkouts never wait for
// each other in a circle. When negative stock is forbidden, the balance the
// locked update answers is the final word: two lines of one product, or two
// checkouts racing for the last unit, cannot take it below zero.
Result<void> move_stock(pqxx::transaction_base& tx, std::int64_t sale_id, const Quote& quote, const SaleActor& actor,
                        bool forbid_negative) {
  std::vector<const PricedLine*> moving;
  for (const auto& line : quote.lines)
    if (moves_stock(line)) moving.push_back(&line);
  std::stable_sort(moving.begin(), moving.end(),
                   [](const PricedLine* a, const PricedLine* b) { return a->product_id < b->product_id; });
  bool one_line_per_product =
      std::adjacent_find(moving.begin(), moving.end(), [](const PricedLine* a, const PricedLine* b) {
        return a->product_id == b->product_id;
      }) == moving.end();
  if (one_line_per_product) {
    if (moving.empty()) return {};
    json rows = json::array();
    for (const PricedLine* line : moving)
      rows.push_back({{"product_id", line->product_id},
                      {"quantity", thousandths_to_decimal(-line->milli_qty)},
                      {"unit_cost", cents_to_decimal(line->unit_cost)}});
    auto moved = db::exec_prepared(tx, "sale_move_stock", kMoveSaleStock, actor.org_id, actor.store_id, rows.dump(),
                                   sale_id, actor.user_id);
    if (!forbid_negative) return {};
    for (const auto& row : moved) {
      std::int64_t balance = to_thousandths(row["balance_after"].c_str());
      if (balance >= 0) continue;
      auto product_id = row["product_id"].as<std::int64_t>();
      auto line = std::find_if(moving.begin(), moving.end(),
                               [&](const PricedLine* l) { return l->product_id == product_id; });
      return std::unexpected(insufficient_stock(actor.locale, **line, balance + (*line)->milli_qty));
    }
    return {};
  }
  // Two lines of one product: one movement each, one after the other.
  std::map<std::int64_t, std::int64_t> taken;
  for (const PricedLine* line : moving) {
    auto balance = apply_movement(tx, StockMovement{actor.org_id, actor.store_id, line->product_id, -line->milli_qty,
                                                    "SALE", line->unit_cost, "sale", sale_id, std::nullopt,
                                                    actor.user_id});
    if (!balance) return std::unexpected(balance.error());
    std::int64_t before_sale = *balance + (taken[line->product_id] += line->milli_qty);
    if (forbid_negative && *balance < 0) return std::unexpected(insufficient_stock(actor.locale, *line, before_sale));
  }
  return {};
}

Result<void> raise_customer_balance(pqxx::transaction_base& tx, const CommitInput& input,
                                    const PaymentFigures& figures, const SaleActor& actor) {
  if (figures.due_total <= 0 || !input.customer_id) return {};
  if (!add_to_customer_balance(tx, actor.org_id, *input.customer_id, figures.due_total))
    return std::unexpected(user_error(actor.locale, "sales.error_customer_not_found"));
  return {};
}

Result<void> audit_sale(pqxx::transaction_base& tx, std::int64_t sale_id, std::int64_t number,
                        const FiscalNumber& fiscal, std::int64_t total, const SaleActor& actor) {
  json after = json::object();
  after["ncf"] = json_or_null(fiscal.ncf);
  after["number"] = number;
  after["total"] = cents_to_decimal(total);
  return audit_event_tx(tx, AuditEvent{actor.org_id, actor.user_id, "sale.completed", "sale", std::to_string(sale_id),
                                       std::nullopt, std::move(after), std::nullopt});
}

Result<SaleRecord> read_back(pqxx::transaction_base& tx, std::int64_t sale_id, std::int64_t org_id) {
  static const std::string kReadBack = std::string(SALE_SELECT) + " WHERE s.id = $1 AND s.organization_id = $2";
  auto rows = db::exec_prepared(tx, "sale_read_back", kReadBack.c_str(), sale_id, org_id);
  if (rows.empty()) return std::unexpected(AppError::internal("venta recién creada no aparece"));
  return read_sale_record(rows[0]);
}

Result<SaleRecord> commit_sale_steps(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor) {
  auto quote = price_lines(tx, input.lines, actor.org_id, actor.store_id, input.global_discount_percent, actor.locale);
  if (!quote) return std::unexpected(quote.error());
  if (auto ok = refuse_gone_products(input.lines, *quote, actor.locale); !ok) return std::unexpected(ok.error());
  if (quote->lines.empty()) return std::unexpected(user_error(actor.locale, "sales.error_empty_cart"));

  bool forbid_negative = forbids_negative_stock(tx, actor.org_id);
  if (forbid_negative)
    if (auto ok = precheck_stock(*quote, actor.locale); !ok) return std::unexpected(ok.error());

  auto figures = settle_payments(input.payments, quote->total, input.customer_id.has_value(), actor.locale);
  if (!figures) return std::unexpected(figures.error());
  if (auto ok = check_customer(tx, input, actor); !ok) return std::unexpected(ok.error());
  if (auto ok = name_payments(tx, actor.org_id, figures->kept, actor.locale); !ok) return std::unexpected(ok.error());

  std::int64_t sale_id = insert_sale(tx, input, actor, *quote, *figures);
  insert_items(tx, sale_id, *quote, actor);
  insert_payments(tx, actor.org_id, sale_id, PaymentTaker{actor.user_id, input.cash_session_id}, figures->kept);
  if (auto ok = raise_customer_balance(tx, input, *figures, actor); !ok) return std::unexpected(ok.error());

  // From here on the store's other checkouts wait for this commit. The
  // stock rows come after the counter, so concurrent sales of one store meet
  // at the counter first and then find the stock the previous one left.
  FiscalNumber fiscal;
  auto number = draw_numbers(tx, sale_id, actor, input.ncf_type, fiscal);
  if (!number) return std::unexpected(number.error());
  if (auto ok = move_stock(tx, sale_id, *quote, actor, forbid_negative); !ok) return std::unexpected(ok.error());
  if (auto ok = audit_sale(tx, sale_id, *number, fiscal, quote->total, actor); !ok) return std::unexpected(ok.error());
  return read_back(tx, sale_id, actor.org_id);
}

}  // namespace

SaleActor actor_of(const Session& session) {
  return SaleActor{session.locale, session.org_id, session.store_id, session.user_id};
}

// ---- the shared sale record ---------------------------------------------------

SaleRecord read_sale_record(const pqxx::row& row) {
  SaleRecord s;
  s.id = row["id"].as<std::int64_t>();
  s.uuid = row["uuid"].as<std::string>();
  s.number = row["number"].as<std::int64_t>();
  s.ncf = db::optional_text(row["ncf"]);
  s.ncf_type = db::optional_text(row["ncf_type"]);
  s.status = row["status"].as<std::string>();
  s.customer_id = db::optional_id(row["customer_id"]);
  s.customer_name = db::optional_text(row["customer_name"]);
  s.cashier_name = db::optional_text(row["cashier_name"]);
  s.subtotal = to_cents(row["subtotal"].c_str());
  s.discount_total = to_cents(row["discount_total"].c_str());
  s.tax_total = to_cents(row["tax_total"].c_str());
  s.total = to_cents(row["total"].c_str());
  s.paid_total = to_cents(row["paid_total"].c_str());
  s.change_due = to_cents(row["change_due"].c_str());
  s.due_total = to_cents(row["due_total"].c_str());
  s.sold_at = db::local_time_text(row["sold_at"]);
  s.note = db::optional_text(row["note"]);
  return s;
}

json to_json(const SaleRecord& s) {
  json out = json::object();
  out["id"] = s.id;
  out["uuid"] = s.uuid;
  out["number"] = s.number;
  out["ncf"] = json_or_null(s.ncf);
  out["ncf_type"] = json_or_null(s.ncf_type);
  out["status"] = s.status;
  out["customer_id"] = json_or_null(s.customer_id);
  out["customer_name"] = json_or_null(s.customer_name);
  out["cashier_name"] = json_or_null(s.cashier_name);
  out["subtotal"] = s.subtotal;
  out["discount_total"] = s.discount_total;
  out["tax_total"] = s.tax_total;
  out["total"] = s.total;
  out["paid_total"] = s.paid_total;
  out["change_due"] = s.change_due;
  out["due_total"] = s.due_total;
  out["sold_at"] = s.sold_at;
  out["note"] = json_or_null(s.note);
  return out;
}

json sale_row_json(const pqxx::row& row) { return to_json(read_sale_record(row)); }

Result<SaleRecord> commit_sale(pqxx::transaction_base& tx, const CommitInput& input, const SaleActor& actor) {
  return with_pg([&] { return commit_sale_steps(tx, input, actor); });
}

Result<SaleRecord> checkout_tx(pqxx::transaction_base& tx, CommitInput input, const SaleActor& actor) {
  // Refused before the cash session's lock is taken.
  if (auto ok = check_cart(input.lines, input.global_discount_percent, actor.locale); !ok)
    return std::unexpected(ok.error());
  return with_pg([&]() -> Result<SaleRecord> {
    input.cash_session_id =
        find_open_cash_session(tx, actor.org_id, actor.store_id, actor.user_id, CashSessionLock::Share);
    return commit_sale_steps(tx, input, actor);
  });
}

}  // namespace kv
