// The installed worker with the real monitor and the real server on a
// private desktop (Xvfb, trayer, dunst on a private session bus): the
// control commands do what the monitor makes of them, and the watchdog that
// the monitor starts repairs the system when the monitor is killed.
#include "Instruction.h"
#include "Message.h"
#include "platform/channel.h"

#include <gtest/gtest.h>

#include "support/Desktop.h"
#include "support/Loopback.h"
#include "support/WorkerWorld.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using workertest::eventually;
using workertest::World;
namespace fs = std::filesystem;

namespace {

constexpr int kStartMs = 30000;
constexpr const char* kTooOldLine = "TessivaneMessage verify fail: Replay attack";
constexpr const char* kMonitorChannel = "ULVQUIBTessivaneMonitor.exe";

class WorkerDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdesk::desktopToolsInstalled()) GTEST_SKIP() << "the desktop tools are not installed";
    fs::create_directories(world.sandbox / "desktop-run");
    ASSERT_TRUE(desktop.start(world.sandbox / "desktop-run"));
    const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
    ASSERT_NE(credentials, nullptr) << "needs the ctest fixture's credentials";
    const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
    fs::create_directories(data + "/Tempfile");
    fs::copy(std::string(credentials) + "/tls", data + "/tls", fs::copy_options::recursive);
    for (int& port : ports) port = testenv::freePort();
    portsEnv.emplace("ULVQUIB_PORTS", "port=" + std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
                                          std::to_string(ports[2]));
  }
  void TearDown() override { world.endOurProcesses(); }

  bool listening() const { return testenv::anyAcceptsOnLoopback(ports); }

  pid_t only(const char* program) const {
    const auto processes = world.ourProcesses();
    return processes.count(program) == 1 ? processes.find(program)->second : 0;
  }
  // The one server of the installation once it listens and is not `old`.
  pid_t waitForServer(pid_t old = 0) const {
    pid_t found = 0;
    eventually([&] { return (found = only(workertest::kServer)) != 0 && found != old && listening(); }, kStartMs);
    return found != old && listening() ? found : 0;
  }
  // The monitor, its server and the watchdog it started, all up: the
  // watchdog serves its channel, so the monitor's Quit reaches it (it holds
  // its mutex a moment before that).
  struct System {
    pid_t monitor = 0, server = 0, watchdog = 0;
  };
  System waitForSystem(pid_t oldMonitor = 0, pid_t oldServer = 0) const {
    System system;
    eventually([&] { return (system.monitor = only(workertest::kMonitor)) != 0 && system.monitor != oldMonitor; },
               kStartMs);
    system.server = waitForServer(oldServer);
    // Its main window serves once its icon is shown: before that the
    // instructions of a control command would wait in its channel.
    eventually([&] {
      return desktop.trayIcon("ULVQUIBTessivaneMonitor") != 0 &&
             platform::ChannelWindow::find("ULVQUIBTessivaneMonitor.exe") != nullptr;
    }, kStartMs);
    eventually([&] {
      return World::isMutexHeld("ULVQUIBTessivaneWatchdog") && only(workertest::kWorker) != 0 &&
             platform::ChannelWindow::find("ULVQUIBTessivaneWatchdog") != nullptr;
    }, kStartMs);
    system.watchdog = only(workertest::kWorker);
    return system;
  }
  // A control command; the monitor takes its instruction whatever its loop
  // is doing, so nothing is given twice.
  int runControlCommand(const std::string& command) { return world.runWorker({command}); }
  bool nothingRuns() const {
    return eventually([&] {
      const auto processes = world.ourProcesses();
      return !processes.count(workertest::kMonitor) && !processes.count(workertest::kServer) &&
             !processes.count(workertest::kWorker);
    }, 2 * kStartMs);
  }

  World world{World::Monitor::Real};
  testdesk::Desktop desktop;
  int ports[3] = {};
  std::optional<testenv::ScopedEnv> portsEnv;
};

}  // namespace

TEST_F(WorkerDesktop, StartWithoutAMonitorStartsTheWholeSystem) {
  EXPECT_EQ(world.runWorker({"-start"}), 0);
  const System system = waitForSystem();
  EXPECT_NE(system.monitor, 0);
  EXPECT_NE(system.server, 0);
  EXPECT_NE(system.watchdog, 0);
}

TEST_F(WorkerDesktop, StopStartAndRestartReachTheRunningMonitor) {
  world.start(workertest::kMonitor, {});
  const System system = waitForSystem();
  ASSERT_NE(system.server, 0);

  EXPECT_EQ(runControlCommand("-stop"), 0);
  EXPECT_TRUE(eventually([&] { return only(workertest::kServer) == 0 && !listening(); }, kStartMs));
  EXPECT_EQ(runControlCommand("-START"), 0);
  const pid_t started = waitForServer(system.server);
  EXPECT_NE(started, 0);
  EXPECT_EQ(runControlCommand("-restart"), 0);
  EXPECT_NE(waitForServer(started), 0);
  EXPECT_EQ(only(workertest::kMonitor), system.monitor);  // told each time, never a second one
  EXPECT_EQ(world.logCount("hideNOWaitCommand: \"" + world.program("ULVQUIBTessivaneMonitor.exe\"")), 0u);
}

