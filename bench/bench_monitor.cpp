// The tray monitor on a private desktop (Xvfb, trayer, dunst on a private
// bus), installed by scripts/install with its server, in a sandbox:
//   BM_ServerBackAfterSigkill  time from a SIGKILL of the server to the new
//                              server accepting connections on its port; each
//                              run has a monitor of its own, as the Keeper
//                              gives up after eight quick restarts in a row
//   BM_MonitorIdle             the monitor's CPU time per second, its wake-ups
//                              per second (context switches of all its
//                              threads) and resident memory while the
//                              server runs and nothing happens; screenshots
//                              are on, so the Print key is watched
#include <benchmark/benchmark.h>

#include "support/Desktop.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The desktop, the installation and a running monitor, made once; the
// monitor can be started afresh.
struct World {
  testenv::Sandbox sandbox;
  testenv::ScopedEnv noSystemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-system-bus")};
  std::optional<testenv::ScopedEnv> ports;
  testdesk::Desktop desktop;
  testdesk::Process monitor;
  int port = 0;
  bool ready = false;
  int serverKills = 0;  // by the bench, since the monitor started

  World() {
    fs::create_directories(sandbox / "desktop-run");
    const std::string installation = sandbox / "installation";
    const std::string data = sandbox / "appdata/ULVQUIBTessivane";
    if (!desktop.start(sandbox / "desktop-run")) return;
    if (testdesk::outputOf({"env", "ULVQUIB_BUILD_DIR=" BENCH_BUILD_DIR, ULVQUIB_SCRIPTS_DIR "/install", installation},
                           sandbox / "install.out")
            .find("installed into") == std::string::npos)
      return;
    testdesk::outputOf({ULVQUIB_SCRIPTS_DIR "/make-credentials", data}, sandbox / "credentials.out");
    fs::create_directories(data + "/Tempfile");
    testenv::writeFile(data + "/ULVQUIBTessivaneConfig", "isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n");
    port = testenv::freePort();
    ports.emplace("ULVQUIB_PORTS", "port=" + std::to_string(port) + " " + std::to_string(testenv::freePort()) + " " +
                                       std::to_string(testenv::freePort()));
    ready = startMonitor();
  }
  ~World() { stopMonitor(); }

  // A monitor whose server listens; its Keeper has counted no restarts yet.
  bool startMonitor() {
    serverKills = 0;
    return monitor.start({sandbox / "installation/ULVQUIBTessivaneMonitor"}, sandbox / "monitor.out") &&
           testproc::eventually([&] { return serverPid() > 0 && listening(); }, 30000);
  }
  // The monitor ended as a user ends it, which ends its server; a server left
  // behind is killed.
  void stopMonitor() {
    monitor.kill(SIGTERM);
    monitor.kill(SIGKILL);
    if (!testproc::eventually([&] { return serverPid() == 0; }, 10000))
      if (const pid_t pid = serverPid(); pid > 0) kill(pid, SIGKILL);
  }
  bool restartMonitor() {
    stopMonitor();
    return testproc::eventually([&] { return serverPid() == 0; }, 10000) && startMonitor();
  }

  pid_t serverPid() const {
    const std::vector<pid_t> pids = testproc::processesOf(sandbox / "installation/ULVQUIBTessivane");
    return pids.empty() ? 0 : pids.front();
  }
  bool listening() const { return testenv::acceptsOnLoopback(port); }
};

World& world() {
  static World instance;
  return instance;
}

void BM_ServerBackAfterSigkill(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("the monitor's world could not be set up");
  if (w.serverKills > 0 && !w.restartMonitor()) return state.SkipWithError("the monitor did not start again");
  for (auto _ : state) {
    const pid_t old = w.serverPid();
    if (old <= 0) return state.SkipWithError("no server to kill");
    const auto start = Clock::now();
    kill(old, SIGKILL);
    ++w.serverKills;
    const bool back = testproc::eventually(
        [&] {
          const pid_t now = w.serverPid();
          return now != 0 && now != old && w.listening();
        },
        30000);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!back) return state.SkipWithError("the server did not come back");
    state.SetIterationTime(elapsed);
  }
}
// Eight runs in a row are the Keeper's limit: five kills per monitor stay below it.
BENCHMARK(BM_ServerBackAfterSigkill)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// utime + stime of the process in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// What the threads of the process have done so far: CPU time and the times
// they were woken (voluntary and involuntary context switches).
struct ThreadTotals {
  double cpuSeconds = 0;
  long switches = 0;
};

ThreadTotals threadTotals(pid_t pid) {
  ThreadTotals totals;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long runNs = 0;
    if (schedstat >> runNs) totals.cpuSeconds += static_cast<double>(runNs) / 1e9;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) totals.switches += std::stol(line.substr(line.find(':') + 1));
  }
  return totals;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_MonitorIdle(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("the monitor's world could not be set up");
  constexpr int kSeconds = 10;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle after start-up and restarts
    const long before = cpuTicks(w.monitor.pid());
    const ThreadTotals threadsBefore = threadTotals(w.monitor.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const long used = cpuTicks(w.monitor.pid()) - before;
    const ThreadTotals threadsAfter = threadTotals(w.monitor.pid());
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(used) / sysconf(_SC_CLK_TCK) / kSeconds;
    state.counters["cpu_ms_per_s"] = 1000.0 * (threadsAfter.cpuSeconds - threadsBefore.cpuSeconds) / kSeconds;
    state.counters["wakeups_per_s"] = static_cast<double>(threadsAfter.switches - threadsBefore.switches) / kSeconds;
    state.counters["rss_kib"] = static_cast<double>(residentKiB(w.monitor.pid()));
  }
}
BENCHMARK(BM_MonitorIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
