// The watchdog's repair, as a user would wait for it: from the moment the
// monitor is killed (SIGKILL) to the moment the server that the new monitor
// starts listens again. The installed monitor, worker and server run on a
// private desktop (Xvfb, trayer, dunst) in a sandbox, on free ports.
//
// The repair is made of the watchdog's once-a-second probe (two probes when
// the killed monitor left its mutex abandoned), the reset's stop area (the
// Suicide to the old watchdog, half a second, the ends of the old monitor and
// server) and the start of the new monitor and its server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "support/TestEnv.h"

namespace {

// The installation and the credentials, made once for the whole run.
struct Setup {
  testenv::TempDir folder;
  std::string installation = folder / "installation";
  std::string credentials = folder / "credentials";
  bool ready = false;

  Setup() {
    const std::string install = "ULVQUIB_BUILD_DIR='" ULVQUIB_BUILD_DIR "' '" ULVQUIB_SCRIPTS_DIR "/install' '" +
                                installation + "' > /dev/null";
    const std::string credentialsCommand =
        "'" ULVQUIB_SCRIPTS_DIR "/make-credentials' '" + credentials + "' > /dev/null";
    ready = std::system(install.c_str()) == 0 && std::system(credentialsCommand.c_str()) == 0;
  }
};

Setup& setup() {
  static Setup once;
  return once;
}

const char* installationFolder() { return setup().installation.c_str(); }

}  // namespace

#define INSTALLATION installationFolder()
#define STAND_IN_MONITOR ""
#include "support/WorkerWorld.h"
#include "support/Loopback.h"
#include "support/Desktop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using workertest::eventually;
using workertest::World;

constexpr int kWaitMs = 60000;


pid_t only(const World& world, const char* program) {
  const auto processes = world.ourProcesses();
  return processes.count(program) == 1 ? processes.find(program)->second : 0;
}

// The system is whole: one monitor that is not `oldMonitor`, its server (not
// `oldServer`) listening, and a watchdog holding its mutex.
bool whole(const World& world, const int (&ports)[3], pid_t oldMonitor, pid_t oldServer) {
  const pid_t monitor = only(world, workertest::kMonitor), server = only(world, workertest::kServer);
  return monitor != 0 && monitor != oldMonitor && server != 0 && server != oldServer &&
         testenv::anyAcceptsOnLoopback(ports) && World::isMutexHeld("ULVQUIBTessivaneWatchdog");
}

void WatchdogRepair(benchmark::State& state) {
  if (!setup().ready) return state.SkipWithError("no installation or credentials");
  World world(World::Monitor::Real);
  testdesk::Desktop desktop;
  fs::create_directories(world.sandbox / "desktop-run");
  if (!desktop.start(world.sandbox / "desktop-run")) return state.SkipWithError("no desktop");
  const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
  fs::create_directories(data + "/Tempfile");
  fs::copy(setup().credentials + "/tls", data + "/tls", fs::copy_options::recursive);
  int ports[3];
  for (int& port : ports) port = testenv::freePort();
  testenv::ScopedEnv portsEnv("ULVQUIB_PORTS", "port=" + std::to_string(ports[0]) + " " +
                                                   std::to_string(ports[1]) + " " + std::to_string(ports[2]));
  world.start(workertest::kMonitor, {});
  if (!eventually([&] { return whole(world, ports, 0, 0); }, kWaitMs))
    return state.SkipWithError("the system did not start");

  for (auto _ : state) {
    const pid_t monitor = only(world, workertest::kMonitor), server = only(world, workertest::kServer);
    // Not one of each (0): never a signal to a pid that was not found, which
    // for 0 would be this bench's own process group.
    if (monitor <= 0 || server <= 0) return state.SkipWithError("not one monitor and one server to repair");
    const auto killed = std::chrono::steady_clock::now();
    kill(monitor, SIGKILL);
    // Listening again: the old server is gone, the new monitor's one answers.
    if (!eventually([&] { return !workertest::isRunning(server) && whole(world, ports, monitor, server); },
                    kWaitMs))
      return state.SkipWithError("the system was not repaired");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    // A settled system for the next kill: the reset's second watchdog has
    // given way, and the watchdog, which resets at most three times within
    // a minute, is not near its limit: kills are 21 s apart.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::this_thread::sleep_until(killed + std::chrono::seconds(21));
  }
}

BENCHMARK(WatchdogRepair)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
