// The rules of a new business: the slug's base and the language.
#include <gtest/gtest.h>

#include "services/provision.hpp"

using namespace kv;

namespace {

struct TextCase {
  std::string in;
  std::string out;
};

// Accented letters lose their accents, but Å is dropped entirely. Runs of spaces, underscores,
// dashes and symbols become one dash, trimmed at both ends. An empty result becomes "negocio", and
// the slug is cut at 48 characters.
TEST(Provision, SlugBase) {
  const std::string forty_eight(48, 'a');
  const std::vector<TextCase> cases = {
      {"Colmado Doña Ana", "colmado-dona-ana"},
      {"  Ferretería   El Martillo #2  ", "ferreteria-el-martillo-2"},
      {"Ångström", "ngstrom"},
      {"¡¡¡!!!", "negocio"},
      {"", "negocio"},
      {"ÉXITO_Total--", "exito-total"},
      {"Café 100% Dominicano", "cafe-100-dominicano"},
      {forty_eight + "bbb", forty_eight},
      // Cut right after a separator: the "-" stays.
      {std::string(47, 'x') + " yz", std::string(47, 'x') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_base(c.in), c.out) << c.in;
}

// Only the exact lowercase "en" stays English; anything else, "EN" included, falls back to
// Spanish.
TEST(Provision, LocaleIsSpanishOrEnglish) {
  const std::vector<TextCase> cases = {{"en", "en"}, {"es", "es"}, {"", "es"}, {"EN", "es"}, {"fr", "es"},
                                       {"en'; DROP", "es"}};
  for (const auto& c : cases) EXPECT_EQ(normalise_locale(c.in), c.out) << c.in;
}

}  // namespace
