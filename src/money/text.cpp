/*
 * Decodes UTF-8 one character at a time through utf8_at, which every other routine here builds on:
 * validity, counting, trimming, and the decoded vector that accent stripping and case mapping
 * walk. A byte that starts no well-formed sequence is never rejected; it travels through as a
 * single stray character and is copied out as it came. Case mapping uses a C.UTF-8 locale made
 * once, falls back to ASCII-only rules when that locale cannot be made, and handles İ, final sigma
 * and ß itself.
 */
#include "money/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <limits>
#include <vector>

namespace kv {

// ---- trimming and counting -------------------------------------------------

Utf8Char utf8_at(std::string_view s, std::size_t pos) {
  // Callers must pass pos < s.size(), since s[pos] is read unchecked. Length 1 on every failure
  // means a caller walking the text always moves forward.
  constexpr Utf8Char kStray{0xFFFD, 1, false};
  auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte's high bits give the length: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4, while a
  // continuation byte (10xxxxxx) or 11111xxx gives 0. For "é" (C3 A9), 0xC3 >> 5 is 0x6, so the
  // length is 2.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return kStray;
  // Keeps the lead byte's payload bits, and each continuation byte then shifts in six more: for C3
  // A9, 0x03 becomes (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return kStray;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return {cp, len, true};
}

std::size_t utf8_next(std::string_view s, std::size_t pos, char32_t& cp) {
  Utf8Char c = utf8_at(s, pos);
  cp = c.cp;
  return c.length;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    Utf8Char c = utf8_at(s, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

bool allowed_in_text(char32_t c, bool multiline) {
  if (c == U'\t') return true;
  if (c == U'\n' || c == U'\r') return multiline;
  // Rejects the C0 controls and DEL through the C1 range; tab and the line breaks were decided
  // above.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  const bool turns_or_breaks_a_line = c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                                      (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
  return multiline || !turns_or_breaks_a_line;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp;
    std::size_t len = utf8_next(text, begin, cp);
    // A stray byte decodes as U+FFFD, which is not white space, so trimming stops at it and keeps
    // it.
    if (!is_white_space(cp)) break;
    begin += len;
  }
  // Scan forward, remembering where the last non-space character ends.
  std::size_t last = begin;
  for (std::size_t pos = begin; pos < end;) {
    char32_t cp;
    std::size_t len = utf8_next(text, pos, cp);
    pos += len;
    if (!is_white_space(cp)) last = pos;
  }
  return std::string(text.substr(begin, last - begin));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Each stray byte counts as one character.
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    char32_t cp;
    pos += utf8_next(text, pos, cp);
  }
  return n;
}

std::optional<std::string> trim_opt(const std::optional<std::string>& value, std::size_t max_chars) {
  if (!value) return std::nullopt;
  std::string text = trim(*value);
  std::size_t pos = 0;
  // Counts characters after trimming and cuts at a character boundary. Example: "  abc " with
  // max_chars 2 gives "ab". White space that falls just before the cut stays: "a b" with 2 gives
  // "a ".
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    char32_t cp;
    pos += utf8_next(text, pos, cp);
  }
  text.resize(pos);
  // Absent, all-blank input, or max_chars 0 gives none.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> opt_trimmed(const std::optional<std::string>& text) {
  return trim_opt(text, std::numeric_limits<std::size_t>::max());
}

// ---- lower case and accents ------------------------------------------------

