// The built program ULVQUIBTessivane as a separate process, installed by
// scripts/install with the recording component, on free test ports in a
// sandbox; the tests reach it only over the network (curl), by instruction,
// by signal, through the debug-mode event and by what it leaves on disk.
#include "DebugEvent.h"
#include "Instruction.h"
#include "Message.h"
#include "platform/named_mutex.h"
#include "support/Processes.h"
#include "support/ServerHarness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using servertest::Reply;

namespace {

constexpr const char* kPageOrigin = "https://app.tessivane.localhost";
constexpr const char* kRule = "===============================================================================";

std::string echoParameter() {
  return servertest::parameterOf(
      R"({"FunctionName":"TessivaneEcho","LibDir":"ULV","ComName":"ULVZKQUIBCryptQVXAdapter","minServerVersion":"1.0.0.0"})");
}

// The keys that open a session when the request's id names none.
constexpr const char* kOpeningKeys = R"(,"LibDir":"ULV","ComName":"ULVZKQUIBCryptQVXAdapter","minServerVersion":"1.0.0.0")";

// A request of the session `id`; `more` adds keys (text after a comma).
std::string sessionParameter(const std::string& id, const std::string& function, const std::string& more = "") {
  return servertest::parameterOf(R"({"SessionId":")" + id + R"(","FunctionName":")" + function + "\"" + more + "}");
}
// The component's last error, which the recording component answers with 7.
std::string readParameter(const std::string& id, const std::string& more = "") {
  return sessionParameter(id, "get_lastError", R"(,"TessivaneFunctionIndex":"0")" + more);
}

std::string numberedId(const char* stem, int number) {
  char id[32];
  std::snprintf(id, sizeof id, "%s%04d_SID", stem, number);
  return id;
}

using Values = std::map<std::string, std::string>;

