// Hostile input over the whole command table: every command gets its own
// sample arguments mutated at random (wrong kinds, huge texts, NUL and
// control characters, impossible dates, extreme numbers, deep nesting, keys
// taken away or added) for a bounded number of calls. Every call must be
// answered, with a value or a message, never with the internal error where
// the person's input is at fault; the program must go on answering and the
// books must hold. KV_FUZZ_CALLS sets the number of calls (default 2,000),
// KV_FUZZ_SEED the seed (printed, so a failure can be replayed).
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "support/cluster.hpp"
#include "support/command_samples.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/invariants.hpp"

using namespace kv;

namespace {

constexpr const char* kInternal = "Ocurrió un error interno";
constexpr const char* kSqlText = "x'); DROP TABLE pos.sales; -- \" OR 1=1 %_\\";

long env_long(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atol(text) : fallback;
}

json deep(int levels) {
  json value = "fondo";
  for (int i = 0; i < levels; ++i) value = json::array({std::move(value)});
  return value;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  json hostile() {
    switch (pick(22)) {
      case 0: return std::string(pick(2) ? 200000 : 5000, 'a');
      case 1: return std::string("ab\0cd\x01\x07\x1b[31m\r\n\t", 14);
      case 2: return kSqlText;
      case 3: return "2024-02-30";
      case 4: return pick(2) ? "0000-00-00" : "9999-12-31T25:61:61";
      case 5: return std::numeric_limits<std::int64_t>::max();
      case 6: return std::numeric_limits<std::int64_t>::min();
      case 7: return std::numeric_limits<std::uint64_t>::max();
      case 8: return pick(2) ? 1e308 : -1e308;
      case 9: return pick(2) ? 0.5 : -0.0;
      case 10: return -1;
      case 11: return 0;
      case 12: return pick(2);
      case 13: return nullptr;
      case 14: return json::array();
      case 15: return json::object();
      case 16: return deep(pick(2) ? 2000 : 50);
      case 17: return json{{"a", json::array({1, "b", nullptr})}};
      case 18: return pick(2) ? "NaN" : "-0";
      case 19: return std::string(pick(2) ? "" : "   ");
      case 20: {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "ñ€😀";
        return s;
      }
      default: return "1e999";
    }
  }

  // Some values of the tree, by pointer (the root included).
  void collect(json& node, std::vector<json*>& out) {
    out.push_back(&node);
    if (node.is_object() || node.is_array())
      for (auto& child : node) collect(child, out);
  }

  json mutate(json args) {
    switch (pick(20)) {
      case 0: return hostile();  // no object at all
      case 1: {                  // every key, each hostile
        if (args.is_object())
          for (auto& [key, value] : args.items()) value = hostile();
        return args;
      }
      default: break;
    }
    auto changes = 1 + pick(3);
    for (std::size_t c = 0; c < changes; ++c) {
      std::vector<json*> nodes;
      collect(args, nodes);
      json* node = nodes[pick(nodes.size())];
      if (node->is_object() && !node->empty() && pick(3) == 0) {
        auto it = node->begin();
        std::advance(it, static_cast<long>(pick(node->size())));
        node->erase(it.key());
      } else if (node->is_object() && pick(4) == 0) {
        (*node)["sobrante"] = hostile();
      } else if (node->is_array() && pick(3) == 0) {
        for (int i = 0; i < 3; ++i) node->push_back(hostile());
      } else if (node != &args) {
        *node = hostile();
      }
    }
    return args;
  }

 private:
  std::mt19937_64 rng_;
};

// Internal errors known to come from input checks that are still missing, by
// command; each entry is a finding to be mended, after which it is taken out
// and the test is strict for that command again.
const std::set<std::string> kKnownInternal = {};

}  // namespace

