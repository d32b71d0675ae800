/*
 * Keeps the monitor's on/off settings in a small text file, derives the interface language from
 * the user's locale, and holds the interface texts for the current language. Settings move between
 * the flags in monitorState and lines of the form key=true or key=false. detectLanguage only
 * returns a code; loadTexts works from monitorState.language, so that field must be set before the
 * texts are loaded. The texts are copied into one shared table under a lock, and readers get their
 * own copies through interfaceText.
 */
#include "Util.h"

#include "Log.h"
#include "Tool.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <locale>
#include <stdexcept>

MonitorState monitorState;

// Guarded by interfaceTextsLock. Static storage starts zeroed, so interfaceText returns empty
// strings until the first loadTexts.
wchar_t interfaceTexts[Text_Count][kMonitorTextLength];
std::mutex interfaceTextsLock;

// ---- Settings ---------------------------------------------------------------

namespace {

// The appends are given no buffer size, so this must cover the longest result. With all three
// flags false that is 19 + 17 + 22 = 58 characters plus the terminator; recount when adding a
// setting.
constexpr size_t kSettingsLength = 512;

struct Setting {
  const char* key;
  // Refers to the flag in monitorState itself, so assigning through it changes the live setting.
  std::atomic<bool>& value;
};

enum class KeyState { False, True, Missing };

// "key=false" anywhere wins over "key=true"; the key is case-sensitive.
KeyState findKey(const char* text, const char* key) {
  // The text is searched as a whole, not line by line, and the values are case-sensitive too:
  // "silentmode=True" counts as Missing.
  const std::string name = key;
  if (std::strstr(text, (name + "=false").c_str())) return KeyState::False;
  if (std::strstr(text, (name + "=true").c_str())) return KeyState::True;
  return KeyState::Missing;
}

void appendSetting(char* buffer, const char* key, bool value) {
  appendString(buffer, key);
  appendString(buffer, "=");
  appendString(buffer, value ? "true" : "false");
  appendString(buffer, "\n");
}

}  // namespace

// The caller owns the returned copy and must handle null, which means the allocation failed;
// saveSettings then leaves the file untouched.
char* settingsText() {
  char buffer[kSettingsLength] = {0};
  appendSetting(buffer, "isScreenShot", monitorState.isScreenShot);
  appendSetting(buffer, "silentmode", monitorState.silentmode);
  appendSetting(buffer, "autocheckupdate", monitorState.autocheckupdate);
  char* text = duplicateString(buffer);
  if (!text) LOG_ALLOCATION_FAILURE();
  return text;
}

void saveSettings() {
  HeapText text(settingsText());
  if (text) writeTextFile(monitorState.settingsPath, text.get());
}

void loadSettings() {
  HeapText text(readTextFile(monitorState.settingsPath));
  // With no file or an empty one, the flags keep their present values and are written out as the
  // new file.
  if (!text || !*text) {
    saveSettings();
    return;
  }
  Setting settings[] = {{"isScreenShot", monitorState.isScreenShot},
                        {"silentmode", monitorState.silentmode},
                        {"autocheckupdate", monitorState.autocheckupdate}};
  bool missing = false;
  for (Setting& setting : settings) {
    const KeyState state = findKey(text.get(), setting.key);
    // A missing key leaves its flag alone. A file holding just "silentmode=true" sets that flag,
    // keeps the other two and is then completed by the save below.
    if (state == KeyState::Missing)
      missing = true;
    else
      setting.value = state == KeyState::True;
  }
  // The file is rewritten whole from the flags, so other lines in it are lost.
  if (missing) saveSettings();
}

// ---- Language ---------------------------------------------------------------

namespace {

constexpr size_t kLocaleNameLength = 512;

// The name of the user's locale. When the locale cannot be set (it is not
// generated on this machine), the name the environment asks for.
std::string userLocaleName() {
  // Besides testing the locale, this switches the whole process to it.
  if (std::setlocale(LC_ALL, "")) {
    // The interface language is the messages category's; with mixed
    // categories the whole locale's name would list them all.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    try {
      return std::locale(messages ? messages : "").name();
    } catch (const std::runtime_error&) {
      return messages ? messages : "";
    }
  }
  // The order is POSIX precedence, and an empty variable counts as unset. If none is set, the
  // empty name ends in the English default.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return {};
}

// A POSIX name language[_territory][.codeset][@modifier], or a BCP 47 tag:
// the language and the other words (territory, script, modifier).
struct LocaleWords {
  std::string language;
  bool simplified = false;  // CN or SG, or the Hans script
};

// Expects lower case. "zh_hans_cn.utf-8" gives language "zh", then "hans" and "cn", each of which
// sets simplified; "zh_tw" leaves it false. Without a separator the whole name is the language and
// the loop is skipped.
LocaleWords localeWords(const std::string& lower) {
  LocaleWords words;
  const size_t end = lower.find_first_of("_-.@");
  words.language = lower.substr(0, end);
  size_t start = end;
  while (start != std::string::npos) {
    const char separator = lower[start];
    const size_t next = lower.find_first_of("_-.@", start + 1);
    const std::string word = lower.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
    // A codeset never names a territory or a script.
    if (separator != '.' && (word == "cn" || word == "sg" || word == "hans")) words.simplified = true;
    start = next;
  }
  return words;
}

int32_t logLanguage(const char* message, int32_t code, const char* name) {
  logNormal(message, name);
  return code;
}

}  // namespace

