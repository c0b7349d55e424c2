#include "platform/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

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

// A file system that refuses RENAME_NOREPLACE, as FAT, exFAT, NTFS,
// sshfs and most other FUSE file systems do; makes placeholders unless
// `createError` says otherwise, and holds links where `links`. Hooks run
// inside the fallback's steps, where a concurrent process could act; any
// one call can be made to fail.
class RefusingFileSystem : public LinuxPlatform {
 public:
  bool links = false;
  int createError = 0;
  int renameError = 0;
  int unlinkError = 0;
  int unlinkFailures = 0;  // the next this many unlinks fail with unlinkError
  bool flagsUnanswered = false;
  // Every name shows an inode of its own, as on sshfs.
  bool inodePerName = false;
  // A rename over an entry whose name is longer than 20 bytes leaves an
  // empty file behind, as ntfs-3g does near its limit.
  bool movesAside = false;
  // The stat of this number (1 the first, counted from `calls` = 0) fails
  // with EIO.
  int failingStat = 0;
  std::function<void()> afterCreate;
  std::function<void()> afterLink;
  std::function<void()> beforeRenameAt;
  std::function<void()> beforeUnlink;
  int renameAt2Calls = 0;
  int createCalls = 0;
  int stats = 0;
  int calls = 0;        // every call of the fallback's but its stats
  long nameLimit = -2;  // -2: the file system's own
  // It takes RENAME_NOREPLACE.
  bool takesNoReplace = false;
  // A file renamed or linked gets the time of the call as its times, as
  // on fusefat.
  bool stampsTimes = false;
  // The stamp counts in this many seconds (fusefat: 2); 0: in nanoseconds.
  int stampStep = 0;
  // The time of day, where not 0 (in seconds): a clock that stands still.
  time_t now = 0;
  int timeStats = 0;  // times read
  int timesSet = 0;
  // Called before the times are read the second time.
  std::function<void()> beforeSecondTimeStat;

