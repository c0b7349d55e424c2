#include "platform/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// A file system that refuses RENAME_NOREPLACE, and hard links unless told
// otherwise, as exFAT and FAT through FUSE do; or links (as NTFS, sshfs and
// fuse2fs through FUSE do) with `links`. Hooks run inside the fallback's
// steps, where a concurrent process could act.
class RefusingFileSystem : public LinuxPlatform {
 public:
  bool links = false;
  int createError = 0;
  int renameError = 0;
  int unlinkError = 0;
  int unlinkFailures = 0;  // the next this many unlinks fail with unlinkError
  bool flagsUnanswered = false;
  bool modeUnanswered = false;
  std::function<void()> afterCreate;
  std::function<void()> afterLink;
  std::function<void()> beforeRenameAt;
  int renameAt2Calls = 0;
  int createCalls = 0;
  int calls = 0;        // every call of the fallback's
  long nameLimit = -2;  // -2: the file system's own

 protected:
  int RenameAt2NoReplace(int, const char*, const char*) override {
    ++renameAt2Calls;
    errno = EINVAL;
    return -1;
  }
  int LinkAt(int directory, const char* oldName, const char* newName) override {
    ++calls;
    if (!links) {
      errno = EPERM;
      return -1;
    }
    const int linked = LinuxPlatform::LinkAt(directory, oldName, newName);
    if (linked == 0 && afterLink) afterLink();
    return linked;
  }
  int MakePlaceholder(int directory, const char* name) override {
    ++createCalls;
    ++calls;
    if (createError != 0) {
      errno = createError;
      return -1;
    }
    const int made = LinuxPlatform::MakePlaceholder(directory, name);
    if (afterCreate) afterCreate();
    return made;
  }
  int RenameAt(int directory, const char* oldName, const char* newName) override {
    ++calls;
    if (beforeRenameAt) beforeRenameAt();
    if (renameError != 0) {
      errno = renameError;
      return -1;
    }
    return LinuxPlatform::RenameAt(directory, oldName, newName);
  }
  int Unlink(int directory, const char* name) override {
    ++calls;
    if (unlinkFailures > 0) {
      --unlinkFailures;
      errno = unlinkError;
      return -1;
    }
    return LinuxPlatform::Unlink(directory, name);
  }
  long NameLimit(int directory) override {
    return nameLimit == -2 ? LinuxPlatform::NameLimit(directory) : nameLimit;
  }
  int GetFlags(int directory, unsigned& flags) override {
    if (!flagsUnanswered) return LinuxPlatform::GetFlags(directory, flags);
    errno = ENOTTY;
    return -1;
  }
  int ChangeMode(int directory, mode_t mode) override {
    if (!modeUnanswered) return LinuxPlatform::ChangeMode(directory, mode);
    errno = ENOSYS;
    return -1;
  }
};

// Both routes of the fallback: through a placeholder, and through a link
// where the file system holds links.
TEST(LinuxPlatformTest, FallbackRenamesAndNeverReplaces) {
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "through a link" : "through a placeholder");
    TempTree tree;
    tree.File("a", "mine");
    tree.File("taken", "theirs");
    tree.Dir("dir");
    tree.Symlink("dangling", "none");
    tree.Symlink("link", "a");
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
    const Files before = tree.Files();
    RefusingFileSystem platform;
    platform.links = links;
    for (const char* taken : {"taken", "dir", "dangling", "fifo"}) {
      EXPECT_FALSE(Open(platform, tree.root())->Rename("a", taken).ok()) << taken;
    }
    EXPECT_EQ(tree.Files(), before);
    // The placeholder allows nobody in, and is never held open.
    int placeholderMode = -1;
    platform.beforeRenameAt = [&] {
      struct stat status;
      if (stat(tree.Path("b").c_str(), &status) == 0) placeholderMode = status.st_mode & 07777;
    };
    EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "b").ok());
    EXPECT_EQ(placeholderMode, links ? -1 : 0);
    EXPECT_TRUE(Open(platform, tree.root())->Rename("link", "link2").ok());
    EXPECT_EQ(tree.Files(), (Files{{"b", "mine"},
                                   {"dangling", "->none"},
                                   {"fifo", "<special>"},
                                   {"link2", "->a"},
                                   {"taken", "theirs"}}));
  }
}

