#pragma once
// A business's settings object (`settings` of core.organizations, carried in
// the Session): its one typed reading, with the value each key takes when the
// business has not stored it. Every reader of the settings goes through here.
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace kv {

struct BusinessSettings {
  double tax_rate = 18.0;  // percent; also the rate of a new product
  bool tax_included = true;
  std::string tax_name = "ITBIS";
  bool fiscal_enabled = false;
  bool low_stock_alerts = true;
  std::string receipt_footer;
  std::string receipt_size = "80mm";
  bool allow_negative_stock = true;  // checkout checks stock only when this is false
};

// The business's currency (a column of its own) when none is chosen.
inline constexpr std::string_view kDefaultCurrency = "DOP";

// Key by key, the stored value when it has the key's JSON type (any number
// for the rate); the default otherwise, and for all keys when `stored` is not
// an object.
BusinessSettings read_business_settings(const json& stored);

// The eight keys, in byte order.
json to_json(const BusinessSettings& settings);

// What a new business starts with: the defaults, with a greeting on the receipt.
BusinessSettings new_business_settings(bool fiscal_enabled);

// What the screens show for what a business has not stored: the currency and
// the settings object of defaults, shaped as the business record.
json business_defaults_json();

}  // namespace kv