 protected:
  int RenameAt2NoReplace(int directory, const char* oldName, const char* newName) override {
    ++renameAt2Calls;
    if (takesNoReplace) {
      return Stamped(directory, newName,
                     LinuxPlatform::RenameAt2NoReplace(directory, oldName, newName));
    }
    errno = EINVAL;
    return -1;
  }
  int StatTimes(int directory, const char* name, struct statx& status) override {
    if (++timeStats == 2 && beforeSecondTimeStat) beforeSecondTimeStat();
    return LinuxPlatform::StatTimes(directory, name, status);
  }
  struct timespec Now() override {
    if (now == 0) return LinuxPlatform::Now();
    struct timespec fixed {};
    fixed.tv_sec = now;
    return fixed;
  }
  int SetTimes(int directory, const char* name, const struct timespec times[2]) override {
    ++timesSet;
    return LinuxPlatform::SetTimes(directory, name, times);
  }
  int LinkAt(int directory, const char* oldName, const char* newName) override {
    ++calls;
    if (!links) {
      errno = EPERM;
      return -1;
    }
    const int linked =
        Stamped(directory, newName, LinuxPlatform::LinkAt(directory, oldName, newName));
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
  int CreateEmpty(int directory, const char* name) override {
    ++calls;
    return LinuxPlatform::CreateEmpty(directory, name);
  }
  int RenameAt(int directory, const char* oldName, const char* newName) override {
    ++calls;
    if (beforeRenameAt) beforeRenameAt();
    if (renameError != 0) {
      errno = renameError;
      return -1;
    }
    struct stat status;
    if (movesAside && std::strlen(newName) > 20 && fstatat(directory, newName, &status, 0) == 0) {
      mknodat(directory, "aside", S_IFREG, 0);
    }
    return Stamped(directory, newName, LinuxPlatform::RenameAt(directory, oldName, newName));
  }
  int Unlink(int directory, const char* name) override {
    ++calls;
    if (beforeUnlink) beforeUnlink();
    if (unlinkFailures > 0) {
      --unlinkFailures;
      errno = unlinkError;
      return -1;
    }
    return LinuxPlatform::Unlink(directory, name);
  }
  int StatAt(int directory, const char* name, struct stat& status) override {
    if (++stats == failingStat) {
      errno = EIO;
      return -1;
    }
    const int answered = LinuxPlatform::StatAt(directory, name, status);
    if (answered == 0 && inodePerName) {
      status.st_ino = std::hash<std::string>()(name);
      status.st_nlink = 1;
    }
    return answered;
  }
  // What a call that made `name` returned, its times stamped where they
  // are.
  int Stamped(int directory, const char* name, int answered) {
    if (answered != 0 || !stampsTimes) return answered;
    if (stampStep == 0) {
      utimensat(directory, name, nullptr, AT_SYMLINK_NOFOLLOW);
      return answered;
    }
    const time_t seconds = Now().tv_sec;
    const struct timespec times[2] = {{seconds - seconds % stampStep, 0},
                                      {seconds - seconds % stampStep, 0}};
    utimensat(directory, name, times, AT_SYMLINK_NOFOLLOW);
    return answered;
  }
  long NameLimit(int directory) override {
    return nameLimit == -2 ? LinuxPlatform::NameLimit(directory) : nameLimit;
  }
  int GetFlags(int directory, unsigned& flags) override {
    if (!flagsUnanswered) return LinuxPlatform::GetFlags(directory, flags);
    errno = ENOTTY;
    return -1;
  }
};

// The two routes of the fallback: through a placeholder wherever one can
// be made (links or not), through a link where none can.
enum class Route { kPlaceholder, kLink };

const char* Named(Route route) {
  return route == Route::kLink ? "through a link" : "through a placeholder";
}

// A file system that takes the route.
void Take(Route route, RefusingFileSystem& platform) {
  platform.links = true;
  if (route == Route::kLink) platform.createError = ENOSYS;
}

TEST(LinuxPlatformTest, FallbackRenamesAndNeverReplaces) {
  for (const Route route : {Route::kPlaceholder, Route::kLink}) {
    SCOPED_TRACE(Named(route));
    TempTree tree;
    tree.File("a", "mine");
    tree.File("taken", "theirs");
    tree.Dir("dir");
    tree.Symlink("dangling", "none");
    tree.Symlink("link", "a");
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
    const Files before = tree.Files();
    RefusingFileSystem platform;
    Take(route, platform);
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
    EXPECT_EQ(placeholderMode, route == Route::kLink ? -1 : 0);
    EXPECT_TRUE(Open(platform, tree.root())->Rename("link", "link2").ok());
    EXPECT_EQ(tree.Files(), (Files{{"b", "mine"},
                                   {"dangling", "->none"},
                                   {"fifo", "<special>"},
                                   {"link2", "->a"},
                                   {"taken", "theirs"}}));
  }
}

// What a file system refused once is not asked again on it, by any
// directory: two calls a rename (a placeholder and a rename, or a link and
// an unlink), besides the stats that check identities.
TEST(LinuxPlatformTest, FallbackIsLearntOncePerFileSystem) {
  for (const Route route : {Route::kPlaceholder, Route::kLink}) {
    SCOPED_TRACE(Named(route));
    TempTree tree;
    tree.Dir("d1");
    tree.Dir("d2");
    tree.File("d1/a");
    tree.File("d2/a");
    tree.File("d2/c");
    RefusingFileSystem platform;
    Take(route, platform);
    EXPECT_TRUE(Open(platform, tree.Path("d1"))->Rename("a", "b").ok());
    const auto d2 = Open(platform, tree.Path("d2"));
    platform.calls = 0;
    EXPECT_TRUE(d2->Rename("a", "b").ok());
    EXPECT_TRUE(d2->Rename("c", "d").ok());
    EXPECT_EQ(platform.renameAt2Calls, 1);
    EXPECT_EQ(platform.calls, 2 * 2);
    EXPECT_EQ(tree.Files(), (Files{{"d1/b", "d1/a"}, {"d2/b", "d2/a"}, {"d2/d", "d2/c"}}));
  }
}

// A failure at any step after the placeholder or the link is taken back:
// the file keeps its old name, alone, and the failure is the rename's,
// with its cause.
TEST(LinuxPlatformTest, FallbackTakesEveryStepBackOnAFailure) {
  struct Case {
    const char* what;
    Route route;
    int failingStat;
    int renameError;
    int unlinkFailures;
    int code;
  };
  const Case cases[] = {
      {"the placeholder's identity cannot be taken", Route::kPlaceholder, 1, 0, 0, EIO},
      {"the rename over the placeholder fails", Route::kPlaceholder, 0, EBUSY, 0, EBUSY},
      {"the new name's stat after the link fails", Route::kLink, 3, 0, 0, EIO},
      {"the old name's stat after the link fails", Route::kLink, 4, 0, 0, EIO},
      {"the old name cannot be removed", Route::kLink, 0, 0, 1, EBUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.File("a", "mine");
    RefusingFileSystem platform;
    Take(c.route, platform);
    // The link route's probe (two stats) has run before the rename's own.
    if (c.route == Route::kLink) {
      tree.File("x", "probe first");
      ASSERT_TRUE(Open(platform, tree.root())->Rename("x", "y").ok());
      ASSERT_TRUE(Open(platform, tree.root())->Rename("y", "x").ok());
      platform.stats = 2;
    }
    platform.failingStat = c.failingStat;
    platform.renameError = c.renameError;
    platform.unlinkError = EBUSY;
    platform.unlinkFailures = c.unlinkFailures;
    const Status failed = Open(platform, tree.root())->Rename("a", "b");
    EXPECT_EQ(failed.operation(), Operation::kRename);
    EXPECT_EQ(failed.path(), tree.Path("a"));
    EXPECT_EQ(failed.code(), c.code);
    Files expected{{"a", "mine"}};
    if (c.route == Route::kLink) expected["x"] = "probe first";
    EXPECT_EQ(tree.Files(), expected);
  }
  // A refusal that leaves nothing behind (another user's file in a sticky
  // directory) leaves the next file of the directory its own try.
  for (const Route route : {Route::kPlaceholder, Route::kLink}) {
    SCOPED_TRACE(Named(route));
    TempTree tree;
    tree.File("a", "mine");
    RefusingFileSystem sticky;
    Take(route, sticky);
    const auto directory = Open(sticky, tree.root());
    if (route == Route::kLink) {
      // The probe, first.
      ASSERT_TRUE(directory->Rename("a", "x").ok());
      ASSERT_TRUE(directory->Rename("x", "a").ok());
      sticky.unlinkError = EPERM;
      sticky.unlinkFailures = 1;
    } else {
      sticky.renameError = EPERM;
    }
    EXPECT_EQ(directory->Rename("a", "b").code(), EPERM);
    EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}}));
    sticky.renameError = 0;
    EXPECT_TRUE(directory->Rename("a", "b").ok());
    EXPECT_EQ(tree.Files(), (Files{{"b", "mine"}}));
  }
}

