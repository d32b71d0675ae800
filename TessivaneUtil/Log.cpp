/*
 * Builds each log line as a head, made of the bracketed prefix, a kind tag and the message, and
 * hands it with its value to the writer at level 5. The front end is gated by logEnabled, which
 * setLog turns on only when initLog returns 0 and switchLogOff clears. Text and number calls meet
 * in writeLine, while wide text and the signal path build their heads separately. The two folder
 * checks also print to standard error, so their reason is seen even while logging is off.
 */
#include "Log.h"

#include "BuildInfo.h"
#include "Tool.h"
#include "ZKLog.h"
#include "platform/paths.h"
#include "platform/wide.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

bool logEnabled;
char logPrefix[64];

namespace {

// Size in elements of each buffer given to appendWideString, which takes no length and relies on
// this number.
constexpr size_t kWideBufferLength = 512;
constexpr const wchar_t* kIniFileName = L"ULVQUIBTessivane.ini";
constexpr const char* kNormal = "[Normal]";
constexpr const char* kError = "[Error]";
constexpr const char* kWarning = "[Warning]";

// The head of a line: the prefix in brackets, the kind tag and the message;
// NULL (reported straight to the writer) when it cannot be allocated.
std::unique_ptr<char, decltype(&std::free)> lineHead(const char* tag, const char* message) {
  if (!message) message = "";
  // The format adds two brackets, a space and the NUL, so 5 leaves one byte spare: prefix "Srv",
  // "[Error]" and "x" give 3 + 7 + 1 + 5 = 16 for 14 characters and a NUL.
  const size_t size = std::strlen(logPrefix) + std::strlen(tag) + std::strlen(message) + 5;
  std::unique_ptr<char, decltype(&std::free)> head(
      static_cast<char*>(size < 0x80000000u ? std::calloc(size, 1) : nullptr), &std::free);
  if (!head) {
    // Reported straight to the writer: going through the front end again
    // could recur for as long as memory stays exhausted.
    printLog(5, "[%s]%s Memory allocate fail at file: %s", logPrefix, kError, __FILE__);
    printLog(5, "[%s]%s Memory allocate fail at line: %d", logPrefix, kError, __LINE__);
    return head;
  }
  std::snprintf(head.get(), size, "[%s]%s %s", logPrefix, tag, message);
  return head;
}

void writeLine(const char* tag, const char* message, const char* value) {
  if (!logEnabled) return;
  auto head = lineHead(tag, message);
  if (head) printLogValue(5, head.get(), value);
}

void writeIntLine(const char* tag, const char* message, int32_t value) {
  if (!logEnabled) return;
  // The longest value, -2147483648, takes 11 characters and a NUL.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  writeLine(tag, message, text);
}

// Builds folder + "/" + the ini name in a 512-character buffer; true when it exists.
bool iniExistsIn(const wchar_t* folder, wchar_t* candidate) {
  // The append starts at the first NUL, so without this reset it would read an uninitialised
  // buffer or continue the path tried before.
  candidate[0] = L'\0';
  if (!folder || !*folder) return false;  // no such folder: not the root folder
  appendWideString(candidate, folder);
  const size_t length = std::wcslen(candidate);
  if (length == 0 || candidate[length - 1] != L'/') appendWideString(candidate, L"/");
  appendWideString(candidate, kIniFileName);
  return isFileExist(candidate);
}

int32_t initLogFrom(const wchar_t* candidate) {
  std::string narrow;
  // A path that cannot be converted falls back to the bare file name.
  if (!platform::wideToUtf8(candidate, narrow) || narrow.empty()) return initLog("ULVQUIBTessivane.ini");
  return initLog(narrow.c_str());
}

// Calls the writer directly because logEnabled is still false here and the front end would drop
// the line. The line number passed in shows which branch of setLog was taken.
void logCompileTime(int line) {
  printLog(5, "%s %d %s Compile Time : %s %s", __FILE__, line, "setLog", ULVQUIB_BUILD_DATE, ULVQUIB_BUILD_TIME);
}

}  // namespace

