/*
 * Checks how errors become the text a caller receives. User errors pass through whole, whatever
 * their length. Internal errors get a fixed Spanish prefix and a hint in parentheses that is cut
 * to 140 bytes at a character boundary. PostgreSQL failures show only their label, and context
 * chains read outermost first.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "error/app_error.hpp"

using namespace kv;

namespace {
// Opening of every internal-error answer; hint_of below drops it together with the closing
// parenthesis to leave only the hint.
const std::string kPrefix = "Ocurrió un error interno. Revisa el registro de la aplicación. (";
// Assumes the text starts with kPrefix and ends in ")"; the hint is whatever sits between the two.
std::string hint_of(const std::string& text) { return text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1); }
}  // namespace

// A 500-character user message proves that user text is not shortened the way an internal hint is.
TEST(Errors, UserMessagesPassUnchanged) {
  std::string long_text(500, 'x');
  EXPECT_EQ(into_invoke_error(AppError::user(long_text)), long_text);
  EXPECT_EQ(into_invoke_error(AppError::user("Sin permiso")), "Sin permiso");
}

// The hint comes from the outermost context, not from the root "raíz". 140 bytes pass whole; 141
// keep 140 and gain "…".
TEST(Errors, InternalHintIsCutAtACharacterBoundary) {
  struct Case { std::string outer; std::string hint; };
  std::string a140(140, 'a'), a141(141, 'a');
  std::string accented = std::string(139, 'a') + "é";  // é spans bytes 140–141
  // In the accented case a cut at 140 bytes would split "é", so the hint keeps 139 "a" plus "…".
  for (const auto& c : {Case{a140, a140}, {a141, a140 + "…"}, {accented, std::string(139, 'a') + "…"},
                        {"corto", "corto"}}) {
    auto text = into_invoke_error(AppError::internal("raíz").context(c.outer));
    ASSERT_TRUE(text.starts_with(kPrefix));
    EXPECT_EQ(hint_of(text), c.hint);
  }
}

// The trailing newline of the driver text is dropped from full_text, and the answer's hint is only
// "PostgreSQL".
TEST(Errors, DatabaseFailuresShowOnlyTheLabel) {
  auto error = from_pg_error(std::runtime_error("ERROR:  relation \"x\" does not exist\n"));
  EXPECT_EQ(error.message(), "PostgreSQL");
  EXPECT_EQ(error.full_text(), "PostgreSQL: ERROR:  relation \"x\" does not exist");
  EXPECT_EQ(hint_of(into_invoke_error(error)), "PostgreSQL");
}

// display equals full_text for an internal error but is the bare message for a user error.
TEST(Errors, ChainsReadOutermostFirst) {
  auto error = AppError::internal("connection refused").context("conectando a 127.0.0.1:5499/kestrova como kvpos");
  EXPECT_FALSE(error.is_user());
  EXPECT_EQ(error.full_text(), "conectando a 127.0.0.1:5499/kestrova como kvpos: connection refused");
  EXPECT_EQ(error.display(), error.full_text());
  EXPECT_EQ(AppError::user("hola").display(), "hola");
}