// What an editor does to save: writes a temporary file and renames it over
// `name`.
void SaveOver(const TempTree& tree, const std::string& name, const std::string& content) {
  testing::WriteFile(tree.Path(".saving"), content);
  ASSERT_EQ(rename(tree.Path(".saving").c_str(), tree.Path(name).c_str()), 0);
}

// A save that lands at the old name at any step of the fallback loses no
// version: where a placeholder can be made (links or not), the rename moves
// whatever stands at the old name, and no name of a user's is ever removed.
TEST(LinuxPlatformTest, FallbackLosesNoSaveWhereAPlaceholderCanBeMade) {
  enum Step { kAfterCreate, kAfterLink, kBeforeRenameAt, kBeforeUnlink };
  for (const bool links : {false, true}) {
    for (const Step step : {kAfterCreate, kAfterLink, kBeforeRenameAt, kBeforeUnlink}) {
      SCOPED_TRACE(std::string(links ? "links, " : "no links, ") + "step " + std::to_string(step));
      TempTree tree;
      tree.File("a", "old version");
      RefusingFileSystem platform;
      platform.links = links;
      bool saved = false;
      const auto save = [&] {
        if (saved) return;
        saved = true;
        SaveOver(tree, "a", "saved version");
      };
      (step == kAfterCreate      ? platform.afterCreate
       : step == kAfterLink      ? platform.afterLink
       : step == kBeforeRenameAt ? platform.beforeRenameAt
                                 : platform.beforeUnlink) = save;
      EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "b").ok());
      if (saved) {
        EXPECT_EQ(tree.Files(), (Files{{"b", "saved version"}}));
      } else {
        EXPECT_EQ(tree.Files(), (Files{{"b", "old version"}}));
      }
    }
  }
}