TEST(Fuzz, EveryCommandAnswersHostileInputWithAMessage) {
  test::TestCluster::shared().reset_data();
  auto ours = test::build_tenant("Almendro", "almendro");
  auto samples = test::command_samples(ours);
  long calls = env_long("KV_FUZZ_CALLS", 2000);
  auto seed = static_cast<std::uint64_t>(env_long("KV_FUZZ_SEED", 20261213));
  std::printf("fuzz: %ld calls, seed %llu\n", calls, static_cast<unsigned long long>(seed));
  Mutator mutator(seed);

  std::map<std::string, int> answered, refused, internal;
  std::map<std::string, double> spent;
  std::map<std::string, std::string> internal_example;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) {
    const auto& sample = samples[mutator.pick(samples.size())];
    json args = mutator.mutate(sample.args);
    test::sign_in_owner(ours);
    auto began = std::chrono::steady_clock::now();
    auto future = test::send_command(sample.command, args);
    // A bound on a hang, not on speed.
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << sample.command << " never answered " << args.dump().substr(0, 400);
      break;
    }
    auto out = future.get();
    spent[sample.command] += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(out.handled) << sample.command;
    if (out.ok) {
      ++answered[sample.command];
      EXPECT_NO_THROW((void)out.value.dump()) << sample.command << ": answer is not valid JSON text";
      continue;
    }
    ++refused[sample.command];
    EXPECT_FALSE(out.error.empty()) << sample.command << " failed without a message";
    if (out.error.find(kInternal) != std::string::npos) {
      ++internal[sample.command];
      if (!internal_example.count(sample.command))
        internal_example[sample.command] = args.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 300) +
                                           " -> " + out.error;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int total_ok = 0, total_refused = 0;
  for (const auto& [c, n] : answered) total_ok += n;
  for (const auto& [c, n] : refused) total_refused += n;
  std::printf("fuzz: %.1f s, %d answered, %d refused, %zu commands with internal errors\n", seconds, total_ok,
              total_refused, internal.size());
  for (const auto& [command, n] : internal) {
    std::printf("  internal %d x %s: %s\n", n, command.c_str(), internal_example[command].c_str());
    if (!kKnownInternal.count(command))
      ADD_FAILURE() << command << " answered the internal error to hostile input: " << internal_example[command];
  }
  std::vector<std::pair<double, std::string>> slow;
  for (const auto& [command, s] : spent) slow.emplace_back(s, command);
  std::sort(slow.rbegin(), slow.rend());
  for (std::size_t k = 0; k < slow.size() && k < 5; ++k)
    std::printf("  time in %s: %.1f s\n", slow[k].second.c_str(), slow[k].first);
  std::fflush(stdout);

  // Still answering, still selling, and the books whole.
  test::sign_in_owner(ours);
  EXPECT_TRUE(test::call("app_status").ok);
  auto broken = test::invariant_violations();
  EXPECT_TRUE(broken.empty()) << (broken.empty() ? "" : broken[0]);
}

// Text that looks like SQL is kept as the person typed it, in every text
// field that is stored.
TEST(Fuzz, SqlLookingTextIsStoredAsText) {
  test::TestCluster::shared().reset_data();
  auto ours = test::build_tenant("Almendro", "almendro");
  const std::string text = kSqlText;
  test::sign_in_owner(ours);
  const json null;

  json product = test::call_ok(
      "product_save", {{"input", {{"id", null}, {"name", text}, {"description", text}, {"sku", "S" + text.substr(0, 20)},
                                  {"barcode", null}, {"unit", "UND"}, {"price", 100}, {"tax_rate", 18},
                                  {"category_id", null}}}});
  test::call_ok("category_save", {{"input", {{"id", null}, {"name", text}, {"color", "#112233"}}}});
  test::call_ok("customer_save",
                {{"input", {{"id", null}, {"name", text}, {"doc_type", "NONE"}, {"doc_number", null}, {"phone", null},
                            {"email", null}, {"address", text}, {"notes", text}}}});
  test::call_ok("inventory_move",
                {{"input", {{"product_id", ours.product}, {"kind", "IN"}, {"milli_qty", 1000}, {"note", text}}}});
  test::call_ok("sale_void", {{"id", ours.sale}, {"reason", text}});
  test::call_ok("cash_close", {{"id", ours.drawer}, {"countedAmount", 0}, {"note", text}});

  test::AdminDb db;
  const std::pair<const char*, const char*> stored[] = {
      {"product name and description", "SELECT count(*) FROM pos.products WHERE name = $1 AND description = $1"},
      {"category name", "SELECT count(*) FROM pos.categories WHERE name = $1"},
      {"customer name, address and notes",
       "SELECT count(*) FROM pos.customers WHERE name = $1 AND address = $1 AND notes = $1"},
      {"movement note", "SELECT count(*) FROM inv.movements WHERE note = $1"},
      {"void reason", "SELECT count(*) FROM pos.sales WHERE void_reason = $1"},
      {"drawer note", "SELECT count(*) FROM pos.cash_sessions WHERE note = $1"},
  };
  for (const auto& [what, sql] : stored) EXPECT_GE(db.id(sql, text), 1) << what << " was not stored as typed";
  EXPECT_GT(db.id("SELECT count(*) FROM pos.sales"), 0);  // the table is still there

  // And it is found as text, not run as a query.
  auto found = test::call_ok("products_list", {{"q", text.substr(0, 12)}, {"categoryId", null}, {"low", null},
                                               {"page", null}});
  EXPECT_NE(found.dump().find("DROP TABLE"), std::string::npos) << found.dump().substr(0, 300);
  auto none = test::call_ok("products_list", {{"q", "' OR '1'='1"}, {"categoryId", null}, {"low", null},
                                              {"page", null}});
  EXPECT_EQ(none.dump().find("Almendro"), std::string::npos) << none.dump().substr(0, 300);
  (void)product;
}
