// unclash-undo on the in-memory file system: a run followed by an undo of
// its report gives the tree back, also after failed and killed runs; a tree
// that changed since is refused with nothing renamed. Builds and runs on
// every host.
#include "app/undo.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_file_system.h"
#include "renamer/directory_walk.h"
#include "renamer/listing_cache.h"
#include "renamer/undo_plan.h"
#include "run_invariants.h"
#include "test_support.h"

namespace unclash {
namespace {

using testing::FakeFileSystem;

// Names that collide, are variants of each other, hold " to ", spaces or
// line feeds, start with a dot or have several, and differ in case only.
const char* const kNames[] = {"a.txt",   "a",          "a_n0.txt", "a_n1.txt",    "a_n0",
                              "x to y",  "x to y_n0",  "a b.c",    "line\nfeed",  "line\nfeed_n0",
                              ".hidden", "_n0.hidden", "b.tar.gz", "b.tar_n0.gz", "A.TXT",
                              "notes.",  "to"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

// A random tree below "r": directories (some named like a variant), files
// with unique contents, links back to a directory met before (the root
// among them).
FakeFileSystem RandomTree(std::mt19937& random) {
  FakeFileSystem tree;
  tree.logCalls = false;
  tree.AddRoot("r");
  std::vector<std::string> directories = {"r"};
  const int steps = static_cast<int>(random() % 40);
  for (int k = 0; k < steps; ++k) {
    const std::string in = directories[random() % directories.size()];
    const char* name = kNames[random() % kNameCount];
    switch (random() % 8) {
      case 0:
      case 1: {
        const std::string made = tree.AddDirectory(in, name);
        // Not where a link of that name stood already.
        if (made != in && tree.directories.count(made) != 0) directories.push_back(made);
        break;
      }
      case 2:
        tree.AddLink(in, name, directories[random() % directories.size()]);
        break;
      default:
        tree.AddFile(in, name, "c" + std::to_string(k));
    }
  }
  return tree;
}

std::string Undo(FakeFileSystem& tree, const std::string& report, bool dryRun, int& status,
                 bool unreported = false) {
  tree.output.clear();
  tree.renameCalls = 0;
  tree.writeCalls = 0;
  tree.renamesBeforeFailure = static_cast<std::size_t>(-1);
  tree.writesBeforeFailure = static_cast<std::size_t>(-1);
  tree.failListing.clear();
  status = UndoReport("r", report, dryRun, tree, unreported);
  return tree.output;
}

// What the dry run says where the undo says `done`.
std::string DryRunWords(std::string done) {
  done = testing::ReplaceAll(done, "Restored r", "Would restore r");
  done = testing::ReplaceAll(done, "\n\n***Failed*** (Restored ",
                             "\n\nDry run: ***Failed*** (Restored ");
  return testing::ReplaceAll(done, "\n\n(Restored ", "\n\nDry run: (Restored ");
}

// Complete runs, runs that failed (a rename refused, a directory that could
// not be listed), and runs killed after a write, in the middle of a line:
// the undo gives back every file whose rename was reported, and the dry run
// says exactly what the undo then does.
TEST(UndoTest, RunThenUndoGivesTheTreeBack) {
  std::mt19937 random(2222);
  int renamed = 0;
  int killed = 0;
  int exact = 0;
  int succeeded = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FakeFileSystem tree = RandomTree(random);
    const auto before = tree.Files();
    const int fault = static_cast<int>(random() % 4);
    if (fault == 1) tree.renamesBeforeFailure = random() % 4;
    if (fault == 2) tree.failListing.insert(tree.directories.rbegin()->first);
    if (fault == 3) {
      tree.writesBeforeFailure = random() % 6;
      tree.partialWrite = random() % 12;
    }
    const testing::WalkOutcome run = testing::WalkTree(tree, "r");
    renamed += run.done;
    std::string report = tree.output;
    if (!run.outputLost) report += testing::Summary(run);
    FakeFileSystem dry = tree;
    int dryStatus = -1;
    const std::string said = Undo(dry, report, true, dryStatus);
    EXPECT_EQ(dry.Files(), tree.Files()) << "the dry run changed the tree";
    int status = -1;
    const std::string done = Undo(tree, report, false, status);
    EXPECT_EQ(dryStatus, status);
    EXPECT_EQ(said, DryRunWords(done));
    if (report.empty()) {
      // Killed before its first line: nothing to go by, and refused.
      EXPECT_EQ(status, 1);
      continue;
    }
    if (!run.outputLost) {
      EXPECT_EQ(status, 0) << report << "\n---\n" << done;
      EXPECT_EQ(tree.Files(), before) << report << "\n---\n" << done;
      continue;
    }
    // Killed: every reported rename is put back, and the one the run made
    // but never reported where the tree shows it. A file named like a
    // numbered variant from the start may look the same: at most one file
    // is then out of place, or the undo names the files it leaves as
    // renames the run may have made ahead (status 1).
    ++killed;
    EXPECT_TRUE(status == 0 || done.find("***Failed*** (Restored") != std::string::npos)
        << report << "\n---\n"
        << done;
    const auto now = testing::ByContent(tree.Files());
    int moved = 0;
    for (const auto& [content, place] : testing::ByContent(before)) {
      if (now.at(content) != place) ++moved;
    }
    EXPECT_LE(moved, 1) << report << "\n---\n" << done;
    if (moved == 0) ++exact;
    if (status == 0) ++succeeded;
  }
  EXPECT_GT(exact, killed * 8 / 10) << exact << " of " << killed;
  EXPECT_GT(succeeded, killed / 2) << succeeded << " of " << killed;
  EXPECT_GT(renamed, 400);
  EXPECT_GT(killed, 20);
}

// An undo stopped midway by a rename that failed: run again with the same
// report, it finishes the job.
TEST(UndoTest, UndoStoppedMidwayFinishesOnASecondRun) {
  std::mt19937 random(4444);
  int stopped = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FakeFileSystem tree = RandomTree(random);
    const auto before = tree.Files();
    const testing::WalkOutcome run = testing::WalkTree(tree, "r");
    if (run.done < 2) continue;
    const std::string report = tree.output + testing::Summary(run);
    tree.output.clear();
    tree.renameCalls = 0;
    tree.renamesBeforeFailure = 1 + random() % static_cast<unsigned>(run.done - 1);
    if (UndoReport("r", report, false, tree) == 1) ++stopped;
    int status = -1;
    const std::string said = Undo(tree, report, false, status);
    EXPECT_EQ(status, 0) << report << "\n---\n" << said;
    EXPECT_EQ(tree.Files(), before) << report;
    // And once more: nothing is left to restore.
    EXPECT_EQ(Undo(tree, report, false, status), "\n\n(Restored 0.)\n\n");
    EXPECT_EQ(status, 0);
  }
  EXPECT_GT(stopped, 30);
}

// A tree that changed since the run is refused, line and path said,
// nothing renamed: a renamed file removed, an old name taken again, the
// report of another tree.
TEST(UndoTest, ChangedTreeIsRefusedWithNothingRenamed) {
  const auto makeTree = [] {
    FakeFileSystem tree;
    tree.AddRoot("r");
    tree.AddFile("r", "a.txt", "top");
    const std::string d = tree.AddDirectory("r", "d");
    tree.AddFile(d, "a.txt", "d");
    tree.AddFile(d, "b", "db");
    const std::string e = tree.AddDirectory("r", "e");
    tree.AddFile(e, "a.txt", "e");
    tree.AddFile(e, "b", "eb");
    return tree;
  };
  FakeFileSystem ran = makeTree();
  const testing::WalkOutcome run = testing::WalkTree(ran, "r");
  ASSERT_EQ(ran.output,
            "Renamed a.txt to a_n0.txt\nRenamed a.txt to a_n1.txt\nRenamed b to b_n0\n");
  struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> change;
  };
  const Case cases[] = {
      // A file of a renamed file's new name, in a directory walked before
      // the one the run renamed it in: taken for it, the undo would rename
      // a file the run never renamed.
      {"a new name made again in a new directory walked before",
       [](FakeFileSystem& t) { t.AddFile(t.AddDirectory("r", "c"), "a_n0.txt", "new"); }},
      {"a renamed file removed",
       [](FakeFileSystem& t) { t.directories.at(ChildPath("r", "e")).erase("b_n0"); }},
      {"an old name taken",
       [](FakeFileSystem& t) { t.AddFile(ChildPath("r", "e"), "a.txt", "new"); }},
      // Two files renamed from one name, in one directory now.
      {"a renamed file moved beside another of its old name",
       [](FakeFileSystem& t) {
         t.directories.at(ChildPath("r", "e")).erase("a_n1.txt");
         t.AddFile(ChildPath("r", "d"), "a_n1.txt", "e");
       }},
      {"another tree",
       [](FakeFileSystem& t) {
         t.directories.clear();
         t.AddRoot("r");
         t.AddFile("r", "a_n0.txt", "other");
       }},
  };
  const std::string d = ChildPath("r", "d");
  const std::string e = ChildPath("r", "e");
  // The report of the run killed before its summary, and of the run whole:
  // a complete run is put back in its own order, one cut short its last
  // rename first.
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete" : "killed before its summary");
    const std::string report = ran.output + (complete ? testing::Summary(run) : "");
    for (const Case& c : cases) {
      FakeFileSystem tree = ran;
      c.change(tree);
      const auto changed = tree.Files();
      int status = -1;
      const std::string said = Undo(tree, report, false, status);
      EXPECT_EQ(status, 1) << c.what << "\n" << said;
      EXPECT_EQ(said, "") << c.what;
      EXPECT_EQ(tree.Files(), changed) << c.what;
    }
    // Unchanged, and through a report with CR LF line ends.
    FakeFileSystem tree = ran;
    int status = -1;
    const std::string said = Undo(tree, testing::ReplaceAll(report, "\n", "\r\n"), false, status);
    EXPECT_EQ(status, 0);
    const std::string lines[] = {"Restored " + ChildPath(d, "a_n0.txt") + " to a.txt\n",
                                 "Restored " + ChildPath(e, "a_n1.txt") + " to a.txt\n",
                                 "Restored " + ChildPath(e, "b_n0") + " to b\n"};
    EXPECT_EQ(said, complete ? lines[0] + lines[1] + lines[2] + "\n\n(Restored 3.)\n\n"
                             : lines[2] + lines[1] + lines[0] + "\n\n(Restored 3.)\n\n");
    EXPECT_EQ(tree.Files(), makeTree().Files());
  }
}

