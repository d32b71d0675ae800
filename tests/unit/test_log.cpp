// The log front end: its line formats, the off state, setLog's search for the
// ini file, switching off and on, and the library's two standard reports.
#include "Log.h"
#include "ZKLog.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cwchar>
#include <regex>

using testenv::Sandbox;
using testenv::ScopedEnv;

namespace {

// The part of a line after the writer's head ("stamp [DEBUG] [pid-tid] ").
std::string body(const std::string& line) {
  // Built once, on the first call, and kept. The pid and the tid must each show exactly five
  // digits and the time three decimals; another width counts as no head.
  static const std::regex head(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] \[\d{5}-\d{5}\] )");
  std::smatch m;
  // A line without the head comes back marked instead of empty, so a comparison fails and prints
  // the whole line.
  if (!std::regex_search(line, m, head)) return "<no head>" + line;
  return m.suffix();
}

std::vector<std::string> bodies(const Sandbox& box) {
  std::vector<std::string> out;
  for (const auto& line : box.logLines()) out.push_back(body(line));
  return out;
}

}  // namespace

TEST(LogFrontEnd, WritesNothingWhileOff) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/log.txt\nLog Level=5\n");
  ASSERT_EQ(initLog((box / "system/ULVQUIBTessivane.ini").c_str()), 0);  // writer on, front end off
  // Counted after initLog, since the writer adds lines of its own when it starts; what matters is
  // that the four calls below add nothing to them.
  const size_t before = box.logLines().size();
  logError("should not ", "appear");
  logNormalInt("nor ", 1);
  logWarning(nullptr, nullptr);
  logNormalWide("nor ", L"this");
  EXPECT_EQ(box.logLines().size(), before);
}

TEST(LogFrontEnd, LineFormatsOfTheSevenFunctions) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("Prefix"));
  logNormal("Get copy path: ", "Fail");
  logNormal(nullptr, nullptr);
  logNormalInt("Count: ", -42);
  logNormalWide("Wide: ", L"caf\u00e9");
  logNormalWide("Empty: ", nullptr);
  logError("Get copy path: ", "Fail");
  logErrorInt("Init log error code: ", 103);
  logWarning("Careful: ", "x");
  logWarningInt("Careful: ", 7);
  const auto lines = bodies(box);
  const std::vector<std::string> expected = {
      "[Prefix][Normal] Log state: Enable",
      "[Prefix][Normal] Get copy path: Fail",
      "[Prefix][Normal] ",
      "[Prefix][Normal] Count: -42",
      "[Prefix][Normal] Wide: caf\xC3\xA9",
      "[Prefix][Normal] Empty: ",
      "[Prefix][Error] Get copy path: Fail",
      "[Prefix][Error] Init log error code: 103",
      "[Prefix][Warning] Careful: x",
      "[Prefix][Warning] Careful: 7",
  };
  // The writer's own lines come first: "Log Enable '<ini>'" and the compile-time line.
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(lines[0].rfind("Log Enable '", 0), 0u) << lines[0];
  // Anchored only at the end: the path before Log.cpp and the line number may vary with the build.
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(Log\.cpp \d+ setLog Compile Time : \w{3} \d{2} \d{4} \d{2}:\d{2}:\d{2}$)")))
      << lines[1];
  // Ten expected lines against twelve written: expected[0] meets lines[2] and expected[9] meets
  // lines[11].
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 2], expected[i]);
}

TEST(LogFrontEnd, NullAndAllocationReports) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  logNullParameter("input", "/src/Tool.cpp", 12);
  logAllocationFailure("/src/Tool.cpp", 34);
  const auto lines = bodies(box);
  // Guards the subtractions below: with fewer than three lines, size() - 3 would wrap round. The
  // allocation report writes two lines, so the null warning stands third from the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "[P][Warning] Parameter input is null at /src/Tool.cpp 12");
  EXPECT_EQ(lines[lines.size() - 2], "[P][Error] Memory allocate fail at file: /src/Tool.cpp");
  EXPECT_EQ(lines[lines.size() - 1], "[P][Error] Memory allocate fail at line: 34");
}

TEST(SetLog, PrefixIsCutTo63AndASecondCallChangesNothing) {
  Sandbox box;
  const std::string longPrefix(100, 'q');
  ASSERT_TRUE(box.enableLog(longPrefix.c_str()));
  EXPECT_EQ(std::string(logPrefix), std::string(63, 'q'));
  // True means that logging is on, not that the prefix was taken: "Other" is dropped.
  EXPECT_TRUE(setLog("Other"));
  EXPECT_EQ(std::string(logPrefix), std::string(63, 'q'));
}

TEST(SetLog, NullPrefixAndNoIniLeaveItOff) {
  Sandbox box;
  EXPECT_FALSE(setLog(nullptr));
  EXPECT_FALSE(logEnabled);
  // No ini anywhere it looks (the executable's folder holds none either).
  EXPECT_FALSE(setLog("P"));
  EXPECT_FALSE(logEnabled);
}

