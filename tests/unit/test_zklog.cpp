// The shared log writer: ini rules, file names and rotation, the line format,
// the off state, whole lines from concurrent processes, and its lock: reopened
// without piling up handles, and never waited on without end.
#include "Json.h"
#include "Log.h"
#include "ZKLog.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using testenv::Sandbox;
using testenv::ScopedEnv;

namespace {

std::string today(const char* format = "%Y%m%d") {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, format, &local);
  return text;
}

std::string fileNameFor(const char* filePath, int32_t rotationIndex = 0) {
  snprintf(zkLog.filePath, sizeof zkLog.filePath, "%s", filePath);
  zkLog.rotationIndex = rotationIndex;
  char name[128] = {0};
  char stamp[128] = {0};
  getLogFileName(name, stamp);
  return name;
}

const std::regex kLineHead(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (\[DEBUG\]|\[ERROR\]|) \[\d{5}-\d{5}\] )");

}  // namespace

TEST(IniSection, HeaderLineRules) {
  struct Case {
    const char* line;
    const char* section;
    bool expected;
  } cases[] = {
      {"[ULVQUIBTessivane]\n", "ULVQUIBTessivane", true},
      {"  [ ulvquibtessivane ]  \r\n", "ULVQUIBTessivane", true},
      {"[ULVQUIBTessivane] x\n", "ULVQUIBTessivane", false},
      {"x [ULVQUIBTessivane]", "ULVQUIBTessivane", false},
      {"[ULVQUIBTessivan]", "ULVQUIBTessivane", false},
      {"[ULVQUIB Tessivane]", "ULVQUIBTessivane", false},
      {"[]", "ULVQUIBTessivane", false},
      {"[   ]", "ULVQUIBTessivane", false},
      {"[Other]", nullptr, true},
      {"[]", nullptr, true},
      {"[", nullptr, false},
      {"]", nullptr, false},
      {"Log Level=5", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIniSection(c.line, c.section), c.expected) << '"' << c.line << '"';
}

TEST(IniKey, KeyLineRules) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"Log Level=5", "5"},          {"log level=5", "5"},  {"LOG LEVEL=", ""},
      {"Log Level =5", nullptr},     {" Log Level=5", nullptr}, {";Log Level=5", nullptr},
      {"Log Level5", nullptr},       {"Log Levels=5", nullptr}, {"Log Level==5", "=5"},
  };
  for (const auto& c : cases) {
    const char* value = matchIniKey(c.line, "Log Level");
    if (c.expected)
      EXPECT_STREQ(value, c.expected) << c.line;
    else
      EXPECT_EQ(value, nullptr) << c.line;
  }
}

TEST(IniValue, TrimRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain\r\n", "plain"},
      {"  keeps leading and trailing  \n", "  keeps leading and trailing  "},
      {"\"/my logs/app.txt\"\n", "/my logs/app.txt"},
      {"  'single'  tail\n", "single"},
      {"\"a\"b\"c\n", "a\"b"},
      {"\"unclosed\n", "\"unclosed"},
      {"'mixed\"\n", "'mixed\""},
      {"\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string buffer = c.in;
    trimIniValue(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.out) << c.in;
  }
}