// A tree changed while the undo goes, at each listing: where a directory
// walked before the run's first rename holds a file under the run's first
// new name by the time the undo renames, that file, which the run never
// renamed, keeps its name (the walk that proved the undo did not place
// the line there, so the walk that puts it back does not either).
TEST(UndoTest, TreeChangedWhileTheUndoGoesKeepsFilesTheRunNeverRenamed) {
  FakeFileSystem ran;
  ran.AddRoot("r");
  ran.AddFile("r", "a.txt", "top");
  const std::string b = ran.AddDirectory("r", "b");
  ran.AddFile(ran.AddDirectory("r", "d"), "a.txt", "d");
  const testing::WalkOutcome run = testing::WalkTree(ran, "r");
  const std::string report = ran.output + testing::Summary(run);
  ASSERT_EQ(report, "Renamed a.txt to a_n0.txt\n" + testing::Summary(run));
  for (int at = 1; at <= 8; ++at) {
    SCOPED_TRACE("changed at listing " + std::to_string(at));
    FakeFileSystem tree = ran;
    int listed = 0;
    tree.beforeList = [&] {
      if (++listed == at) tree.AddFile(b, "a_n0.txt", "their own");
    };
    int status = -1;
    const std::string said = Undo(tree, report, false, status);
    tree.beforeList = nullptr;
    if (listed < at) continue;
    const auto files = tree.Files();
    EXPECT_EQ(files.count({b, "a_n0.txt"}), 1u) << said;
    EXPECT_EQ(files.count({b, "a.txt"}), 0u) << said;
  }
}

