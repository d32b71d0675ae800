// The installed worker as installers and the other programs run it: control
// commands against a monitor that records what reaches its channel, the
// watchdog, uninstall detection, deletion with its empty parents, the root
// import into NSS databases and a trust folder, and -KeyToByte.
#include "DebugEvent.h"
#include "Instruction.h"
#include "Message.h"
#include "platform/channel.h"
#include "support/Messages.h"
#include "support/WorkerWorld.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <regex>
#include <sys/stat.h>

using workertest::eventually;
using workertest::World;
namespace fs = std::filesystem;

namespace {

constexpr int kArgumentErrorExitCode = 61005 & 0xFF;  // what the system keeps of 61005
constexpr int kCommandFailed = 1;

// A monitor stand-in of the world that has said it is up.
pid_t startStandIn(World& world) {
  const size_t before = world.standInsStarted().size();
  world.start(workertest::kMonitor, {});
  if (!eventually([&] { return world.standInsStarted().size() > before; })) return -1;
  return world.standInsStarted().back();
}

// A watchdog of the world that holds its mutex and serves its channel (it
// takes the mutex a moment before the channel is there).
pid_t startWatchdog(World& world) {
  const size_t before = world.logCount("getMutexLock: Success");
  const pid_t pid = world.startWorker({"-watchdog"});
  if (!eventually([&] { return world.logCount("getMutexLock: Success") > before; })) return -1;
  // Its window takes instructions only once its receivers run.
  if (!eventually([] { return platform::ChannelWindow::find("ULVQUIBTessivaneWatchdog") != nullptr; })) return -1;
  return pid;
}

// The server's stand-in: any long-running program under the server's name.
pid_t startServerStandIn(World& world) {
  world.copyProgram("/bin/sleep", workertest::kServer);
  return world.start(workertest::kServer, {"300"});
}

// A monitor stand-in, its watchdog and a server stand-in, all up.
struct RunningSystem {
  pid_t monitor, watchdog, server;
};
RunningSystem startSystem(World& world) {
  RunningSystem system{startStandIn(world), startWatchdog(world), startServerStandIn(world)};
  EXPECT_GT(system.monitor, 0);
  EXPECT_GT(system.watchdog, 0);
  // Running as the server, not yet a copy of the test before its exec.
  EXPECT_TRUE(eventually(
      [&] { return workertest::executableOf(system.server) == world.program(workertest::kServer); }));
  return system;
}

std::string recordOf(const char* instruction) { return std::string(instruction) + " TessivaneWorker"; }

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testenv::writeFile(path, "x");
}

}  // namespace

// ---- Control commands -------------------------------------------------------------

TEST(WorkerControl, ReachesTheRunningMonitorWithTheCommandsInstruction) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  const struct {
    std::vector<std::string> args;
    const char* instruction;
  } cases[] = {
      {{"-start"}, TessivaneInstruction_Start},
      {{"-START"}, TessivaneInstruction_Start},
      {{"-stop"}, TessivaneInstruction_Stop},
      {{"-Restart"}, TessivaneInstruction_Restart},
  };
  for (const auto& c : cases) {
    const size_t before = world.recordCount(recordOf(c.instruction));
    EXPECT_EQ(world.runWorker(c.args), 0) << c.args[0];
    EXPECT_EQ(world.recordCount(recordOf(c.instruction)), before + 1) << c.args[0];
  }
  EXPECT_EQ(world.standInsStarted().size(), 1u);  // told, never started again
  EXPECT_EQ(world.logCount("Command: -START"), 1u);
}

TEST(WorkerControl, StartsTheMonitorFromItsOwnFolderWhenNoneRuns) {
  for (const char* command : {"-start", "-restart"}) {
    World world;
    EXPECT_EQ(world.runWorker({command}), 0);
    ASSERT_TRUE(eventually([&] { return world.standInsStarted().size() == 1; })) << command;
    EXPECT_EQ(workertest::executableOf(world.standInsStarted()[0]), world.program(workertest::kMonitor));
    EXPECT_EQ(world.recordCount("Instruction_"), 0u);
  }
}

// -monitorstart only takes the worker mutex; every other text is no command
// and is refused, in the log as on standard error.
TEST(WorkerControl, OtherTextsDoNothingAndAreRefused) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  const std::vector<std::vector<std::string>> texts{
      {}, {"-bogus"}, {"-start", ""}, {"start"}, {"-monitorstart"}, {"-Delete", "x"}, {"-keytobyte", "x"}};
  for (const auto& args : texts) {
    const bool known = !args.empty() && args[0] == "-monitorstart";
    EXPECT_EQ(world.runWorker(args), known ? 0 : kArgumentErrorExitCode) << (args.empty() ? "" : args[0]);
  }
  EXPECT_EQ(world.logCount("Command: -start "), 1u);
  EXPECT_EQ(world.logCount("Command: "), texts.size());
  EXPECT_EQ(world.logCount("; the commands are -start, -stop, -restart"), texts.size() - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(world.recordCount("Instruction_"), 0u);
  EXPECT_EQ(world.standInsStarted().size(), 1u);
  EXPECT_FALSE(world.logCount("Delete area") + world.logCount("KeyToByte area"));
}

TEST(WorkerControl, StopWithoutAMonitorFindsNoWindowAndEndsNormally) {
  World world;
  EXPECT_EQ(world.runWorker({"-stop"}), 0);
  EXPECT_EQ(world.logCount("sendIPCMsgWin can't find window ULVQUIBTessivaneMonitor.exe"), 1u);
  EXPECT_TRUE(world.standInsStarted().empty());
}

TEST(WorkerControl, AllStopEndsTheWatchdogTheMonitorAndTheServer) {
  World world;
  const RunningSystem system = startSystem(world);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const pid_t monitor = system.monitor, watchdog = system.watchdog, server = system.server;
  EXPECT_EQ(world.runWorker({"-allstop"}), 0);
  EXPECT_EQ(World::exitCode(watchdog, 5000), 0);  // Suicide on its channel
  EXPECT_EQ(world.recordCount(recordOf(TessivaneInstruction_Suicide)), 1u);
  EXPECT_TRUE(eventually([&] { return !workertest::isRunning(monitor); }));
  EXPECT_EQ(World::exitCode(server, 10000), -SIGTERM) << "ended by the request to end";
  EXPECT_EQ(world.logCount("Stop area"), 1u);
  EXPECT_EQ(world.logCount("kill ULVQUIBTessivaneMonitor.exe shutdown state: Success"), 1u);
  EXPECT_EQ(world.logCount("kill ULVQUIBTessivane.exe shutdown state: Success"), 1u);
  EXPECT_EQ(world.standInsStarted().size(), 1u);
  EXPECT_FALSE(World::isMutexHeld("ULVQUIBTessivaneWatchdog"));
}

// Whatever state the programs are in: a monitor, a watchdog and a server
// that are stopped (they answer nothing, a request to end waits), and a
// reset that waits for the worker mutex to start everything again.
TEST(WorkerControl, AllStopEndsEveryProgramWhateverItsState) {
  World world;
  const RunningSystem system = startSystem(world);
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (pid_t pid : {system.monitor, system.watchdog, system.server}) kill(pid, SIGSTOP);
  const pid_t allStop = world.startWorker({"-allstop"});
  // While it ends the stopped server, a reset waits for its worker mutex.
  ASSERT_TRUE(eventually([&] { return world.logCount("kill ULVQUIBTessivaneMonitor.exe shutdown state") == 1; },
                         60000));
  const pid_t pendingReset = world.startWorker({"-reset"});
  EXPECT_EQ(World::exitCode(allStop), 0);
  EXPECT_EQ(World::exitCode(pendingReset, 10000), -SIGKILL);
  for (pid_t pid : {system.watchdog, system.server}) EXPECT_EQ(World::exitCode(pid, 10000), -SIGKILL);
  EXPECT_TRUE(eventually([&] { return !workertest::isRunning(system.monitor); }));
  EXPECT_EQ(world.logCount("Reset complete"), 0u);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(world.ourProcesses().empty());
}

