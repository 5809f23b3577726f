// One business never sees nor changes another's rows: every command of the
// table is sent, signed in to one business, with the ids of a second one.
// Lists must not show the second business's rows, calls that name one of
// its rows must be refused, and afterwards every tenant row of the second
// business is exactly as it was.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <pqxx/pqxx>

#include "commands/registry.hpp"
#include "support/cluster.hpp"
#include "support/command_samples.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"

using namespace kv;

namespace {

// A digest of every row of the business in every table that carries a
// business id, plus its own row and its users.
std::map<std::string, std::string> fingerprint(std::int64_t org) {
  test::AdminDb db;
  std::map<std::string, std::string> digests;
  auto tables = db.exec(
      "SELECT table_schema || '.' || table_name FROM information_schema.columns\n"
      " WHERE column_name = 'organization_id' AND table_schema IN ('core', 'pos', 'inv', 'audit')\n"
      "   AND table_name IN (SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE')\n"
      " ORDER BY 1");
  for (const auto& t : tables) {
    std::string table = t[0].as<std::string>();
    digests[table] = db.row("SELECT count(*) || ':' || coalesce(md5(string_agg(x::text, ',' ORDER BY x::text)), '')"
                            " FROM " + table + " x WHERE organization_id = $1", org)[0].as<std::string>();
  }
  digests["core.organizations"] = db.row("SELECT md5(x::text) FROM core.organizations x WHERE id = $1", org)[0]
                                      .as<std::string>();
  digests["core.users"] = db.row("SELECT coalesce(md5(string_agg(u::text, ',' ORDER BY u.id)), '') FROM core.users u"
                                 " JOIN core.org_memberships m ON m.user_id = u.id WHERE m.organization_id = $1",
                                 org)[0].as<std::string>();
  return digests;
}

}  // namespace

TEST(Isolation, AnotherBusinessIsInvisibleAndUnwritableThroughEveryCommand) {
  test::TestCluster::shared().reset_data();
  auto theirs = test::build_tenant("Zorrillo", "zorrillo");
  auto ours = test::build_tenant("Almendro", "almendro");
  auto before = fingerprint(theirs.org);
  ASSERT_GT(before.size(), 10u);

  auto samples = test::command_samples(theirs, &ours);
  std::set<std::string> sampled;
  for (const auto& s : samples) sampled.insert(s.command);
  for (const auto& row : commands::command_table().rows()) {
    EXPECT_TRUE(sampled.count(row.name)) << row.name << " has no sample: add one to tests/support/command_samples.cpp";
  }

  for (const auto& sample : samples) {
    test::sign_in_owner(ours);
    auto out = test::call(sample.command, sample.args);
    std::string answer = out.ok ? out.value.dump() : out.error;
    EXPECT_EQ(answer.find(theirs.marker), std::string::npos)
        << sample.command << " " << sample.args.dump() << " showed the other business: " << answer;
    bool nothing = out.ok && (out.value.is_null() || (out.value.is_object() && out.value.contains("lines") &&
                                                      out.value["lines"].empty()));
    if (sample.names_a_row && !(sample.nothing_found_ok && nothing)) {
      EXPECT_FALSE(out.ok) << sample.command << " " << sample.args.dump() << " was answered: " << answer;
    }
  }
  test::sign_in_owner(ours);

  auto after = fingerprint(theirs.org);
  for (const auto& [table, digest] : before) EXPECT_EQ(digest, after[table]) << table << " of the other business changed";
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << (broken.empty() ? "" : broken[0]);
}