// A socket listening on the loopback address of the family at the port.
class Listener {
 public:
  Listener(bool ipv6, int port) : fd_(testenv::bindLoopbackSocket(ipv6, port)) {
    listening_ = fd_ >= 0 && listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// The server in its sandbox: folders, credentials, ports and log ini; the
// installation that the ctest fixture made with scripts/install.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servertest::installCredentials());
    sandbox.writeIni(sandbox / "system", "Log File=" + sandbox.logDir() + "/log.txt\nLog Level=5\n");
    fs::create_directories(sandbox.logDir());
    for (int32_t& port : ports) port = servertest::freePort();
    portsEnv.emplace("ULVQUIB_PORTS", "port=" + std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
                                          std::to_string(ports[2]));
  }
  void TearDown() override {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> argv = {std::string(SERVER_INSTALLATION) + "/ULVQUIBTessivane"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const std::string output = sandbox / "output.txt";
    pid = fork();
    if (pid == 0) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      execv(args[0], args.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
  }
  // Waits for the start-up to end, with "Success" or "Fail".
  bool started() {
    return testproc::eventually([&] { return countLines("initialization: ") > 0; }, 20000) &&
           countLines("initialization: Success") == 1;
  }
  // Start-up done up to its last line, the watcher included.
  bool running() {
    return started() && testproc::eventually([&] { return countLines(kRule) > 0; }, 5000);
  }

  // Exit code, or -signal when a signal ended it; INT32_MIN when it still runs.
  int waitExit(int timeoutMs = 10000) {
    int status = 0;
    const bool done = testproc::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) return INT32_MIN;
    ended = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  size_t countLines(const std::string& part, const std::string& folder = "") const {
    size_t count = 0;
    for (const std::string& line : linesIn(folder.empty() ? sandbox.logDir() : folder))
      count += line.find(part) != std::string::npos;
    return count;
  }
  static std::vector<std::string> linesIn(const std::string& folder) {
    std::vector<std::string> lines;
    for (const std::string& name : testenv::listFiles(folder)) {
      auto more = testenv::readLines(folder + "/" + name);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  }

  // The first port whose IPv4 daemon runs (another test may hold one of ours).
  int servedPort() const {
    for (int32_t port : ports)
      if (countLines("at 127.0.0.1:" + std::to_string(port) + " launch state: Success")) return port;
    return 0;
  }
  Reply post(const std::string& parameter, const std::vector<std::string>& tls = {"--tlsv1.2"}) const {
    return postTo(servedPort(), parameter, tls);
  }
  static Reply postTo(int port, const std::string& parameter, const std::vector<std::string>& tls,
                      const std::string& origin = kPageOrigin) {
    std::vector<std::string> argv = {"curl", "-sS", "-D", "-", "--max-time", "10", "--cacert",
                                     servertest::rootCertificate("rsa"), "-H", "Origin: " + origin,
                                     "--data", "Parameter=" + parameter};
    argv.insert(argv.end(), tls.begin(), tls.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/");
    return servertest::parseCurlOutput(servertest::runProgram(argv));
  }
  Reply postAs(const std::string& origin, const std::string& parameter) const {
    return postTo(servedPort(), parameter, {"--tlsv1.2"}, origin);
  }
  // The form posts in one run of curl; the decoded values of each reply, in order.
  std::vector<std::map<std::string, std::string>> postAll(const std::vector<std::string>& parameters) const {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "300"};
    for (size_t i = 0; i < parameters.size(); ++i) {
      if (i > 0) argv.push_back("--next");
      argv.insert(argv.end(), {"--tlsv1.2", "--cacert", servertest::rootCertificate("rsa"), "-H",
                               std::string("Origin: ") + kPageOrigin, "-w", "\n", "--data",
                               "Parameter=" + parameters[i], "https://127.0.0.1:" + std::to_string(servedPort()) + "/"});
    }
    std::vector<std::map<std::string, std::string>> replies;
    std::istringstream lines(servertest::runProgram(argv).output);
    for (std::string line; std::getline(lines, line);) {
      Reply reply;
      reply.body = line;
      replies.push_back(reply.values());
    }
    return replies;
  }
  std::string openSession() {
    Reply reply = post(echoParameter());
    EXPECT_EQ(reply.status, 200);
    return reply.values()["SessionID"];
  }

  std::string dataFolder() const { return sandbox / "appdata/ULVQUIBTessivane"; }

  testenv::Sandbox sandbox;
  int32_t ports[kPortCount] = {};
  std::optional<testenv::ScopedEnv> portsEnv;
  pid_t pid = -1;
  bool ended = false;
};

}  // namespace

TEST_F(ServerProcess, AnswersAFormPostOverTls12AndTls13) {
  start();
  ASSERT_TRUE(started());
  for (const char* version : {"1.2", "1.3"}) {
    const Reply reply = post(echoParameter(), {std::string("--tlsv") + version, "--tls-max", version});
    EXPECT_EQ(reply.curlExit, 0) << version;
    EXPECT_EQ(reply.status, 200) << version;
    EXPECT_TRUE(reply.hasHeader("X-XSS-Protection")) << version;
    auto values = reply.values();
    EXPECT_EQ(values["SessionID"].size(), 12u) << version;
    EXPECT_EQ(values["ServerVersion"], "1.0.23.0510") << version;
    EXPECT_EQ(values["LibVersion"], "1,0,20,1127") << version;
    EXPECT_EQ(values["result"], "0") << version;

    // The session's adapter reaches the recording component.
    const std::string next = R"({"SessionId":")" + values["SessionID"] +
                             R"(","FunctionName":"get_lastError","TessivaneFunctionIndex":"0"})";
    EXPECT_EQ(post(servertest::parameterOf(next)).values(), (std::map<std::string, std::string>{{"result", "7"}}))
        << version;
  }
}

// ---- Stopping ------------------------------------------------------------------

enum class StopBy { Suicide, Terminate, Interrupt };

void PrintTo(StopBy way, std::ostream* out) {
  *out << (way == StopBy::Suicide ? "Suicide" : way == StopBy::Terminate ? "SIGTERM" : "SIGINT");
}

class ServerStop : public ServerProcess, public ::testing::WithParamInterface<StopBy> {};

