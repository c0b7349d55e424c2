// Builds an in-memory tree from the input, walks it, perhaps with a rename
// or a write that fails, and checks what must hold after any run, and that
// the same walk with its listings read ahead, or its renames made ahead,
// comes out the same.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fake_file_system.h"
#include "run_invariants.h"
#include "test_support.h"

namespace {

const char* const kNames[] = {"a.txt", "a",        "a_n0.txt",  "a_n1.txt", "a_n0",  "x.",
                              ".x",    "_n0.x",    "b.c",       "b_n0.c",   "A.TXT", "a_n2.txt",
                              "...",   "a_na.txt", "a_n10.txt", "B.c"};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t Next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace unclash;
  Input input{data, size};
  testing::FakeFileSystem tree;
  tree.AddRoot("r");
  std::vector<std::string> directories = {"r"};
  int contents = 0;
  const int steps = input.Next() % 64;
  for (int i = 0; i < steps && input.size > 0; ++i) {
    const std::uint8_t what = input.Next();
    const std::string& in = directories[input.Next() % directories.size()];
    const char* name = kNames[what % 16];
    if ((what >> 4) % 4 == 0 && directories.size() < 12) {
      const std::string made = tree.AddDirectory(in, name);
      if (made != in) directories.push_back(made);
    } else {
      tree.AddFile(in, name, "c" + std::to_string(contents++));
    }
  }
  const std::uint8_t faults = input.Next();
  if (faults & 1) tree.renamesBeforeFailure = input.Next() % 8;
  if (faults & 2) tree.writesBeforeFailure = input.Next() % 8;
  if (faults & 4) tree.failListing.insert(directories[input.Next() % directories.size()]);

  // The same tree, walked with its listings read ahead, must come out the same.
  testing::FakeFileSystem ahead = tree;
  const std::uint8_t window = input.Next();
  const PrefetchLimits limits{1 + window % 3, std::size_t{1} + window / 3 % 4, std::size_t{1} << 20,
                              3};

  // The same tree, its renames made ahead of the walk (each to one name
  // failing, wherever it falls), must come out the same as renaming one at
  // a time with the same failures.
  const std::uint8_t renames = input.Next();
  const std::string failingName = kNames[renames % 16];
  const auto failsTo = [failingName](const std::string& call) {
    std::string_view rest = call;
    if (rest.rfind("rename ", 0) != 0) return false;
    const std::string_view ahead = " (ahead)";
    if (rest.size() > ahead.size() && rest.substr(rest.size() - ahead.size()) == ahead) {
      rest.remove_suffix(ahead.size());
    }
    const std::string suffix = " " + failingName;
    return rest.size() > suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix;
  };
  if ((faults & 3) == 0) {
    testing::FakeFileSystem serial = tree;
    testing::FakeFileSystem madeAhead = tree;
    if (renames & 16) {
      serial.fails = failsTo;
      madeAhead.fails = failsTo;
    }
    const RenameAheadLimits ahead{std::size_t{1} + (renames >> 5) % 4, std::chrono::microseconds{0},
                                  true};
    const testing::WalkOutcome one = testing::WalkTree(serial, "r");
    const testing::WalkOutcome many = testing::WalkTree(madeAhead, "r", kNoPrefetch, ahead);
    if (many.result != one.result || many.done != one.done || many.skipped != one.skipped ||
        madeAhead.output != serial.output || madeAhead.Files() != serial.Files()) {
      std::fprintf(stderr, "renames ahead differ:\n%s\n--- one at a time:\n%s\n",
                   madeAhead.output.c_str(), serial.output.c_str());
      std::abort();
    }
  }

  const auto before = testing::ByContent(tree.Files());
  const testing::WalkOutcome walked = testing::WalkTree(tree, "r");
  {
    const testing::WalkOutcome walkedAhead = testing::WalkTree(ahead, "r", limits);
    if (walkedAhead.result != walked.result || walkedAhead.done != walked.done ||
        walkedAhead.skipped != walked.skipped || ahead.output != tree.output ||
        ahead.Files() != tree.Files()) {
      std::fprintf(stderr, "read ahead differs:\n%s\n--- serial:\n%s\n", ahead.output.c_str(),
                   tree.output.c_str());
      std::abort();
    }
  }
  // A run whose report broke off stops at once: it may have made one rename
  // it could not report, as a killed run may.
  testing::RunReport report{!walked.outputLost, walked.result, walked.done, walked.skipped};
  const std::string problems =
      testing::CheckRun(before, testing::ByContent(tree.Files()), tree.output, report);
  if (!problems.empty()) {
    std::fprintf(stderr, "%s\n--- output:\n%s\n", problems.c_str(), tree.output.c_str());
    std::abort();
  }
  if (walked.result) {
    // Once a run succeeded, a second one renames nothing.
    tree.renamesBeforeFailure = static_cast<std::size_t>(-1);
    tree.writesBeforeFailure = static_cast<std::size_t>(-1);
    tree.failListing.clear();
    const testing::WalkOutcome again = testing::WalkTree(tree, "r");
    if (!again.result || again.done != 0) std::abort();
  }
  return 0;
}
