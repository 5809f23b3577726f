// Where the data lives: data_info, backups on demand (restored into another
// cluster), the connection test and the switch to a PostgreSQL server (a
// second throw-away cluster) and back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <set>

#include <pqxx/nontransaction>

#include "commands/dispatch.hpp"
#include "i18n/catalogues.hpp"
#include "pg/backup.hpp"
#include "pg/cluster.hpp"
#include "startup/boot.hpp"
#include "startup/data_dir.hpp"
#include "support/cluster.hpp"
#include "support/commands.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using kv::test::call_ok;
using kv::test::call_refused;
using kv::test::free_port;
using kv::test::TestCluster;
namespace fs = std::filesystem;

namespace {

// The one refusal text every unusable backup path gets, whatever the reason; the tests compare it
// whole.
constexpr const char* kBadPath = "Elige un archivo con la extensión .backup en una carpeta existente.";
// Login of the owner that SetUp creates on each run; the switching test signs in with these again
// after coming back to the embedded mode.
constexpr const char* kOwnerEmail = "ana@colmado.do";
constexpr const char* kOwnerPassword = "clave-segura-1";

// A program's state booted from a data directory as a start would boot it,
// with its own dispatcher.
class Program {
 public:
  // Boots the way a start does: paths under the directory, then config.json, then boot_sequence on
  // the shared runtime. If boot fails, stop_postgres runs before the throw, so a cluster started
  // halfway does not outlive the object. The dispatcher is made last, so it only ever sees a
  // booted state.
  explicit Program(const fs::path& data_dir) {
    auto paths = AppPaths::under(data_dir);
    auto config = load_config(paths.config_file);
    if (!config) throw std::runtime_error(config.error().full_text());
    state_ = std::make_shared<AppState>(paths, *config);
    auto booted = boot_sequence(*state_, runtime_, std::nullopt);
    if (!booted) {
      stop_postgres(*state_);
      throw std::runtime_error("boot failed: " + booted.error().full_text());
    }
    dispatcher_ = std::make_unique<Dispatcher>(state_, runtime_);
  }
  // The pool is dropped before stop_postgres, so no pooled connection is still held when a cluster
  // this object started is stopped.
  ~Program() {
    state_->set_pool(nullptr);
    stop_postgres(*state_);  // only when this one started it
  }

