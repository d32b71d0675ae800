#include "TessivaneMonitor.h"

#include "DebugEvent.h"
#include "Instruction.h"
#include "Log.h"
#include "Message.h"
#include "Tool.h"
#include "TrayIcon.h"
#include "platform/channel.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/tray_area.h"
#include "platform/wide.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kTextLength = 512;
constexpr const char* kProductName = "ULVQUIBTessivane";
constexpr const char* kServerName = "ULVQUIBTessivane.exe";
constexpr const char* kMonitorClass = "ULVQUIBTessivaneMonitor.exe";
constexpr const wchar_t* kMonitorMutex = L"ULVQUIBTessivaneMonitor.exe";
constexpr const wchar_t* kWatchdogMutex = L"ULVQUIBTessivaneWatchdog";
constexpr const char* kWatchdogChannel = "ULVQUIBTessivaneWatchdog";
constexpr const wchar_t* kWatchdogCommand = L"ULVQUIBTessivaneWorker.exe -watchdog";
constexpr const char* kReceiverChannel = "ULVQUIBMonitor";
constexpr const char* kUpdaterName = "TessivaneUpgrader";
constexpr int kSingleInstanceWaitMs = 2000;
constexpr int kWatchdogWaitMs = 500;
constexpr int kWatchdogListenMs = 5000;
constexpr int kLastAttempt = 7;
// A server that ran this long before it exited counts as the first failure.
constexpr auto kLongRun = std::chrono::seconds(60);
constexpr int kTraySweepStep = 5;
// No window of that kind exists here; the number says "not found".
constexpr int32_t kWindowNotFound = ENOENT;
// A monitor that cannot show its icon ends with this status, as one whose
// folders are refused does: nothing waits for its 0.
constexpr int32_t kNoWindowExit = 1;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- Start-up

void setUpLog() {
  HeapText instance(genSessionId());
  char prefix[kTextLength];
  std::snprintf(prefix, sizeof prefix, "TessivaneMonitor-%s", instance ? instance.get() : "");
  setLog(prefix);
}

void prepareDataFolder() {
  HeapText name(replaceAll("ULVQUIBTessivane.exe", ".exe", ""));
  HeapWideText folder(getCopyPath(name.get()));
  copyWideString(monitorState.dataFolder, kTextLength, folder.get());
  std::string path;
  if (platform::wideToUtf8(monitorState.dataFolder, path) && !path.empty()) mkdir(path.c_str(), 0700);
}

// Without the product data folder the settings have no place: their path
// would name a file at the root. The defaults hold, and nothing is saved.
void prepareSettings() {
  if (monitorState.dataFolder[0] == L'\0') {
    logError("Settings: ", "no product data folder, the defaults hold");
    return;
  }
  std::swprintf(monitorState.settingsPath, kTextLength, L"%ls/%ls", monitorState.dataFolder,
                L"ULVQUIBTessivaneConfig");
  loadSettings();
}

// True when it started one.
bool startWatchdogWhenNone() {
  platform::NamedMutex* watchdog = takeMutexLock(kWatchdogMutex, kWatchdogWaitMs);
  if (!watchdog) return false;
  releaseMutexLock(watchdog);
  hideNOWaitCommand(kWatchdogCommand);
  return true;
}

void prepareLogIni() {
  HeapWideText temp(getUserTempPath());
  copyWideString(monitorState.logIniPath, kTextLength, temp.get());
  createPathFolders(monitorState.logIniPath);
  // Without a private temporary folder there is no place for the ini: debug
  // mode then cannot switch the log on, and nothing lands in the working folder.
  if (monitorState.logIniPath[0] != L'\0') {
    appendWideString(monitorState.logIniPath, L"ULVQUIBTessivane");
    appendWideString(monitorState.logIniPath, L".ini");
  }

  HeapText desktop(getDesktopPath());
  char line[kTextLength];
  char* text = monitorState.logIniText;
  text[0] = '\0';
  std::snprintf(line, sizeof line, "[%s]\n", kProductName);
  appendString(text, line);
  std::snprintf(line, sizeof line, "Log File=%s/TessivaneLog/%s.txt\n", desktop ? desktop.get() : "", kProductName);
  appendString(text, line);
  appendString(text, "Log Level=5");
}