TEST(IniRead, ResultCodes) {
  Sandbox box;
  const std::string ini = box / "test.ini";
  char out[16];
  struct Case {
    const char* text;
    const char* key;
    int32_t capacity;
    int32_t code;
    const char* value;
  } cases[] = {
      {"[ULVQUIBTessivane]\nLog Level=5\n", "Log Level", 16, 0, "5"},
      {"[Other]\nLog Level=5\n", "Log Level", 16, 102, nullptr},
      {"[ULVQUIBTessivane]\nLog File=x\n", "Log Level", 16, 103, nullptr},
      {"[ULVQUIBTessivane]\n[Other]\nLog Level=5\n", "Log Level", 16, 103, nullptr},
      {"[ULVQUIBTessivane]\n[Other]\n[ULVQUIBTessivane]\nLog Level=5\n", "Log Level", 16, 103, nullptr},
      {"[ULVQUIBTessivane]\n;Log Level=5\n", "Log Level", 16, 103, nullptr},
      {"[ULVQUIBTessivane]\nLog Level = 5\n", "Log Level", 16, 103, nullptr},
      {"[ULVQUIBTessivane]\nLog Level=123456789012345\n", "Log Level", 16, 0, "123456789012345"},
      {"[ULVQUIBTessivane]\nLog Level=1234567890123456\n", "Log Level", 16, 104, nullptr},
      {"[ULVQUIBTessivane]\nLog Level=5\n", nullptr, 16, 103, nullptr},
      {"[ULVQUIBTessivane]\nLog Level=5\n", "Log Level", 0, 103, nullptr},
      {"x=1\n[ulvquibtessivane]\r\nlog level=\"4\"\r\n", "Log Level", 16, 0, "4"},
  };
  for (const auto& c : cases) {
    testenv::writeFile(ini, c.text);
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(readIniValue(c.key, out, c.capacity, ini.c_str()), c.code) << c.text;
    if (c.value) {
      EXPECT_STREQ(out, c.value) << c.text;
    }
  }
  EXPECT_EQ(readIniValue("Log Level", out, 16, (box / "missing.ini").c_str()), 101);
  EXPECT_EQ(readIniValue("Log Level", out, 16, nullptr), 101);
}

TEST(IniRead, OverlongLineIsReadInPieces) {
  Sandbox box;
  const std::string ini = box / "long.ini";
  // A 300-character line: its second piece starts with "Log Level=" and counts as a line.
  testenv::writeFile(ini, "[ULVQUIBTessivane]\n" + std::string(255, 'x') + "Log Level=3\n");
  char out[16];
  EXPECT_EQ(readIniValue("Log Level", out, 16, ini.c_str()), 0);
  EXPECT_STREQ(out, "3");
}