// Where the report does not fit the tree, the refusal names the report's
// line it stops fitting at, whatever stops it: a renamed file gone, an old
// name taken, a failed rename or a failed listing the walk finds nowhere;
// counted past a name that holds a line feed.
TEST(UndoTest, RefusalNamesTheLineWhereTheReportStopsFitting) {
  FakeFileSystem ran;
  ran.AddRoot("r");
  ran.AddFile("r", "a\nb", "top");
  const std::string d = ran.AddDirectory("r", "d");
  ran.AddFile(d, "a\nb", "d");
  const std::string e = ran.AddDirectory("r", "e");
  ran.AddFile(e, "c", "e");
  ran.AddFile(ran.AddDirectory("r", "f"), "c", "f");
  testing::WalkTree(ran, "r");
  const std::string renames = ran.output;
  ASSERT_EQ(renames, "Renamed a\nb to a\nb_n0\nRenamed c to c_n0\n");
  const std::string x = ChildPath("r", "x");
  struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> change;
    std::string after;  // the lines after the renames
    std::string said;
  };
  const Case cases[] = {
      {"a renamed file gone",
       [&](FakeFileSystem& t) { t.directories.at(ChildPath("r", "f")).erase("c_n0"); }, "",
       "line 4 of the report: no file c_n0 "},
      {"an old name taken", [&](FakeFileSystem& t) { t.AddFile(d, "a\nb", "new"); }, "",
       "line 1 of the report: " + ChildPath(d, "a\nb") + " is taken"},
      {"a failed rename found nowhere", [](FakeFileSystem&) {},
       "\n\n*** Failed to rename: " + ChildPath(x, "q") + "\n to " + ChildPath(x, "q_n0") + "\n\n",
       "line 7 of the report: the failure it reports is not where the walk finds it"},
      {"a failed listing found nowhere", [](FakeFileSystem&) {},
       "ERROR scanning for " + ListingPattern(x) + "\n",
       "line 5 of the report: the failure it reports is not where the walk finds it"},
      // Refused as it is read, rather than kept cut short.
      {"a name longer than the undo keeps", [](FakeFileSystem&) {},
       "Renamed " + std::string(ReportEvent::kLongest + 1, 'y') + " to " +
           std::string(ReportEvent::kLongest + 1, 'y') + "_n0\n",
       "line 5 of the report: a line whose names are longer than the undo reads"},
  };
  for (const Case& c : cases) {
    FakeFileSystem tree = ran;
    c.change(tree);
    const auto changed = tree.Files();
    int status = -1;
    ::testing::internal::CaptureStderr();
    const std::string out = Undo(tree, renames + c.after, false, status);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.what << "\n" << out;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.what << "\n" << said;
    EXPECT_EQ(tree.Files(), changed) << c.what;
  }
}