void registerCallbacks() {
  IPCCallbacks.start = startServer;
  IPCCallbacks.restart = restartServer;
  IPCCallbacks.final = quitAll;
  IPCCallbacks.stop = stopServer;
}

void startThreads() {
  startScreenshotKeyThread();
  std::thread(keeperThread).detach();
}

// The watchdog ends only on an instruction it hears: one that this monitor
// started may not listen yet and is given the time to. Left behind, it would
// start the whole system again once the monitor has gone.
void stopWatchdog() {
  const bool started = monitorState.watchdogStarted.exchange(false);
  for (int waited = 0; started && waited < kWatchdogListenMs && !platform::ChannelWindow::find(kWatchdogChannel);
       waited += 100)
    sleepMs(100);
  sendIPCMsg(kWatchdogChannel);
}

// A monitor without its window or icon is of no use to the user: it ends the
// system as its Quit does, or its watchdog would start it again and again.
void quitWithoutWindow() {
  logError("Monitor cannot show its icon: ", "quit");
  stopServer();
  stopWatchdog();
}

// Started by the desktop's autostart, the monitor has no terminal that shows
// why it ends at once: without a notification the user sees no icon and no
// reason.
void tellRefusalOnTheDesktop(const std::string& refusal) {
  if (refusalNeedsTheDesktop(STDERR_FILENO)) trayShowNotice(refusal);
}

void tellWhyThereIsNoIcon(const std::string& why) {
  const std::string line = "Monitor: " + why;
  std::fprintf(stderr, "%s\n", line.c_str());
  logError("Monitor: ", why.c_str());
  tellRefusalOnTheDesktop(line);
}

// The X connection is lost (the X server ended, the user logged out) and GTK
// cannot go on: the monitor ends as its Quit does, without GTK.
void quitOnDisplayLoss() {
  logError("Display lost: ", "quit");
  stopServer();
  stopWatchdog();
}

// WM_CREATE: false (and why, for the user) when the icon cannot be shown,
// and then no window is made.
bool createTrayIcon(std::string& why) {
  if (!trayOpenDisplay(why)) {
    logError("Add icon fail, no display: ", why.c_str());
    why += "; the monitor shows its icon on an X display, so it ends. Start it in the desktop session, or run "
           "scripts/run-service without DISPLAY, which serves in the foreground";
    return false;
  }
  cleanTrayArea();
  if (trayAddIcon(kIconStartUp, kProductName)) return true;
  why = "its tray icon cannot be made, so it ends";
  return false;
}

// Serves the main window until quitAll; false (and why) when it could not be made.
bool runMainWindow(std::string& why) {
  std::unique_ptr<platform::ChannelReceiver> window = platform::ChannelReceiver::create(
      kMonitorClass, monitorWndProc, [](const std::string& line) { logNormal(line.c_str(), ""); });
  if (!window) {
    logError("Create main window: ", "Fail");
    why = "its window cannot be made in the runtime folder, so it ends";
    return false;
  }
  if (!createTrayIcon(why)) return false;
  trayQuitOnDisplayLoss(quitOnDisplayLoss);
  trayAttachChannel(*window);
  trayRunLoop();
  window.reset();
  quitAll();  // the window's WM_DESTROY
  return true;
}

// A monitor already runs: it shows its About box, this one ends.
bool tellRunningMonitor() {
  std::unique_ptr<platform::ChannelWindow> window = platform::ChannelWindow::find(kMonitorClass);
  if (!window) return false;
  platform::WindowMessage message;
  message.kind = platform::MessageKind::User;
  message.wParam = 0;
  message.lParam = WM_LBUTTONDBLCLK;
  window->post(message);
  return true;
}

int32_t exitSteps(platform::NamedMutex* singleInstance) {
  delete singleInstance;
  trayDeleteIcon();
  return 0;
}

// ---- Instructions at the main window

struct MessageDeleter {
  void operator()(TessivaneMessage* message) const { freeMessage(message); }
};

