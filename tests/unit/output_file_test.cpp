// Files written where a person chose: which paths are refused and why, and
// a pending file that appears under its name whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/output_file.hpp"
#include "support/temp_dir.hpp"

using namespace kv;
using kv::files::PathFault;
using kv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Entry names are sorted so the comparison does not depend on the order in which the folder is
// listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::ranges::sort(out);
  return out;
}

// Each fixture reaches one fault. A link and a folder carrying the suffix give NotAFile; a missing
// folder, or a plain file used as a folder, gives BadFolder. The suffix matches regardless of
// case, and an existing regular file is accepted for replacing. A relative or empty path, a bare
// suffix, a different or further extension, and an embedded NUL byte all give BadName.
TEST(OutputFile, ChosenPathsAreRefusedForTheirFault) {
  TempDir dir("kv-output");
  test::write_text(dir / "kept.txt", "x");
  test::write_text(dir / "old.backup", "x");
  fs::create_symlink(dir / "kept.txt", dir / "link.backup");
  fs::create_directory(dir / "folder.backup");
  struct Case {
    std::string path;
    std::optional<PathFault> fault;
  };
  const std::vector<Case> cases = {
      {(dir / "copia.backup").string(), std::nullopt},
      {(dir / "COPIA.BACKUP").string(), std::nullopt},
      {(dir / "old.backup").string(), std::nullopt},
      {"", PathFault::BadName},
      {"copia.backup", PathFault::BadName},
      {"../copia.backup", PathFault::BadName},
      {(dir / ".backup").string(), PathFault::BadName},
      {(dir / "copia.bak").string(), PathFault::BadName},
      {(dir / "copia.backup.sh").string(), PathFault::BadName},
      {(dir / "copia").string() + std::string(1, '\0') + ".backup", PathFault::BadName},
      {(dir / "link.backup").string(), PathFault::NotAFile},
      {(dir / "folder.backup").string(), PathFault::NotAFile},
      {(dir / "missing" / "copia.backup").string(), PathFault::BadFolder},
      {(dir / "kept.txt" / "copia.backup").string(), PathFault::BadFolder},
  };
  for (const auto& c : cases) EXPECT_EQ(files::output_path_fault(c.path, ".backup"), c.fault) << c.path;
}

// A folder may pass every look and still take no file: making the pending
// file is the check that counts.
TEST(OutputFile, FoldersThatTakeNoFileAreBadFolders) {
  // These folders exist, yet creating the pending file in them fails, and that failure is reported
  // as BadFolder.
  for (const char* path : {"/proc/x.backup", "/proc/self/x.backup", "/sys/x.backup", "/sys/kernel/x.backup"}) {
    auto prepared = files::prepare_output(path, ".backup");
    ASSERT_FALSE(prepared) << path;
    EXPECT_EQ(prepared.error(), PathFault::BadFolder) << path;
  }
}

// The first pending file lives in an inner scope so that its destruction can be observed. It sits
// in the target's folder, only its owner may read and write it, and it leaves nothing behind when
// dropped unpublished. The second one replaces an existing target: set_mode widens it to 0644
// before publish, and afterwards only the target name remains, holding the new content.
TEST(OutputFile, APendingFileAppearsWholeOrNotAtAll) {
  TempDir dir("kv-output");
  const fs::path target = dir / "libro.xlsx";
  {
    auto pending = files::prepare_output(target.string(), ".xlsx");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->path().parent_path(), dir.path());
    EXPECT_EQ((fs::status(pending->path()).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    test::write_text(pending->path(), "a medias");
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a dropped pending file is removed";

  test::write_text(target, "antes");
  auto pending = files::prepare_output(target.string(), ".xlsx");
  ASSERT_TRUE(pending);
  test::write_text(pending->path(), "después");
  ASSERT_TRUE(pending->set_mode(0644));
  ASSERT_TRUE(pending->publish(target));
  EXPECT_EQ(test::read_text(target), "después");
  EXPECT_EQ((fs::status(target).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"libro.xlsx"});
}

// publish_new's value tells whether the name was free. False leaves the existing file untouched
// and keeps the pending file, so a second call can still place it under a free name.
TEST(OutputFile, PublishingAsNewNeverReplaces) {
  TempDir dir("kv-output");
  test::write_text(dir / "a.backup", "primero");
  files::PendingFile pending(dir / "a.backup.part");
  test::write_text(pending.path(), "segundo");
  auto taken = pending.publish_new(dir / "a.backup");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  auto free = pending.publish_new(dir / "a-2.backup");
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
  EXPECT_EQ(test::read_text(dir / "a.backup"), "primero");
  EXPECT_EQ(test::read_text(dir / "a-2.backup"), "segundo");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a-2.backup", "a.backup"}));
}

}  // namespace

// A write cut short (the program killed) leaves its hidden staging file
// beside the chosen one; the next write to that folder removes it, and
// nothing else: not a user's files, nor another write's file in use.
TEST(OutputFile, StagingFilesOfCutWritesGoAtTheNextWriteToTheirFolder) {
  TempDir dir("kv-output");
  const fs::path stale = dir / ".copia.backup.kestrova-a1B2c3";
  test::write_text(stale, "a medias");
  // Each name differs from the stale one in one respect: no leading dot, no marker, a random tail
  // one character short, or an extra extension. So removal must match the whole pattern, not only
  // part of it.
  const std::vector<std::string> users = {".copia.backup.a1B2c3", "copia.backup.kestrova-a1B2c3",
                                          ".notas.kestrova-a1B2c", ".notas.kestrova-a1B2c3.txt"};
  for (const auto& name : users) test::write_text(dir / name, "del usuario");
  std::optional<fs::path> foreign;
  // Only root can give a file to another account, so this case runs only then; a staging-shaped
  // file owned by someone else must survive the sweep.
  if (::geteuid() == 0) {  // another account's file of our name stays too
    foreign = dir / ".ajena.backup.kestrova-Zz9Zz9";
    test::write_text(*foreign, "ajena");
    ASSERT_EQ(::chown(foreign->c_str(), 65534, 65534), 0);
  }
  // A pending file held open beside a different target stands for a write still running, and it
  // must outlive the sweep.
  auto running = files::PendingFile::beside(dir / "otra.backup");
  ASSERT_TRUE(running);

  // Preparing a new output in that folder is the step that runs the sweep.
  auto next = files::prepare_output((dir / "copia.backup").string(), ".backup");
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running->path())) << "a staging file in use was removed";
  for (const auto& name : users) EXPECT_TRUE(fs::exists(dir / name)) << name;
  if (foreign) {
    EXPECT_TRUE(fs::exists(*foreign));
  }
}
