// The one reading of a business's settings object: a key counts only when it
// holds its own JSON type; anything else reads as the default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/business_settings.hpp"

using kv::BusinessSettings;
using kv::json;
using kv::read_business_settings;

namespace {

TEST(BusinessSettings, EachKeyCountsOnlyWithItsOwnType) {
  struct Case {
    const char* stored;
    double tax_rate;
    std::string tax_name;
    std::string receipt_footer;
    std::string receipt_size;
    bool tax_included, fiscal_enabled, low_stock_alerts, allow_negative_stock;
  };
  const std::vector<Case> cases = {
      {"null", 18.0, "ITBIS", "", "80mm", true, false, true, true},
      {"[1, 2]", 18.0, "ITBIS", "", "80mm", true, false, true, true},
      {"{}", 18.0, "ITBIS", "", "80mm", true, false, true, true},
      {R"({"tax_rate": 16, "tax_name": "IVA", "receipt_footer": "Vuelva", "receipt_size": "a4",
           "tax_included": false, "fiscal_enabled": true, "low_stock_alerts": false, "allow_negative_stock": false})",
       16.0, "IVA", "Vuelva", "a4", false, true, false, false},
      {R"({"tax_rate": 0.5, "tax_name": ""})", 0.5, "", "", "80mm", true, false, true, true},
      // Near misses: a number as text, flags as text or numbers, null.
      {R"({"tax_rate": "16", "tax_name": 5, "receipt_footer": null, "receipt_size": 58,
           "tax_included": "false", "fiscal_enabled": 1, "low_stock_alerts": null, "allow_negative_stock": "no"})",
       18.0, "ITBIS", "", "80mm", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const BusinessSettings s = read_business_settings(json::parse(c.stored));
    EXPECT_EQ(s.tax_rate, c.tax_rate);
    EXPECT_EQ(s.tax_name, c.tax_name);
    EXPECT_EQ(s.receipt_footer, c.receipt_footer);
    EXPECT_EQ(s.receipt_size, c.receipt_size);
    EXPECT_EQ(s.tax_included, c.tax_included);
    EXPECT_EQ(s.fiscal_enabled, c.fiscal_enabled);
    EXPECT_EQ(s.low_stock_alerts, c.low_stock_alerts);
    EXPECT_EQ(s.allow_negative_stock, c.allow_negative_stock);
  }
}

// What is written reads back as itself, keys in byte order; a new business
// differs from the defaults only by its greeting and its fiscal choice.
TEST(BusinessSettings, WrittenObjectReadsBackAndNewBusinessesGreet) {
  for (bool fiscal : {false, true}) {
    const BusinessSettings created = kv::new_business_settings(fiscal);
    const json written = kv::to_json(created);
    std::vector<std::string> keys;
    for (const auto& [key, _] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"allow_negative_stock", "fiscal_enabled", "low_stock_alerts",
                                              "receipt_footer", "receipt_size", "tax_included", "tax_name",
                                              "tax_rate"}));
    EXPECT_TRUE(written["tax_rate"].is_number_float());
    EXPECT_EQ(kv::to_json(read_business_settings(written)), written);

    json expected = kv::to_json(BusinessSettings{});
    expected["receipt_footer"] = "¡Gracias por su compra!";
    expected["fiscal_enabled"] = fiscal;
    EXPECT_EQ(written, expected);
  }
  EXPECT_EQ(kv::business_defaults_json(),
            (json{{"currency", "DOP"}, {"settings", kv::to_json(BusinessSettings{})}}));
}

}  // namespace
