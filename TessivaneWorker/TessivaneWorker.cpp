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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

bool isControlCommand(const char* command) {
  for (const char* name : {"-stop", "-allstop", "-start", "-restart", "-monitorstart", "-reset"})
    if (isCommand(command, name)) return true;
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
void startOwnProgram(const char* program, const char* arguments) {
  const std::string folder = ownFolder();
  std::string command = folder.empty() || folder.find('"') != std::string::npos
                            ? std::string(program)
                            : "\"" + folder + "/" + program + "\"";
  if (arguments) command += std::string(" ") + arguments;
  hideNOWaitCommand(wideOf(command).c_str());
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

// The monitor is told when it runs, else started. False when it runs and did
// not take the instruction.
bool startOrTell(const char* instruction) {
  if (isProcessRunning(wideOf(kMonitorProgram).c_str())) return tellMonitor(instruction);
  startOwnProgram(kMonitorProgram, nullptr);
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

void startUninstaller(const std::string& uninstaller) {
  // Its path goes to the system as one argument: blanks or quotes in it
  // cannot make it another program or add arguments.
  const std::string command = uninstaller + " /S";
  logNormal("hideNOWaitCommand: ", command.c_str());
  const pid_t pid = platform::spawnHidden({uninstaller, "/S"});
  if (pid > 0) platform::reapWhenDone(pid);
}

// The product data folder's libraries, hidden ones included, by our own file
// operations: no shell ever sees the folder's path.
void deleteDataFolderLibraries() {
  HeapWideText dataFolder(getCopyPath(kProductName));
  const std::string folder = narrowOf(dataFolder.get());
  if (folder.empty()) return;
  if (!platform::deleteFilesWithSuffix(folder, kLibrarySuffix)) logWarning("Delete library files: ", "Fail");
}

void uninstall(const std::string& uninstaller) {
  logNormal("->", "Unstall");
  startUninstaller(uninstaller);
  deleteDataFolderLibraries();
}

// An argument error ends the run at once, without the self-deletion: the
// caller got its command wrong, and the worker stays for a corrected one.
int32_t refuseArguments(const char* head, const char* reason) {
  logWarning(head, reason);
  closeDebugStatusUpdateEvent();
  return kWorkerArgumentError;
}

// A path argument is refused when it does not fit its buffer of 512 bytes:
// cut, it would name another file, which would then be deleted or read.
bool fitsArgumentText(const std::string& argumentText) {
  if (argumentText.size() <= kArgumentTextLimit) return true;
  logWarningInt("Argument text too long, refused: ", static_cast<int32_t>(argumentText.size()));
  return false;
}

// Returns the exit code when the run must end at once, else -1.
int32_t uninstallDetect(const char* command, const std::vector<std::string>& arguments) {
  logNormal("", "Uninstall detect area");
  selfDelete = true;
  const std::string argumentText = argumentTextOf(command);
  if (!fitsArgumentText(argumentText)) return refuseArguments("Tessivane uninstall detect: ", "Path too long");
  logNormal("CmdLine: ", argumentText.c_str());
  logArguments(arguments);
  if (arguments.size() != 2) return refuseArguments("Tessivane uninstall detect: ", "Parameter error");
  for (int round = 0; round < 32 && isUninstallerRunning(); ++round) sleepMs(1000);
  sleepMs(1000);

  const std::wstring folder = modulePath ? modulePath.get() : L"";
  std::vector<std::wstring> total;
  if (!collectFiles(folder, L"*", total)) {
    logWarning("TotolFileList: ", "Detect error");
    return -1;
  }
  const LibraryCount count = countLibraries(total, folder);
  char counts[kTextLength];
  std::snprintf(counts, sizeof counts, "TotolSize = %zu MainSize = %zu", count.total, count.top);
  logNormal("Uninstall detect result: ", counts);
  if (count.total != count.top) {
    // Libraries remain below: another component is still installed.
    logNormal("->", "MonitorStart");
    sendIPCMsgWin(instanceName, kMonitorProgram, TessivaneInstruction_MonitorStart);
  } else {
    uninstall(arguments[0]);
  }
  return -1;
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

bool retry(const std::function<bool()>& attempt) {
  for (int i = 0; i < kRemoveAttempts; ++i) {
    if (attempt()) return true;
    sleepMs(500);
  }
  return false;
}

// unlink and rmdir name one entry and never follow a link at its end; a
// folder goes only when it is empty. Returns the exit code when the run must
// end at once, else -1.
int32_t deleteArea(const char* command) {
  logNormal("", "Delete area");
  selfDelete = true;
  logNormal("", "Start");
  const std::string argumentText = argumentTextOf(command);
  if (!fitsArgumentText(argumentText)) return refuseArguments("Tessivane delete: ", "Path too long");
  logNormal("CmdLine: ", argumentText.c_str());
  // The path arrives whole, as the system gave it: a double quote in it is
  // part of a name, and dropping it would name another file.
  std::string path = argumentText;
  char head[kTextLength];
  std::snprintf(head, sizeof head, "[%s] Input: ", instanceName);
  logNormal(head, argumentText.c_str());
  waitForUninstallerBeforeDelete();

  if (!namesFolder(path)) {
    if (!retry([&] { return ::unlink(path.c_str()) == 0; })) {
      logNormal("", "Try too many times");
      return -1;
    }
    logPath("Delete %s success", path);
    cutAtLastSeparator(path);
  }
  logNormal("", "Folder mode");
  while (!path.empty()) {
    if (!retry([&] { return ::rmdir(path.c_str()) == 0; })) {
      logPath("Delete %s retry too many times", path);
      return -1;
    }
    logPath("Delete %s success", path);
    cutAtLastSeparator(path);
  }
  return -1;
}

// ---- Root certificates and key files ---------------------------------------------

void importRootCACert() {
  HeapWideText dataFolder(getCopyPath(kProductName));
  const std::string folder = narrowOf(dataFolder.get());
  if (folder.empty()) {
    logError("Import root CA failed: ", "no product data folder");
    return;
  }
  const std::string tls = folder + "/tls/";
  const struct {
    const char* file;
    const char* kind;
  } roots[] = {{"root-ec.crt", "ECC"}, {"root-rsa.crt", "RSA"}};
  std::vector<std::string> current;
  for (const auto& root : roots) {
    HeapText pem(readTextFile(wideOf(tls + root.file).c_str()));
    if (!importRootCert(pem.get())) logError("Import root CA failed ", root.kind);
    const std::string der = pem ? derOfPem(pem.get()) : std::string();
    if (!der.empty()) current.push_back(der);
  }
  // Only with both roots at hand: a root that could not be read is no reason
  // to take away the one that is trusted now.
  if (current.size() == std::size(roots)) removeEarlierRoots(current);
}

// Returns the exit code when the run must end at once, else -1.
int32_t keyToByte(const char* command) {
  logNormal("", "KeyToByte area");
  // The file name as given, whatever it holds: "-KeyToByte " inside it too.
  const std::string fileName = argumentTextOf(command);
  if (!fitsArgumentText(fileName)) return refuseArguments("Tessivane KeyToByte: ", "Path too long");
  logNormal("FileName: ", fileName.c_str());
  HeapText text(readTextFileAtMost(wideOf(fileName).c_str(), kKeyFileLimit));
  // A file that cannot be read, is no regular file, is empty or is too large
  // gives no array.
  if (!text) return -1;
  appendCertHeader(byteArrayText(fileName, text.get()).c_str());
  return -1;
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
  if (store && store->removeOtherRoots(current, error)) return true;
  logErrorInt("Remove earlier root CA failed: ", error);
  return false;
}

bool importRootCert(const char* pem) {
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
  std::unique_ptr<platform::TrustStore> store = platform::TrustStore::open(error);
  if (!store) {
    logErrorInt("The CA system store did not open: ", error);
    return false;
  }
  if (!store->addRoot(bytes, error)) {
    logErrorInt("Import root CA failed: ", error);
    return false;
  }
  return true;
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

bool appendCertHeader(const char* text) {
  if (!text) return false;
  // A link planted at "Cert.h" is refused, not followed: the array lands in
  // no other file.
  const int descriptor = ::open("Cert.h", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(descriptor, "a"), std::fclose);
  if (!file) {
    ::close(descriptor);
    return false;
  }
  return std::fputs(text, file.get()) >= 0;
}

// ---- The entry point ------------------------------------------------------------------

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
  logNormal("Compile time: ", ULVQUIB_BUILD_DATE " " ULVQUIB_BUILD_TIME);
  logNormal("Command: ", command);

  platform::NamedMutex* workerMutex = nullptr;
  bool proceed = true;
  if (isControlCommand(command)) {
    workerMutex = takeWorkerMutex();
    if (!workerMutex) {
      logNormal("", "Get mutex lock time out");
      logError("The command was not carried out: ", command);
      proceed = false;
    }
  }
  // A control command that did not run, or whose instruction the monitor did
  // not take, ends with the error code.
  bool delivered = proceed;
  if (proceed) {
    if (isCommand(command, "-start") || isCommand(command, "-restart")) forgetResets();
    if (isCommand(command, "-start")) delivered = startOrTell(TessivaneInstruction_Start);
    if (isCommand(command, "-stop")) delivered = tellMonitor(TessivaneInstruction_Stop);
    if (isCommand(command, "-restart")) delivered = startOrTell(TessivaneInstruction_Restart);
    if (isCommand(command, "-allstop") || isCommand(command, "-reset")) stopArea();
    if (isCommand(command, "-reset")) resetArea();
    if (startsWith("-uninstalldetect", command)) {
      const int32_t exitCode = uninstallDetect(command, arguments);
      if (exitCode >= 0) return exitCode;
    }
    if (startsWith("-delete", command)) {
      const int32_t exitCode = deleteArea(command);
      if (exitCode >= 0) return exitCode;
    }
    if (startsWith("-KeyToByte", command)) {
      const int32_t exitCode = keyToByte(command);
      if (exitCode >= 0) return exitCode;
    }
    if (isCommand(command, "-watchdog")) runWatchdog();
    if (isCommand(command, "-importRootCACert")) importRootCACert();
  }

  releaseMutexLock(workerMutex);
  modulePath.reset();
  if (selfDelete) deleteSelfLater();
  closeDebugStatusUpdateEvent();
  return delivered ? 0 : kWorkerArgumentError;
}
