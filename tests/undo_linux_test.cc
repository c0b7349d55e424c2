// unclash-undo on real temporary trees: what a run renamed comes back under
// its old name, the very same file (its inode), whatever the names hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/undo.h"
#include "platform/linux_platform.h"
#include "renamer/listing_cache.h"
#include "test_support.h"

namespace unclash {
namespace {

// Every entry a walk takes for a file, by place, with its inode.
std::map<std::pair<std::string, std::string>, ino_t> Inodes(const testing::TempTree& tree) {
  std::map<std::pair<std::string, std::string>, ino_t> inodes;
  for (const auto& [place, content] : tree.FilesByPlace()) {
    struct stat status;
    const std::string relative = (place.first.empty() ? "" : place.first + "/") + place.second;
    if (lstat(tree.Path(relative).c_str(), &status) == 0) inodes[place] = status.st_ino;
  }
  return inodes;
}

TEST(UndoLinuxTest, RandomRealTreesComeBackExactly) {
  std::mt19937 random(31337);
  LinuxPlatform host;
  int restored = 0;
  for (int round = 0; round < 60; ++round) {
    testing::TempTree tree;
    testing::MakeRandomTree(tree, random);
    // Names that hold " to ", a line feed, spaces, several dots, where they
    // collide: at the top, in h and in h/sub (h is no name the tree uses).
    tree.Dir("h");
    tree.Dir("h/sub");
    for (const char* name : {"x to y", "line\nfeed", "a b.c d", "v.1.2.tar", ".rc"}) {
      for (const char* where : {"", "h/", "h/sub/"}) {
        if (random() % 3 == 0) continue;
        const std::string relative = std::string(where) + name;
        if (access(tree.Path(relative).c_str(), F_OK) != 0) tree.File(relative);
      }
    }
    const auto before = tree.FilesByPlace();
    const auto inodes = Inodes(tree);
    testing::RecordingPlatform run(host);
    const testing::WalkOutcome outcome = testing::WalkTree(run, tree.root());
    restored += outcome.done;
    testing::RecordingPlatform undo(host);
    // Every other report cut short before its summary.
    const std::string report = run.output + (round % 2 == 0 ? testing::Summary(outcome) : "");
    EXPECT_EQ(UndoReport(tree.root(), report, false, undo), 0) << "round " << round << "\n"
                                                               << report << "\n---\n"
                                                               << undo.output;
    EXPECT_EQ(tree.FilesByPlace(), before) << "round " << round;
    EXPECT_EQ(Inodes(tree), inodes) << "round " << round;
  }
  EXPECT_GT(restored, 60);
}

// The directory spelled otherwise than the run was given it: where the
// report names paths, the undo says how it spells the directory and
// renames nothing.
TEST(UndoLinuxTest, RootSpelledOtherwiseIsNamed) {
  LinuxPlatform host;
  testing::TempTree tree;
  tree.File("a.txt");
  tree.File("b");
  tree.Dir("d");
  tree.File("d/a.txt");
  tree.Dir("d/a_n0.txt");  // the run's rename of d/a.txt fails on it
  tree.File("d/b");
  testing::RecordingPlatform run(host);
  testing::WalkTree(run, tree.root());
  ASSERT_NE(run.output.find("Failed to rename"), std::string::npos) << run.output;
  const auto before = tree.FilesByPlace();
  for (const std::string& spelling : {tree.root() + "/", tree.root() + "/./", tree.root() + "//"}) {
    testing::RecordingPlatform undo(host);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(UndoReport(spelling, run.output, false, undo), 1) << spelling;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the report spells the directory " + tree.root() +
                        " where it is given as " + spelling),
              std::string::npos)
        << said;
    EXPECT_EQ(tree.FilesByPlace(), before);
  }
  // As given to the run, the undo goes through.
  testing::RecordingPlatform undo(host);
  EXPECT_EQ(UndoReport(tree.root(), run.output, false, undo), 0) << undo.output;
}

