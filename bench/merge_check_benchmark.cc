// The preview's merge check on its own, fed a walk held in memory: the CPU
// it costs per tree (both threads: the walk's copying into batches and the
// checking thread), without the file system.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "renamer/merge_check.h"
#include "renamer/name_hash.h"
#include "renamer/name_registry.h"

namespace unclash {
namespace {

struct File {
  std::string oldName;
  std::string finalName;
};
struct Directory {
  std::string path;
  std::vector<File> files;
};

// A tree like bench trees of mktree.py: `files` names in `directories`
// directories, each a stem, a number of its own in hex and an extension;
// every `renameEvery`-th file (none for 0) takes the counter "_n0" before
// its extension.
std::vector<Directory> Tree(std::size_t files, std::size_t directories, std::size_t renameEvery) {
  static const char* const kStems[] = {"IMG_", "DSC",   "doc-",    "file", "Report_",
                                       "scan", "track", "notes.v", "x"};
  static const char* const kExtensions[] = {".txt", ".jpg", ".JPG", ".dat", ".log", ".tar.gz",
                                            "",     ".c",   ".h",   ".md",  "."};
  std::mt19937_64 random(1);
  std::vector<Directory> tree(directories);
  char buffer[64];
  for (std::size_t d = 0; d < directories; ++d) {
    std::snprintf(buffer, sizeof buffer, "/tmp/tree/d%zx/d%zx", d % 97, d);
    tree[d].path = buffer;
  }
  for (std::size_t i = 0; i < files; ++i) {
    const char* stem = kStems[random() % 9];
    const char* extension = kExtensions[random() % 11];
    File file;
    std::snprintf(buffer, sizeof buffer, "%s%zx%s", stem, i, extension);
    file.oldName = buffer;
    file.finalName = file.oldName;
    if (renameEvery != 0 && i % renameEvery == 0) {
      const std::size_t dot = file.oldName.rfind('.');
      const std::size_t at = dot == std::string::npos || dot == 0 ? file.oldName.size() : dot;
      file.finalName.insert(at, "_n0");
    }
    tree[random() % directories].files.push_back(std::move(file));
  }
  return tree;
}

void CheckTree(benchmark::State& state, std::size_t renameEvery) {
  const auto tree = Tree(static_cast<std::size_t>(state.range(0)), 10000, renameEvery);
  NameRegistry registry;
  std::size_t files = 0;
  for (const Directory& directory : tree) {
    for (const File& file : directory.files) registry.Claim(file.finalName);
    files += directory.files.size();
  }
  for (auto _ : state) {
    MergeCheck check(nullptr, HashKey{1, 2});
    for (const Directory& directory : tree) {
      check.Entered(directory.path);
      for (const File& file : directory.files) check.Settled(file.oldName, file.finalName);
    }
    check.Finish(registry);
    benchmark::DoNotOptimize(check.partedStems());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

// Every tenth file renamed: most directories have a stem that moves.
void BM_CheckColliding(benchmark::State& state) { CheckTree(state, 10); }
BENCHMARK(BM_CheckColliding)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Nothing renamed: no stem can part.
void BM_CheckUnique(benchmark::State& state) { CheckTree(state, 0); }
BENCHMARK(BM_CheckUnique)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace unclash

BENCHMARK_MAIN();
