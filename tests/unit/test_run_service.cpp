// scripts/run-service as a user runs it, in a sandbox of its own (HOME, the
// product data folder, the folder of named objects and the trust folders
// redirected), from the test run's build folder and credentials, without a
// display: the server serves in the foreground of the script. And
// scripts/make-credentials with a set that is already there.
#include <gtest/gtest.h>

// After gtest: Xlib's macros would rename its names.
#include "support/Desktop.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The value of one variable in the environment a process started with.
std::optional<std::string> environmentOf(pid_t pid, const std::string& name) {
  const std::string environment = testenv::readFile("/proc/" + std::to_string(pid) + "/environ");
  const std::string wanted = name + "=";
  for (size_t start = 0; start < environment.size();) {
    const size_t end = std::min(environment.find('\0', start), environment.size());
    if (environment.compare(start, wanted.size(), wanted) == 0)
      return environment.substr(start + wanted.size(), end - start - wanted.size());
    start = end + 1;
  }
  return std::nullopt;
}

struct ServiceWorld {
  testenv::Sandbox sandbox;
  testenv::ScopedEnv noDisplay{"DISPLAY", std::nullopt};
  testenv::ScopedEnv noSystemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-system-bus")};
  testenv::ScopedEnv build{"ULVQUIB_BUILD_DIR", BUILD_DIR};
  const int ports[3] = {testenv::freePort(), testenv::freePort(), testenv::freePort()};
  const int port = ports[0];
  testenv::ScopedEnv portsSetting{"ULVQUIB_PORTS", "port=" + std::to_string(ports[0]) + " " +
                                                       std::to_string(ports[1]) + " " + std::to_string(ports[2])};
  const std::string server = sandbox / "home/.local/lib/ULVQUIB/ULVQUIBTessivane";

  ServiceWorld() {
    // The test run's credentials, which the script keeps: no keys made here.
    const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
    EXPECT_TRUE(credentials) << "needs the ctest fixture's credentials";
    fs::create_directories(sandbox / "appdata/ULVQUIBTessivane");
    if (credentials)
      fs::copy(std::string(credentials) + "/tls", sandbox / "appdata/ULVQUIBTessivane/tls",
               fs::copy_options::recursive);
  }

  // Starts the script with this token configuration; it becomes the server.
  void run(testdesk::Process& script, const std::string& tokens, const std::string& output) {
    testenv::ScopedEnv conf("SOFTHSM2_CONF", tokens);
    ASSERT_TRUE(script.start({"bash", ULVQUIB_SCRIPTS_DIR "/run-service"}, output));
  }
  // The one server of the installation, the script's child, accepts.
  bool serves(pid_t script) const {
    const std::vector<pid_t> servers = testproc::processesOf(server);
    return servers.size() == 1 && parentOf(servers[0]) == script && testenv::acceptsOnLoopback(port);
  }
  pid_t serverPid() const {
    const std::vector<pid_t> servers = testproc::processesOf(server);
    return servers.size() == 1 ? servers[0] : -1;
  }
  static pid_t parentOf(pid_t pid) {
    const std::string stat = testenv::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? -1 : std::atoi(stat.c_str() + close + 4);
  }
};

}  // namespace

// The README's second run, with the tokens' configuration: the running
// service ends first, and the new server serves with the new setting.
TEST(RunService, RunAgainEndsTheRunningServiceAndServesWithTheNewSettings) {
  ServiceWorld world;
  ASSERT_FALSE(::testing::Test::HasFailure());
  testdesk::Process first, second;
  world.run(first, "/nowhere/first.conf", world.sandbox / "first.out");
  ASSERT_TRUE(testproc::eventually([&] { return world.serves(first.pid()); }, 120000))
      << testenv::readFile(world.sandbox / "first.out");

  world.run(second, world.sandbox / "tokens/softhsm2.conf", world.sandbox / "second.out");
  EXPECT_TRUE(first.waitExit(60000).has_value()) << "the old server still serves";
  ASSERT_TRUE(testproc::eventually([&] { return world.serves(second.pid()); }, 60000))
      << testenv::readFile(world.sandbox / "second.out");
  EXPECT_EQ(environmentOf(world.serverPid(), "SOFTHSM2_CONF"), world.sandbox / "tokens/softhsm2.conf");
  EXPECT_NE(testenv::readFile(world.sandbox / "second.out").find("run-service: ending the running service of "),
            std::string::npos);
}

// A program of the installation that the worker's -allstop does not end:
// the script names it and stops, installing and serving nothing.
TEST(RunService, RefusesWhenTheRunningProgramsDoNotEnd) {
  ServiceWorld world;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string installation = world.sandbox / "home/.local/lib/ULVQUIB";
  fs::create_directories(installation);
  fs::copy_file("/bin/sleep", installation + "/helper");
  testdesk::Process helper, script;
  ASSERT_TRUE(helper.start({installation + "/helper", "300"}));
  ASSERT_TRUE(testproc::eventually([&] { return !testproc::processesOf(installation + "/helper").empty(); }));

  world.run(script, "/nowhere/softhsm2.conf", world.sandbox / "script.out");
  EXPECT_EQ(script.waitExit(120000), 1);
  const std::string output = testenv::readFile(world.sandbox / "script.out");
  EXPECT_NE(output.find("run-service: the running service of " + installation + " did not end (processes " +
                        std::to_string(helper.pid())),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(world.server));
  EXPECT_TRUE(helper.running());
}

