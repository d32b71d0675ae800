// The monitor's and the worker's text, file and system utilities: bounded
// appends, code-page conversions, wide replace and log lines, instance ids,
// time texts, SHA-512 in hex, text files, folders along a path, the desktop.
#include "Log.h"
#include "Message.h"
#include "Tool.h"
#include "platform/named_mutex.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Takes ownership of the text and frees it on return. An absent value stands for null, so a test
// can tell it from an empty text.
std::optional<std::string> take(char* text) {
  HeapText owned(text);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

std::optional<std::wstring> takeWide(wchar_t* text) {
  HeapWideText owned(text);
  if (!owned) return std::nullopt;
  return std::wstring(owned.get());
}

std::optional<std::wstring> takeBstr(BSTR text) {
  if (!text) return std::nullopt;
  // The length comes from the BSTR itself, so an embedded NUL would not cut the copy short. It
  // must be read before SysFreeString, which is the matching release for a BSTR; free would be
  // wrong here.
  std::wstring copy(text, SysStringLen(text));
  SysFreeString(text);
  return copy;
}

// Widens each byte by itself and decodes nothing, so it is right for ASCII paths only; a UTF-8
// character of three bytes would become three wide characters.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Sets the process code page for one test and puts UTF-8 back.
class ScopedCodePage {
 public:
  explicit ScopedCodePage(int32_t codePage) { processCodePage = codePage; }
  // Sets UTF-8 rather than the value found at the start, so an inner scope would not bring back
  // the code page of an outer one.
  ~ScopedCodePage() { processCodePage = 65001; }
};

// Two bytes for each character: a4 a4 and a4 e5.
const char kBig5Chinese[] = "\xa4\xa4\xa4\xe5";  // 中文 in Big5

}  // namespace

TEST(AppendString, KeepsTheLastByteOfTheBufferNul) {
  char buffer[512] = "head ";
  appendString(buffer, "tail");
  EXPECT_STREQ(buffer, "head tail");
  appendString(buffer, nullptr);
  EXPECT_STREQ(buffer, "head tail");

  // 500 bytes are taken and the last of the 512 must stay NUL, so 11 of the 40 "b" fit, at indexes
  // 500 to 510. The rest is dropped without an error.
  std::memset(buffer, 'a', 500);
  buffer[500] = '\0';
  appendString(buffer, std::string(40, 'b').c_str());
  EXPECT_EQ(std::strlen(buffer), 511u);
  EXPECT_EQ(buffer[510], 'b');
  EXPECT_EQ(buffer[511], '\0');
}

TEST(MultiByteToBstr, ConvertsTheGivenBytesInTheCodePage) {
  struct Case {
    int32_t codePage;
    const char* text;
    int32_t length;
    std::optional<std::wstring> expected;
  } cases[] = {
      {65001, "中文", 6, L"中文"},
      {65001, "中文", 3, L"中"},              // only the bytes given
      {65001, "中文", -1, L"中文"},           // the whole text
      {65001, "a\xff" "b", 3, L"a\uFFFDb"},   // a byte that forms no character
      {950, kBig5Chinese, 4, L"中文"},
      {65001, "", 0, L""},                    // empty, not NULL
      {65001, nullptr, 3, std::nullopt},
      {12345, "abc", 3, std::nullopt},        // no such code page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codePage << " " << (c.text ? c.text : "NULL"));
    // takeBstr frees the result of each row and keeps null apart from an empty BSTR: the row of
    // length 0 must give an empty text, the unknown code page none at all.
    EXPECT_EQ(takeBstr(multiByteToBstr(c.codePage, c.text, c.length)), c.expected);
  }
}

TEST(ProcessCodePage, NarrowTextsFollowIt) {
  {
    // The inner block ends the Big5 scope, so the checks after it run in UTF-8 again and show that
    // the conversions read the code page at each call.
    ScopedCodePage big5(950);
    EXPECT_EQ(std::wstring(stringToBstr(kBig5Chinese)), L"中文");
    EXPECT_EQ(take(bstrToString(_bstr_t(L"中文"))), kBig5Chinese);
    // Big5 has no Hangul: such a character is written as "?".
    EXPECT_EQ(take(bstrToString(_bstr_t(L"x한"))), "x?");
  }
  EXPECT_EQ(std::wstring(stringToBstr("中文")), L"中文");
  EXPECT_EQ(take(bstrToString(_bstr_t(L"中文"))), "中文");
}