  // Blocks until the dispatcher answers through one of the two Reply callbacks. The callbacks
  // capture the local promise by reference, so waiting on the future before returning keeps that
  // promise alive for them. Success fills the value and failure fills the error text.
  test::Outcome call(std::string_view name, json args = json::object()) {
    std::promise<test::Outcome> promise;
    auto future = promise.get_future();
    dispatcher_->dispatch(name, std::move(args),
                          Reply{[&](json v) { promise.set_value({true, true, std::move(v), {}}); },
                                [&](std::string e) { promise.set_value({true, false, nullptr, std::move(e)}); }});
    return future.get();
  }
  // Failing here is only an EXPECT, so the test goes on, and the value returned is then null.
  json ok(std::string_view name, json args = json::object()) {
    auto out = call(name, std::move(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.error;
    return out.value;
  }
  AppState& state() { return *state_; }

 private:
  // Members are destroyed in reverse order: the dispatcher first, then the state, then the runtime
  // that both were built on.
  Runtime runtime_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// A second cluster of its own, standing in for a PostgreSQL server on the network.
class Server {
 public:
  // Two data directories are laid out: the temp root and a subfolder for the server's own data.
  // The config is saved with a free port before boot, so this cluster never takes the port of the
  // shared test cluster.
  Server() {
    fs::path data = dir_ / "servidor";
    lay_out_data_dir(dir_.path());
    lay_out_data_dir(data);
    auto paths = AppPaths::under(data);
    auto config = load_config(paths.config_file);
    config->db.port = free_port();
    if (!save_config(*config, paths.config_file)) throw std::runtime_error("config");
    program_ = std::make_unique<Program>(data);
  }
  // Read from the booted program's live config, so it reflects the port chosen in the constructor.
  DbConfig db() const { return program_->state().config().db; }
  // Builds the connection object in the shape data_test_connection and data_save_mode accept; only
  // the database can be overridden.
  json conn(std::optional<std::string> database = std::nullopt) const {
    auto d = db();
    return json{{"host", d.host},         {"port", d.port},     {"database", database.value_or(d.database)},
                {"user", d.user},         {"password", d.password}, {"admin_user", d.admin_user},
                {"admin_password", d.admin_password}};
  }
  // Runs as the administrator on the "postgres" database by default. A nontransaction is used
  // because PostgreSQL refuses CREATE and DROP DATABASE inside a transaction block.
  void sql(const std::string& statement, const std::string& database = "postgres") const {
    auto d = db();
    auto conn = db::db_connect(d, d.admin_user, d.admin_password, database);
    if (!conn) throw std::runtime_error(conn.error().full_text());
    pqxx::nontransaction tx(**conn);
    tx.exec(statement);
  }

 private:
  // Declared before program_, so the program and its cluster are destroyed before the temporary
  // directory is removed.
  test::TempDir dir_{"kv-server"};
  std::unique_ptr<Program> program_;
};

// A function-local static: one server, built on first use and shared by every test until the
// process exits.
Server& server() {
  static Server shared;
  return shared;
}

// Looks for PostgreSQL 17, then 16, then 15 under the versioned install folders. With none found,
// it returns the bare name for the shell to find on PATH.
std::string tool(const char* name) {
  for (int v : {17, 16, 15}) {
    auto p = "/usr/lib/postgresql/" + std::to_string(v) + "/bin/" + name;
    if (fs::exists(p)) return p;
  }
  return name;
}

// Runs a PostgreSQL client program against the server with its administrator.
int run_client(const std::string& command_line) {
  auto d = server().db();
  std::string env = "PGPASSWORD='" + d.admin_password + "' ";
  return std::system((env + command_line + " >/dev/null 2>&1").c_str());
}

class DataMode : public ::testing::Test {
 protected:
  // Each test starts from fresh data with one business and its owner signed in. The backups folder
  // is emptied so "no backup yet" holds. The config is saved so TearDown can undo any mode or
  // database change.
  void SetUp() override {
    cluster.reset_data();
    cluster.state()->set_session(std::nullopt);
    auto session = call_ok("app_setup_business", json{{"input",
                                                       {{"name", "Colmado Doña Ana"},
                                                        {"owner_name", "Ana"},
                                                        {"owner_email", kOwnerEmail},
                                                        {"password", kOwnerPassword}}}});
    ASSERT_TRUE(session.is_object());
    for (const auto& entry : fs::directory_iterator(backups())) fs::remove_all(entry.path());
    saved_config = cluster.state()->config();
  }
  // Puts back the config a test may have switched (mode, database name, cloud URL) and signs out,
  // so the next test boots against the shared cluster as before.
  void TearDown() override {
    ASSERT_TRUE(cluster.state()->update_config([&](AppConfig& c) { c = saved_config; }));
    cluster.state()->set_session(std::nullopt);
  }
  fs::path backups() const { return cluster.state()->paths().backups; }
  // Reads config.json from disk rather than the in-memory state, so assertions see what was
  // actually saved.
  AppConfig file_config() const { return *load_config(cluster.state()->paths().config_file); }

  // A reference to the single cluster all tests share; SetUp resets its data rather than making a
  // new one.
  TestCluster& cluster = TestCluster::shared();
  AppConfig saved_config;
};

TEST_F(DataMode, InfoReportsTheEmbeddedClusterAndTheNewestBackup) {
  auto info = call_ok("data_info");
  std::vector<std::string> keys;
  for (auto& [key, _] : info.items()) keys.push_back(key);
  // The comparison checks both the set of keys and their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "host", "port", "database", "data_dir", "pg_version", "db_size",
                                            "last_backup"}));
  EXPECT_EQ(info["mode"], "embedded");
  EXPECT_EQ(info["host"], "127.0.0.1");
  EXPECT_EQ(info["port"], cluster.db().port);
  EXPECT_EQ(info["data_dir"], cluster.state()->paths().data_dir.string());
  EXPECT_NE(info["pg_version"].get<std::string>().find("PostgreSQL"), std::string::npos);
  // The size is a whole number followed by kB or MB.
  EXPECT_TRUE(std::regex_match(info["db_size"].get<std::string>(), std::regex(R"(\d+ (kB|MB))")));
  // The folder was emptied in SetUp, so there is no backup to report.
  EXPECT_EQ(info["last_backup"], nullptr);

