#pragma once
// TessivaneMonitor: the tray monitor. One per user: it keeps the server
// running (the Keeper), shows its state as an icon in the notification area
// with balloons and a right-click menu, and takes the instructions of the
// other programs at its main window, the channel "ULVQUIBTessivaneMonitor.exe",
// whose messages are served on the UI thread's main loop.
//
// Below the entry points lies the logic the user interface is drawn from (the
// menu's entries, the command table, the Keeper's decisions); it needs no
// display.
#include <cstdint>
#include <vector>

#include "Util.h"

namespace platform {
struct WindowMessage;
}

// ---- Window messages of the main window -------------------------------------

constexpr int64_t WM_LBUTTONDBLCLK = 0x0203;
constexpr int64_t WM_RBUTTONDOWN = 0x0204;
constexpr uint64_t WM_USER = 0x0400;
constexpr uint64_t kTrayCallback = WM_USER + 1;  // wParam 0, lParam the mouse message

// Commands (WM_COMMAND, identifier in the low word of wParam).
enum MonitorCommand : int32_t {
  kCommandFinal = 40002,
  kCommandQuit = 40003,
  kCommandStop = 61001,
  kCommandStart = 61002,
  kCommandRestart = 61003,
  kCommandAbout = 61004,
  kCommandDebugOn = 61005,
  kCommandDebugOff = 61006,
  kCommandTradChinese = 61007,
  kCommandEnglish = 61008,
  kCommandSimpChinese = 61010,
  kCommandSystemHint = 61011,
  kCommandScreenshots = 61012,
  kCommandJapanese = 61013,
  kCommandDebugOnToo = 61014,
  kCommandDebugOffMenu = 61015,
  kCommandUpdater = 61017,
  kCommandAutoCheckUpdate = 61018,
};

// Icon resources: after start-up, the server runs, the server has stopped.
enum TrayIconId : int32_t { kIconStartUp = 101, kIconRunning = 104, kIconStopped = 105 };

// ---- Program ------------------------------------------------------------------

// Start-up, the main loop and the exit steps; 0 in every case.
int32_t wWinMain(void* instance, void* previousInstance, wchar_t* commandLine, int32_t showCommand);
// The main window's procedure; runs on the UI thread.
int64_t monitorWndProc(const platform::WindowMessage& message);
// Stops the server and the watchdog and ends the main loop; any thread.
void quitAll();

// ---- Keeper -------------------------------------------------------------------

void keeperThread();
void startServer();
void stopServer();
void restartServer();
void notifyServerStarted();
void notifyServerStopped();

// ---- Tray -----------------------------------------------------------------------

// Any thread: each is carried out on the UI thread, in the order asked.
void showBalloon(const wchar_t* text);
void cleanTrayArea();
// UI thread.
void showTrayMenu();
// The name text is read after the texts were loaded for the new language.
void switchLanguage(int32_t code, TextId nameText);
void runCommand(int32_t command);

// ---- Hooks of the About box, debug mode and screenshots --------------------------

// Built in AboutBox, DebugMode and Screenshot.
void showAbout();
void closeAboutBox();
void debugModeOn();
void debugModeOff();
void toggleDebugMode();
void startScreenshotKeyThread();
// Wakes the screenshot key thread, which sleeps while isScreenShot is off.
void screenshotSettingChanged();

// ---- The logic beneath the user interface ------------------------------------------

struct MenuEntry {
  enum Kind { Item, Separator, Submenu } kind = Item;
  int32_t command = 0;  // Item only
  TextId text = Text_Start;
  bool checked = false;
  std::vector<MenuEntry> submenu;  // Submenu only
};

// What the menu is drawn from.
struct MenuView {
  bool serverRunning;
  bool debugMode;
  bool silentmode;
  bool isScreenShot;
  int32_t language;
};

// The tray menu's entries, in order, with their check marks.
std::vector<MenuEntry> trayMenuEntries(const MenuView& view);

enum class CommandAction {
  Quit,
  Stop,
  Start,
  Restart,
  About,
  DebugOn,
  DebugOff,
  TradChinese,
  English,
  SimpChinese,
  Japanese,
  ToggleSilent,
  ToggleScreenshot,
  Updater,
  ToggleAutoCheckUpdate,
};

struct CommandRow {
  int32_t command;
  const char* logText;  // NULL: the command logs nothing
  CommandAction action;
};

// The command table's row of the command; NULL for any other command.
const CommandRow* findCommand(int32_t command);

// What the Keeper does after a run of the server; `restarted`: a Restart
// came during the run, which ended it, and the count starts anew.
enum class KeeperStep { OuterPass, SwitchedOut, GiveUp, NextAttempt };
KeeperStep keeperStepAfterRun(int32_t state, bool switchedOut, int32_t attempt, bool restarted);

// Which balloon a server start or stop shows; a start that tells of the
// restart clears restartPending.
enum class BalloonKind { None, TurnedOn, AlreadyRestarted, TurnedOff };
BalloonKind startBalloon(bool silent, bool pendingRestart);
BalloonKind stopBalloon(bool silent, bool pendingRestart);

// Whether the reason the monitor ends at start must go to the desktop as a
// notification: its error output (a descriptor) is no terminal that a user
// reads.
bool refusalNeedsTheDesktop(int errorOutput);