// A run that made a rename ahead of one that failed, and could not rename
// it back: its report says where that file stands, and the undo refuses,
// naming it, with nothing renamed, until it is put back by hand; then the
// undo gives the whole tree back.
TEST(UndoTest, RenameAheadLeftStandingIsNamedAndUndoneOncePutBack) {
  FakeFileSystem pristine;
  pristine.AddRoot("r");
  pristine.AddFile("r", "a.txt", "r");
  for (const char* name : {"d0", "d1", "d2"}) {
    pristine.AddFile(pristine.AddDirectory("r", name), "a.txt", name);
  }
  const std::string d1 = ChildPath("r", "d1");
  const std::string d2 = ChildPath("r", "d2");
  const std::string failing = "rename " + ChildPath(d1, "a.txt") + " a_n1.txt";
  const std::string ahead = "rename " + ChildPath(d2, "a.txt") + " a_n2.txt";
  const std::string back = "rename " + ChildPath(d2, "a_n2.txt") + " a.txt";
  FakeFileSystem tree = pristine;
  std::atomic<bool> wentAhead{false};
  tree.fails = [&](const std::string& call) {
    return call.rfind(failing, 0) == 0 || call.rfind(back, 0) == 0;
  };
  // The failing rename waits until the walk has gone ahead to d2.
  tree.beforeRename = [&](const std::string& call) {
    if (call == ahead) wentAhead = true;
    for (int wait = 0; call == failing && !wentAhead && wait < 5000; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const RenameAheadLimits fromStart{4, std::chrono::microseconds{0}, true};
  const testing::WalkOutcome outcome = testing::WalkTree(tree, "r", kNoPrefetch, fromStart);
  ASSERT_TRUE(wentAhead);
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.done, 1);
  const std::string report = tree.output + "\n\n***Failed*** (Done 1. Skipped 1.)\n\n";
  EXPECT_EQ(report,
            "Renamed a.txt to a_n0.txt\n"
            "\n\n*** Failed to rename: " +
                ChildPath(d1, "a.txt") + "\n to " + ChildPath(d1, "a_n1.txt") + "\n\n" +
                "\n\n*** Failed to rename back: " + ChildPath(d2, "a_n2.txt") + "\n to " +
                ChildPath(d2, "a.txt") + "\n\n" + "\n\n***Failed*** (Done 1. Skipped 1.)\n\n");
  tree.fails = nullptr;
  tree.beforeRename = nullptr;

  int status = 0;
  const auto standing = tree.directories;
  EXPECT_EQ(Undo(tree, report, false, status), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(tree.directories, standing);

  auto& entries = tree.directories.at(d2);
  entries["a.txt"] = entries.at("a_n2.txt");
  entries.erase("a_n2.txt");
  EXPECT_EQ(Undo(tree, report, false, status), "Restored " +
                                                   ChildPath(ChildPath("r", "d0"), "a_n0.txt") +
                                                   " to a.txt\n\n\n(Restored 1.)\n\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tree.directories, pristine.directories);
}

}  // namespace
}  // namespace unclash

namespace unclash {
namespace {

// A report file whose bytes the undo lets go of read as '#' until read
// again: a byte the undo reads without holding it shows as that. Counts
// the most bytes of the undo's copy held at once, from when it first let
// go of all of them (its copy starts there).
class PoisonedReportFile : public ReportFile {
 public:
  explicit PoisonedReportFile(std::string text) : file_(std::move(text)) {}

  Status ReadAt(std::size_t offset, char* into, std::size_t length) override {
    if (cutAt_ < offset + length) return Status::Failed(Operation::kReadFile, "report", 0);
    file_.copy(into, length, offset);
    Count();
    return Status();
  }

  void LetGo(char* copy, std::size_t length) override {
    if (copy_ == nullptr) copy_ = copy;
    std::fill(copy, copy + length, '#');
    Count();
  }

  // The file holds only its first `bytes` from now on.
  void CutAt(std::size_t bytes) { cutAt_ = bytes; }
  std::size_t mostHeld() const { return mostHeld_; }

 private:
  void Count() {
    if (copy_ == nullptr) return;
    const auto held = static_cast<std::size_t>(
        std::count_if(copy_, copy_ + file_.size(), [](char c) { return c != '#'; }));
    mostHeld_ = std::max(mostHeld_, held);
  }

  const std::string file_;
  const char* copy_ = nullptr;
  std::size_t cutAt_ = static_cast<std::size_t>(-1);
  std::size_t mostHeld_ = 0;
};

// A long report read from its file is held a piece at a time as the undo
// goes, and read again where it was let go of; the undo gives the same
// tree back. Where the file no longer gives its bytes, nothing is renamed.
TEST(UndoTest, LongReportIsHeldAPieceAtATime) {
  FakeFileSystem ran;
  ran.logCalls = false;
  ran.AddRoot("r");
  for (int d = 0; d < 400; ++d) {
    const std::string in = ran.AddDirectory("r", "d" + std::to_string(d));
    for (int f = 0; f < 200; ++f) ran.AddFile(in, "f" + std::to_string(f) + ".txt", "c");
  }
  const auto before = ran.Files();
  const testing::WalkOutcome run = testing::WalkTree(ran, "r");
  const std::string report = ran.output + testing::Summary(run);
  ASSERT_GT(report.size(), std::size_t{2} << 20);
  for (const bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "undo");
    FakeFileSystem tree = ran;
    tree.output.clear();
    PoisonedReportFile file(report);
    const int status = UndoReport("r", report, dryRun, tree, false, &file);
    EXPECT_EQ(status, 0) << tree.output.substr(0, 2000);
    EXPECT_EQ(tree.Files(), dryRun ? ran.Files() : before);
    // Held a piece at a time: some of it, never half.
    EXPECT_GT(file.mostHeld(), 0u);
    EXPECT_LT(file.mostHeld(), report.size() / 2);
    EXPECT_NE(tree.output.find(dryRun ? "\n\nDry run: (Restored 79800.)\n\n"
                                      : "\n\n(Restored 79800.)\n\n"),
              std::string::npos);
  }
  // The file cut short since it was read: refused, nothing renamed.
  FakeFileSystem tree = ran;
  tree.output.clear();
  PoisonedReportFile file(report);
  file.CutAt(report.size() / 2);
  EXPECT_EQ(UndoReport("r", report, false, tree, false, &file), 1);
  EXPECT_EQ(tree.output, "\n\n***Failed*** (Restored 0.)\n\n");
  EXPECT_EQ(tree.Files(), ran.Files());
}

// A report file written over after the undo first read it again: its
// bytes change, as long as they were.
class WrittenOverReportFile : public ReportFile {
 public:
  WrittenOverReportFile(std::string first, std::string then)
      : first_(std::move(first)), then_(std::move(then)) {}

  Status ReadAt(std::size_t offset, char* into, std::size_t length) override {
    (reads_++ == 0 ? first_ : then_).copy(into, length, offset);
    return Status();
  }
  void LetGo(char* copy, std::size_t length) override { std::fill(copy, copy + length, '#'); }

 private:
  const std::string first_;
  const std::string then_;
  int reads_ = 0;
};

// The report's file written over while the undo goes, with a line as long
// naming a file the run never renamed, placed where the proven line was
// (d holds c_n0.txt of its own, and c.txt would collide with the root's
// as a.txt did): nothing is renamed that the proof did not place.
TEST(UndoTest, ReportWrittenOverWhileTheUndoGoesRenamesNothingUnproven) {
  FakeFileSystem ran;
  ran.AddRoot("r");
  ran.AddFile("r", "a.txt", "top a");
  ran.AddFile("r", "c.txt", "top c");
  const std::string d = ran.AddDirectory("r", "d");
  ran.AddFile(d, "a.txt", "d a");
  ran.AddFile(d, "c_n0.txt", "their own");
  const testing::WalkOutcome run = testing::WalkTree(ran, "r");
  const std::string report = ran.output + testing::Summary(run);
  ASSERT_EQ(report, "Renamed a.txt to a_n0.txt\n" + testing::Summary(run));
  const std::string other = testing::ReplaceAll(report, "a.txt to a_n0", "c.txt to c_n0");
  for (const bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "undo");
    FakeFileSystem tree = ran;
    tree.output.clear();
    WrittenOverReportFile file(report, other);
    ::testing::internal::CaptureStderr();
    const int status = UndoReport("r", report, dryRun, tree, false, &file);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << said;
    EXPECT_EQ(tree.output.find(ChildPath(d, "c_n0.txt")), std::string::npos) << tree.output << said;
    EXPECT_EQ(tree.Files(), ran.Files());
  }
}

// The undo takes time in proportion to the report: a tree of directories
// each holding a Makefile and a README (names without a dot, whose split
// once searched the rest of the report, for minutes) comes back whole.
TEST(UndoTest, LongReportOfNamesWithoutADot) {
  FakeFileSystem tree;
  tree.logCalls = false;
  tree.AddRoot("r");
  tree.AddFile("r", "Makefile", "top make");
  tree.AddFile("r", "README", "top readme");
  for (int k = 1; k <= 3000; ++k) {
    const std::string p = tree.AddDirectory("r", "p" + std::to_string(k));
    tree.AddFile(p, "Makefile", "make " + std::to_string(k));
    tree.AddFile(p, "README", "readme " + std::to_string(k));
  }
  const auto before = tree.Files();
  const testing::WalkOutcome run = testing::WalkTree(tree, "r");
  ASSERT_EQ(run.done, 6000);
  int status = -1;
  const std::string said = Undo(tree, tree.output + testing::Summary(run), false, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(said.find("\n\n(Restored 6000.)\n\n"), std::string::npos);
  EXPECT_EQ(tree.Files(), before);
}

// A tree deeper than a process may hold directories open: the undo, like
// the run, holds the deepest few on its way down and opens the others
// again when it needs them.
TEST(UndoTest, DeepTreeIsPutBackWithFewDirectoriesOpen) {
  constexpr int kDepth = 300;
  FakeFileSystem tree = testing::DeepTree(kDepth);
  const auto before = tree.Files();
  const testing::WalkOutcome run = testing::WalkTree(tree, "r");
  ASSERT_EQ(run.done, 2 * kDepth - 1);
  tree.mostOpen = 0;
  int status = -1;
  const std::string said = Undo(tree, tree.output + testing::Summary(run), false, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(said.find("\n\n(Restored 599.)\n\n"), std::string::npos);
  EXPECT_EQ(tree.Files(), before);
  // The root, the deepest held, and one more below them.
  EXPECT_LE(tree.mostOpen, kHeldDirectories + 3);
  EXPECT_EQ(tree.open, 0u);
}

// Where the replay meets another line than the report's at a failure's
// block, the refusal names the block's first line, not the blank line
// before it.
TEST(UndoTest, RefusalAtAFailureNamesItsFirstLine) {
  FakeFileSystem tree;
  tree.AddRoot("r");
  tree.AddFile("r", "c", "top");
  const std::string g = tree.AddDirectory("r", "g");
  tree.AddFile(g, "c", "g");
  tree.AddFile(tree.AddDirectory(g, "h"), "c", "h");
  // The rename in g fails; the one below it is made.
  const std::string failing = "rename " + ChildPath(g, "c") + " ";
  tree.fails = [&](const std::string& call) { return call.rfind(failing, 0) == 0; };
  const testing::WalkOutcome run = testing::WalkTree(tree, "r");
  tree.fails = nullptr;
  const std::string report = tree.output + testing::Summary(run);
  ASSERT_EQ(report.rfind("\n\n*** Failed to rename: " + ChildPath(g, "c"), 0), 0u) << report;
  ASSERT_NE(report.find("Renamed c to c_n1\n"), std::string::npos) << report;
  // The file whose rename failed is gone: the walk renames nothing in g.
  tree.directories.at(g).erase("c");
  const auto changed = tree.Files();
  int status = -1;
  ::testing::internal::CaptureStderr();
  Undo(tree, report, false, status);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("line 3 of the report: "), std::string::npos) << said;
  EXPECT_EQ(tree.Files(), changed);
}

// The root as the run was given it, spelled with separators at its end:
// the plan finds each directory's way down from it, deeper than the
// directories held open.
TEST(UndoTest, RootSpelledWithSeparatorsIsPutBack) {
  for (const char* root : {"r", "r/", "r//", "/"}) {
    SCOPED_TRACE(root);
    FakeFileSystem tree = testing::DeepTree(static_cast<int>(kHeldDirectories) + 20, root);
    const auto before = tree.Files();
    const testing::WalkOutcome run = testing::WalkTree(tree, root);
    ASSERT_TRUE(run.result);
    const std::string report = tree.output + testing::Summary(run);
    tree.output.clear();
    EXPECT_EQ(UndoReport(root, report, false, tree, false), 0) << tree.output;
    EXPECT_EQ(tree.Files(), before);
  }
}

// A tree where the run renames a.txt in d and in e, and b in e.
FakeFileSystem SmallTree() {
  FakeFileSystem tree;
  tree.AddRoot("r");
  tree.AddFile("r", "a.txt", "top");
  const std::string d = tree.AddDirectory("r", "d");
  tree.AddFile(d, "a.txt", "d");
  const std::string e = tree.AddDirectory("r", "e");
  tree.AddFile(e, "a.txt", "e");
  tree.AddFile(e, "b", "eb");
  tree.AddFile("r", "b", "b");
  return tree;
}

// A run killed between a rename and its line, at every rename: the undo
// puts back the reported renames and the one the run made last.
TEST(UndoTest, KilledRunComesBackWhole) {
  for (std::size_t writes = 0; writes < 3; ++writes) {
    for (const std::size_t partial : {std::size_t{0}, std::size_t{3}, std::size_t{12}}) {
      SCOPED_TRACE(std::to_string(writes) + " lines, " + std::to_string(partial) + " bytes");
      FakeFileSystem tree = SmallTree();
      const auto before = tree.Files();
      tree.writesBeforeFailure = writes;
      tree.partialWrite = partial;
      const testing::WalkOutcome run = testing::WalkTree(tree, "r");
      ASSERT_TRUE(run.outputLost);
      const std::string report = tree.output;
      if (report.empty()) continue;
      int status = -1;
      const std::string said = Undo(tree, report, false, status);
      EXPECT_EQ(status, 0) << report << "\n---\n" << said;
      EXPECT_EQ(tree.Files(), before) << report << "\n---\n" << said;
      EXPECT_NE(said.find("(renamed by the run after its report stopped)"), std::string::npos);
    }
  }
}

// A run that makes its renames ahead of its report (as on a network mount),
// killed at random points: up to a window of renames stand made without a
// line, across the directories ahead, some of them beside files of the
// user's named like variants (of names no file claims, and of names the
// run would give them only in another order). The undo puts back every one
// of them and says so; the tree comes back whole. Without being told so,
// it puts back only the first and names the others.
TEST(UndoTest, KilledRunWithRenamesAheadComesBackWhole) {
  const auto makeTree = [] {
    FakeFileSystem tree;
    tree.logCalls = false;
    tree.AddRoot("r");
    tree.AddFile("r", "a.txt", "top a");
    tree.AddFile("r", "b", "top b");
    for (int k = 0; k < 60; ++k) {
      const std::string d = tree.AddDirectory("r", "d" + std::to_string(100 + k));
      tree.AddFile(d, "a.txt", "a" + std::to_string(k));
      if (k % 2 == 0) tree.AddFile(d, "b", "b" + std::to_string(k));
      if (k % 7 == 3) tree.AddFile(d, "lone_n0.txt", "lone" + std::to_string(k));
      if (k % 9 == 4) tree.AddFile(d, "b_n0", "mine" + std::to_string(k));
    }
    return tree;
  };
  std::mt19937 random(5);
  int unreported = 0;
  int leftNamed = 0;
  for (int round = 0; round < 24; ++round) {
    FakeFileSystem tree = makeTree();
    const auto before = tree.Files();
    std::vector<unsigned> delays(4096);
    for (unsigned& delay : delays) delay = static_cast<unsigned>(random() % 300);
    std::atomic<std::size_t> renames{0};
    tree.beforeRename = [&](const std::string&) {
      std::this_thread::sleep_for(std::chrono::microseconds(delays[renames++ % delays.size()]));
    };
    // Killed as it writes a line: the tree as it stands then, with the
    // renames ahead made (the run, unkilled, would take them back).
    const std::size_t killedAt = 5 + random() % 80;
    tree.writesBeforeFailure = killedAt;
    std::size_t writes = 0;
    auto killed = tree.directories;
    tree.beforeWrite = [&] {
      if (writes++ != killedAt) return;
      // The renamers get their turn, however busy the machine: the window
      // stands made beyond the report.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> hold(tree.lock);
      killed = tree.directories;
    };
    const RenameAheadLimits ahead{32, std::chrono::microseconds{0}, true};
    const testing::WalkOutcome run = testing::WalkTree(tree, "r", kNoPrefetch, ahead);
    ASSERT_TRUE(run.outputLost);
    tree.beforeRename = nullptr;
    tree.beforeWrite = nullptr;
    tree.directories = killed;
    const std::string report = tree.output;
    const std::size_t lines =
        static_cast<std::size_t>(std::count(report.begin(), report.end(), '\n'));
    int moved = 0;
    for (const auto& [place, content] : tree.Files()) moved += before.count(place) == 0 ? 1 : 0;
    unreported += moved - static_cast<int>(lines);
    // By default the renames made beyond the first are named and left;
    // with --unreported, they are put back too.
    FakeFileSystem named = tree;
    int status = -1;
    std::string said = Undo(named, report, false, status);
    int left = 0;
    for (const auto& [place, content] : named.Files()) left += before.count(place) == 0 ? 1 : 0;
    EXPECT_EQ(status, left == 0 ? 0 : 1) << said;
    EXPECT_LE(left, 32) << said;
    leftNamed += left;
    said = Undo(tree, report, false, status, true);
    SCOPED_TRACE("round " + std::to_string(round) + "\n" + report + "\n---\n" + said);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(tree.Files(), before);
  }
  EXPECT_GT(unreported, 24);
  EXPECT_GT(leftNamed, 0);
}

// A run killed after one line, its next rename made and not reported, among
// files of the user's that look like renames of the run: variants of a name
// a subdirectory holds beside them, and pairs of variants of one free name,
// more than the undo weighs one by one. The undo either gives the whole
// tree back (status 0) or names what it leaves (status 1): it never ends
// well with the run's rename left, and leaves none of the run's files.
TEST(UndoTest, KilledRunAmongNamesOfTheUsersOwn) {
  const auto subdirectory = [](FakeFileSystem& tree) {
    const std::string d = tree.AddDirectory("r", "d");
    tree.AddDirectory(d, "a.txt");
    tree.AddFile(d, "a_n0.txt", "the user's");
  };
  const auto pairs = [](FakeFileSystem& tree) {
    for (int k = 0; k < 80; ++k) {
      const std::string d = tree.AddDirectory("r", "d" + std::to_string(100 + k));
      tree.AddFile(d, "a_n1" + std::to_string(k) + "0.txt", "user x" + std::to_string(k));
      tree.AddFile(d, "a_n1" + std::to_string(k) + "1.txt", "user y" + std::to_string(k));
    }
    const std::string e = tree.AddDirectory("r", "e");
    tree.AddFile(e, "a.txt", "e a");
    tree.AddFile(e, "a_n0.txt", "user e");
  };
  // Whether the tree can come back whole: where the user's files cannot
  // be told from renames of the run, the undo names them.
  const std::tuple<const char*, std::function<void(FakeFileSystem&)>, bool> cases[] = {
      {"an old name a subdirectory holds", subdirectory, true},
      {"pairs of variants", pairs, false}};
  for (const auto& [what, add, whole] : cases) {
    SCOPED_TRACE(what);
    FakeFileSystem tree;
    tree.logCalls = false;
    tree.AddRoot("r");
    tree.AddFile("r", "a.txt", "top a");
    tree.AddFile("r", "b.txt", "top b");
    tree.AddFile(tree.AddDirectory("r", "c1"), "b.txt", "c1");
    tree.AddFile(tree.AddDirectory("r", "c2"), "b.txt", "c2");
    add(tree);
    const auto before = tree.Files();
    tree.writesBeforeFailure = 1;
    testing::WalkTree(tree, "r");
    const std::string report = tree.output;
    ASSERT_NE(tree.Files(), before);
    for (const bool unreported : {false, true}) {
      FakeFileSystem undone = tree;
      int status = -1;
      const std::string said = Undo(undone, report, false, status, unreported);
      if (status == 0 || whole) {
        EXPECT_EQ(undone.Files(), before) << report << "---\n" << said;
      }
      EXPECT_EQ(status, whole ? 0 : 1) << report << "---\n" << said;
      // Only the user's own files may be left where they are.
      for (const auto& [place, content] : undone.Files()) {
        if (before.count(place) == 0) {
          EXPECT_EQ(content.rfind("user", 0), 0u) << place.first << "/" << place.second;
        }
      }
    }
  }
}

// The report as Windows PowerShell 5.1 keeps it with `>`: the program's
// bytes read as text through the console's code page, written in UTF-16LE
// with a byte-order mark. Elsewhere Latin-1 stands in for a code page.
std::string AsPowerShellKeepsIt(const std::string& bytes) {
  std::u16string units;
#ifdef _WIN32
  UINT page = GetConsoleOutputCP();
  if (page == 0) page = GetOEMCP();
  std::wstring wide(bytes.size(), L'\0');
  const int made = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()),
                                       wide.data(), static_cast<int>(wide.size()));
  units.assign(wide.begin(), wide.begin() + std::max(made, 0));
#else
  for (const char byte : bytes) units.push_back(static_cast<unsigned char>(byte));
#endif
  std::string kept = "\xff\xfe";
  for (const char16_t unit : units) {
    kept += static_cast<char>(unit & 0xff);
    kept += static_cast<char>(unit >> 8);
  }
  return kept;
}