// What a file system refused once is not asked again on it, by any
// directory; a rename costs three calls through the placeholder, four
// through a link.
TEST(LinuxPlatformTest, FallbackIsLearntOncePerFileSystem) {
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "through a link" : "through a placeholder");
    TempTree tree;
    tree.Dir("d1");
    tree.Dir("d2");
    tree.File("d1/a");
    tree.File("d2/a");
    tree.File("d2/c");
    RefusingFileSystem platform;
    platform.links = links;
    EXPECT_TRUE(Open(platform, tree.Path("d1"))->Rename("a", "b").ok());
    const auto d2 = Open(platform, tree.Path("d2"));
    platform.calls = 0;
    EXPECT_TRUE(d2->Rename("a", "b").ok());
    EXPECT_TRUE(d2->Rename("c", "d").ok());
    EXPECT_EQ(platform.renameAt2Calls, 1);
    // Two calls a rename (a placeholder and a rename, or a link and an
    // unlink), besides the stats that check identities.
    EXPECT_EQ(platform.calls, 2 * 2);
  }
}

TEST(LinuxPlatformTest, FallbackFailureLeavesNothingBehind) {
  TempTree tree;
  tree.File("a", "mine");
  RefusingFileSystem cannotCreate;
  cannotCreate.createError = EPERM;
  EXPECT_FALSE(Open(cannotCreate, tree.root())->Rename("a", "b").ok());
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}}));
  for (const bool links : {false, true}) {
    RefusingFileSystem cannotFinish;
    cannotFinish.links = links;
    if (links) {
      // The old name cannot be removed: the new one goes again.
      cannotFinish.unlinkError = EBUSY;
      cannotFinish.unlinkFailures = 1;
    } else {
      cannotFinish.renameError = EBUSY;
    }
    const Status failed = Open(cannotFinish, tree.root())->Rename("a", "b");
    EXPECT_EQ(failed.operation(), Operation::kRename);
    EXPECT_EQ(failed.path(), tree.Path("a"));
    EXPECT_EQ(failed.code(), EBUSY);
    EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}}));
  }
  // A refusal that leaves nothing behind (another user's file in a sticky
  // directory) leaves the next file of the directory its own try.
  RefusingFileSystem sticky;
  sticky.links = true;
  sticky.unlinkError = EPERM;
  sticky.unlinkFailures = 1;
  const auto directory = Open(sticky, tree.root());
  EXPECT_EQ(directory->Rename("a", "b").code(), EPERM);
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}}));
  EXPECT_TRUE(directory->Rename("a", "b").ok());
  EXPECT_EQ(tree.Files(), (Files{{"b", "mine"}}));
}

// What an editor does to save: writes a temporary file and renames it over
// `name`.
void SaveOver(const TempTree& tree, const std::string& name, const std::string& content) {
  testing::WriteFile(tree.Path(".saving"), content);
  ASSERT_EQ(rename(tree.Path(".saving").c_str(), tree.Path(name).c_str()), 0);
}

// A save that lands between the fallback's steps loses no version of the
// file: through a placeholder, the saved version is what gets renamed;
// through a link, the old version keeps the new name and the saved one the
// old name.
TEST(LinuxPlatformTest, FallbackKeepsASaveThatLandsBetweenItsSteps) {
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "through a link" : "through a placeholder");
    TempTree tree;
    tree.File("a", "old version");
    RefusingFileSystem platform;
    platform.links = links;
    const auto save = [&] { SaveOver(tree, "a", "saved version"); };
    (links ? platform.afterLink : platform.beforeRenameAt) = save;
    EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "b").ok());
    EXPECT_EQ(tree.Files(), links ? (Files{{"a", "saved version"}, {"b", "old version"}})
                                  : (Files{{"b", "saved version"}}));
  }
}

// Someone else's file put at the new name after the placeholder was made,
// by replacing it or by writing into it, is not replaced in turn.
TEST(LinuxPlatformTest, FallbackNeverReplacesWhatReplacedItsPlaceholder) {
  for (const bool write : {false, true}) {
    TempTree tree;
    tree.File("a", "mine");
    RefusingFileSystem platform;
    platform.afterCreate = [&] {
      if (write) {
        chmod(tree.Path("b").c_str(), 0600);
        testing::WriteFile(tree.Path("b"), "theirs");
      } else {
        SaveOver(tree, "b", "theirs");
      }
    };
    EXPECT_FALSE(Open(platform, tree.root())->Rename("a", "b").ok());
    EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}, {"b", "theirs"}}));
  }
}

