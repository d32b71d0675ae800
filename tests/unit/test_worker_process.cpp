// The installed worker as installers and the other programs run it: control
// commands against a monitor that records what reaches its channel, the
// watchdog, uninstall detection, deletion with its empty parents, the root
// import into NSS databases and a trust folder, and -KeyToByte.
#include "DebugEvent.h"
#include "Instruction.h"
#include "Message.h"
#include "platform/channel.h"
#include "support/WorkerWorld.h"

#include <gtest/gtest.h>

#include <regex>

using workertest::eventually;
using workertest::World;
namespace fs = std::filesystem;

namespace {

constexpr int kArgumentErrorExitCode = 61005 & 0xFF;  // what the system keeps of 61005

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

TEST(WorkerControl, OtherTextsOnlyLogAndExitZero) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  const std::vector<std::vector<std::string>> texts{
      {}, {"-bogus"}, {"-start", ""}, {"start"}, {"-monitorstart"}, {"-Delete", "x"}, {"-keytobyte", "x"}};
  for (const auto& args : texts) EXPECT_EQ(world.runWorker(args), 0) << (args.empty() ? "" : args[0]);
  EXPECT_EQ(world.logCount("Command: -start "), 1u);
  EXPECT_EQ(world.logCount("Command: "), texts.size());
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

  // Held past the eleventh attempt: the command is given up.
  std::unique_ptr<platform::NamedMutex> stuck(getMutexLock(L"TessivaneWorker", 0));
  ASSERT_TRUE(stuck);
  EXPECT_EQ(world.runWorker({"-stop"}), 0);
  stuck->release();
  EXPECT_EQ(world.logCount("Get mutex lock time out"), 1u);
  EXPECT_EQ(world.recordCount(recordOf(TessivaneInstruction_Stop)), 0u);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(world.logCount("Log state: Disable"), 0u);
  ASSERT_TRUE(sendIPCMsg("ULVQUIBTessivaneWatchdog", TessivaneInstruction_Suicide));
  EXPECT_EQ(World::exitCode(early, 5000), 0);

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
// three times within the minute, then stop; -start lets them reset again.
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
}

// ---- Uninstall detection ------------------------------------------------------------

TEST(WorkerUninstallDetect, AWrongArgumentCountEndsWith61005AndKeepsTheWorker) {
  World world;
  const std::vector<std::vector<std::string>> wrong{
      {"-uninstalldetect"},
      {"-uninstalldetect", "/opt/x/uninst.exe"},
      {"-uninstalldetect", "/opt/my app/uninst.exe"},
      {"-uninstalldetect", "a.exe", "b.exe", "c.exe"},
      {"-uninstalldetect", "/opt/x/uninst", "1"},  // without ".exe" the path swallows the rest
  };
  for (const auto& args : wrong) EXPECT_EQ(world.runWorker(args), kArgumentErrorExitCode) << args.back();
  EXPECT_EQ(world.logCount("Parameter error"), wrong.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // past the self-deletion's delay
  EXPECT_TRUE(fs::exists(world.program(workertest::kWorker)));
}

TEST(WorkerUninstallDetect, LibrariesLeftBelowStartTheMonitorAndRemoveNothing) {
  World world;
  ASSERT_GT(startStandIn(world), 0);
  touch(world.install() + "/a.so");
  touch(world.install() + "/sub/b.so");
  const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
  touch(data + "/adapter.so");
  const std::string uninstaller = world.sandbox / "Program Files/X/uninst.exe";
  touch(uninstaller);
  EXPECT_EQ(world.runWorker({"-uninstalldetect", uninstaller, "1"}), 0);
  EXPECT_EQ(world.logCount("argv[0] = " + uninstaller), 1u);
  EXPECT_EQ(world.logCount("argv[1] = 1"), 1u);
  EXPECT_EQ(world.logCount("TotolSize = 2 MainSize = 1"), 1u);
  EXPECT_EQ(world.recordCount("TessivaneInstruction_MonitorStart TessivaneWorker-"), 1u);
  EXPECT_TRUE(fs::exists(data + "/adapter.so"));
  EXPECT_TRUE(fs::exists(world.install() + "/a.so"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(world.program(workertest::kWorker)); }));
}

