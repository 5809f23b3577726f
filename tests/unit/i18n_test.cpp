/*
 * Checks the translation catalogues. The Spanish and English catalogues must hold the same set of
 * dotted keys. A lookup in another language falls back to Spanish, and a missing key falls back to
 * the key itself. Placeholders are replaced wherever they occur, and the NCF type list comes back
 * in code order.
 */
#include <gtest/gtest.h>

#include <set>

#include "i18n/catalogues.hpp"

using namespace kv;
using namespace kv::i18n;

namespace {
// Flattens nested objects into dotted paths of their leaves only. For {"a":{"b":1}} it gives
// "a.b", not "a".
void collect_keys(const json& node, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [key, value] : node.items()) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) collect_keys(value, path, out);
    else out.insert(path);
  }
}
}  // namespace

TEST(Catalogues, BothLanguagesHoldTheSameKeys) {
  std::set<std::string> es, en;
  collect_keys(*catalogue("es"), "", es);
  collect_keys(*catalogue("en"), "", en);
  // Without this check, two empty sets would compare equal and the test would pass with no
  // catalogues at all.
  EXPECT_FALSE(es.empty());
  EXPECT_EQ(es, en);
}

// "fr" has no catalogue and gets the Spanish text. Unknown, empty and malformed keys come back
// unchanged, as does "inventory.kinds", which does not resolve to a text.
TEST(Catalogues, LookupFallsBackToSpanishThenTheKey) {
  struct Case { const char* lang; const char* key; const char* text; };
  for (auto c : {Case{"en", "sales.error_empty_cart", "Add at least one product to the cart."},
                 {"fr", "sales.error_empty_cart", "Agrega al menos un producto al carrito."},
                 {"es", "no.such.key", "no.such.key"},
                 {"es", "inventory.kinds", "inventory.kinds"},
                 {"es", "", ""},
                 {"es", "sales..x", "sales..x"},
                 {"en", "common.forbidden", "Not allowed"},
                 {"es", "common.forbidden", "Sin permiso"}})
    EXPECT_EQ(t(c.lang, c.key), c.text) << c.lang << " " << c.key;
}

// "x :a y :a :b" is not a key, so it serves as its own template before substitution.
TEST(Catalogues, PlaceholdersAreReplacedInOrder) {
  EXPECT_EQ(t_with("es", "sales.error_insufficient_stock", {{"product", "Café"}, {"stock", "2"}}),
            "Existencia insuficiente de Café (quedan 2).");
  // Every occurrence, and a placeholder without a value stays.
  EXPECT_EQ(t_with("es", "x :a y :a :b", {{"a", "1"}}), "x 1 y 1 :b");
  // ":n" is the beginning of ":name" and is replaced inside it too.
  EXPECT_EQ(t_with("es", ":name", {{"n", "N"}}), "Name");
}

// 14 codes, sorted, from B01 to E34. "fr" equals "es" through the fallback, while English differs
// in the label text.
TEST(Catalogues, NcfTypesInCodeOrder) {
  auto en = catalogue_object("en");
  ASSERT_EQ(en.size(), 14u);
  EXPECT_EQ(en.front().first, "B01");
  EXPECT_EQ(en.back().first, "E34");
  EXPECT_TRUE(std::is_sorted(en.begin(), en.end()));
  auto fr = catalogue_object("fr");
  auto es = catalogue_object("es");
  EXPECT_EQ(fr, es);
  EXPECT_NE(fr.front().second, en.front().second);
}
