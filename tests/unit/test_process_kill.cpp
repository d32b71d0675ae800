// Finding the user's processes by executable name and ending them: the Suicide
// instruction, SIGTERM to the exact name, SIGKILL to the rest after 3 s, and
// the log lines that tell which way it went.
#include "Instruction.h"
#include "Tool.h"
#include "platform/channel.h"
#include "platform/process_list.h"
#include "platform/wide.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A unique executable name longer than the kernel's 15-character short name,
// so that parallel runs of this suite never meet each other's processes.
std::string uniqueName(const char* tag) {
  // The "x" keeps process id and counter apart: without it, id 12 with count 31 and id 123 with
  // count 1 would both end in 1231.
  static int counter = 0;
  return std::string("ULVQUIBTessivane") + tag + std::to_string(getpid()) + "x" + std::to_string(++counter);
}

bool running(const std::string& name) {
  return isProcessRunning(platform::utf8ToWideReplacing(name).c_str());
}

// A copy of sleep under the given name, started by the test; the signal it
// died of is kept once it is reaped.
class NamedSleeper {
 public:
  struct Options {
    bool ignoreTerm = false;
    uid_t user = 0;  // 0: the test's own user
    std::string runtimeDir;  // empty: the test's own folder of named objects
  };

  // Returns right after the fork, when the child may still be the test program under its old name;
  // whoever needs the new name has to wait for it. The copy throws if the file exists, so one
  // folder can't hold two sleepers of the same name.
  NamedSleeper(const testenv::TempDir& dir, const std::string& name, Options options) {
    const std::string path = dir / name;
    fs::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    // Lets another user reach and execute the copy when options.user is set.
    chmod(dir.path().c_str(), 0755);
    pid_ = fork();
    if (pid_ == 0) {
      if (options.ignoreTerm) signal(SIGTERM, SIG_IGN);  // kept across exec
      if (!options.runtimeDir.empty()) setenv("ULVQUIB_RUNTIME_DIR", options.runtimeDir.c_str(), 1);
      // The group changes first, because the right to change it is lost with the user id.
      if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0)) _exit(120);
      execl(path.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      // Reached only when exec failed. _exit keeps the child from running the test program's own
      // exit handlers.
      _exit(121);
    }
  }
  ~NamedSleeper() {
    // Once reaped, the id may belong to a new process, and kill with -1, the value after a failed
    // fork, would signal everything this user may signal.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // The signal that ended it; 0 when it did not end within ten seconds.
  int endingSignal() {
    // Polls without blocking; the call that returns the pid also reaps the child and fills
    // status_.
    if (!testproc::eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, 10000)) return 0;
    reaped_ = true;
    // A sleeper that exits by itself, as after a failed exec, gives 0 too.
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

class ProcessKillTest : public ::testing::Test {
 protected:
  // Declared before bus, whose initializer needs the sandbox's path.
  testenv::Sandbox sandbox;
  // Nothing in the fixture listens at this path, so the code under test reaches no real system
  // bus.
  testenv::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-bus")};
  testenv::TempDir programs;

  void SetUp() override { ASSERT_TRUE(sandbox.enableLog("Test")); }

  // Started and visible under its name.
  std::unique_ptr<NamedSleeper> start(const std::string& name, NamedSleeper::Options options = {}) {
    auto sleeper = std::make_unique<NamedSleeper>(programs, name, options);
    // Being listed under its name proves that exec is done, and with it the settings made before
    // it, such as the ignored SIGTERM. A fatal assertion can't be used here, as the function
    // returns a value.
    EXPECT_TRUE(testproc::eventually([&] { return hasProcess(sleeper->pid(), name); })) << name;
    return sleeper;
  }

  // Both must match: the pid alone would already be found between fork and exec.
  static bool hasProcess(pid_t pid, const std::string& name) {
    std::vector<platform::ProcessEntry> processes;
    platform::listUserProcesses(processes);
    for (const platform::ProcessEntry& p : processes)
      if (p.pid == pid && p.name == name) return true;
    return false;
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : sandbox.logLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

// Another installation's programs (the same user with another folder of named
// objects, as parallel test runs have) are none of this one's business.
TEST_F(ProcessKillTest, LeavesProcessesOfAnotherRuntimeFolderAlone) {
  const std::string name = uniqueName("R");
  testenv::TempDir otherRuntime, otherPrograms;
  NamedSleeper::Options options;
  options.runtimeDir = otherRuntime.path();
  // Same name and same user, so only the runtime folder tells the two apart. It needs a program
  // folder of its own because the file name is taken twice.
  NamedSleeper other(otherPrograms, name, options);
  auto own = start(name);
  EXPECT_TRUE(killProcess((name + ".exe").c_str(), kWorkerSenderName));
  EXPECT_EQ(own->endingSignal(), SIGTERM);
  // 0 means that the child exists and has not ended. killProcess still returned true, so a process
  // out of scope doesn't count as a survivor.
  EXPECT_EQ(waitpid(other.pid(), nullptr, WNOHANG), 0) << "the other folder's process was ended";
  EXPECT_FALSE(hasProcess(other.pid(), name));
}

TEST_F(ProcessKillTest, FindsALongNameWithOrWithoutExeInAnyCase) {
  const std::string name = uniqueName("X");
  // Without a name past the kernel's limit, the case of the shortened name below would prove
  // nothing.
  ASSERT_GT(name.size(), 16u);
  auto sleeper = start(name);
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    std::string name;
    bool expected;
  } cases[] = {
      {name + ".exe", true},
      {name, true},
      {lower + ".EXE", true},
      {name.substr(0, 15), false},  // the kernel's short name
      {name.substr(0, name.size() - 1), false},
      {name + ".ex", false},
      {name + "x.exe", false},
  };
  // The whole name has to match: letter case and one trailing ".exe" are forgiven, a missing or an
  // extra character is not.
  for (const Case& c : cases) EXPECT_EQ(running(c.name), c.expected) << c.name;
  EXPECT_FALSE(isProcessRunning(nullptr));

  // Ended but not yet reaped, it no longer runs.
  kill(sleeper->pid(), SIGKILL);
  // The sleeper is reaped only by its destructor, so it stays a zombie during this wait and must
  // not be counted as running.
  EXPECT_TRUE(testproc::eventually([&] { return !running(name + ".exe"); }));
}

// Linux marks the /proc exe link of an unlinked program with " (deleted)"; the lookup has to find
// the process by its plain name all the same.
TEST_F(ProcessKillTest, ADeletedProgramKeepsItsName) {
  const std::string name = uniqueName("D");
  auto sleeper = start(name);
  fs::remove(programs / name);
  EXPECT_TRUE(running(name + ".exe"));
}

TEST_F(ProcessKillTest, AnotherUsersProcessIsNeitherSeenNorEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "starting another user's process needs root";
  const std::string name = uniqueName("U");
  // Built directly, as start() would wait for a listing that must not happen here.
  NamedSleeper other(programs, name, {false, 65534, {}});
  // The owner of the /proc folder changes once setuid has taken effect; before that the child
  // still belongs to the test's user.
  ASSERT_TRUE(testproc::eventually([&] {
    struct stat st {};
    return stat(("/proc/" + std::to_string(other.pid())).c_str(), &st) == 0 && st.st_uid == 65534;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past exec
  EXPECT_FALSE(running(name + ".exe"));
  // The test runs as root and could signal the process, so its survival comes from the choice of
  // processes, not from a missing permission.
  EXPECT_TRUE(killProcess((name + ".exe").c_str(), kWorkerSenderName));
  EXPECT_FALSE(logged("Command: "));
  EXPECT_EQ(waitpid(other.pid(), nullptr, WNOHANG), 0);  // still alive
}

TEST_F(ProcessKillTest, AProcessThatEndsOnTheRequestIsTerminatedOnly) {
  const std::string name = uniqueName("T");
  const std::string exe = name + ".exe";
  auto sleeper = start(name);
  // The program's own window hears the Suicide instruction first.
  std::string payload;
  // Plays the window of the program under the same name, as the sleeper has none. It only records
  // the message and ends nothing, which leaves the ending to SIGTERM.
  auto receiver = platform::ChannelReceiver::create(exe, [&](const platform::WindowMessage& m) {
    payload.assign(static_cast<const char*>(m.data), m.size);
    return int64_t{0};
  });
  ASSERT_TRUE(receiver);
  // Runs on its own thread because killProcess occupies this one while the message is delivered.
  std::thread window([&] { receiver->run(); });

  EXPECT_TRUE(killProcess(exe.c_str(), kMonitorSenderName));
  receiver->quit();
  // The payload is written on the window's thread, so it may be read only after this join.
  window.join();

  EXPECT_EQ(sleeper->endingSignal(), SIGTERM);
  EXPECT_NE(payload.find("\"From\":\"ULVQUIBTessivaneMonitor.exe\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"Instruction\":\"TessivaneInstruction_Suicide\""), std::string::npos) << payload;
  EXPECT_TRUE(logged("[ULVQUIBTessivaneMonitor.exe] ULVQUIBTessivaneMonitor.exe kill " + exe + " success"));
  EXPECT_TRUE(logged("[ULVQUIBTessivaneMonitor.exe] kill " + exe + " shutdown state: Success"));
  // The forced round must not start when the first one was enough.
  EXPECT_FALSE(logged("Start command kill mode"));
}

TEST_F(ProcessKillTest, AProcessThatIgnoresTheRequestIsKilledAfterThreeSeconds) {
  const std::string name = uniqueName("I");
  const std::string exe = name + ".exe";
  auto sleeper = start(name, {true, 0, {}});

  // This thread is the sleeper's parent and can't reap it during the call, so killProcess has to
  // take the unreaped process as gone to report success.
  EXPECT_TRUE(killProcess(exe.c_str(), kWorkerSenderName));

  EXPECT_EQ(sleeper->endingSignal(), SIGKILL);
  const std::string head = "[TessivaneWorker] ";
  EXPECT_TRUE(logged("sendIPCMsgWin can't find window " + exe));
  // The log shows both rounds: "fail" for the polite request, then kill mode, then a final state
  // of Success, which is also what the return value reflects.
  EXPECT_TRUE(logged(head + "TessivaneWorker kill " + exe + " fail"));
  EXPECT_TRUE(logged(head + "Start command kill mode"));
  EXPECT_TRUE(logged("Command: kill -KILL " + std::to_string(sleeper->pid())));
  EXPECT_TRUE(logged(head + "kill " + exe + " shutdown state: Success"));
  EXPECT_FALSE(logged(head + "TessivaneWorker kill " + exe + " success"));
}

// SIGTERM goes only to the exact spelling, but the check for survivors ignores case. The sleeper
// therefore misses the request, is still found and falls to the forced round.
TEST_F(ProcessKillTest, ANameThatDiffersInCaseSurvivesTheRequestButNotTheKill) {
  const std::string name = uniqueName("C");
  auto sleeper = start(name);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(killProcess((upper + ".exe").c_str(), kWorkerSenderName));
  EXPECT_EQ(sleeper->endingSignal(), SIGKILL);
  EXPECT_TRUE(logged("Command: kill -KILL " + std::to_string(sleeper->pid())));
}

// With no process to end, the instruction is sent anyway and a missing window is no failure; no
// kill command follows.
TEST_F(ProcessKillTest, ANameNoProcessHasStillSendsTheInstructionAndSucceeds) {
  const std::string exe = uniqueName("N") + ".exe";
  EXPECT_TRUE(killProcess(exe.c_str(), kWorkerSenderName));
  EXPECT_TRUE(logged("sendIPCMsgWin can't find window " + exe));
  EXPECT_TRUE(logged("Send message final result: Success"));
  EXPECT_TRUE(logged("[TessivaneWorker] TessivaneWorker kill " + exe + " success"));
  EXPECT_TRUE(logged("[TessivaneWorker] kill " + exe + " shutdown state: Success"));
  EXPECT_FALSE(logged("Command: "));
}

TEST_F(ProcessKillTest, ANullNameSendsNothingAndSucceeds) {
  EXPECT_TRUE(killProcess(nullptr, kWorkerSenderName));
  EXPECT_TRUE(logged("Parameter inputTo is null"));
  EXPECT_FALSE(logged("sendIPCMsgWin"));
  // The two blanks are meant: the null name is logged as empty text between them.
  EXPECT_TRUE(logged("[TessivaneWorker] kill  shutdown state: Success"));
}