int64_t receiveInstruction(const platform::WindowMessage& window) {
  std::unique_ptr<TessivaneMessage, MessageDeleter> message(parseIPCMsg(copyDataText(window)));
  switch (checkArrivedMessage(message.get(), window)) {
    case MessageCheck::Refused: logWarning("Verify TessivaneMessage fail", ""); return kMessageRefused;
    case MessageCheck::TakenBefore: return kMessageTaken;
    case MessageCheck::Taken: break;
  }
  const char* instruction = message->Instruction;
  logNormal("Receive COPYDATA message: ", instruction);
  // A Stop or Restart waits for the server to end: its sender learns that
  // it was taken before that. Suicide is answered when the monitor has quit,
  // which its sender waits for.
  if (std::strcmp(instruction, TessivaneInstruction_MonitorStart) == 0 ||
      std::strcmp(instruction, TessivaneInstruction_Start) == 0) {
    startServer();
  } else if (std::strcmp(instruction, TessivaneInstruction_Stop) == 0) {
    platform::replyMessage(window, kMessageTaken);
    stopServer();
  } else if (std::strcmp(instruction, TessivaneInstruction_Restart) == 0) {
    platform::replyMessage(window, kMessageTaken);
    restartServer();
  } else if (std::strcmp(instruction, TessivaneInstruction_Suicide) == 0) {
    quitAll();
  } else {
    logNormal("Receive unknow instruction: ", instruction);
    logNormal("Receive unknow message: ", message->Message);
  }
  return kMessageTaken;
}

void receiveTrayCallback(int64_t mouseMessage) {
  if (mouseMessage == WM_LBUTTONDBLCLK)
    showAbout();
  else if (mouseMessage == WM_RBUTTONDOWN)
    showTrayMenu();
}

// ---- Tray texts

std::wstring serverBalloonText(TextId state) {
  return platform::utf8ToWideReplacing(kProductName) + L" " + interfaceText(state);
}

// ---- Commands

void startUpdater() {
  HeapWideText folder(getModulePath());
  wchar_t path[kTextLength] = {};
  copyWideString(path, kTextLength, folder.get());
  appendWideString(path, L"/");
  appendWideString(path, L"TessivaneUpgrader");
  logNormalWide("Check Tessivane: ", path);
  std::string program;
  pid_t pid = -1;
  if (platform::wideToUtf8(path, program)) pid = platform::spawnHidden({program, "-checkupdate"});
  if (pid > 0) platform::reapWhenDone(pid);
  logNormalInt("ShellExecute error:", pid > 0 ? 0 : ENOENT);
  sleepMs(1000);
}

void toggleSetting(std::atomic<bool>& setting) {
  setting = !setting;
  saveSettings();
}

void runAction(CommandAction action) {
  switch (action) {
    case CommandAction::Quit: return quitAll();
    case CommandAction::Stop: return stopServer();
    case CommandAction::Start: return startServer();
    case CommandAction::Restart: return restartServer();
    case CommandAction::About: return showAbout();
    case CommandAction::DebugOn: return debugModeOn();
    case CommandAction::DebugOff: return debugModeOff();
    case CommandAction::TradChinese: return switchLanguage(1, Text_TradChinese);
    case CommandAction::English: return switchLanguage(2, Text_English);
    case CommandAction::SimpChinese: return switchLanguage(8, Text_SimpChinese);
    case CommandAction::Japanese: return switchLanguage(4, Text_Japanese);
    case CommandAction::ToggleSilent: return toggleSetting(monitorState.silentmode);
    case CommandAction::ToggleScreenshot:
      toggleSetting(monitorState.isScreenShot);
      return screenshotSettingChanged();
    case CommandAction::Updater: return startUpdater();
    case CommandAction::ToggleAutoCheckUpdate: return toggleSetting(monitorState.autocheckupdate);
  }
}

const CommandRow kCommands[] = {
    {kCommandFinal, "Click MonitorFinal", CommandAction::Quit},
    {kCommandQuit, "Click MonitorFinal", CommandAction::Quit},
    {kCommandStop, "Click Tessivane Stop", CommandAction::Stop},
    {kCommandStart, "Click Tessivane Start", CommandAction::Start},
    {kCommandRestart, "Click Tessivane Restart", CommandAction::Restart},
    {kCommandAbout, "Click ShowMonitorAbout", CommandAction::About},
    {kCommandDebugOn, "Click startDebugMode", CommandAction::DebugOn},
    {kCommandDebugOnToo, "Click startDebugMode", CommandAction::DebugOn},
    {kCommandDebugOff, "Click stopDebugMode", CommandAction::DebugOff},
    {kCommandDebugOffMenu, "Click stopDebugMode", CommandAction::DebugOff},
    {kCommandTradChinese, nullptr, CommandAction::TradChinese},
    {kCommandEnglish, nullptr, CommandAction::English},
    {kCommandSimpChinese, nullptr, CommandAction::SimpChinese},
    {kCommandJapanese, nullptr, CommandAction::Japanese},
    {kCommandSystemHint, nullptr, CommandAction::ToggleSilent},
    {kCommandScreenshots, "Click ScreenCutter", CommandAction::ToggleScreenshot},
    {kCommandUpdater, nullptr, CommandAction::Updater},
    {kCommandAutoCheckUpdate, nullptr, CommandAction::ToggleAutoCheckUpdate},
};