// Idle connections to the monitor's channel, as many as it keeps, do not
// keep a Stop from it: it stops the server, and the worker says so.
TEST_F(WorkerDesktop, IdlePeersOnTheMonitorsChannelDoNotSwallowAStop) {
  world.start(workertest::kMonitor, {});
  const System system = waitForSystem();
  ASSERT_NE(system.server, 0);
  std::vector<std::unique_ptr<platform::ChannelWindow>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(platform::ChannelWindow::find(kMonitorChannel));
  for (const auto& peer : idle) ASSERT_NE(peer, nullptr);
  EXPECT_EQ(runControlCommand("-stop"), 0);
  EXPECT_TRUE(eventually([&] { return only(workertest::kServer) == 0 && !listening(); }, kStartMs));
  EXPECT_EQ(world.logCount("Receive COPYDATA message: TessivaneInstruction_Stop"), 1u);
  EXPECT_EQ(world.logCount(kTooOldLine), 0u);
}

// A server that answers nothing (stopped) makes the monitor's stop of it
// long; the monitor still says at once that it took the instruction, and
// then ends the server.
TEST_F(WorkerDesktop, AStopOrRestartIsTakenAtOnceWhileTheServerDoesNotAnswer) {
  world.start(workertest::kMonitor, {});
  const System system = waitForSystem();
  ASSERT_NE(system.server, 0);
  kill(system.server, SIGSTOP);
  EXPECT_EQ(runControlCommand("-stop"), 0);
  EXPECT_TRUE(eventually([&] { return only(workertest::kServer) == 0; }, 2 * kStartMs));
  EXPECT_EQ(runControlCommand("-start"), 0);
  const pid_t started = waitForServer(system.server);
  ASSERT_NE(started, 0);
  kill(started, SIGSTOP);
  EXPECT_EQ(runControlCommand("-restart"), 0);
  EXPECT_TRUE(eventually([&] { return !workertest::isRunning(started); }, 2 * kStartMs));
  EXPECT_NE(waitForServer(started), 0);
  EXPECT_EQ(world.logCount("The monitor did not take the instruction"), 0u);
  EXPECT_EQ(world.logCount("Receive COPYDATA message: TessivaneInstruction_Stop"), 1u);
  EXPECT_EQ(world.logCount("Receive COPYDATA message: TessivaneInstruction_Restart"), 1u);
}

TEST_F(WorkerDesktop, AllStopEndsTheWatchdogTheMonitorAndTheServer) {
  world.start(workertest::kMonitor, {});
  const System system = waitForSystem();
  ASSERT_NE(system.watchdog, 0);
  EXPECT_EQ(world.runWorker({"-allstop"}), 0);
  EXPECT_TRUE(nothingRuns());
  EXPECT_FALSE(listening());
  EXPECT_EQ(world.logCount("Reset!"), 0u);
}

TEST_F(WorkerDesktop, ResetStartsANewMonitorServerAndOneWatchdog) {
  world.start(workertest::kMonitor, {});
  const System before = waitForSystem();
  ASSERT_NE(before.watchdog, 0);
  EXPECT_EQ(world.runWorker({"-reset"}), 0);
  const System after = waitForSystem(before.monitor, before.server);
  EXPECT_NE(after.monitor, 0);
  EXPECT_NE(after.server, 0);
  EXPECT_FALSE(workertest::isRunning(before.watchdog));
  // The reset and the new monitor may each start a watchdog: one stays.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(world.countRunning(workertest::kWorker), 1u);
  EXPECT_EQ(world.countRunning(workertest::kMonitor), 1u);
}

TEST_F(WorkerDesktop, AKilledMonitorIsReplacedByTheWatchdogWhichThenEnds) {
  world.start(workertest::kMonitor, {});
  const System before = waitForSystem();
  ASSERT_NE(before.watchdog, 0);
  kill(before.monitor, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !workertest::isRunning(before.watchdog); }, kStartMs));
  const System after = waitForSystem(before.monitor, before.server);
  EXPECT_NE(after.monitor, 0);
  EXPECT_NE(after.server, 0) << "the new monitor starts its server";
  EXPECT_NE(after.watchdog, before.watchdog);
  EXPECT_EQ(world.logCount("Monitor is NOT alive"), 1u);
}

TEST_F(WorkerDesktop, TheMonitorsQuitEndsTheWatchdogWithoutAReset) {
  world.start(workertest::kMonitor, {});
  const System system = waitForSystem();
  ASSERT_NE(system.watchdog, 0);
  ASSERT_TRUE(sendIPCMsg("ULVQUIBTessivaneMonitor.exe", TessivaneInstruction_Suicide));
  EXPECT_TRUE(nothingRuns());
  EXPECT_EQ(world.logCount("Reset!"), 0u);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(world.countRunning(workertest::kMonitor), 0u);
}
