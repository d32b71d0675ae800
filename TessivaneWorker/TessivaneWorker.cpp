#include "TessivaneWorker.h"

#include "BuildInfo.h"
#include "DebugEvent.h"
#include "Instruction.h"
#include "Log.h"
#include "Message.h"
#include "Tool.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/trust_store.h"
#include "platform/wide.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fstream>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

char instanceName[512];

namespace {

constexpr const char* kProductName = "ULVQUIBTessivane";
constexpr const char* kMonitorProgram = "ULVQUIBTessivaneMonitor.exe";  // also its channel
constexpr const char* kServerProgram = "ULVQUIBTessivane.exe";
constexpr const char* kWorkerProgram = "ULVQUIBTessivaneWorker.exe";
constexpr const char* kWatchdogChannel = "ULVQUIBTessivaneWatchdog";
// The From of the worker's instructions.
constexpr const char* kWorkerSender = "TessivaneWorker";
constexpr const wchar_t* kWorkerMutex = L"TessivaneWorker";
constexpr const wchar_t* kWatchdogMutex = L"ULVQUIBTessivaneWatchdog";
constexpr const wchar_t* kMonitorMutex = L"ULVQUIBTessivaneMonitor.exe";
// The NSIS uninstaller runs as one of these while it works.
constexpr const wchar_t* kUninstallerNames[] = {L"Au_.exe", L"Un_A.exe"};
constexpr const char* kLibrarySuffix = ".so";
constexpr size_t kTextLength = 512;
constexpr int kWorkerMutexAttempts = 11;
constexpr int kRemoveAttempts = 11;
// A monitor without a desktop ends within a moment of its start; one that
// still runs after this long has shown its icon.
constexpr int kMonitorSettleMs = 3000;
constexpr const char* kCommandList =
    "the commands are -start, -stop, -restart, -allstop, -reset, -monitorstart, -watchdog, -importRootCACert, "
    "-uninstalldetect UNINSTALLER X, -delete PATH, -KeyToByte FILE";

// How a command's run ends: done, failed (the common end still runs, the
// self-deletion included), or refused for its arguments (the run ends at
// once, and the worker stays for a corrected command).
enum class CommandResult { Done, Failed, ArgumentError };

// ---- Per-run state ----------------------------------------------------------

HeapWideText modulePath;
bool selfDelete = false;
// Set while the session is locked or disconnected; only the watchdog registers it.
std::atomic<bool> sessionFlag{false};
// Whether logging is on, as far as the watchdog's log toggler knows.
bool logState = false;
// The debug-mode pulses the toggler has acted on.
uint32_t debugStatusSeen = 0;

void sleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

bool isCommand(const char* command, const char* name) { return strcasecmp(command, name) == 0; }

// A failure the user must learn of, with the log off as it is by default:
// one line on standard error, and the same line in the log for a run that
// no terminal shows.
void say(const std::string& line) {
  std::fprintf(stderr, "ULVQUIBTessivaneWorker: %s\n", line.c_str());
  logError("", line.c_str());
}

// The temporary folder is looked up before the log is on: its refusal is
// said here, where the log is on when it will ever be.
void sayRefusedTempDir() {
  std::string why;
  if (!platform::tempDir(why).empty() || why.empty()) return;
  say("the temporary folder is refused: " + why + "; a ULVQUIBTessivane.ini there is not read");
}

bool isControlCommand(const char* command) {
  for (const char* name : {"-stop", "-allstop", "-start", "-restart", "-monitorstart", "-reset"})
    if (isCommand(command, name)) return true;
  return false;
}

bool isKnownCommand(const char* command) {
  if (isControlCommand(command) || isCommand(command, "-watchdog") || isCommand(command, "-importRootCACert"))
    return true;
  for (const char* prefix : {"-uninstalldetect", "-delete", "-KeyToByte"})
    if (startsWith(prefix, command)) return true;
  return false;
}

std::string narrowOf(const wchar_t* wide) {
  std::string narrow;
  if (wide) platform::wideToUtf8(wide, narrow);
  return narrow;
}

std::wstring wideOf(const std::string& narrow) { return platform::utf8ToWideReplacing(narrow); }

std::string ownFolder() { return narrowOf(modulePath.get()); }

// A program of the installation, started from the worker's own folder; only
// when the folder cannot be written into a command line is the bare name left
// to the search order, which begins there too.
std::string ownProgramCommand(const char* program, const char* arguments) {
  const std::string folder = ownFolder();
  std::string command = folder.empty() || folder.find('"') != std::string::npos
                            ? std::string(program)
                            : "\"" + folder + "/" + program + "\"";
  if (arguments) command += std::string(" ") + arguments;
  return command;
}

void startOwnProgram(const char* program, const char* arguments) {
  hideNOWaitCommand(wideOf(ownProgramCommand(program, arguments)).c_str());
}

// ---- Worker mutex and control commands ------------------------------------------

// Eleven attempts of 200 ms, half a second apart: a second control command
// waits up to about 7.7 seconds for the one that runs.
platform::NamedMutex* takeWorkerMutex() {
  for (int attempt = 0; attempt < kWorkerMutexAttempts; ++attempt) {
    if (platform::NamedMutex* mutex = getMutexLock(kWorkerMutex, 200)) return mutex;
    sleepMs(500);
  }
  return nullptr;
}

// An instruction to the monitor; false when it runs and did not take it,
// also when it runs and its window is not found.
bool tellMonitor(const char* instruction) {
  const bool running = isProcessRunning(wideOf(kMonitorProgram).c_str());
  if (running ? sendIPCMsgToRunning(kMonitorProgram, instruction) : sendIPCMsg(kMonitorProgram, instruction))
    return true;
  logError("The monitor did not take the instruction: ", instruction);
  say(std::string("the monitor runs but did not take the instruction ") + instruction +
      " (stopped, hung, or started with another runtime folder)");
  return false;
}

// ---- Resets of the watchdog --------------------------------------------------------

// When the monitor ends again at once after each reset (no display to show
// its icon on, a broken installation), the watchdog stops resetting after
// three resets within a minute. The times of the resets are kept in the
// runtime folder, as each reset starts a new watchdog; a Start or Restart
// that the user asks for forgets them.
constexpr size_t kMaxResets = 3;
constexpr std::time_t kResetWindowSeconds = 60;

std::string resetHistoryPath() {
  const std::string dir = platform::runtimeDir();
  return dir.empty() ? std::string() : dir + "/ULVQUIBTessivaneWatchdog.resets";
}

std::vector<std::time_t> recentResets(const std::string& path, std::time_t now) {
  std::vector<std::time_t> resets;
  std::ifstream file(path);
  for (long long moment; file >> moment;)
    if (moment <= now && now - moment < kResetWindowSeconds) resets.push_back(static_cast<std::time_t>(moment));
  return resets;
}

// Records a reset; false when three were made within the last minute.
bool mayReset() {
  const std::string path = resetHistoryPath();
  if (path.empty()) return true;
  const std::time_t now = std::time(nullptr);
  std::vector<std::time_t> resets = recentResets(path, now);
  if (resets.size() >= kMaxResets) return false;
  resets.push_back(now);
  // The runtime folder is the user's alone: no one else can plant a link here.
  std::ofstream file(path, std::ios::trunc);
  for (std::time_t moment : resets) file << static_cast<long long>(moment) << "\n";
  return true;
}

void forgetResets() {
  const std::string path = resetHistoryPath();
  if (!path.empty()) ::unlink(path.c_str());
}

// Why a monitor that ended at once did so, as far as the worker can tell:
// its own reason went to its log, its standard error is no terminal's.
std::string monitorEndText(int status) {
  const std::string ended = WIFSIGNALED(status) ? "it was ended by signal " + std::to_string(WTERMSIG(status))
                                                : "it ended at once with status " + std::to_string(WEXITSTATUS(status));
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    return ended + "; DISPLAY is not set, so it has no desktop to show its icon on: run the command in the "
                   "desktop session, or serve without a desktop with scripts/run-service";
  return ended + "; check that the desktop at DISPLAY=" + display + " can be reached (the monitor's log says more)";
}

// Starts the monitor and watches it for a moment: without a desktop it ends
// at once, and the command must not pass that off as a start.
bool startMonitor(const char* command) {
  const std::string line = ownProgramCommand(kMonitorProgram, nullptr);
  logNormal("hideNOWaitCommand: ", line.c_str());
  const pid_t pid = platform::spawnHidden(platform::splitCommandLine(line));
  if (pid <= 0) {
    say(std::string(command) + ": the monitor did not come up: " + ownFolder() +
        "/ULVQUIBTessivaneMonitor cannot be started (missing or not executable)");
    return false;
  }
  for (int waited = 0; waited < kMonitorSettleMs; waited += 50) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      say(std::string(command) + ": the monitor did not come up: " + monitorEndText(status));
      return false;
    }
    if (ended < 0 && errno != EINTR) break;
    sleepMs(50);
  }
  platform::reapWhenDone(pid);
  return true;
}