TEST_P(ServerStop, ReleasesTheSessionsDeletesTheTopLevelAdaptersAndEndsWithZero) {
  start({"0"});
  ASSERT_TRUE(running());
  ASSERT_FALSE(openSession().empty());
  ASSERT_FALSE(openSession().empty());
  ASSERT_EQ(testenv::listFiles(dataFolder() + "/Tempfile/Session_1").size(), 1u);
  for (const char* name : {"top.so", ".hidden.so", "keep.txt", "sub/inner.so"}) {
    fs::create_directories(fs::path(dataFolder() + "/" + name).parent_path());
    testenv::writeFile(dataFolder() + "/" + name, "x");
  }

  switch (GetParam()) {
    case StopBy::Suicide:
      EXPECT_TRUE(sendIPCMsg("ULVQUIBTessivane.exe", TessivaneInstruction_Suicide));
      break;
    case StopBy::Terminate: kill(pid, SIGTERM); break;
    case StopBy::Interrupt: kill(pid, SIGINT); break;
  }
  EXPECT_EQ(waitExit(), 0);

  EXPECT_EQ(countLines("Release session index: "), 2u);
  EXPECT_EQ(countLines("[TessivaneFinal] Ready to suicide"), 1u);
  for (int slot : {0, 1})
    EXPECT_TRUE(testenv::listFiles(dataFolder() + "/Tempfile/Session_" + std::to_string(slot)).empty()) << slot;
  for (const char* gone : {"top.so", ".hidden.so"}) EXPECT_FALSE(fs::exists(dataFolder() + "/" + gone)) << gone;
  for (const char* kept : {"keep.txt", "sub/inner.so"}) EXPECT_TRUE(fs::exists(dataFolder() + "/" + kept)) << kept;
  EXPECT_EQ(countLines("Detected Tessivane crash"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerStop, ::testing::Values(StopBy::Suicide, StopBy::Terminate, StopBy::Interrupt),
                         [](const auto& info) {
                           switch (info.param) {
                             case StopBy::Suicide: return std::string("Suicide");
                             case StopBy::Terminate: return std::string("Terminate");
                             default: return std::string("Interrupt");
                           }
                         });

TEST_F(ServerProcess, ARestartAttemptIsNotedAsACrash) {
  start({"3"});
  ASSERT_TRUE(running());
  EXPECT_EQ(countLines("[Warning] Detected Tessivane crash"), 1u);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
}

// ---- Ports -------------------------------------------------------------------------

TEST_F(ServerProcess, SkipsPortsInUseAndServesOnTheOthers) {
  Listener v4(false, ports[0]), v6(true, ports[0]);
  ASSERT_TRUE(v4.listening() && v6.listening());
  start();
  ASSERT_TRUE(started());
  EXPECT_EQ(countLines("Detect port " + std::to_string(ports[0]) + " state: In use, try next port"), 2u);
  EXPECT_EQ(postTo(ports[1], echoParameter(), {}).status, 200);
}

TEST_F(ServerProcess, AllSixTakenEndsTheStartWithZero) {
  std::vector<std::unique_ptr<Listener>> taken;
  for (int32_t port : ports)
    for (bool ipv6 : {false, true}) {
      taken.push_back(std::make_unique<Listener>(ipv6, port));
      ASSERT_TRUE(taken.back()->listening());
    }
  start();
  EXPECT_EQ(waitExit(20000), 0);
  EXPECT_EQ(countLines("In use, try next port"), 6u);
  EXPECT_EQ(countLines("[Warning] ULVQUIBTessivane initialization: Fail"), 1u);
  EXPECT_EQ(countLines("initialization: Success"), 0u);
}

// ---- Crash dumps -----------------------------------------------------------------------

struct CrashCase {
  const char* name;
  std::vector<std::string> before;  // dumps already in the folder
  std::vector<std::string> kept;    // of those, the ones still there afterwards
};

void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.name; }

class ServerCrash : public ServerProcess, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ServerCrash, LeavesOneDumpAndKeepsAtMostThree) {
  const std::string dumps = sandbox / "dump";
  for (const std::string& name : GetParam().before) testenv::writeFile(dumps + "/" + name, "old");
  testenv::ScopedEnv crash("ULVQUIB_TEST_CRASH", std::to_string(SIGSEGV));
  start();
  EXPECT_EQ(waitExit(20000), -SIGSEGV);

