/*
 * Declares the process-wide state together with the settings, text and process functions used
 * around it. The state's language value picks the table that interfaceText reads, and a TextId
 * picks the entry in it. The flags and numbers are atomic, while the text buffers are plain arrays
 * with no lock of their own, so filling one must not overlap with another thread's reading.
 */
#pragma once
// Stand-ins for the settings, texts, monitor state and process utilities that
// land with the utility branch; this file goes when that branch is merged.
#include <atomic>
#include <cstdint>
#include <string>

namespace platform {
class NamedMutex;
}

// ---- Monitor state, settings and texts
constexpr int32_t kKeeperRun = 1;
constexpr int32_t kKeeperStopped = 2;
constexpr int32_t kKeeperRestart = 3;
constexpr int32_t Language_TradChinese = 1;
constexpr int32_t Language_English = 2;
constexpr int32_t Language_Japan = 4;
constexpr int32_t Language_SimpChinese = 8;
// Counts the terminator, so a buffer holds at most 511 characters.
constexpr int kMonitorTextLength = 512;

struct MonitorState {
  std::atomic<int32_t> keeperState{kKeeperRun};
  std::atomic<bool> keeperMayStart{true};
  std::atomic<bool> restartPending{false};
  std::atomic<bool> serverRunning{false};
  std::atomic<bool> debugMode{false};
  std::atomic<bool> isScreenShot{false};
  std::atomic<bool> silentmode{false};
  std::atomic<bool> autocheckupdate{true};
  std::atomic<int32_t> language{Language_English};
  std::atomic<bool> aboutClosed{true};
  wchar_t dataFolder[kMonitorTextLength];
  wchar_t settingsPath[kMonitorTextLength];
  wchar_t logIniPath[kMonitorTextLength];
  char logIniText[kMonitorTextLength];
  // scanComponents returns at once when this is not empty, so it has to be cleared before a new
  // scan.
  wchar_t componentList[kMonitorTextLength];
};
extern MonitorState monitorState;

void loadSettings();
void saveSettings();
int32_t detectLanguage();
void loadTexts();

// Each value is an index into the tables of interfaceText, so a new text goes in at the same
// position here and in both tables. Text_Count has no entry and must not be passed.
enum TextId {
  Text_TurnedOn,
  Text_TurnedOff,
  Text_AlreadyRestarted,
  Text_Start,
  Text_Stop,
  Text_Restart,
  Text_About,
  Text_Language,
  Text_Quit,
  Text_TradChinese,
  Text_English,
  Text_Japanese,
  Text_SimpChinese,
  Text_SwitchTo,
  Text_SystemHint,
  Text_Screenshots,
  Text_ScreenshotSaved,
  Text_TurnOnDebugMode,
  Text_TurnOffDebugMode,
  Text_Count
};
std::wstring interfaceText(TextId id);

// ---- Process utilities
char* genSessionId();
bool isProcessRunning(const wchar_t* name);
bool killProcess(const char* name);
void releaseMutexLock(platform::NamedMutex* mutex);
char* getDesktopPath();
bool createPathFolders(wchar_t* path);