int32_t detectLanguage() {
  char buffer[kLocaleNameLength] = {0};
  copyString(buffer, sizeof buffer, userLocaleName().c_str());
  HeapText lowered(toLowerCopy(buffer));
  const std::string name = lowered ? lowered.get() : "";
  logNormal("Detect language: ", name.c_str());

  // Spelled-out names come first because they carry no "zh" code: "chinese (simplified)_china" is
  // settled here. Chinese not marked as simplified is taken as Traditional, here and for "zh"
  // below.
  if (name.find("chinese") != std::string::npos) {
    if (name.find("simplified") != std::string::npos)
      return logLanguage("Language: ", Language_SimpChinese, "Language_SimpChinese");
    return logLanguage("Language: ", Language_TradChinese, "Language_TradChinese");
  }
  if (name.find("english") != std::string::npos)
    return logLanguage("Language: ", Language_English, "Language_English");
  const LocaleWords words = localeWords(name);
  if (words.language == "zh") {
    if (words.simplified) return logLanguage("Language: ", Language_SimpChinese, "Language_SimpChinese");
    return logLanguage("Language: ", Language_TradChinese, "Language_TradChinese");
  }
  // Testing the prefix accepts "japanese" as well as "ja_jp.utf-8"; compare copes with names
  // shorter than two characters.
  if (name.compare(0, 2, "ja") == 0) return logLanguage("Language: ", Language_Japan, "Language_Japan");
  if (words.language == "en") return logLanguage("Language: ", Language_English, "Language_English");
  return logLanguage("Language (default): ", Language_English, "Language_English");
}

// ---- Interface texts --------------------------------------------------------

namespace {

// Every text in the order of TextId, one column per language.
struct TextRow {
  const wchar_t* english;
  const wchar_t* tradChinese;
  const wchar_t* simpChinese;
  const wchar_t* japanese;
};

// PUBLISHER_LINE may be defined after its use here, since macros expand only where the table uses
// them.
#define ABOUT_TEMPLATE L"=InstallerVersion=" PUBLISHER_LINE
#define PUBLISHER_LINE L"Publisher: =Publisher="

// A row's position is its TextId, so both must change together. An extra row does not compile, but
// a forgotten one does, leaving null pointers in the last row.
constexpr TextRow kTexts[Text_Count] = {
    {L"turned on", L"已啟動", L"已启动", L"起動している"},
    {L"turned off", L"已關閉", L"已关闭", L"停止している"},
    {L"already restarted", L"已重新啟動", L"已重新启动", L"再起動している"},
    {L"Start", L"啟動", L"启动", L"起動する"},
    {L"Stop", L"停止", L"停止", L"停止する"},
    {L"Restart", L"重新啟動", L"重新启动", L"再起動する"},
    {L"About", L"關於", L"关于", L"バージョン情報"},
    {L"Language", L"語言", L"語言", L"語言"},
    {L"Quit", L"離開", L"退出", L"中止"},
    {L"TradChinese", L"繁體中文", L"繁体中文", L"繁体字中国語"},
    {L"English", L"英文", L"英文", L"英語"},
    {L"Japanese", L"日文", L"日文", L"日本語"},
    {L"SimpChinese", L"簡體中文", L"简体中文", L"簡体字中国語"},
    {L"Switch to", L"切換至", L"切换至", L"に切り替え"},
    {L"System hint", L"系統提示", L"系统提示", L"システムメッセージ"},
    {L"Screenshots", L"螢幕截圖", L"萤幕截图", L"スクリーンショット"},
    {L"Output ==FileName== to desktop success", L"已成功輸出 ==FileName== 至桌面", L"已成功輸出 ==FileName== 至桌面",
     L"デスクトップに ==FileName== を出力完了"},
    {L"Turn on debug mode", L"開啟除錯模式", L"开启除错模式", L"デバッグモードを起動する"},
    {L"Turn off debug mode", L"關閉除錯模式", L"关闭除错模式", L"デバッグモードを停止する"},
    {L"Version:", L"版本：", L"版本：", L"バージョン："},
    {ABOUT_TEMPLATE, ABOUT_TEMPLATE, ABOUT_TEMPLATE, ABOUT_TEMPLATE},
    {L"=InstallerVersion==TessivaneName= program version: =ServerVersion= \nMonitor version: =MonitorVersion= \n"
     PUBLISHER_LINE,
     L"=InstallerVersion==TessivaneName= 主程式版本：=ServerVersion= \nMonitor 版本：=MonitorVersion= \n" PUBLISHER_LINE,
     L"=InstallerVersion==TessivaneName= 主程式版本：=ServerVersion= \nMonitor 版本：=MonitorVersion= \n" PUBLISHER_LINE,
     L"=InstallerVersion==TessivaneName= プログラムバージョン：=ServerVersion= \nMonitor バージョン：=MonitorVersion= \n"
     PUBLISHER_LINE},
};

#undef ABOUT_TEMPLATE
#undef PUBLISHER_LINE

const wchar_t* textFor(const TextRow& row, int32_t language) {
  switch (language) {
    case Language_TradChinese: return row.tradChinese;
    case Language_English: return row.english;
    case Language_Japan: return row.japanese;
    case Language_SimpChinese: return row.simpChinese;
    default: return nullptr;
  }
}

}  // namespace

void loadTexts() {
  const int32_t language = monitorState.language;
  // Whether a text exists depends on the language alone, so the first row answers for the table.
  // An unknown code keeps the texts already loaded.
  if (!textFor(kTexts[0], language)) return;
  std::lock_guard<std::mutex> lock(interfaceTextsLock);
  for (int id = 0; id < Text_Count; ++id)
    copyWideString(interfaceTexts[id], kMonitorTextLength, textFor(kTexts[id], language));
}

// Returns a copy made under the lock, so it stays valid while another thread loads a new language.
// An id out of range gives an empty string.
std::wstring interfaceText(TextId id) {
  if (id < 0 || id >= Text_Count) return {};
  std::lock_guard<std::mutex> lock(interfaceTextsLock);
  return interfaceTexts[id];
}