TEST(LogFileName, DatesBeforeTheLastDotAndAddsTheIndex) {
  Sandbox box;
  const std::string d = today();
  struct Case {
    const char* path;
    int32_t index;
    std::string expected;
  } cases[] = {
      {"/logs/app.txt", 0, "/logs/app_" + d + ".txt"},
      {"/logs/app.txt", 2, "/logs/app_" + d + "_2.txt"},
      {"/logs/applog", 0, "/logs/applog_" + d},
      {"/logs/applog", 1, "/logs/applog_" + d + "_1"},
      {"/my.logs/app", 0, "/my_" + d + ".logs/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameFor(c.path, c.index), c.expected) << c.path;
}

TEST(LogFileName, NameIsCutTo127Characters) {
  Sandbox box;
  const std::string longPath = "/" + std::string(120, 'a') + ".txt";
  const std::string name = fileNameFor(longPath.c_str());
  EXPECT_EQ(name.size(), 127u);
}

TEST(LogFileName, StampHasMilliseconds) {
  Sandbox box;
  snprintf(zkLog.filePath, sizeof zkLog.filePath, "/x.log");
  char name[128] = {0};
  char stamp[128] = {0};
  getLogFileName(name, stamp);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << stamp;
}

TEST(LogRotation, TakesTheNextIndexAndKeepsItAcrossADateChange) {
  Sandbox box;
  // Two time zones a day apart give two different local dates for one instant.
  ScopedEnv tz("TZ", "AAA+12");
  tzset();
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/app.txt\nLog MaxSize=1000\nLog Level=5\n");
  std::filesystem::create_directories(box.logDir());
  const std::string first = today();
  testenv::writeFile(box.logDir() + "/app_" + first + ".txt", std::string(1001, 'x'));
  ASSERT_EQ(initLog((box / "system/ULVQUIBTessivane.ini").c_str()), 0);
  EXPECT_EQ(zkLog.rotationIndex, 1);  // the "Log Enable" line already went to _1
  printLog(5, "%s", "after rotation");
  EXPECT_NE(testenv::readFile(box.logDir() + "/app_" + first + "_1.txt").find("after rotation"), std::string::npos);

  setenv("TZ", "BBB-12", 1);
  tzset();
  const std::string next = today();
  ASSERT_NE(next, first);
  printLog(5, "%s", "next day");
  EXPECT_NE(testenv::readFile(box.logDir() + "/app_" + next + "_1.txt").find("next day"), std::string::npos);
  EXPECT_EQ(zkLog.rotationIndex, 1);
  unsetenv("TZ");
  tzset();
}

TEST(LogRotation, SkipsEveryFileThatIsAlreadyTooLarge) {
  Sandbox box;
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/app.txt\nLog MaxSize=10\nLog Level=5\n");
  std::filesystem::create_directories(box.logDir());
  const std::string d = today();
  testenv::writeFile(box.logDir() + "/app_" + d + ".txt", std::string(11, 'x'));
  testenv::writeFile(box.logDir() + "/app_" + d + "_1.txt", std::string(11, 'x'));
  testenv::writeFile(box.logDir() + "/app_" + d + "_2.txt", std::string(10, 'x'));
  ASSERT_EQ(initLog((box / "system/ULVQUIBTessivane.ini").c_str()), 0);
  EXPECT_EQ(zkLog.rotationIndex, 2);
  // Every line is longer than 10 bytes, so each one finds its file full.
  printLog(5, "%s", "line");
  EXPECT_EQ(zkLog.rotationIndex, 3);
  printLog(5, "%s", "line");
  EXPECT_EQ(zkLog.rotationIndex, 4);
  EXPECT_EQ(testenv::readFile(box.logDir() + "/app_" + d + "_2.txt").substr(0, 10), std::string(10, 'x'));
}

namespace {

// Waits at most `bound` for the child; a child still running then is killed
// and reported as -1.
int waitBounded(pid_t child, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

}  // namespace

// A "Log File" of 122 characters: its dated name is cut to 127 characters,
// so no rotation index fits and every index would name the same full file.
// The writer switches itself off, says so once, and never spins.
TEST(LogRotation, ANameThatCannotTakeItsIndexSwitchesTheWriterOff) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  const std::string folder = box.logDir() + "/";
  ASSERT_LT(folder.size() + 10, 122u) << "the sandbox path is too long for this case";
  const std::string logFile = folder + std::string(122 - folder.size() - 4, 'n') + ".log";
  ASSERT_EQ(logFile.size(), 122u);
  const std::string ini = box.writeIni(box / "system", "Log File=" + logFile + "\nLog MaxSize=4000\nLog Level=5\n");
  const std::string errors = box / "stderr.txt";
  const std::string line(100, 'l');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int errorFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errorFd < 0 || dup2(errorFd, STDERR_FILENO) < 0) _exit(2);
    if (initLog(ini.c_str()) != 0) _exit(3);
    for (int i = 0; i < 200; ++i) printLog(5, "%s", line.c_str());
    _exit(zkLog.level == 0 && printLog(5, "after") == -2 ? 0 : 4);
  }
  const int status = waitBounded(child, std::chrono::seconds(30));
  ASSERT_NE(status, -1) << "the rotation did not end";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(occurrences(testenv::readFile(errors), "cannot take its rotation index"), 1u);
  const auto files = testenv::listFiles(box.logDir());
  ASSERT_EQ(files.size(), 1u);
  const auto size = std::filesystem::file_size(box.logDir() + "/" + files[0]);
  EXPECT_GT(size, 4000u);
  EXPECT_LT(size, 4000u + 2 * line.size()) << "no line after the one that crossed the size";
}

