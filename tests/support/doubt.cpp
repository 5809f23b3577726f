/*
 * Makes a commit succeed on the server while its answer to the client is lost. The constructor
 * names a synchronous standby that never connects, so each commit waits after being written. send
 * finds that waiting backend and ends it, then returns whatever the command answered. The
 * destructor clears the setting, so the object must outlive every send. owners_shop and
 * attempt_key prepare the shop and keys these tests send.
 */
#include "support/doubt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <pqxx/pqxx>

#include "support/cluster.hpp"
#include "support/fixtures.hpp"
#include "support/wait.hpp"

namespace kv::test {
namespace {

// ALTER SYSTEM with a reload changes the setting for the whole server; an empty name resets it.
void wait_for_standby(const std::string& names) {
  {
    pqxx::nontransaction tx(admin().connection());
    tx.exec(names.empty() ? std::string("ALTER SYSTEM RESET synchronous_standby_names")
                          : "ALTER SYSTEM SET synchronous_standby_names = " + tx.quote(names));
    tx.exec("SELECT pg_reload_conf()");
  }
  // The reload takes effect asynchronously, so the setting is polled until it reads back as
  // requested.
  EXPECT_TRUE(wait_until("the server to read synchronous_standby_names", [&] {
    return admin().row("SELECT current_setting('synchronous_standby_names')")[0].as<std::string>() == names;
  }));
}

}  // namespace

CommitAnswersLost::CommitAnswersLost() { wait_for_standby("kv_nadie"); }
CommitAnswersLost::~CommitAnswersLost() { wait_for_standby(""); }

Outcome CommitAnswersLost::send(std::string_view name, json args, Keys keys) {
  auto answer = send_command(name, std::move(args), keys);
  std::int64_t pid = 0;
  // pid stays 0 if no backend waits in SyncRep before the wait ends, and then nothing is
  // terminated.
  EXPECT_TRUE(wait_until("a commit waiting for its standby", [&] {
    auto rows = admin().exec("SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    if (rows.empty()) return false;
    pid = rows[0][0].as<std::int64_t>();
    return true;
  }));
  if (pid != 0) admin().exec("SELECT pg_terminate_backend($1)", pid);
  // Allows 30 seconds, scaled, for the dispatcher to answer after its backend is gone.
  EXPECT_EQ(answer.wait_for(scaled(std::chrono::seconds(30))), std::future_status::ready) << "no answer";
  return answer.get();
}

// Resets the cluster's data before building, so each caller starts from an empty load shop.
LoadShop owners_shop(const std::string& name) {
  TestCluster::shared().reset_data();
  auto shop = build_load_shop();
  sign_in({.user = shop.user,
           .org = shop.org,
           .store = shop.store,
           .permissions = role_permissions("owner"),
           .name = name,
           .org_name = "Colmado Carga",
           .store_name = "Principal",
           .member_roles = member_roles_of(shop.user, shop.org)});
  return shop;
}

// Writes at most 24 characters of `prefix` followed by `n` padded to twelve digits. For example,
// "7b0c4f3e-2a1d-4c5e-9f00-" and 7 give a key ending in "-000000000007", 36 characters in all,
// which fits the 40-byte buffer with its terminator.
std::string attempt_key(std::string_view prefix, int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%.24s%012d", prefix.data(), n);
  return text;
}

}  // namespace kv::test