TEST(ReplaceAllWide, ReturnsANewTextAndLeavesTheTemplate) {
  const wchar_t* const templates[] = {L"Output ==FileName== to desktop success", L"已成功輸出 ==FileName== 至桌面"};
  const std::wstring expected[] = {L"Output 螢幕截圖_2025-01-03.png to desktop success",
                                   L"已成功輸出 螢幕截圖_2025-01-03.png 至桌面"};
  // The texts are wide on both sides, so the result must be the same in either code page.
  for (int codePage : {65001, 950}) {
    ScopedCodePage scoped(codePage);
    for (size_t i = 0; i < 2; ++i) {
      // Copied before the call, since comparing the template with itself afterwards would not show
      // a change.
      const std::wstring before = templates[i];
      EXPECT_EQ(takeWide(replaceAllWide(templates[i], L"==FileName==", L"螢幕截圖_2025-01-03.png")), expected[i])
          << codePage;
      EXPECT_EQ(before, templates[i]);
    }
  }
  // A null replacement deletes the matches, and both "=" are hit, not just the first. A null
  // search text leaves the input as it is, and only a null input gives null.
  EXPECT_EQ(takeWide(replaceAllWide(L"a=b=c", L"=", nullptr)), L"abc");
  EXPECT_EQ(takeWide(replaceAllWide(L"a=b", nullptr, L"x")), L"a=b");
  EXPECT_EQ(takeWide(replaceAllWide(L"", L"=", L"x")), L"");
  EXPECT_EQ(takeWide(replaceAllWide(nullptr, L"=", L"x")), std::nullopt);
}

TEST(WriteWideLogLine, WritesInTheProcessCodePageWhetherOrNotTheFrontEndIsOn) {
  testenv::Sandbox sandbox;
  ASSERT_TRUE(sandbox.enableLog("Test"));
  logNormalWide("Wide: ", L"中文");
  {
    ScopedCodePage big5(950);
    logNormalWide("Big5: ", L"中文");
  }
  // Turning the flag off silences logNormalWide but not writeWideLogLine: the "Head" and "Null"
  // lines must still arrive and "Off" must not.
  logEnabled = false;
  writeWideLogLine("Head: ", L"中文");
  writeWideLogLine("Null: ", nullptr);
  logNormalWide("Off: ", L"x");

  const std::vector<std::string> lines = sandbox.logLines();
  // Only the end of a line is compared, so whatever stands before it, such as the time, does not
  // matter.
  auto has = [&](const std::string& end) {
    for (const std::string& line : lines)
      if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("[Test][Normal] Wide: 中文"));
  // The Big5 line is expected as raw bytes, so one log can hold lines in different encodings.
  EXPECT_TRUE(has(std::string("[Test][Normal] Big5: ") + kBig5Chinese));
  EXPECT_TRUE(has("Head: 中文"));
  EXPECT_TRUE(has("Null: "));
  EXPECT_FALSE(has("Off: x"));
}

