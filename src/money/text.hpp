#pragma once
// Text as people type it (UTF-8): trimming, counting characters, lower case
// and accents, for names, e-mails and notes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The one UTF-8 decoder. The character at `pos`: its code point and length
// in bytes. A byte that starts no complete, well-formed sequence is a
// character of its own: length 1, code point U+FFFD, not valid.
struct Utf8Char {
  char32_t cp;
  std::size_t length;
  bool valid;
};
Utf8Char utf8_at(std::string_view s, std::size_t pos);
// utf8_at's code point into `cp`; answers the length.
std::size_t utf8_next(std::string_view s, std::size_t pos, char32_t& cp);
// Whether every byte belongs to a well-formed character.
bool valid_utf8(std::string_view s);

// Whether a typed text may hold `c`: never a control character (a tab is
// blank space; line feeds and carriage returns only in a text of several
// lines); in a one-line text neither the marks that turn the direction of
// what follows (U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) nor the line
// and paragraph separators U+2028 and U+2029, which would turn a printed
// line around or break it.
bool allowed_in_text(char32_t c, bool multiline);

// Without the line feeds and spaces a message of a library or a program's
// output ends with.
std::string trim_line_end(std::string_view text);
// Trims Unicode white space at both ends.
std::string trim(std::string_view text);
// Trims Unicode white space and keeps at most `max_chars` characters;
// blank gives nothing.
std::optional<std::string> trim_opt(const std::optional<std::string>& value, std::size_t max_chars);
// None when absent or blank after trimming, else the trimmed text (trim_opt
// without a length limit).
std::optional<std::string> opt_trimmed(const std::optional<std::string>& text);
// Number of Unicode characters of a UTF-8 text.
std::size_t char_count(std::string_view text);

// Accented Latin letters (the Spanish, French and Portuguese vowels with
// grave, acute, circumflex or diaeresis, Ç and Ñ) become their lower-case base
// letter; every other character is copied unchanged.
std::string strip_accents(std::string_view text);

// A document number (RNC, cédula, passport) as customers' records keep it:
// only its ASCII letters and digits, so "001-1234567-8" and "00112345678" are
// one document.
std::string document_key(std::string_view typed);
// A searched text's document form; none when it keeps nothing (it would
// match every document).
std::optional<std::string> searched_document(std::string_view typed);

// Unicode lower case, including the mappings to more than one character
// (İ) and the final form of sigma.
std::string lower_unicode(std::string_view text);
// Unicode upper case, including ß → SS.
std::string upper_unicode(std::string_view text);

// Whether a (trimmed) text can be an e-mail address: something before and
// after its last at sign.
bool plausible_email(std::string_view email);

}  // namespace kv