#ifdef _WIN32
// The characters of `bytes` read through the console's code page, as
// PowerShell 5.1 reads them, in UTF-8.
std::string ReadThroughTheCodePage(const std::string& bytes) {
  const std::string kept = AsPowerShellKeepsIt(bytes);
  std::wstring wide;
  for (std::size_t k = 2; k + 1 < kept.size(); k += 2) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(kept[k]) |
                                 static_cast<unsigned char>(kept[k + 1]) << 8);
  }
  std::string text(4 * wide.size(), '\0');
  const int made =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                          static_cast<int>(text.size()), nullptr, nullptr);
  text.resize(static_cast<std::size_t>(std::max(made, 0)));
  return text;
}
#endif

// Names that are not ASCII, in a report kept through a code page: on
// Windows the undo reads the program's bytes back through the console's
// code page, proves them and gives the tree back; where there is no such
// code page, it refuses, naming the encoding, and renames nothing.
TEST(UndoTest, ReportKeptThroughTheConsoleCodePage) {
  FakeFileSystem tree;
  tree.AddRoot("r");
  const std::string name = "caf\xc3\xa9 \xe2\x82\xac.txt";  // "café €.txt"
  tree.AddFile("r", name, "top");
  tree.AddFile(tree.AddDirectory("r", "d"), name, "d");
  tree.AddFile(tree.AddDirectory("r", "e"), name, "e");
  const auto before = tree.Files();
  const testing::WalkOutcome run = testing::WalkTree(tree, "r");
  ASSERT_EQ(run.done, 2);
  const std::string report = tree.output + testing::Summary(run);
  const std::string kept = AsPowerShellKeepsIt(report);
  const auto after = tree.Files();
  int status = -1;
#ifdef _WIN32
  // How often the undo of the program's own bytes lists the tree (a dry
  // run renames nothing).
  const auto listings = [&tree] {
    return std::count_if(tree.calls.begin(), tree.calls.end(),
                         [](const std::string& call) { return call.rfind("list ", 0) == 0; });
  };
  // Every undo lists the root once first, to tell how long listings take.
  tree.calls.clear();
  Undo(tree, "", true, status);
  const auto first = listings();
  tree.calls.clear();
  Undo(tree, report, true, status);
  ASSERT_EQ(status, 0);
  const auto ownBytes = listings();
  // And of the characters as kept, which do not fit the tree.
  tree.calls.clear();
  Undo(tree, ReadThroughTheCodePage(report), true, status);
  ASSERT_EQ(status, 1);
  const auto asKept = listings();
  tree.calls.clear();
#endif
  const std::string said = Undo(tree, kept, false, status);
#ifdef _WIN32
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(tree.Files(), before);
  // The characters as kept are tried, then the program's bytes, which are
  // proven once: fewer listings than trying the characters and then
  // undoing the program's bytes on their own take.
  EXPECT_LT(listings(), asKept + ownBytes - first);
#else
  EXPECT_EQ(status, 1) << said;
  EXPECT_EQ(tree.Files(), after);
#endif
}

