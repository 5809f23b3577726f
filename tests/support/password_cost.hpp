#pragma once
// The hashes test programs make: the least Argon2id takes. They sign in
// thousands of times and judge no hash's strength (the program's own cost
// is checked where it is made).
#include "services/password.hpp"

namespace kv::test {

inline constexpr PasswordCost kTestPasswordCost{1, 8};

}  // namespace kv::test