// Where only the link route is left, a save that lands after the link
// keeps both versions: the old one under the new name, the saved one under
// the old name.
TEST(LinuxPlatformTest, FallbackThroughALinkKeepsASaveThatLandsAfterTheLink) {
  TempTree tree;
  tree.File("a", "old version");
  RefusingFileSystem platform;
  Take(Route::kLink, platform);
  ASSERT_TRUE(Open(platform, tree.root())->Rename("a", "c").ok());  // the probe, first
  platform.afterLink = [&] { SaveOver(tree, "c", "saved version"); };
  EXPECT_TRUE(Open(platform, tree.root())->Rename("c", "b").ok());
  EXPECT_EQ(tree.Files(), (Files{{"b", "old version"}, {"c", "saved version"}}));
}

// A new name near the file system's limit goes through a link only where a
// probe shows that a rename over an entry leaves something behind (ntfs-3g
// moves the entry aside under a longer name, which near the limit stays),
// and links are proven; through a placeholder elsewhere, where no save can
// be lost. The probe leaves nothing.
TEST(LinuxPlatformTest, NamesNearTheLimitGoThroughALinkWhereRenamesOverLeaveEntries) {
  for (const bool movesAside : {true, false}) {
    for (const bool links : {true, false}) {
      SCOPED_TRACE(std::string(movesAside ? "moves aside, " : "") + (links ? "links" : "no links"));
      TempTree tree;
      tree.File("a", "mine");
      RefusingFileSystem platform;
      platform.links = links;
      platform.nameLimit = 40;
      platform.movesAside = movesAside;
      int placeholders = 0;
      platform.afterCreate = [&] { ++placeholders; };
      const auto directory = Open(platform, tree.root());
      placeholders = 0;
      EXPECT_TRUE(directory->Rename("a", std::string(20, 'b')).ok());
      // The probe's own two entries, made only where links are proven.
      const int probe = links ? 2 : 0;
      EXPECT_EQ(placeholders, probe + (movesAside && links ? 0 : 1));
      placeholders = 0;
      EXPECT_TRUE(directory->Rename(std::string(20, 'b'), "c").ok());
      EXPECT_EQ(placeholders, 1);
      EXPECT_EQ(tree.Files(), (Files{{"c", "mine"}}));
    }
  }
}

