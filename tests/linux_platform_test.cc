#include "platform/linux_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "test_support.h"

namespace unclash {
namespace {

using testing::TempTree;
using Files = std::map<std::string, std::string>;

class CollectingSink : public EntrySink {
 public:
  void AddEntry(std::string_view name, bool isDirectory) override {
    entries[std::string(name)] = isDirectory;
  }
  std::map<std::string, bool> entries;
};

TEST(LinuxPlatformTest, ListsEveryEntryAndTellsDirectoriesByWhereTheyLead) {
  TempTree tree;
  tree.Dir("dir");
  tree.File("file");
  tree.Symlink("to-dir", "dir");
  tree.Symlink("to-file", "file");
  tree.Symlink("dangling", "none");
  tree.Symlink("loop", "loop");
  ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
  LinuxPlatform platform;
  CollectingSink sink;
  DirectoryId id;
  ASSERT_TRUE(platform.ListDirectory(tree.root(), id, sink));
  EXPECT_EQ(sink.entries, (std::map<std::string, bool>{{".", true},
                                                       {"..", true},
                                                       {"dangling", false},
                                                       {"dir", true},
                                                       {"fifo", false},
                                                       {"file", false},
                                                       {"loop", false},
                                                       {"to-dir", true},
                                                       {"to-file", false}}));
  DirectoryId throughLink;
  CollectingSink again;
  ASSERT_TRUE(platform.ListDirectory(tree.Path("to-dir"), throughLink, again));
  DirectoryId direct;
  ASSERT_TRUE(platform.ListDirectory(tree.Path("dir"), direct, again));
  EXPECT_EQ(throughLink, direct);
  EXPECT_FALSE(id == direct);
  EXPECT_FALSE(platform.ListDirectory(tree.Path("file"), id, again));
  EXPECT_FALSE(platform.ListDirectory(tree.Path("none"), id, again));
}

TEST(LinuxPlatformTest, RenameNeverReplacesAnyKindOfEntry) {
  TempTree tree;
  tree.File("from", "mine");
  tree.File("file", "theirs");
  tree.Dir("dir");
  tree.Symlink("dangling", "none");
  ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
  const Files before = tree.Files();
  LinuxPlatform platform;
  for (const char* taken : {"file", "dir", "dangling", "fifo"}) {
    EXPECT_FALSE(platform.RenameNoReplace(tree.root(), "from", taken)) << taken;
  }
  EXPECT_EQ(tree.Files(), before);
  EXPECT_TRUE(platform.RenameNoReplace(tree.root(), "from", "to"));
  EXPECT_EQ(tree.Files().at("to"), "mine");
  EXPECT_EQ(tree.Files().count("from"), 0u);
}

// A file system that refuses RENAME_NOREPLACE (and hard links, which the
// fallback never uses), as exFAT and FAT through FUSE do. Hooks run inside
// the fallback's steps, where a concurrent process could act.
class RefusingFileSystem : public LinuxPlatform {
 public:
  int createError = 0;
  int renameError = 0;
  std::function<void()> afterCreate;
  std::function<void()> beforeRenameAt;
  int renameAt2Calls = 0;
  int createCalls = 0;
  long nameLimit = -2;  // -2: the file system's own

