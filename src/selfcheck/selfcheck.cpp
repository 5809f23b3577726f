#include "selfcheck/selfcheck.hpp"

#include <cstdio>

#include "startup/log.hpp"

namespace kv {

int run_selfcheck(const AppPaths& /*paths*/) {
  // No checks exist yet: an empty run must not pass for a green one.
  const char* line = "selfcheck: 0 comprobaciones superadas, 0 fallidas (no hay comprobaciones todavía)";
  std::puts(line);
  log::error("Kestrova::selfcheck", "{}", line);
  return 1;
}

}  // namespace kv