  std::vector<std::string> fresh;
  for (const std::string& name : testenv::listFiles(dumps)) {
    if (std::find(GetParam().before.begin(), GetParam().before.end(), name) != GetParam().before.end()) continue;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(ULVQUIBTessivane\d{10}\.dmp)"))) << name;
    fresh.push_back(name);
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(testenv::readLines(dumps + "/" + fresh[0]).at(0), "ULVQUIB crash dump 1");
  EXPECT_EQ(testenv::readLines(dumps + "/" + fresh[0]).at(4), "signal: " + std::to_string(SIGSEGV));
  std::vector<std::string> expected = GetParam().kept;
  expected.push_back(fresh[0]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testenv::listFiles(dumps), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ServerCrash,
    ::testing::Values(CrashCase{"Empty", {}, {}},
                      CrashCase{"ThreeOlder",
                                {"ULVQUIBTessivane1000000002.dmp", "ULVQUIBTessivane1000000001.dmp",
                                 "ULVQUIBTessivane1000000003.dmp"},
                                {"ULVQUIBTessivane1000000002.dmp", "ULVQUIBTessivane1000000003.dmp"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Debug mode ----------------------------------------------------------------------------

TEST_F(ServerProcess, EachDebugModePulseSwitchesLoggingAndSwitchingOnReadsTheIniAnew) {
  ASSERT_TRUE(initDebugStatusUpdateEvent());
  start();
  ASSERT_TRUE(running());
  ASSERT_EQ(countLines("debugStatusUpdateEvent init failed"), 0u);

  // The adapter keeps a log set-up of its own; the switch is the server's.
  const std::string serverTag = "[ULVQUIBTessivane]";
  pulseDebugStatusUpdateEvent();
  ASSERT_TRUE(testproc::eventually([&] { return countLines("Log state: Disable") == 1; }));
  const size_t linesWhileOff = countLines(serverTag);
  EXPECT_FALSE(openSession().empty());
  EXPECT_EQ(countLines(serverTag), linesWhileOff);

  // Switched on again, the server follows the ini's new log file.
  const std::string newLogs = sandbox / "logs2";
  fs::create_directories(newLogs);
  sandbox.writeIni(sandbox / "system", "Log File=" + newLogs + "/log.txt\nLog Level=5\n");
  pulseDebugStatusUpdateEvent();
  ASSERT_TRUE(testproc::eventually([&] { return countLines("Log state: Enable", newLogs) == 1; }));
  EXPECT_FALSE(openSession().empty());
  EXPECT_GE(countLines("Generate new session id", newLogs), 1u);

  const size_t serverLinesWhileOn = countLines(serverTag, newLogs);
  pulseDebugStatusUpdateEvent();
  EXPECT_TRUE(testproc::eventually([&] { return countLines("Log state: Disable", newLogs) == 1; }));
  EXPECT_FALSE(openSession().empty());
  EXPECT_EQ(countLines(serverTag, newLogs), countLines("Log state: Disable", newLogs) + serverLinesWhileOn);
  EXPECT_EQ(countLines(serverTag), linesWhileOff);
  closeDebugStatusUpdateEvent();
}

// ---- Sessions and pages -----------------------------------------------------------------------

// Another page that learns a session's id, or sends an id holding a short id
// that a page chose, reaches no session but its own.
TEST_F(ServerProcess, ASessionAnswersOnlyThePageThatOpenedIt) {
  start();
  ASSERT_TRUE(started());
  const std::string id = openSession();
  ASSERT_EQ(id.size(), 12u);
  ASSERT_EQ(post(sessionParameter("_SID", "TessivaneEcho", kOpeningKeys)).values()["result"], "0");
  const Values component{{"result", "7"}};
  const std::string sentIds[] = {id, "x" + id + "x", "GUESSED1_SID"};

  for (const std::string& sent : sentIds) EXPECT_EQ(post(readParameter(sent)).values(), component) << sent;

  for (const char* origin : {"https://evil.example", "http://127.0.0.1:8080"})
    for (const std::string& sent : sentIds)
      EXPECT_EQ(postAs(origin, readParameter(sent)).values(), (Values{{"result", "61009"}})) << origin << " " << sent;
  for (const std::string& sent : sentIds)
    EXPECT_EQ(postAs("https://evil.example", readParameter(sent, kOpeningKeys)).values(), (Values{{"result", "61908"}}))
        << sent;

  // The page's sessions are still there and still its own.
  EXPECT_EQ(post(readParameter(id)).values(), component);
  EXPECT_EQ(post(readParameter("_SID")).values(), component);
}

// With all 32 slots in use, openings from a refused origin evict nobody.
TEST_F(ServerProcess, RefusedOpeningsLeaveAFullTableAsItWas) {
  start();
  ASSERT_TRUE(started());
  std::vector<std::string> opening, reading;
  for (int i = 0; i < 32; ++i) {
    opening.push_back(sessionParameter(numberedId("FULL", i), "TessivaneEcho", kOpeningKeys));
    reading.push_back(readParameter(numberedId("FULL", i)));
  }
  const auto opened = postAll(opening);
  ASSERT_EQ(opened.size(), 32u);
  for (const Values& reply : opened) ASSERT_EQ(reply.at("result"), "0");

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(postAs("https://evil.example", echoParameter()).values(), (Values{{"result", "61908"}}));

  const auto answers = postAll(reading);
  ASSERT_EQ(answers.size(), 32u);
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], (Values{{"result", "7"}})) << numberedId("FULL", static_cast<int>(i));
}

namespace {

size_t descriptorsOf(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    count += !entry.path().empty();
  return count;
}

}  // namespace

// Each session's component sets its logging up anew; with logging off that
// reopens the log's lock, which must not cost a descriptor per session.
TEST_F(ServerProcess, OpeningAndReleasingSessionsLeavesTheDescriptorsAsTheyWere) {
  // The signing component itself, registered under the installed class id.
  const std::string comDir = sandbox / "com";
  fs::create_directories(comDir);
  for (const auto& entry : fs::directory_iterator(std::string(SERVER_INSTALLATION) + "/com"))
    if (entry.path().extension() == ".reg")
      testenv::writeFile(comDir + "/" + entry.path().filename().string(), COMPONENT_LIB "\n");
  testenv::ScopedEnv component("ULVQUIB_COM_DIR", comDir);
  start();
  ASSERT_TRUE(started());
  // The server's log stays on; the component and the adapters find logging off.
  fs::remove(sandbox / "system/ULVQUIBTessivane.ini");
  auto cycles = [](const char* stem, int count) {
    std::vector<std::string> parameters;
    for (int i = 0; i < count; ++i) {
      parameters.push_back(sessionParameter(numberedId(stem, i), "TessivaneEcho", kOpeningKeys));
      parameters.push_back(sessionParameter(numberedId(stem, i), "TessivaneRelease"));
    }
    return parameters;
  };
  ASSERT_EQ(postAll(cycles("WARM", 2)).size(), 4u);
  const size_t opened = countLines("Verify adapter version: Pass");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t before = descriptorsOf(pid);
  ASSERT_GT(before, 0u);

  const auto replies = postAll(cycles("MANY", 300));
  ASSERT_EQ(replies.size(), 600u);
  for (size_t i = 0; i < replies.size(); i += 2) ASSERT_EQ(replies[i].at("result"), "0") << i;
  EXPECT_EQ(countLines("Verify adapter version: Pass"), opened + 300);
  testproc::eventually([&] { return descriptorsOf(pid) <= before; });
  EXPECT_EQ(descriptorsOf(pid), before);
}

// Another user's program can hold the machine-wide log lock for as long as
// it likes; requests go on, and their lines still reach the log.
TEST_F(ServerProcess, ALogLockHeldByAnotherProgramDoesNotHoldUpRequests) {
  start();
  ASSERT_TRUE(started());
  const std::string lockFile = platform::machineMutexPath("Global\\ZKLog");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(lockFile.c_str(), O_RDWR);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const char held = fd >= 0 && fcntl(fd, F_OFD_SETLKW, &whole) == 0 ? 1 : 0;
    (void)!write(ready[1], &held, 1);
    sleep(60);
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  close(ready[1]);
  char held = 0;
  const bool holding = read(ready[0], &held, 1) == 1 && held == 1;
  close(ready[0]);
  const size_t linesBefore = countLines("Generate new session id");

  const Reply reply = holding ? post(echoParameter()) : Reply{};
  const bool stillHolding = waitpid(holder, nullptr, WNOHANG) == 0;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(holding);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.values()["result"], "0");
  EXPECT_TRUE(stillHolding);
  EXPECT_EQ(countLines("Generate new session id"), linesBefore + 1);
}