  // Equal write times: the greatest name; other extensions are not backups.
  auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // All four files get the same write time, an hour back. Time cannot pick, so the greater of the
  // two ".backup" names wins. "z.BACKUP" would sort above both, because 'z' is greater than 'k',
  // but it is not counted, which shows the extension match is case-sensitive.
  for (const char* name : {"kestrova-20250101-000000.backup", "kestrova-20250102-000000.backup", "z.BACKUP", "z.bak"}) {
    test::write_text(backups() / name, "x");
    fs::last_write_time(backups() / name, stamp);
  }
  EXPECT_EQ(call_ok("data_info")["last_backup"], "kestrova-20250102-000000.backup");

  // A real backup written now is newer than the hour-old stamp, so it wins even though its name
  // need not sort last.
  auto written = fs::path(call_ok("backup_now", json{{"path", nullptr}}).get<std::string>());
  EXPECT_EQ(call_ok("data_info")["last_backup"], written.filename().string());
}

TEST_F(DataMode, BackupsOnDemandNeverCollideAndRestoreWithTheSameRows) {
  std::set<std::string> names;
  // Three backups made within the same second must still get three distinct names; the optional
  // "-N" before the extension allows for that.
  for (int i = 0; i < 3; ++i) {
    auto path = fs::path(call_ok("backup_now").get<std::string>());
    EXPECT_EQ(path.parent_path(), backups());
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(R"(kestrova-\d{8}-\d{6}(-\d+)?\.backup)")))
        << path;
    EXPECT_TRUE(fs::is_regular_file(path));
    names.insert(path.filename().string());
  }
  EXPECT_EQ(names.size(), 3u);
  // Files already there under the names of the coming seconds (an automatic
  // backup, say) are never replaced.
  const auto now = std::chrono::system_clock::now();
  std::set<std::string> taken;
  // Uses the program's own naming to occupy the names of the next 60 seconds. backup_now must then
  // pick a name outside all of them, and each occupied file must still hold "x".
  for (int s = 0; s < 60; ++s) {
    auto name = backup_file_name(now + std::chrono::seconds(s));
    test::write_text(backups() / name, "x");
    taken.insert(name);
  }
  auto beside = fs::path(call_ok("backup_now").get<std::string>());
  EXPECT_FALSE(taken.contains(beside.filename().string())) << beside;
  for (const auto& name : taken) EXPECT_EQ(test::read_text(backups() / name), "x") << name;

  // A chosen path is returned as given, and the folder holds exactly one file afterwards, with
  // nothing else left beside it.
  test::TempDir out("kv-chosen");
  fs::path chosen = out / "copia.backup";
  EXPECT_EQ(call_ok("backup_now", json{{"path", chosen.string()}}), chosen.string());
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
  auto d = server().db();
  // Connection arguments that send the restore to the server cluster, not to the shared local one.
  std::string target = " -h 127.0.0.1 -p " + std::to_string(d.port) + " -U " + d.admin_user;
  // "--list" only reads the archive's table of contents, so a 0 status here means the file is a
  // dump pg_restore can read.
  ASSERT_EQ(run_client(tool("pg_restore") + " --list " + chosen.string()), 0);
  server().sql("DROP DATABASE IF EXISTS restaurada");
  server().sql("CREATE DATABASE restaurada");
  // This restore's status is not checked; the row counts compared below decide the outcome.
  run_client(tool("pg_restore") + target + " -d restaurada --no-owner " + chosen.string());

  // Six counts in one row, taken from the same query on the local database and on the restored
  // copy.
  const std::string counts =
      "SELECT (SELECT count(*) FROM core.organizations), (SELECT count(*) FROM core.stores), "
      "(SELECT count(*) FROM core.users), (SELECT count(*) FROM pos.payment_methods), "
      "(SELECT count(*) FROM audit.events), (SELECT count(*) FROM core.schema_migrations)";
  test::AdminDb here;
  auto expected = here.row(counts);
  auto restored_conn = db::db_connect(d, d.admin_user, d.admin_password, "restaurada");
  ASSERT_TRUE(restored_conn);
  pqxx::nontransaction tx(**restored_conn);
  auto restored = tx.exec1(counts);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(restored[i].as<std::int64_t>(), expected[i].as<std::int64_t>()) << i;
  // At least one organization, so the comparison above cannot pass as zero against zero.
  EXPECT_GT(expected[0].as<std::int64_t>(), 0);
}