// ---- Keeper

// How one run of the server ended: never started, or with its exit status.
struct ServerRun {
  bool started;
  int status;
};

// Started before it is told: a program that cannot be started never ran,
// and the user is not told that it did.
ServerRun runServerOnce(int32_t attempt) {
  logNormal("Start Tessivane main program", "");
  char command[kTextLength];
  std::snprintf(command, sizeof command, "%s %d", kServerName, attempt);
  const pid_t pid = platform::spawnHidden(platform::splitCommandLine(command));
  if (pid < 0) {
    logError("Start Tessivane main program: ", "Fail");
    trayChangeIcon(kIconStopped);
    sleepMs(600);
    return {false, 0};
  }
  notifyServerStarted();
  const int status = platform::waitForExit(pid);
  sleepMs(100);
  notifyServerStopped();
  sleepMs(500);
  return {true, status};
}

// Where the keeper looks first for the server: the monitor's own folder.
std::string serverProgramPath() {
  HeapWideText folder(getModulePath());
  std::string path;
  if (folder && platform::wideToUtf8(folder.get(), path) && !path.empty()) path += "/";
  return path + kProductName;
}

// The server's own reason went to no terminal: the user learns what the
// keeper saw and where to look.
std::string giveUpReason(const ServerRun& last, int32_t runs) {
  const std::string program = serverProgramPath();
  if (!last.started)
    return "Server: " + program + " cannot be started (missing, or not a program), so the monitor stopped trying " +
           "after " + std::to_string(runs) + " attempts; install the service again with scripts/run-service";
  return "Server: " + std::string(kProductName) + " ended at once " + std::to_string(runs) +
         " times in a row, last with exit status " + std::to_string(last.status) +
         ", so the monitor stopped restarting it; run " + program + " in a terminal to see why";
}

// One line in the log and on standard error, and one notification, whether
// balloons are on or not: the icon alone stays red without a word.
void tellGiveUp(const ServerRun& last, int32_t runs) {
  const std::string reason = giveUpReason(last, runs);
  logError("[Keeper] ", reason.c_str());
  std::fprintf(stderr, "%s\n", reason.c_str());
  showBalloon(platform::utf8ToWideReplacing(reason).c_str());
}

// After the give-up the Keeper waits for a Start or Restart of the user.
void waitForStartRequest(uint32_t seen) {
  while (monitorState.startRequests == seen) sleepMs(100);
}

void waitForTheUser(const std::atomic<bool>& switchedOut) {
  if (!switchedOut) return;
  while (switchedOut) sleepMs(1000);
  sleepMs(100);
  cleanTrayArea();
}

}  // namespace

// ---- Program ------------------------------------------------------------------

int32_t wWinMain(void*, void*, wchar_t*, int32_t) {
  // From the first moment on, so that a request to end during start-up waits
  // for the loop and quits the whole monitor instead of leaving its server.
  trayQuitOnSignals(quitAll);
  setUpLog();
  std::string refusal;
  if (!logRuntimeDirChoice(refusal)) {
    tellRefusalOnTheDesktop(refusal);
    exitSteps(nullptr);
    return kNoRuntimeDirExit;
  }
  if (!checkDataFolder(refusal)) {
    tellRefusalOnTheDesktop(refusal);
    exitSteps(nullptr);
    return kNoDataDirExit;
  }
  platform::NamedMutex* singleInstance = takeMutexLock(kMonitorMutex, kSingleInstanceWaitMs);
  if (!singleInstance) return exitSteps(nullptr);
  logEnvironment();
  monitorState.language = detectLanguage();
  loadTexts();
  prepareDataFolder();
  prepareSettings();
  if (!initDebugStatusUpdateEvent()) logErrorInt("Monitor debugStatusUpdateEvent init failed. ", errno);
  monitorState.watchdogStarted = startWatchdogWhenNone();
  prepareLogIni();
  monitorState.debugMode = isFileExist(monitorState.logIniPath);
  registerCallbacks();
  startThreads();
  std::string why;
  if (tellRunningMonitor() || runMainWindow(why)) return exitSteps(singleInstance);
  quitWithoutWindow();
  tellWhyThereIsNoIcon(why);
  exitSteps(singleInstance);
  return kNoWindowExit;
}

