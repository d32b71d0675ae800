// The monitor's settings file and interface texts: reading, defaults and
// rewriting of the settings, the language of the user's locale, and the text
// table of the four languages.
#include "Log.h"
#include "Tool.h"
#include "Util.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Runs the monitor's settings, language and text functions against a fresh sandbox for each test.
// These functions share the one global monitorState, so a test sets its fields, calls the function
// and then looks at the settings file, the log or the text table. SetUp opens the log and puts the
// path, the three settings and the language back to known values, which keeps a test independent
// of the one before.
class MonitorUtilTest : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  // Built from sandbox, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string settingsPath = sandbox / "appdata/ULVQUIBTessivaneConfig";

  void SetUp() override {
    // A fatal failure here keeps the test body from running; the language tests read their results
    // from this log.
    ASSERT_TRUE(sandbox.enableLog("Monitor"));
    resetSettings();
    monitorState.language = Language_English;
  }

  // The settings path in the sandbox and the values as at start-up.
  void resetSettings() {
    // Each byte of the path becomes one wide character, which fits a sandbox path in plain ASCII.
    copyWideString(monitorState.settingsPath, kMonitorTextLength,
                   std::wstring(settingsPath.begin(), settingsPath.end()).c_str());
    monitorState.isScreenShot = false;
    monitorState.silentmode = false;
    monitorState.autocheckupdate = true;
  }

  // The order is that of Case::values in the settings test, which compares the two vectors whole.
  std::vector<bool> settings() const {
    return {monitorState.isScreenShot, monitorState.silentmode, monitorState.autocheckupdate};
  }

  bool logged(const std::string& text) const {
    // Only the end of a line is compared, so whatever the log puts before the text does not
    // matter. The length test comes first because the subtraction is unsigned and would wrap
    // around on a shorter line.
    for (const std::string& line : sandbox.logLines())
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  }
};

}  // namespace

TEST_F(MonitorUtilTest, SettingsAreReadAndRewrittenOnlyWhenAKeyIsMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<bool> values;         // isScreenShot, silentmode, autocheckupdate
    // nullopt means that the file must keep its exact bytes.
    std::optional<std::string> rewritten;
  } cases[] = {
      {"no file", std::nullopt, {false, false, true}, "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"},
      {"empty file", "", {false, false, true}, "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"},
      {"all keys, CR LF", "isScreenShot=true\r\nsilentmode=true\r\nautocheckupdate=false\r\n", {true, true, false},
       std::nullopt},
      {"false wins", "isScreenShot=true\nisScreenShot=false\nsilentmode=false\nautocheckupdate=true\n",
       {false, false, true}, std::nullopt},
      {"characters before a key", "xxisScreenShot=true silentmode=true;autocheckupdate=true", {true, true, true},
       std::nullopt},
      {"only silentmode", "silentmode=true\n", {false, true, true},
       "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n"},
      {"lower-case key is missing", "isscreenshot=true\nsilentmode=false\nautocheckupdate=false\n",
       {false, false, false}, "isScreenShot=false\nsilentmode=false\nautocheckupdate=false\n"},
      {"neither value", "isScreenShot=yes\nsilentmode=true\nautocheckupdate=true\n", {false, true, true},
       "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the start-up values back for each row, so that a default expected in one row cannot be
    // a value left by the row before, such as the true, true, false of "all keys, CR LF".
    resetSettings();
    // Removing a file that is not there is no error, so the first row passes here too.
    fs::remove(settingsPath);
    if (c.file) testenv::writeFile(settingsPath, *c.file);
    loadSettings();
    EXPECT_EQ(settings(), c.values);
    // Falls back from the rewritten text to the row's own file. For "all keys, CR LF" that is the
    // text with its CR LF ends, so even a rewrite with equal values would show, as saved text has
    // LF alone.
    EXPECT_EQ(testenv::readFile(settingsPath), c.rewritten.value_or(c.file.value_or("")));
  }
}