// Where names of one file do not show one inode (sshfs), the link route
// cannot prove what it would remove: a probe on files of the tool's own
// finds that out before any user's file is linked, and the rename fails
// with nothing made.
TEST(LinuxPlatformTest, FallbackLinksOnlyWhereTheInodeProvesThem) {
  TempTree tree;
  tree.File("a", "mine");
  tree.File("c", "mine too");
  RefusingFileSystem platform;
  Take(Route::kLink, platform);
  platform.inodePerName = true;
  const auto directory = Open(platform, tree.root());
  EXPECT_EQ(directory->Rename("a", "b").code(), ENOSYS);
  const int calls = platform.calls;
  EXPECT_EQ(directory->Rename("c", "d").code(), ENOSYS);
  EXPECT_EQ(platform.calls, calls);  // learnt: no second probe
  EXPECT_EQ(tree.Files(), (Files{{"a", "mine"}, {"c", "mine too"}}));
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

// The fallback changes names and nothing else: where the file system does
// not tell a directory's attributes, no mode is set to find them out (a
// change made by someone else since the directory was opened stays).
TEST(LinuxPlatformTest, FallbackChangesNothingButNames) {
  for (const Route route : {Route::kPlaceholder, Route::kLink}) {
    SCOPED_TRACE(Named(route));
    TempTree tree;
    tree.Dir("d");
    tree.File("d/a", "mine");
    ASSERT_EQ(chmod(tree.Path("d").c_str(), 0755), 0);
    RefusingFileSystem platform;
    Take(route, platform);
    platform.flagsUnanswered = true;
    const auto directory = Open(platform, tree.Path("d"));
    DirectoryId id;
    ASSERT_TRUE(directory->Identify(id).ok());
    ASSERT_EQ(chmod(tree.Path("d").c_str(), 0750), 0);
    EXPECT_TRUE(directory->Rename("a", "b").ok());
    struct stat status;
    ASSERT_EQ(stat(tree.Path("d").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    EXPECT_EQ(tree.Files(), (Files{{"d/b", "mine"}}));
  }
}

// The times of `path` (not following a link): access, then modification.
std::pair<struct timespec, struct timespec> TimesOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_atim, status.st_mtim};
}

bool SameTimes(const std::pair<struct timespec, struct timespec>& a,
               const std::pair<struct timespec, struct timespec>& b) {
  return a.first.tv_sec == b.first.tv_sec && a.first.tv_nsec == b.first.tv_nsec &&
         a.second.tv_sec == b.second.tv_sec && a.second.tv_nsec == b.second.tv_nsec;
}

// Gives `path` times long past.
void MakeOld(const std::string& path) {
  const struct timespec times[2] = {{1577934246, 250000000}, {1577930000, 125000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Where the file system gives a file it renames the time of the rename (as
// fusefat does), the file gets its own times back, whichever way it is
// renamed; a file that took the old name's place in the meantime (a save)
// keeps its own.
TEST(LinuxPlatformTest, RenamedFilesKeepTheirTimesWhereTheFileSystemStampsThem) {
  enum class Way { kNoReplace, kPlaceholder, kLink };
  for (const Way way : {Way::kNoReplace, Way::kPlaceholder, Way::kLink}) {
    SCOPED_TRACE(static_cast<int>(way));
    TempTree tree;
    tree.File("a", "mine");
    tree.File("c", "more");
    tree.Symlink("link", "a");
    for (const char* name : {"a", "c", "link"}) MakeOld(tree.Path(name));
    const auto a = TimesOf(tree.Path("a"));
    const auto c = TimesOf(tree.Path("c"));
    const auto link = TimesOf(tree.Path("link"));
    RefusingFileSystem platform;
    platform.stampsTimes = true;
    if (way == Way::kNoReplace) {
      platform.takesNoReplace = true;
    } else {
      Take(way == Way::kLink ? Route::kLink : Route::kPlaceholder, platform);
    }
    const auto directory = Open(platform, tree.root());
    EXPECT_TRUE(directory->Rename("a", "b").ok());
    EXPECT_TRUE(SameTimes(TimesOf(tree.Path("b")), a));
    // Stamps seen, every rename after is watched too.
    EXPECT_TRUE(Open(platform, tree.root())->Rename("c", "d").ok());
    EXPECT_TRUE(SameTimes(TimesOf(tree.Path("d")), c));
    EXPECT_TRUE(Open(platform, tree.root())->Rename("link", "link2").ok());
    EXPECT_TRUE(SameTimes(TimesOf(tree.Path("link2")), link));
    EXPECT_EQ(tree.Files(), (Files{{"b", "mine"}, {"d", "more"}, {"link2", "->a"}}));
  }
  // A save lands at the old name between the times read and the rename:
  // the saved file is renamed, and never given the old file's times.
  TempTree tree;
  tree.File("a", "old");
  MakeOld(tree.Path("a"));
  RefusingFileSystem platform;
  platform.stampsTimes = true;
  Take(Route::kPlaceholder, platform);
  platform.beforeRenameAt = [&] {
    tree.File("a.tmp", "new");
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("a.tmp").c_str(), times, 0), 0);
    ASSERT_EQ(rename(tree.Path("a.tmp").c_str(), tree.Path("a").c_str()), 0);
  };
  EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "b").ok());
  EXPECT_EQ(tree.Files(), (Files{{"b", "new"}}));
  EXPECT_NE(TimesOf(tree.Path("b")).second.tv_sec, 1577930000);
  EXPECT_EQ(platform.timesSet, 0);
}

// A file written in place (a save of the same size) or read while it is
// renamed, between the times read before and after the rename, keeps the
// time of that write or read on a file system that keeps times, whichever
// way it is renamed: one time alone moved, as no stamp moves it.
TEST(LinuxPlatformTest, AFileWrittenOrReadWhileRenamedKeepsTheTimeOfIt) {
  enum class Way { kNoReplace, kPlaceholder, kLink };
  for (const bool written : {true, false}) {
    for (const Way way : {Way::kNoReplace, Way::kPlaceholder, Way::kLink}) {
      SCOPED_TRACE(std::string(written ? "written, " : "read, ") +
                   std::to_string(static_cast<int>(way)));
      TempTree tree;
      tree.File("a", "old");
      MakeOld(tree.Path("a"));
      RefusingFileSystem platform;
      if (way == Way::kNoReplace) {
        platform.takesNoReplace = true;
      } else {
        Take(way == Way::kLink ? Route::kLink : Route::kPlaceholder, platform);
      }
      std::pair<struct timespec, struct timespec> meanwhile;
      platform.beforeSecondTimeStat = [&] {
        if (written) {
          const int file = open(tree.Path("b").c_str(), O_WRONLY | O_TRUNC);
          ASSERT_GE(file, 0);
          EXPECT_EQ(write(file, "new", 3), 3);
          close(file);
        } else {
          // A read moves the access time alone (where the file system
          // keeps it): as the kernel would, told here.
          const struct timespec times[2] = {{1600000000, 0}, {0, UTIME_OMIT}};
          ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("b").c_str(), times, 0), 0);
        }
        meanwhile = TimesOf(tree.Path("b"));
      };
      EXPECT_TRUE(Open(platform, tree.root())->Rename("a", "b").ok());
      // Its times before its content is read, which moves them.
      EXPECT_TRUE(SameTimes(TimesOf(tree.Path("b")), meanwhile));
      EXPECT_EQ(platform.timesSet, 0);
      EXPECT_EQ(tree.Files(), (Files{{"b", written ? "new" : "old"}}));
    }
  }
}