int64_t monitorWndProc(const platform::WindowMessage& message) {
  switch (message.kind) {
    case platform::MessageKind::CopyData: return receiveInstruction(message);
    case platform::MessageKind::Command: runCommand(static_cast<int32_t>(message.wParam & 0xFFFF)); break;
    case platform::MessageKind::User: receiveTrayCallback(message.lParam); break;
    case platform::MessageKind::Close: quitAll(); break;
    case platform::MessageKind::SessionChange: break;
  }
  return 0;
}

void quitAll() {
  stopServer();
  stopWatchdog();
  trayDeleteIcon();
  // An About box runs a loop of its own, which would hold the main loop up.
  closeAboutBox();
  trayQuitLoop();
}

// ---- Keeper -------------------------------------------------------------------

void keeperThread() {
  static std::atomic<bool> switchedOut{false};
  killProcess(kServerName, kMonitorSenderName);
  IPCCallbacks.sessionFlag = &switchedOut;
  startIPCMsgReceiver(kReceiverChannel);
  for (;;) {
    waitForTheUser(switchedOut);
    while (monitorState.keeperState == kKeeperStopped) sleepMs(100);
    while (!monitorState.keeperMayStart) sleepMs(100);
    for (int32_t attempt = 0;; ++attempt) {
      const uint32_t requests = monitorState.startRequests;
      const uint32_t restarts = monitorState.restartRequests;
      const auto started = std::chrono::steady_clock::now();
      const ServerRun run = runServerOnce(attempt);
      // Only quick failures in a row count: a server that ran for a while
      // failed for the first time.
      if (std::chrono::steady_clock::now() - started >= kLongRun) attempt = 0;
      const KeeperStep step = keeperStepAfterRun(monitorState.keeperState, switchedOut, attempt,
                                                 monitorState.restartRequests != restarts);
      if (step == KeeperStep::NextAttempt) continue;
      if (step == KeeperStep::SwitchedOut) logNormal("[Keeper] ", "Detect user switch out event, into sleep mode");
      if (step == KeeperStep::GiveUp) {
        tellGiveUp(run, attempt + 1);
        logNormal("[Keeper] ", "Restart main program too many times, shutdown Keeper");
        waitForStartRequest(requests);
        logNormal("[Keeper] ", "Start asked for, Keeper runs again");
      }
      break;
    }
  }
}

void startServer() {
  monitorState.keeperState = kKeeperRun;
  ++monitorState.startRequests;
}

void stopServer() {
  monitorState.keeperState = kKeeperStopped;
  killProcess(kServerName, kMonitorSenderName);
}

void restartServer() {
  ++monitorState.startRequests;
  ++monitorState.restartRequests;
  monitorState.restartPending = true;
  monitorState.keeperState = kKeeperRestart;
  monitorState.keeperMayStart = false;
  killProcess(kServerName, kMonitorSenderName);
  monitorState.keeperMayStart = true;
}

void notifyServerStarted() {
  monitorState.serverRunning = true;
  trayChangeIcon(kIconRunning);
  const BalloonKind balloon = startBalloon(monitorState.silentmode, monitorState.restartPending);
  if (balloon == BalloonKind::None) return;
  if (balloon == BalloonKind::AlreadyRestarted) monitorState.restartPending = false;
  const std::wstring text = serverBalloonText(balloon == BalloonKind::AlreadyRestarted ? Text_AlreadyRestarted
                                                                                       : Text_TurnedOn);
  showBalloon(text.c_str());
}