TEST_F(MonitorUtilTest, SavingWritesTheValuesHeld) {
  // Two of the three values now differ from the start-up ones, so writing the defaults would not
  // pass.
  monitorState.isScreenShot = true;
  monitorState.autocheckupdate = false;
  HeapText text(settingsText());
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "isScreenShot=true\nsilentmode=false\nautocheckupdate=false\n");
  saveSettings();
  EXPECT_EQ(testenv::readFile(settingsPath), text.get());

  // A folder that is not there: nothing is written, nothing breaks.
  const std::string elsewhere = sandbox / "missing/ULVQUIBTessivaneConfig";
  copyWideString(monitorState.settingsPath, kMonitorTextLength,
                 std::wstring(elsewhere.begin(), elsewhere.end()).c_str());
  // Loading without a file also tries to write the defaults, as the "no file" row shows, so both
  // calls meet the missing folder.
  saveSettings();
  loadSettings();
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(MonitorUtilTest, LanguageFollowsTheUsersLocale) {
  // A null pointer leaves that variable unset. Code 2 comes about in two ways, told apart by the
  // log: English recognised, or the default for a language without texts. The rows also fix the
  // precedence: zh_Hans_TW is Simplified although TW alone gives Traditional, and a Korean LC_ALL
  // ends in the default without trying the Japanese LC_MESSAGES.
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    int32_t expected;
    const char* logLine;
  } cases[] = {
      // Windows-style names, as the environment may carry them.
      {"Chinese (Simplified)_China.936", nullptr, nullptr, 8, "Language: Language_SimpChinese"},
      {"Chinese (Traditional)_Hong Kong SAR.950", nullptr, nullptr, 1, "Language: Language_TradChinese"},
      {"Japanese_Japan.932", nullptr, nullptr, 4, "Language: Language_Japan"},
      {"Korean_Korea.949", nullptr, nullptr, 2, "Language (default): Language_English"},
      {"English_United States.1252", nullptr, nullptr, 2, "Language: Language_English"},
      // POSIX names by language and territory.
      {"zh_TW.UTF-8", nullptr, nullptr, 1, "Language: Language_TradChinese"},
      {"zh_HK.UTF-8", nullptr, nullptr, 1, "Language: Language_TradChinese"},
      {"zh_CN.UTF-8", nullptr, nullptr, 8, "Language: Language_SimpChinese"},
      {"zh_SG.GB2312", nullptr, nullptr, 8, "Language: Language_SimpChinese"},
      {"zh_Hans_TW.UTF-8", nullptr, nullptr, 8, "Language: Language_SimpChinese"},
      {"zh", nullptr, nullptr, 1, "Language: Language_TradChinese"},
      {"ja_JP.UTF-8", nullptr, nullptr, 4, "Language: Language_Japan"},
      {"en_GB.UTF-8", nullptr, nullptr, 2, "Language: Language_English"},
      {"de_DE.UTF-8", nullptr, nullptr, 2, "Language (default): Language_English"},
      {"fr_CN.UTF-8", nullptr, nullptr, 2, "Language (default): Language_English"},
      // LC_ALL, then LC_MESSAGES, then LANG.
      {nullptr, "ja_JP.UTF-8", "zh_CN.UTF-8", 4, "Language: Language_Japan"},
      {nullptr, nullptr, "zh_CN.UTF-8", 8, "Language: Language_SimpChinese"},
      {"ko_KR.UTF-8", "ja_JP.UTF-8", nullptr, 2, "Language (default): Language_English"},
      // Locales that can be set.
      {"C.UTF-8", nullptr, nullptr, 2, "Language (default): Language_English"},
      {nullptr, nullptr, nullptr, 2, "Language (default): Language_English"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-")
                                    << " " << (c.lang ? c.lang : "-"));
    // All three variables are put in place for each row, so the environment of whoever runs the
    // tests cannot decide a result.
    testenv::ScopedEnv all("LC_ALL", c.lcAll ? std::optional<std::string>(c.lcAll) : std::nullopt);
    testenv::ScopedEnv messages("LC_MESSAGES", c.lcMessages ? std::optional<std::string>(c.lcMessages) : std::nullopt);
    testenv::ScopedEnv lang("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
    EXPECT_EQ(detectLanguage(), c.expected);
    const std::vector<std::string> lines = sandbox.logLines();
    // Fatal, because the checks below take the last line and the one before it.
    ASSERT_GE(lines.size(), 2u);
    const std::string& last = lines.back();
    // Compares the end of the line only. "Language (default): Language_English" does not end in
    // "Language: Language_English", so a default cannot pass for a recognised language.
    EXPECT_EQ(last.substr(last.size() - std::string(c.logLine).size()), c.logLine) << last;
    EXPECT_NE(lines[lines.size() - 2].find("Detect language: "), std::string::npos);
  }
  // The C library's locale belongs to the process and not to the environment variables, so it is
  // put back by hand for later tests.
  std::setlocale(LC_ALL, "C");
}