bool setLog(const char* prefix) {
  if (logEnabled) return true;
  if (!prefix) return false;
  // Cut to 63 characters; it stays stored even when the writer then fails to start.
  std::snprintf(logPrefix, sizeof logPrefix, "%s", prefix);

  wchar_t candidate[kWideBufferLength];
  int32_t code;
  std::unique_ptr<wchar_t, decltype(&std::free)> moduleDir(getModulePath(), &std::free);
  std::unique_ptr<wchar_t, decltype(&std::free)> tempDir(getUserTempPath(), &std::free);
  const std::wstring systemDir = platform::utf8ToWideReplacing(platform::systemDir());
  // The first folder holding the ini file wins, and candidate then still contains its full path
  // for initLogFrom.
  if (moduleDir && iniExistsIn(moduleDir.get(), candidate)) {
    code = initLogFrom(candidate);
    logCompileTime(__LINE__);
  } else if (iniExistsIn(systemDir.c_str(), candidate)) {
    code = initLogFrom(candidate);
    logCompileTime(__LINE__);
  } else if (iniExistsIn(tempDir.get(), candidate)) {
    code = initLogFrom(candidate);
    logCompileTime(__LINE__);
  } else {
    code = initLog("ULVQUIBTessivane.ini");
    logCompileTime(__LINE__);
  }
  // Must be set before the next call, which would otherwise write nothing.
  logEnabled = code == 0;
  if (logEnabled) logNormal("Log state: ", "Enable");
  return logEnabled;
}

void switchLogOff() {
  // Has to come before the flag is cleared, or writeLine would discard it.
  logNormal("Log state: ", "Disable");
  logEnabled = false;
  zkLog.initialised = 0;
  zkLog.level = 0;
  reopenLogMutex();
}

void logNormal(const char* message, const char* value) { writeLine(kNormal, message, value); }
void logNormalInt(const char* message, int32_t value) { writeIntLine(kNormal, message, value); }
void logError(const char* message, const char* value) { writeLine(kError, message, value); }
void logErrorInt(const char* message, int32_t value) { writeIntLine(kError, message, value); }
void logWarning(const char* message, const char* value) { writeLine(kWarning, message, value); }
void logWarningInt(const char* message, int32_t value) { writeIntLine(kWarning, message, value); }

void logErrorFromSignal(const char* message, const char* value) {
  if (!logEnabled) return;
  // A stack buffer replaces lineHead, which allocates; a longer head is cut to 255 bytes.
  char head[256];
  std::snprintf(head, sizeof head, "[%s]%s %s", logPrefix, kError, message ? message : "");
  printLogFromSignal(5, head, value ? value : "");
}

void logNormalWide(const char* message, const wchar_t* value) {
  if (!logEnabled) return;
  auto head = lineHead(kNormal, message);
  if (head) writeWideLogLine(head.get(), value);
}

bool logRuntimeDirChoice(std::string& message) {
  std::string reason;
  message.clear();
  if (!platform::runtimeDir(reason).empty()) return true;
  // Kept apart from its label because the logger takes message and value separately, while
  // standard error and the caller get them joined.
  const std::string text = reason + "; there is no folder for the named objects, so the program ends";
  message = "Runtime folder: " + text;
  std::fprintf(stderr, "%s\n", message.c_str());
  logWarning("Runtime folder: ", text.c_str());
  return false;
}

bool logRuntimeDirChoice() {
  std::string unused;
  return logRuntimeDirChoice(unused);
}

bool checkDataFolder(std::string& message) {
  std::string why;
  message.clear();
  if (!platform::appDataDir(why).empty()) return true;
  const std::string text = why + "; the product data folder is refused, so the program ends";
  message = "Data folder: " + text;
  std::fprintf(stderr, "%s\n", message.c_str());
  logError("Data folder: ", text.c_str());
  return false;
}

bool checkDataFolder() {
  std::string unused;
  return checkDataFolder(unused);
}

void appendWideString(wchar_t* buffer, const wchar_t* text) {
  if (!buffer || !text) return;
  // The bounded count keeps a buffer without a NUL from being read past its end. With 500
  // characters present, 11 more fit, at 500 to 510, and the NUL lands at 511.
  size_t used = wcsnlen(buffer, kWideBufferLength - 1);
  while (*text && used < kWideBufferLength - 1) buffer[used++] = *text++;
  buffer[used] = L'\0';
  buffer[kWideBufferLength - 1] = L'\0';
}

void logNullParameter(const char* name, const char* file, int line) {
  // Tested here as well as in writeLine, so that nothing is formatted while logging is off.
  if (!logEnabled) return;
  char text[512];
  std::snprintf(text, sizeof text, "Parameter %s is null at %s %d", name ? name : "", file, line);
  logWarning("", text);
}

void logAllocationFailure(const char* file, int line) {
  // Two lines, since each call carries one value. If memory is still short, lineHead reports to
  // the writer itself and does not come back here.
  logError("Memory allocate fail at file: ", file);
  logErrorInt("Memory allocate fail at line: ", line);
}
