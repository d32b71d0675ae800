// The installed monitor as a user's desktop runs it: under Xvfb, with trayer
// as the tray host and dunst on a private session bus, in a sandbox with its
// own installation (the real server, or a stand-in). The tests reach it only
// from outside: its channel, signals, the X display (xdotool), the Notify
// calls on the bus, the files it writes and the log.
#include "Instruction.h"
#include "Message.h"
#include "platform/channel.h"

#include <gtest/gtest.h>

#include "support/Desktop.h"
#include "support/Loopback.h"
#include "support/Messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kMonitorClass = "ULVQUIBTessivaneMonitor";
constexpr const char* kMonitorChannel = "ULVQUIBTessivaneMonitor.exe";
constexpr const char* kTooOldLine = "TessivaneMessage verify fail: Replay attack";
constexpr const char* kGiveUpLine = "[Keeper] Restart main program too many times, shutdown Keeper";
constexpr int kStartMs = 30000;

// A stand-in program that stays until it is ended; <its name>.pids lists it.
constexpr const char* kIdleServer = "#!/bin/sh\necho $$ >> \"$0.pids\"\nexec sleep 600\n";
// A stand-in program that writes its arguments to <its name>.args and ends.
constexpr const char* kRecordingProgram = "#!/bin/sh\necho \"$@\" >> \"$0.args\"\n";

// A stand-in server that writes its argument to a file and ends at once.
constexpr const char* kQuickExitServer = "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/runs.txt\"\n";

class MonitorDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdesk::desktopToolsInstalled()) GTEST_SKIP() << "the desktop tools are not installed";
    fs::create_directories(sandbox / "desktop-run");
    ASSERT_TRUE(desktop.start(sandbox / "desktop-run"));
    fs::create_directories(installation());
    fs::copy_file(std::string(INSTALLATION) + "/ULVQUIBTessivaneMonitor",
                  installation() + "/ULVQUIBTessivaneMonitor");
    fs::create_directories(sandbox.logDir());
    sandbox.writeIni(sandbox / "system", "Log File=" + sandbox.logDir() + "/log.txt\nLog Level=5\n");
  }
  void TearDown() override {
    // The watchdog that the monitor starts from a full installation would
    // outlive the test (and reset the system when it sees the monitor end):
    // every program of the installation goes at once, until none is left.
    for (int round = 0; round < 5; ++round) {
      const std::vector<pid_t> pids = testproc::processesOf(installation() + "/");
      if (pids.empty()) break;
      for (pid_t pid : pids) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    monitor.kill(SIGKILL);
    std::stringstream standIns(testenv::readFile(installation() + "/ULVQUIBTessivane.pids"));
    for (pid_t pid; standIns >> pid;)
      if (isOurs(pid)) kill(pid, SIGKILL);
  }
  // Started in this sandbox: a number that was given again is left alone.
  bool isOurs(pid_t pid) const {
    const std::string environment = testenv::readFile("/proc/" + std::to_string(pid) + "/environ");
    return environment.find("ULVQUIB_RUNTIME_DIR=" + (sandbox / "runtime") + '\0') != std::string::npos;
  }

  std::string installation() const { return sandbox / "installation"; }
  std::vector<pid_t> installationProcesses() const { return testproc::processesOf(installation() + "/"); }
  // Every program of the installation ends, and none is started again (by a
  // watchdog's reset) a while later.
  bool nothingOfTheInstallationStays() const {
    if (!testproc::eventually([&] { return installationProcesses().empty(); }, kStartMs)) return false;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return installationProcesses().empty();
  }
  void installWorker() {
    fs::copy_file(std::string(INSTALLATION) + "/ULVQUIBTessivaneWorker", installation() + "/ULVQUIBTessivaneWorker");
  }

  void installStandIn(const std::string& script, const std::string& name = "ULVQUIBTessivane") {
    const std::string path = installation() + "/" + name;
    testenv::writeFile(path, script);
    fs::permissions(path, fs::perms::owner_all);
  }
  // The real server with the adapter, the recording component and the test
  // credentials, on free ports.
  void installRealServer() {
    ASSERT_TRUE(testdesk::installRealServer(sandbox, INSTALLATION, installation(), ports, portsEnv));
  }

  void startMonitor() { ASSERT_TRUE(monitor.start({installation() + "/ULVQUIBTessivaneMonitor"}, sandbox / "monitor.out")); }
  // The icon is in the tray host.
  unsigned long waitForIcon() {
    unsigned long icon = 0;
    testproc::eventually([&] { return (icon = desktop.trayIcon(kMonitorClass)) != 0; }, kStartMs);
    return icon;
  }

  std::string logText() const {
    std::string text;
    for (const std::string& line : sandbox.logLines()) text += line + "\n";
    return text;
  }
  size_t countLog(const std::string& part) const {
    size_t count = 0;
    for (const std::string& line : sandbox.logLines()) count += line.find(part) != std::string::npos;
    return count;
  }
  bool waitForLog(const std::string& part, size_t count = 1, int timeoutMs = kStartMs) const {
    return testproc::eventually([&] { return countLog(part) >= count; }, timeoutMs);
  }

  // The processes of this installation's server, with their arguments.
  std::vector<pid_t> serverPids() const { return testproc::processesOf(installation() + "/ULVQUIBTessivane"); }
  static std::string argumentOf(pid_t pid) {
    const std::string cmdline = testenv::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    const size_t end = cmdline.find('\0');
    return end == std::string::npos ? "" : cmdline.substr(end + 1, cmdline.find('\0', end + 1) - end - 1);
  }
  // The one server process once it listens; 0 when none does in time.
  pid_t waitForListeningServer() {
    pid_t found = 0;
    testproc::eventually(
        [&] {
          const std::vector<pid_t> pids = serverPids();
          found = pids.size() == 1 && listening() ? pids[0] : 0;
          return found != 0;
        },
        kStartMs);
    return found;
  }
  bool listening() const { return testenv::anyAcceptsOnLoopback(ports); }
  bool waitForNoServer() {
    return testproc::eventually([&] { return serverPids().empty(); }, kStartMs);
  }

  // A copy-data message with the text to the monitor's window; waits for it to be handled.
  static void sendCopyData(const std::string& text) {
    std::unique_ptr<platform::ChannelWindow> window = platform::ChannelWindow::find(kMonitorChannel);
    ASSERT_NE(window, nullptr);
    platform::WindowMessage message;
    message.kind = platform::MessageKind::CopyData;
    message.data = text.c_str();
    message.size = text.size() + 1;
    ASSERT_TRUE(window->send(message).has_value());
  }
  // The main window serves messages: its icon is shown, so its loop runs.
  bool waitForMainWindow() {
    return waitForIcon() != 0 && platform::ChannelWindow::find(kMonitorChannel) != nullptr;
  }
  // A signed instruction to the monitor's window, as the worker sends it;
  // returns once the window has taken it.
  static void instruct(const char* instruction) { EXPECT_TRUE(sendIPCMsg(kMonitorChannel, instruction)) << instruction; }
  static void postTo(const char* channel, platform::MessageKind kind, uint64_t wParam, int64_t lParam = 0) {
    std::unique_ptr<platform::ChannelWindow> window = platform::ChannelWindow::find(channel);
    ASSERT_NE(window, nullptr) << channel;
    platform::WindowMessage message;
    message.kind = kind;
    message.wParam = wParam;
    message.lParam = lParam;
    ASSERT_TRUE(window->post(message));
  }
  // Opens the menu by a right-click on the icon and chooses an entry by keys.
  void chooseFromMenu(const std::vector<std::string>& keys) {
    const unsigned long icon = waitForIcon();
    ASSERT_NE(icon, 0u);
    ASSERT_TRUE(testproc::eventually([&] { return !desktop.menuShown(kMonitorClass); }, 10000));
    desktop.rightClick(icon);
    ASSERT_TRUE(testproc::eventually([&] { return desktop.menuShown(kMonitorClass); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the menu takes the keyboard once mapped
    std::vector<std::string> args = {"key", "--delay", "100"};
    args.insert(args.end(), keys.begin(), keys.end());
    desktop.xdotool(args);
  }

  testenv::Sandbox sandbox;
  testenv::ScopedEnv noSystemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-system-bus")};
  testdesk::Desktop desktop;
  testdesk::Process monitor;
  int ports[3] = {};
  std::optional<testenv::ScopedEnv> portsEnv;
};

std::string balloon(const char* text) { return std::string("ULVQUIBTessivane ") + text; }

// ---- Keeper ---------------------------------------------------------------------

TEST_F(MonitorDesktop, AServerThatEndsAtOnceRunsEightTimesThenTheKeeperGivesUp) {
  installStandIn(kQuickExitServer);
  startMonitor();
  ASSERT_NE(waitForIcon(), 0u);
  ASSERT_TRUE(waitForLog(kGiveUpLine));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // nothing runs after the give-up
  EXPECT_EQ(testenv::readFile(installation() + "/runs.txt"), "0\n1\n2\n3\n4\n5\n6\n7\n");
  EXPECT_EQ(countLog("Start Tessivane main program"), 8u);
  EXPECT_EQ(countLog("[Keeper] Server: ULVQUIBTessivane ended at once 8 times in a row, last with exit status 0"), 1u);
  const std::vector<std::string> lines = sandbox.logLines();
  size_t lastKeeperLine = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("[Keeper]") != std::string::npos || lines[i].find("Start Tessivane main") != std::string::npos)
      lastKeeperLine = i;
  EXPECT_NE(lines[lastKeeperLine].find(kGiveUpLine), std::string::npos);
  // Each run was told by a start and a stop balloon.
  EXPECT_EQ(desktop.countNotifications(balloon("turned on")), 8u);
  EXPECT_TRUE(
      testproc::eventually([&] { return desktop.countNotifications(balloon("turned off")) == 8; }, kStartMs));
  EXPECT_TRUE(monitor.running());

  EXPECT_EQ(countLog("Start Tessivane main program"), 8u);

  // A Start that the user asks for after the give-up starts anew from 0.
  instruct(TessivaneInstruction_Start);
  ASSERT_TRUE(waitForLog(kGiveUpLine, 2));
  EXPECT_EQ(testenv::readFile(installation() + "/runs.txt"),
            "0\n1\n2\n3\n4\n5\n6\n7\n0\n1\n2\n3\n4\n5\n6\n7\n");
  EXPECT_TRUE(monitor.running());

  // So does a Restart, with the same run of failures and the same give-up.
  instruct(TessivaneInstruction_Restart);
  ASSERT_TRUE(waitForLog(kGiveUpLine, 3));
  std::string threeRuns;
  for (int run = 0; run < 3; ++run) threeRuns += "0\n1\n2\n3\n4\n5\n6\n7\n";
  EXPECT_EQ(testenv::readFile(installation() + "/runs.txt"), threeRuns);
  EXPECT_EQ(desktop.countNotifications(balloon("already restarted")), 1u);
  EXPECT_TRUE(monitor.running());
}

// Exits spread over a long time are no run of failures: a server that ran
// for a minute counts its exit as the first failure again.
TEST_F(MonitorDesktop, OnlyQuickFailuresInARowCountTowardsTheGiveUp) {
  // Its second run lasts 61 seconds, every other run ends at once.
  installStandIn("#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/runs.txt\"\n"
                 "if [ \"$1\" = 1 ] && [ ! -e \"$0.ran\" ]; then touch \"$0.ran\"; sleep 61; fi\n");
  startMonitor();
  ASSERT_NE(waitForIcon(), 0u);
  ASSERT_TRUE(waitForLog(kGiveUpLine, 1, 120000));
  EXPECT_EQ(testenv::readFile(installation() + "/runs.txt"), "0\n1\n1\n2\n3\n4\n5\n6\n7\n");
}

TEST_F(MonitorDesktop, ARealServerKilledWithSigkillRunsAgainWithAttemptOne) {
  installRealServer();
  startMonitor();
  const pid_t first = waitForListeningServer();
  ASSERT_NE(first, 0);
  EXPECT_EQ(argumentOf(first), "0");
  kill(first, SIGKILL);
  pid_t second = 0;
  ASSERT_TRUE(testproc::eventually([&] {
    const std::vector<pid_t> pids = serverPids();
    second = pids.size() == 1 && pids[0] != first ? pids[0] : 0;
    return second != 0;
  }, kStartMs));
  EXPECT_EQ(argumentOf(second), "1");
  EXPECT_EQ(waitForListeningServer(), second);
  EXPECT_TRUE(waitForLog("Detected Tessivane crash"));
}

TEST_F(MonitorDesktop, StopStartAndRestartByInstructionShowTheBalloonsOfTheLanguage) {
  testenv::ScopedEnv japanese("LC_ALL", "ja_JP.UTF-8");
  installRealServer();
  startMonitor();
  const pid_t first = waitForListeningServer();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(waitForMainWindow());
  ASSERT_TRUE(desktop.waitForNotification(balloon("起動している")));

  instruct(TessivaneInstruction_Stop);
  EXPECT_TRUE(waitForNoServer());
  EXPECT_TRUE(desktop.waitForNotification(balloon("停止している")));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(serverPids().empty()) << "a stopped server stays down";

  instruct(TessivaneInstruction_Start);
  const pid_t started = waitForListeningServer();
  ASSERT_NE(started, 0);
  EXPECT_EQ(argumentOf(started), "0");
  EXPECT_TRUE(
      testproc::eventually([&] { return desktop.countNotifications(balloon("起動している")) == 2; }, kStartMs));

  instruct(TessivaneInstruction_Restart);
  EXPECT_TRUE(desktop.waitForNotification(balloon("再起動している")));
  const pid_t restarted = waitForListeningServer();
  ASSERT_NE(restarted, 0);
  EXPECT_NE(restarted, started);
  EXPECT_EQ(argumentOf(restarted), "0");
  // The restart's stop is not told; the restart is told once.
  EXPECT_EQ(desktop.countNotifications(balloon("停止している")), 1u);
  EXPECT_EQ(desktop.countNotifications(balloon("再起動している")), 1u);
  EXPECT_EQ(countLog("Receive COPYDATA message: TessivaneInstruction_Restart"), 1u);
}

TEST_F(MonitorDesktop, SilentModeHidesOnlyTheStartAndStopBalloons) {
  fs::create_directories(sandbox / "appdata/ULVQUIBTessivane");
  testenv::writeFile(sandbox / "appdata/ULVQUIBTessivane/ULVQUIBTessivaneConfig",
                     "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n");
  installRealServer();
  startMonitor();
  ASSERT_NE(waitForListeningServer(), 0);
  ASSERT_TRUE(waitForMainWindow());
  instruct(TessivaneInstruction_Stop);
  ASSERT_TRUE(waitForNoServer()) << logText();
  postTo(kMonitorChannel, platform::MessageKind::Command, 61008);  // English
  ASSERT_TRUE(desktop.waitForNotification("Switch toEnglish"));
  EXPECT_EQ(desktop.countNotifications(balloon("turned on")), 0u);
  EXPECT_EQ(desktop.countNotifications(balloon("turned off")), 0u);
}

// ---- Menu -------------------------------------------------------------------------

TEST_F(MonitorDesktop, MenuByRightClickOffersStopOrStartAsTheServerRuns) {
  installRealServer();
  startMonitor();
  const pid_t first = waitForListeningServer();
  ASSERT_NE(first, 0);

  chooseFromMenu({"Down", "Return"});  // the first entry of a running server: Stop
  ASSERT_TRUE(waitForLog("Click Tessivane Stop"));
  EXPECT_TRUE(waitForNoServer());
  ASSERT_TRUE(desktop.waitForNotification(balloon("turned off")));  // the Keeper saw the exit

  chooseFromMenu({"Down", "Return"});  // the first entry of a stopped server: Start
  ASSERT_TRUE(waitForLog("Click Tessivane Start"));
  EXPECT_NE(waitForListeningServer(), 0);

  chooseFromMenu({"Down", "Down", "Return"});  // Restart
  ASSERT_TRUE(waitForLog("Click Tessivane Restart"));
  EXPECT_TRUE(desktop.waitForNotification(balloon("already restarted")));

  // Down 4: System hint, which turns the balloons off and is stored.
  chooseFromMenu({"Down", "Down", "Down", "Down", "Return"});
  const std::string settings = sandbox / "appdata/ULVQUIBTessivane/ULVQUIBTessivaneConfig";
  EXPECT_TRUE(testproc::eventually(
      [&] { return testenv::readFile(settings).find("silentmode=true") != std::string::npos; }, 10000));

  chooseFromMenu({"Up", "Return"});  // the last entry: Quit
  ASSERT_TRUE(waitForLog("Click MonitorFinal"));
  EXPECT_EQ(monitor.waitExit(kStartMs), 0);
  EXPECT_TRUE(serverPids().empty());
}

// ---- One monitor per user --------------------------------------------------------

TEST_F(MonitorDesktop, ASecondMonitorEndsWithoutASecondIcon) {
  installStandIn(kIdleServer);
  startMonitor();
  ASSERT_NE(waitForIcon(), 0u);
  testdesk::Process second;
  ASSERT_TRUE(second.start({installation() + "/ULVQUIBTessivaneMonitor"}, sandbox / "second.out"));
  EXPECT_EQ(second.waitExit(kStartMs), 0);
  EXPECT_EQ(desktop.visibleWindows(kMonitorClass).size(), 1u);
  EXPECT_TRUE(monitor.running());
}

// Started by the desktop's autostart, the monitor has no terminal: when it
// ends at once because its data folder or its folder of named objects is
// refused, the user learns why and how to fix it from a notification,
// besides its output and the log.
TEST_F(MonitorDesktop, ARefusedFolderEndsTheMonitorWithANotificationThatSaysWhy) {
  const std::string open = sandbox / "open";
  fs::create_directories(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string refused = open + " is open to others; fix with: chmod go-w " + open;
  const struct {
    const char* variable;
    std::string why;
  } cases[] = {
      {"ULVQUIB_APPDATA_DIR", "Data folder: " + refused + "; the product data folder is refused, so the program ends"},
      {"ULVQUIB_RUNTIME_DIR",
       "Runtime folder: " + refused + "; there is no folder for the named objects, so the program ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    testenv::ScopedEnv folder(c.variable, open + "/folder");
    startMonitor();
    EXPECT_EQ(monitor.waitExit(kStartMs), 1);
    EXPECT_TRUE(desktop.waitForNotification(c.why)) << testenv::readFile(sandbox / "monitor.out");
    EXPECT_NE(testenv::readFile(sandbox / "monitor.out").find(c.why), std::string::npos);
    EXPECT_EQ(desktop.trayIcon(kMonitorClass), 0u);
  }
}

// The desktop session sets XDG_RUNTIME_DIR; cron, su or ssh give a shell
// without it. The worker and a second monitor started from such a shell
// still meet the monitor of the session, in the user's folder under
// /run/user (here redirected, and no folder redirected as a whole).
TEST_F(MonitorDesktop, AShellWithoutXdgRuntimeDirMeetsTheMonitorOfTheSession) {
  installRealServer();
  const std::string runUser = sandbox / "run-user";
  const std::string userFolder = runUser + "/" + std::to_string(geteuid());
  fs::create_directories(userFolder);
  fs::permissions(userFolder, fs::perms::owner_all, fs::perm_options::replace);
  testenv::ScopedEnv noRedirection("ULVQUIB_RUNTIME_DIR", std::nullopt);
  testenv::ScopedEnv userRoot("ULVQUIB_USER_RUNTIME_ROOT", runUser);
  {
    testenv::ScopedEnv session("XDG_RUNTIME_DIR", userFolder);
    startMonitor();
    ASSERT_NE(waitForListeningServer(), 0);
    ASSERT_TRUE(waitForMainWindow());
  }

  testenv::ScopedEnv shell("XDG_RUNTIME_DIR", std::nullopt);
  testdesk::Process worker;
  ASSERT_TRUE(worker.start({std::string(INSTALLATION) + "/ULVQUIBTessivaneWorker", "-stop"}, sandbox / "worker.out"));
  EXPECT_EQ(worker.waitExit(kStartMs), 0);
  EXPECT_TRUE(waitForNoServer());
  EXPECT_EQ(countLog("Receive COPYDATA message: TessivaneInstruction_Stop"), 1u);

  testdesk::Process second;
  ASSERT_TRUE(second.start({installation() + "/ULVQUIBTessivaneMonitor"}, sandbox / "second.out"));
  EXPECT_EQ(second.waitExit(kStartMs), 0);
  EXPECT_EQ(desktop.visibleWindows(kMonitorClass).size(), 1u);
  EXPECT_TRUE(monitor.running());
  EXPECT_TRUE(serverPids().empty()) << "no second server";
  EXPECT_EQ(testenv::listFiles(runUser), std::vector<std::string>{std::to_string(geteuid())});
}

TEST_F(MonitorDesktop, AMonitorKilledWithSigkillLeavesNothingThatStopsTheNext) {
  installRealServer();
  startMonitor();
  const pid_t server = waitForListeningServer();
  ASSERT_NE(server, 0);
  monitor.kill(SIGKILL);
  ASSERT_TRUE(testproc::eventually([&] { return desktop.trayIcon(kMonitorClass) == 0; }, 10000));

  startMonitor();
  ASSERT_NE(waitForIcon(), 0u);
  // The server left running from before is ended and started anew.
  ASSERT_TRUE(testproc::eventually([&] { return kill(server, 0) != 0; }, kStartMs));
  const pid_t next = waitForListeningServer();
  EXPECT_NE(next, 0);
  EXPECT_NE(next, server);
  instruct(TessivaneInstruction_Suicide);
  EXPECT_EQ(monitor.waitExit(kStartMs), 0);
  EXPECT_TRUE(waitForNoServer());
}

// ---- The desktop around it ----------------------------------------------------------

TEST_F(MonitorDesktop, TheIconComesBackWhenTheTrayHostIsStartedAgain) {
  installStandIn(kIdleServer);
  startMonitor();
  ASSERT_NE(waitForIcon(), 0u);
  desktop.stopTrayHost();
  ASSERT_TRUE(desktop.startTrayHost());
  EXPECT_NE(waitForIcon(), 0u);
  EXPECT_TRUE(waitForLog("icon embedded again"));
}

// Without a display the monitor cannot show its icon: it ends, and so does
// the watchdog it started, instead of being started again and again.
TEST_F(MonitorDesktop, WithoutADisplayTheMonitorEndsWithItsWatchdogAndSaysWhy) {
  installStandIn(kIdleServer);
  installWorker();
  const struct {
    std::optional<std::string> display;
    const char* why;
  } cases[] = {{":4077", "cannot open the display :4077"}, {std::nullopt, "DISPLAY is not set"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testenv::ScopedEnv noDisplay("DISPLAY", c.display);
    startMonitor();
    EXPECT_EQ(monitor.waitExit(kStartMs), 1);
    EXPECT_EQ(countLog(std::string("Add icon fail, no display: ") + c.why), 1u);
    EXPECT_TRUE(nothingOfTheInstallationStays());
  }
  EXPECT_EQ(countLog("Monitor cannot show its icon: quit"), 2u);
  EXPECT_EQ(countLog("Reset!"), 0u);
}

// ---- What the user meets when the monitor cannot do its job --------------------------

// With the log off, as it is unless asked for, and no terminal: the exit
// status (none while the monitor stays, its icon red), one line on standard
// error and the same line as one desktop notification. In a line, {inst}
// stands for the installation's folder.
struct MonitorFailure {
  const char* name;
  enum Situation { NoDisplaySet, NoXServer, NoServerProgram, ServerEndsAtOnce } situation;
  std::optional<int> status;
  std::string line;
  size_t startBalloons;  // "turned on" balloons before the line
};

void PrintTo(const MonitorFailure& row, std::ostream* out) { *out << row.name; }

const std::string kNoIcon =
    "; the monitor shows its icon on an X display, so it ends. Start it in the desktop session, or run "
    "scripts/run-service without DISPLAY, which serves in the foreground";

const MonitorFailure kMonitorFailures[] = {
    {"NoDisplaySet", MonitorFailure::NoDisplaySet, 1, "Monitor: DISPLAY is not set" + kNoIcon, 0},
    {"NoXServer", MonitorFailure::NoXServer, 1, "Monitor: cannot open the display :4077" + kNoIcon, 0},
    {"NoServerProgram", MonitorFailure::NoServerProgram, std::nullopt,
     "Server: {inst}/ULVQUIBTessivane cannot be started (missing, or not a program), so the monitor stopped "
     "trying after 8 attempts; install the service again with scripts/run-service",
     0},
    {"ServerEndsAtOnce", MonitorFailure::ServerEndsAtOnce, std::nullopt,
     "Server: ULVQUIBTessivane ended at once 8 times in a row, last with exit status 3, so the monitor stopped "
     "restarting it; run {inst}/ULVQUIBTessivane in a terminal to see why",
     8},
};

class MonitorFailing : public MonitorDesktop, public ::testing::WithParamInterface<MonitorFailure> {
 protected:
  std::string expectedLine() const {
    std::string line = GetParam().line;
    const size_t at = line.find("{inst}");
    return at == std::string::npos ? line : line.replace(at, 6, installation());
  }
  // Other programs listen on every address of the server's ports.
  void takeEveryAddress() {
    for (int port : ports)
      for (bool ipv6 : {false, true}) {
        const int fd = testenv::bindLoopbackSocket(ipv6, port);
        ASSERT_GE(fd, 0);
        listeners.push_back(fd);
        ASSERT_EQ(listen(fd, 4), 0);
      }
  }
  void TearDown() override {
    MonitorDesktop::TearDown();
    for (int fd : listeners) close(fd);
  }
  size_t countInOutput(const std::string& line) const {
    std::stringstream output(testenv::readFile(sandbox / "monitor.out"));
    size_t count = 0;
    for (std::string shown; std::getline(output, shown);) count += shown == line;
    return count;
  }

  std::vector<int> listeners;
};

TEST_P(MonitorFailing, SaysWhyInOneLineAndOneNotification) {
  const MonitorFailure& row = GetParam();
  fs::remove(sandbox / "system/ULVQUIBTessivane.ini");
  std::optional<testenv::ScopedEnv> display;
  if (row.situation == MonitorFailure::NoDisplaySet) display.emplace("DISPLAY", std::nullopt);
  if (row.situation == MonitorFailure::NoXServer) display.emplace("DISPLAY", ":4077");
  if (row.situation == MonitorFailure::ServerEndsAtOnce) {
    installRealServer();
    takeEveryAddress();
  }
  startMonitor();
  const std::string line = expectedLine();
  EXPECT_TRUE(desktop.waitForNotification(line, 60000)) << testenv::readFile(sandbox / "monitor.out");
  if (row.status)
    EXPECT_EQ(monitor.waitExit(kStartMs), row.status);
  else
    EXPECT_TRUE(monitor.running());
  EXPECT_EQ(countInOutput(line), 1u) << testenv::readFile(sandbox / "monitor.out");
  EXPECT_EQ(desktop.countNotifications(line), 1u);
  EXPECT_EQ(desktop.countNotifications(balloon("turned on")), row.startBalloons);
  EXPECT_TRUE(sandbox.logLines().empty()) << "the log is off";
}

INSTANTIATE_TEST_SUITE_P(Situations, MonitorFailing, ::testing::ValuesIn(kMonitorFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The X server goes away under a running monitor: it ends its server and
// its watchdog as its Quit does.
TEST_F(MonitorDesktop, ALostDisplayEndsTheMonitorItsServerAndItsWatchdog) {
  installRealServer();
  startMonitor();
  ASSERT_NE(waitForListeningServer(), 0);
  ASSERT_TRUE(waitForMainWindow());
  ASSERT_TRUE(testproc::eventually(
      [] { return platform::ChannelWindow::find("ULVQUIBTessivaneWatchdog") != nullptr; }, kStartMs));
  desktop.stopXServer();
  EXPECT_EQ(monitor.waitExit(kStartMs), 0);
  EXPECT_TRUE(waitForNoServer());
  EXPECT_TRUE(nothingOfTheInstallationStays());
  EXPECT_EQ(countLog("Display lost: quit"), 1u);
  EXPECT_EQ(countLog("Reset!"), 0u);
}

// A notification server that takes calls but never answers holds up neither
// the monitor's loop nor the instructions it is given.
TEST_F(MonitorDesktop, AStoppedNotificationServerHoldsNothingUp) {
  installRealServer();
  startMonitor();
  ASSERT_NE(waitForListeningServer(), 0);
  ASSERT_TRUE(waitForMainWindow());
  ASSERT_TRUE(desktop.waitForNotification(balloon("turned on")));
  desktop.pauseNotifications();
  const std::string worker = installation() + "/ULVQUIBTessivaneWorker";
  for (const char* command : {"-stop", "-start", "-stop", "-start"}) {
    const auto start = std::chrono::steady_clock::now();
    testdesk::Process run;
    ASSERT_TRUE(run.start({worker, command}));
    EXPECT_EQ(run.waitExit(kStartMs), 0) << command;
    // A balloon waits up to 25 s for a stopped notification server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << command;
    if (std::string(command) == "-stop")
      EXPECT_TRUE(waitForNoServer());
    else
      EXPECT_NE(waitForListeningServer(), 0);
  }
  // The menu opens meanwhile: the loop is free.
  chooseFromMenu({"Escape"});
  EXPECT_EQ(countLog(kTooOldLine), 0u);
  desktop.resumeNotifications();
  EXPECT_TRUE(testproc::eventually([&] { return desktop.countNotifications(balloon("turned off")) >= 1; }, kStartMs));
}

TEST_F(MonitorDesktop, ASwitchedOutUserGetsTheServerBackAfterReturning) {
  installRealServer();
  startMonitor();
  const pid_t first = waitForListeningServer();
  ASSERT_NE(first, 0);
  postTo("ULVQUIBMonitor", platform::MessageKind::SessionChange, platform::kSessionLock);
  ASSERT_TRUE(waitForLog("Receive windows lock signal"));
  kill(first, SIGKILL);  // as the server ends itself on a lock
  ASSERT_TRUE(waitForLog("[Keeper] Detect user switch out event, into sleep mode"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(serverPids().empty());
  postTo("ULVQUIBMonitor", platform::MessageKind::SessionChange, platform::kSessionUnlock);
  const pid_t back = waitForListeningServer();
  ASSERT_NE(back, 0);
  EXPECT_EQ(argumentOf(back), "0");  // not counted as a failed attempt
}

}  // namespace

namespace {

// ---- Start-up and what reaches the main window ------------------------------------------

TEST_F(MonitorDesktop, StartUpSweepsTheTrayAndStartsTheWatchdogHiddenOnce) {
  installStandIn(kIdleServer);
  installStandIn(kRecordingProgram, "ULVQUIBTessivaneWorker");
  startMonitor();
  ASSERT_NE(waitForIcon(), 0u);
  const std::string watchdog = installation() + "/ULVQUIBTessivaneWorker.args";
  EXPECT_TRUE(testproc::eventually([&] { return testenv::readFile(watchdog) == "-watchdog\n"; }, kStartMs));
  // The tray host was found and swept; an XEmbed tray has no overflow window.
  EXPECT_EQ(countLog("Get SysPager Error: "), 0u);
  EXPECT_EQ(countLog("Get NotifyIconOverflowWindow Error: 2"), 1u);
  // A double-click on the icon asks for the About box.
  desktop.xdotool({"mousemove", "--window", std::to_string(waitForIcon()), "8", "8", "click", "--repeat", "2",
                   "--delay", "80", "1"});
  EXPECT_TRUE(testproc::eventually(
      [&] { return !desktop.xdotool({"search", "--onlyvisible", "--name", "ULVQUIBTessivane Monitor"}).empty(); },
      10000));
  // The monitor's state file: the settings with their defaults.
  EXPECT_EQ(testenv::readFile(sandbox / "appdata/ULVQUIBTessivane/ULVQUIBTessivaneConfig"),
            "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n");
}

TEST_F(MonitorDesktop, WithoutAWorkerOrATrayHostTheMonitorStillRunsAndItsIconComesLater) {
  installStandIn(kIdleServer);
  desktop.stopTrayHost();
  startMonitor();
  ASSERT_TRUE(waitForLog("Get SysPager Error: 2"));
  ASSERT_TRUE(waitForLog("hideNOWaitCommand: ULVQUIBTessivaneWorker.exe -watchdog"));
  EXPECT_TRUE(waitForLog("Start Tessivane main program"));
  ASSERT_TRUE(desktop.startTrayHost());
  EXPECT_NE(waitForIcon(), 0u);
  EXPECT_TRUE(monitor.running());
}

TEST_F(MonitorDesktop, InstructionsAreMatchedExactlyAndOnlyFreshSignedOnesAreTaken) {
  installRealServer();
  startMonitor();
  ASSERT_NE(waitForListeningServer(), 0);
  ASSERT_NE(waitForIcon(), 0u);

  // Too old: refused, the server keeps running.
  sendCopyData(testmsg::wireText(*testmsg::signedAt(TessivaneInstruction_Stop, getTimeValue() - 10, kMonitorChannel)));
  EXPECT_EQ(countLog("Verify TessivaneMessage fail"), 1u);
  // A name in other case is no instruction.
  sendCopyData(testmsg::freshText("tessivaneinstruction_stop", kMonitorChannel));
  EXPECT_EQ(countLog("Receive unknow instruction: tessivaneinstruction_stop"), 1u);
  EXPECT_EQ(countLog("Receive unknow message: "), 1u);
  // Fresh and signed, but for the server's channel: not the monitor's to act on.
  sendCopyData(testmsg::freshText(TessivaneInstruction_Stop, "ULVQUIBTessivane.exe"));
  EXPECT_EQ(countLog("TessivaneMessage verify fail: Addressed to another channel"), 1u);
  EXPECT_EQ(countLog("Verify TessivaneMessage fail"), 2u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(serverPids().size(), 1u);

  instruct(TessivaneInstruction_Stop);
  ASSERT_TRUE(waitForNoServer());
  instruct(TessivaneInstruction_MonitorStart);  // acts as Start
  EXPECT_NE(waitForListeningServer(), 0);

  // A signed instruction captured and sent again within its time window is
  // taken once.
  const std::string captured = testmsg::freshText(TessivaneInstruction_Start, kMonitorChannel, "TessivaneWorker-1");
  sendCopyData(captured);
  sendCopyData(captured);
  EXPECT_EQ(countLog("Receive COPYDATA message: TessivaneInstruction_Start"), 1u);
  EXPECT_EQ(countLog("TessivaneMessage verify fail: Already taken"), 1u);

  postTo(kMonitorChannel, platform::MessageKind::Close, 0);
  EXPECT_EQ(monitor.waitExit(kStartMs), 0);
  EXPECT_TRUE(waitForNoServer());
}

// Ended by a signal, as the worker's forced stop or a logout ends it, the
// monitor quits as its menu's Quit does: the server and the watchdog go
// with it, and nothing starts them again.
// Its keeper may start the server before the main window serves: a signal
// then must not end it with the server left behind.
TEST_F(MonitorDesktop, TerminationQuitsLikeTheMenusQuit) {
  installRealServer();
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "once its server listens" : "as soon as its server runs");
    startMonitor();
    ASSERT_TRUE(testproc::eventually([&] { return !serverPids().empty(); }, kStartMs));
    if (listening) {
      ASSERT_NE(waitForListeningServer(), 0);
    }
    monitor.kill(SIGTERM);
    EXPECT_EQ(monitor.waitExit(kStartMs), 0);
    EXPECT_TRUE(nothingOfTheInstallationStays());
  }
  EXPECT_EQ(countLog("Reset!"), 0u);
}

// A watchdog that is still starting when the monitor is told to end hears
// the end all the same: one left behind would start the whole system again.
TEST_F(MonitorDesktop, TerminationAtStartUpAlsoEndsTheWatchdogThatIsStillStarting) {
  installRealServer();
  // The watchdog starts listening only a second after the monitor has ended
  // its server on the way out, as on a loaded machine: well within the five
  // seconds the monitor waits for it, and long past the tenth of a second in
  // which an instruction sent at once would still be found held. It is held
  // until the test lets it go, and never goes on without.
  const std::string worker = installation() + "/ULVQUIBTessivaneWorker";
  fs::rename(worker, worker + ".late");
  installStandIn("#!/bin/sh\nfor i in $(seq 600); do [ -e \"$0.go\" ] && exec \"$0.late\" \"$@\"; sleep 0.05; done\n",
                 "ULVQUIBTessivaneWorker");
  startMonitor();
  ASSERT_TRUE(waitForLog("hideNOWaitCommand: ULVQUIBTessivaneWorker.exe -watchdog"));
  ASSERT_TRUE(testproc::eventually([&] { return !serverPids().empty(); }, kStartMs));
  const std::string serverEnded = "kill ULVQUIBTessivane.exe shutdown state";
  const size_t endsBefore = countLog(serverEnded);
  ASSERT_EQ(::kill(monitor.pid(), SIGTERM), 0);  // without waiting for its end, which waits for the watchdog
  ASSERT_TRUE(waitForLog(serverEnded, endsBefore + 1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  testenv::writeFile(worker + ".go", "");
  EXPECT_EQ(monitor.waitExit(kStartMs), 0);
  ASSERT_TRUE(waitForLog("Windows API IPC message channel: ULVQUIBTessivaneWatchdog"));
  EXPECT_TRUE(nothingOfTheInstallationStays());
  EXPECT_EQ(countLog("Reset!"), 0u);
}

TEST_F(MonitorDesktop, TheUpdaterCommandStartsTheUpdaterOrLogsItsAbsence) {
  installStandIn(kIdleServer);
  startMonitor();
  ASSERT_NE(waitForIcon(), 0u);
  const std::string updater = installation() + "/TessivaneUpgrader";
  postTo(kMonitorChannel, platform::MessageKind::Command, 61017);
  ASSERT_TRUE(waitForLog("ShellExecute error:2"));
  EXPECT_EQ(countLog("Check Tessivane: " + updater), 1u);

  installStandIn(kRecordingProgram, "TessivaneUpgrader");
  postTo(kMonitorChannel, platform::MessageKind::Command, 61017);
  ASSERT_TRUE(waitForLog("ShellExecute error:0"));
  EXPECT_TRUE(
      testproc::eventually([&] { return testenv::readFile(updater + ".args") == "-checkupdate\n"; }, kStartMs));
  // The About box and debug mode commands are logged as they arrive.
  postTo(kMonitorChannel, platform::MessageKind::Command, 61004);
  postTo(kMonitorChannel, platform::MessageKind::Command, 61005);
  EXPECT_TRUE(waitForLog("Click ShowMonitorAbout"));
  EXPECT_TRUE(waitForLog("Click startDebugMode"));
  EXPECT_TRUE(monitor.running());
}

// The two settings commands that only a message reaches turn their setting
// and store it; the screenshot one says so in the log.
TEST_F(MonitorDesktop, TheScreenshotAndUpdateCheckCommandsTurnTheirStoredSetting) {
  installStandIn(kIdleServer);
  startMonitor();
  ASSERT_TRUE(waitForMainWindow());
  const std::string settings = sandbox / "appdata/ULVQUIBTessivane/ULVQUIBTessivaneConfig";
  auto settingsAre = [&](const std::string& text) {
    return testproc::eventually([&] { return testenv::readFile(settings) == text; }, kStartMs);
  };
  postTo(kMonitorChannel, platform::MessageKind::Command, 61012);
  EXPECT_TRUE(settingsAre("isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n"));
  EXPECT_EQ(countLog("Click ScreenCutter"), 1u);
  postTo(kMonitorChannel, platform::MessageKind::Command, 61018);
  EXPECT_TRUE(settingsAre("isScreenShot=true\nsilentmode=false\nautocheckupdate=false\n"));
  postTo(kMonitorChannel, platform::MessageKind::Command, 61012);
  postTo(kMonitorChannel, platform::MessageKind::Command, 61018);
  EXPECT_TRUE(settingsAre("isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"));
  EXPECT_EQ(countLog("Click ScreenCutter"), 2u);
}

// A private data folder whose path is too long for the copy path (260
// characters) gives the settings no place: the defaults hold and the
// commands still turn them, but nothing is stored, least of all in a file
// at the root, which is where a path made from the empty folder would lead.
TEST_F(MonitorDesktop, WithoutADataFolderPathTheSettingsKeepTheirDefaultsAndAreStoredNowhere) {
  installStandIn(kIdleServer);
  const std::string data = sandbox / ("long/" + std::string(150, 'd') + "/" + std::string(150, 'e'));
  testenv::ScopedEnv folder("ULVQUIB_APPDATA_DIR", data);
  startMonitor();
  ASSERT_TRUE(waitForMainWindow());
  EXPECT_EQ(countLog("Settings: no product data folder, the defaults hold"), 1u);
  postTo(kMonitorChannel, platform::MessageKind::Command, 61012);
  EXPECT_TRUE(waitForLog("Click ScreenCutter"));
  EXPECT_TRUE(monitor.running());
  EXPECT_FALSE(fs::exists(data + "/ULVQUIBTessivane/ULVQUIBTessivaneConfig"));
  EXPECT_FALSE(fs::exists("/ULVQUIBTessivaneConfig"));
}

}  // namespace