// A running monitor that does not take the instruction: the worker says so
// and ends with the error code.
TEST(WorkerControl, AnInstructionTheMonitorDoesNotTakeEndsWithTheErrorCode) {
  World world;
  // A monitor's window that refuses every message, as one that finds it
  // invalid does.
  auto refusing = platform::ChannelReceiver::create(
      "ULVQUIBTessivaneMonitor.exe", [](const platform::WindowMessage&) { return kMessageRefused; });
  ASSERT_NE(refusing, nullptr);
  std::thread loop([&] { refusing->run(); });
  world.copyProgram("/bin/sleep", workertest::kMonitor);  // a monitor runs
  world.start(workertest::kMonitor, {"300"});
  for (const char* command : {"-stop", "-start", "-restart"})
    EXPECT_EQ(world.runWorker({command}), kArgumentErrorExitCode) << command;
  EXPECT_EQ(world.logCount("The monitor did not take the instruction: "), 3u);
  refusing->quit();
  loop.join();
}

// A monitor that runs without a window the worker can find (it runs with
// another folder of named objects, or has not made its window yet) did not
// take the instruction either: no command claims success.
TEST(WorkerControl, ARunningMonitorWithoutAWindowTakesNoInstructionAndTheCommandSaysSo) {
  World world;
  world.copyProgram("/bin/sleep", workertest::kMonitor);
  world.start(workertest::kMonitor, {"300"});
  for (const char* command : {"-stop", "-start", "-restart"})
    EXPECT_EQ(world.runWorker({command}), kArgumentErrorExitCode) << command;
  EXPECT_EQ(world.logCount("sendIPCMsgWin can't find window ULVQUIBTessivaneMonitor.exe"), 3u);
  EXPECT_EQ(world.logCount("The monitor did not take the instruction: "), 3u);
  EXPECT_EQ(world.countRunning(workertest::kMonitor), 1u) << "told, never started again";
}

TEST(WorkerControl, ResetEndsEverythingAndStartsANewMonitorAndWatchdog) {
  World world;
  const RunningSystem system = startSystem(world);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const pid_t monitor = system.monitor, watchdog = system.watchdog, server = system.server;
  EXPECT_EQ(world.runWorker({"-reset"}), 0);
  EXPECT_EQ(World::exitCode(watchdog, 5000), 0);
  EXPECT_EQ(World::exitCode(server, 10000), -SIGTERM);
  ASSERT_TRUE(eventually([&] { return world.standInsStarted().size() == 2; }));
  EXPECT_NE(world.standInsStarted()[1], monitor);
  EXPECT_FALSE(workertest::isRunning(monitor));
  EXPECT_EQ(world.logCount("Reset complete"), 1u);
  // The new watchdog, started from the worker's own folder, holds its mutex.
  EXPECT_TRUE(eventually([&] { return world.logCount("getMutexLock: Success") == 2; }));
  EXPECT_TRUE(World::isMutexHeld("ULVQUIBTessivaneWatchdog"));
  EXPECT_EQ(world.countRunning(workertest::kWorker), 1u);
}

TEST(WorkerControl, TheWorkerMutexSerialisesControlCommands) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  {
    // While another control command runs, both restarts wait for it.
    std::unique_ptr<platform::NamedMutex> running(getMutexLock(L"TessivaneWorker", 0));
    ASSERT_TRUE(running);
    const pid_t first = world.startWorker({"-restart"});
    const pid_t second = world.startWorker({"-restart"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(world.recordCount(recordOf(TessivaneInstruction_Restart)), 0u);
    running->release();
    EXPECT_EQ(World::exitCode(first), 0);
    EXPECT_EQ(World::exitCode(second), 0);
  }
  EXPECT_EQ(world.recordCount(recordOf(TessivaneInstruction_Restart)), 2u);
  EXPECT_EQ(world.logCount("Get mutex lock time out"), 0u);

  // Held past the eleventh attempt: each command is given up, ends with the
  // error code and says so; nothing of it was done.
  std::unique_ptr<platform::NamedMutex> stuck(getMutexLock(L"TessivaneWorker", 0));
  ASSERT_TRUE(stuck);
  const std::vector<std::string> commands{"-stop", "-start", "-restart", "-allstop", "-reset", "-monitorstart"};
  std::vector<pid_t> runs;
  for (const std::string& command : commands) runs.push_back(world.startWorker({command}));
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(World::exitCode(runs[i]), kArgumentErrorExitCode) << commands[i];
  stuck->release();
  EXPECT_EQ(world.logCount("Get mutex lock time out"), commands.size());
  for (const std::string& command : commands)
    EXPECT_EQ(world.logCount("The command was not carried out: " + command), 1u) << command;
  EXPECT_EQ(world.recordCount("Instruction_"), 2u);  // the two restarts above
  EXPECT_EQ(world.logCount("Stop area"), 0u);
  EXPECT_EQ(world.standInsStarted().size(), 1u);
  EXPECT_TRUE(workertest::isRunning(world.standInsStarted()[0]));
}

namespace {

char processState(pid_t pid) {
  const std::string stat = testenv::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Connections that wait in a channel's backlog, as many as it takes; closed
// when the object goes.
struct FullBacklog {
  explicit FullBacklog(const std::string& endpoint) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
    for (int more = 0; more < 200; ++more) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        full = errno == EAGAIN;
        close(fd);
        return;
      }
      waiting.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : waiting) close(fd);
  }
  std::vector<int> waiting;
  bool full = false;
};

}  // namespace

// A monitor that takes no connection any more (stopped, or hung) and whose
// channel's backlog is full, as earlier workers or any peer of the user leave
// it: every command still ends, and one that could not reach it says so.
TEST(WorkerControl, AMonitorThatTakesNoConnectionHoldsNoCommandForEver) {
  World world;
  const pid_t monitor = startStandIn(world);
  ASSERT_GT(monitor, 0);
  kill(monitor, SIGSTOP);
  ASSERT_TRUE(eventually([&] { return processState(monitor) == 'T'; }));
  const FullBacklog backlog(world.sandbox / "runtime/channel-ULVQUIBTessivaneMonitor.exe");
  ASSERT_TRUE(backlog.full);

  EXPECT_EQ(World::exitCode(world.startWorker({"-stop"}), 4 * platform::kSendTimeoutMs), kArgumentErrorExitCode);
  EXPECT_EQ(world.logCount("sendIPCMsgWin window does not answer ULVQUIBTessivaneMonitor.exe"), 1u);
  EXPECT_EQ(world.logCount("The monitor did not take the instruction: TessivaneInstruction_Stop"), 1u);
  // The stop area ends it all the same.
  EXPECT_EQ(World::exitCode(world.startWorker({"-allstop"}), 4 * platform::kSendTimeoutMs), 0);
  EXPECT_TRUE(eventually([&] { return !workertest::isRunning(monitor); }));
  EXPECT_EQ(world.logCount("kill ULVQUIBTessivaneMonitor.exe shutdown state: Success"), 1u);
}

