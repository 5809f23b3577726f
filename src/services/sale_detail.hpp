#pragma once
// A sale as a receipt or an invoice prints it: the record, its store and
// customer, its lines and payments. Read on one connection, without locks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"
#include "services/sale.hpp"

namespace kv {

// One line as sold (the snapshot taken at checkout).
struct SaleItem {
  std::int64_t id = 0;
  std::optional<std::int64_t> product_id;  // none once the product is deleted
  std::string name;
  std::optional<std::string> sku;
  std::optional<std::string> unit;  // the product's unit; none once the product is deleted
  std::int64_t milli_qty = 0;
  std::int64_t unit_price = 0;
  std::optional<std::int64_t> list_price;
  bool is_loose = false;
  std::int64_t discount = 0;
  double tax_rate = 0.0;
  std::int64_t tax_amount = 0;
  std::int64_t line_subtotal = 0;
  std::int64_t line_total = 0;
};

// One payment of the sale: checkout's first, then settlements.
struct SalePayment {
  std::int64_t id = 0;
  std::string kind;
  std::string label;
  std::int64_t amount = 0;
  std::optional<std::int64_t> tendered;
  std::optional<std::string> reference;
  std::string received_at;  // local time, "%d/%m/%Y %H:%M"
};

struct LoadedSale {
  SaleRecord record;
  std::int64_t user_id = 0;  // who made the sale
  std::string store_name;
  std::optional<std::string> store_address;
  std::optional<std::string> store_phone;
  std::optional<std::string> customer_doc_type;
  std::optional<std::string> customer_doc_number;
  std::optional<std::string> customer_phone;
  std::optional<std::string> customer_address;
  std::optional<std::string> ncf_expires_at;  // "%d/%m/%Y"
  std::optional<std::string> voided_at;       // local time
  std::optional<std::string> void_reason;
  std::int64_t cost_total = 0;
  std::vector<SaleItem> items;
  std::vector<SalePayment> payments;
};

// The sale of the business, or none when it has no such sale.
Result<std::optional<LoadedSale>> load_sale_detail(pqxx::transaction_base& tx, std::int64_t org_id,
                                                   std::int64_t sale_id);

json to_json(const SaleItem& item);
json to_json(const SalePayment& payment);
// The record's keys, then `store_name` to `payments`; the cost is null
// unless `show_cost`.
json loaded_sale_json(const LoadedSale& sale, bool show_cost);

}  // namespace kv
