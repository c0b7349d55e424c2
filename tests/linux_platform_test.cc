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

// The directory `path`, opened through `platform`.
std::unique_ptr<Directory> Open(Platform& platform, const std::string& path) {
  std::unique_ptr<Directory> opened;
  EXPECT_TRUE(platform.OpenDirectory(path, opened).ok()) << path;
  return opened;
}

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
  const auto root = Open(platform, tree.root());
  ASSERT_TRUE(root->List(sink).ok());
  ASSERT_TRUE(root->Identify(id).ok());
  EXPECT_EQ(sink.entries, (std::map<std::string, bool>{{".", true},
                                                       {"..", true},
                                                       {"dangling", false},
                                                       {"dir", true},
                                                       {"fifo", false},
                                                       {"file", false},
                                                       {"loop", false},
                                                       {"to-dir", true},
                                                       {"to-file", false}}));
  // Subdirectories are opened from their parent, through a link too.
  std::unique_ptr<Directory> throughLink;
  ASSERT_TRUE(root->OpenSubdirectory("to-dir", tree.Path("to-dir"), throughLink).ok());
  DirectoryId linked;
  ASSERT_TRUE(throughLink->Identify(linked).ok());
  DirectoryId direct;
  ASSERT_TRUE(Open(platform, tree.Path("dir"))->Identify(direct).ok());
  EXPECT_EQ(linked, direct);
  EXPECT_FALSE(id == direct);
  // A failure keeps its cause: what was done, to which path, and the code.
  std::unique_ptr<Directory> none;
  for (const auto& [name, code] :
       {std::pair<const char*, int>{"file", ENOTDIR}, {"none", ENOENT}}) {
    const Status failed = root->OpenSubdirectory(name, tree.Path(name), none);
    EXPECT_EQ(failed.operation(), Operation::kOpenDirectory) << name;
    EXPECT_EQ(failed.path(), tree.Path(name));
    EXPECT_EQ(failed.code(), code);
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_EQ(SystemMessage(ENOENT), "No such file or directory");
}

// A directory held is the one renamed in, whatever stands at its path since.
TEST(LinuxPlatformTest, HeldDirectoryIsTheOneRenamedIn) {
  TempTree tree;
  tree.Dir("d");
  tree.File("d/a", "mine");
  TempTree outside;
  outside.File("a", "outside");
  LinuxPlatform platform;
  const auto held = Open(platform, tree.Path("d"));
  ASSERT_EQ(rename(tree.Path("d").c_str(), tree.Path("moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.root().c_str(), tree.Path("d").c_str()), 0);
  EXPECT_TRUE(held->Rename("a", "b").ok());
  EXPECT_EQ(tree.Files().at("moved/b"), "mine");
  EXPECT_EQ(outside.Files(), (Files{{"a", "outside"}}));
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
    EXPECT_FALSE(Open(platform, tree.root())->Rename("from", taken).ok()) << taken;
  }
  EXPECT_EQ(tree.Files(), before);
  EXPECT_TRUE(Open(platform, tree.root())->Rename("from", "to").ok());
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
    EXPECT_FALSE(Open(platform, tree.root())->Rename("a", taken).ok()) << taken;
  }
  EXPECT_EQ(tree.Files(), before);
  EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "b").ok());
  EXPECT_TRUE(Open(platform, tree.root())->Rename("link", "link2").ok());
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
  EXPECT_FALSE(Open(cannotCreate, tree.root())->Rename("a", "b").ok());
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}}));
  RefusingFileSystem cannotRename;
  cannotRename.renameError = EBUSY;
  const Status failed = Open(cannotRename, tree.root())->Rename("a", "b");
  EXPECT_EQ(failed.operation(), Operation::kRename);
  EXPECT_EQ(failed.path(), tree.Path("a"));
  EXPECT_EQ(failed.code(), EBUSY);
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
  EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "b").ok());
  EXPECT_EQ(tree.Files(), (Files{{"b", "saved version"}}));
}

// Someone else's file put at the new name after the placeholder was made
// (replacing it) is not replaced in turn.
TEST(LinuxPlatformTest, FallbackNeverReplacesWhatReplacedItsPlaceholder) {
  TempTree tree;
  tree.File("a", "mine");
  RefusingFileSystem platform;
  platform.afterCreate = [&] { SaveOver(tree, "b", "theirs"); };
  EXPECT_FALSE(Open(platform, tree.root())->Rename("a", "b").ok());
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}, {"b", "theirs"}}));
}

// A name longer than the file system takes is refused before any call that
// could create it: some FUSE file systems would write a damaged entry.
TEST(LinuxPlatformTest, NameOverTheLimitIsRefusedBeforeAnyCall) {
  TempTree tree;
  tree.File("a", "mine");
  RefusingFileSystem platform;
  platform.nameLimit = 5;
  EXPECT_FALSE(Open(platform, tree.root())->Rename("a", "abcdef").ok());
  EXPECT_EQ(platform.renameAt2Calls + platform.createCalls, 0);
  EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "abcde").ok());
  EXPECT_EQ(tree.Files(), (Files{{"abcde", "mine"}}));
}

}  // namespace
}  // namespace unclash
