#pragma once
// Creating a business from nothing: the business with its settings, its main
// store, the owner's account and role, the default payment methods and
// categories, and the audit event. Used by the first-run setup and by the
// self-test, each on a transaction it owns.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pqxx/transaction_base>

#include "error/app_error.hpp"
#include "json/strict.hpp"
#include "state/runtime.hpp"

namespace kv {

// The business and its owner as the first-run form sends them.
struct NewBusiness {
  static constexpr std::string_view record_name = "struct NewBusiness";
  std::string name;
  std::string owner_name;
  std::string owner_email;
  std::string password;  // used exactly as typed
  std::optional<std::string> rnc = std::nullopt;
  std::optional<std::string> phone = std::nullopt;
  std::optional<std::string> business_type = std::nullopt;
  std::string locale = "es";
  bool fiscal_enabled = false;
};

struct ProvisionedBusiness {
  std::int64_t org_id = 0;
  std::int64_t user_id = 0;
  std::int64_t store_id = 0;
};

// Password length bounds, in characters (Unicode scalar values).
inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::size_t kMaxPasswordChars = 128;

// Whether this installation holds a business that is not deleted.
bool has_business(pqxx::transaction_base& tx);

// A new business that passed its checks, its password already hashed (on the
// run time's blocking pool): hashing takes a noticeable time and must not
// happen while a transaction holds locks. The typed password is not kept.
struct PreparedBusiness {
  NewBusiness input;
  std::string password_hash;
};
Result<PreparedBusiness> prepare_business(Runtime& runtime, const NewBusiness& input);

// Runs every statement on `tx` and never commits; on an error the caller drops
// the transaction.
Result<ProvisionedBusiness> provision_business(pqxx::transaction_base& tx, const PreparedBusiness& business);
// Both steps at once, for callers that hold no lock.
Result<ProvisionedBusiness> provision_business(pqxx::transaction_base& tx, Runtime& runtime, const NewBusiness& input);

// The two languages of the system: "en" stays, anything else is Spanish.
std::string normalise_locale(std::string_view locale);

// The URL-safe base of a business's slug, at most 48 characters; "negocio"
// when the name has no letter or digit to keep.
std::string slug_base(std::string_view name);

}  // namespace kv