namespace {

// A folder of links to every program on the usual PATH but certutil: a
// machine without libnss3-tools.
std::string pathWithoutCertutil(const std::string& folder) {
  fs::create_directories(folder);
  for (const char* bin : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(bin, ec)) {
      const std::string name = entry.path().filename();
      if (name != "certutil" && !fs::exists(folder + "/" + name)) fs::create_symlink(entry.path(), folder + "/" + name);
    }
  }
  return folder;
}

// Holds the port on 127.0.0.1 and ::1 while it lives, as another program would.
struct HeldPort {
  int fds[2];
  explicit HeldPort(int port) {
    for (int family = 0; family < 2; ++family) {
      fds[family] = testenv::bindLoopbackSocket(family == 1, port);
      if (fds[family] >= 0) listen(fds[family], 4);
    }
  }
  ~HeldPort() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

}  // namespace

// What run-service says when the server does not come to serve, and when
// the roots did not go into the user's database: run as the README says.
TEST(RunService, SaysWhatDidNotWork) {
  {
    SCOPED_TRACE("every port held by another program");
    ServiceWorld world;
    ASSERT_FALSE(::testing::Test::HasFailure());
    const HeldPort held[] = {HeldPort(world.ports[0]), HeldPort(world.ports[1]), HeldPort(world.ports[2])};
    testdesk::Process script;
    world.run(script, "/nowhere/softhsm2.conf", world.sandbox / "script.out");
    EXPECT_EQ(script.waitExit(120000), 1);
    const std::string output = testenv::readFile(world.sandbox / "script.out");
    EXPECT_NE(output.find("run-service: the server ended before it served (status "), std::string::npos) << output;
    EXPECT_EQ(output.find("run-service: serving from"), std::string::npos) << output;
  }
  {
    SCOPED_TRACE("certutil missing");
    ServiceWorld world;
    ASSERT_TRUE(std::getenv("ULVQUIB_TEST_CREDENTIALS"));
    testenv::ScopedEnv path("PATH", pathWithoutCertutil(world.sandbox / "bin"));
    testdesk::Process script;
    world.run(script, "/nowhere/softhsm2.conf", world.sandbox / "script.out");
    ASSERT_TRUE(testproc::eventually([&] { return world.serves(script.pid()); }, 120000))
        << testenv::readFile(world.sandbox / "script.out");
    const std::string installation = world.sandbox / "home/.local/lib/ULVQUIB";
    const std::string data = world.sandbox / "appdata/ULVQUIBTessivane";
    const std::string output = testenv::readFile(world.sandbox / "script.out");
    EXPECT_NE(output.find("run-service: the roots in " + data + "/tls are not trusted everywhere (the worker said where "
                          "not, and why, above): install what it names (certutil: the Debian package "
                          "libnss3-tools), then run \"" + installation + "/ULVQUIBTessivaneWorker\" -importRootCACert again"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("certutil was not found (install the Debian package libnss3-tools)"), std::string::npos);
    // Said once the script, too, has seen the server listen.
    EXPECT_TRUE(testproc::eventually([&] {
      return testenv::readFile(world.sandbox / "script.out")
                 .find("run-service: serving from " + installation + "; the roots in " + data +
                       "/tls are not trusted everywhere") != std::string::npos;
    }));
  }
}

// A complete set of credentials is kept only when each file reads as what it
// is and each key matches its certificate; the message names the command
// that replaces a broken set.
TEST(MakeCredentials, NamesABrokenSetAndEndsWithOne) {
  const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
  ASSERT_TRUE(credentials) << "needs the ctest fixture's credentials";
  testenv::Sandbox sandbox;
  const std::string tls = std::string(credentials) + "/tls";
  const struct {
    const char* name;
    const char* file;
    std::string content;
    int status;
    const char* said;
  } rows[] = {
      {"intact", nullptr, "", 0, nullptr},
      {"certificate cut short", "server-ec.crt", testenv::readFile(tls + "/server-ec.crt").substr(0, 300), 1,
       "server-ec.crt is not a certificate"},
      {"garbage key", "server-rsa.key", "garbage\n", 1, "server-rsa.key is not a private key"},
      {"another key", "server-ec.key", testenv::readFile(tls + "/server-rsa.key"), 1,
       "server-ec.key does not match server-ec.crt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = sandbox / row.name;
    fs::create_directories(dir);
    fs::copy(tls, dir + "/tls", fs::copy_options::recursive);
    if (row.file) testenv::writeFile(dir + "/tls/" + row.file, row.content);
    const std::string before = testenv::readFile(dir + "/tls/server-ec.crt");
    testdesk::Process script;
    ASSERT_TRUE(script.start({"bash", ULVQUIB_SCRIPTS_DIR "/make-credentials", dir}, sandbox / "out.txt"));
    EXPECT_EQ(script.waitExit(60000), row.status);
    const std::string output = testenv::readFile(sandbox / "out.txt");
    fs::remove(sandbox / "out.txt");
    if (row.said) {
      EXPECT_NE(output.find("make-credentials: the credentials in " + dir + "/tls are broken: " + row.said +
                            "; replace them with rm -r '" + dir + "/tls' && bash '"),
                std::string::npos)
          << output;
    } else {
      EXPECT_EQ(output, "make-credentials: keeping the credentials in " + dir + "/tls\n");
    }
    EXPECT_EQ(testenv::readFile(dir + "/tls/server-ec.crt"), before);  // replacing is left to the user
  }
}
