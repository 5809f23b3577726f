// Text as people type it: trimming, counting, lower case and accents.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "money/text.hpp"

using namespace kv;

namespace {

struct TextCase {
  std::string in;
  std::string out;
};

// trim_opt trims spaces, tabs, newlines, the no-break space U+00A0 and the ideographic space
// U+3000. It then keeps at most max code points: "ñandú" at 4 gives "ñand". Text that is empty
// after trimming, or a max of 0, gives nothing.
TEST(Text, TrimOptCountsCharacters) {
  using O = std::optional<std::string>;
  struct Case { O in; std::size_t max; O out; };
  for (const auto& c : {Case{std::nullopt, 5, std::nullopt}, {"  ", 5, std::nullopt}, {"  Café  ", 3, "Caf"},
                        {"ñandú", 4, "ñand"}, {"\u00a0hola\u3000", 10, "hola"}, {"\tabc \n", 10, "abc"},
                        {"abc", 0, std::nullopt}})
    EXPECT_EQ(trim_opt(c.in, c.max), c.out) << c.in.value_or("<none>");
}

// Unlike trim_opt, opt_trimmed has no length cap. Blank input, including a no-break space with a
// tab, still gives nothing.
TEST(Text, OptTrimmed) {
  EXPECT_EQ(opt_trimmed(std::nullopt), std::nullopt);
  EXPECT_EQ(opt_trimmed(std::string("   ")), std::nullopt);
  EXPECT_EQ(opt_trimmed(std::string("\u00A0\t")), std::nullopt);
  EXPECT_EQ(opt_trimmed(std::string(" 1-01-12345-6 ")), "1-01-12345-6");
}

// Only the last @ matters: "\"a@b\"@c.do" passes, and "ana@tienda@" fails because nothing follows
// its last @.
TEST(Text, PlausibleEmailNeedsSomethingAroundTheLastAtSign) {
  struct Case { const char* in; bool ok; };
  for (const auto& c : {Case{"ana@tienda.do", true}, {"a@b", true}, {"\"a@b\"@c.do", true}, {"ñoño@café.do", true},
                        {"", false}, {"ana", false}, {"@tienda.do", false}, {"ana@", false}, {"ana@tienda@", false},
                        {"@", false}})
    EXPECT_EQ(plausible_email(c.in), c.ok) << c.in;
}

// Accented capitals in the table come out as plain lower-case letters ("Ñ" gives "n"), while
// unaccented capitals stay, as in "Doña Ana". Letters outside the table, and a stray 0xFF byte,
// are copied unchanged.
TEST(Text, StripAccentsMapsOnlyItsTable) {
  const std::vector<TextCase> cases = {
      {"ÀÁÂÄàáâä", "aaaaaaaa"},
      {"Çç", "cc"},
      {"ÈÉÊËèéêë", "eeeeeeee"},
      {"ÌÍÎÏìíîï", "iiiiiiii"},
      {"Ññ", "nn"},
      {"ÒÓÔÖòóôö", "oooooooo"},
      {"ÙÚÛÜùúûü", "uuuuuuuu"},
      {"Doña Ana", "Dona Ana"},
      // Outside the table: copied as they are.
      {"ÃÅÕÝÆØß ãåõ", "ÃÅÕÝÆØß ãåõ"},
      {"×÷Ðð", "×÷Ðð"},
      {"Zé\xFFz", "Ze\xFFz"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_accents(c.in), c.out) << c.in;
}

// The conversion is more than one character for one: "İ" becomes two code points, i plus a
// combining dot. A capital sigma at a word's end becomes ς and elsewhere σ, a titlecase ǅ becomes
// ǆ, and surrounding spaces and a cut UTF-8 sequence are kept as they are.
TEST(Text, LowerUnicodeIsFullLowerCase) {
  const std::vector<TextCase> cases = {
      {"  DUEÑA@Colmado.DO ", "  dueña@colmado.do "},
      {"ÁÉÍÓÚÜÑ", "áéíóúüñ"},
      {"ΑΒΓ Ω", "αβγ ω"},
      {"İ", "i\u0307"},
      {"ΟΔΟΣ ΟΔΟΣ. ΣΑ", "οδο\u03C2 οδο\u03C2. \u03C3α"},
      {"Σ", "σ"},
      {"ǅ", "ǆ"},
      {"a\xC3", "a\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_unicode(c.in), c.out) << c.in;
}

// What a typed text may hold, one line or several: the characters that could
// turn a receipt line around or break it are refused where a line is one.
TEST(Text, AllowedInTextRefusesControlsAndInOneLineDirectionMarksAndSeparators) {
  struct Case {
    char32_t c;
    bool one_line;
    bool multi_line;
  };
  // In both modes, C0 controls except tab, DEL and the C1 range (0x85, 0x9F) are refused. Newline,
  // carriage return, LRM/RLM, the line and paragraph separators, the 202A–202E embeddings and
  // overrides, and the 2066–2069 isolates are allowed only in multi-line text. Neighbours 0x202F,
  // 0x2065 and 0x206A pass in both modes.
  const Case cases[] = {
      {U'a', true, true},      {U'ñ', true, true},      {U'\t', true, true},    {U'\n', false, true},
      {U'\r', false, true},    {0x00, false, false},    {0x1B, false, false},    {0x7F, false, false},
      {0x85, false, false},    {0x9F, false, false},    {0xA0, true, true},      {0x200D, true, true},
      {0x200E, false, true},   {0x200F, false, true},   {0x2029, false, true},   {0x2028, false, true},
      {0x202A, false, true},   {0x202D, false, true},   {0x202E, false, true},   {0x202F, true, true},
      {0x2065, true, true},    {0x2066, false, true},   {0x2069, false, true},   {0x206A, true, true},
      {0x1F600, true, true},
  };
  // A failing case prints its code point in hex.
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_in_text(c.c, false), c.one_line) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(allowed_in_text(c.c, true), c.multi_line) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

}  // namespace