// The monitor is told when it runs, else started. False when it runs and did
// not take the instruction (kWorkerArgumentError), or did not come up
// (`cameUp` false).
bool startOrTell(const char* command, const char* instruction, bool& cameUp) {
  if (isProcessRunning(wideOf(kMonitorProgram).c_str())) return tellMonitor(instruction);
  cameUp = startMonitor(command);
  return true;
}

// The command a worker process was started with: its first argument.
std::string workerCommandOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string program, command;
  std::getline(file, program, '\0');
  std::getline(file, command, '\0');
  return command;
}

// The other workers that would keep the system up or start it again: a
// watchdog that did not obey its Suicide (stopped, or not yet listening), a
// reset that waits for the worker mutex. Workers that delete or detect an
// uninstall go on.
void endOtherWorkers() {
  std::vector<platform::ProcessEntry> processes;
  platform::listUserProcesses(processes);
  for (const platform::ProcessEntry& process : processes) {
    if (process.pid == getpid() || !platform::processNameMatches(kWorkerProgram, process.name, false)) continue;
    const std::string command = workerCommandOf(process.pid);
    if (isCommand(command.c_str(), "-watchdog") || isCommand(command.c_str(), "-reset"))
      platform::killProcessNow(process);
  }
}

void stopArea() {
  logNormal("", "Stop area");
  sendIPCMsg(kWatchdogChannel, TessivaneInstruction_Suicide);
  sleepMs(500);
  killProcess(kMonitorProgram, kWorkerSender);
  killProcess(kServerProgram, kWorkerSender);
  endOtherWorkers();
}