// Listings wait where round trips do, not where a root is large: the undo
// reads a far-away tree whole into memory first, which a large root on a
// local disk would only cost memory.
TEST(UndoTest, ListingsWaitWhereRoundTripsDo) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    std::chrono::steady_clock::duration took;
    std::size_t entries;
    bool waited;
  } kCases[] = {
      {"a small root on a local disk", microseconds(40), 300, false},
      {"a root of 200,000 entries on a local disk", milliseconds(30), 200000, false},
      {"a small root a round trip of 2 ms away", milliseconds(4), 300, true},
      {"a root of 200,000 entries read 500 a round trip of 1 ms", milliseconds(400), 200000, true},
  };
  for (const auto& each : kCases) {
    EXPECT_EQ(ListingWaited(each.took, each.entries, microseconds(1000)), each.waited) << each.what;
  }
}

// Runs appended to one report (the cause of a failure fixed between them)
// are undone newest first, each on the tree it left.
// Also where listings wait (a far-away mount), and the undo reads the tree
// once and plans from memory: each run on the tree as it then stands.
TEST(UndoTest, AppendedRunsAreUndoneNewestFirst) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "listings that wait" : "listings at once");
    FakeFileSystem tree = SmallTree();
    const auto before = tree.Files();
    // The first run fails at e's a.txt: a directory stands at a_n1.txt.
    tree.AddDirectory(ChildPath("r", "e"), "a_n1.txt");
    testing::WalkOutcome run = testing::WalkTree(tree, "r");
    std::string report = tree.output + testing::Summary(run);
    ASSERT_NE(report.find("***Failed***"), std::string::npos);
    tree.directories.erase(ChildPath(ChildPath("r", "e"), "a_n1.txt"));
    tree.directories.at(ChildPath("r", "e")).erase("a_n1.txt");
    tree.output.clear();
    run = testing::WalkTree(tree, "r");
    report += tree.output + testing::Summary(run);
    ASSERT_GT(run.done, 0);
    const FakeFileSystem ran = tree;
    const auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    if (waiting) tree.beforeList = wait;
    int status = -1;
    const std::string said = Undo(tree, report, false, status);
    EXPECT_EQ(status, 0) << report << "\n---\n" << said;
    EXPECT_EQ(tree.Files(), before) << report << "\n---\n" << said;
    // Once back, a second undo has nothing left to do, and says so.
    EXPECT_EQ(Undo(tree, report, false, status), "\n\n(Restored 0.)\n\n");
    EXPECT_EQ(status, 0);
    // An undo stopped after each of its renames, where listings are quick
    // (the runs put back in their own order), is finished by a second,
    // whether listings then wait or not.
    std::size_t renames = 0;
    for (std::size_t at = report.find("Renamed "); at != std::string::npos;
         at = report.find("Renamed ", at + 1)) {
      ++renames;
    }
    for (std::size_t stop = 1; stop < renames; ++stop) {
      SCOPED_TRACE("stopped after " + std::to_string(stop));
      FakeFileSystem stopped = ran;
      stopped.output.clear();
      stopped.renamesBeforeFailure = stop;
      ASSERT_EQ(UndoReport("r", report, false, stopped), 1) << stopped.output;
      if (waiting) stopped.beforeList = wait;
      const std::string finished = Undo(stopped, report, false, status);
      EXPECT_EQ(status, 0) << finished;
      EXPECT_EQ(stopped.Files(), before) << finished;
    }
  }
}