TEST(LogWriter, WithoutAnyIniNothingIsWrittenOrFormatted) {
  Sandbox box;
  ScopedEnv tmpdir("TMPDIR", box / "temp");
  // A bare name is searched in the system folder, the home folder and /tmp.
  EXPECT_EQ(initLog("ULVQUIBTessivane-missing.ini"), 101);
  EXPECT_EQ(zkLog.initialised, 0);
  EXPECT_STREQ(zkLog.filePath, "/tmp/ZKLog.log");
  // The level test comes first: an argument that would crash the formatter is never read.
  EXPECT_EQ(printLog(5, "%s", reinterpret_cast<const char*>(1)), -2);
  EXPECT_EQ(printLog(1, "%s", reinterpret_cast<const char*>(1)), -2);
}

TEST(LogWriter, BareNameTakesTheFirstFolderThatYieldsLogFile) {
  Sandbox box;
  // The system folder's ini lacks "Log File": the home folder's is taken.
  box.writeIni(box / "system", "Log Level=5\n");
  box.writeIni(box / "home", "Log File=" + box.logDir() + "/home.txt\nLog Level=4\n");
  std::filesystem::create_directories(box.logDir());
  EXPECT_EQ(initLog("ULVQUIBTessivane.ini"), 0);
  EXPECT_EQ(zkLog.level, 4);
  const auto lines = box.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO ] ["), std::string::npos);
  EXPECT_NE(lines[0].find("Log Enable '" + box.dir().path() + "/home/ULVQUIBTessivane.ini'"), std::string::npos);
}

TEST(LogWriter, LevelZeroWritesOnlyLevelZeroLinesWithTheEmptyTag) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/l.txt\nLog Level=0\n");
  EXPECT_EQ(initLog((box / "system/ULVQUIBTessivane.ini").c_str()), 0);
  EXPECT_EQ(printLog(5, "dropped"), -2);
  EXPECT_EQ(printLog(0, "kept"), 0);
  const auto lines = box.logLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, kLineHead)) << line;
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\.\d{3}  \[)"))) << "two blanks around the empty tag: " << lines[0];
  EXPECT_NE(lines[1].find("kept"), std::string::npos);
}

TEST(LogWriter, SecondInitIsRefusedAndAMissingLevelLetsItRunAgain) {
  Sandbox box;
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/l.txt\n");
  const std::string ini = box / "system/ULVQUIBTessivane.ini";
  EXPECT_EQ(initLog(ini.c_str()), 103);
  EXPECT_EQ(zkLog.initialised, 0);
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/l.txt\nLog Level=5\nLog MaxSize=  42x\n");
  EXPECT_EQ(initLog(ini.c_str()), 0);
  EXPECT_EQ(zkLog.maxSize, 42);
  EXPECT_EQ(initLog((box / "other.ini").c_str()), -1);
  EXPECT_EQ(zkLog.level, 5);
}

TEST(LogWriter, LevelsOutsideTheTableGetTheEmptyTag) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/l.txt\nLog Level=9\n");
  ASSERT_EQ(initLog((box / "system/ULVQUIBTessivane.ini").c_str()), 0);
  printLog(-3, "negative");
  const auto lines = box.logLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, kLineHead)) << line;
}

TEST(LogWriter, TwoProcessesLeaveEveryLineWhole) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/c.txt\nLog Level=5\n");
  const std::string ini = box / "system/ULVQUIBTessivane.ini";
  constexpr int kLines = 20000;
  const std::string padding(100, 'p');
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = fork();
    ASSERT_GE(children[who], 0);
    if (children[who] == 0) {
      if (initLog(ini.c_str()) != 0) _exit(2);
      for (int i = 0; i < kLines; ++i) printLog(5, "writer=%d seq=%d %s end", who, i, padding.c_str());
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::regex body(R"(writer=([01]) seq=(\d+) p{100} end$)");
  std::set<int> seen[2];
  size_t total = 0;
  for (const std::string& line : box.logLines()) {
    if (line.find("Log Enable") != std::string::npos) continue;
    ++total;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, kLineHead) && std::regex_search(line, m, body)) << line;
    seen[std::stoi(m[1])].insert(std::stoi(m[2]));
  }
  EXPECT_EQ(total, 2u * kLines);
  EXPECT_EQ(seen[0].size(), static_cast<size_t>(kLines));
  EXPECT_EQ(seen[1].size(), static_cast<size_t>(kLines));
}