void resetArea() {
  startOwnProgram(kMonitorProgram, nullptr);
  logNormal("", "Reset complete");
  startOwnProgram(kWorkerProgram, "-watchdog");
}

// ---- Watchdog ------------------------------------------------------------------

void logToggler() { followDebugStatusUpdates(debugStatusSeen, logState, instanceName); }

void startLogToggler() {
  if (!openDebugStatusUpdateEvent()) {
    logError("", "debugStatusUpdateEvent init failed.");
    return;
  }
  debugStatusSeen = debugStatusUpdateSeen();
  std::thread(logToggler).detach();
}

// Probes the monitor's single-instance mutex once a second; taking it means
// the monitor is gone.
void waitForMonitorEnd() {
  for (;;) {
    if (platform::NamedMutex* monitor = getMutexLock(kMonitorMutex, 0)) {
      releaseMutexLock(monitor);  // at once, so that a new monitor can take it
      return;
    }
    sleepMs(1000);
  }
}

void runWatchdog() {
  startLogToggler();
  // A watchdog ended by Suicide or killed leaves its mutex abandoned: the
  // watchdog that -reset starts right after still takes it.
  platform::NamedMutex* watchdog = takeMutexLock(kWatchdogMutex, 500);
  if (!watchdog) {
    logNormal("getMutexLock: ", "Fail");
    return;
  }
  logNormal("getMutexLock: ", "Success");
  IPCCallbacks.sessionFlag = &sessionFlag;
  startIPCMsgReceiver(kWatchdogChannel);
  waitForMonitorEnd();
  logNormal("", "Monitor is NOT alive");
  if (mayReset()) {
    logNormal("", "Reset!");
    startOwnProgram(kWorkerProgram, "-reset");
  } else {
    logError("", "The monitor ended 3 times within 60 seconds after a reset: no more resets until -start");
  }
  releaseMutexLock(watchdog);
}

// ---- Uninstall detection ---------------------------------------------------------

bool isUninstallerRunning() {
  for (const wchar_t* name : kUninstallerNames)
    if (isProcessRunning(name)) return true;
  return false;
}

void logArguments(const std::vector<std::string>& arguments) {
  logNormalInt("SplitLength: ", static_cast<int32_t>(arguments.size()));
  char line[kTextLength];
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::snprintf(line, sizeof line, "[%d] = %s", static_cast<int>(i), arguments[i].c_str());
    logNormal("argv", line);
  }
}