// A second owner paused while signed in runs nothing from the open session,
// not even a command that sends nothing to the database: no dump is written,
// config.json keeps its mode; the session ends. A restart is the one
// exception: it runs on the window's thread, which never waits for the
// database to ask, and does no more than closing the window does.
TEST_F(DataMode, APausedOwnersSessionRunsNoCommandThatSkipsTheDatabase) {
  test::TempDir chosen_dir{"kv-chosen"};
  const fs::path chosen = chosen_dir.path() / "copia.backup";
  // A second owner of the same organization, with a known password; its membership id is what the
  // loop switches on and off.
  std::int64_t membership = test::admin().write([](pqxx::work& tx) {
    std::int64_t org = tx.exec1("SELECT id FROM core.organizations")[0].as<std::int64_t>();
    std::int64_t user = test::insert_user(
        tx, {.email = "luis@colmado.do", .name = "Luis", .password_hash = test::password_hash_of("clave-de-luis")});
    return test::insert_membership(tx, {.org = org, .user = user, .role = "owner"});
  });
  bool restarted = false;
  // A dispatcher of its own, whose restart hook only raises a flag, so the test can see whether a
  // restart ran.
  Dispatcher dispatcher(cluster.state(), cluster.runtime(), ShellHooks{.restart = [&] { restarted = true; }});
  auto send = [&](std::string_view name, json args) {
    std::promise<test::Outcome> promise;
    auto answer = promise.get_future();
    dispatcher.dispatch(name, std::move(args),
                        Reply{[&](json v) { promise.set_value({true, true, std::move(v), {}}); },
                              [&](std::string e) { promise.set_value({true, false, nullptr, std::move(e)}); }});
    return answer.get();
  };
  const std::string config_before = test::read_text(cluster.state()->paths().config_file);
  struct Case {
    const char* command;
    json args;
  };
  // Each case signs the second owner in while active, deactivates the membership, then sends the
  // command. Two of the cases write nothing to the database (a backup to the default or chosen
  // place) and one saves a mode.
  for (const Case& c : {Case{"backup_now", json{{"path", nullptr}}}, Case{"backup_now", json{{"path", chosen.string()}}},
                        Case{"data_save_mode", json{{"mode", "cloud"}, {"cloudUrl", "https://otra.example.do"}}}}) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    test::admin().exec("UPDATE core.org_memberships SET is_active = true WHERE id = $1", membership);
    ASSERT_TRUE(send("auth_login", {{"email", "luis@colmado.do"}, {"password", "clave-de-luis"}}).ok);
    test::admin().exec("UPDATE core.org_memberships SET is_active = false WHERE id = $1", membership);
    // The paused owner is refused with the expired-session text.
    EXPECT_EQ(send(c.command, c.args).error, "Tu sesión expiró. Vuelve a iniciar sesión.");
    // The refusal also ends the session.
    EXPECT_FALSE(cluster.state()->current_session());
    // No dump file was written in either place.
    EXPECT_TRUE(fs::is_empty(backups()));
    EXPECT_FALSE(fs::exists(chosen));
    // config.json is unchanged byte for byte, and the in-memory mode is still embedded.
    EXPECT_EQ(test::read_text(cluster.state()->paths().config_file), config_before);
    EXPECT_EQ(cluster.state()->config().mode, ConfigMode::Embedded);
    EXPECT_FALSE(restarted);
  }
  test::admin().exec("UPDATE core.org_memberships SET is_active = true WHERE id = $1", membership);
  ASSERT_TRUE(send("auth_login", {{"email", "luis@colmado.do"}, {"password", "clave-de-luis"}}).ok);
  test::admin().exec("UPDATE core.org_memberships SET is_active = false WHERE id = $1", membership);
  // The same paused session can still restart, and the hook fires.
  EXPECT_TRUE(send("app_restart", json::object()).ok);
  EXPECT_TRUE(restarted);
}