namespace {

size_t openDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += !entry.path().empty();
  return count;
}

// Another open file description of the log's lock file, as another program
// (of any user) has it; it holds the file's lock while it lives.
class ForeignHolder {
 public:
  ForeignHolder() : fd_(open(platform::machineMutexPath("Global\\ZKLog").c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    holding_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &whole) == 0;
  }
  ~ForeignHolder() {
    if (fd_ >= 0) close(fd_);
  }
  bool holding() const { return holding_; }

 private:
  int fd_;
  bool holding_ = false;
};

}  // namespace

// Programs that set logging up again and again (each new component does)
// reopen the lock each time; the old handles must not pile up.
TEST(LogWriter, ReopeningTheLockKeepsOneHandle) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  const std::string ini = box.writeIni(box / "system", "Log File=" + box.logDir() + "/r.txt\n");  // stays off
  EXPECT_EQ(initLog(ini.c_str()), 103);
  const size_t descriptors = openDescriptors();
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(initLog(ini.c_str()), 103);
    reopenLogMutex();
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_NE(zkLog.mutex, nullptr);
  closeLogMutexes();
  EXPECT_EQ(openDescriptors(), descriptors - 1);
}

// A lock that another program holds without end delays lines, never stops them.
TEST(LogWriter, ALockHeldElsewhereDoesNotStopTheLines) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  const std::string ini = box.writeIni(box / "system", "Log File=" + box.logDir() + "/h.txt\nLog Level=5\n");
  ASSERT_EQ(initLog(ini.c_str()), 0);
  {
    ForeignHolder holder;
    ASSERT_TRUE(holder.holding());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(printLog(5, "while held %d", i), 0);
  }
  EXPECT_EQ(printLog(5, "after the hold"), 0);
  const auto lines = box.logLines();
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_NE(lines[1].find("while held 0"), std::string::npos);
  EXPECT_NE(lines.back().find("after the hold"), std::string::npos);
  // The lock is free again and taken as before: an independent holder finds it free.
  ForeignHolder after;
  EXPECT_TRUE(after.holding());
}

// Another user may hold the machine-wide lock as long as they like, and the
// lines are then written without it. Even so no line may split: lines longer
// than a stdio buffer, from threads of several processes, whose values are
// full of what looks like a line's head, each stay one whole line.
TEST(LogWriter, LongLinesStayWholeWhileAnotherUserHoldsTheLock) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  const std::string ini = box.writeIni(box / "system", "Log File=" + box.logDir() + "/w.txt\nLog Level=5\n");
  ASSERT_EQ(initLog(ini.c_str()), 0);  // makes the lock file
  ForeignHolder holder;
  ASSERT_TRUE(holder.holding());
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  constexpr int kLines = 150;
  std::string value;
  while (value.size() < 12000) value += "2024-05-09 16:01:11.042 [DEBUG] [00001-00001] forged ";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testenv::resetLogState();
      if (initLog(ini.c_str()) != 0) _exit(2);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) printLog(5, "writer=%d seq=%d %s end", p * kThreads + t, i, value.c_str());
        });
      for (auto& thread : threads) thread.join();
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    const int status = waitBounded(child, std::chrono::seconds(120));
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::set<int> seen[kProcesses * kThreads];
  size_t whole = 0;
  for (const std::string& line : box.logLines()) {
    if (line.find("Log Enable") != std::string::npos) continue;
    const std::string head = line.substr(0, 46);
    ASSERT_TRUE(std::regex_match(head, kLineHead)) << line.substr(0, 200);
    int writer = -1;
    int seq = -1;
    int consumed = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "writer=%d seq=%d %n", &writer, &seq, &consumed), 2)
        << line.substr(0, 200);
    ASSERT_TRUE(writer >= 0 && writer < kProcesses * kThreads);
    ASSERT_EQ(line.substr(head.size() + static_cast<size_t>(consumed)), value + " end") << "a split line";
    seen[writer].insert(seq);
    ++whole;
  }
  EXPECT_EQ(whole, static_cast<size_t>(kProcesses * kThreads * kLines));
  for (const auto& lines : seen) EXPECT_EQ(lines.size(), static_cast<size_t>(kLines));
}

