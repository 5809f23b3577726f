/*
 * Tests how config.json is read, written and guarded. load_config creates a missing file with
 * fresh secrets and applies the KV_PG_PORT override in embedded mode. parse_config enforces strict
 * reading rules, and save_config sets a damaged file aside before writing over it. When the file
 * is faulty, the startup path (assemble_state, boot_sequence, boot_task, retry_start) stops with a
 * message that names the file and the fault without echoing its contents, and refuses to save
 * until a retry succeeds. ScopedEnv pins KV_PG_PORT so the tester's environment cannot change the
 * expected port.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <optional>
#include <regex>

#include "startup/boot.hpp"
#include "startup/data_dir.hpp"
#include "startup/entry.hpp"
#include "state/config.hpp"
#include "state/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace kv;
using kv::test::ScopedEnv;
using kv::test::TempDir;

namespace {
// kHex48 is the shape expected of each generated password: exactly 48 lowercase hex characters.
const std::regex kHex48("^[0-9a-f]{48}$");
// kUuid4 is the version-4 UUID layout: the version digit is 4 and the variant digit is one of 8,
// 9, a or b.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
}  // namespace

TEST(Config, MissingFileIsCreatedWithFreshSecrets) {
  ScopedEnv no_port("KV_PG_PORT", nullptr);
  TempDir dir;
  auto path = dir / "config.json";
  auto config = load_config(path);
  ASSERT_TRUE(config) << config.error().full_text();
  EXPECT_EQ(config->mode, ConfigMode::Embedded);
  EXPECT_EQ(config->db.port, 5499);
  EXPECT_EQ(config->db.user, "kvpos_app");
  EXPECT_EQ(config->db.admin_user, "kvpos");
  EXPECT_TRUE(std::regex_match(config->db.password, kHex48));
  EXPECT_TRUE(std::regex_match(config->db.admin_password, kHex48));
  EXPECT_NE(config->db.password, config->db.admin_password);
  EXPECT_TRUE(std::regex_match(config->installation_id, kUuid4));

  // The file holds both database passwords, so after masking with 0777 only owner read and write
  // may remain.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = kv::test::read_text(path);
  EXPECT_EQ(text.back(), '}');
  // Position 0 means the file starts with this exact prefix. That fixes a two-space indent, mode
  // as the first key and host as the first key of db.
  EXPECT_EQ(text.find("{\n  \"mode\": \"embedded\",\n  \"db\": {\n    \"host\": \"127.0.0.1\",\n    \"port\": 5499,\n"),
            0u);
  EXPECT_NE(text.find("\n  },\n  \"cloud_url\": "), std::string::npos);
  auto again = load_config(path);
  ASSERT_TRUE(again);
  // Loading the file and serializing it again reproduces the text exactly. So a second load keeps
  // the stored secrets and id, and the formatting survives a round trip.
  EXPECT_EQ(serialize_config(*again), text);
}

TEST(Config, PortOverrideFromEnvironment) {
  struct Case { const char* value; std::uint16_t port; };
  // Only a plain decimal number from 0 to 65535, with an optional leading '+', is taken. Anything
  // else keeps 5499; for example, "70000" is rejected rather than wrapped to 4464, and "0" is
  // accepted as 0.
  for (auto c : {Case{"+6000", 6000}, {"6000", 6000}, {"6000a", 5499}, {"-1", 5499}, {"+", 5499}, {"", 5499},
                 {"70000", 5499}, {"65535", 65535}, {"0", 0}}) {
    ScopedEnv env("KV_PG_PORT", c.value);
    AppConfig config = default_config();
    apply_port_env(config);
    EXPECT_EQ(config.db.port, c.port) << "'" << c.value << "'";
  }
}

// The override moves the private cluster only: a till in server mode keeps
// its server's port (the port-clash screen suggests KV_PG_PORT).
TEST(Config, PortOverrideLeavesAServersPort) {
  struct Case { ConfigMode mode; std::uint16_t port; };
  // Only Embedded mode gets the override (6001). Server and Cloud keep the 5432 that was saved.
  for (auto c : {Case{ConfigMode::Embedded, 6001}, {ConfigMode::Server, 5432}, {ConfigMode::Cloud, 5432}}) {
    SCOPED_TRACE(std::string(mode_text(c.mode)));
    TempDir dir;
    AppConfig saved = default_config();
    saved.mode = c.mode;
    saved.db.port = 5432;
    // The override is applied while loading, so the config goes through a save and a load rather
    // than a direct apply_port_env call.
    ASSERT_TRUE(save_config(saved, dir / "config.json"));
    ScopedEnv env("KV_PG_PORT", "6001");
    auto loaded = load_config(dir / "config.json");
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(loaded->db.port, c.port);
  }
}

TEST(Config, ReadingRules) {
  const std::string db = R"({"host":"h","port":5432,"database":"d","user":"u","password":"p","admin_user":"a","admin_password":"ap"})";
  // The extra text is spliced in just before the closing brace, so a second "locale" lands after
  // the first and makes a duplicate key.
  auto object = [&](const std::string& mode, const std::string& extra = "") {
    return R"({"mode":")" + mode + R"(","db":)" + db + R"(,"cloud_url":"https://x","locale":"en")" + extra + "}";
  };
  struct Case { std::string text; bool ok; };
  // Rules shown by the cases: unknown keys are tolerated, mode must be exact and lowercase, a
  // duplicated key is rejected, a four-element array is read by position but three elements are
  // not, db is required, and trailing text is rejected while surrounding whitespace is not.
  for (const auto& c : {Case{object("server"), true},
                        {object("server", R"(,"installation_id":"abc","extra":[1,2])"), true},
                        {object("Server"), false},
                        {object("server", R"(,"locale":"es")"), false},
                        {R"(["cloud",)" + db + R"(,"https://x","es"])", true},
                        {R"(["cloud",)" + db + R"(,"https://x"])", false},
                        {R"({"mode":"cloud","cloud_url":"u","locale":"es"})", false},
                        {object("server") + " x", false},
                        {"  " + object("server") + "\n", true}}) {
    bool ok = true;
    try {
      parse_config(c.text);
    } catch (const std::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  for (const char* port : {"5432.5", "\"5432\"", "-1", "65536"}) {
    std::string text = object("server");
    // The first "5432" in object("server") is the db port, so only the port value is swapped. The
    // port must be a whole JSON number from 0 to 65535.
    text.replace(text.find("5432"), 4, port);
    EXPECT_THROW(parse_config(text), std::runtime_error) << port;
  }
  auto config = parse_config(object("server", R"(,"extra":1)"));
  EXPECT_EQ(config.mode, ConfigMode::Server);
  EXPECT_EQ(config.db.admin_password, "ap");
  // No installation_id was given, so parsing supplies a fresh version-4 one.
  EXPECT_TRUE(std::regex_match(config.installation_id, kUuid4));
  // Unknown keys are read and then dropped: they never reach the serialized text.
  EXPECT_EQ(serialize_config(config).find("extra"), std::string::npos);
}

TEST(Config, DamagedFileIsNeverWrittenOver) {
  ScopedEnv no_port("KV_PG_PORT", nullptr);
  TempDir dir;
  auto path = dir / "config.json";
  const std::string damaged = R"({"mode":"embedded","db":{"password":"old-secret")";
  kv::test::write_text(path, damaged);
  auto loaded = load_config(path);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("config.json inválido en "));
  // A failed load leaves the damaged bytes exactly as they were on disk.
  EXPECT_EQ(kv::test::read_text(path), damaged);

  // Saving over a damaged file first keeps its bytes in a config.json.damaged-* copy beside it;
  // the loop below finds that copy and compares it.
  ASSERT_TRUE(save_config(default_config(), path));
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("config.json.damaged-"))
      kept = kv::test::read_text(entry.path()) == damaged;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(load_config(path));
}

TEST(Config, TheBuiltInClusterKeptAsideSurvivesARoundTrip) {
  AppConfig config = default_config();
  config.mode = ConfigMode::Server;
  // embedded_db keeps the built-in cluster's credentials while db points at an outside server.
  // Both must survive serializing and parsing.
  config.embedded_db = config.db;
  config.db = DbConfig{"db.tienda.do", 5432, "kestrova", "app", "p", "admin", "ap"};
  AppConfig again = parse_config(serialize_config(config));
  ASSERT_TRUE(again.embedded_db);
  EXPECT_EQ(again.embedded_db->admin_password, config.embedded_db->admin_password);
  EXPECT_EQ(again.db.host, "db.tienda.do");
  EXPECT_EQ(serialize_config(again), serialize_config(config));
  config.embedded_db.reset();
  // Once embedded_db is reset, the key is left out of the file entirely.
  EXPECT_EQ(serialize_config(config).find("embedded_db"), std::string::npos);
}

// A config.json that is there but empty, damaged or no file at all stops the
// start with its name and what is wrong (its passwords are the cluster's:
// defaults would only fail to log in), never with what it holds, and nothing
// is saved over it while the program runs.
TEST(Config, AFaultyFileStopsTheStartInWordsAndIsKept) {
  ScopedEnv no_port("KV_PG_PORT", nullptr);
  // This marker is written into a password. Its first four characters must never appear in any
  // message.
  const std::string secret = "9f3c1a7be2d4";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: a folder stands in its place
    std::string cause;
  };
  // Each cause is matched as a prefix of the text after the file name. That is why the mode case
  // can end mid-sentence, and why the syntax cases pin an exact line and column.
  const Case cases[] = {
      {"empty", "", "está vacío"},
      {"blank", " \n\t\n", "está vacío"},
      {"cut short", R"({"mode":"embedded","db":{"password":"old-secret")",
       "está dañado (error de sintaxis en la línea 1, columna 49)"},
      {"cut inside a password", "{\n  \"mode\": \"embedded\",\n  \"db\": {\n    \"admin_password\": \"" + secret,
       "está dañado (error de sintaxis en la línea 4, columna 36)"},
      {"no db", R"({"mode":"embedded"})", "está dañado (falta el campo `db`)"},
      {"a mode of its own",
       R"({"mode":"Embedded","db":{"host":"h","port":1,"database":"d","user":"u","password":"old-p",)"
       R"("admin_user":"a","admin_password":"old-ap"},"cloud_url":"https://x","locale":"es"})",
       "está dañado (`mode`: se esperaba uno de `embedded`, "},
      {"a folder", std::nullopt, "es una carpeta y no un archivo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto paths = AppPaths::under(dir.path());
    lay_out_data_dir(paths.data_dir);
    if (c.text) kv::test::write_text(paths.config_file, *c.text);
    else std::filesystem::create_directory(paths.config_file);
    auto state = assemble_state(paths);
    Runtime runtime;
    auto booted = boot_sequence(*state, runtime, std::nullopt);
    ASSERT_FALSE(booted);
    const std::string& said = booted.error().message();
    EXPECT_TRUE(said.starts_with("El archivo de configuración " + paths.config_file.string() + " " + c.cause)) << said;
    EXPECT_TRUE(said.ends_with("por eso no se reemplazó: restáuralo desde una copia (o corrígelo) y vuelve a abrir "
                               "el programa."))
        << said;
    auto logged = load_config(paths.config_file);
    ASSERT_FALSE(logged);
    // Both the message the start shows and load_config's own full error text are checked. Neither
    // may contain the marker's prefix or the old- password values.
    for (const std::string& text : {said, logged.error().full_text()}) {
      EXPECT_EQ(text.find(secret.substr(0, 4)), std::string::npos) << text;
      EXPECT_EQ(text.find("old-"), std::string::npos) << text;
    }
    // With the file at fault, both writes refuse. Otherwise the first save would replace the file
    // the user has to restore.
    EXPECT_FALSE(state->remember_locale("en"));
    EXPECT_FALSE(state->update_config([](AppConfig& config) { config.mode = ConfigMode::Cloud; }));
    if (c.text) EXPECT_EQ(kv::test::read_text(paths.config_file), *c.text);
    else EXPECT_TRUE(std::filesystem::is_directory(paths.config_file));
    // No sidecar such as config.json.damaged-* or a temporary file may appear, because nothing is
    // saved while the fault stands.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("config.json.")) << entry.path();
  }
}

// "Reintentar" after config.json was put right: the start runs again with
// the file as it is now, and gets through.
TEST(Config, ARetryReadsTheFileAgain) {
  ScopedEnv no_port("KV_PG_PORT", nullptr);
  TempDir dir;
  const auto paths = AppPaths::under(dir.path());
  lay_out_data_dir(paths.data_dir);
  std::filesystem::create_directory(paths.config_file);
  auto state = assemble_state(paths);
  // One worker, so holding it below keeps the retried start queued.
  Runtime runtime(1);
  EXPECT_FALSE(state->retry_start()) << "nothing to retry before a start";
  // The status is read straight after this call, so the failed start has already finished when
  // boot_task returns.
  boot_task(state, runtime, std::nullopt, {});
  ASSERT_TRUE(state->status().failed);
  EXPECT_NE(state->status().message.find("es una carpeta"), std::string::npos) << state->status().message;

  // Still broken: the retry fails again, naming the new fault.
  std::filesystem::remove(paths.config_file);
  kv::test::write_text(paths.config_file, R"({"mode": "cloud", "db": {"password": "se)");
  // The one worker held, the retried start waits: a second press finds it running.
  std::promise<void> release;
  // Occupies the only worker: the start queued by retry_start cannot run until release is set.
  runtime.spawn([held = release.get_future().share()] { held.wait(); });
  EXPECT_TRUE(state->retry_start());
  // A retry already queued or running makes a second press return false instead of queueing
  // another start.
  EXPECT_FALSE(state->retry_start()) << "a second retry while the first runs";
  release.set_value();
  // Polls until the start ends either way, then returns the final status.
  auto settled = [&] {
    EXPECT_TRUE(kv::test::wait_until("the retried start to end", [&] {
      auto status = state->status();
      return status.ready || status.failed;
    }));
    return state->status();
  };
  auto status = settled();
  ASSERT_TRUE(status.failed);
  EXPECT_NE(status.message.find("error de sintaxis en la línea 1"), std::string::npos) << status.message;

  AppConfig cloud = default_config();
  cloud.mode = ConfigMode::Cloud;
  cloud.locale = "en";
  std::filesystem::remove(paths.config_file);
  kv::test::write_text(paths.config_file, serialize_config(cloud));
  ASSERT_TRUE(state->retry_start());
  status = settled();
  EXPECT_TRUE(status.ready) << status.message;
  // Success clears the fault, and the installation_id comes from the rewritten file instead of a
  // freshly generated one.
  EXPECT_FALSE(state->config_fault());
  EXPECT_EQ(state->config().installation_id, cloud.installation_id);
  EXPECT_FALSE(state->retry_start()) << "nothing to retry once ready";
}