// False, said and logged, when it could not be started.
bool startUninstaller(const std::string& uninstaller) {
  // Its path goes to the system as one argument: blanks or quotes in it
  // cannot make it another program or add arguments.
  const std::string command = uninstaller + " /S";
  logNormal("hideNOWaitCommand: ", command.c_str());
  const pid_t pid = platform::spawnHidden({uninstaller, "/S"});
  if (pid > 0) {
    platform::reapWhenDone(pid);
    return true;
  }
  say("-uninstalldetect: the uninstaller " + uninstaller +
      " could not be started (missing or not executable); nothing was uninstalled or deleted");
  return false;
}

// The product data folder's libraries, hidden ones included, by our own file
// operations: no shell ever sees the folder's path, and they are deleted in
// the folder that the walk judged, never through a link swapped in after it.
void deleteDataFolderLibraries() {
  std::string why;
  const platform::Descriptor folder(platform::openDataFolder(why));
  if (folder.get() < 0) {
    logWarning("Delete library files: ", why.c_str());
    return;
  }
  if (!platform::deleteFilesWithSuffixAt(folder.get(), kLibrarySuffix)) logWarning("Delete library files: ", "Fail");
}

// Without its uninstaller the installation stays whole: neither the data
// folder's libraries nor the worker go.
CommandResult uninstall(const std::string& uninstaller) {
  logNormal("->", "Unstall");
  if (!startUninstaller(uninstaller)) {
    selfDelete = false;
    return CommandResult::Failed;
  }
  deleteDataFolderLibraries();
  return CommandResult::Done;
}

// An argument error ends the run at once, without the self-deletion: the
// caller got its command wrong, and the worker stays for a corrected one.
CommandResult refuseArguments(const char* head, const char* reason, const std::string& line) {
  logWarning(head, reason);
  say(line);
  return CommandResult::ArgumentError;
}

// A path argument is refused when it does not fit its buffer of 512 bytes:
// cut, it would name another file, which would then be deleted or read.
bool fitsArgumentText(const std::string& argumentText) {
  if (argumentText.size() <= kArgumentTextLimit) return true;
  logWarningInt("Argument text too long, refused: ", static_cast<int32_t>(argumentText.size()));
  return false;
}

CommandResult uninstallDetect(const char* command, const std::vector<std::string>& arguments) {
  logNormal("", "Uninstall detect area");
  selfDelete = true;
  const std::string argumentText = argumentTextOf(command);
  if (!fitsArgumentText(argumentText))
    return refuseArguments("Tessivane uninstall detect: ", "Path too long",
                           "-uninstalldetect: the arguments are longer than 511 bytes");
  logNormal("CmdLine: ", argumentText.c_str());
  logArguments(arguments);
  if (arguments.size() != 2)
    return refuseArguments("Tessivane uninstall detect: ", "Parameter error",
                           "-uninstalldetect takes two arguments, UNINSTALLER X, not " +
                               std::to_string(arguments.size()));
  for (int round = 0; round < 32 && isUninstallerRunning(); ++round) sleepMs(1000);
  sleepMs(1000);

  const std::wstring folder = modulePath ? modulePath.get() : L"";
  std::vector<std::wstring> total;
  if (!collectFiles(folder, L"*", total)) {
    logWarning("TotolFileList: ", "Detect error");
    say("-uninstalldetect: the installation folder " + narrowOf(folder.c_str()) +
        " cannot be listed; nothing was done");
    return CommandResult::Failed;
  }
  const LibraryCount count = countLibraries(total, folder);
  char counts[kTextLength];
  std::snprintf(counts, sizeof counts, "TotolSize = %zu MainSize = %zu", count.total, count.top);
  logNormal("Uninstall detect result: ", counts);
  if (count.total != count.top) {
    // Libraries remain below: another component is still installed.
    logNormal("->", "MonitorStart");
    sendIPCMsgWin(instanceName, kMonitorProgram, TessivaneInstruction_MonitorStart);
    return CommandResult::Done;
  }
  return uninstall(arguments[0]);
}

// ---- Deletion ----------------------------------------------------------------------

void logPath(const char* format, const std::string& path) {
  char line[kTextLength];
  std::snprintf(line, sizeof line, format, path.c_str());
  logNormal("", line);
}

// The text up to its last "/"; a text without one stays as it is.
void cutAtLastSeparator(std::string& path) {
  const size_t separator = path.rfind('/');
  if (separator != std::string::npos) path.resize(separator);
}