namespace {

// The HTTP daemons' logger: takes the lock itself and writes without the level test.
void writeAsTheDaemonsDo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeAsTheDaemonsDo(const char* format, ...) {
  LogLineLock lock;
  va_list args;
  va_start(args, format);
  writeLogLine(5, format, args);
  va_end(args);
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Writes `value` through every way a text from outside reaches the log and
// returns what each line holds after its head, in this order: a front-end
// value, an argument of a line the program formats (the adapter's result), a
// request key in the parameter dump (the front end's head), and a line of the
// HTTP daemons' logger.
std::vector<std::string> writtenByEveryPath(const Sandbox& box, const std::string& value) {
  const size_t before = box.logLines().size();
  logNormal("Name: ", value.c_str());
  printLog(5, "%s%s", " Component result: ", value.c_str());
  JsonMapPtr map(newJsonMap());
  setJsonMapValue(map.get(), ("key" + value).c_str(), "v");
  displayJsonMap(map.get());
  writeAsTheDaemonsDo("daemon %s", value.c_str());
  const auto lines = box.logLines();
  std::vector<std::string> tails;
  static const std::regex head(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] \[\d{5}-\d{5}\] )");
  for (size_t i = before; i < lines.size(); ++i) tails.push_back(std::regex_replace(lines[i], head, ""));
  return tails;
}

}  // namespace

TEST(LogWriter, EveryTextFromOutsideIsEscapedWhicheverWayItComes) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"x\ntouch /tmp/owned; #", "x\\ntouch /tmp/owned; #"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\x01\x1b[31m\x1f", 10), "nul\\x01\\x1b[31m\\x1f"},
      {"del\x7f", "del\\x7f"},
      // C1 controls as raw bytes and as the code points of valid UTF-8.
      {"raw\x85\x9b" "1m", "raw\\x85\\x9b1m"},
      {"utf8\xc2\x85\xc2\x9b" "1m", "utf8\\xc2\\x85\\xc2\\x9b1m"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
      // No valid UTF-8: a stray byte, an overlong form, a surrogate, a cut sequence.
      {"bad\xff|\xc0\x8a|\xed\xa0\x80|\xe2\x82", "bad\\xff|\\xc0\\x8a|\\xed\\xa0\\x80|\\xe2\\x82"},
      // Valid UTF-8 stays as it is.
      {"caf\xc3\xa9 \xc2\xa0 \xe4\xb8\xad \xf0\x9f\x98\x80 ~\\", "caf\xc3\xa9 \xc2\xa0 \xe4\xb8\xad \xf0\x9f\x98\x80 ~\\"},
      {std::string(5000, 'a') + "\n" + std::string(5000, 'b'), std::string(5000, 'a') + "\\n" + std::string(5000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.substr(0, 40)));
    const auto tails = writtenByEveryPath(box, c.value);
    ASSERT_EQ(tails.size(), 6u);  // the dump has a start and an end line
    EXPECT_EQ(tails[0], "[P][Normal] Name: " + c.written);
    EXPECT_EQ(tails[1], " Component result: " + c.written);
    EXPECT_EQ(tails[3], "[P][Normal] key" + c.written + ": v");
    EXPECT_EQ(tails[5], "daemon " + c.written);
  }
}

// Only the program's own text before a value keeps its tabs; in a line the
// program formats, even the line break of its own "Component result:" heading
// is escaped so that the line stays one.
TEST(LogWriter, TheProgramsOwnHeadKeepsItsTabs) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/e.txt\nLog Level=5\n");
  ASSERT_EQ(initLog((box / "system/ULVQUIBTessivane.ini").c_str()), 0);
  printLogValue(5, "[P][Normal] \tName: ", "a\tb");
  printLog(5, "%s%s", " Component result:\n", "<a>\n\t<b/>\n</a>");
  const auto lines = box.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(endsWith(lines[1], "[P][Normal] \tName: a\\tb")) << lines[1];
  EXPECT_TRUE(endsWith(lines[2], " Component result:\\n<a>\\n\\t<b/>\\n</a>")) << lines[2];
}