TEST_F(DataMode, BackupPathsThatAreNoPlaceForABackupAreRefused) {
  test::TempDir out("kv-chosen");
  // A folder whose name ends in ".backup", and a symlink whose target does not exist yet.
  fs::create_directory(out / "carpeta.backup");
  fs::create_symlink(out / "otro.backup", out / "enlace.backup");
  // Refused in turn: a relative path, the wrong extension, a bare ".backup" with no name before
  // it, a folder, a symlink, and a file in a folder that does not exist.
  for (const std::string& path : {std::string("relativa.backup"), (out / "copia.bak").string(),
                                  (out / ".backup").string(), (out / "carpeta.backup").string(),
                                  (out / "enlace.backup").string(), (out / "no-existe" / "x.backup").string()})
    EXPECT_EQ(call_refused("backup_now", json{{"path", path}}), kBadPath) << path;
  // The symlink was not written through, since its target was never created.
  EXPECT_FALSE(fs::exists(out / "otro.backup"));
}

// A folder that passes every look but takes no file (a system folder) is
// refused with the same message, before any dump.
TEST_F(DataMode, BackupsToFoldersThatTakeNoFileAreRefused) {
  // Paths under /proc and /sys, each at the top level and one level down, all get the same refusal
  // text.
  for (const std::string path : {"/proc/x.backup", "/proc/self/x.backup", "/sys/x.backup", "/sys/kernel/x.backup"})
    EXPECT_EQ(call_refused("backup_now", json{{"path", path}}), kBadPath) << path;
}

// The dump's own words reach the log beside its exit code; the person is told
// in words that the backup failed.
TEST_F(DataMode, AFailedDumpLeavesNoFileAndSaysWhy) {
  test::TempDir out("kv-chosen");
  fs::path chosen = out / "copia.backup";
  // Pointing the config at a database that does not exist makes the dump fail. The person is shown
  // only the translated failure text.
  ASSERT_TRUE(cluster.state()->update_config([](AppConfig& c) { c.db.database = "no_existe"; }));
  auto error = call_refused("backup_now", json{{"path", chosen.string()}});
  EXPECT_EQ(error, i18n::t("es", "settings.backup_failed"));
  // Calling the dump directly exposes its error. The message carries the exit code, and full_text
  // carries pg_dump's own words about the missing database.
  auto dumped = run_pg_dump(*cluster.state()->pg_bin(), cluster.state()->config().db, backups() / "directo.backup");
  ASSERT_FALSE(dumped);
  EXPECT_EQ(dumped.error().message(), "pg_dump terminó con exit code: 1");
  EXPECT_NE(dumped.error().full_text().find("\"no_existe\" does not exist"), std::string::npos)
      << dumped.error().full_text();
  // std::filesystem::remove does nothing when the file is absent, so this only clears a file if
  // one was left.
  fs::remove(backups() / "directo.backup");
  EXPECT_TRUE(fs::is_empty(out.path()));
  // The default destination fails the same way, and no partial file stays in the backups folder.
  call_refused("backup_now");
  EXPECT_TRUE(fs::is_empty(backups()));
}

