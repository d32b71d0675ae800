#pragma once
// The monitor's process-wide state, shared by its UI thread, the Keeper, the
// screenshot and key-sequence threads and the instruction receivers. Flags and
// numbers are atomic: each is written by one thread and read by others
// without a lock. The text buffers are filled at start-up before the threads
// that read them start; only the UI thread changes the component list later.
#include <atomic>
#include <cstdint>

constexpr int32_t kKeeperRun = 1;
constexpr int32_t kKeeperStopped = 2;
constexpr int32_t kKeeperRestart = 3;

constexpr int32_t Language_TradChinese = 1;
constexpr int32_t Language_English = 2;
constexpr int32_t Language_Japan = 4;
constexpr int32_t Language_SimpChinese = 8;

constexpr int kMonitorTextLength = 512;

struct MonitorState {
  std::atomic<int32_t> keeperState{kKeeperRun};
  std::atomic<bool> keeperMayStart{true};   // false while a restart ends the server
  std::atomic<bool> restartPending{false};  // the next start balloon says "already restarted"
  std::atomic<bool> serverRunning{false};
  std::atomic<uint32_t> startRequests{0};   // counts Start and Restart: wakes a Keeper that gave up
  std::atomic<uint32_t> restartRequests{0}; // counts Restart: a run it ends starts the count anew
  std::atomic<bool> debugMode{false};
  std::atomic<bool> watchdogStarted{false};  // by this monitor, and not yet told to end

  // The settings file's three values.
  std::atomic<bool> isScreenShot{false};
  std::atomic<bool> silentmode{false};
  std::atomic<bool> autocheckupdate{true};

  std::atomic<int32_t> language{Language_English};
  std::atomic<bool> aboutClosed{true};  // false while the About box is shown

  wchar_t dataFolder[kMonitorTextLength];    // the product data folder
  wchar_t settingsPath[kMonitorTextLength];  // dataFolder + "/ULVQUIBTessivaneConfig"
  wchar_t logIniPath[kMonitorTextLength];    // temporary folder + "ULVQUIBTessivane.ini"
  char logIniText[kMonitorTextLength];       // what debug mode writes there
  wchar_t componentList[kMonitorTextLength]; // the About box's installed components
};

extern MonitorState monitorState;