void notifyServerStopped() {
  monitorState.serverRunning = false;
  trayChangeIcon(kIconStopped);
  if (stopBalloon(monitorState.silentmode, monitorState.restartPending) == BalloonKind::None) return;
  showBalloon(serverBalloonText(Text_TurnedOff).c_str());
}

// ---- Tray -----------------------------------------------------------------------

void showBalloon(const wchar_t* text) {
  if (!text) return;
  trayShowBalloon(text);
}

void cleanTrayArea() {
  if (platform::sweepTrayArea(kTraySweepStep) != platform::TrayAreaSweep::Swept)
    logErrorInt("Get SysPager Error: ", kWindowNotFound);
  // The shell keeps hidden icons in an overflow window; an XEmbed tray has none.
  logErrorInt("Get NotifyIconOverflowWindow Error: ", kWindowNotFound);
}

void showTrayMenu() {
  trayPopupMenu(trayMenuEntries({monitorState.serverRunning, monitorState.debugMode, monitorState.silentmode,
                                 monitorState.isScreenShot, monitorState.language}));
}

void switchLanguage(int32_t code, TextId nameText) {
  monitorState.language = code;
  loadTexts();
  std::wstring text = interfaceText(Text_SwitchTo) + interfaceText(nameText);
  if (text.size() > kTextLength - 1) text.resize(kTextLength - 1);
  showBalloon(text.c_str());
}

void runCommand(int32_t command) {
  const CommandRow* row = findCommand(command);
  if (!row) return;
  if (row->logText) logNormal("", row->logText);
  runAction(row->action);
}

// ---- The logic beneath the user interface ------------------------------------------

std::vector<MenuEntry> trayMenuEntries(const MenuView& view) {
  auto item = [](int32_t command, TextId text, bool checked = false) {
    MenuEntry entry;
    entry.command = command;
    entry.text = text;
    entry.checked = checked;
    return entry;
  };
  MenuEntry separator;
  separator.kind = MenuEntry::Separator;

  std::vector<MenuEntry> entries;
  if (view.serverRunning) {
    entries.push_back(item(kCommandStop, Text_Stop));
    entries.push_back(item(kCommandRestart, Text_Restart));
  } else {
    entries.push_back(item(kCommandStart, Text_Start));
  }
  MenuEntry languages;
  languages.kind = MenuEntry::Submenu;
  languages.text = Text_Language;
  languages.submenu = {item(kCommandTradChinese, Text_TradChinese, view.language == 1),
                       item(kCommandEnglish, Text_English, view.language == 2),
                       item(kCommandJapanese, Text_Japanese, view.language == 4),
                       item(kCommandSimpChinese, Text_SimpChinese, view.language == 8)};
  entries.push_back(languages);
  entries.push_back(item(kCommandSystemHint, Text_SystemHint, !view.silentmode));
  entries.push_back(item(kCommandAbout, Text_About));
  if (view.debugMode) {
    entries.push_back(separator);
    entries.push_back(item(kCommandScreenshots, Text_Screenshots, view.isScreenShot));
    entries.push_back(item(kCommandDebugOffMenu, Text_TurnOffDebugMode));
  }
  entries.push_back(separator);
  entries.push_back(item(kCommandQuit, Text_Quit));
  return entries;
}

const CommandRow* findCommand(int32_t command) {
  for (const CommandRow& row : kCommands)
    if (row.command == command) return &row;
  return nullptr;
}

KeeperStep keeperStepAfterRun(int32_t state, bool switchedOut, int32_t attempt, bool restarted) {
  // After a Restart the server runs as in state 1: its own exits count.
  if (state == kKeeperStopped || restarted) return KeeperStep::OuterPass;
  if (switchedOut) return KeeperStep::SwitchedOut;
  if (attempt >= kLastAttempt) return KeeperStep::GiveUp;
  return KeeperStep::NextAttempt;
}

bool refusalNeedsTheDesktop(int errorOutput) { return isatty(errorOutput) == 0; }

BalloonKind startBalloon(bool silent, bool pendingRestart) {
  if (silent) return BalloonKind::None;
  return pendingRestart ? BalloonKind::AlreadyRestarted : BalloonKind::TurnedOn;
}

BalloonKind stopBalloon(bool silent, bool pendingRestart) {
  return silent || pendingRestart ? BalloonKind::None : BalloonKind::TurnedOff;
}