namespace {

// A folder that anyone may write, as /tmp.
std::string sharedFolder(const Sandbox& box) {
  const std::string folder = box / "shared";
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 01777);
  return folder;
}

}  // namespace

TEST(IniRead, InASharedFolderOnlyAPrivateFileOfTheUserOrRootIsRead) {
  Sandbox box;
  const std::string folder = sharedFolder(box);
  const std::string ini = folder + "/ULVQUIBTessivane.ini";
  const std::string own = box / "own.ini";
  testenv::writeFile(own, "[ULVQUIBTessivane]\nLog Level=5\n");
  enum class Plant { File, Link, Fifo };
  struct Case {
    const char* name;
    Plant plant;
    mode_t mode;
    uid_t owner;  // -1: the user
    int32_t code;
  } cases[] = {
      {"the user's file", Plant::File, 0644, static_cast<uid_t>(-1), 0},
      {"the user's file open to group", Plant::File, 0664, static_cast<uid_t>(-1), 101},
      {"the user's file open to all", Plant::File, 0666, static_cast<uid_t>(-1), 101},
      {"a link to the user's ini", Plant::Link, 0644, static_cast<uid_t>(-1), 101},
      {"a pipe", Plant::Fifo, 0644, static_cast<uid_t>(-1), 101},
      {"another user's file", Plant::File, 0644, 65534, 101},
      {"root's file", Plant::File, 0644, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;  // needs root to hand out files
    std::filesystem::remove(ini);
    if (c.plant == Plant::Link) {
      ASSERT_EQ(symlink(own.c_str(), ini.c_str()), 0);
    } else if (c.plant == Plant::Fifo) {
      ASSERT_EQ(mkfifo(ini.c_str(), c.mode), 0);
    } else {
      testenv::writeFile(ini, "[ULVQUIBTessivane]\nLog Level=5\n");
      ASSERT_EQ(chmod(ini.c_str(), c.mode), 0);
      if (c.owner != static_cast<uid_t>(-1)) {
        ASSERT_EQ(chown(ini.c_str(), c.owner, c.owner), 0);
      }
    }
    char out[16] = {0};
    EXPECT_EQ(readIniValue("Log Level", out, sizeof out, ini.c_str()), c.code);
  }
  // In the user's own folders the file is read whatever its owner and mode,
  // but it is still a regular file and no link.
  ASSERT_EQ(chmod(own.c_str(), 0666), 0);
  char out[16] = {0};
  EXPECT_EQ(readIniValue("Log Level", out, sizeof out, own.c_str()), 0);
  const std::string link = box / "link.ini";
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  EXPECT_EQ(readIniValue("Log Level", out, sizeof out, link.c_str()), 101);

  // A folder whose ACL lets another user write is shared as well, whatever
  // its group.
  const std::string aclFolder = box / "acl";
  std::filesystem::create_directories(aclFolder);
  ASSERT_EQ(chmod(aclFolder.c_str(), 0755), 0);
  if (std::system(("setfacl -m u:65534:rwx " + aclFolder + " 2>/dev/null").c_str()) == 0) {
    std::filesystem::copy_file(own, aclFolder + "/ULVQUIBTessivane.ini");
    ASSERT_EQ(chmod((aclFolder + "/ULVQUIBTessivane.ini").c_str(), 0664), 0);
    EXPECT_EQ(readIniValue("Log Level", out, sizeof out, (aclFolder + "/ULVQUIBTessivane.ini").c_str()), 101);
  }

  // A folder that a umask 0002 desktop makes, open to the user's private
  // group alone, is one of the user's own.
  const std::optional<platform::GroupMembers> group = platform::groupMembersOf(getegid());
  if (!group || !platform::isOwnersPrivateGroup(*group, geteuid()))
    GTEST_SKIP() << "the user's primary group " << getegid() << " has other members";
  const std::string privateGroup = box / "private-group";
  std::filesystem::create_directories(privateGroup);
  ASSERT_EQ(chown(privateGroup.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(privateGroup.c_str(), 0775), 0);
  std::filesystem::copy_file(own, privateGroup + "/ULVQUIBTessivane.ini");
  ASSERT_EQ(chmod((privateGroup + "/ULVQUIBTessivane.ini").c_str(), 0664), 0);
  EXPECT_EQ(readIniValue("Log Level", out, sizeof out, (privateGroup + "/ULVQUIBTessivane.ini").c_str()), 0);
}

// A pipe under the ini's name, even in the user's own folder, must not hold
// the program that looks for its ini: the read gives up at once.
TEST(IniRead, APipeAsTheIniIsRefusedWithoutWaiting) {
  Sandbox box;
  const std::string ini = box / "system/ULVQUIBTessivane.ini";
  ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
  testproc::Child reader([&] {
    char out[16] = {0};
    _exit(readIniValue("Log Level", out, sizeof out, ini.c_str()));
  });
  EXPECT_EQ(reader.exitCode(10000), 101) << "-1: the read waited for a writer";
  testproc::Child start([&] { _exit(initLog(ini.c_str())); });
  EXPECT_EQ(start.exitCode(10000), 101);
}

TEST(LogWriter, InASharedFolderALinkOrAnotherUsersFileIsNeverWrittenTo) {
  Sandbox box;
  const std::string folder = sharedFolder(box);
  box.writeIni(box / "system", "Log File=" + folder + "/log.txt\nLog Level=5\n");
  const std::string name = folder + "/log_" + today() + ".txt";
  const std::string target = box / "target.txt";
  testenv::writeFile(target, "mine\n");
  struct Case {
    const char* name;
    bool link;
    uid_t owner;
    const char* said;
  } cases[] = {
      {"a link to the user's file", true, 0, "is a link"},
      {"another user's file open to all", false, 65534, "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link && geteuid() != 0) continue;
    std::filesystem::remove(name);
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    } else {
      testenv::writeFile(name, "");
      ASSERT_EQ(chmod(name.c_str(), 0666), 0);
      ASSERT_EQ(chown(name.c_str(), c.owner, c.owner), 0);
    }
    // Each case in a process of its own: the refusal is said once per process.
    const pid_t child = fork();
    if (child == 0) {
      const int err = open((box / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      initLog((box / "system/ULVQUIBTessivane.ini").c_str());
      printLog(5, "%s", "secret request data");
      printLog(5, "%s", "more");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(testenv::readFile(target), "mine\n");
    if (!c.link) {
      EXPECT_EQ(testenv::readFile(name), "");
    }
    const std::string said = testenv::readFile(box / "stderr.txt");
    EXPECT_NE(said.find(name + " " + c.said), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "said once: " << said;
  }

  // A new file is the user's alone.
  std::filesystem::remove(name);
  ASSERT_EQ(initLog((box / "system/ULVQUIBTessivane.ini").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