// A line written in Big5 is not read as UTF-8: its bytes from 0x80 on stay
// as they are, but its control characters, DEL among them, are escaped as in
// any other line, so that the line stays one and shows no terminal codes.
TEST(WriteWideLogLine, InBig5ControlCharactersAreStillEscaped) {
  testenv::Sandbox sandbox;
  ASSERT_TRUE(sandbox.enableLog("Test"));
  ScopedCodePage big5(950);
  const struct {
    const wchar_t* text;
    std::string written;
  } cases[] = {
      {L"中文\x7f", std::string(kBig5Chinese) + "\\x7f"},
      {L"a\nforged line\r\tc", "a\\nforged line\\r\\tc"},
      {L"\x1b[31m中\x01", "\\x1b[31m\xa4\xa4\\x01"},
  };
  // The rows write to the same log, so the newest line is the one to check. If the line feed in
  // the second row were written as it is, the last line would hold only the part after it and the
  // comparison would fail.
  for (const auto& c : cases) {
    writeWideLogLine("Big5: ", c.text);
    const std::vector<std::string> lines = sandbox.logLines();
    ASSERT_FALSE(lines.empty());
    const std::string expected = "Big5: " + c.written;
    const std::string& last = lines.back();
    // The minimum keeps the start of substr inside the line. For a line of 5 characters and an
    // expected text of 20 the start is 5 - 5 = 0, so the check fails normally; 5 - 20 would wrap
    // around and make substr throw.
    EXPECT_EQ(last.substr(last.size() - std::min(last.size(), expected.size())), expected);
  }
}

TEST(IsDisplayNameFile, OnlyTheExactEnding) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"DisplayName.txt", true},
      {"/data/Component/AppDisplayName.txt", true},
      {"displayname.txt", false},
      {"DisplayName.txt ", false},
      {"isplayName.txt", false},
      {"DisplayName.txt.bak", false},
      {"", false},
      {nullptr, false},
  };
  // The match respects case and allows nothing after the ending. "isplayName.txt" is one character
  // shorter than the ending, which covers a text too short to hold it.
  for (const Case& c : cases) EXPECT_EQ(isDisplayNameFile(c.text), c.expected) << (c.text ? c.text : "NULL");
}

TEST(LocalTimeText, PadsEveryFieldButTheYear) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* expected;
  } cases[] = {
      {2025, 1, 3, 9, 7, 5, "2025-01-03 09-07-05"},
      {2024, 12, 31, 23, 59, 59, "2024-12-31 23-59-59"},
      {2030, 10, 10, 0, 0, 0, "2030-10-10 00-00-00"},
  };
  for (const Case& c : cases) {
    std::tm time{};
    // std::tm counts years from 1900 and months from 0, so January 2025 is stored as 125 and 0,
    // and the formatter has to undo both.
    time.tm_year = c.year - 1900;
    time.tm_mon = c.month - 1;
    time.tm_mday = c.day;
    time.tm_hour = c.hour;
    time.tm_min = c.minute;
    time.tm_sec = c.second;
    EXPECT_EQ(take(formatLocalTime(&time)), c.expected);
  }
  // The spelling is part of the expected result: the comparison is exact.
  EXPECT_EQ(take(formatLocalTime(nullptr)), "Unknow time");
  const std::optional<std::string> now = take(localTimeText());
  ASSERT_TRUE(now);
  // The current time cannot be known in advance, so only its shape is checked: zero-padded fields,
  // with dashes in the time part as well.
  EXPECT_TRUE(std::regex_match(*now, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]-[0-5][0-9]-[0-6][0-9]")))
      << *now;
}