TEST(WorkerUninstallDetect, NoLibraryOnTopRunsTheUninstallerAndEmptiesTheDataFolder) {
  World world;
  touch(world.install() + "/sub/b.so");
  const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
  for (const char* name : {"adapter.so", ".hidden.so", "UPPER.SO", "notes.txt", "Tempfile/Session_1/copy.so"})
    touch(data + "/" + name);
  // The uninstaller: a script at a path with a blank that writes down its arguments.
  const std::string folder = world.sandbox / "Program Files/X";
  const std::string uninstaller = folder + "/uninst.exe";
  fs::create_directories(folder);
  testenv::writeFile(uninstaller, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + folder + "/ran\"\n");
  fs::permissions(uninstaller, fs::perms::owner_all);

  EXPECT_EQ(world.runWorker({"-uninstalldetect", uninstaller, "1"}), 0);
  EXPECT_EQ(world.logCount("MainFileList: Uninstall mode"), 1u);
  EXPECT_TRUE(eventually([&] { return fs::exists(folder + "/ran"); }));
  EXPECT_EQ(testenv::readFile(folder + "/ran"), "/S|");
  EXPECT_EQ(testenv::listFiles(data), (std::vector<std::string>{"Tempfile", "notes.txt"}));
  EXPECT_TRUE(fs::exists(data + "/Tempfile/Session_1/copy.so"));
  EXPECT_TRUE(fs::exists(world.install() + "/sub/b.so"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(world.program(workertest::kWorker)); }));
}

// ---- Deletion -----------------------------------------------------------------------

TEST(WorkerDelete, RemovesTheFileAndItsEmptyParentsUpToTheFirstThatIsNot) {
  World world;
  const std::string root = world.sandbox / "tree";
  touch(root + "/keep/other.txt");
  touch(root + "/keep/a/b/c/file.txt");
  touch(root + "/keep/a2/sibling.txt");
  // An uninstaller still at work is waited for.
  world.copyProgram("/bin/sleep", "Au_");
  const pid_t uninstaller = world.start("Au_", {"1"});
  EXPECT_EQ(world.runWorker({"-delete", "\"" + root + "/keep/a/b/c/file.txt\""}), 0);
  EXPECT_FALSE(workertest::isRunning(uninstaller));
  EXPECT_EQ(world.logCount("NSIS uninstaller is running, wait"), 1u);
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
  touch(root + "/q/in.txt");
  touch(root + "/d/e/f.txt");
  touch(root + "/up/mid/target.txt");
  fs::create_directories(root + "/up/empty");
  touch(root + "/dir.d/inside.txt");
  const struct {
    std::vector<std::string> args;
    const char* gone;  // below root; the only thing removed
  } cases[] = {
      {{"-delete", root + "/x y/f.txt"}, "x y"},                      // blanks, unquoted
      {{"-delete", "\"" + root + "/q/in.txt\""}, "q"},                  // quoted
      {{"-delete", root + "/d/\"e\"/f.txt"}, "d"},                      // quotes inside
      {{"-delete", root + "/up/empty/../mid/target.txt"}, "up/mid"},   // ".." stops the climb
      {{"-delete", root + "/dir.d"}, nullptr},                          // a folder in file mode stays
  };
  std::vector<pid_t> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    world.copyProgram(std::string(INSTALLATION) + "/" + workertest::kWorker, "worker" + std::to_string(i));
    runs.push_back(world.start("worker" + std::to_string(i), cases[i].args));
  }
  for (pid_t run : runs) EXPECT_EQ(World::exitCode(run), 0);
  for (const auto& c : cases) {
    if (c.gone) {
      EXPECT_FALSE(fs::exists(root + "/" + c.gone)) << c.args[1];
    }
  }
  for (const char* stays : {"x/keep.txt", "y/keep.txt", "up/empty", "dir.d/inside.txt"})
    EXPECT_TRUE(fs::exists(root + "/" + stays)) << stays;
  EXPECT_EQ(world.logCount("Try too many times"), 1u);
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

