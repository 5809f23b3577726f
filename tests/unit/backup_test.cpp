// The automatic backup's decisions and retention, with a dump that fails
// (a bin folder without pg_dump); real dumps are in the PostgreSQL tests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "pg/backup.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using namespace std::chrono_literals;
using kv::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct BackupFolder {
  TempDir dir{"kv-backups"};
  TempDir no_programs{"kv-nobin"};
  fs::path backups = dir / "backups";
  Runtime runtime{1, 1};

  BackupFolder() { fs::create_directories(backups); }

  // `count` dumps, the newest `newest_age` old, each one hour older than the next.
  void add_dumps(int count, std::chrono::hours newest_age) {
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < count; ++i) add_file("old-" + std::to_string(i) + ".backup", now - newest_age - std::chrono::hours(i));
  }
  void add_file(const std::string& name, fs::file_time_type modified) {
    kv::test::write_text(backups / name, "x");
    fs::last_write_time(backups / name, modified);
  }
  AutoBackupJob failing_job() const { return AutoBackupJob{backups, no_programs.path(), DbConfig{}, {}}; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(backups)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST(Backup, FileNameIsTheShopsLocalTime) {
  // 2024-03-01 02:05:09 UTC is 2024-02-29 22:05:09 at UTC−4.
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 2h + 5min + 9s;
  EXPECT_EQ(backup_file_name(t), "kestrova-20240229-220509.backup");
}

TEST(Backup, ListsOnlyDotBackupFiles) {
  BackupFolder f;
  auto now = fs::file_time_type::clock::now();
  for (const char* name : {"a.backup", "b.BACKUP", "c.bak", "d.backup.part", "e"}) f.add_file(name, now);
  auto listed = list_backups(f.backups);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path.filename(), "a.backup");
  EXPECT_FALSE(list_backups(f.dir / "missing"));
}

TEST(Backup, DecidesByTheNewestDumpAndKeepsFourteen) {
  struct Case {
    const char* what;
    int dumps;
    std::chrono::hours newest_age;
    bool future_file;
    std::size_t remaining;
  };
  const Case cases[] = {
      {"recent dump: nothing happens", 20, 10h, false, 20},
      {"old dump: a failed attempt, then retention", 20, 21h, false, 14},
      {"no dump at all: an attempt, nothing to delete", 0, 0h, false, 0},
      {"a dump from the future counts as old", 15, 1h, true, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BackupFolder f;
    f.add_dumps(c.dumps, c.newest_age);
    if (c.future_file) f.add_file("future.backup", fs::file_time_type::clock::now() + 48h);
    f.add_file("keep.BACKUP", fs::file_time_type::clock::now() - 1000h);
    f.add_file("keep.bak", fs::file_time_type::clock::now() - 1000h);
    run_auto_backup(f.runtime, f.failing_job());
    auto listed = list_backups(f.backups);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.remaining);
    auto names = f.names();
    // The failed dump left nothing that could pass for a backup.
    for (const auto& n : names) EXPECT_EQ(n.find("kestrova-"), std::string::npos) << n;
    EXPECT_TRUE(std::count(names.begin(), names.end(), "keep.BACKUP"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "keep.bak"));
    if (c.remaining == 14 && !c.future_file) {
      // The newest fourteen stay: old-0 … old-13.
      for (int i = 0; i < 14; ++i) EXPECT_TRUE(fs::exists(f.backups / ("old-" + std::to_string(i) + ".backup"))) << i;
    }
  }
}

TEST(Backup, StartsAfterItsDelayAndLogsTheFailure) {
  BackupFolder f;
  ASSERT_TRUE(log::install(f.dir / "app.log"));
  std::promise<void> finished;
  auto job = f.failing_job();
  job.finished = [&] { finished.set_value(); };
  start_auto_backup(f.runtime, job, 0s);
  finished.get_future().wait();
  log::uninstall();
  auto text = kv::test::read_text(f.dir / "app.log");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[WARN\] respaldo automático falló: .+)"))) << text;
  EXPECT_EQ(f.names(), std::vector<std::string>{});
}

// The dump's password file exists while the dump runs and is gone when it
// ends, however it ends; nothing half-written stays as a backup or a part.
TEST(Backup, PasswordFileAndPartGoWhateverTheDumpDoes) {
  struct Case {
    const char* name;
    const char* ending;  // the last line of the stand-in pg_dump
  };
  const Case cases[] = {{"succeeds", "exit 0"}, {"fails", "exit 1"}, {"is killed", "kill -9 $$"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupFolder f;
    // The stand-in runs as the server's account when we are root.
    fs::permissions(f.dir.path(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(f.backups, fs::perms::all, fs::perm_options::replace);
    const fs::path bin = f.dir / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms::all, fs::perm_options::replace);
    // Notes whether the password file is there, writes the dump, then ends.
    kv::test::write_text(bin / "pg_dump",
                         std::string("#!/bin/sh\n"
                                     "while [ $# -gt 1 ]; do [ \"$1\" = -f ] && out=\"$2\"; shift; done\n"
                                     "[ -s \"$PGPASSFILE\" ] && echo yes > \"$out\"\n") +
                             c.ending + "\n");
    fs::permissions(bin / "pg_dump", fs::perms::all, fs::perm_options::replace);
    DbConfig db;
    db.admin_password = "secreto";
    auto written = dump_to_new_backup(bin, db, f.backups, std::chrono::system_clock::now());
    for (const auto& name : f.names()) {
      EXPECT_FALSE(name.starts_with(".pgpass-")) << name;
      EXPECT_FALSE(name.ends_with(".part")) << name;
    }
    if (std::string_view(c.ending) == "exit 0") {
      ASSERT_TRUE(written) << written.error().full_text();
      EXPECT_EQ(kv::test::read_text(*written), "yes\n") << "the password file was missing during the dump";
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(f.names(), std::vector<std::string>{});
    }
  }
}

// A dump cut short leaves its part file; the next start removes it, unless
// a dump still writes it (it holds the file's lock).
TEST(Backup, InterruptedDumpsAreRemovedAtTheNextStart) {
  BackupFolder f;
  const auto leftover = f.backups / "kestrova-20261213-080000.backup.part";
  const auto staged = f.backups / ".a-pedido-0a1b2c.part";
  const auto running = f.backups / "kestrova-20261214-080000.backup.part";
  const auto kept = f.backups / "kestrova-20261212-080000.backup";
  for (const auto& file : {leftover, staged, running, kept}) kv::test::write_text(file, "x");
  int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  remove_interrupted_backups(f.backups);
  ::close(held);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(kept));
}
