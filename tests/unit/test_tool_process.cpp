// Hidden commands, the product data folder, text files, per-user mutexes and
// the loopback port probe.
#include "Tool.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "platform/wide.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct FreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using WideText = std::unique_ptr<wchar_t, FreeBlock>;
using Text = std::unique_ptr<char, FreeBlock>;

std::wstring wide(const std::string& text) { return platform::utf8ToWideReplacing(text); }

int32_t run(const std::string& command, bool useCmd) { return hideWaitCommand(wide(command).c_str(), useCmd); }

// Polls `done` until it holds or ten seconds have passed.
template <typename Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

// ---- Hidden commands --------------------------------------------------------

TEST(HideWaitCommand, ReturnsTheExitCodeAndZeroWhenNothingStarted) {
  struct Case {
    const char* command;
    bool useCmd;
    int32_t expected;
  } cases[] = {
      {"exit 3", true, 3},
      {"true", false, 0},
      {"false", false, 1},
      {"sh -c \"exit 7\"", false, 7},          // quotes group the script into one word
      {"sh.exe -c \"exit 4\"", false, 4},      // a program written with .exe
      {"/bin/sh -c \"kill -9 $$\"", false, 128 + SIGKILL},
      {"no-such-program-ulvquib --x", false, 0},
      {"no-such-program-ulvquib", true, 127},  // the shell started and reported it
      {"", false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.command, c.useCmd), c.expected) << c.command;
  EXPECT_EQ(hideWaitCommand(nullptr, true), 1);
  EXPECT_EQ(hideWaitCommand(nullptr, false), 1);
}

TEST(HideWaitCommand, ChildHasNoTerminalAndSilentStreams) {
  testenv::TempDir dir;
  const std::string out = dir / "out";
  // A session leader of its own has no controlling terminal; its streams
  // point to /dev/null.
  const std::string script = "{ readlink /proc/self/fd/0; readlink /proc/self/fd/2; "
                             "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" && echo leader; "
                             "echo visible; } > '" + out + "'";
  ASSERT_EQ(run(script, true), 0);
  EXPECT_EQ(testenv::readFile(out), "/dev/null\n/dev/null\nleader\nvisible\n");
}

TEST(HideNOWaitCommand, StartsWithoutWaitingAndLeavesNoZombie) {
  testenv::Sandbox sandbox;
  const std::string pidFile = sandbox / "pid";
  const std::string gate = sandbox / "gate";
  hideNOWaitCommand(wide("sh -c \"echo $$ > " + pidFile + "; while [ ! -e " + gate + " ]; do sleep 0.01; done\"").c_str());
  ASSERT_TRUE(eventually([&] { return testenv::readFile(pidFile).find('\n') != std::string::npos; }));
  // Still running while the gate is shut, so the call did not wait for it.
  const pid_t child = std::stoi(testenv::readFile(pidFile));
  EXPECT_EQ(kill(child, 0), 0);
  testenv::writeFile(gate, "");
  EXPECT_TRUE(eventually([&] { return kill(child, 0) != 0; })) << "child left unreaped";

  hideNOWaitCommand(wide("no-such-program-ulvquib").c_str());  // nothing to start, nothing breaks
  hideNOWaitCommand(nullptr);
}

// ---- Product data folder and text files ------------------------------------

TEST(GetCopyPath, JoinsTheDataFolderAndRemembersTheLastPath) {
  testenv::Sandbox sandbox;
  const std::wstring appData = wide(sandbox / "appdata");
  WideText path(getCopyPath("ULVQUIBTessivane"));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::wstring(path.get()), appData + L"/ULVQUIBTessivane");
  EXPECT_EQ(std::wstring(lastCopyPath), appData + L"/ULVQUIBTessivane");

  WideText bare(getCopyPath(nullptr));
  EXPECT_EQ(std::wstring(bare.get()), appData);

  WideText accented(getCopyPath("caf\xC3\xA9"));
  EXPECT_EQ(std::wstring(accented.get()), appData + L"/caf\u00E9");

  WideText longPath(getCopyPath(std::string(400, 'x').c_str()));
  EXPECT_EQ(std::wcslen(longPath.get()), 259u);
  EXPECT_EQ(std::wcslen(lastCopyPath), 259u);
}