// An undo of appended runs stopped by a failed rename at each of its
// renames, in the newer run or the older: run again with the same report,
// it finishes the job, also where listings wait the second time (a complete
// run is put back in its own order, and the second undo finds its first
// renames back already).
TEST(UndoTest, AppendedRunsStoppedMidwayFinishOnASecondRun) {
  FakeFileSystem ran = SmallTree();
  ran.AddFile("r", "c", "c");
  ran.AddFile(ran.AddDirectory(ChildPath("r", "d"), "g"), "c", "gc");
  ran.AddFile(ChildPath("r", "e"), "c", "ec");
  const auto before = ran.Files();
  ran.AddDirectory(ChildPath("r", "e"), "a_n1.txt");
  testing::WalkOutcome run = testing::WalkTree(ran, "r");
  std::string report = ran.output + testing::Summary(run);
  std::size_t renames = run.done;
  ran.directories.erase(ChildPath(ChildPath("r", "e"), "a_n1.txt"));
  ran.directories.at(ChildPath("r", "e")).erase("a_n1.txt");
  ran.output.clear();
  run = testing::WalkTree(ran, "r");
  report += ran.output + testing::Summary(run);
  renames += run.done;
  ASSERT_GE(renames, 4u) << report;
  for (std::size_t made = 1; made < renames; ++made) {
    for (const bool waiting : {false, true}) {
      SCOPED_TRACE(std::to_string(made) + " renames made, then " +
                   (waiting ? "listings that wait" : "listings at once"));
      FakeFileSystem tree = ran;
      tree.output.clear();
      tree.renameCalls = 0;
      tree.renamesBeforeFailure = made;
      ASSERT_EQ(UndoReport("r", report, false, tree), 1) << tree.output;
      if (waiting) {
        tree.beforeList = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
      }
      int status = -1;
      const std::string said = Undo(tree, report, false, status);
      EXPECT_EQ(status, 0) << report << "\n---\n" << said;
      tree.beforeList = nullptr;
      EXPECT_EQ(tree.Files(), before) << report << "\n---\n" << said;
    }
  }
}