TEST(TimeValueText, IsTheMessageClockInLowerCaseHex) {
  // The clock is read before and after the call, so the value in the text must lie between the two
  // readings, both ends included.
  const int64_t before = getTimeValue();
  const std::optional<std::string> text = take(timeValueText());
  const int64_t after = getTimeValue();
  ASSERT_TRUE(text);
  // The first digit may not be 0, which rules out padding and a 0x prefix; capital letters are
  // refused too.
  EXPECT_TRUE(std::regex_match(*text, std::regex("[1-9a-f][0-9a-f]*"))) << *text;
  const int64_t value = static_cast<int64_t>(std::stoull(*text, nullptr, 16));
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

TEST(Sha512Hex, DigestsTheTextsBytes) {
  EXPECT_EQ(take(sha512Hex("abc")),
            "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD"
            "454D4423643CE80E2A9AC94FA54CA49F");
  EXPECT_EQ(take(sha512Hex("")),
            "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F"
            "63B931BD47417A81A538327AF927DA3E");
  // Null gives null, while the empty text above has a digest of its own.
  EXPECT_EQ(take(sha512Hex(nullptr)), std::nullopt);
}

TEST(SessionId, EachByteModulo36PicksTheCharacter) {
  // The values sit around the points where the result changes: 9 is the last digit, 10 the first
  // letter, 35 the last letter, and 36 wraps to 0. For 128 the remainder is 128 - 3 * 36 = 20, and
  // with A at 10 that is K.
  const uint8_t bytes[8] = {0x00, 0x23, 0x24, 0xFF, 0x0A, 0x09, 0x47, 0x80};
  // 0 -> 0, 35 -> Z, 36 -> 0, 255 -> 3, 10 -> A, 9 -> 9, 71 -> Z, 128 -> K
  EXPECT_EQ(take(sessionIdFromBytes(bytes)), "0Z03A9ZK_SID");
  // Zero bytes still give all eight characters, so the length does not depend on the values.
  const uint8_t zeros[8] = {0};
  EXPECT_EQ(take(sessionIdFromBytes(zeros)), "00000000_SID");

  const std::optional<std::string> first = take(genSessionId());
  const std::optional<std::string> second = take(genSessionId());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9A-Z]{8}_SID"))) << *first;
  // Eight places with 36 characters allow about 2.8 * 10^12 ids, so two random ones are
  // practically never equal.
  EXPECT_NE(*first, *second);
}

TEST(WriteTextFile, CreatesOrEmptiesTheFileAndWritesLineFeeds) {
  testenv::TempDir dir;
  const std::string path = dir / "settings";
  testenv::writeFile(path, "an older and much longer content\r\n");
  EXPECT_TRUE(writeTextFile(wide(path).c_str(), "isScreenShot=false\nsilentmode=true\n"));
  EXPECT_EQ(testenv::readFile(path), "isScreenShot=false\nsilentmode=true\n");
  // An empty text is a valid write and returns true. It also shows the truncation, because without
  // it the 35 bytes written before would still be there.
  EXPECT_TRUE(writeTextFile(wide(path).c_str(), ""));
  EXPECT_EQ(testenv::readFile(path), "");
  // Opened but not written (the device is full): a failure, not a success.
  EXPECT_FALSE(writeTextFile(L"/dev/full", "isScreenShot=false\n"));
}

TEST(WriteTextFile, RefusesWhatItCannotWriteAndCreatesNothing) {
  testenv::TempDir dir;
  const std::string target = dir / "target";
  testenv::writeFile(target, "keep");
  // The link points to an existing file, so a write through it would succeed and replace "keep";
  // the last check of the test would catch that.
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::optional<std::string> path;
    const char* text;
  } cases[] = {
      {std::string(), "text"},
      {std::nullopt, "text"},
      {dir / "file", nullptr},
      {dir / "missing/file", "text"},
      {dir / "link", "text"},  // a planted link is not followed
  };
  for (const Case& c : cases) {
    // Null and the empty path are separate rows. The wide text is kept in a variable because the
    // pointer passed on must stay valid during the call.
    const std::wstring path = c.path ? wide(*c.path) : L"";
    EXPECT_FALSE(writeTextFile(c.path ? path.c_str() : nullptr, c.text)) << c.path.value_or("NULL");
  }
  // The folder must hold just what the test put there: neither "file", whose text is null, nor
  // "missing" may appear, so the refusal has to come before anything is created.
  EXPECT_EQ(testenv::listFiles(dir.path()), (std::vector<std::string>{"link", "target"}));
  EXPECT_EQ(testenv::readFile(target), "keep");
}