TEST(GetCopyPath, FolderThatDoesNotFitGivesAnEmptyPathAndKeepsTheLastOne) {
  testenv::Sandbox sandbox;
  WideText first(getCopyPath("kept"));
  testenv::ScopedEnv tooLong("ULVQUIB_APPDATA_DIR", sandbox / std::string(250, 'd'));
  WideText path(getCopyPath("ULVQUIBTessivane"));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path.get()[0], L'\0');
  EXPECT_EQ(std::wstring(lastCopyPath), std::wstring(first.get()));
}

TEST(ReadTextFile, ReadsCrLfAsLfAndGivesNullForNothing) {
  testenv::TempDir dir;
  struct Case {
    std::string content;
    const char* expected;  // NULL: no text
  } cases[] = {
      {"ab\r\ncd", "ab\ncd"},
      {"", nullptr},
      {"one\rtwo\n", "one\rtwo\n"},                        // a lone CR stays
      {std::string(510, 'a') + "\r\nz", nullptr},          // CR LF across the piece boundary
      {std::string("a\0b\ncd\n", 7), "acd\n"},             // a NUL ends its piece
  };
  std::string longLine = std::string(510, 'a') + "\nz";
  cases[3].expected = longLine.c_str();
  for (const Case& c : cases) {
    const std::string file = dir / "f";
    testenv::writeFile(file, c.content);
    Text text(readTextFile(wide(file).c_str()));
    if (!c.expected) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text.get()), c.expected);
    }
  }
  const std::string big(5000, 'q');
  testenv::writeFile(dir / "big", big);
  Text text(readTextFile(wide(dir / "big").c_str()));
  EXPECT_EQ(std::string(text.get()), big);
  EXPECT_EQ(readTextFile(wide(dir / "missing").c_str()), nullptr);
  EXPECT_EQ(readTextFile(nullptr), nullptr);
}

// ---- Per-user mutexes -------------------------------------------------------

class MutexLock : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;

  // Takes the mutex in a child process that then waits to be killed.
  pid_t holdInChild(const wchar_t* name) {
    int toParent[2];
    if (pipe(toParent) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      char ok = getMutexLock(name, 0) ? 1 : 0;
      (void)!write(toParent[1], &ok, 1);
      for (;;) pause();
    }
    char ok = 0;
    const bool held = read(toParent[0], &ok, 1) == 1 && ok == 1;
    close(toParent[0]);
    close(toParent[1]);
    return held ? child : -1;
  }
};

TEST_F(MutexLock, IsPerUserAndExcludesOtherHoldersUntilReleased) {
  platform::NamedMutex* held = getMutexLock(L"TessivaneWorker", 0);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(platform::pathExists(platform::userMutexPath(platform::userName() + "_TessivaneWorker")));
  EXPECT_EQ(getMutexLock(L"TessivaneWorker", 50), nullptr);
  std::unique_ptr<platform::NamedMutex> other(getMutexLock(L"OtherName", 0));
  EXPECT_NE(other, nullptr);
  held->release();
  delete held;
  std::unique_ptr<platform::NamedMutex> again(getMutexLock(L"TessivaneWorker", 0));
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(getMutexLock(nullptr, 0), nullptr);
}

