// A redirected runtime folder is a world of its own: a process started without
// the redirection is not of it; without a redirection every process of the
// user counts. (Another redirection: test_process_kill.)
#include "Tool.h"
#include "platform/wide.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A copy of sleep under a name of its own, started with the runtime folder
// given (nullopt: the variable unset).
class Sleeper {
 public:
  Sleeper(const testenv::TempDir& dir, const std::string& name, const std::optional<std::string>& runtime) {
    const std::string path = dir / name;
    fs::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    pid_ = fork();
    if (pid_ == 0) {
      if (runtime)
        setenv("ULVQUIB_RUNTIME_DIR", runtime->c_str(), 1);
      else
        unsetenv("ULVQUIB_RUNTIME_DIR");
      execl(path.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      _exit(121);
    }
    // Running its own program (the environment is read from then on).
    testproc::eventually([&] { return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe") == path; });
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessScope, AProcessWithoutTheRedirectionIsNotOfTheRedirectedWorld) {
  testenv::Sandbox sandbox;  // redirects ULVQUIB_RUNTIME_DIR
  testenv::TempDir programs;
  const std::string own = std::getenv("ULVQUIB_RUNTIME_DIR");
  struct Case {
    const char* tag;
    std::optional<std::string> runtime;
    bool seen;
  };
  const Case cases[] = {
      {"Same", own, true},
      {"Unset", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("ULVQUIBScope") + c.tag + std::to_string(getpid());
    Sleeper sleeper(programs, name, c.runtime);
    EXPECT_EQ(isProcessRunning(platform::utf8ToWideReplacing(name).c_str()), c.seen) << c.tag;
    EXPECT_EQ(killProcess(name.c_str(), "TessivaneWorker"), true) << c.tag;  // none of ours is left
    EXPECT_EQ(testproc::eventually([&] { return !sleeper.alive(); }, 3000), c.seen) << c.tag;
  }
}

TEST(ProcessScope, WithoutARedirectionEveryProcessOfTheUserCounts) {
  testenv::TempDir programs;
  testenv::ScopedEnv unset("ULVQUIB_RUNTIME_DIR", std::nullopt);
  const std::string name = std::string("ULVQUIBScopeAny") + std::to_string(getpid());
  Sleeper sleeper(programs, name, programs / "some-runtime");
  EXPECT_TRUE(isProcessRunning(platform::utf8ToWideReplacing(name).c_str()));
}

}  // namespace