// A report whose file no longer gives the bytes the undo read at first
// when it reads them again (cut short, or written over in place): refused,
// nothing renamed, of a complete run (put back as the replay walks, or
// planned where the walk does not prove it) and of a run cut short
// (planned); where the runs the file now holds are others, the undo says
// the report changed (and does not take the runs read at first for them).
TEST(UndoTest, ReportFileChangedSinceItWasReadIsRefused) {
  FakeFileSystem ran = SmallTree();
  const testing::WalkOutcome run = testing::WalkTree(ran, "r");
  ASSERT_GE(run.done, 2);
  const std::string complete = ran.output + testing::Summary(run);
  for (const std::string& report : {complete, ran.output}) {
    struct Change {
      std::string file;   // its bytes
      std::size_t cutAt;  // where it is cut short
      bool othersRuns;    // whether it holds other runs
    };
    const Change changes[] = {
        {report, report.size() / 2, true},
        {"X" + report.substr(1), report.size(), true},
        // The first line twice: the same runs, of other lines.
        {(report.substr(0, report.find('\n') + 1) + report).substr(0, report.size()), report.size(),
         false},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE("report:\n" + report + "\nfile:\n" + change.file.substr(0, change.cutAt));
      FakeFileSystem tree = ran;
      tree.output.clear();
      PoisonedReportFile changed(change.file);
      changed.CutAt(change.cutAt);
      ::testing::internal::CaptureStderr();
      const int status = UndoReport("r", report, false, tree, false, &changed);
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(status, 1) << tree.output;
      EXPECT_EQ(tree.output.find("Restored r"), std::string::npos) << tree.output;
      EXPECT_EQ(tree.Files(), ran.Files());
      if (change.othersRuns) {
        EXPECT_NE(said.find("the report could not be read again: it changed"), std::string::npos)
            << said;
      }
    }
  }
}

// Whether listings wait or not (a run is planned first where they do), a
// complete run is put back in its own order: a dry run says what the undo
// then does, whichever way each finds the listings.
TEST(UndoTest, DryRunSaysWhatTheUndoDoesWhateverTheListingsTake) {
  FakeFileSystem ran = SmallTree();
  const testing::WalkOutcome run = testing::WalkTree(ran, "r");
  const std::string report = ran.output + testing::Summary(run);
  ASSERT_GE(run.done, 2);
  const auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  for (const bool dryWaits : {false, true}) {
    SCOPED_TRACE(dryWaits ? "the dry run's listings wait" : "the undo's listings wait");
    FakeFileSystem dry = ran;
    FakeFileSystem tree = ran;
    (dryWaits ? dry : tree).beforeList = wait;
    int dryStatus = -1;
    int status = -1;
    const std::string said = Undo(dry, report, true, dryStatus);
    const std::string done = Undo(tree, report, false, status);
    EXPECT_EQ(dryStatus, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, DryRunWords(done));
  }
}

// Reports as shells keep them: with a byte-order mark, in UTF-16 either
// way round, with CR LF; and what is no report at all.
TEST(UndoTest, ReportsAsTheyAreKept) {
  FakeFileSystem ran = SmallTree();
  const testing::WalkOutcome run = testing::WalkTree(ran, "r");
  const std::string report = ran.output + testing::Summary(run);
  const auto utf16 = [](const std::string& text, bool big) {
    std::string out = big ? "\xfe\xff" : "\xff\xfe";
    for (const char c : text) {
      out += big ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  const std::string crlf = testing::ReplaceAll(report, "\n", "\r\n");
  const std::pair<std::string, int> cases[] = {
      {"\xef\xbb\xbf" + report, 0},
      {utf16(report, false), 0},
      {utf16(crlf, false), 0},
      {utf16(report, true), 0},
      {"", 1},
      {"hello\n", 1},
      {"Give directory path as argument.\n", 1},
      {"Renam", 1},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(testing::ReplaceAll(text, std::string(1, '\0'), "."));
    FakeFileSystem tree = ran;
    int status = -1;
    const std::string said = Undo(tree, text, false, status);
    EXPECT_EQ(status, expected) << said;
    EXPECT_EQ(tree.Files() == SmallTree().Files(), expected == 0);
  }
}

}  // namespace
}  // namespace unclash
