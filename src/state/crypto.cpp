/*
 * Starts libsodium once through a function-local static and returns that first outcome.
 */
#include "state/crypto.hpp"

#include <sodium.h>

namespace kv {

bool crypto_init() {
  static const bool started = sodium_init() >= 0;
  return started;
}

}  // namespace kv