// An append-only directory takes new entries but lets none go: a claim
// made there could never be taken back. Where the file system tells the
// attribute, or refuses the directory a change to its own mode (bindfs and
// sshfs do not pass the attribute on, but refuse that), nothing is tried;
// where neither tells, a refused removal is met once in a directory and not
// tried again.
TEST(LinuxPlatformTest, FallbackLeavesNothingInAnAppendOnlyDirectory) {
  TempTree tree;
  tree.Dir("d");
  tree.File("d/a", "mine");
  tree.File("d/c", "mine too");
  if (!testing::SetAttribute(tree.Path("d"), FS_APPEND_FL, true)) {
    GTEST_SKIP() << "this file system takes no append-only attribute (" << tree.root() << ")";
  }
  for (const bool links : {false, true}) {
    for (const bool told : {true, false}) {
      // Four runs, each with its own platform, as retries are.
      for (int run = 0; run < 4; ++run) {
        RefusingFileSystem platform;
        platform.links = links;
        platform.flagsUnanswered = !told;
        const Status failed =
            Open(platform, tree.Path("d"))->Rename("a", "b" + std::to_string(run));
        EXPECT_EQ(failed.code(), EPERM);
        EXPECT_EQ(platform.calls, 0);
      }
    }
  }
  EXPECT_EQ(tree.Files(), (Files{{"d/a", "mine"}, {"d/c", "mine too"}}));
  // Neither told: a claim that cannot be taken back stays, and is the only
  // one in the directory.
  for (const bool links : {false, true}) {
    RefusingFileSystem platform;
    platform.links = links;
    platform.flagsUnanswered = true;
    platform.modeUnanswered = true;
    const auto d = Open(platform, tree.Path("d"));
    EXPECT_FALSE(d->Rename("a", links ? "b" : "p").ok());
    const int calls = platform.calls;
    EXPECT_FALSE(d->Rename("c", "e").ok());
    EXPECT_EQ(platform.calls, calls);
  }
  EXPECT_TRUE(testing::SetAttribute(tree.Path("d"), FS_APPEND_FL, false));
  EXPECT_EQ(tree.Files(),
            (Files{{"d/a", "mine"}, {"d/b", "mine"}, {"d/c", "mine too"}, {"d/p", ""}}));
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

// exFAT and NTFS tell a limit of 255 and count it in UTF-16 units: a name
// listed there that is longer in bytes shows it, and from then on names
// are judged in those units on that file system. Without that proof (as on
// fuse2fs, which counts bytes), the limit stays one of bytes.
TEST(LinuxPlatformTest, NamesAreCountedInUtf16UnitsWhereAListedNameShowsIt) {
  const std::string nine =
      "\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5"
      "\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2";  // 9 characters, 27 bytes
  TempTree tree;
  tree.Dir("bytes");
  tree.Dir("units");
  tree.Dir("units/other");
  tree.File("bytes/" + nine.substr(0, 18), "short");
  tree.File("units/" + nine, "listed");
  tree.File("units/other/" + nine.substr(0, 18), "elsewhere");
  RefusingFileSystem platform;
  platform.nameLimit = 20;
  CollectingSink sink;
  const auto bytes = Open(platform, tree.Path("bytes"));
  ASSERT_TRUE(bytes->List(sink).ok());
  EXPECT_EQ(bytes->Rename(nine.substr(0, 18), nine.substr(0, 18) + "_n0").code(), ENAMETOOLONG);
  const auto units = Open(platform, tree.Path("units"));
  ASSERT_TRUE(units->List(sink).ok());
  EXPECT_TRUE(units->Rename(nine, nine + "_n0").ok());  // 30 bytes, 12 units
  // Learnt for the file system, and still a limit: 21 units are refused.
  const auto other = Open(platform, tree.Path("units/other"));
  EXPECT_TRUE(other->Rename(nine.substr(0, 18), nine.substr(0, 18) + "_n0").ok());
  EXPECT_EQ(other->Rename(nine.substr(0, 18) + "_n0", std::string(21, 'x')).code(), ENAMETOOLONG);
  EXPECT_EQ(tree.Files(), (Files{{"bytes/" + nine.substr(0, 18), "short"},
                                 {"units/" + nine + "_n0", "listed"},
                                 {"units/other/" + nine.substr(0, 18) + "_n0", "elsewhere"}}));
}

}  // namespace
}  // namespace unclash