void waitForUninstallerBeforeDelete() {
  char head[kTextLength];
  std::snprintf(head, sizeof head, "[%s] ", instanceName);
  for (int round = 0; round < 30 && isUninstallerRunning(); ++round) {
    if (round == 0) logNormal(head, "NSIS uninstaller is running, wait");
    sleepMs(1000);
  }
  sleepMs(200);
}

// A path is a folder when a "/" comes before any "." from its end.
bool namesFolder(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') return true;
    if (path[i] == '.') {
      logNormal("", "File mode");
      return false;
    }
  }
  return false;
}

// The removal (unlink or rmdir) of `path`, tried up to 11 times; 0, or the
// errno of the last attempt.
int removeWithRetries(int (*remove)(const char*), const std::string& path) {
  int failure = 0;
  for (int i = 0; i < kRemoveAttempts; ++i) {
    if (remove(path.c_str()) == 0) return 0;
    failure = errno;
    sleepMs(500);
  }
  return failure;
}

CommandResult notDeleted(const std::string& path, int failure) {
  say("-delete: " + path + " was not deleted: " + std::strerror(failure));
  return CommandResult::Failed;
}

// unlink and rmdir name one entry and never follow a link at its end; a
// folder goes only when it is empty. Only the path given must go: the climb
// through its parents ends, as it should, at the first that is not empty.
CommandResult deleteArea(const char* command) {
  logNormal("", "Delete area");
  selfDelete = true;
  logNormal("", "Start");
  const std::string argumentText = argumentTextOf(command);
  if (!fitsArgumentText(argumentText))
    return refuseArguments("Tessivane delete: ", "Path too long", "-delete: the path is longer than 511 bytes");
  if (argumentText.empty()) return refuseArguments("Tessivane delete: ", "No path", "-delete takes a PATH");
  logNormal("CmdLine: ", argumentText.c_str());
  // The path arrives whole, as the system gave it: a double quote in it is
  // part of a name, and dropping it would name another file.
  std::string path = argumentText;
  char head[kTextLength];
  std::snprintf(head, sizeof head, "[%s] Input: ", instanceName);
  logNormal(head, argumentText.c_str());
  waitForUninstallerBeforeDelete();

  bool removedOne = false;
  if (!namesFolder(path)) {
    if (const int failure = removeWithRetries(::unlink, path)) {
      logNormal("", "Try too many times");
      return notDeleted(path, failure);
    }
    logPath("Delete %s success", path);
    removedOne = true;
    cutAtLastSeparator(path);
  }
  logNormal("", "Folder mode");
  while (!path.empty()) {
    if (const int failure = removeWithRetries(::rmdir, path)) {
      logPath("Delete %s retry too many times", path);
      return removedOne ? CommandResult::Done : notDeleted(path, failure);
    }
    logPath("Delete %s success", path);
    removedOne = true;
    cutAtLastSeparator(path);
  }
  return CommandResult::Done;
}

// ---- Root certificates and key files ---------------------------------------------

// Why a file gave no text: it is missing, no regular file, empty, too large
// or closed to the user.
std::string unreadableReason(const std::string& path, size_t limit) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_size == 0) return "it is empty";
  if (static_cast<uint64_t>(info.st_size) > limit) return "it is larger than " + std::to_string(limit) + " bytes";
  if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "it cannot be read";
}