// ---- Watchdog -------------------------------------------------------------------

TEST(WorkerWatchdog, AMonitorKilledIsReplacedAndTheWatchdogThatSawItEnds) {
  World world;
  const pid_t monitor = startStandIn(world);
  const pid_t watchdog = startWatchdog(world);
  ASSERT_GT(monitor, 0);
  ASSERT_GT(watchdog, 0);
  kill(monitor, SIGKILL);
  EXPECT_EQ(World::exitCode(watchdog, 20000), 0);
  EXPECT_EQ(world.logCount("Monitor is NOT alive"), 1u);
  EXPECT_EQ(world.logCount("Reset!"), 1u);
  ASSERT_TRUE(eventually([&] { return world.standInsStarted().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return world.logCount("getMutexLock: Success") == 2; }));
  EXPECT_TRUE(World::isMutexHeld("ULVQUIBTessivaneWatchdog"));
}

TEST(WorkerWatchdog, SuicideEndsItWithoutAReset) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  const pid_t watchdog = startWatchdog(world);
  ASSERT_GT(watchdog, 0);
  // A Suicide signed for the monitor, brought to the watchdog's window: not its own.
  {
    const std::string text = testmsg::freshText(TessivaneInstruction_Suicide, "ULVQUIBTessivaneMonitor.exe");
    std::unique_ptr<platform::ChannelWindow> window = platform::ChannelWindow::find("ULVQUIBTessivaneWatchdog");
    ASSERT_NE(window, nullptr);
    platform::WindowMessage message;
    message.kind = platform::MessageKind::CopyData;
    message.data = text.c_str();
    message.size = text.size() + 1;
    EXPECT_EQ(window->send(message), kMessageRefused);
    EXPECT_TRUE(workertest::isRunning(watchdog));
    EXPECT_EQ(world.logCount("TessivaneMessage verify fail: Addressed to another channel"), 1u);
  }
  ASSERT_TRUE(sendIPCMsg("ULVQUIBTessivaneWatchdog", TessivaneInstruction_Suicide));
  EXPECT_EQ(World::exitCode(watchdog, 5000), 0);
  EXPECT_EQ(world.logCount("Execute exit"), 1u);
  EXPECT_EQ(world.logCount("Reset!"), 0u);
  EXPECT_FALSE(World::isMutexHeld("ULVQUIBTessivaneWatchdog"));
  EXPECT_EQ(world.standInsStarted().size(), 1u);
}

TEST(WorkerWatchdog, ASecondWatchdogCannotTakeTheMutexAndEnds) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  const pid_t first = startWatchdog(world);
  ASSERT_GT(first, 0);
  EXPECT_EQ(world.runWorker({"-WATCHDOG"}), 0);
  EXPECT_EQ(world.logCount("getMutexLock: Fail"), 1u);
  EXPECT_TRUE(workertest::isRunning(first));
}

TEST(WorkerWatchdog, MonitorStartByMutexStartsTheMonitorThroughTheWorker) {
  World world;
  const pid_t monitor = startStandIn(world);
  const pid_t watchdog = startWatchdog(world);
  ASSERT_GT(watchdog, 0);
  kill(monitor, SIGSTOP);  // alive to the watchdog, but no longer a window anyone reaches
  // The signal a sender gives: the instruction mutex held for 100 ms.
  ASSERT_TRUE(sendIPCMsgWin("Test", "ULVQUIBTessivaneWatchdog", TessivaneInstruction_MonitorStart));
  EXPECT_TRUE(eventually([&] { return world.logCount("Recivie MonitorStart message") == 1; }));
  EXPECT_TRUE(eventually([&] { return world.logCount("Command: -start") == 1; }));
  kill(monitor, SIGCONT);
  EXPECT_TRUE(eventually([&] { return world.recordCount(recordOf(TessivaneInstruction_Start)) == 1; }));
}

TEST(WorkerWatchdog, TheDebugModeEventSwitchesItsLog) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  // Started before any monitor made the event, a watchdog has no toggler: a
  // pulse of the event made after it does not switch its log.
  const pid_t early = startWatchdog(world);
  ASSERT_GT(early, 0);
  EXPECT_EQ(world.logCount("debugStatusUpdateEvent init failed."), 1u);
  ASSERT_TRUE(initDebugStatusUpdateEvent());  // as the monitor holds it
  pulseDebugStatusUpdateEvent();
  // Its whole life after the pulse is in the log once it has ended: a toggle
  // would have written "Log state: Disable" and silenced the line of its end.
  ASSERT_TRUE(sendIPCMsg("ULVQUIBTessivaneWatchdog", TessivaneInstruction_Suicide));
  EXPECT_EQ(World::exitCode(early, 5000), 0);
  EXPECT_EQ(world.logCount("Execute exit"), 1u);
  EXPECT_EQ(world.logCount("Log state: Disable"), 0u);

  const pid_t watchdog = startWatchdog(world);
  ASSERT_GT(watchdog, 0);
  EXPECT_EQ(world.logCount("debugStatusUpdateEvent init failed."), 1u);
  pulseDebugStatusUpdateEvent();
  EXPECT_TRUE(eventually([&] { return world.logCount("Log state: Disable") == 1; }));
  pulseDebugStatusUpdateEvent();
  pulseDebugStatusUpdateEvent();
  EXPECT_TRUE(eventually([&] { return world.logCount("Log state: Disable") == 2; }));
  closeDebugStatusUpdateEvent();
  ASSERT_TRUE(sendIPCMsg("ULVQUIBTessivaneWatchdog", TessivaneInstruction_Suicide));
  EXPECT_EQ(World::exitCode(watchdog, 5000), 0);
}

// A monitor that ends again at once after each reset: the watchdogs reset
// three times within the minute, then stop; -start and -restart let them
// reset again.
TEST(WorkerWatchdog, ResetsStopAfterThreeWithinAMinute) {
  World world;
  const std::string quitting = world.sandbox / "quitting-monitor";
  testenv::writeFile(quitting, "#!/bin/sh\necho started >> \"$0.runs\"\n");
  fs::permissions(quitting, fs::perms::owner_all);
  world.copyProgram(quitting, workertest::kMonitor);
  const pid_t watchdog = world.startWorker({"-watchdog"});
  EXPECT_EQ(World::exitCode(watchdog, 20000), 0);
  EXPECT_TRUE(eventually([&] { return world.logCount("no more resets") == 1; }, 60000));
  EXPECT_TRUE(eventually([&] { return world.ourProcesses().empty(); }, 20000));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(world.ourProcesses().empty());
  EXPECT_EQ(world.logCount("Reset!"), 3u);
  EXPECT_EQ(world.logCount("Monitor is NOT alive"), 4u);

  for (const char* command : {"-start", "-restart"}) {
    SCOPED_TRACE(command);
    const size_t resets = world.logCount("Reset!"), giveUps = world.logCount("no more resets");
    // The monitor it starts ends at once, and the command says so.
    EXPECT_EQ(world.runWorker({command}), kCommandFailed);
    world.startWorker({"-watchdog"});  // as the monitor it started would
    EXPECT_TRUE(eventually([&] { return world.logCount("no more resets") == giveUps + 1; }, 60000));
    EXPECT_EQ(world.logCount("Reset!"), resets + 3);
    EXPECT_TRUE(eventually([&] { return world.ourProcesses().empty(); }, 20000));
  }
}

// ---- Uninstall detection ------------------------------------------------------------

