#pragma once
// Stand-ins for the settings, texts, monitor state and process utilities that
// land with the utility branch; this file goes when that branch is merged.
#include <atomic>
#include <cstdint>
#include <string>

namespace platform {
class NamedMutex;
}

// ---- Monitor state
extern std::atomic<int32_t> keeperState;
extern std::atomic<bool> keeperMayStart;
extern std::atomic<bool> restartPending;
extern std::atomic<bool> serverRunning;
extern std::atomic<bool> debugMode;
extern std::atomic<bool> isScreenShot;
extern std::atomic<bool> silentmode;
extern std::atomic<bool> autocheckupdate;
extern std::atomic<int32_t> language;
extern std::atomic<bool> aboutClosed;
extern wchar_t dataFolder[512];
extern wchar_t settingsPath[512];
extern wchar_t logIniPath[512];
extern char logIniText[512];
extern wchar_t componentList[512];

// ---- Settings and texts
void loadSettings();
void saveSettings();
int32_t detectLanguage();
void loadTexts();

enum class MonitorText {
  TurnedOn,
  TurnedOff,
  AlreadyRestarted,
  Start,
  Stop,
  Restart,
  About,
  Language,
  Quit,
  TradChinese,
  English,
  Japanese,
  SimpChinese,
  SwitchTo,
  SystemHint,
  Screenshots,
  TurnOffDebugMode,
  TurnOnDebugMode,
  Version,
  OutputToDesktop,
  AboutTemplate,
  DebugAboutTemplate,
};
std::wstring monitorText(MonitorText which);

// ---- Process utilities
char* genSessionId();
bool isProcessRunning(const wchar_t* name);
bool killProcess(const char* name);
void releaseMutexLock(platform::NamedMutex* mutex);
char* getDesktopPath();
bool createPathFolders(wchar_t* path);
wchar_t* getDesktopPathWide();
bool writeTextFile(const wchar_t* path, const char* text);
char* localTimeText();
