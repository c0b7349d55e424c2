// The set of directories a walk has entered, on its own: one volume, and
// identities whose 128-bit indexes differ in their high halves from one
// directory to the next (or a tree across as many mounts).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "renamer/directory_set.h"

namespace unclash {
namespace {

// Enters `count` directories, the k-th of them `Of(k)`.
template <typename Of>
void Enter(benchmark::State& state, Of of) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    DirectorySet set;
    for (std::uint64_t k = 0; k < count; ++k) benchmark::DoNotOptimize(set.Insert(of(k)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EnterOneVolume(benchmark::State& state) {
  Enter(state, [](std::uint64_t k) {
    DirectoryId id;
    id.volume = 7;
    id.index = k + 2;
    return id;
  });
}
BENCHMARK(BM_EnterOneVolume)->Arg(1 << 12)->Arg(1 << 16);

// A high half a directory: per directory, the cost must not grow with the
// number of directories entered.
void BM_EnterHighHalfEach(benchmark::State& state) {
  Enter(state, [](std::uint64_t k) {
    DirectoryId id;
    id.volume = 7;
    id.index = 5;
    id.indexHigh = k + 1;
    return id;
  });
}
BENCHMARK(BM_EnterHighHalfEach)->Arg(1 << 12)->Arg(1 << 16);

}  // namespace
}  // namespace unclash

BENCHMARK_MAIN();
