// scripts/run-service as a user runs it, in a sandbox of its own (HOME, the
// product data folder, the folder of named objects and the trust folders
// redirected), from the test run's build folder and credentials, without a
// display: the server serves in the foreground of the script.
#include <gtest/gtest.h>

// After gtest: Xlib's macros would rename its names.
#include "support/Desktop.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

#include <filesystem>
#include <optional>
#include <string>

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
  int port = testenv::freePort();
  testenv::ScopedEnv ports{"ULVQUIB_PORTS", "port=" + std::to_string(port) + " " +
                                                std::to_string(testenv::freePort()) + " " +
                                                std::to_string(testenv::freePort())};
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
  bool serves(pid_t pid) const {
    return testproc::processesOf(server) == std::vector<pid_t>{pid} && testenv::acceptsOnLoopback(port);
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
  EXPECT_EQ(environmentOf(second.pid(), "SOFTHSM2_CONF"), world.sandbox / "tokens/softhsm2.conf");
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