TEST_F(DataMode, ConnectionTestAnswersTheServerOrWhyNot) {
  // A database that already holds the schema reports the server version and the number of
  // migrations.
  auto with_schema = call_ok("data_test_connection", json{{"input", server().conn()}}).get<std::string>();
  EXPECT_TRUE(std::regex_search(with_schema, std::regex(R"(^PostgreSQL .* — esquema Kestrova con \d+ migraciones$)")))
      << with_schema;
  server().sql("DROP DATABASE IF EXISTS vacia");
  server().sql("CREATE DATABASE vacia");
  // A database that exists but is empty says the schema will be made at the next restart by the
  // administrator.
  auto empty = call_ok("data_test_connection", json{{"input", server().conn("vacia")}}).get<std::string>();
  EXPECT_TRUE(empty.ends_with(" — sin esquema aún (se creará al reiniciar con el usuario administrador)")) << empty;

  json closed = server().conn();
  // A free port has nothing listening on it, so the connection itself fails.
  closed["port"] = free_port();
  EXPECT_TRUE(call_refused("data_test_connection", json{{"input", closed}}).starts_with("No se pudo conectar: "));
  json wrong = server().conn();
  wrong["password"] = "otra";
  EXPECT_TRUE(call_refused("data_test_connection", json{{"input", wrong}}).starts_with("No se pudo conectar: "));
  // A value cannot smuggle another setting in.
  json spliced = server().conn();
  // Appends text shaped like another connection setting. The test expects a refusal, meaning the
  // appended text is not read as a separate password setting.
  spliced["database"] = server().db().database + " password=x";
  EXPECT_TRUE(call_refused("data_test_connection", json{{"input", spliced}}).starts_with("No se pudo conectar: "));
}

TEST_F(DataMode, SaveModeRefusesWhatItCannotUseAndKeepsTheRest) {
  const AppConfig before = file_config();
  json closed = server().conn();
  closed["port"] = free_port();
  EXPECT_TRUE(call_refused("data_save_mode", json{{"mode", "server"}, {"conn", closed}})
                  .starts_with("No se pudo conectar: "));
  // Mode names are case-sensitive: "Server" is unknown.
  EXPECT_EQ(call_refused("data_save_mode", json{{"mode", "Server"}}), "Modo desconocido.");
  EXPECT_EQ(call_refused("data_save_mode", json{{"mode", "server"}, {"conn", nullptr}}), "Faltan los datos de conexión.");
  // None of the three refusals touched the saved file.
  EXPECT_EQ(serialize_config(file_config()), serialize_config(before));

  // Trailing slashes are trimmed from the cloud URL before it is saved.
  call_ok("data_save_mode", json{{"mode", "cloud"}, {"cloudUrl", "https://tienda.example.do///"}});
  EXPECT_EQ(file_config().cloud_url, "https://tienda.example.do");
  // The call succeeds and switches the mode to cloud, but a URL without https is not stored, so
  // the earlier URL stays.
  call_ok("data_save_mode", json{{"mode", "cloud"}, {"cloudUrl", "http://inseguro.example.do"}});
  EXPECT_EQ(file_config().cloud_url, "https://tienda.example.do");
  EXPECT_EQ(file_config().mode, ConfigMode::Cloud);
  call_ok("data_save_mode", json{{"mode", "embedded"}});
  // Back to embedded, the old mode and db settings return, and the last accepted cloud URL is
  // kept.
  EXPECT_EQ(serialize_config(file_config()), serialize_config(AppConfig{before.mode, before.db,
                                                                        "https://tienda.example.do", before.locale,
                                                                        before.installation_id, std::nullopt}));
}

