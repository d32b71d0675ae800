// The built program ULVQUIBTessivane as a separate process, installed by
// scripts/install with the recording component, on free test ports in a
// sandbox; the tests reach it only over the network (curl, a streaming TLS
// client, idle connections, another user), by instruction, by signal, through
// the debug-mode event, its lock files and by what it leaves on disk or in
// /proc.
#include "DebugEvent.h"
#include "Instruction.h"
#include "Message.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "support/FolderSwapper.h"
#include "support/Processes.h"
#include "Tool.h"
#include "platform/wide.h"
#include "support/ServerHarness.h"
#include "support/TlsHandshake.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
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
      if (descriptorLimit > 0) {
        const rlimit descriptors{descriptorLimit, descriptorLimit};
        setrlimit(RLIMIT_NOFILE, &descriptors);
      }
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

  // The signing component itself in place of the recording one, registered
  // under the installed class id.
  void useSigningComponent() {
    const std::string comDir = sandbox / "com";
    fs::create_directories(comDir);
    for (const auto& entry : fs::directory_iterator(std::string(SERVER_INSTALLATION) + "/com"))
      if (entry.path().extension() == ".reg")
        testenv::writeFile(comDir + "/" + entry.path().filename().string(), COMPONENT_LIB "\n");
    componentEnv.emplace("ULVQUIB_COM_DIR", comDir);
  }

  // The descriptors the server has open now.
  size_t openDescriptors() const {
    std::error_code ec;
    size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
         it.increment(ec))
      ++count;
    return count;
  }
  // The server's peak resident memory (VmHWM) in KiB; 0 when unknown.
  size_t peakMemoryKiB() const {
    for (const std::string& line : testenv::readLines("/proc/" + std::to_string(pid) + "/status"))
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }

  testenv::Sandbox sandbox;
  int32_t ports[kPortCount] = {};
  std::optional<testenv::ScopedEnv> portsEnv;
  std::optional<testenv::ScopedEnv> componentEnv;
  pid_t pid = -1;
  bool ended = false;
  rlim_t descriptorLimit = 0;  // soft and hard limit of the server's descriptors; 0: as inherited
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

// ---- The data folder held -------------------------------------------------------------

