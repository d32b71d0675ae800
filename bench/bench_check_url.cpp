// The origin allow list on a domain list of k stars and a final "Z", the list
// that once held the value store for minutes: installing the list and offering
// the loopback origin to it, for 20, 40 and 2,000 stars.
#include "checkURL.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void starsAndZ(benchmark::State& state) {
  const std::string list = std::string(static_cast<size_t>(state.range(0)), '*') + "Z";
  for (auto _ : state) {
    setUnlockURL(list.c_str());
    unlock("http://127.0.0.1:56441");
    benchmark::DoNotOptimize(urlUnlocked);
  }
  if (urlUnlocked) state.SkipWithError("a list ending in Z unlocked 127.0.0.1");
  urlCheckList.clear();
}
BENCHMARK(starsAndZ)->Arg(20)->Arg(40)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
