/*
 * Supplies the globals and functions that the tested monitor code links against, with fixed
 * English texts, no icon and balloons kept in a list under a lock. Text files are really written,
 * and the desktop path and local time are real. A suite reads the list with doubles::balloons()
 * and calls resetMonitorState() between tests, since the globals otherwise carry over.
 */
#include "MonitorDoubles.h"

#include "MonitorState.h"
#include "Tool.h"
#include "platform/paths.h"
#include "platform/wide.h"

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <mutex>

std::atomic<bool> debugMode{false};
std::atomic<bool> aboutClosed{true};
std::atomic<bool> isScreenShot{false};
wchar_t dataFolder[512];
wchar_t logIniPath[512];
char logIniText[512];
wchar_t componentList[512];

namespace {
std::mutex balloonLock;
std::vector<std::wstring> shown;
}  // namespace

void loadTexts() {}

std::wstring interfaceText(MonitorText text) {
  switch (text) {
    case MonitorText::TurnOnDebugMode: return L"Turn on debug mode";
    case MonitorText::TurnOffDebugMode: return L"Turn off debug mode";
    case MonitorText::AboutTemplate: return L"=InstallerVersion=Publisher: =Publisher=\n";
    case MonitorText::DebugAboutTemplate:
      return L"=InstallerVersion==TessivaneName= program version: =ServerVersion= \nMonitor version: "
             L"=MonitorVersion= \nPublisher: =Publisher=\n";
    case MonitorText::Version: return L"Version:";
    case MonitorText::Screenshots: return L"Screenshots";
    case MonitorText::OutputToDesktop: return L"Output ==FileName== to desktop success";
  }
  // Reached for a value outside the cases above.
  return L"";
}

void showBalloon(const wchar_t* text) {
  std::lock_guard<std::mutex> hold(balloonLock);
  shown.emplace_back(text ? text : L"");
}

GdkPixbuf* programIcon() { return nullptr; }

bool writeTextFile(const wchar_t* path, const char* text) {
  std::string narrow;
  // A null or empty path, a null text or a path that does not convert returns false before any
  // file is touched.
  if (!path || !*path || !text || !platform::wideToUtf8(path, narrow)) return false;
  FILE* file = std::fopen(narrow.c_str(), "w");
  if (!file) return false;
  // The "%s" keeps percent signs in the text from being read as formats.
  std::fprintf(file, "%s", text);
  std::fclose(file);
  return true;
}

wchar_t* getDesktopPathWide() {
  return duplicateWideString(platform::utf8ToWideReplacing(platform::desktopDir()).c_str());
}

char* localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
  return duplicateString(text);
}

namespace doubles {

std::vector<std::wstring> balloons() {
  std::lock_guard<std::mutex> hold(balloonLock);
  // The copy is made while the lock is still held.
  return shown;
}

void clearBalloons() {
  std::lock_guard<std::mutex> hold(balloonLock);
  shown.clear();
}

void resetMonitorState() {
  debugMode = false;
  aboutClosed = true;
  isScreenShot = false;
  // Emptying the first character is enough to make these strings empty; the rest of each buffer
  // keeps its old content.
  dataFolder[0] = logIniPath[0] = componentList[0] = L'\0';
  logIniText[0] = '\0';
  clearBalloons();
}

}  // namespace doubles