CommandResult importRootCACert() {
  HeapWideText dataFolder(getCopyPath(kProductName));
  const std::string folder = narrowOf(dataFolder.get());
  if (folder.empty()) {
    logError("Import root CA failed: ", "no product data folder");
    say("-importRootCACert: no product data folder; nothing was imported");
    return CommandResult::Failed;
  }
  const struct {
    const char* file;
    const char* kind;
  } roots[] = {{"root-ec.crt", "ECC"}, {"root-rsa.crt", "RSA"}};
  // Read in the folder the walk judged: a root swapped in after it would be
  // trusted by every browser of the user.
  std::string why;
  const platform::Descriptor data(platform::openDataFolder(why));
  if (data.get() < 0) logError("Import root CA: ", why.c_str());
  const platform::Descriptor tls(data.get() < 0 ? -1 : platform::openOwnFolderAt(data.get(), "tls", false));
  std::vector<HeapText> pems;
  std::vector<std::string> current;
  for (const auto& root : roots) {
    pems.emplace_back(tls.get() < 0 ? nullptr : readTextFileAt(tls.get(), root.file));
    const std::string der = pems.back() ? derOfPem(pems.back().get()) : std::string();
    if (!der.empty()) current.push_back(der);
  }
  bool complete = true;
  // Only with both roots at hand: a root that could not be read is no reason
  // to take away the one that is trusted now. First, as certutil refuses a
  // new root under a nickname that an earlier one still holds.
  if (current.size() == std::size(roots) && !removeEarlierRoots(current)) {
    say("-importRootCACert: the roots of earlier credentials were not all taken out of the trust stores (the log says "
        "which)");
    complete = false;
  }
  for (size_t i = 0; i < std::size(roots); ++i) {
    std::string report;
    if (importRootCert(pems[i].get(), &report)) continue;
    logError("Import root CA failed ", roots[i].kind);
    complete = false;
    const std::string path = folder + "/tls/" + roots[i].file;
    if (!pems[i] || derOfPem(pems[i].get()).empty())
      report = "was not imported: " + path +
               (pems[i] ? " holds no certificate" : ": " + unreadableReason(path, SIZE_MAX)) +
               "; scripts/make-credentials makes the credentials";
    say("-importRootCACert: " + std::string(roots[i].file) + " " + report);
  }
  return complete ? CommandResult::Done : CommandResult::Failed;
}

CommandResult keyToByte(const char* command) {
  logNormal("", "KeyToByte area");
  // The file name as given, whatever it holds: "-KeyToByte " inside it too.
  const std::string fileName = argumentTextOf(command);
  if (!fitsArgumentText(fileName))
    return refuseArguments("Tessivane KeyToByte: ", "Path too long",
                           "-KeyToByte: the file name is longer than 511 bytes");
  if (fileName.empty()) return refuseArguments("Tessivane KeyToByte: ", "No file", "-KeyToByte takes a FILE");
  logNormal("FileName: ", fileName.c_str());
  HeapText text(readTextFileAtMost(wideOf(fileName).c_str(), kKeyFileLimit));
  // A file that cannot be read, is no regular file, is empty or is too large
  // gives no array.
  if (!text) {
    say("-KeyToByte: " + fileName + " was not read: " + unreadableReason(fileName, kKeyFileLimit));
    return CommandResult::Failed;
  }
  std::string why;
  if (appendCertHeader(byteArrayText(fileName, text.get()).c_str(), &why)) return CommandResult::Done;
  logError("Append Cert.h: ", why.c_str());
  say("-KeyToByte: Cert.h was not written: " + why);
  return CommandResult::Failed;
}

// Numbers between dots, none of them empty: "1", "1.2.3".
bool isVersion(const std::wstring& text) {
  bool digitBefore = false;
  for (wchar_t c : text) {
    if (c == L'.' && !digitBefore) return false;
    if (c != L'.' && (c < L'0' || c > L'9')) return false;
    digitBefore = c != L'.';
  }
  return digitBefore;
}

}  // namespace

// ---- What the commands are built from -----------------------------------------------

std::string commandTextOf(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

std::string argumentTextOf(const char* command) {
  const char* blank = command ? std::strchr(command, ' ') : nullptr;
  return blank ? std::string(blank + 1) : std::string();
}

bool collectFiles(const std::wstring& folder, const std::wstring& pattern, std::vector<std::wstring>& list) {
  list.clear();
  const std::string narrowPattern = narrowOf(pattern.c_str());
  std::vector<std::string> folders{narrowOf(folder.c_str())};
  while (!folders.empty()) {
    const std::string current = folders.back();
    folders.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(current.c_str()), closedir);
    bool matched = false;
    for (dirent* entry; dir && (entry = readdir(dir.get()));) {
      if (fnmatch(narrowPattern.c_str(), entry->d_name, 0) != 0) continue;
      matched = true;
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = current + "/" + name;
      struct stat info {};
      // A link is listed, never followed: it cannot lead the search elsewhere.
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        folders.push_back(path);
      else
        list.push_back(wideOf(path));
    }
    if (!dir || !matched) {
      logError("", ("INVALID_HANDLE_VALUE at " + current + "/" + narrowPattern).c_str());
      return false;
    }
  }
  return true;
}

bool isLibraryName(const std::wstring& name) {
  const std::wstring suffix = wideOf(kLibrarySuffix);
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  const size_t at = name.rfind(suffix + L".");
  return at != std::wstring::npos && at > 0 && isVersion(name.substr(at + suffix.size() + 1));
}