 protected:
  int RenameAt2NoReplace(int, const char*, const char*) override {
    ++renameAt2Calls;
    errno = EINVAL;
    return -1;
  }
  int CreateExclusive(int directory, const char* name) override {
    ++createCalls;
    if (createError != 0) {
      errno = createError;
      return -1;
    }
    const int made = LinuxPlatform::CreateExclusive(directory, name);
    if (afterCreate) afterCreate();
    return made;
  }
  int RenameAt(int directory, const char* oldName, const char* newName) override {
    if (beforeRenameAt) beforeRenameAt();
    if (renameError != 0) {
      errno = renameError;
      return -1;
    }
    return LinuxPlatform::RenameAt(directory, oldName, newName);
  }
  long NameLimit(int directory) override {
    return nameLimit == -2 ? LinuxPlatform::NameLimit(directory) : nameLimit;
  }
};

TEST(LinuxPlatformTest, FallbackRenamesThroughAPlaceholderAndNeverReplaces) {
  TempTree tree;
  tree.File("a", "mine");
  tree.File("taken", "theirs");
  tree.Dir("dir");
  tree.Symlink("dangling", "none");
  tree.Symlink("link", "a");
  ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
  const Files before = tree.Files();
  RefusingFileSystem platform;
  for (const char* taken : {"taken", "dir", "dangling", "fifo"}) {
    EXPECT_FALSE(platform.RenameNoReplace(tree.root(), "a", taken)) << taken;
  }
  EXPECT_EQ(tree.Files(), before);
  EXPECT_TRUE(platform.RenameNoReplace(tree.root(), "a", "b"));
  EXPECT_TRUE(platform.RenameNoReplace(tree.root(), "link", "link2"));
  EXPECT_EQ(tree.Files(), (Files{{"b", "mine"},
                                 {"dangling", "->none"},
                                 {"fifo", "<special>"},
                                 {"link2", "->a"},
                                 {"taken", "theirs"}}));
}

TEST(LinuxPlatformTest, FallbackFailureLeavesNothingBehind) {
  TempTree tree;
  tree.File("a", "mine");
  RefusingFileSystem cannotCreate;
  cannotCreate.createError = EPERM;
  EXPECT_FALSE(cannotCreate.RenameNoReplace(tree.root(), "a", "b"));
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}}));
  RefusingFileSystem cannotRename;
  cannotRename.renameError = EBUSY;
  EXPECT_FALSE(cannotRename.RenameNoReplace(tree.root(), "a", "b"));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}}));
}

// What an editor does to save: writes a temporary file and renames it over
// `name`.
void SaveOver(const TempTree& tree, const std::string& name, const std::string& content) {
  testing::WriteFile(tree.Path(".saving"), content);
  ASSERT_EQ(rename(tree.Path(".saving").c_str(), tree.Path(name).c_str()), 0);
}

// A save that lands between the fallback's two steps is what gets
// renamed: no version of the file is lost.
TEST(LinuxPlatformTest, FallbackKeepsASaveThatLandsBetweenItsSteps) {
  TempTree tree;
  tree.File("a", "old version");
  RefusingFileSystem platform;
  platform.beforeRenameAt = [&] { SaveOver(tree, "a", "saved version"); };
  EXPECT_TRUE(platform.RenameNoReplace(tree.root(), "a", "b"));
  EXPECT_EQ(tree.Files(), (Files{{"b", "saved version"}}));
}

// Someone else's file put at the new name after the placeholder was made
// (replacing it) is not replaced in turn.
TEST(LinuxPlatformTest, FallbackNeverReplacesWhatReplacedItsPlaceholder) {
  TempTree tree;
  tree.File("a", "mine");
  RefusingFileSystem platform;
  platform.afterCreate = [&] { SaveOver(tree, "b", "theirs"); };
  EXPECT_FALSE(platform.RenameNoReplace(tree.root(), "a", "b"));
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}, {"b", "theirs"}}));
}

// A name longer than the file system takes is refused before any call that
// could create it: some FUSE file systems would write a damaged entry.
TEST(LinuxPlatformTest, NameOverTheLimitIsRefusedBeforeAnyCall) {
  TempTree tree;
  tree.File("a", "mine");
  RefusingFileSystem platform;
  platform.nameLimit = 5;
  EXPECT_FALSE(platform.RenameNoReplace(tree.root(), "a", "abcdef"));
  EXPECT_EQ(platform.renameAt2Calls + platform.createCalls, 0);
  EXPECT_TRUE(platform.RenameNoReplace(tree.root(), "a", "abcde"));
  EXPECT_EQ(tree.Files(), (Files{{"abcde", "mine"}}));
}

}  // namespace
}  // namespace unclash