// Saved again while it runs, the built-in mode keeps the cluster's own port
// (not the default one), so the next backup still reaches it.
TEST_F(DataMode, SavingTheEmbeddedModeKeepsTheConnectionItRunsOn) {
  // The shared cluster must not be on port 5499, or this test could not tell its own port from
  // that one.
  ASSERT_NE(cluster.db().port, 5499);
  const AppConfig before = file_config();
  call_ok("data_save_mode", json{{"mode", "embedded"}});
  EXPECT_EQ(serialize_config(file_config()), serialize_config(before));
  EXPECT_EQ(file_config().db.port, cluster.db().port);
  auto written = fs::path(call_ok("backup_now").get<std::string>());
  EXPECT_TRUE(fs::is_regular_file(written)) << written;
}

// Nothing that cannot start is saved: the administrator must get in; a login
// the server knows must get in with the password given; a login it does not
// know is made at the next start only where the shop's schema is still to be
// made.
TEST_F(DataMode, SaveModeChecksTheApplicationLoginTheServerKnows) {
  const AppConfig before = file_config();
  // The process id makes the login and database names unique, so runs that share the server do not
  // collide.
  const std::string suffix = std::to_string(::getpid());
  // Overlays the given fields on the server's working connection to build a data_save_mode
  // request.
  auto with = [&](json fields) {
    json conn = server().conn();
    for (auto& [k, v] : fields.items()) conn[k] = v;
    return json{{"mode", "server"}, {"conn", conn}};
  };
  struct Case {
    std::string what;
    json args;
    std::string error_part;
  };
  const std::string bad_password = "password authentication failed";
  const std::vector<Case> refused = {
      {"known login, wrong password, right administrator", with({{"password", "otra-clave"}}), bad_password},
      {"known login, wrong password, no database yet",
       with({{"password", "otra-clave"}, {"database", "nueva_" + suffix}}), bad_password},
      {"unknown login on a database that holds the schema", with({{"user", "kv_nuevo_" + suffix}}), bad_password},
      {"wrong administrator too", with({{"password", "otra-clave"}, {"admin_password", "otra"}}), bad_password},
      {"right login, wrong administrator", with({{"admin_password", "otra"}}), bad_password},
      {"right login, no administrator", with({{"admin_user", nullptr}, {"admin_password", nullptr}}), "password"},
  };
  for (const auto& c : refused) {
    auto error = call_refused("data_save_mode", c.args);
    EXPECT_TRUE(error.starts_with("No se pudo conectar: ")) << c.what << ": " << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
    // Every refusal leaves the saved file exactly as it was.
    EXPECT_EQ(serialize_config(file_config()), serialize_config(before)) << c.what;
  }

  // Accepted: the known login with its password and no database yet, and an
  // unknown login with a database to be made; that one then starts there.
  call_ok("data_save_mode", with({{"database", "nueva_" + suffix}}));
  EXPECT_EQ(file_config().db.database, "nueva_" + suffix);
  // An unknown login with a database still to be made is accepted. Booting from the saved config
  // then reaches a fresh database that still needs setup.
  call_ok("data_save_mode", with({{"user", "kv_nuevo_" + suffix}, {"password", "clave-nueva-del-servidor"},
                                  {"database", "otra_" + suffix}}));
  {
    Program there(cluster.state()->paths().data_dir);
    EXPECT_EQ(there.ok("app_status")["needs_setup"], true);
  }
  // WITH (FORCE) drops the database even if a connection to it is still open.
  server().sql("DROP DATABASE IF EXISTS otra_" + suffix + " WITH (FORCE)");
}