TEST(CreatePathFolders, CreatesEveryFolderBeforeTheLastSeparator) {
  testenv::TempDir dir;
  struct Case {
    std::string path;
    std::vector<std::string> folders;
    std::vector<std::string> absent;
  } cases[] = {
      {dir / "a/b/c.ini", {"a", "a/b"}, {"a/b/c.ini"}},
      {dir / "x/y/", {"x", "x/y"}, {}},
      {dir / "a/b/d/e", {"a/b/d"}, {"a/b/d/e"}},  // existing folders are passed over
  };
  // The order of the rows matters, as they share one folder and the third builds on the a/b made
  // by the first. What follows the last separator is never created: "x/y/" makes y, but "a/b/d/e"
  // leaves out e.
  for (const Case& c : cases) {
    EXPECT_TRUE(createPathFolders(wide(c.path).c_str()));
    for (const std::string& folder : c.folders) EXPECT_TRUE(fs::is_directory(dir / folder)) << c.path << " " << folder;
    for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << c.path << " " << name;
  }
  const std::vector<std::string> before = testenv::listFiles(dir.path());
  // With no path there is nothing to create, which counts as success; the two listings show that
  // the folder stays as it was.
  EXPECT_TRUE(createPathFolders(L""));
  EXPECT_TRUE(createPathFolders(nullptr));
  EXPECT_EQ(testenv::listFiles(dir.path()), before);
}

TEST(DesktopPath, IsTheUsersDesktopFolder) {
  testenv::Sandbox sandbox;
  const std::string desktop = sandbox / "desktop";
  EXPECT_EQ(take(getDesktopPath()), desktop);
  EXPECT_EQ(takeWide(getDesktopPathWide()), wide(desktop));
}

// Without the override: the folder the user's user-dirs.dirs names, read as
// GLib reads it, else ~/Desktop.
TEST(DesktopPath, IsTheFolderTheUsersDirsFileNames) {
  testenv::Sandbox sandbox;
  // Declared after the sandbox and so undone before it, since locals are destroyed in reverse
  // order.
  testenv::ScopedEnv noOverride("ULVQUIB_DESKTOP_DIR", std::nullopt);
  const std::string home = sandbox / "home";
  const std::string config = sandbox / "config";
  // The user-dirs.dirs of each row is written to this folder, so the variable must name it before
  // the first lookup.
  testenv::ScopedEnv configHome("XDG_CONFIG_HOME", config);
  std::filesystem::create_directories(config);
  // The usable rows fix the reading rules: $HOME is expanded, spaces around the equals sign are
  // allowed, a trailing slash is dropped, an escaped quote becomes a plain one, and of two entries
  // the last wins.
  const struct {
    const char* file;  // nullptr: no user-dirs.dirs
    std::string desktop;
  } cases[] = {
      {nullptr, home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/\xE6\xA1\x8C\xE9\x9D\xA2\"\n", home + "/\xE6\xA1\x8C\xE9\x9D\xA2"},
      {"# comment\n  XDG_DESKTOP_DIR = \"/srv/desk top/\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "/srv/desk top"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", home + "/a\"b"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
      {"XDG_DESKTOP_DIR=\"$HOME/first\"\nXDG_DESKTOP_DIR=\"$HOME/last\"\n", home + "/last"},
      // Not usable: relative, unquoted, unterminated, another name.
      {"XDG_DESKTOP_DIR=\"relative/desk\"\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR=$HOME/plain\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/open\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIRS=\"$HOME/other\"\n", home + "/Desktop"},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous row, so that the row without a file finds none. Removing a
    // file that does not exist is not an error here.
    std::filesystem::remove(config + "/user-dirs.dirs");
    if (c.file) testenv::writeFile(config + "/user-dirs.dirs", c.file);
    // The file changes between rows within one process, so the path has to be worked out anew on
    // each call and not remembered.
    EXPECT_EQ(take(getDesktopPath()), c.desktop) << (c.file ? c.file : "(no file)");
  }
}

TEST(ReleaseMutexLock, GivesTheMutexBack) {
  testenv::Sandbox sandbox;
  platform::NamedMutex* held = getMutexLock(L"ULVQUIBTessivaneWatchdog", 0);
  ASSERT_NE(held, nullptr);
  releaseMutexLock(held);
  // With a wait of 0 ms this succeeds only if the mutex is already free, so it shows that the
  // release has taken effect by the time the call returns.
  platform::NamedMutex* again = getMutexLock(L"ULVQUIBTessivaneWatchdog", 0);
  EXPECT_NE(again, nullptr);
  releaseMutexLock(again);
  // A null mutex is accepted, so a caller may pass on the result of a failed getMutexLock.
  releaseMutexLock(nullptr);
}