namespace {

// The worker's folder laid out as scripts/install lays out a user's
// installation: the programs at the top, the adapter in ULV/, the component
// and its registration in com/, no library at the top.
void installRealLayout(World& world) {
  const std::string from = WORKER_INSTALLATION;
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string to = world.install() + "/" + entry.path().filename().string();
    if (!fs::exists(to)) fs::copy(entry.path(), to, fs::copy_options::recursive);
  }
}

// An uninstaller that writes down its arguments, at a path with a blank and
// without ".exe".
std::string fakeUninstaller(World& world) {
  const std::string folder = world.sandbox / "Program Files/X";
  fs::create_directories(folder);
  const std::string uninstaller = folder + "/uninstall";
  testenv::writeFile(uninstaller, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + folder + "/ran\"\n");
  fs::permissions(uninstaller, fs::perms::owner_all);
  return uninstaller;
}

std::string ranFile(World& world) { return world.sandbox / "Program Files/X/ran"; }

}  // namespace

TEST(WorkerUninstallDetect, TheFixtureIsTheInstallationScriptsLayout) {
  const std::string installation = WORKER_INSTALLATION;
  EXPECT_TRUE(fs::is_regular_file(installation + "/ULV/ULVZKQUIBCryptQVXAdapter.so"));
  EXPECT_TRUE(fs::is_regular_file(installation + "/com/ULVZKQUIBCryptQVX.so"));
  for (const auto& entry : fs::directory_iterator(installation))
    EXPECT_EQ(entry.path().filename().string().find(".so"), std::string::npos) << entry.path();
}