TEST(SetLog, FindsTheIniInTheUsersTemporaryFolder) {
  Sandbox box;
  std::filesystem::create_directories(box.logDir());
  box.writeIni(box / "temp", "Log File=" + box.logDir() + "/t.txt\nLog Level=5\n");
  EXPECT_TRUE(setLog("P"));
  EXPECT_EQ(bodies(box).back(), "[P][Normal] Log state: Enable");
}

TEST(SetLog, SystemFolderComesBeforeTheTemporaryFolder) {
  Sandbox box;
  box.writeIni(box / "temp", "Log File=" + box.logDir() + "/t.txt\nLog Level=5\n");
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/s.txt\n");  // no level: stays off
  // The temporary folder's ini would switch logging on by itself, so a false result shows that the
  // search ends at the system folder's ini even when that one leaves logging off.
  EXPECT_FALSE(setLog("P"));
}

// Run by IniNextToTheExecutableWins in a copy of this program.
TEST(SetLogChild, ReportsWhetherLoggingCameOn) {
  const char* expect = std::getenv("ULVQUIB_TEST_EXPECT_LOG");
  if (!expect) GTEST_SKIP() << "runs only as the child of IniNextToTheExecutableWins";
  testenv::resetLogState();
  EXPECT_EQ(setLog("Child"), std::string(expect) == "on");
}

TEST(SetLog, IniNextToTheExecutableWinsEvenWithoutLevel) {
  Sandbox box;
  std::filesystem::create_directories(box / "bin");
  const std::string copy = box / "bin/test_log";
  // setLog looks beside the running executable, so the child gets a folder of its own, where an
  // ini can be added without touching the folder of the real test program.
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/s.txt\nLog Level=5\n");

  // Returns 0 when the child's test passed, 127 when the copy could not be run and -1 when a
  // signal ended it. The variable is set before fork so that the child inherits it; without it the
  // child would skip its test and still exit with 0.
  auto runChild = [&](const char* expect) {
    ScopedEnv e("ULVQUIB_TEST_EXPECT_LOG", expect);
    pid_t pid = fork();
    if (pid == 0) {
      // The filter keeps the child from running the whole program, and so this test, again. The
      // cast gives the variadic call a real null pointer to end its arguments.
      execl(copy.c_str(), copy.c_str(), "--gtest_filter=SetLogChild.*", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(runChild("on"), 0) << "the system folder's ini switches logging on";
  box.writeIni(box / "bin", "Log File=" + box.logDir() + "/b.txt\n");
  EXPECT_EQ(runChild("off"), 0) << "the executable's ini, without a level, wins and leaves it off";
}

TEST(SwitchLogOff, WritesDisableThenStaysSilentUntilSetLogReadsTheIniAgain) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  switchLogOff();
  EXPECT_FALSE(logEnabled);
  EXPECT_EQ(zkLog.initialised, 0);
  logNormal("silent ", "line");
  // Disable is written before the front end goes off, and the silent line must not follow it.
  EXPECT_EQ(bodies(box).back(), "[P][Normal] Log state: Disable");
  // A changed "Log File" takes effect on the way back on.
  box.writeIni(box / "system", "Log File=" + box.logDir() + "/again.txt\nLog Level=5\n");
  ASSERT_TRUE(setLog("P"));
  logNormal("back ", "on");
  EXPECT_NE(std::string(zkLog.filePath).find("again.txt"), std::string::npos);
  const auto files = testenv::listFiles(box.logDir());
  // The writer adds to the base name, so again.txt becomes a file that begins with again_; the
  // first log's file stays beside it.
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files[0].rfind("again_", 0), 0u);
  EXPECT_EQ(body(testenv::readLines(box.logDir() + "/" + files[0]).back()), "[P][Normal] back on");
}

TEST(AppendWideString, CutsAt511AndAlwaysEndsWithNul) {
  wchar_t buffer[512];
  // Filled with # so that a missing terminator shows up as a wrong length instead of being hidden
  // by a stray zero.
  std::wmemset(buffer, L'#', 512);
  buffer[0] = L'\0';
  appendWideString(buffer, L"abc");
  EXPECT_STREQ(buffer, L"abc");
  appendWideString(buffer, nullptr);
  EXPECT_STREQ(buffer, L"abc");
  const std::wstring big(600, L'x');
  // Three characters are there already, so 508 of the 600 fit: 3 + 508 = 511, and the last element
  // holds the NUL.
  appendWideString(buffer, big.c_str());
  EXPECT_EQ(std::wcslen(buffer), 511u);
  EXPECT_EQ(buffer[511], L'\0');
  EXPECT_EQ(std::wstring(buffer, 3), L"abc");
  appendWideString(buffer, L"more");
  EXPECT_EQ(std::wcslen(buffer), 511u);
}