TEST(WorkerRootImport, TrustsBothRootsOnceInEveryNssDatabaseAndTheTrustFolder) {
  const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
  ASSERT_TRUE(credentials) << "needs the ctest fixture's credentials";
  World world;
  const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
  fs::create_directories(data + "/tls");
  for (const char* root : {"root-ec.crt", "root-rsa.crt"})
    fs::copy_file(std::string(credentials) + "/tls/" + root, data + "/tls/" + root);
  const std::string trust = world.sandbox / "trust";
  testenv::ScopedEnv trustDir("ULVQUIB_TRUST_DIR", trust);
  // A Firefox profile as a fresh one lies: listed in profiles.ini, no database yet.
  const std::string home = world.sandbox / "home";
  const std::string profile = home + "/.mozilla/firefox/test.default";
  fs::create_directories(profile);
  testenv::writeFile(home + "/.mozilla/firefox/profiles.ini",
                     "[Profile0]\nName=test\nIsRelative=1\nPath=test.default\nDefault=1\n");

  const std::vector<std::string> expected{"ULVQUIB Local Root EC|C,,", "ULVQUIB Local Root RSA|C,,"};
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(world.runWorker({"-importRootCACert"}), 0);
    EXPECT_EQ(nssListing(home + "/.pki/nssdb"), expected) << "run " << run;
    EXPECT_EQ(nssListing(profile), expected) << "run " << run;
    EXPECT_EQ(testenv::listFiles(trust).size(), 2u) << "run " << run;
  }
  EXPECT_EQ(world.logCount("Import root CA failed"), 0u);
  for (const std::string& name : testenv::listFiles(trust))
    EXPECT_NE(testenv::readFile(trust + "/" + name).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST(WorkerRootImport, MissingRootsAreLoggedAndBothAreTried) {
  World world;
  testenv::ScopedEnv trustDir("ULVQUIB_TRUST_DIR", world.sandbox / "trust");
  EXPECT_EQ(world.runWorker({"-importrootcacert"}), 0);
  EXPECT_EQ(world.logCount("Import root CA failed ECC"), 1u);
  EXPECT_EQ(world.logCount("Import root CA failed RSA"), 1u);

  // A file that holds no certificate.
  const std::string tls = world.sandbox / "appdata/ULVQUIBTessivane/tls";
  fs::create_directories(tls);
  testenv::writeFile(tls + "/root-ec.crt", "not a certificate\n");
  EXPECT_EQ(world.runWorker({"-importRootCACert"}), 0);
  EXPECT_EQ(world.logCount("Parse root CA failed: "), 1u);
  EXPECT_FALSE(fs::exists(world.sandbox / "trust"));  // no store was opened for nothing
}

TEST(WorkerKeyToByte, AppendsTheFileAsAByteArrayToCertHeader) {
  World world;
  const std::string folder = world.sandbox / "keys";
  fs::create_directories(folder);
  testenv::writeFile(folder + "/key_RSA.pem", "AB");
  testenv::writeFile(folder + "/ec key.pem", "\xE9\r\n");
  EXPECT_EQ(world.runWorker({"-KeyToByte", "key_RSA.pem"}, folder), 0);
  EXPECT_EQ(world.runWorker({"-KeyToByte", "ec key.pem"}, folder), 0);
  EXPECT_EQ(world.runWorker({"-KeyToByte", "missing.pem"}, folder), 0);
  EXPECT_EQ(testenv::readFile(folder + "/Cert.h"), "byte RSAKey[] = { 0x41, 0x42};byte ECKey[] = { 0xE9, 0xA};");
  EXPECT_EQ(world.logCount("FileName: ec key.pem"), 1u);
}