TEST(WorkerUninstallDetect, AWrongArgumentCountEndsWith61005AndKeepsTheWorker) {
  World world;
  const std::vector<std::vector<std::string>> wrong{
      {"-uninstalldetect"},
      {"-uninstalldetect", "/opt/x/uninst.exe"},
      {"-uninstalldetect", "/opt/my app/uninst.exe"},
      {"-uninstalldetect", "a.exe", "b.exe", "c.exe"},
      {"-uninstalldetect", "/opt/my", "app/uninstall", "1"},  // a path the shell split
  };
  for (const auto& args : wrong) EXPECT_EQ(world.runWorker(args), kArgumentErrorExitCode) << args.back();
  EXPECT_EQ(world.logCount("Parameter error"), wrong.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // past the self-deletion's delay
  EXPECT_TRUE(fs::exists(world.program(workertest::kWorker)));
}

// The installation as a component's uninstaller leaves it: the libraries
// left below its top decide between starting the monitor again and
// uninstalling it all. Only a file named as a library counts.
TEST(WorkerUninstallDetect, LibrariesLeftStartTheMonitorAndNoneLeftUninstalls) {
  const std::vector<std::string> both{"ULV/ULVZKQUIBCryptQVXAdapter.so", "com/ULVZKQUIBCryptQVX.so"};
  const struct {
    const char* name;
    std::vector<std::string> removed;  // by the component's own uninstaller, before the worker runs
    std::vector<std::string> added;
    const char* counts;
    bool uninstalls;
  } cases[] = {
      {"nothing removed", {}, {}, "TotolSize = 2 MainSize = 0", false},
      {"adapter removed", {both[0]}, {}, "TotolSize = 1 MainSize = 0", false},
      {"component removed", {both[1]}, {}, "TotolSize = 1 MainSize = 0", false},
      {"a versioned library left", both, {"com/libextra.so.1.2"}, "TotolSize = 1 MainSize = 0", false},
      {"both removed", both, {}, "TotolSize = 0 MainSize = 0", true},
      {"names with .so inside left", both, {"com/install.something", "ULV/notes.so.txt", "ULV/x.so.1a", "lib.so.d/readme"},
       "TotolSize = 0 MainSize = 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    ASSERT_GT(startStandIn(world), 0);
    installRealLayout(world);
    for (const std::string& removed : c.removed) ASSERT_TRUE(fs::remove(world.install() + "/" + removed));
    for (const std::string& added : c.added) touch(world.install() + "/" + added);
    const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
    const std::vector<std::string> dataFiles{"adapter.so", ".hidden.so", "UPPER.SO", "notes.txt",
                                             "Tempfile/Session_1/copy.so"};
    for (const std::string& name : dataFiles) touch(data + "/" + name);
    const std::string uninstaller = fakeUninstaller(world);

    // The path as given: no ".exe" needed, blanks kept.
    EXPECT_EQ(world.runWorker({"-uninstalldetect", uninstaller, "1"}), 0);
    EXPECT_EQ(world.logCount("argv[0] = " + uninstaller), 1u);
    EXPECT_EQ(world.logCount("argv[1] = 1"), 1u);
    EXPECT_EQ(world.logCount(c.counts), 1u);
    EXPECT_TRUE(eventually([&] { return !fs::exists(world.program(workertest::kWorker)); }));
    if (c.uninstalls) {
      EXPECT_EQ(world.logCount("Unstall"), 1u);
      EXPECT_TRUE(eventually([&] { return fs::exists(ranFile(world)); }));
      EXPECT_EQ(testenv::readFile(ranFile(world)), "/S|");
      // The data folder's libraries at its top, hidden and upper-case ones too.
      EXPECT_EQ(testenv::listFiles(data), (std::vector<std::string>{"Tempfile", "notes.txt"}));
      EXPECT_TRUE(fs::exists(data + "/Tempfile/Session_1/copy.so"));
      EXPECT_EQ(world.recordCount("MonitorStart"), 0u);
    } else {
      EXPECT_EQ(world.recordCount("TessivaneInstruction_MonitorStart TessivaneWorker-"), 1u);
      EXPECT_EQ(world.logCount("Unstall"), 0u);
      EXPECT_FALSE(fs::exists(ranFile(world)));  // it would have run by now
      for (const std::string& name : dataFiles) EXPECT_TRUE(fs::exists(data + "/" + name)) << name;
    }
  }
}

// ---- Deletion -----------------------------------------------------------------------

TEST(WorkerDelete, RemovesTheFileAndItsEmptyParentsUpToTheFirstThatIsNot) {
  World world;
  const std::string root = world.sandbox / "tree";
  touch(root + "/keep/other.txt");
  touch(root + "/keep/a/b/c/file.txt");
  touch(root + "/keep/a2/sibling.txt");
  // An uninstaller still at work is waited for: nothing goes until it ends.
  world.copyProgram("/bin/sleep", "Au_");
  const pid_t uninstaller = world.start("Au_", {"300"});
  ASSERT_TRUE(eventually([&] { return workertest::isRunning(uninstaller); }));
  const pid_t worker = world.startWorker({"-delete", root + "/keep/a/b/c/file.txt"});
  ASSERT_TRUE(eventually([&] { return world.logCount("NSIS uninstaller is running, wait") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well past the pause that follows a wait
  EXPECT_TRUE(fs::exists(root + "/keep/a/b/c/file.txt"));
  EXPECT_TRUE(workertest::isRunning(worker));
  kill(uninstaller, SIGKILL);
  ASSERT_EQ(waitpid(uninstaller, nullptr, 0), uninstaller);
  EXPECT_EQ(World::exitCode(worker), 0);
  EXPECT_FALSE(fs::exists(root + "/keep/a"));
  EXPECT_TRUE(fs::exists(root + "/keep/other.txt"));
  EXPECT_TRUE(fs::exists(root + "/keep/a2/sibling.txt"));
  EXPECT_EQ(world.logCount("File mode"), 1u);
  EXPECT_EQ(world.logCount("Delete " + root + "/keep/a success"), 1u);
  EXPECT_EQ(world.logCount("Delete " + root + "/keep retry too many times"), 1u);
  EXPECT_TRUE(eventually([&] { return !fs::exists(world.program(workertest::kWorker)); }));
}

TEST(WorkerDelete, DeletesNothingOutsideWhatThePathNames) {
  World world;
  const std::string root = world.sandbox / "tree";
  touch(root + "/x/keep.txt");
  touch(root + "/y/keep.txt");
  touch(root + "/x y/f.txt");
  touch(root + "/q/a\"b.txt");
  touch(root + "/q/ab.txt");
  touch(root + "/d/in.txt");
  touch(root + "/up/mid/target.txt");
  fs::create_directories(root + "/up/empty");
  touch(root + "/dir.d/inside.txt");
  const struct {
    std::vector<std::string> args;
    const char* gone;  // below root; the only thing removed
    int status;
  } cases[] = {
      {{"-delete", root + "/x y/f.txt"}, "x y", 0},                      // blanks, unquoted
      {{"-delete", root + "/q/a\"b.txt"}, "q/a\"b.txt", 0},              // a quote is part of the name
      {{"-delete", "\"" + root + "/d/in.txt\""}, nullptr, kCommandFailed},  // so are quotes around it
      {{"-delete", root + "/up/empty/../mid/target.txt"}, "up/mid", 0},   // ".." stops the climb
      {{"-delete", root + "/dir.d"}, nullptr, kCommandFailed},             // a folder in file mode stays
  };
  std::vector<pid_t> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    world.copyProgram(std::string(INSTALLATION) + "/" + workertest::kWorker, "worker" + std::to_string(i));
    runs.push_back(world.start("worker" + std::to_string(i), cases[i].args));
  }
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(World::exitCode(runs[i]), cases[i].status) << cases[i].args[1];
  for (const auto& c : cases) {
    if (c.gone) {
      EXPECT_FALSE(fs::exists(root + "/" + c.gone)) << c.args[1];
    }
  }
  for (const char* stays : {"x/keep.txt", "y/keep.txt", "q/ab.txt", "d/in.txt", "up/empty", "dir.d/inside.txt"})
    EXPECT_TRUE(fs::exists(root + "/" + stays)) << stays;
  EXPECT_EQ(world.logCount("Try too many times"), 2u);
}

namespace {

// `folder` + "/" + filler folders + "/" + `leaf`, exactly `length` bytes long,
// its folders made.
std::string pathOfLength(const std::string& folder, size_t length, const std::string& leaf) {
  std::string path = folder;
  // Bytes left for "/name" segments of at most 200 characters a name.
  for (size_t room = length - folder.size() - 1 - leaf.size(); room > 0;) {
    size_t segment = std::min<size_t>(room, 201);
    if (room - segment == 1) --segment;  // leave the last segment a name
    path += "/" + std::string(segment - 1, 'd');
    room -= segment;
  }
  fs::create_directories(path);
  return path + "/" + leaf;
}

}  // namespace

TEST(WorkerArguments, APathLongerThanItsBufferIsRefusedWholeNeverCut) {
  World world;
  const std::string root = world.sandbox / "long";
  // Cut to its first 511 bytes, the long path would name the short one.
  const std::string kept = pathOfLength(root, 511, "v.txt");
  ASSERT_EQ(kept.size(), 511u);
  const std::string longer = kept + ".bak";
  touch(kept);
  touch(longer);
  const std::string keys = world.sandbox / "keys";
  fs::create_directories(keys);
  const std::string key = pathOfLength(root + "/k", 511, "k.pem");
  testenv::writeFile(key, "AB");
  testenv::writeFile(key + ".bak", "AB");
  const std::string uninstaller = fakeUninstaller(world);
  const std::string longUninstaller = pathOfLength(root + "/u", 520, "uninstall");
  fs::copy_file(uninstaller, longUninstaller);

  const std::vector<std::vector<std::string>> refused{
      {"-delete", longer},
      {"-delete", "\"" + kept + "\""},  // the quotes count: the text is what does not fit
      {"-KeyToByte", key + ".bak"},
      {"-uninstalldetect", longUninstaller, "1"},
      {"-uninstalldetect", uninstaller, std::string(600, '1')},
  };
  for (const auto& args : refused) {
    EXPECT_EQ(world.runWorker(args, keys), kArgumentErrorExitCode) << args[0] << " " << args[1].size();
  }
  EXPECT_EQ(world.logCount("Argument text too long, refused"), refused.size());
  EXPECT_EQ(world.logCount("Path too long"), refused.size());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(longer));
  EXPECT_FALSE(fs::exists(keys + "/Cert.h"));
  EXPECT_FALSE(fs::exists(ranFile(world)));

  // A path that just fits is taken, by a worker of its own: it deletes itself after.
  world.copyProgram(std::string(INSTALLATION) + "/" + workertest::kWorker, "fits");
  EXPECT_EQ(World::exitCode(world.start("fits", {"-delete", kept})), 0);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(longer));
  EXPECT_TRUE(eventually([&] { return !fs::exists(world.program("fits")); }));
  // The refused runs ended before it, and deleted nothing of themselves.
  EXPECT_TRUE(fs::exists(world.program(workertest::kWorker)));
}

// ---- Root certificates and key files --------------------------------------------------

namespace {

// Nickname and trust of every certificate of an NSS database.
std::vector<std::string> nssListing(const std::string& database) {
  const std::string out = testenv::TempDir().path();  // a unique name
  const std::string listing = out + ".txt";
  const std::string command = "certutil -L -d 'sql:" + database + "' > '" + listing + "' 2>&1";
  std::vector<std::string> lines;
  if (std::system(command.c_str()) != 0) return lines;
  static const std::regex row(R"(^(.*\S)\s+(\S*,\S*,\S*)\s*$)");
  for (const std::string& line : testenv::readLines(listing)) {
    std::smatch m;
    if (std::regex_match(line, m, row) && m[1] != "Certificate Nickname") lines.push_back(m[1].str() + "|" + m[2].str());
  }
  fs::remove(listing);
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

namespace {

// The PEM certificates that certutil keeps under the nickname, in one text.
std::string nssCertificates(const std::string& database, const std::string& nickname) {
  const std::string listing = testenv::TempDir().path() + ".pem";
  const std::string command = "certutil -L -d 'sql:" + database + "' -n '" + nickname + "' -a -o '" + listing + "'";
  std::string text = std::system(command.c_str()) == 0 ? testenv::readFile(listing) : "";
  fs::remove(listing);
  return text;
}

std::string withoutBlanks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
             text.end());
  return text;
}

// A world with the product's roots in its data folder, a Firefox profile in
// each folder Firefox keeps them in, and a policy folder of its own.
struct ImportWorld {
  World world;
  const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
  const std::string home = world.sandbox / "home";
  const std::string trust = world.sandbox / "trust";
  const std::string policy = world.sandbox / "firefox-policies/policies.json";
  testenv::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  std::vector<std::string> profiles;

  ImportWorld() {
    fs::create_directories(data + "/tls");
    // A fresh profile as each Firefox leaves it: listed in profiles.ini, no
    // database yet; and one only found by its database.
    for (const std::string& firefox : {home + "/.config/mozilla/firefox", home + "/.mozilla/firefox"}) {
      profiles.push_back(firefox + "/test.default");
      fs::create_directories(profiles.back());
      testenv::writeFile(firefox + "/profiles.ini", "[Profile0]\nName=test\nIsRelative=1\nPath=test.default\nDefault=1\n");
    }
    profiles.push_back(home + "/snap/firefox/common/.mozilla/firefox/snap.default");
    fs::create_directories(profiles.back());
    EXPECT_EQ(std::system(("certutil -N -d 'sql:" + profiles.back() + "' --empty-password").c_str()), 0);
  }
  std::vector<std::string> databases() const {
    std::vector<std::string> all{home + "/.pki/nssdb"};
    all.insert(all.end(), profiles.begin(), profiles.end());
    return all;
  }
  void useRoots(const std::string& folder) {
    for (const char* root : {"root-ec.crt", "root-rsa.crt"})
      fs::copy_file(folder + "/" + root, data + "/tls/" + root, fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> policyInstalls() const {
    std::vector<std::string> paths;
    const std::string text = testenv::readFile(policy);
    static const std::regex entry(R"re("([^"]*)")re");
    const size_t list = text.find("\"Install\"");
    if (list == std::string::npos) return paths;
    const std::string rest = text.substr(list + 9, text.find(']', list) - list - 9);
    for (std::sregex_iterator it(rest.begin(), rest.end(), entry), end; it != end; ++it) paths.push_back((*it)[1]);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::string> anchorPaths() const {
    std::vector<std::string> paths;
    for (const std::string& name : testenv::listFiles(trust)) paths.push_back(trust + "/" + name);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

// Two roots named as the product's, made on the spot: the credentials of a
// reinstall.
std::string makeOtherRoots(const std::string& folder) {
  fs::create_directories(folder);
  for (const char* kind : {"EC", "RSA"}) {
    std::string lower = kind;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout /dev/null"
                                " -subj '/O=ULVQUIB/CN=ULVQUIB Local Root " + std::string(kind) + "' -addext basicConstraints=critical,CA:TRUE"
                                " -out '" + folder + "/root-" + lower + ".crt' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  return folder;
}

}  // namespace

TEST(WorkerRootImport, TrustsBothRootsOnceInEveryNssDatabaseTheTrustFolderAndThePolicy) {
  const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
  ASSERT_TRUE(credentials) << "needs the ctest fixture's credentials";
  ImportWorld w;
  w.useRoots(std::string(credentials) + "/tls");
  // The administrator's policy file, which the import adds to.
  fs::create_directories(fs::path(w.policy).parent_path());
  testenv::writeFile(w.policy, R"({"policies": {"DisableTelemetry": true, "Certificates": {"Install": ["/etc/corp.pem"]}}})");

  const std::vector<std::string> expected{"ULVQUIB Local Root EC|C,,", "ULVQUIB Local Root RSA|C,,"};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(w.world.runWorker({"-importRootCACert"}), 0);
    for (const std::string& database : w.databases()) EXPECT_EQ(nssListing(database), expected) << database;
    EXPECT_EQ(testenv::listFiles(w.trust).size(), 2u);
    std::vector<std::string> installs = w.anchorPaths();
    installs.push_back("/etc/corp.pem");
    std::sort(installs.begin(), installs.end());
    EXPECT_EQ(w.policyInstalls(), installs);
    EXPECT_NE(testenv::readFile(w.policy).find("\"DisableTelemetry\": true"), std::string::npos);
  }
  EXPECT_EQ(w.world.logCount("Import root CA failed"), 0u);
  EXPECT_EQ(w.world.logCount("Remove earlier root CA failed"), 0u);
  for (const std::string& path : w.anchorPaths())
    EXPECT_NE(testenv::readFile(path).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST(WorkerRootImport, AReinstallLeavesOnlyTheNewRoots) {
  const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
  ASSERT_TRUE(credentials) << "needs the ctest fixture's credentials";
  ImportWorld w;
  w.useRoots(std::string(credentials) + "/tls");
  EXPECT_EQ(w.world.runWorker({"-importRootCACert"}), 0);
  const std::vector<std::string> first = w.anchorPaths();

  const std::string fresh = makeOtherRoots(w.world.sandbox / "new-credentials");
  w.useRoots(fresh);
  // Someone else's root beside ours, which the import leaves alone.
  testenv::writeFile(w.trust + "/corporate.crt", testenv::readFile(std::string(credentials) + "/tls/root-ec.crt"));
  EXPECT_EQ(w.world.runWorker({"-importRootCACert"}), 0);

  const std::vector<std::string> expected{"ULVQUIB Local Root EC|C,,", "ULVQUIB Local Root RSA|C,,"};
  for (const std::string& database : w.databases()) {
    SCOPED_TRACE(database);
    EXPECT_EQ(nssListing(database), expected);
    for (const char* kind : {"EC", "RSA"}) {
      std::string lower = kind;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_EQ(withoutBlanks(nssCertificates(database, std::string("ULVQUIB Local Root ") + kind)),
                withoutBlanks(testenv::readFile(fresh + "/root-" + lower + ".crt")));
    }
  }
  std::vector<std::string> anchors = w.anchorPaths();
  EXPECT_EQ(anchors.size(), 3u);
  for (const std::string& old : first) EXPECT_FALSE(fs::exists(old)) << old;
  EXPECT_TRUE(fs::exists(w.trust + "/corporate.crt"));
  anchors.erase(std::remove(anchors.begin(), anchors.end(), w.trust + "/corporate.crt"), anchors.end());
  EXPECT_EQ(w.policyInstalls(), anchors);
  EXPECT_EQ(w.world.logCount("Remove earlier root CA failed"), 0u);
}

TEST(WorkerRootImport, MissingRootsAreLoggedAndBothAreTried) {
  World world;
  testenv::ScopedEnv trustDir("ULVQUIB_TRUST_DIR", world.sandbox / "trust");
  EXPECT_EQ(world.runWorker({"-importrootcacert"}), kCommandFailed);
  EXPECT_EQ(world.logCount("Import root CA failed ECC"), 1u);
  EXPECT_EQ(world.logCount("Import root CA failed RSA"), 1u);

  // A file that holds no certificate.
  const std::string tls = world.sandbox / "appdata/ULVQUIBTessivane/tls";
  fs::create_directories(tls);
  testenv::writeFile(tls + "/root-ec.crt", "not a certificate\n");
  EXPECT_EQ(world.runWorker({"-importRootCACert"}), kCommandFailed);
  EXPECT_EQ(world.logCount("Parse root CA failed: "), 1u);
  EXPECT_FALSE(fs::exists(world.sandbox / "trust"));  // no store was opened for nothing

  // A link in a root's place is taken as missing, not followed: what it
  // names was never judged as the data folder was.
  const std::string elsewhere = world.sandbox / "elsewhere.crt";
  fs::rename(tls + "/root-ec.crt", elsewhere);
  fs::create_symlink(elsewhere, tls + "/root-ec.crt");
  EXPECT_EQ(world.runWorker({"-importRootCACert"}), kCommandFailed);
  EXPECT_EQ(world.logCount("Taken as missing, not read: root-ec.crt, a link"), 1u);
  EXPECT_EQ(world.logCount("Parse root CA failed: "), 1u);
}

TEST(WorkerKeyToByte, AppendsTheFileAsAByteArrayToCertHeader) {
  World world;
  const std::string folder = world.sandbox / "keys";
  fs::create_directories(folder);
  testenv::writeFile(folder + "/key_RSA.pem", "AB");
  testenv::writeFile(folder + "/ec key.pem", "\xE9\r\n");
  // The name as given: "-KeyToByte " inside it stays part of it.
  fs::create_directories(folder + "/-KeyToByte x");
  testenv::writeFile(folder + "/-KeyToByte x/-KeyToByte y", "C");
  testenv::writeFile(folder + "/y", "D");
  EXPECT_EQ(world.runWorker({"-KeyToByte", "key_RSA.pem"}, folder), 0);
  EXPECT_EQ(world.runWorker({"-KeyToByte", "ec key.pem"}, folder), 0);
  EXPECT_EQ(world.runWorker({"-KeyToByte", "missing.pem"}, folder), kCommandFailed);
  EXPECT_EQ(world.runWorker({"-KeyToByte", folder + "/-KeyToByte x/-KeyToByte y"}, folder), 0);
  EXPECT_EQ(testenv::readFile(folder + "/Cert.h"),
            "byte RSAKey[] = { 0x41, 0x42};byte ECKey[] = { 0xE9, 0xA};byte ECKey[] = { 0x43};");
  EXPECT_EQ(world.logCount("FileName: ec key.pem"), 1u);
}

TEST(WorkerKeyToByte, NeitherFollowsALinkAtCertHeaderNorReadsPastItsLimit) {
  World world;
  const std::string folder = world.sandbox / "keys";
  fs::create_directories(folder);
  testenv::writeFile(folder + "/key.pem", "AB");
  // A link planted where the array goes.
  const std::string target = world.sandbox / "elsewhere.txt";
  testenv::writeFile(target, "mine\n");
  fs::create_symlink(target, folder + "/Cert.h");
  EXPECT_EQ(world.runWorker({"-KeyToByte", "key.pem"}, folder), kCommandFailed);
  EXPECT_EQ(testenv::readFile(target), "mine\n");
  EXPECT_TRUE(fs::is_symlink(folder + "/Cert.h"));
  fs::remove(folder + "/Cert.h");

  // Inputs that never end or exceed the limit give no array; the limit itself fits.
  testenv::writeFile(folder + "/big.pem", std::string((1 << 20) + 1, 'A'));
  testenv::writeFile(folder + "/limit.pem", std::string(1 << 20, 'A'));
  EXPECT_EQ(world.runWorker({"-KeyToByte", "big.pem"}, folder), kCommandFailed);
  EXPECT_EQ(world.logCount("File larger than its limit, not read"), 1u);
  EXPECT_FALSE(fs::exists(folder + "/Cert.h"));
  EXPECT_EQ(world.runWorker({"-KeyToByte", "limit.pem"}, folder), 0);
  const std::string array = testenv::readFile(folder + "/Cert.h");
  EXPECT_EQ(array.size(), std::string("byte ECKey[] = { 0x41};").size() + ((1 << 20) - 1) * std::string(", 0x41").size());
}

// A FIFO nobody writes to, a device or a folder: refused at once, never
// waited on, never read.
TEST(WorkerKeyToByte, ReadsOnlyRegularFilesAndNeverBlocks) {
  World world;
  const std::string folder = world.sandbox / "keys";
  fs::create_directories(folder + "/folder.pem");
  ASSERT_EQ(mkfifo((folder + "/fifo.pem").c_str(), 0600), 0);
  const std::vector<std::string> inputs{"fifo.pem", "/dev/zero", "/dev/null", "folder.pem"};
  for (const std::string& input : inputs)
    EXPECT_EQ(World::exitCode(world.startWorker({"-KeyToByte", input}, folder), 10000), kCommandFailed) << input;
  EXPECT_EQ(world.logCount("Not a regular file, not read: "), inputs.size());
  EXPECT_FALSE(fs::exists(folder + "/Cert.h"));
}

// Cert.h in a folder that every user can write, as /tmp: the key's bytes go
// only into a file of the user's own, made 0600, and a FIFO fails at once.
// Each row has its own sticky folder; OTHER's file needs root to be made.
TEST(WorkerKeyToByte, WritesOnlyTheUsersOwnCertHeaderInASharedFolder) {
  World world;
  testenv::writeFile(world.sandbox / "key.pem", "AB");
  const std::string elsewhere = world.sandbox / "elsewhere.txt";
  testenv::writeFile(elsewhere, "mine\n");
  fs::permissions(elsewhere, static_cast<fs::perms>(0644));
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;  // what lies at Cert.h before the run
    int status;
    const char* written;  // what Cert.h holds after it (for the link: its target)
    fs::perms mode;
    const char* line;
  } rows[] = {
      {"OTHER's own file",
       [](const std::string& path) {
         testenv::writeFile(path, "other\n");
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         fs::permissions(path, static_cast<fs::perms>(0666));
       },
       kCommandFailed, "other\n", static_cast<fs::perms>(0666),
       "Cert.h belongs to user 65534; remove it, or run -KeyToByte in a folder of your own"},
      {"a FIFO",
       [](const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         fs::permissions(path, static_cast<fs::perms>(0666));
       },
       kCommandFailed, nullptr, static_cast<fs::perms>(0666), "Cert.h cannot be opened: No such device or address"},
      {"a link", [&](const std::string& path) { fs::create_symlink(elsewhere, path); }, kCommandFailed, "mine\n",
       static_cast<fs::perms>(0644), "Cert.h is a link"},
      {"no file", [](const std::string&) {}, 0, "byte ECKey[] = { 0x41, 0x42};", static_cast<fs::perms>(0600), nullptr},
  };
  for (const auto& row : rows) {
    if (!root && std::string(row.name) == "OTHER's own file") continue;
    SCOPED_TRACE(row.name);
    const std::string shared = world.sandbox / ("shared " + std::string(row.name));
    fs::create_directories(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    const std::string header = shared + "/Cert.h";
    row.plant(header);
    World::Launch launch;
    launch.cwd = shared;
    launch.errorFile = world.sandbox / "errors.txt";
    const pid_t worker = world.start(workertest::kWorker, {"-KeyToByte", world.sandbox / "key.pem"}, launch);
    EXPECT_EQ(World::exitCode(worker, 10000), row.status);
    const std::vector<std::string> errors = testenv::readLines(launch.errorFile);
    if (row.line) {
      EXPECT_EQ(errors, std::vector<std::string>{
                            std::string("ULVQUIBTessivaneWorker: -KeyToByte: Cert.h was not written: ") + row.line});
    } else {
      EXPECT_TRUE(errors.empty());
    }
    const std::string target = fs::is_symlink(header) ? elsewhere : header;
    if (row.written) {
      EXPECT_EQ(testenv::readFile(target), row.written);
    } else {
      EXPECT_TRUE(fs::is_fifo(header));
    }
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, row.mode & fs::perms::mask);
  }
  if (!root) GTEST_SKIP() << "OTHER's own file needs root to make a file of user 65534; the other rows ran";
}

// ---- Failures as a user meets them ----------------------------------------------------

namespace {

// A home, a data folder with the test run's credentials and trust folders of
// their own, for an import that runs beside others.
std::vector<std::pair<std::string, std::optional<std::string>>> importFolders(const std::string& folder,
                                                                              const std::string& credentials) {
  const std::string data = folder + "/appdata/ULVQUIBTessivane";
  fs::create_directories(data + "/tls");
  fs::permissions(data, fs::perms::owner_all);
  for (const char* root : {"root-ec.crt", "root-rsa.crt"})
    fs::copy_file(credentials + "/tls/" + root, data + "/tls/" + root);
  return {{"HOME", folder + "/home"},
          {"ULVQUIB_APPDATA_DIR", folder + "/appdata"},
          {"ULVQUIB_TRUST_DIR", folder + "/trust"},
          {"ULVQUIB_FIREFOX_POLICY_DIR", folder + "/policy"}};
}

}  // namespace

// Every failure of the installed worker, with the log off as installed: its
// status and the one line on standard error that says why. Each row runs a
// copy of its own, all at once: the deletions wait out their retries side by
// side, and a -delete removes its own copy after it.
TEST(WorkerFailures, EachEndsNonZeroAndSaysWhyOnStandardError) {
  const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
  ASSERT_TRUE(credentials) << "needs the ctest fixture's credentials";
  World world(World::Monitor::Real);
  fs::remove(world.sandbox / "system/ULVQUIBTessivane.ini");
  // No component left: an uninstall detection goes on to the uninstall.
  fs::remove_all(world.install() + "/ULV");
  fs::remove_all(world.install() + "/com");
  const std::string rows = world.sandbox / "rows";
  touch(rows + "/full/file.txt");
  fs::create_directories(rows + "/keys/folder.pem");
  fs::create_directories(rows + "/no certutil");
  const std::string library = world.sandbox / "appdata/ULVQUIBTessivane/adapter.so";
  touch(library);
  const std::string openCache = rows + "/open cache";
  fs::create_directories(openCache);
  fs::permissions(openCache, static_cast<fs::perms>(0777));

  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;
  Environment noCertutil = importFolders(rows + "/import 1", credentials);
  noCertutil.push_back({"PATH", rows + "/no certutil"});
  const Environment cutShort = importFolders(rows + "/import 2", credentials);
  const std::string cutRoot = rows + "/import 2/appdata/ULVQUIBTessivane/tls/root-rsa.crt";
  testenv::writeFile(cutRoot, testenv::readFile(cutRoot).substr(0, 300));
  Environment refusedTemp = importFolders(rows + "/import 3", credentials);
  refusedTemp.insert(refusedTemp.end(), {{"ULVQUIB_TEMP_DIR", std::nullopt}, {"TMPDIR", std::nullopt},
                                         {"XDG_CACHE_HOME", openCache}});
  const std::string commands = "; the commands are -start, -stop, -restart, -allstop, -reset, -monitorstart, "
                               "-watchdog, -importRootCACert, -uninstalldetect UNINSTALLER X, -delete PATH, "
                               "-KeyToByte FILE";
  const std::string noDisplay = "the monitor did not come up: it ended at once with status ";
  const std::string noDesktop = "; DISPLAY is not set, so it has no desktop to show its icon on";
  struct Row {
    std::vector<std::string> args;
    Environment environment;
    int status;
    std::string line;  // how the first line on standard error begins, after the program's name
    std::string also = "";  // what it says further on
    std::string cwd = "";   // empty: the folder of the keys
  };
  std::vector<Row> table{
      {{}, {}, kArgumentErrorExitCode, "no command" + commands},
      {{"-foo"}, {}, kArgumentErrorExitCode, "unknown command \"-foo\"" + commands},
      {{"start"}, {}, kArgumentErrorExitCode, "unknown command \"start\"" + commands},
      {{"--help"}, {}, kArgumentErrorExitCode, "unknown command \"--help\"" + commands},
      {{"-start", "now"}, {}, kArgumentErrorExitCode, "unknown command \"-start now\"" + commands},
      {{"-importRootCACert", "--force"}, {}, kArgumentErrorExitCode,
       "unknown command \"-importRootCACert --force\"" + commands},
      {{"-start"}, {{"DISPLAY", std::nullopt}}, kCommandFailed, "-start: " + noDisplay, noDesktop},
      {{"-restart"}, {{"DISPLAY", std::nullopt}}, kCommandFailed, "-restart: " + noDisplay, noDesktop},
      {{"-delete"}, {}, kArgumentErrorExitCode, "-delete takes a PATH"},
      {{"-delete", rows + "/missing.txt"}, {}, kCommandFailed,
       "-delete: " + rows + "/missing.txt was not deleted: No such file or directory"},
      {{"-delete", rows + "/full/"}, {}, kCommandFailed,
       "-delete: " + rows + "/full/ was not deleted: Directory not empty"},
      {{"-uninstalldetect", rows + "/gone/uninstall", "1"}, {}, kCommandFailed,
       "-uninstalldetect: the uninstaller " + rows + "/gone/uninstall could not be started (missing or not "
       "executable); nothing was uninstalled or deleted"},
      {{"-KeyToByte", "missing.pem"}, {}, kCommandFailed,
       "-KeyToByte: missing.pem was not read: No such file or directory"},
      {{"-KeyToByte", "folder.pem"}, {}, kCommandFailed, "-KeyToByte: folder.pem was not read: it is not a regular file"},
      {{"-importRootCACert"}, noCertutil, kCommandFailed,
       "-importRootCACert: root-ec.crt not trusted in " + rows + "/import 1/home/.pki/nssdb: certutil was not found "
       "(install the Debian package libnss3-tools); trusted in " + rows + "/import 1/trust, " + rows +
       "/import 1/policy/policies.json"},
      {{"-importRootCACert"}, cutShort, kCommandFailed,
       "-importRootCACert: root-rsa.crt was not imported: " + cutRoot + " holds no certificate; "
       "scripts/make-credentials makes the credentials"},
      // The import needs no temporary folder: only the refusal is said.
      {{"-importRootCACert"}, refusedTemp, 0,
       "the temporary folder is refused: " + openCache + " is open to others; fix with: chmod go-w '" + openCache + "'"},
  };
  if (geteuid() != 0) {  // root writes into any folder
    const std::string locked = rows + "/locked";
    fs::create_directories(locked);
    testenv::writeFile(rows + "/keys/key.pem", "AB");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    table.push_back({{"-KeyToByte", rows + "/keys/key.pem"}, {}, kCommandFailed,
                     "-KeyToByte: Cert.h was not written: Cert.h cannot be opened: Permission denied", "", locked});
  }

  std::vector<pid_t> runs;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string copy = "worker" + std::to_string(i);
    world.copyProgram(std::string(INSTALLATION) + "/" + workertest::kWorker, copy);
    World::Launch launch;
    launch.cwd = table[i].cwd.empty() ? rows + "/keys" : table[i].cwd;
    launch.errorFile = rows + "/errors" + std::to_string(i);
    launch.environment = table[i].environment;
    runs.push_back(world.start(copy, table[i].args, launch));
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.args.empty() ? std::string("(no command)") : row.args[0] + " " + std::to_string(i));
    EXPECT_EQ(World::exitCode(runs[i]), row.status);
    const std::vector<std::string> errors = testenv::readLines(rows + "/errors" + std::to_string(i));
    EXPECT_EQ(errors.empty() ? "" : errors[0].substr(0, row.line.size() + 24), "ULVQUIBTessivaneWorker: " + row.line);
    EXPECT_NE(errors.empty() ? std::string::npos : errors[0].find(row.also), std::string::npos);
  }
  // The failed uninstall deleted nothing, its worker included; the refused
  // temporary folder did not keep the roots from the user's database.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the self-deletion's delay
  EXPECT_TRUE(fs::exists(library));
  for (size_t i = 0; i < table.size(); ++i)
    if (!table[i].args.empty() && table[i].args[0] == "-uninstalldetect") {
      EXPECT_TRUE(fs::exists(world.program("worker" + std::to_string(i))));
    }
  EXPECT_EQ(nssListing(rows + "/import 3/home/.pki/nssdb"),
            (std::vector<std::string>{"ULVQUIB Local Root EC|C,,", "ULVQUIB Local Root RSA|C,,"}));
}
