#include "DebugMode.h"

#include "AboutBox.h"
#include "DebugEvent.h"
#include "Log.h"
#include "TessivaneMonitor.h"
#include "Tool.h"
#include "platform/wide.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// "TessivaneLog" on the desktop, where the log ini points every program's
// log; the desktop folder itself is not made.
void createDesktopLogFolder() {
  HeapWideText desktop(getDesktopPathWide());
  if (!desktop) return;
  const std::wstring folder = std::wstring(desktop.get()) + L"/TessivaneLog";
  logNormalWide("Try to create: ", folder.c_str());
  std::string narrow;
  if (platform::wideToUtf8(folder, narrow)) mkdir(narrow.c_str(), 0700);
}

// setLog keeps the prefix it is given; hand it a copy of the monitor's own,
// which the front end still holds from start-up.
void startMonitorLog() {
  char prefix[sizeof logPrefix];
  std::memcpy(prefix, logPrefix, sizeof prefix);
  prefix[sizeof prefix - 1] = '\0';
  setLog(prefix);
}

void deleteLogIni() {
  std::string narrow;
  if (platform::wideToUtf8(monitorState.logIniPath, narrow)) std::remove(narrow.c_str());
}

}  // namespace

void debugModeOn() {
  monitorState.debugMode = true;
  closeAboutBox();
  if (!writeTextFile(monitorState.logIniPath, monitorState.logIniText)) logWarning("[Warning] ", "Write log ini file fail");
  createDesktopLogFolder();
  startMonitorLog();
  pulseDebugStatusUpdateEvent();
  showBalloon(interfaceText(Text_TurnOnDebugMode).c_str());
}

void debugModeOff() {
  monitorState.debugMode = false;
  closeAboutBox();
  deleteLogIni();
  // Logs "Log state: Disable", puts the writer back to unconfigured, so that
  // the next start reads the ini again, and opens the log mutex anew.
  switchLogOff();
  pulseDebugStatusUpdateEvent();
  showBalloon(interfaceText(Text_TurnOffDebugMode).c_str());
}

void toggleDebugMode() {
  if (monitorState.debugMode)
    debugModeOff();
  else
    debugModeOn();
}
