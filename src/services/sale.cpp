#include "services/sale.hpp"

#include <algorithm>

#include "db/pqxx_optional.hpp"
#include "db/values.hpp"
#include "money/money.hpp"
#include "state/app_state.hpp"

namespace kv {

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

}  // namespace kv
