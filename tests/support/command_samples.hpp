#pragma once
// A business with a row in every tenant table, and sample arguments for every
// command of the table built from such a business's ids: the isolation sweep
// sends them with another business's ids, the fuzz driver mutates them.
#include <cstdint>
#include <string>
#include <vector>

#include "json/strict.hpp"

namespace kv::test {

struct TenantRows {
  std::int64_t org = 0, store = 0, user = 0, membership = 0;
  std::int64_t category = 0, product = 0, customer = 0, cash = 0;
  std::int64_t sale = 0, credit_sale = 0, count = 0, count_line = 0, ncf = 0, drawer = 0, role = 0;
  std::string email, barcode;
  // Written into every name, note and label of the business.
  std::string marker;
};

// Builds the business as the superuser, then makes its drawer, a cash sale,
// a credit sale and an open count through the commands as its owner (signed
// in afterwards with every permission there is).
TenantRows build_tenant(const std::string& marker, const std::string& slug);
// Signs in as the business's owner with every permission there is.
void sign_in_owner(const TenantRows& rows);

struct CommandSample {
  std::string command;
  json args;
  // Lists and reads of one's own business answer; a call naming another
  // business's row must be refused.
  bool names_a_row = false;
  // For such a call, an answer of nothing (null, no lines) counts as a
  // refusal: the row is treated as unknown.
  bool nothing_found_ok = false;
};

// One or more samples per command (a command absent here is reported by the
// sweep). `rows` gives the ids to name; `own`, when given, the caller's own
// product and payment method where a call mixes both businesses.
std::vector<CommandSample> command_samples(const TenantRows& rows, const TenantRows* own = nullptr);

// Commands that end or replace the session the tests run in; sent last, or
// not at all.
bool changes_the_session(const std::string& command);

}  // namespace kv::test