TEST_F(MonitorUtilTest, DetectedNamesAreLoggedInLowerCase) {
  testenv::ScopedEnv all("LC_ALL", "Chinese (Traditional)_Taiwan.950");
  EXPECT_EQ(detectLanguage(), 1);
  // logged() compares case too, so the mixed-case name set above would not match if it were logged
  // unchanged.
  EXPECT_TRUE(logged("Detect language: chinese (traditional)_taiwan.950"));
  std::setlocale(LC_ALL, "C");
}

TEST_F(MonitorUtilTest, TextsAreLoadedForTheLanguage) {
  // Marks such as ==FileName== are expected as they stand: interfaceText gives the template, not a
  // filled-in text.
  struct Case {
    int32_t language;
    TextId id;
    const wchar_t* expected;
  } cases[] = {
      {Language_English, Text_TurnedOn, L"turned on"},
      {Language_TradChinese, Text_TurnedOn, L"已啟動"},
      {Language_SimpChinese, Text_TurnedOn, L"已启动"},
      {Language_Japan, Text_TurnedOn, L"起動している"},
      {Language_SimpChinese, Text_Language, L"語言"},
      {Language_Japan, Text_Quit, L"中止"},
      {Language_TradChinese, Text_ScreenshotSaved, L"已成功輸出 ==FileName== 至桌面"},
      {Language_Japan, Text_ScreenshotSaved, L"デスクトップに ==FileName== を出力完了"},
      {Language_English, Text_Version, L"Version:"},
      {Language_SimpChinese, Text_Version, L"版本："},
      {Language_English, Text_DebugAboutTemplate,
       L"=InstallerVersion==TessivaneName= program version: =ServerVersion= \nMonitor version: =MonitorVersion= \n"
       L"Publisher: =Publisher="},
      {Language_Japan, Text_AboutTemplate, L"=InstallerVersion=Publisher: =Publisher="},
  };
  for (const Case& c : cases) {
    // loadTexts takes no argument and picks the texts by this field, so the field is set first.
    monitorState.language = c.language;
    loadTexts();
    EXPECT_EQ(interfaceText(c.id), c.expected) << c.language << " " << c.id;
  }
  // Any other code leaves the table as it is.
  monitorState.language = 3;
  loadTexts();
  // This is the text of the last row above, so that row has to stay last.
  EXPECT_EQ(interfaceText(Text_AboutTemplate), L"=InstallerVersion=Publisher: =Publisher=");
  EXPECT_EQ(interfaceText(Text_Count), L"");
}

TEST_F(MonitorUtilTest, ReadersSeeEachTextWholeWhileTheLanguageSwitches) {
  const std::wstring allowed[] = {L"Turn off debug mode", L"關閉除錯模式", L"关闭除错模式", L"デバッグモードを停止する"};
  // Atomic because one thread writes it while the other polls it.
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    const int32_t codes[] = {1, 2, 4, 8};
    // Goes through the four codes in turn, 500 loads of each.
    for (int i = 0; i < 2000; ++i) {
      monitorState.language = codes[i % 4];
      loadTexts();
    }
    done = true;
  });
  monitorState.language = 2;
  // Fills the table before the first read. The switcher may not have run yet, and an empty text
  // would count as torn.
  loadTexts();
  size_t torn = 0;
  while (!done) {
    const std::wstring text = interfaceText(Text_TurnOffDebugMode);
    // Adds 1 for a text that is none of the four, such as a mix of two languages; the single check
    // after the loop then reports the total.
    torn += std::find(std::begin(allowed), std::end(allowed), text) == std::end(allowed);
  }
  // The thread uses done by reference, and destroying a thread that was not joined ends the
  // program, so nothing between its start and this line may return early.
  switcher.join();
  EXPECT_EQ(torn, 0u);
}