namespace {

// One character of a UTF-8 text; a byte that starts no valid sequence stands
// alone (cp 0xFFFD marks it) and is copied as it was.
struct Char {
  char32_t cp;
  std::string_view bytes;
  bool valid;
};

Char decode_at(std::string_view s, std::size_t pos) {
  Utf8Char c = utf8_at(s, pos);
  return {c.cp, s.substr(pos, c.length), c.valid};
}

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  // Each character takes at least one byte, so s.size() bounds the count.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Char c = decode_at(s, pos);
    pos += c.bytes.size();
    out.push_back(c);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The base letter of an accented letter of the table, or 0.
char accent_base(char32_t cp) {
  // Latin-1 capitals sit 0x20 below their small letters.
  char32_t small = (cp >= 0xC0 && cp <= 0xDE) ? cp + 0x20 : cp;
  // Example: É (0xC9) becomes 0xE9 and gives 'e'. × (0xD7) becomes 0xF7, which the switch does not
  // list, so it gives 0.
  switch (small) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE4: return 'a';
    case 0xE7: return 'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF1: return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    default: return 0;
  }
}

// Case tables of the whole of Unicode, whatever the process locale is.
locale_t unicode_ctype() {
  // Made once, on first use; when newlocale fails this is the null locale_t, which the callers
  // test for.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

char32_t simple_lower(char32_t cp) {
  locale_t loc = unicode_ctype();
  // Without the locale only ASCII capitals are lowered.
  if (loc == locale_t{}) return (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
  locale_t loc = unicode_ctype();
  if (loc == locale_t{}) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc);
}

// The common case-ignorable characters: apostrophes, stops, combining accents.
bool is_case_ignorable(char32_t cp) {
  return cp == 0x27 || cp == 0x2E || cp == 0x3A || cp == 0xB7 || cp == 0x2019 || (cp >= 0x300 && cp <= 0x36F);
}

// Σ at the end of a word is ς.
bool is_final_sigma(const std::vector<Char>& chars, std::size_t i) {
  // Σ becomes ς only when a cased letter comes before it and none comes after, with case-ignorable
  // characters skipped on both sides. In "ΟΔΟΣ." the Σ follows Ο and only "." comes after it, so
  // it becomes ς; a lone "Σ" has nothing cased before it and becomes σ.
  std::size_t before = i;
  while (before > 0 && is_case_ignorable(chars[before - 1].cp)) --before;
  if (before == 0 || !is_cased(chars[before - 1].cp)) return false;
  std::size_t after = i + 1;
  while (after < chars.size() && is_case_ignorable(chars[after].cp)) ++after;
  return after == chars.size() || !is_cased(chars[after].cp);
}

}  // namespace

std::string strip_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Char& c : decode(text)) {
    // A stray byte's 0xFFFD is never looked up; its bytes are copied.
    char base = c.valid ? accent_base(c.cp) : 0;
    if (base != 0) out.push_back(base);
    else out.append(c.bytes);
  }
  return out;
}

std::string lower_unicode(std::string_view text) {
  std::vector<Char> chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (!c.valid) out.append(c.bytes);
    else if (c.cp == 0x130) out.append("i\u0307");  // İ lowers to two characters
    else if (c.cp == 0x3A3) append_utf8(out, is_final_sigma(chars, i) ? 0x3C2 : 0x3C3);
    else append_utf8(out, simple_lower(c.cp));
  }
  return out;
}

std::string upper_unicode(std::string_view text) {
  locale_t loc = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  for (const Char& c : decode(text)) {
    if (!c.valid) out.append(c.bytes);
    else if (c.cp == 0xDF) out.append("SS");
    else if (loc == locale_t{}) append_utf8(out, (c.cp >= 'a' && c.cp <= 'z') ? c.cp - 0x20 : c.cp);
    else append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c.cp), loc)));
  }
  return out;
}

std::string document_key(std::string_view typed) {
  std::string kept;
  for (char c : typed)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) kept.push_back(c);
  return kept;
}

std::optional<std::string> searched_document(std::string_view typed) {
  std::string key = document_key(typed);
  // An empty key would match every document.
  if (key.empty()) return std::nullopt;
  return key;
}

bool plausible_email(std::string_view email) {
  // Judged at the last at sign, so "a@b@c" passes. "@x" and "a@" fail, because at least one byte
  // must come before it and one after it.
  auto at = email.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size();
}

}  // namespace kv
