#pragma once
// What a shop trusts the books with, checked over every business at once as
// the superuser: run after load, crash and restore tests. Each broken rule
// answers one line naming the rule and a few of the rows that break it.
#include <string>
#include <vector>

#include <pqxx/transaction_base>

namespace kv::test {

std::vector<std::string> invariant_violations(pqxx::transaction_base& tx);
// The same on a superuser connection of the shared test cluster.
std::vector<std::string> invariant_violations();

// Row counts of the business tables, one "schema.table=count" line each, to
// compare a database with its restored copy.
std::vector<std::string> table_counts(pqxx::transaction_base& tx);

// Such lines one under the other, for a failed expectation's message.
std::string joined(const std::vector<std::string>& lines);

}  // namespace kv::test
