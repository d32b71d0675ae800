// Crash dumps: a child process installs the handler as the server does and
// then crashes; the parent checks how it died and what it left in the dump
// folder.
#include "CrashDumpCallBack.h"
#include "Log.h"
#include "ExceptionHandler.h"
#include "platform/paths.h"
#include "support/TestEnv.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ZK::OS::Win32::Forensic::CrashDumpCallBack;
using ZK::OS::Win32::Forensic::CrashInfo;
using ZK::OS::Win32::Forensic::Detail::ExceptionHandler;
using ZK::OS::Win32::Forensic::Detail::IExceptionCallBack;

namespace {

const char* const kPrefix = "ULVQUIBTessivane";

void installAsTheServerDoes(CrashDumpCallBack::Report report = nullptr) {
  auto& handler = ExceptionHandler::Instance();
  handler.SetHandler(std::make_unique<ExceptionHandler::UEF>());
  handler.Register(std::make_unique<CrashDumpCallBack>(3, platform::dumpDir(), kPrefix, report));
}

// The sanitizers would report a null store themselves instead of faulting.
// The fault itself reaches our handler also under ASan, which lets a
// program's own sigaction replace its SEGV handler (allow_user_segv_handler,
// on by default).
__attribute__((no_sanitize("address", "undefined"))) void writeThroughNull() {
  volatile uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}

volatile bool deeper = true;

// Runs out of stack; the handler then has to run on its alternate stack.
__attribute__((noinline)) int overflowStack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return deeper ? overflowStack(depth + 1) + frame[0] : 0;
}

// Runs `body` in a child process without core files and returns its wait
// status; a body that returns makes the child exit with 0.
int runChild(const std::function<void()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

int crashWithDump(const std::function<void()>& crash) {
  return runChild([&] {
    installAsTheServerDoes();
    crash();
  });
}

std::vector<std::string> dumpsIn(const std::string& folder) {
  std::vector<std::string> dumps;
  const std::regex pattern(std::string(kPrefix) + "[0-9]{10}\\.dmp");
  for (const std::string& name : testenv::listFiles(folder))
    if (std::regex_match(name, pattern) && fs::is_regular_file(folder + "/" + name)) dumps.push_back(name);
  return dumps;
}

std::string oldDump(int n) { return std::string(kPrefix) + std::to_string(1000000000 + n) + ".dmp"; }

// Leaves the child as an unprivileged user when the tests run as root, so
// that folder permissions bind it.
void dropRoot(uid_t user = 65534) {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(98);
}

struct CrashCase {
  const char* name;
  std::function<void()> crash;
  int signal;
  const char* expectedLine;  // a line the dump must hold
};

}  // namespace

class CrashDump : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  const std::string folder = platform::dumpDir();
};

TEST_F(CrashDump, EachFatalEventLeavesOneDumpAndKeepsItsSignal) {
  const std::vector<CrashCase> cases = {
      {"null write", writeThroughNull, SIGSEGV, "address: 0x0000000000000000"},
      {"stack overflow", [] { overflowStack(0); }, SIGSEGV, "signal: 11"},
      {"abort", [] { std::abort(); }, SIGABRT, "signal: 6"},
      {"uncaught exception", [] { std::thread([] { throw std::runtime_error("boom\nsecond line"); }).join(); },
       SIGABRT, "exception: boom second line"},
      {"signal sent to itself", [] { raise(SIGFPE); }, SIGFPE, "signal: 8"},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : testenv::listFiles(folder)) fs::remove(folder + "/" + name);
    const auto before = std::time(nullptr);
    const int status = crashWithDump(c.crash);
    const auto after = std::time(nullptr);

    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const auto dumps = dumpsIn(folder);
    ASSERT_EQ(testenv::listFiles(folder), dumps);
    ASSERT_EQ(dumps.size(), 1u);
    const long stamp = std::stol(dumps[0].substr(std::string(kPrefix).size(), 10));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    const std::string dumpPath = folder + "/" + dumps[0];
    EXPECT_EQ(fs::status(dumpPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto lines = testenv::readLines(dumpPath);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ULVQUIB crash dump 1");
    EXPECT_EQ(lines.back(), "end");
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("signal: " + std::to_string(c.signal)));
    EXPECT_TRUE(has(c.expectedLine));
    EXPECT_TRUE(has("time: " + std::to_string(stamp)));
    const auto stack = std::find(lines.begin(), lines.end(), "stack:");
    ASSERT_NE(stack, lines.end());
    ASSERT_NE(stack + 1, lines.end());
    EXPECT_EQ(stack[1].rfind("#0 0x", 0), 0u) << stack[1];
    EXPECT_TRUE(has("maps:"));
  }
}

