/*
 * Checks password hashing and verification. hash_password yields an encoded Argon2id string with
 * the fixed cost parameters and a fresh salt on each call. verify_password accepts well-formed
 * Argon2 encodings made elsewhere, including other parameters and the argon2i variant. It rejects
 * malformed, foreign or absent stored forms, and it compares the password exactly, so case and
 * trailing spaces matter.
 */
#include <gtest/gtest.h>

#include "services/password.hpp"

using namespace kv;

TEST(Passwords, HashesAreSaltedArgon2idWithOurParameters) {
  auto a = hash_password("Contraseña segura 1");
  auto b = hash_password("Contraseña segura 1");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=65536,t=4,p=1$"));
  // With these parameters the encoded form has a fixed length, so 97 also pins the salt and hash
  // sizes.
  EXPECT_EQ(a->size(), 97u);
  // Hashing the same password twice gives different strings, which shows a salt is drawn on each
  // call.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_password("Contraseña segura 1", *a));
  EXPECT_TRUE(verify_password("Contraseña segura 1", *b));
  EXPECT_FALSE(verify_password("Contraseña segura 1 ", *a));
  EXPECT_FALSE(verify_password("contraseña segura 1", *a));
}

TEST(Passwords, EmptyPasswordHashesAndVerifies) {
  auto h = hash_password("");
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify_password("", *h));
  EXPECT_FALSE(verify_password(" ", *h));
}

TEST(Passwords, StoredFormsMadeElsewhereVerify) {
  // Made by the argon2 command-line tool, not by hash_password.
  struct Case { const char* stored; const char* password; };
  for (auto c : {Case{"$argon2id$v=19$m=65536,t=4,p=1$c2FsdHlzYWx0c2FsdDEyMw$WL4Mz2/ImKXEi39cwYjEURsV5CBntVDljNG/ryUM+Sg",
                      "Contraseña segura 1"},
                 {"$argon2id$v=19$m=8192,t=2,p=1$c2FsdHlzYWx0c2FsdDEyMw$rUfCeQMj9C0zhA8NENNMEOLdrKqIXDrtkWO7RMnG1tQ",
                  "Contraseña segura 1"},
                 {"$argon2i$v=19$m=4096,t=3,p=2$b3RyYXNhbHRvdHJh$8/fKzsuolkurWmaEuUPeU0IG22Axd+s7", "clave"}}) {
    EXPECT_TRUE(verify_password(c.password, std::string(c.stored))) << c.stored;
    EXPECT_FALSE(verify_password("otra", std::string(c.stored))) << c.stored;
  }
}

// An empty or truncated hash, another scheme, an unknown variant, and a memory cost below the
// Argon2 minimum all verify as false; so does a missing stored form.
TEST(Passwords, UnusableStoredFormsNeverMatch) {
  for (const char* stored : {"", "x", "$", "$2b$12$abcdefghijklmnopqrstuv", "$argon2id$v=19$m=65536,t=4,p=1$c2FsdA$",
                             "$argon2id$v=19$m=65536,t=4,p=1$c2FsdHlzYWx0c2FsdDEyMw$AAAA",
                             "$argon2x$v=19$m=65536,t=4,p=1$c2FsdHlzYWx0c2FsdDEyMw$WL4Mz2/ImKXEi39cwYjEURsV5CBntVDljNG/ryUM+Sg",
                             "$argon2id$v=19$m=4,t=4,p=1$c2FsdHlzYWx0c2FsdDEyMw$WL4Mz2/ImKXEi39cwYjEURsV5CBntVDljNG/ryUM+Sg"})
    EXPECT_FALSE(verify_password("Contraseña segura 1", std::string(stored))) << stored;
  EXPECT_FALSE(verify_password("x", std::nullopt));
}