// Where the file system counts times in 2 seconds (fusefat), renames of
// files changed just before leave their times as they were however many
// there are: they never show that it keeps times, and an old file renamed
// after them still gets its own back.
TEST(LinuxPlatformTest, FilesChangedJustBeforeShowNothingWhereTimesCountInSeconds) {
  constexpr int kJustChanged = 40;
  RefusingFileSystem platform;
  platform.takesNoReplace = true;
  platform.stampsTimes = true;
  platform.stampStep = 2;
  // The clock stands at the start of a 2-second step: every file changed
  // in it has the time a stamp gives.
  platform.now = 1800000000;
  const struct timespec slot[2] = {{platform.now, 0}, {platform.now, 0}};
  TempTree tree;
  for (int k = 0; k < kJustChanged; ++k) {
    const std::string name = "f" + std::to_string(k);
    tree.File(name);
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(name).c_str(), slot, 0), 0);
  }
  tree.File("old");
  MakeOld(tree.Path("old"));
  const auto old = TimesOf(tree.Path("old"));
  for (int k = 0; k < kJustChanged; ++k) {
    EXPECT_TRUE(
        Open(platform, tree.root())->Rename("f" + std::to_string(k), "g" + std::to_string(k)).ok());
  }
  EXPECT_TRUE(Open(platform, tree.root())->Rename("old", "older").ok());
  EXPECT_TRUE(SameTimes(TimesOf(tree.Path("older")), old));
}