TEST_F(DataMode, SwitchingToAServerSellingThereAndBackKeepsBothWorking) {
  const DbConfig local = cluster.db();
  json conn = server().conn();
  // Saving switches config.json and data_info to the server at once.
  call_ok("data_save_mode", json{{"mode", "server"}, {"conn", conn}});
  AppConfig saved = file_config();
  EXPECT_EQ(saved.mode, ConfigMode::Server);
  EXPECT_EQ(saved.db.port, server().db().port);
  auto info = call_ok("data_info");
  EXPECT_EQ(info["mode"], "server");
  EXPECT_EQ(info["port"], server().db().port);
  // The running pool still serves the local database until the restart.
  EXPECT_EQ(call_ok("settings_get")["name"], "Colmado Doña Ana");

  // Saved again with the password fields left empty: the stored ones stay.
  conn["password"] = "";
  conn["admin_password"] = nullptr;
  call_ok("data_save_mode", json{{"mode", "server"}, {"conn", conn}});
  EXPECT_EQ(file_config().db.password, server().db().password);
  EXPECT_EQ(file_config().db.admin_password, server().db().admin_password);

  {
    // The next start runs against the server: a shop made and a sale made there.
    Program there(cluster.state()->paths().data_dir);
    // In server mode no local PostgreSQL binaries are located.
    EXPECT_EQ(there.state().pg_bin(), std::nullopt);
    EXPECT_EQ(there.ok("app_status")["needs_setup"], true);
    auto session = there.ok("app_setup_business", json{{"input",
                                                        {{"name", "Tienda del Servidor"},
                                                         {"owner_name", "Beto"},
                                                         {"owner_email", "beto@servidor.do"},
                                                         {"password", kOwnerPassword}}}});
    auto d = server().db();
    // The product is inserted straight into the server database as its administrator, for the
    // organization just set up there.
    auto admin = db::db_connect(d, d.admin_user, d.admin_password, d.database);
    ASSERT_TRUE(admin);
    {
      pqxx::work tx(**admin);
      test::insert_product(tx, {.org = session["org_id"].get<std::int64_t>(), .name = "Arroz", .price = "50",
                                .track_stock = false});
      tx.commit();
    }
    auto product = there.ok("pos_search", json{{"q", "Arroz"}});
    ASSERT_FALSE(product.empty()) << product.dump();
    // A cash session is opened before checkout.
    there.ok("cash_open", json{{"openingAmount", 0}});
    auto sale = there.ok("pos_checkout", json{{"input",
                                              {{"lines", json::array({json{{"product_id", product[0]["id"]}}})},
                                               {"payments", json::array({json{{"kind", "CASH"}, {"amount", 5000}}})}}}});
    EXPECT_TRUE(sale.is_object()) << sale.dump();
    // Backups are refused in server mode with this text.
    EXPECT_EQ(there.call("backup_now").error, "Solo disponible con la base de datos integrada.");
    // Switched back from inside the server-mode program, the same way a person would do it.
    there.ok("data_save_mode", json{{"mode", "embedded"}});
  }

  // Back home: the local cluster's own logins, not the server's.
  AppConfig home = file_config();
  EXPECT_EQ(home.mode, ConfigMode::Embedded);
  // The embedded config gets back the local cluster's passwords and port, not the server's.
  EXPECT_EQ(home.db.password, local.password);
  EXPECT_EQ(home.db.admin_password, local.admin_password);
  EXPECT_EQ(home.db.port, local.port);
  {
    Program back(cluster.state()->paths().data_dir);
    auto login = back.ok("auth_login", json{{"email", kOwnerEmail}, {"password", kOwnerPassword}});
    EXPECT_EQ(login["org_name"], "Colmado Doña Ana");
  }
  test::AdminDb there;
  auto d = server().db();
  auto server_admin = db::db_connect(d, d.admin_user, d.admin_password, d.database);
  pqxx::nontransaction tx(**server_admin);
  // The one sale made in server mode is stored on the server.
  EXPECT_EQ(tx.exec1("SELECT count(*) FROM pos.sales")[0].as<int>(), 1);
}

}  // namespace