TEST_F(MutexLock, HeldByAnotherProcessThenAbandonedOnceWhenItDies) {
  const pid_t child = holdInChild(L"ULVQUIBTessivaneWatchdog");
  ASSERT_GT(child, 0);
  EXPECT_EQ(getMutexLock(L"ULVQUIBTessivaneWatchdog"), nullptr);  // 0 ms: at once
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(getMutexLock(L"ULVQUIBTessivaneWatchdog", 0), nullptr);  // abandoned
  std::unique_ptr<platform::NamedMutex> taken(getMutexLock(L"ULVQUIBTessivaneWatchdog", 0));
  ASSERT_NE(taken, nullptr);
  taken->release();
}

// What a killed monitor or watchdog leaves stops no successor: one call takes
// the abandoned mutex, and a held one is still refused.
TEST_F(MutexLock, TakeSucceedsOverAnAbandonedMutexButNotAHeldOne) {
  const pid_t child = holdInChild(L"ULVQUIBTessivaneWatchdog");
  ASSERT_GT(child, 0);
  EXPECT_EQ(takeMutexLock(L"ULVQUIBTessivaneWatchdog", 50), nullptr);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::unique_ptr<platform::NamedMutex> taken(takeMutexLock(L"ULVQUIBTessivaneWatchdog", 0));
  ASSERT_NE(taken, nullptr);
  taken->release();
}

// ---- Loopback port probe ----------------------------------------------------

class PortProbe : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  std::string dataFolder = sandbox / "appdata/ULVQUIBTessivane";

  // The folder held, as the server's start holds it.
  void SetUp() override {
    std::filesystem::create_directories(dataFolder + "/Tempfile");
    ASSERT_TRUE(holdDataFolder());
  }

  // A socket bound to the loopback address of the family at a port the
  // kernel picks; -1 when the family is not available.
  static int boundSocket(bool ipv6, int& port) {
    const int fd = testenv::bindLoopbackSocket(ipv6, 0);
    if (fd < 0) return -1;
    port = testenv::boundPort(fd);
    if (port != 0) return fd;
    close(fd);
    return -1;
  }
};

TEST_F(PortProbe, ListeningSocketTakesThePortOfItsFamilyOnly) {
  for (bool ipv6 : {false, true}) {
    int port = 0;
    const int fd = boundSocket(ipv6, port);
    if (fd < 0) {
      EXPECT_TRUE(ipv6) << "no IPv4 loopback";
      continue;
    }
    EXPECT_FALSE(isPortInUse(port, ipv6)) << "bound but not listening";
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_TRUE(isPortInUse(port, ipv6)) << "ipv6=" << ipv6;
    const std::string probe = testenv::readFile(dataFolder + "/Tempfile/TessivaneTemp");
    const std::string local = std::string(ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
    EXPECT_NE(probe.find(local + " "), std::string::npos) << probe;
    EXPECT_FALSE(isPortInUse(port, !ipv6)) << "ipv6=" << ipv6;
    close(fd);
    EXPECT_FALSE(isPortInUse(port, ipv6));
  }
}

TEST_F(PortProbe, EstablishedConnectionTakesBothEnds) {
  int port = 0;
  const int server = boundSocket(false, port);
  ASSERT_GE(server, 0);
  ASSERT_EQ(listen(server, 1), 0);
  int clientPort = 0;
  const int client = boundSocket(false, clientPort);
  ASSERT_GE(client, 0);
  sockaddr_storage target;
  const socklen_t length = testenv::loopbackAddress(false, port, target);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), length), 0);
  EXPECT_TRUE(isPortInUse(clientPort, false));  // only as a local and foreign end of the connection
  close(client);  // both ends leave ESTABLISHED for closing states, which do not count
  EXPECT_FALSE(isPortInUse(clientPort, false));
  close(server);
}

TEST_F(PortProbe, CannotProbeWithoutItsFolderAndCountsItAsFree) {
  int port = 0;
  const int fd = boundSocket(false, port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(listen(fd, 1), 0);
  std::filesystem::remove_all(dataFolder + "/Tempfile");
  EXPECT_FALSE(isPortInUse(port, false));
  close(fd);
}