LibraryCount countLibraries(const std::vector<std::wstring>& list, const std::wstring& folder) {
  LibraryCount count;
  for (const std::wstring& path : list) {
    // Only the part below the searched folder: where the installation lies must not count.
    const size_t start = path.compare(0, folder.size(), folder) == 0 ? folder.size() : 0;
    const size_t nameStart = path.rfind(L'/');
    const std::wstring name = nameStart == std::wstring::npos ? path : path.substr(nameStart + 1);
    if (!isLibraryName(name)) continue;
    ++count.total;
    if (path.find(L'/', start + 1) == std::wstring::npos) ++count.top;
  }
  return count;
}

void deleteSelfLater() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  // A path that filled the buffer may have been cut: it would name another file.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path - 1) return;
  path[length] = '\0';
  const pid_t pid = fork();
  if (pid != 0) return;
  // The child: only system calls from here on, the worker may have had threads.
  setsid();
  syscall(SYS_close_range, 0U, ~0U, 0U);
  timespec wait{2, 0};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  unlink(path);
  _exit(0);
}

std::string derOfPem(const char* pem, int* failure) {
  gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(pem)),
                      static_cast<unsigned>(std::strlen(pem))};
  gnutls_datum_t der{};
  const int parsed = gnutls_pem_base64_decode2("CERTIFICATE", &text, &der);
  if (failure) *failure = parsed;
  if (parsed < 0) return {};
  const std::string bytes(reinterpret_cast<char*>(der.data), der.size);
  gnutls_free(der.data);
  return bytes;
}

bool removeEarlierRoots(const std::vector<std::string>& current) {
  int error = 0;
  std::unique_ptr<platform::TrustStore> store = platform::TrustStore::open(error);
  if (!store) {
    logErrorInt("The CA system store did not open: ", error);
    return true;
  }
  if (store->removeOtherRoots(current, error)) return true;
  logErrorInt("Remove earlier root CA failed: ", error);
  return false;
}

std::string importReport(const std::vector<platform::StoreOutcome>& outcomes) {
  std::string in, notIn;
  for (const platform::StoreOutcome& outcome : outcomes) {
    if (outcome.failure.empty())
      in += (in.empty() ? "" : ", ") + outcome.store;
    else
      notIn += (notIn.empty() ? "" : "; ") + outcome.store + ": " + outcome.failure;
  }
  if (notIn.empty()) return "trusted in " + in;
  return "not trusted in " + notIn + (in.empty() ? "; trusted nowhere" : "; trusted in " + in);
}

bool importRootCert(const char* pem, std::string* report) {
  if (!pem) {
    LOG_NULL_PARAMETER("pem");
    return false;
  }
  int parsed = 0;
  const std::string bytes = derOfPem(pem, &parsed);
  if (bytes.empty()) {
    logErrorInt("Parse root CA failed: ", parsed);
    return false;
  }
  int error = 0;
  std::vector<platform::StoreOutcome> outcomes;
  std::unique_ptr<platform::TrustStore> store = platform::TrustStore::open(error, outcomes);
  if (!store) {
    logErrorInt("The CA system store did not open: ", error);
    if (report) *report = outcomes.empty() ? "not trusted: no trust store could be opened" : importReport(outcomes);
    return false;
  }
  const bool added = store->addRoot(bytes, error, &outcomes);
  if (report) *report = importReport(outcomes);
  // A database that did not open counts as one the root did not go into.
  const bool everywhere = std::all_of(outcomes.begin(), outcomes.end(),
                                      [](const platform::StoreOutcome& outcome) { return outcome.failure.empty(); });
  if (added && everywhere) return true;
  logErrorInt("Import root CA failed: ", error);
  return false;
}

std::string byteArrayText(const std::string& fileName, const std::string& bytes) {
  if (bytes.empty()) return {};
  std::string text = fileName.find("_RSA.") != std::string::npos ? "byte RSAKey[] = { " : "byte ECKey[] = { ";
  char number[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(number, sizeof number, i == 0 ? "0x%X" : ", 0x%X", static_cast<unsigned char>(bytes[i]));
    text += number;
  }
  return text + "};";
}

