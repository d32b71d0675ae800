// The origin allow list on a domain list of k stars and a final "Z", the list
// that once held the value store for minutes: installing the list and offering
// the loopback origin to it, for 20, 40 and 2,000 stars. Then the costliest
// lists within the bounds (1,024 patterns filling 64 KiB, as host patterns and
// as regular expressions), and a list of 24 MiB, which is refused unread.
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

// 1,024 entries of 63 characters, "*a*a…*b": every host character can start
// a run. With `expression`, each entry ends in "+", so it takes the regular
// expression engine.
std::string fullList(bool expression) {
  std::string entry;
  while (entry.size() < 60) entry += "*a";
  entry += expression ? "b+" : "bb";
  std::string list;
  for (int i = 0; i < 1024; ++i) list += entry + ";";
  return list;
}

void listAtTheBounds(benchmark::State& state) {
  const std::string list = fullList(state.range(0) != 0);
  const std::string origin = "https://" + std::string(63, 'a') + "." + std::string(63, 'a') + ".test";
  for (auto _ : state) {
    setUnlockURL(list.c_str());
    unlock(origin.c_str());
    benchmark::DoNotOptimize(urlUnlocked);
  }
  if (urlUnlocked) state.SkipWithError("no entry ends like the host");
  urlCheckList.clear();
}
BENCHMARK(listAtTheBounds)->ArgName("expression")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void refusedList(benchmark::State& state) {
  const std::string list(size_t{24} << 20, '*');
  for (auto _ : state) {
    setUnlockURL(list.c_str());
    unlock("http://127.0.0.1:56441");
    benchmark::DoNotOptimize(urlUnlocked);
  }
  if (urlUnlocked) state.SkipWithError("a refused list unlocked");
}
BENCHMARK(refusedList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