// The server reads only regular files of the user in the folder it judged:
// a link in an installer's version file is not followed, and a FIFO is not
// waited on, so that one request holds up neither itself nor an echo on
// another port. Each reply is due at once; curl gives up after 3 s.
TEST_F(ServerProcess, APlantedInstallerVersionFileIsTakenAsMissingAtOnce) {
  start();
  ASSERT_TRUE(started());
  const std::string secret = sandbox / "secret.txt";
  testenv::writeFile(secret, "the user's secret");
  std::vector<int> served;
  for (int32_t port : ports)
    if (countLines("at 127.0.0.1:" + std::to_string(port) + " launch state: Success")) served.push_back(port);
  ASSERT_GE(served.size(), 2u);
  const struct {
    const char* installer;
    std::function<void(const std::string&)> plant;
    const char* logged;
  } cases[] = {
      {"Steal", [&](const std::string& path) { fs::create_symlink(secret, path); }, "StealVersion.txt, a link"},
      {"Hang", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "HangVersion.txt, not a regular file of the user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installer);
    c.plant(dataFolder() + "/" + c.installer + "Version.txt");
    const std::string opening =
        servertest::parameterOf(std::string(R"({"FunctionName":"TessivaneEcho","InstallerName":")") + c.installer +
                                "\"" + kOpeningKeys + "}");
    auto planted = std::async(std::launch::async, [&] { return postTo(served[0], opening, {"--max-time", "3"}); });
    const Reply echo = postTo(served[1], echoParameter(), {"--max-time", "3"});
    EXPECT_EQ(echo.values()["result"], "0") << "curl exit " << echo.curlExit;
    Reply reply = planted.get();
    EXPECT_EQ(reply.values()["result"], "0") << "curl exit " << reply.curlExit;
    EXPECT_EQ(reply.values()["InstallerVersion"], "");
    EXPECT_EQ(countLines(c.logged), 1u);
  }
}

// The data folder swapped for a link to a folder of libraries before the
// end: the way no longer leads to the folder held, and nothing is deleted,
// there or in the folder held.
TEST_F(ServerProcess, TheEndDeletesNothingThroughADataFolderSwappedForALink) {
  start({"0"});
  ASSERT_TRUE(running());
  const std::string libraries = sandbox / "libs", held = sandbox / "appdata/held";
  fs::create_directories(libraries);
  for (const char* name : {"a.so", "b.so"}) testenv::writeFile(libraries + "/" + name, "x");
  testenv::writeFile(dataFolder() + "/top.so", "x");
  fs::rename(dataFolder(), held);
  fs::create_directory_symlink(libraries, dataFolder());

  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(testenv::listFiles(libraries), (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_TRUE(fs::exists(held + "/top.so"));
  EXPECT_EQ(countLines("Delete adapter files: " + dataFolder() + " (" + libraries +
                       ") is no longer the data folder that was judged"),
            1u);
}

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

// Listeners of other programs on the six addresses of the server's ports.
std::vector<std::unique_ptr<Listener>> takeEveryAddress(const int32_t (&ports)[kPortCount]) {
  std::vector<std::unique_ptr<Listener>> taken;
  for (int32_t port : ports)
    for (bool ipv6 : {false, true}) {
      taken.push_back(std::make_unique<Listener>(ipv6, port));
      if (!taken.back()->listening()) return {};
    }
  return taken;
}

TEST_F(ServerProcess, AllSixTakenTriesEachAndEndsTheStartWithThree) {
  const auto taken = takeEveryAddress(ports);
  ASSERT_FALSE(taken.empty());
  start();
  EXPECT_EQ(waitExit(20000), 3);
  EXPECT_EQ(countLines("In use, try next port"), 6u);
  EXPECT_EQ(countLines("[Warning] ULVQUIBTessivane initialization: Fail"), 1u);
  EXPECT_EQ(countLines("initialization: Success"), 0u);
}

// ---- A start that cannot serve ------------------------------------------------------

// What the user meets when the server cannot serve: with the log off, as it
// is unless asked for, only the exit status and one line on standard error
// that names the cause and the fix. In a line, {data} stands for the product
// data folder and {p0}.. for the ports.
struct FailedStart {
  const char* name;
  std::function<void(const std::string& tls)> arrange;
  bool takeEveryAddress;
  int status;
  std::string line;
  bool readsAsRoot;  // root reads what the mode denies: no fault to see
};

void PrintTo(const FailedStart& row, std::ostream* out) { *out << row.name; }

const std::string kMakeThem =
    "; make them with scripts/make-credentials {data} (scripts/run-service does so and has their roots trusted)";
const std::string kMakeANewSet = "; move {data}/tls away and make a new set with scripts/make-credentials {data} "
                                 "(scripts/run-service does so and has their roots trusted)";

void nothing(const std::string&) {}
void cut(const std::string& file, size_t size) {
  const std::string text = testenv::readFile(file);
  testenv::writeFile(file, text.substr(0, size));
}

const FailedStart kFailedStarts[] = {
    {"EveryAddressTaken", nothing, true, 3,
     "Ports: no address to serve on; in use by other programs: 127.0.0.1:{p0} [::1]:{p0} 127.0.0.1:{p1} [::1]:{p1} "
     "127.0.0.1:{p2} [::1]:{p2}; end the programs that hold them, or give the service three other ports with "
     "ULVQUIB_PORTS=\"port=P1 P2 P3\"",
     false},
    {"NoTlsFolder", [](const std::string& tls) { fs::remove_all(tls); }, false, 2,
     "TLS credentials: {data}/tls/server-rsa.crt is missing" + kMakeThem, false},
    {"EmptyTlsFolder",
     [](const std::string& tls) {
       for (const std::string& name : testenv::listFiles(tls)) fs::remove(tls + "/" + name);
     },
     false, 2, "TLS credentials: {data}/tls/server-rsa.crt is missing" + kMakeThem, false},
    {"CertificateCutShort", [](const std::string& tls) { cut(tls + "/server-rsa.crt", 300); }, false, 2,
     "TLS credentials: {data}/tls/server-rsa.crt is not a certificate" + kMakeANewSet, false},
    {"CertificateOfGarbage", [](const std::string& tls) { testenv::writeFile(tls + "/server-rsa.crt", "garbage\n"); },
     false, 2, "TLS credentials: {data}/tls/server-rsa.crt is not a certificate" + kMakeANewSet, false},
    {"KeyCutShort", [](const std::string& tls) { cut(tls + "/server-rsa.key", 300); }, false, 2,
     "TLS credentials: {data}/tls/server-rsa.key is not a private key" + kMakeANewSet, false},
    {"KeyOfTheOtherPair",
     [](const std::string& tls) {
       fs::copy_file(tls + "/server-ec.key", tls + "/server-rsa.key", fs::copy_options::overwrite_existing);
     },
     false, 2,
     "TLS credentials: {data}/tls/server-rsa.key does not match the certificate {data}/tls/server-rsa.crt" +
         kMakeANewSet,
     false},
    {"KeyUnreadable", [](const std::string& tls) { chmod((tls + "/server-rsa.key").c_str(), 0); }, false, 2,
     "TLS credentials: {data}/tls/server-rsa.key is unreadable (Permission denied)" + kMakeANewSet, true},
};

class ServerFailedStart : public ServerProcess, public ::testing::WithParamInterface<FailedStart> {
 protected:
  std::string expectedLine() const {
    std::string line = GetParam().line;
    const std::vector<std::pair<std::string, std::string>> names = {{"{data}", dataFolder()},
                                                                    {"{p0}", std::to_string(ports[0])},
                                                                    {"{p1}", std::to_string(ports[1])},
                                                                    {"{p2}", std::to_string(ports[2])}};
    for (const auto& [name, value] : names)
      for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + value.size()))
        line.replace(at, name.size(), value);
    return line;
  }
};

TEST_P(ServerFailedStart, EndsWithItsStatusAndOneLineThatSaysWhy) {
  const FailedStart& row = GetParam();
  if (row.readsAsRoot && geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  fs::remove(sandbox / "system/ULVQUIBTessivane.ini");
  row.arrange(dataFolder() + "/tls");
  std::vector<std::unique_ptr<Listener>> taken;
  if (row.takeEveryAddress) {
    taken = takeEveryAddress(ports);
    ASSERT_FALSE(taken.empty());
  }
  start();
  EXPECT_EQ(waitExit(20000), row.status);
  EXPECT_EQ(testenv::readFile(sandbox / "output.txt"), expectedLine() + "\n");
  EXPECT_FALSE(fs::exists(sandbox.logDir()) && !testenv::listFiles(sandbox.logDir()).empty()) << "the log is off";
}

INSTANTIATE_TEST_SUITE_P(Situations, ServerFailedStart, ::testing::ValuesIn(kFailedStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// setLog looks for its ini in the temporary folder while the log is still
// off: the refusal is said on standard error, and in the log that an ini
// elsewhere switched on.
TEST_F(ServerProcess, ARefusedTemporaryFolderIsSaidOnStandardErrorAndInTheLog) {
  const std::string open = sandbox / "open-cache";
  fs::create_directories(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  testenv::ScopedEnv temp("ULVQUIB_TEMP_DIR", std::nullopt);
  testenv::ScopedEnv tmpdir("TMPDIR", std::nullopt);
  testenv::ScopedEnv cache("XDG_CACHE_HOME", open);
  start();
  ASSERT_TRUE(running());
  const std::string why = open + " is open to others; fix with: chmod go-w " + open;
  const std::string output = testenv::readFile(sandbox / "output.txt");
  EXPECT_NE(output.find("Temporary folder refused: " + why + "\n"), std::string::npos) << output;
  EXPECT_EQ(countLines("[Error] Temporary folder refused: " + why), 1u);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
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

// ---- Instruction locks ------------------------------------------------------------------------

namespace {

constexpr const char* kInstructions[] = {TessivaneInstruction_Suicide, TessivaneInstruction_MonitorStart,
                                         TessivaneInstruction_Start, TessivaneInstruction_Stop,
                                         TessivaneInstruction_Restart};

std::string instructionLockPath(const char* instruction) {
  return mutexLockPath(platform::utf8ToWideReplacing(std::string("ULVQUIBTessivane.exe") + instruction).c_str());
}

// A plain TCP connection to the loopback, opened and then left idle.
class IdleConnection {
 public:
  IdleConnection(bool ipv6, int port) : fd_(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address;
    const socklen_t length = testenv::loopbackAddress(ipv6, port, address);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~IdleConnection() {
    if (fd_ >= 0) close(fd_);
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  bool connected() const { return connected_; }
  // The server has closed its end: an end of file or a reset, after what it
  // sent last (the TLS layer's alert).
  bool closedByServer() const {
    char buffer[256];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

using Connections = std::vector<std::unique_ptr<IdleConnection>>;

}  // namespace

TEST_F(ServerProcess, RunningOutOfDescriptorsIsNoInstructionToEnd) {
  descriptorLimit = 64;
  start();
  ASSERT_TRUE(running());
  const int port = servedPort();
  {
    Connections flood;
    for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<IdleConnection>(false, port));
    // The server accepts until no descriptor is left and refuses the rest.
    ASSERT_TRUE(testproc::eventually([&] { return openDescriptors() + 1 >= descriptorLimit; }, 20000))
        << openDescriptors();
    EXPECT_EQ(waitExit(1500), INT32_MIN);  // thirty rounds of the lock receiver without descriptors
  }
  EXPECT_TRUE(testproc::eventually([&] { return post(echoParameter()).status == 200; }, 30000));
  EXPECT_EQ(countLines("Recivie Suicide message"), 0u);
}

enum class LeftLock { HeldByDeadSender, Unopenable };

class ServerLeftLocks : public ServerProcess, public ::testing::WithParamInterface<LeftLock> {};

// Each instruction lock of the server's channel as a sender that died left it
// ("held" byte set, nobody holding it), or as something that is no lock file.
TEST_P(ServerLeftLocks, AreNoInstructionAndARealSenderStillStopsTheServer) {
  for (const char* instruction : kInstructions) {
    const std::string path = instructionLockPath(instruction);
    ASSERT_FALSE(path.empty());
    if (GetParam() == LeftLock::HeldByDeadSender)
      testenv::writeFile(path, std::string(1, '\1'));
    else
      fs::create_directory(path);
  }
  start({"0"});
  ASSERT_TRUE(running());
  EXPECT_EQ(waitExit(1500), INT32_MIN);  // thirty rounds
  EXPECT_EQ(post(echoParameter()).status, 200);
  EXPECT_EQ(countLines("IPC Message Lock Mode: Recivie"), 0u);
  if (GetParam() == LeftLock::HeldByDeadSender) {
    EXPECT_EQ(countLines("[Warning] Take over abandoned instruction lock: "), 5u);
    for (const char* instruction : kInstructions)
      EXPECT_EQ(testenv::readFile(instructionLockPath(instruction)), std::string(1, '\0')) << instruction;
  } else {
    EXPECT_EQ(countLines("[Warning] Open instruction lock fail: "), 5u);  // once each, not every round
  }

  EXPECT_TRUE(sendIPCMsg("ULVQUIBTessivane.exe", TessivaneInstruction_Suicide));
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(countLines("[TessivaneFinal] Ready to suicide"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerLeftLocks, ::testing::Values(LeftLock::HeldByDeadSender, LeftLock::Unopenable),
                         [](const auto& info) {
                           return std::string(info.param == LeftLock::HeldByDeadSender ? "HeldByDeadSender"
                                                                                         : "Unopenable");
                         });

// Another user's lock under the name of the server's Suicide instruction,
// open to all and held by them, as one that lay in a folder they swapped in:
// it is no instruction, and a real sender still stops the server.
TEST_F(ServerProcess, AnotherUsersLockUnderAnInstructionsNameIsNoInstruction) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a lock of another user";
  constexpr uid_t kOther = 65534;
  const std::string path = instructionLockPath(TessivaneInstruction_Suicide);
  ASSERT_FALSE(path.empty());
  testenv::writeFile(path, std::string(1, '\0'));
  ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const int planted = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(planted, 0);
  testproc::Child holder([&] {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
        setresuid(kOther, kOther, kOther) != 0 || fcntl(planted, F_OFD_SETLK, &lock) != 0)
      _exit(1);
  });
  close(planted);
  ASSERT_TRUE(holder.waitReady());

  start({"0"});
  ASSERT_TRUE(running());
  EXPECT_EQ(waitExit(1500), INT32_MIN);  // thirty rounds
  EXPECT_EQ(post(echoParameter()).status, 200);
  EXPECT_EQ(countLines("IPC Message Lock Mode: Recivie"), 0u);
  EXPECT_EQ(countLines("[Warning] Open instruction lock fail: ULVQUIBTessivane.exe" +
                       std::string(TessivaneInstruction_Suicide)),
            1u);

  EXPECT_TRUE(sendIPCMsg("ULVQUIBTessivane.exe", TessivaneInstruction_Suicide));
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(countLines("[TessivaneFinal] Ready to suicide"), 1u);
}

// ---- Connections ---------------------------------------------------------------------------------

TEST_F(ServerProcess, IdleConnectionsOnOnePortNeitherLockOutTheOthersNorStay) {
  // 1,100 connections take descriptors above 1023 in this process and in the
  // server, which inherits the raised limit (and raises its own anyway).
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1400) GTEST_SKIP() << "hard limit " << limit.rlim_max;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  start();
  ASSERT_TRUE(running());
  std::vector<int> served;
  for (int32_t port : ports)
    if (countLines("at 127.0.0.1:" + std::to_string(port) + " launch state: Success") &&
        countLines("at [::1]:" + std::to_string(port) + " launch state: Success"))
      served.push_back(port);
  ASSERT_GE(served.size(), 2u) << "another test holds our ports";
  const size_t before = openDescriptors();

  Connections idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(false, served[0]));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ASSERT_TRUE(testproc::eventually([&] { return openDescriptors() >= before + 1000; }, 30000)) << openDescriptors();

  const std::string form = "Parameter=" + echoParameter();
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(served[1]) + "/",
                                 "https://localhost:" + std::to_string(served[1]) + "/"}) {
    SCOPED_TRACE(url);
    const servertest::Reply reply = servertest::parseCurlOutput(servertest::runProgram(
        {"curl", "-sS", "-D", "-", "--max-time", "10", "--cacert", servertest::rootCertificate("rsa"), "--resolve",
         "localhost:" + std::to_string(served[1]) + ":[::1]", "-H", std::string("Origin: ") + kPageOrigin, "--data",
         form, url}));
    EXPECT_EQ(reply.status, 200);
  }

  // Idle for 15 seconds, each one is closed; those past the library's
  // connection limit wait to be accepted until the first ones have gone.
  const auto allClosed = [&] {
    return std::all_of(idle.begin(), idle.end(), [](const auto& connection) { return connection->closedByServer(); });
  };
  EXPECT_TRUE(testproc::eventually(allClosed, 90000));
  EXPECT_TRUE(testproc::eventually([&] { return openDescriptors() < before + 10; })) << openDescriptors();
}

// ---- Request bodies ------------------------------------------------------------------------------

namespace {

// A form value streamed in three parts: head, then `middle` repeated, then tail.
struct StreamedValue {
  std::string head;
  std::string middle;
  uint64_t repeats = 0;
  std::string tail;
};

// The echo request's JSON padded so that its Base64 is exactly `length`
// characters (a multiple of 4), made of pieces that need no Base64 padding.
StreamedValue paddedEcho(uint64_t length) {
  std::string head = R"({"FunctionName":"TessivaneEcho","Pad)";
  while (head.size() % 3 != 0) head += "d";  // with the 3 characters below, whole Base64 groups
  head += R"(":")";
  const uint64_t fixed = head.size() / 3 * 4 + 4;  // the tail "} is 4 characters
  return {servertest::parameterOf(head), "QUFB", (length - fixed) / 4, servertest::parameterOf("\"}")};
}

struct Streamed {
  uint64_t bodySent = 0;  // bytes of the body the server took before it closed
  bool complete = false;
  std::string answer;  // empty: closed without a reply
};

// POSTs the form "Parameter=<value>" over TLS to 127.0.0.1 without holding
// the body in memory, then reads what comes back.
class StreamingPost {
 public:
  StreamingPost() {
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_certificate_set_x509_trust_file(credentials_, servertest::rootCertificate("rsa").c_str(),
                                           GNUTLS_X509_FMT_PEM);
  }
  ~StreamingPost() {
    if (session_) gnutls_deinit(session_);
    if (fd_ >= 0) close(fd_);
    gnutls_certificate_free_credentials(credentials_);
  }

  Streamed send(int port, const StreamedValue& value) {
    Streamed result;
    if (!connectTls(port)) return result;
    const uint64_t length =
        std::strlen("Parameter=") + value.head.size() + value.middle.size() * value.repeats + value.tail.size();
    const std::string header = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " +
                               kPageOrigin + "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                               "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    std::string chunk;
    while (!value.middle.empty() && chunk.size() < (1u << 20)) chunk += value.middle;
    const uint64_t perChunk = value.middle.empty() ? 1 : chunk.size() / value.middle.size();
    bool open = write(header) && write("Parameter=" + value.head);
    result.bodySent = open ? std::strlen("Parameter=") + value.head.size() : 0;
    for (uint64_t left = value.repeats; open && left > 0;) {
      const uint64_t count = std::min(left, perChunk);
      open = write(chunk.substr(0, count * value.middle.size()));
      if (open) result.bodySent += count * value.middle.size(), left -= count;
    }
    result.complete = open && write(value.tail);
    result.answer = readAll();
    return result;
  }

 private:
  bool connectTls(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t length = testenv::loopbackAddress(false, port, address);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
    const timeval patience{120, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return testenv::localhostHandshake(session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL, credentials_, fd_);
  }
  bool write(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = gnutls_record_send(session_, data.data() + done, data.size() - done);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::string readAll() {
    std::string answer;
    char buffer[4096];
    for (;;) {
      const ssize_t n = gnutls_record_recv(session_, buffer, sizeof buffer);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return answer;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }

  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  int fd_ = -1;
};

}  // namespace

TEST_F(ServerProcess, AParameterPastItsBoundIsClosedWithoutAReplyAndMemoryStaysBounded) {
  start();
  ASSERT_TRUE(running());
  const uint64_t oneGiB = uint64_t{1} << 30;
  const struct {
    const char* what;
    StreamedValue value;
    bool answered;
  } cases[] = {
      {"1 GiB", {"", "AAAA", oneGiB / 4, ""}, false},
      {"just over the bound", paddedEcho(kMaxParameterLength + 4), false},
      {"at the bound", paddedEcho(kMaxParameterLength), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Streamed streamed = StreamingPost().send(servedPort(), c.value);
    if (c.answered) {
      EXPECT_TRUE(streamed.complete);
      EXPECT_EQ(streamed.answer.rfind("HTTP/1.1 200", 0), 0u) << streamed.answer.substr(0, 200);
    } else {
      EXPECT_EQ(streamed.answer, "");
      EXPECT_LT(streamed.bodySent, kMaxParameterLength + (uint64_t{64} << 20));
    }
  }
  EXPECT_EQ(countLines("[Warning] Request refused: Parameter longer than 134217728 bytes"), 2u);
  EXPECT_LT(peakMemoryKiB(), size_t{1536} << 10);
}

// Each text is within its own bound, but together they would hold more than
// all requests may: the requests past the shared bound are closed without a
// reply, and the server's memory stays near that bound. The texts decode to
// no request at all, so what the server holds is the texts.
TEST_F(ServerProcess, ParametersOfParallelRequestsAreBoundedTogether) {
  start();
  ASSERT_TRUE(running());
  const StreamedValue text{"", "AAAA", (uint64_t{120} << 20) / 4, ""};
  std::vector<std::future<Streamed>> posts;
  for (int i = 0; i < 4; ++i)
    posts.push_back(std::async(std::launch::async, [&] { return StreamingPost().send(servedPort(), text); }));
  size_t whole = 0;
  for (auto& post : posts) {
    const Streamed streamed = post.get();
    EXPECT_EQ(streamed.answer, "");
    whole += streamed.complete;
  }
  // Two texts of 120 MiB fit into 256 MiB, three do not (unless one was
  // done before the last began); each request is logged once.
  const size_t refused = countLines("[Warning] Request refused: Parameters of all requests past 268435456 bytes");
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(refused + countLines("[Error] jsmn parse error"), 4u);
  EXPECT_GE(whole, 2u);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator copies on every realloc and keeps freed blocks
  // in quarantine: the memory is measured in the plain build only.
  EXPECT_LT(peakMemoryKiB(), size_t{300} * 1000 * 1000 / 1024);
#endif
  // What the closed requests held is free again.
  EXPECT_EQ(post(echoParameter()).values()["result"], "0");
}

// ---- Peers ------------------------------------------------------------------------------------------

TEST_F(ServerProcess, OnlyProcessesOfTheServersUserAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user (setpriv --reuid=65534) needs root";
  start();
  ASSERT_TRUE(running());
  const std::string port = std::to_string(servedPort());
  ASSERT_EQ(countLines("at [::1]:" + port + " launch state: Success"), 1u);
  const struct {
    const char* what;
    bool foreign;
    std::string url;
  } cases[] = {
      {"own user, IPv4", false, "https://127.0.0.1:" + port + "/"},
      {"own user, IPv6", false, "https://localhost:" + port + "/"},
      {"uid 65534, IPv4", true, "https://127.0.0.1:" + port + "/"},
      {"uid 65534, IPv6", true, "https://localhost:" + port + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv;
    if (c.foreign) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // -k: the other user cannot read our root certificate; the server is the same.
    argv.insert(argv.end(), {"curl", "-sS", "-k", "-D", "-", "--max-time", "10", "--resolve",
                             "localhost:" + port + ":[::1]", "-H", std::string("Origin: ") + kPageOrigin, "--data",
                             "Parameter=" + echoParameter(), c.url});
    const Reply reply = servertest::parseCurlOutput(servertest::runProgram(argv));
    if (c.foreign) {
      EXPECT_NE(reply.curlExit, 0);
      EXPECT_EQ(reply.status, 0);
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.values()["result"], "0");
    }
  }
  EXPECT_EQ(countLines("[Warning] Illegal connection user: 65534"), 2u);
}

// ---- Sessions and pages -----------------------------------------------------------------------

// Another page that learns a session's id, or an id that a page chose,
// reaches no session but its own; a page cannot choose an id that other ids
// hold.
TEST_F(ServerProcess, ASessionAnswersOnlyThePageThatOpenedIt) {
  start();
  ASSERT_TRUE(started());
  const std::string id = openSession();
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(post(sessionParameter("_SID", "TessivaneEcho", kOpeningKeys)).values(), (Values{{"result", "61009"}}));
  ASSERT_EQ(post(sessionParameter("GUESSED1_SID", "TessivaneEcho", kOpeningKeys)).values()["result"], "0");
  const Values component{{"result", "7"}};
  const std::string sentIds[] = {id, "x" + id + "x", "GUESSED1_SID"};

  for (const std::string& sent : sentIds) EXPECT_EQ(post(readParameter(sent)).values(), component) << sent;

  // Other origins find no session; only an id of the service's form tries
  // an opening, which fails at the adapter's unlock; any other id gets what
  // an unknown session without the adapter keys gets.
  for (const char* origin : {"https://evil.example", "http://127.0.0.1:8080"})
    for (const std::string& sent : sentIds)
      EXPECT_EQ(postAs(origin, readParameter(sent)).values(), (Values{{"result", "61009"}})) << origin << " " << sent;
  for (const std::string& sent : sentIds) {
    const bool ownForm = sent == id || sent == "GUESSED1_SID";
    EXPECT_EQ(postAs("https://evil.example", readParameter(sent, kOpeningKeys)).values(),
              (Values{{"result", ownForm ? "61908" : "61009"}}))
        << sent;
  }

  // The page's sessions are still there and still its own.
  EXPECT_EQ(post(readParameter(id)).values(), component);
  EXPECT_EQ(post(readParameter("GUESSED1_SID")).values(), component);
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
  useSigningComponent();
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

// The data folder becomes open to others while the server serves: the
// server goes on, but no session opens, and a page's open session reads
// nothing through the signing component, the server's own TLS key least of
// all, and gets 62007.
TEST_F(ServerProcess, ADataFolderRefusedWhileServingClosesTheComponentsFileMembers) {
  useSigningComponent();
  // The key lies in the user's home folder, where root's file members look too.
  testenv::ScopedEnv home("HOME", sandbox.dir().path());
  start();
  ASSERT_TRUE(started());
  const std::string key = dataFolder() + "/tls/server-ec.key";
  const std::string readKey = R"(,"TessivaneFunctionIndex":"30","strFilepath":")" + key + R"(","flags":"1")";
  ASSERT_EQ(post(sessionParameter("BEFORE01_SID", "TessivaneEcho", kOpeningKeys)).values()["result"], "0");
  EXPECT_EQ(post(sessionParameter("BEFORE01_SID", "QUIB_ReadFile", readKey)).values()["result"], "");
  EXPECT_EQ(post(readParameter("BEFORE01_SID")).values()["result"], "62007");

  ASSERT_EQ(chmod((sandbox / "appdata").c_str(), 0777), 0);
  // No copy of an adapter is written into a refused folder: no session opens.
  EXPECT_EQ(post(sessionParameter("AFTER001_SID", "TessivaneEcho", kOpeningKeys)).values()["result"], "61902");
  const std::string answer = post(sessionParameter("BEFORE01_SID", "QUIB_ReadFile", readKey)).values()["result"];
  EXPECT_EQ(answer.find("PRIVATE KEY"), std::string::npos) << answer;
  EXPECT_EQ(answer, "");
  EXPECT_EQ(post(readParameter("BEFORE01_SID")).values()["result"], "62007");
}

// A data folder whose ACL lets another user write is refused at start, as
// one open to others: that user could move the product's folder out of the
// file members' way, under a name they no longer keep out, and read its keys.
TEST_F(ServerProcess, RefusesADataFolderWhoseAclLetsAnotherUserWrite) {
  const std::string data = sandbox / "appdata";
  if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl is missing (Debian package acl)";
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  if (std::system(("setfacl -m u:65534:rwx " + data + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the file system of " << data << " has no ACLs";

  start();
  EXPECT_EQ(waitExit(), 1);
  const std::string why = "Data folder: " + data + " is open to others; fix with: chmod go-w " + data +
                          "; the product data folder is refused, so the program ends";
  EXPECT_NE(testenv::readFile(sandbox / "output.txt").find(why), std::string::npos)
      << testenv::readFile(sandbox / "output.txt");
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

// A desktop whose umask is 0002 makes ~/.local and ~/.local/share 0775 in
// the user's private group: only the user can write them, and the server
// takes its data folder there and serves.
TEST_F(ServerProcess, ServesFromADataFolderOpenOnlyToTheUsersPrivateGroup) {
  const std::optional<platform::GroupMembers> own = platform::groupMembersOf(getegid());
  if (!own || !platform::isOwnersPrivateGroup(*own, geteuid()))
    GTEST_SKIP() << "the user's primary group " << getegid() << " has other members";
  const std::string local = sandbox / "home/.local";
  fs::create_directories(local + "/share");
  for (const std::string& folder : {local, local + "/share"}) {
    ASSERT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
  }
  testenv::ScopedEnv data("ULVQUIB_APPDATA_DIR", std::nullopt);
  testenv::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ASSERT_TRUE(servertest::installCredentials());

  start();
  ASSERT_TRUE(started()) << testenv::readFile(sandbox / "output.txt");
  const Reply reply = post(echoParameter());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.values()["result"], "0");
  EXPECT_EQ(testenv::listFiles(local + "/share/ULVQUIBTessivane/Tempfile/Session_0").size(), 1u)
      << "the session's adapter is copied to the data folder in ~/.local/share";
}

// Another user owns the sticky folder that the data folder is redirected to
// and, while pages open sessions, swaps the product's folder for a folder of
// theirs that holds their library under the name of a session's copy. The
// server refuses the folder at start, ends with 1 and says why; their
// library never runs in it.
TEST_F(ServerProcess, RefusesADataFolderAnotherUserCanSwapAndNeverRunsTheirLibrary) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const std::string foreign = sandbox / "foreign";
  const std::string planted = sandbox / "planted";
  const std::string mark = sandbox / "planted-ran";
  testenv::FolderSwapper swapper(foreign, "ULVQUIBTessivane", planted);
  ASSERT_EQ(chmod(foreign.c_str(), 01777), 0);
  fs::copy(dataFolder() + "/tls", swapper.folderPath() + "/tls", fs::copy_options::recursive);
  const std::string plantedCopy = planted + "/Tempfile/Session_0/ULVZKQUIBCryptQVXAdapter.so";
  fs::create_directories(fs::path(plantedCopy).parent_path());
  testenv::ScopedEnv data("ULVQUIB_APPDATA_DIR", foreign);
  testenv::ScopedEnv marking("SESSION_FIXTURE_PLANTED_MARK", mark);

  start();
  const auto exited = [&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  ASSERT_TRUE(testproc::eventually([&] { return exited() || countLines(kRule) > 0; }, 20000));
  if (!exited()) {
    ASSERT_TRUE(swapper.start());
    for (int i = 0; i < 200 && !fs::exists(mark); ++i) {
      fs::copy_file(SESSION_FIXTURE_PLANTED, plantedCopy, fs::copy_options::overwrite_existing);
      const std::string id = post(echoParameter()).values()["SessionID"];
      if (!id.empty()) post(sessionParameter(id, "TessivaneForceRelease"));
    }
    swapper.stop();
    kill(pid, SIGTERM);
  }
  EXPECT_FALSE(fs::exists(mark)) << "another user's library ran in the server";
  EXPECT_EQ(waitExit(), 1);
  const std::string why = "Data folder: " + foreign + " belongs to user 65534, " + foreign +
                          "/ULVQUIBTessivane belongs to user 65534; the product data folder is refused, so the "
                          "program ends";
  EXPECT_NE(testenv::readFile(sandbox / "output.txt").find(why), std::string::npos)
      << testenv::readFile(sandbox / "output.txt");
  EXPECT_EQ(countLines("[ULVQUIBTessivane][Error] " + why), 1u);
}