bool appendCertHeader(const char* text, std::string* why) {
  std::string unused;
  std::string& reason = why ? *why : unused;
  reason.clear();
  if (!text) {
    reason = "no text";
    return false;
  }
  // A link planted at "Cert.h" is refused, not followed, and a FIFO fails at
  // once: the array lands in no other file and the command never hangs.
  platform::Descriptor file(
      ::open("Cert.h", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    reason = errno == ELOOP ? "Cert.h is a link" : std::string("Cert.h cannot be opened: ") + std::strerror(errno);
    return false;
  }
  // The key's bytes go only into the user's own file that no one else can
  // write: in a shared folder such as /tmp, another user may have made it first.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    reason = std::string("Cert.h cannot be looked at: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) reason = "Cert.h is not a regular file";
  else if (info.st_uid != ::geteuid()) reason = "Cert.h belongs to user " + std::to_string(info.st_uid);
  else if (platform::othersCanWrite("Cert.h", info)) reason = "others can write Cert.h";
  if (!reason.empty()) {
    reason += "; remove it, or run -KeyToByte in a folder of your own";
    return false;
  }
  for (size_t done = 0, size = std::strlen(text); done < size;) {
    const ssize_t written = ::write(file.get(), text + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      reason = std::string("Cert.h: ") + std::strerror(written < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// ---- The entry point ------------------------------------------------------------------

namespace {

// A command that ran (`result`) or was not carried out (`delivered` false).
int32_t exitCodeOf(bool delivered, CommandResult result) {
  if (!delivered || result == CommandResult::ArgumentError) return kWorkerArgumentError;
  return result == CommandResult::Failed ? kWorkerCommandFailed : 0;
}

}  // namespace

int32_t WinMain(void*, void*, char* commandLine, int32_t, const std::vector<std::string>& arguments) {
  const char* command = commandLine ? commandLine : "";
  modulePath.reset(getModulePath());
  selfDelete = false;
  sessionFlag = false;

  HeapText id(genSessionId());
  std::snprintf(instanceName, sizeof instanceName, "TessivaneWorker-%s", id ? id.get() : "");
  logState = setLog(instanceName);
  if (!logRuntimeDirChoice()) return kNoRuntimeDirExit;
  if (!checkDataFolder()) return kNoDataDirExit;
  sayRefusedTempDir();
  logNormal("Compile time: ", ULVQUIB_BUILD_DATE " " ULVQUIB_BUILD_TIME);
  logNormal("Command: ", command);
  if (!isKnownCommand(command)) {
    say((*command ? "unknown command \"" + std::string(command) + "\"; " : std::string("no command; ")) + kCommandList);
    closeDebugStatusUpdateEvent();
    return kWorkerArgumentError;
  }

  platform::NamedMutex* workerMutex = nullptr;
  bool proceed = true;
  if (isControlCommand(command)) {
    workerMutex = takeWorkerMutex();
    if (!workerMutex) {
      logNormal("", "Get mutex lock time out");
      logError("The command was not carried out: ", command);
      say(std::string(command) + " was not carried out: another worker's command held the worker mutex for 8 s");
      proceed = false;
    }
  }
  // A control command that did not run, or whose instruction the monitor did
  // not take, ends with the error code.
  bool delivered = proceed;
  CommandResult result = CommandResult::Done;
  if (proceed) {
    bool cameUp = true;
    if (isCommand(command, "-start") || isCommand(command, "-restart")) forgetResets();
    if (isCommand(command, "-start")) delivered = startOrTell(command, TessivaneInstruction_Start, cameUp);
    if (isCommand(command, "-stop")) delivered = tellMonitor(TessivaneInstruction_Stop);
    if (isCommand(command, "-restart")) delivered = startOrTell(command, TessivaneInstruction_Restart, cameUp);
    if (!cameUp) result = CommandResult::Failed;
    if (isCommand(command, "-allstop") || isCommand(command, "-reset")) stopArea();
    if (isCommand(command, "-reset")) resetArea();
    if (startsWith("-uninstalldetect", command)) result = uninstallDetect(command, arguments);
    if (startsWith("-delete", command)) result = deleteArea(command);
    if (startsWith("-KeyToByte", command)) result = keyToByte(command);
    if (result == CommandResult::ArgumentError) {
      closeDebugStatusUpdateEvent();
      return kWorkerArgumentError;
    }
    if (isCommand(command, "-watchdog")) runWatchdog();
    if (isCommand(command, "-importRootCACert")) result = importRootCACert();
  }

  releaseMutexLock(workerMutex);
  modulePath.reset();
  if (selfDelete) deleteSelfLater();
  closeDebugStatusUpdateEvent();
  return exitCodeOf(delivered, result);
}