// Times are read around renames only until the file system shows it keeps
// them: by a file whose time holds a fraction of a second or is far from
// the rename's; files changed just before in whole seconds (as FAT counts
// them) cannot show it. Times that stayed are never set.
TEST(LinuxPlatformTest, TimesAreWatchedUntilTheFileSystemShowsItKeepsThem) {
  constexpr int kRenames = 32;
  // A clock that stands still: the files changed just now stay so.
  const time_t now = 1800000000;
  const struct {
    const char* files;
    struct timespec time;
    int watched;  // renames whose times are read
  } cases[] = {
      {"changed long ago", {1577930000, 125000000}, 1},
      {"changed long ago, in whole seconds", {1577930000, 0}, 1},
      {"changed just now", {now, 125000000}, 1},
      {"changed just now, in whole seconds", {now, 0}, kRenames},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.files);
    TempTree tree;
    tree.Dir("d1");
    tree.Dir("d2");
    for (int k = 0; k < kRenames; ++k) {
      const std::string path = "d" + std::to_string(1 + k % 2) + "/f" + std::to_string(k);
      tree.File(path);
      const struct timespec times[2] = {each.time, each.time};
      ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(path).c_str(), times, 0), 0);
    }
    RefusingFileSystem platform;
    platform.takesNoReplace = true;
    platform.now = now;
    // Both directories know their file system before any rename: each
    // takes what the other has found out since.
    const auto d1 = Open(platform, tree.Path("d1"));
    const auto d2 = Open(platform, tree.Path("d2"));
    d1->LongestName();
    d2->LongestName();
    for (int k = 0; k < kRenames; ++k) {
      EXPECT_TRUE(
          (k % 2 == 0 ? d1 : d2)->Rename("f" + std::to_string(k), "g" + std::to_string(k)).ok());
      EXPECT_EQ(platform.timeStats, 2 * std::min(k + 1, each.watched)) << k;
    }
    EXPECT_EQ(platform.timesSet, 0);
  }
}

// A directory is identified on a lister's thread while the walk renames in
// it: the two share nothing unguarded (the thread sanitizer build tells).
TEST(LinuxPlatformTest, IdentifyAndRenameRunSideBySide) {
  TempTree tree;
  for (int k = 0; k < 50; ++k) tree.File("f" + std::to_string(k));
  RefusingFileSystem platform;
  const auto directory = Open(platform, tree.root());
  std::thread identifying([&] {
    for (int k = 0; k < 200; ++k) {
      DirectoryId id;
      EXPECT_TRUE(directory->Identify(id).ok());
    }
  });
  for (int k = 0; k < 50; ++k) {
    EXPECT_TRUE(directory->Rename("f" + std::to_string(k), "g" + std::to_string(k)).ok());
  }
  identifying.join();
  EXPECT_EQ(tree.Files().size(), 50u);
}

// An append-only directory takes new entries but lets none go. Where the
// file system tells the attribute, nothing is tried; where it does not, a
// rename there fails as it is refused, the claim it could not take back
// stays, and it is the only one in the directory.
TEST(LinuxPlatformTest, FallbackInAnAppendOnlyDirectory) {
  TempTree tree;
  tree.Dir("d");
  tree.File("d/a", "mine");
  tree.File("d/c", "mine too");
  if (!testing::SetAttribute(tree.Path("d"), FS_APPEND_FL, true)) {
    GTEST_SKIP() << "this file system takes no append-only attribute (" << tree.root() << ")";
  }
  for (const Route route : {Route::kPlaceholder, Route::kLink}) {
    for (int run = 0; run < 4; ++run) {
      RefusingFileSystem platform;
      Take(route, platform);
      const Status failed = Open(platform, tree.Path("d"))->Rename("a", "b" + std::to_string(run));
      EXPECT_EQ(failed.code(), EPERM);
      EXPECT_EQ(platform.calls, 0);
    }
  }
  EXPECT_EQ(tree.Files(), (Files{{"d/a", "mine"}, {"d/c", "mine too"}}));
  for (const Route route : {Route::kPlaceholder, Route::kLink}) {
    RefusingFileSystem platform;
    Take(route, platform);
    platform.flagsUnanswered = true;
    const auto d = Open(platform, tree.Path("d"));
    EXPECT_FALSE(d->Rename("a", route == Route::kLink ? "b" : "p").ok());
    const int calls = platform.calls;
    EXPECT_FALSE(d->Rename("c", "e").ok());
    EXPECT_EQ(platform.calls, calls);
  }
  EXPECT_TRUE(testing::SetAttribute(tree.Path("d"), FS_APPEND_FL, false));
  Files left = tree.Files();
  // The link route's probe could not remove its own file either.
  for (auto it = left.begin(); it != left.end();) {
    it = it->first.rfind("d/.unclash-probe-", 0) == 0 ? left.erase(it) : std::next(it);
  }
  EXPECT_EQ(left, (Files{{"d/a", "mine"}, {"d/b", "mine"}, {"d/c", "mine too"}, {"d/p", ""}}));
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
