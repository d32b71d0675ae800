// The installed server and monitor against what another local user (uid
// 65534) prepared for them in the shared /tmp: an ini that would switch their
// logging on, log files under the names they would write, a link in place of
// the log file, the folder of named objects taken before them; and a page
// whose texts hold line breaks.
//
// A case that plants files in /tmp runs this suite again, as its only test,
// in private mount and process namespaces (unshare): it gets a /tmp of its
// own, and the programs it starts see only each other, so that nothing
// planted or started here reaches the machine's /tmp or another program of
// the user. It needs root (namespaces, files of another owner).
#include "Instruction.h"
#include "Message.h"

#include <gtest/gtest.h>

#include "support/Desktop.h"
#include "support/JsonText.h"
#include "support/Loopback.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kStartMs = 30000;
constexpr uid_t kOtherUser = 65534;
constexpr const char* kInside = "ULVQUIB_TEST_PRIVATE_TMP";

const std::regex kLineHead(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} .{0,7} \[\d{5}-\d{5}\] )");

std::string today() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// Mounts an empty /tmp over the machine's. The build tree may itself lie
// below /tmp, as a clone of the sources in a temporary folder does: its top
// folder there is bound back into the private /tmp, so that the installation
// and the credentials stay reachable. Empty when it worked, else why not.
std::string mountPrivateTmp() {
  const int machineTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (machineTmp < 0) return std::string("open /tmp: ") + std::strerror(errno);
  const struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{machineTmp};
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return std::string("mount tmpfs on /tmp: ") + std::strerror(errno);
  const fs::path below = fs::read_symlink("/proc/self/exe").lexically_relative("/tmp");
  if (!below.empty() && *below.begin() != "..") {
    const std::string top = below.begin()->string();
    const std::string source = "/proc/self/fd/" + std::to_string(machineTmp) + "/" + top;
    fs::create_directory("/tmp/" + top);
    if (mount(source.c_str(), ("/tmp/" + top).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return "bind the build tree back into /tmp: " + std::string(std::strerror(errno));
  }
  return {};
}

// Runs `body` in a private /tmp and process table: here when this process is
// already the one started for it, else by starting this test again inside
// new namespaces and taking its result.
void inPrivateTmp(const std::function<void()>& body) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and for files of another user";
  if (std::getenv(kInside)) {
    ASSERT_EQ(getpid(), 1) << "not in a process namespace of its own";
    const std::string failure = mountPrivateTmp();
    ASSERT_EQ(failure, "");
    body();
    return;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe");
  testenv::TempDir scratch;
  testenv::ScopedEnv inside(kInside, "1");
  testdesk::Process run;
  ASSERT_TRUE(run.start({"unshare", "--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private", self,
                         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                        scratch / "output.txt"));
  const std::optional<int> exitCode = run.waitExit(240000);
  const std::string output = testenv::readFile(scratch / "output.txt");
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << output;
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A file of the other user, open to all, as a hostile user leaves it in /tmp.
void plant(const std::string& path, const std::string& text) {
  testenv::writeFile(path, text);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
}

// A sandbox with the installed programs (the real server, the adapter, the
// recording component, the test credentials) on free ports, and logging
// switched on, when asked, through an ini in the sandbox's system folder.
class Installation {
 public:
  Installation() : ready(testdesk::installRealServer(sandbox, INSTALLATION, folder(), ports, portsEnv)) {}
  void logTo(const std::string& keys) const {
    fs::create_directories(sandbox.logDir());
    sandbox.writeIni(sandbox / "system", keys);
  }

  std::string folder() const { return sandbox / "installation"; }
  std::string program(const char* name) const { return folder() + "/" + name; }
  bool startServer() { return server.start({program("ULVQUIBTessivane")}, output("server")); }
  bool startMonitor() { return monitor.start({program("ULVQUIBTessivaneMonitor")}, output("monitor")); }
  std::string output(const std::string& name) const { return sandbox / (name + ".out"); }
  bool waitForListening() const {
    return testproc::eventually([&] { return testenv::anyAcceptsOnLoopback(ports); }, kStartMs);
  }
  std::vector<pid_t> serverPids() const { return testproc::processesOf(program("ULVQUIBTessivane")); }

  size_t countLog(const std::string& part) const {
    size_t count = 0;
    for (const std::string& line : sandbox.logLines()) count += line.find(part) != std::string::npos;
    return count;
  }
  bool waitForLog(const std::string& part) const {
    return testproc::eventually([&] { return countLog(part) > 0; }, kStartMs);
  }

  // A request as a page sends it, to the first port that answers.
  std::string post(const std::string& json) const {
    const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
    for (int port : ports) {
      if (!testenv::acceptsOnLoopback(port)) continue;
      return testdesk::outputOf({"curl", "-sS", "--max-time", "20", "--cacert",
                                 std::string(credentials) + "/tls/root-rsa.crt", "-H",
                                 "Origin: https://app.tessivane.localhost", "--data",
                                 "Parameter=" + testenv::parameterOf(json),
                                 "https://127.0.0.1:" + std::to_string(port) + "/"},
                                sandbox / "curl.out");
    }
    return {};
  }

  testenv::Sandbox sandbox;
  int ports[3] = {};
  std::optional<testenv::ScopedEnv> portsEnv;
  bool ready;
  testenv::ScopedEnv noSystemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-system-bus")};
  testdesk::Process server;
  testdesk::Process monitor;
};

bool desktopReady(testdesk::Desktop& desktop, const testenv::Sandbox& sandbox) {
  if (!testdesk::desktopToolsInstalled()) return false;
  fs::create_directories(sandbox / "desktop-run");
  return desktop.start(sandbox / "desktop-run");
}

}  // namespace

// The ini another user put in /tmp under the name that the bare-name search
// looks for would switch the log on, into a file of theirs: neither the server
// nor the monitor reads it, and nothing is written into /tmp.
TEST(ForeignFiles, AnIniAndLogFilesPlantedInTmpLeaveTheServersAndMonitorsLoggingOff) {
  inPrivateTmp([] {
    const std::string planted = "/tmp/planted_" + today() + ".log";
    const std::string defaultLog = "/tmp/ZKLog_" + today() + ".log";
    plant("/tmp/ULVQUIBTessivane.ini", "[ULVQUIBTessivane]\nLog File=/tmp/planted.log\nLog Level=5\n");
    plant(planted, "");
    plant(defaultLog, "");
    const std::vector<std::string> before = testenv::listFiles("/tmp");

    Installation installation;
    if (!installation.ready) GTEST_SKIP() << "no test credentials (run through ctest)";
    testdesk::Desktop desktop;
    if (!desktopReady(desktop, installation.sandbox)) GTEST_SKIP() << "no desktop tools";
    ASSERT_TRUE(installation.startMonitor());
    ASSERT_TRUE(installation.waitForListening()) << testenv::readFile(installation.output("monitor"));
    // The watchdog that the monitor started has searched as well by now.
    ASSERT_TRUE(testproc::eventually(
        [&] { return !testproc::processesOf(installation.program("ULVQUIBTessivaneWorker")).empty(); }, kStartMs));

    EXPECT_EQ(testenv::readFile(planted), "");
    EXPECT_EQ(testenv::readFile(defaultLog), "");
    // Besides the sandbox, the X server's socket folder and lock and the session bus.
    std::vector<std::string> after = testenv::listFiles("/tmp");
    after.erase(std::remove_if(after.begin(), after.end(),
                               [](const std::string& name) {
                                 return name.rfind(".X", 0) == 0 || name.rfind("ulvquib-test-", 0) == 0 || name.rfind("dbus-", 0) == 0;
                               }),
                after.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(testenv::readFile(installation.output("monitor")).find("ZKLog"), std::string::npos)
        << "the monitor took the ini and then refused its log file";
  });
}

// The user's own ini points the log into /tmp (the default place), where a
// link to a file of the user's lies under the dated name.
TEST(ForeignFiles, ALinkInPlaceOfTheLogFileIsNotFollowedAndTheRefusalIsSaidOnce) {
  inPrivateTmp([] {
    Installation installation;
    if (!installation.ready) GTEST_SKIP() << "no test credentials (run through ctest)";
    const std::string victim = installation.sandbox / "home/notes.txt";
    testenv::writeFile(victim, "mine\n");
    const std::string link = "/tmp/ZKLog_" + today() + ".log";
    // Of the user's own: a link of another owner in a sticky folder is one
    // that the kernel may already refuse to follow (protected_symlinks), and
    // the writer must not depend on that setting.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    installation.logTo("Log Level=5\n");  // no "Log File": the default in /tmp

    ASSERT_TRUE(installation.startServer());
    ASSERT_TRUE(installation.waitForListening()) << testenv::readFile(installation.output("server"));
    EXPECT_EQ(testenv::readFile(victim), "mine\n");
    const std::string said = testenv::readFile(installation.output("server"));
    EXPECT_NE(said.find(link + " is a link"), std::string::npos) << said;
    EXPECT_EQ(said.find(" is a link"), said.rfind(" is a link")) << "said once: " << said;
  });
}

// A page's function name with a line break in it, meant to forge a line.
TEST(ForeignFiles, ARequestWhoseFunctionNameHoldsALineBreakGivesNoLineOfItsOwn) {
  Installation installation;
  if (!installation.ready) GTEST_SKIP() << "no test credentials (run through ctest)";
  installation.logTo("Log File=" + installation.sandbox.logDir() + "/log.txt\nLog Level=5\n");
  ASSERT_TRUE(installation.startServer());
  ASSERT_TRUE(installation.waitForListening());
  installation.post(testenv::jsonObject({{"FunctionName", "x\ntouch /tmp/owned; #\r\t"},
                                         {"LibDir", "ULV"},
                                         {"ComName", "ULVZKQUIBCryptQVXAdapter"},
                                         {"minServerVersion", "1.0.0.0"}}));
  ASSERT_TRUE(installation.waitForLog("x\\ntouch /tmp/owned; #\\r\\t"));
  for (const std::string& line : installation.sandbox.logLines())
    EXPECT_TRUE(std::regex_search(line, kLineHead)) << "a line of its own: " << line;
}

namespace {

// `act` done by the other user, in a child that has taken their ids.
bool asOtherUser(const std::function<bool()>& act) {
  testproc::Child other([&] {
    const bool done = setgroups(0, nullptr) == 0 && setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                      setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && act();
    _exit(done ? 0 : 1);
  });
  return other.exitCode() == 0;
}

}  // namespace

// Without a folder of the user under /run/user, the programs meet in the
// private folder in the home's cache. Another user who made
// /tmp/ULVQUIB-<uid> before them, open to all, and removes it while they
// run, splits nothing: the watchdog resets nothing, and a -stop from a new
// process reaches the monitor.
TEST(ForeignFiles, AnotherUsersRuntimeFolderInTmpNeitherSplitsNorResetsThePrograms) {
  inPrivateTmp([] {
    const std::string taken = "/tmp/ULVQUIB-" + std::to_string(geteuid());
    ASSERT_TRUE(asOtherUser([&] { return mkdir(taken.c_str(), 0777) == 0 && chmod(taken.c_str(), 0777) == 0; }));

    Installation installation;
    if (!installation.ready) GTEST_SKIP() << "no test credentials (run through ctest)";
    installation.logTo("Log File=" + installation.sandbox.logDir() + "/log.txt\nLog Level=5\n");
    testdesk::Desktop desktop;
    if (!desktopReady(desktop, installation.sandbox)) GTEST_SKIP() << "no desktop tools";
    testenv::ScopedEnv runtime("ULVQUIB_RUNTIME_DIR", std::nullopt);
    testenv::ScopedEnv noUserRuntime("ULVQUIB_USER_RUNTIME_ROOT", installation.sandbox / "no-run-user");
    ASSERT_TRUE(installation.startMonitor());
    ASSERT_TRUE(installation.waitForListening()) << testenv::readFile(installation.output("monitor"));
    ASSERT_TRUE(installation.waitForLog("Windows API IPC message channel: ULVQUIBTessivaneWatchdog"));

    ASSERT_TRUE(asOtherUser([&] { return rmdir(taken.c_str()) == 0; }));
    const auto removed = std::chrono::steady_clock::now();
    testdesk::Process stop;
    ASSERT_TRUE(stop.start({installation.program("ULVQUIBTessivaneWorker"), "-stop"}, installation.output("stop")));
    EXPECT_EQ(stop.waitExit(kStartMs), 0) << testenv::readFile(installation.output("stop"));
    EXPECT_TRUE(testproc::eventually([&] { return installation.serverPids().empty(); }, kStartMs));
    EXPECT_EQ(installation.countLog("Receive COPYDATA message: TessivaneInstruction_Stop"), 1u);
    // The watchdog looks for the monitor once a second: it has looked since.
    std::this_thread::sleep_until(removed + std::chrono::milliseconds(1500));
    EXPECT_EQ(installation.countLog("Monitor is NOT alive"), 0u);
    EXPECT_EQ(testproc::processesOf(installation.program("ULVQUIBTessivaneMonitor")),
              std::vector<pid_t>{installation.monitor.pid()});
    EXPECT_FALSE(fs::exists(taken)) << "nothing of ours in /tmp";
    EXPECT_TRUE(fs::is_directory(installation.sandbox / "home/.cache/ULVQUIB/run"));
  });
}

namespace {

// The worker, the monitor and the server each end at once with 1 and say
// `why`.
void expectEveryProgramEndsSaying(const Installation& installation, const std::string& why) {
  // The monitor, which has no terminal here, tells the desktop too: never the
  // desktop of the user who runs the tests.
  testenv::ScopedEnv noSessionBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (installation.sandbox / "no-session-bus"));
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } programs[] = {
      {"worker", {installation.program("ULVQUIBTessivaneWorker"), "-allstop"}},
      {"monitor", {installation.program("ULVQUIBTessivaneMonitor")}},
      {"server", {installation.program("ULVQUIBTessivane")}},
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    testdesk::Process run;
    ASSERT_TRUE(run.start(program.argv, installation.output(program.name)));
    EXPECT_EQ(run.waitExit(kStartMs), 1);
    EXPECT_NE(testenv::readFile(installation.output(program.name)).find(why), std::string::npos)
        << testenv::readFile(installation.output(program.name));
  }
}

}  // namespace

// Another user put their link where the user's cache would be: no program
// makes anything in their folder or runs without a folder of named objects;
// each ends at once and says why. In a /tmp of its own, where a program that
// fell back to /tmp would leave its folder.
TEST(ForeignFiles, NoProgramRunsWithoutAFolderOfNamedObjects) {
  inPrivateTmp([] {
    Installation installation;
    if (!installation.ready) GTEST_SKIP() << "no test credentials (run through ctest)";
    const std::string theirs = installation.sandbox / "theirs";
    const std::string cache = installation.sandbox / "home/.cache";
    ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    fs::remove_all(cache);
    ASSERT_EQ(symlink(theirs.c_str(), cache.c_str()), 0);
    ASSERT_EQ(lchown(cache.c_str(), kOtherUser, kOtherUser), 0);
    testenv::ScopedEnv runtime("ULVQUIB_RUNTIME_DIR", std::nullopt);
    testenv::ScopedEnv noUserRuntime("ULVQUIB_USER_RUNTIME_ROOT", installation.sandbox / "no-run-user");
    const std::string why = "Runtime folder: " + cache + " is a link of user 65534; there is no folder for the "
                            "named objects, so the program ends";
    expectEveryProgramEndsSaying(installation, why);
    EXPECT_TRUE(fs::is_empty(theirs)) << "nothing of ours in the other user's folder";
    EXPECT_FALSE(fs::exists("/tmp/ULVQUIB-" + std::to_string(geteuid())));
  });
}

// The product data folder redirected into a sticky folder of another user,
// who could swap what the server loads from it: no program runs with it.
// Each ends at once with 1 and says why, and makes nothing in it.
TEST(ForeignFiles, NoProgramRunsWithADataFolderAnotherUserCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  Installation installation;
  if (!installation.ready) GTEST_SKIP() << "no test credentials (run through ctest)";
  const std::string theirs = installation.sandbox / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 01777), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  testenv::ScopedEnv data("ULVQUIB_APPDATA_DIR", theirs);
  const std::string why =
      "Data folder: " + theirs + " belongs to user 65534; the product data folder is refused, so the program ends";
  expectEveryProgramEndsSaying(installation, why);
  EXPECT_TRUE(fs::is_empty(theirs)) << "nothing of ours in the other user's folder";
}