// An undo killed at each step, on a file system where its rename first
// makes an empty placeholder of mode 0 at the name it gives back and then
// renames the file over it: killed after that placeholder, the next undo
// knows it for its own, removes it and finishes.
TEST(UndoLinuxTest, UndoKilledAfterItsPlaceholderResumes) {
  LinuxPlatform host;
  const auto make = [](testing::TempTree& tree) {
    tree.Dir("d");
    tree.Dir("e");
    for (const char* name : {"a.txt", "b", "c", "d/a.txt", "d/b", "d/c", "e/a.txt", "e/b", "e/c"}) {
      tree.File(name);
    }
  };
  // Of a complete run (put back in its order) and of one killed before its
  // summary (put back last first).
  for (int killedAt = 0; killedAt < 12; ++killedAt) {
    const bool complete = killedAt >= 6;
    SCOPED_TRACE("killed at step " + std::to_string(killedAt % 6) +
                 (complete ? " of a complete run" : " of a run cut short"));
    testing::TempTree tree;
    make(tree);
    const auto before = tree.FilesByPlace();
    testing::RecordingPlatform run(host);
    const testing::WalkOutcome outcome = testing::WalkTree(run, tree.root());
    const std::string report = run.output + (complete ? testing::Summary(outcome) : "");
    // The undo's renames, in its order, from its dry run.
    testing::RecordingPlatform dry(host);
    ASSERT_EQ(UndoReport(tree.root(), report, true, dry), 0);
    std::vector<std::pair<std::string, std::string>> steps;  // from, to
    std::size_t at = 0;
    for (std::size_t end; (end = dry.output.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = dry.output.substr(at, end - at);
      if (line.rfind("Would restore ", 0) != 0) continue;
      const std::size_t to = line.rfind(" to ");
      const std::string from = line.substr(14, to - 14);
      steps.emplace_back(from, from.substr(0, from.rfind('/') + 1) + line.substr(to + 4));
    }
    ASSERT_EQ(steps.size(), 6u) << dry.output;
    // The steps before were made; this one stopped after its placeholder.
    const int stopped = killedAt % 6;
    for (int k = 0; k < stopped; ++k) {
      ASSERT_EQ(rename(steps[k].first.c_str(), steps[k].second.c_str()), 0);
    }
    ASSERT_EQ(mknod(steps[stopped].second.c_str(), S_IFREG, 0), 0);
    testing::RecordingPlatform undo(host);
    EXPECT_EQ(UndoReport(tree.root(), report, false, undo), 0) << undo.output;
    EXPECT_NE(undo.output.find("Removed " + steps[stopped].second + ", the placeholder"),
              std::string::npos)
        << undo.output;
    EXPECT_EQ(tree.FilesByPlace(), before);
  }
}

// A long report given by its path, a file or a pipe (a shell's <(...)): the
// undo lets go of pieces of a file's text and reads them again; a pipe's
// it keeps, as it cannot read them again. The tree comes back either way.
TEST(UndoLinuxTest, LongReportByPathFromAFileOrAPipe) {
  LinuxPlatform host;
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a file");
    testing::TempTree tree;
    for (int d = 0; d < 30; ++d) {
      const std::string directory = "d" + std::to_string(d);
      tree.Dir(directory);
      for (int f = 0; f < 150; ++f) tree.File(directory + "/file" + std::to_string(f) + ".txt");
    }
    const auto before = tree.FilesByPlace();
    testing::RecordingPlatform run(host);
    const testing::WalkOutcome outcome = testing::WalkTree(run, tree.root());
    ASSERT_EQ(outcome.done, 29 * 150);
    const std::string report = run.output + testing::Summary(outcome);
    ASSERT_GT(report.size(), std::size_t{100} << 10);
    testing::TempTree kept;
    const std::string path = kept.Path("report");
    std::thread writer;
    if (pipe) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      writer = std::thread([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (std::size_t at = 0; at < report.size();) {
          const ssize_t wrote = write(fd, report.data() + at, report.size() - at);
          if (wrote <= 0) break;
          at += static_cast<std::size_t>(wrote);
        }
        close(fd);
      });
    } else {
      kept.File("report", report);
    }
    testing::RecordingPlatform undo(host);
    const int status = UndoFromCommandLine({"unclash-undo", tree.root(), path}, undo);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(status, 0) << undo.output.substr(0, 2000);
    EXPECT_NE(undo.output.find("\n\n(Restored 4350.)\n\n"), std::string::npos);
    EXPECT_EQ(tree.FilesByPlace(), before);
  }
}

// Listings kept for the replays, of a tree deeper than a path may be
// long: a directory whose parent's listing is kept, and its own not, is
// opened from the root name by name, as the walk opens it, not by a path
// the system refuses as too long.
TEST(UndoLinuxTest, ListingsKeptOfATreeDeeperThanAPathMayBeLong) {
  testing::TempTree tree;
  // Made a level at a time from the one above: the whole path is too long.
  int directory = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  for (int level = 0; level < 25; ++level) {
    const std::string name(200, static_cast<char>('a' + level));
    ASSERT_EQ(mkdirat(directory, name.c_str(), 0755), 0);
    const int below = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(directory);
    directory = below;
    ASSERT_GE(directory, 0);
  }
  close(directory);
  class Subdirectories : public EntrySink {
   public:
    void AddEntry(std::string_view name, bool isDirectory) override {
      if (isDirectory && name != "." && name != "..") names.emplace_back(name);
    }
    std::vector<std::string> names;
  };
  // Down the one subdirectory of each, listing each but the last when
  // `last` is false; true where it got to the bottom.
  const auto down = [&](Platform& platform, bool last) {
    std::unique_ptr<Directory> at;
    std::string path = tree.root();
    if (!platform.OpenDirectory(path, at).ok()) return false;
    for (int level = 0; level < 25; ++level) {
      Subdirectories below;
      if (!at->List(below).ok() || below.names.size() != 1) return false;
      std::unique_ptr<Directory> next;
      path = ChildPath(path, below.names.front());
      if (!at->OpenSubdirectory(below.names.front(), path, next).ok()) return false;
      at = std::move(next);
    }
    Subdirectories bottom;
    return !last || at->List(bottom).ok();
  };
  LinuxPlatform host;
  ListingCache kept(host, tree.root(), std::size_t{64} << 20);
  ASSERT_TRUE(down(kept, false));
  EXPECT_TRUE(down(kept, true));
}

}  // namespace
}  // namespace unclash
