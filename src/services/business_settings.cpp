/*
 * Turns a business's stored settings JSON into a typed BusinessSettings and back, and builds the
 * starting values for new businesses. Reading starts from the struct's defaults and replaces a
 * field only when the stored key has the expected JSON type, so a missing or mistyped key never
 * fails the read. to_json writes all eight fields, and business_defaults_json pairs the default
 * settings with the default currency.
 */
#include "services/business_settings.hpp"

namespace kv {
namespace {

constexpr const char* kNewBusinessFooter = "¡Gracias por su compra!";

// Leaves out untouched when the key is absent or not a string, so the field keeps its default.
void read_text(const json& stored, const char* key, std::string& out) {
  auto found = stored.find(key);
  if (found != stored.end() && found->is_string()) out = found->get<std::string>();
}

void read_flag(const json& stored, const char* key, bool& out) {
  auto found = stored.find(key);
  if (found != stored.end() && found->is_boolean()) out = found->get<bool>();
}

}  // namespace

BusinessSettings read_business_settings(const json& stored) {
  BusinessSettings s;
  if (!stored.is_object()) return s;
  auto rate = stored.find("tax_rate");
  // Any JSON number, integer or float, is accepted as the rate; a string such as "18" is ignored
  // and the default of 18.0 is kept.
  if (rate != stored.end() && rate->is_number()) s.tax_rate = rate->get<double>();
  read_flag(stored, "tax_included", s.tax_included);
  read_text(stored, "tax_name", s.tax_name);
  read_flag(stored, "fiscal_enabled", s.fiscal_enabled);
  read_flag(stored, "low_stock_alerts", s.low_stock_alerts);
  read_text(stored, "receipt_footer", s.receipt_footer);
  read_text(stored, "receipt_size", s.receipt_size);
  read_flag(stored, "allow_negative_stock", s.allow_negative_stock);
  return s;
}

json to_json(const BusinessSettings& s) {
  json out = json::object();
  out["allow_negative_stock"] = s.allow_negative_stock;
  out["fiscal_enabled"] = s.fiscal_enabled;
  out["low_stock_alerts"] = s.low_stock_alerts;
  out["receipt_footer"] = s.receipt_footer;
  out["receipt_size"] = s.receipt_size;
  out["tax_included"] = s.tax_included;
  out["tax_name"] = s.tax_name;
  out["tax_rate"] = s.tax_rate;
  return out;
}

BusinessSettings new_business_settings(bool fiscal_enabled) {
  BusinessSettings s;
  s.fiscal_enabled = fiscal_enabled;
  s.receipt_footer = kNewBusinessFooter;
  return s;
}

json business_defaults_json() {
  json out = json::object();
  out["currency"] = kDefaultCurrency;
  out["settings"] = to_json(BusinessSettings{});
  return out;
}

}  // namespace kv
