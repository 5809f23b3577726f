/*
 * Loads one sale with everything a receipt prints, and turns it into JSON. load_sale_detail runs
 * three queries in order on the caller's transaction. First comes the sale joined with its
 * customer, cashier and store, filtered by business so that another business's sale id finds
 * nothing. Then come its lines, then its payments. The row readers fill the structs with money as
 * cents and quantities as thousandths. The to_json overloads and loaded_sale_json write them back
 * out, with lines and payments as arrays in query order.
 */
#include "services/sale_detail.hpp"


#include <fmt/format.h>

#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "money/money.hpp"

namespace kv {

namespace {

// The store join is inner, so a sale with no matching store row reads as no sale. Customer and
// cashier are left joins, so their columns come back null when absent.
constexpr const char* kSelectSaleDetail =
    "SELECT s.*, c.name AS customer_name, c.doc_type, c.doc_number, c.phone AS customer_phone,"
    " c.address AS customer_address,\n"
    "u.name AS cashier_name, st.name AS store_name, st.address AS store_address, st.phone AS store_phone\n"
    "FROM pos.sales s\n"
    "LEFT JOIN pos.customers c ON c.id = s.customer_id\n"
    "LEFT JOIN core.users u ON u.id = s.user_id\n"
    "JOIN core.stores st ON st.id = s.store_id\n"
    "WHERE s.id = $1 AND s.organization_id = $2";

// The left join keeps lines whose product was deleted, with a null unit. Lines follow their stored
// sort, with ties broken by id.
constexpr const char* kSelectItems =
    "SELECT si.*, p.unit FROM pos.sale_items si LEFT JOIN pos.products p ON p.id = si.product_id\n"
    "WHERE si.sale_id = $1 ORDER BY si.sort, si.id";
constexpr const char* kSelectPayments = "SELECT * FROM pos.payments WHERE sale_id = $1 ORDER BY id";

// A date column ("2026-12-31") as the receipt prints it; no time zone applies.
std::optional<std::string> optional_date(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  std::string_view text = f.c_str();
  // Only text shaped as "YYYY-MM-DD" is rearranged, so "2026-12-31" becomes "31/12/2026". Any
  // other text is returned unchanged rather than dropped.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::string(text);
  return fmt::format("{}/{}/{}", text.substr(8, 2), text.substr(5, 2), text.substr(0, 4));
}

SaleItem read_item(const pqxx::row& row) {
  SaleItem item;
  item.id = row["id"].as<std::int64_t>();
  item.product_id = db::optional_id(row["product_id"]);
  item.name = row["name"].as<std::string>();
  item.sku = db::optional_text(row["sku"]);
  item.unit = db::optional_text(row["unit"]);
  // Quantity and money columns are handed to the converters as text, not through a numeric
  // conversion of the driver.
  item.milli_qty = to_thousandths(row["quantity"].c_str());
  item.unit_price = to_cents(row["unit_price"].c_str());
  item.list_price = db::optional_cents(row["list_price"]);
  item.is_loose = row["is_loose"].as<bool>();
  item.discount = to_cents(row["discount"].c_str());
  // The tax rate is the only numeric column of a line kept as a double.
  item.tax_rate = decimal_to_double(row["tax_rate"].c_str());
  item.tax_amount = to_cents(row["tax_amount"].c_str());
  item.line_subtotal = to_cents(row["line_subtotal"].c_str());
  item.line_total = to_cents(row["line_total"].c_str());
  return item;
}

SalePayment read_payment(const pqxx::row& row) {
  SalePayment p;
  p.id = row["id"].as<std::int64_t>();
  p.kind = row["kind"].as<std::string>();
  p.label = row["label"].as<std::string>();
  p.amount = to_cents(row["amount"].c_str());
  p.tendered = db::optional_cents(row["tendered"]);
  p.reference = db::optional_text(row["reference"]);
  // A payment with no received_at gets an empty string, so its JSON field is never null.
  p.received_at = db::optional_local_time(row["received_at"]).value_or("");
  return p;
}

LoadedSale read_sale(const pqxx::row& row) {
  LoadedSale s;
  // read_sale_record reads the columns shared with SALE_SELECT. The rest read the extra columns
  // only kSelectSaleDetail selects, so this reader works only on that query's rows.
  s.record = read_sale_record(row);
  s.user_id = row["user_id"].as<std::int64_t>();
  s.store_name = row["store_name"].as<std::string>();
  s.store_address = db::optional_text(row["store_address"]);
  s.store_phone = db::optional_text(row["store_phone"]);
  s.customer_doc_type = db::optional_text(row["doc_type"]);
  s.customer_doc_number = db::optional_text(row["doc_number"]);
  s.customer_phone = db::optional_text(row["customer_phone"]);
  s.customer_address = db::optional_text(row["customer_address"]);
  s.ncf_expires_at = optional_date(row["ncf_expires_at"]);
  s.voided_at = db::optional_local_time(row["voided_at"]);
  s.void_reason = db::optional_text(row["void_reason"]);
  s.cost_total = to_cents(row["cost_total"].c_str());
  return s;
}

}  // namespace

Result<std::optional<LoadedSale>> load_sale_detail(pqxx::transaction_base& tx, std::int64_t org_id,
                                                   std::int64_t sale_id) {
  return with_pg([&]() -> Result<std::optional<LoadedSale>> {
    auto rows = tx.exec_params(kSelectSaleDetail, sale_id, org_id);
    // An unknown sale, or one of another business, is a success with no value rather than an
    // error. The line and payment queries then never run.
    if (rows.empty()) return std::optional<LoadedSale>{};
    LoadedSale sale = read_sale(rows[0]);
    // Lines and payments are read on the same transaction, after the sale row, and are appended in
    // the order their queries return them.
    for (const auto& row : tx.exec_params(kSelectItems, sale_id)) sale.items.push_back(read_item(row));
    for (const auto& row : tx.exec_params(kSelectPayments, sale_id)) sale.payments.push_back(read_payment(row));
    return std::optional<LoadedSale>{std::move(sale)};
  });
}

json to_json(const SaleItem& item) {
  json out = json::object();
  out["id"] = item.id;
  out["product_id"] = json_or_null(item.product_id);
  out["name"] = item.name;
  out["sku"] = json_or_null(item.sku);
  out["unit"] = json_or_null(item.unit);
  out["milli_qty"] = item.milli_qty;
  // The same quantity goes out twice: as raw thousandths for arithmetic and as text for display.
  out["quantity"] = thousandths_to_text(item.milli_qty);
  out["unit_price"] = item.unit_price;
  out["list_price"] = json_or_null(item.list_price);
  out["is_loose"] = item.is_loose;
  out["discount"] = item.discount;
  out["tax_rate"] = item.tax_rate;
  out["tax_amount"] = item.tax_amount;
  out["line_subtotal"] = item.line_subtotal;
  out["line_total"] = item.line_total;
  return out;
}

json to_json(const SalePayment& p) {
  json out = json::object();
  out["id"] = p.id;
  out["kind"] = p.kind;
  out["label"] = p.label;
  out["amount"] = p.amount;
  out["tendered"] = json_or_null(p.tendered);
  out["reference"] = json_or_null(p.reference);
  out["received_at"] = p.received_at;
  return out;
}

json loaded_sale_json(const LoadedSale& s, bool show_cost) {
  // Detail keys are added onto the record's object, so a detail key named like a record key would
  // replace it.
  json out = to_json(s.record);
  out["store_name"] = s.store_name;
  out["store_address"] = json_or_null(s.store_address);
  out["store_phone"] = json_or_null(s.store_phone);
  out["customer_doc_type"] = json_or_null(s.customer_doc_type);
  out["customer_doc_number"] = json_or_null(s.customer_doc_number);
  out["customer_phone"] = json_or_null(s.customer_phone);
  out["customer_address"] = json_or_null(s.customer_address);
  out["ncf_expires_at"] = json_or_null(s.ncf_expires_at);
  out["voided_at"] = json_or_null(s.voided_at);
  out["void_reason"] = json_or_null(s.void_reason);
  out["cost_total"] = show_cost ? json(s.cost_total) : json(nullptr);
  json items = json::array();
  for (const auto& item : s.items) items.push_back(to_json(item));
  out["items"] = std::move(items);
  json payments = json::array();
  for (const auto& p : s.payments) payments.push_back(to_json(p));
  out["payments"] = std::move(payments);
  return out;
}

}  // namespace kv