// An exit handler registered before the crash handler runs after the exit
// handlers have destroyed what was made later; a fatal signal there (as a
// leak report's abort at the very end of exit) still finds the handler
// whole: one dump, and the process dies of that signal instead of hanging.
TEST_F(CrashDump, AFatalSignalAtTheEndOfExitIsStillDumped) {
  const int status = runChild([] {
    std::atexit([] { std::abort(); });
    installAsTheServerDoes();
    std::exit(0);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto dumps = dumpsIn(folder);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(testenv::readLines(folder + "/" + dumps[0]).back(), "end");
}

TEST_F(CrashDump, FaultDumpShowsRegistersAndTheFaultingFunction) {
  crashWithDump(writeThroughNull);
  const auto dumps = dumpsIn(folder);
  ASSERT_EQ(dumps.size(), 1u);
  const std::string text = testenv::readFile(folder + "/" + dumps[0]);
#if defined(__x86_64__)
  EXPECT_NE(text.find("\nregisters:\nr8 0x"), std::string::npos);
  EXPECT_NE(text.find("\nrip 0x"), std::string::npos);
#endif
  // Unwinding starts at the interrupted instruction, not inside the handler.
  EXPECT_NE(text.find("\n#0 0x"), std::string::npos);
  const auto firstFrame = text.substr(text.find("\n#0 0x"), 120);
  EXPECT_NE(firstFrame.find("writeThroughNull"), std::string::npos) << firstFrame;
  EXPECT_NE(text.find("[stack]"), std::string::npos) << "the memory map is copied";
}

TEST_F(CrashDump, RotationKeepsAtMostThreeAndDeletesTheOldest) {
  // Neither counted nor deleted: another prefix, nine or eleven digits, a
  // folder named like a dump, a dump in a sub-folder.
  const std::vector<std::string> others = {"Other1000000000.dmp", std::string(kPrefix) + "100000000.dmp",
                                           std::string(kPrefix) + "10000000000.dmp"};
  const std::string dumpLikeFolder = std::string(kPrefix) + "0999999999.dmp";
  for (int earlier : {3, 5}) {
    SCOPED_TRACE(std::to_string(earlier) + " earlier dumps");
    fs::remove_all(folder);
    fs::create_directories(folder + "/sub");
    fs::create_directories(folder + "/" + dumpLikeFolder);
    testenv::writeFile(folder + "/sub/" + oldDump(0), "x");
    for (const std::string& name : others) testenv::writeFile(folder + "/" + name, "x");
    for (int i = 1; i <= earlier; ++i) testenv::writeFile(folder + "/" + oldDump(i), "x");

    const int status = crashWithDump([] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto dumps = dumpsIn(folder);
    ASSERT_EQ(dumps.size(), 3u);
    EXPECT_EQ(dumps[0], oldDump(earlier - 1));
    EXPECT_EQ(dumps[1], oldDump(earlier));
    EXPECT_NE(testenv::readFile(folder + "/" + dumps[2]), "x");
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(folder + "/" + dumpLikeFolder));
    EXPECT_TRUE(fs::exists(folder + "/sub/" + oldDump(0)));
  }
}

TEST_F(CrashDump, AFilePreparedUnderTheDumpsNameIsNeverWrittenInto) {
  // The dump folder may be shared (/tmp): files that someone else made under
  // the names of the coming seconds, open to all, stay as they were.
  const int64_t now = time(nullptr);
  std::vector<std::string> prepared;
  for (int64_t second = now; second < now + 2; ++second) {
    prepared.push_back(folder + "/" + kPrefix + std::to_string(second) + ".dmp");
    testenv::writeFile(prepared.back(), "prepared");
    fs::permissions(prepared.back(), fs::perms::all);
  }
  const int status = crashWithDump([] { std::abort(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  for (const std::string& path : prepared) EXPECT_EQ(testenv::readFile(path), "prepared") << path;
}

TEST_F(CrashDump, MissingFolderMeansNoDumpAndTheSameDeath) {
  testenv::ScopedEnv missing("ULVQUIB_DUMP_DIR", sandbox / "no-such-folder");
  const int status = crashWithDump(writeThroughNull);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(fs::exists(sandbox / "no-such-folder")) << "the folder is never created";
}

TEST_F(CrashDump, ReadOnlyFolderMeansNoDumpAfterRetryingTheOldest) {
  for (int earlier : {0, 3}) {
    SCOPED_TRACE(std::to_string(earlier) + " earlier dumps");
    for (const std::string& name : testenv::listFiles(folder)) fs::remove(folder + "/" + name);
    for (int i = 1; i <= earlier; ++i) {
      testenv::writeFile(folder + "/" + oldDump(i), "x");
      // The child runs as that user: only its own dumps are counted.
      if (geteuid() == 0) {
        ASSERT_EQ(chown((folder + "/" + oldDump(i)).c_str(), 65534, 65534), 0);
      }
    }
    fs::permissions(sandbox.dir().path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    const auto start = std::chrono::steady_clock::now();
    const int status = crashWithDump([] {
      dropRoot();
      std::abort();
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    fs::permissions(folder, fs::perms::owner_all);

    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(dumpsIn(folder).size(), static_cast<size_t>(earlier)) << "nothing deleted, nothing written";
    // An undeletable old dump is tried three times, two seconds apart.
    if (earlier > 0) {
      EXPECT_GE(waited, std::chrono::milliseconds(3900));
    }
  }
}

// The dump folder may be shared like /tmp: another user's files named like
// dumps are neither counted towards the three nor deleted (they could not be
// deleted anyway, so they would keep every dump of this user away).
TEST_F(CrashDump, AnotherUsersDumpNamedFilesAreNeitherCountedNorDeleted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of two other users";
  constexpr uid_t kServerUser = 65533;
  constexpr uid_t kOtherUser = 65534;
  fs::permissions(sandbox.dir().path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  auto plant = [&](int n, uid_t owner) {
    const std::string path = folder + "/" + oldDump(n);
    testenv::writeFile(path, "x");
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  };
  for (int i = 1; i <= 3; ++i) plant(i, kOtherUser);
  for (int i = 4; i <= 6; ++i) plant(i, kServerUser);

  const int status = crashWithDump([] {
    dropRoot(kServerUser);
    std::abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  std::vector<std::string> others, own;
  for (const std::string& name : dumpsIn(folder)) {
    struct stat info {};
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &info), 0);
    (info.st_uid == kOtherUser ? others : own).push_back(name);
  }
  EXPECT_EQ(others, (std::vector<std::string>{oldDump(1), oldDump(2), oldDump(3)}));
  ASSERT_EQ(own.size(), 3u) << "the oldest own dump made room for the new one";
  EXPECT_EQ(own[0], oldDump(5));
  EXPECT_EQ(own[1], oldDump(6));
  EXPECT_NE(testenv::readFile(folder + "/" + own[2]), "x");
}

// A dump that cannot be written is said in the log, once.
TEST_F(CrashDump, ADumpThatCannotBeWrittenIsSaidOnceInTheLog) {
  testenv::ScopedEnv missing("ULVQUIB_DUMP_DIR", sandbox / "no-such-folder");
  const int status = runChild([&] {
    if (!sandbox.enableLog(kPrefix)) _exit(97);
    installAsTheServerDoes(logErrorFromSignal);
    writeThroughNull();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::vector<std::string> said;
  for (const std::string& line : sandbox.logLines())
    if (line.find("Crash dump") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("[DEBUG] ["), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(std::string("] [") + kPrefix + "][Error] Crash dump not written: the dump folder cannot be opened"),
            std::string::npos)
      << said[0];
}

namespace {

std::vector<std::string> reports;
void recordReport(const char* message, const char* reason) { reports.push_back(std::string(message) + reason); }

}  // namespace

// The dispatch runs a callback once per process, so a second crash never
// reaches it again: the callback itself is asked three times here, and says
// that no dump was written only the first time.
TEST_F(CrashDump, TheCallbackSaysOnlyOnceThatNoDumpIsWritten) {
  reports.clear();
  CrashDumpCallBack callback(3, sandbox / "no-such-folder", kPrefix, recordReport);
  const CrashInfo crash{SIGSEGV, nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) callback.OnException(&crash);
  EXPECT_EQ(reports, std::vector<std::string>{"Crash dump not written: the dump folder cannot be opened"});
}

namespace {

// Records the order in which callbacks run; only the child process uses it.
std::vector<int> ranCallbacks;

class RecordingCallBack : public IExceptionCallBack {
 public:
  explicit RecordingCallBack(int id) : id_(id) {}
  void OnException(const CrashInfo*) noexcept override { ranCallbacks.push_back(id_); }

 private:
  int id_;
};

}  // namespace

TEST(CrashDumpDispatch, CallbacksRunNewestFirstAndOnlyOnce) {
  const int status = runChild([] {
    auto& handler = ExceptionHandler::Instance();
    handler.Register(std::make_unique<RecordingCallBack>(1));
    handler.Register(std::make_unique<RecordingCallBack>(2));
    const CrashInfo crash{SIGSEGV, nullptr, nullptr, nullptr};
    handler.Dispatch(&crash);
    handler.Dispatch(&crash);
    handler.Register(std::make_unique<RecordingCallBack>(3));
    handler.Dispatch(&crash);
    _exit(ranCallbacks == std::vector<int>{2, 1, 3} ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
