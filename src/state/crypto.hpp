#pragma once
// libsodium's start, done once by each program's entry (the app's start,
// the test host, the test support) before any random bytes are drawn.

namespace kv {

// Starts libsodium once; later calls answer the first outcome. False when it
// cannot start (no source of randomness).
bool crypto_init();

}  // namespace kv
