// ULVQUIBTessivane: the local signing service. WinMain sets the server up in
// a fixed order, starts the HTTPS daemons and then waits until the final
// routine, run by an instruction receiver (Suicide, a locked or disconnected
// session) or after SIGINT/SIGTERM, asks it to stop.
//
// Test hook: ULVQUIB_TEST_CRASH, set to the number of a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT), makes the server raise that
// signal once it is running, so that tests can see the crash dump it leaves.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BuildInfo.h"
#include "CrashDumpCallBack.h"
#include "DebugEvent.h"
#include "ExceptionHandler.h"
#include "Key.h"
#include "Log.h"
#include "Message.h"
#include "Tessivane.h"
#include "TessivaneSession.h"
#include "Tool.h"
#include "ZKLog.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

using ZK::OS::Win32::Forensic::CrashDumpCallBack;
using ZK::OS::Win32::Forensic::Detail::ExceptionHandler;

constexpr size_t kPathLength = 260;
constexpr uint32_t kMaxDumps = 3;
constexpr const char* kProductName = "ULVQUIBTessivane";
constexpr const char* kChannelName = "ULVQUIBTessivane.exe";
constexpr const char* kServerVersion = "1.0.23.0510";
constexpr const char* kBanner =
    "*************************************Tessivane*********************************";
constexpr const char* kRule =
    "===============================================================================";
// Exit statuses of a start that ended, besides the refused folders' 1: the
// monitor's keeper sees only these, not what the server said.
constexpr int32_t kStartFailedExit = 1;
constexpr int32_t kNoCredentialsExit = 2;
constexpr int32_t kNoPortExit = 3;

// Set by TessivaneFinal, polled by the main loop.
std::atomic<bool> stopRequested{false};

// Run by the instruction receivers when the server is told to end.
void TessivaneFinal();
// Thread body: switches logging each time the monitor pulses its debug-mode event.
void debugModeWatcher();
int32_t WinMain(void* instance, void* previousInstance, char* commandLine, int32_t showCommand);

namespace {

wchar_t copyPath[kPathLength];
wchar_t executePath[kPathLength];
int32_t ports[kPortCount];
MHD_Daemon* daemons[kDaemonCount];
// Whether logging is on, as far as the debug-mode watcher knows.
bool logState = false;
// The debug-mode pulses the watcher has acted on; taken when the event is
// opened, so that a pulse before the watcher's first wait still counts.
uint32_t debugStatusSeen = 0;
// Set by SIGINT and SIGTERM; the main loop then runs the final routine itself.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

struct KeyDeleter {
  void operator()(char* key) const { freeTlsKey(key); }
};

void setUpCrashDumps() {
  auto& handler = ExceptionHandler::Instance();
  handler.SetHandler(std::make_unique<ExceptionHandler::UEF>());
  handler.Register(
      std::make_unique<CrashDumpCallBack>(kMaxDumps, platform::dumpDir(), kProductName, logErrorFromSignal));
}

void onInterrupt(int) { interruptRequested = true; }

void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Copies a 260-character path into its buffer; false when there is none.
bool takePath(wchar_t* buffer, wchar_t* path) {
  copyWideStringAndFree(buffer, kPathLength, path);
  return buffer[0] != L'\0';
}

void printWhenLogging(const char* line) {
  if (logEnabled) printLog(5, "%s", line);
}

void logBuild() {
  logNormal("Execute setting: ", "ULVQUIB");
  logNormal("Compile time: ", ULVQUIB_BUILD_DATE " " ULVQUIB_BUILD_TIME);
  logNormal("Git time: ", ULVQUIB_GIT_TIME);
}

// The keeper passes its restart attempt; anything but "0" follows a crash.
void logCrashNote(const char* commandLine) {
  if (!commandLine || !commandLine[0] || std::strcmp(commandLine, "0") == 0) return;
  printWhenLogging(kRule);
  logWarning("Detected Tessivane crash", "");
  printWhenLogging(kRule);
}

void logPorts() {
  const std::string text =
      std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " + std::to_string(ports[2]);
  logNormal("Support port: ", text.c_str());
}

// A start that ended: its exit status, once what ended it was said.
struct StartEnd {
  int32_t status;
};

// The log is off unless the user asked for it, and a server started by the
// monitor has no terminal: the reason goes to both, in one line.
void tellWhy(const char* topic, const std::string& reason) {
  std::fprintf(stderr, "%s%s\n", topic, reason.c_str());
  logError(topic, reason.c_str());
}

StartEnd endStart(int32_t status, const char* topic, const std::string& reason) {
  tellWhy(topic, reason);
  return {status};
}

// Certificate and key of the chosen pair, judged before any daemon takes them:
// a daemon would only say that it failed.
std::optional<StartEnd> readCredentials(std::unique_ptr<char, FreeDeleter>& certificate,
                                        std::unique_ptr<char, KeyDeleter>& key) {
  certificate.reset(copyTlsCertificate());
  const int certificateError = errno;
  if (certificate) key.reset(loadTlsKey());
  const int keyError = errno;
  if (certificate && !key) LOG_ALLOCATION_FAILURE();
  const std::string fault = tlsCredentialFault({tlsCredentialFile(".crt"), certificate.get(), certificateError},
                                               {tlsCredentialFile(".key"), key.get(), keyError});
  if (fault.empty()) return std::nullopt;
  return endStart(kNoCredentialsExit, "TLS credentials: ", fault);
}

std::string addressText(int32_t port, bool ipv6) {
  return (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

// Names the addresses other programs hold; a daemon that failed on a free
// address is in the log.
std::string noPortReason() {
  std::string inUse, failed;
  for (int32_t port : ports)
    for (bool ipv6 : {false, true}) (isPortInUse(port, ipv6) ? inUse : failed) += " " + addressText(port, ipv6);
  std::string reason = "no address to serve on";
  if (!inUse.empty()) reason += "; in use by other programs:" + inUse;
  if (!failed.empty()) reason += "; failed to start (see the log):" + failed;
  if (!inUse.empty())
    reason += "; end the programs that hold them, or give the service three other ports with "
              "ULVQUIB_PORTS=\"port=P1 P2 P3\"";
  return reason;
}

// Certificate, key and the daemons; an end when none could start.
std::optional<StartEnd> startHttps() {
  std::unique_ptr<char, FreeDeleter> certificate;
  std::unique_ptr<char, KeyDeleter> key;
  if (std::optional<StartEnd> end = readCredentials(certificate, key)) return end;
  const int32_t started = startDaemons(ports, certificate.get(), key.get(), kTlsPriorities, daemons);
  key.reset();
  certificate.reset();
  logNormal("", "HTTPS Mode");
  if (started == 0) {
    logWarning("ULVQUIBTessivane initialization: ", "Fail");
    return endStart(kNoPortExit, "Ports: ", noPortReason());
  }
  logNormal("ULVQUIBTessivane initialization: ", "Success");
  return std::nullopt;
}

void startDebugModeWatcher() {
  if (!openDebugStatusUpdateEvent()) {
    logErrorInt("Tessivane debugStatusUpdateEvent init failed. ", errno);
    return;
  }
  debugStatusSeen = debugStatusUpdateSeen();
  std::thread(debugModeWatcher).detach();
}

// Under the lock: a Suicide may already run the final routine on a receiver thread.
void prepareSessions() {
  std::lock_guard<std::mutex> hold(sessionLock);
  initSessions();
  for (uint64_t& age : sessionAge) age = kSessionAgeFree;
}

// A port that cannot be probed could not be told from a free one, so a
// data folder that the probe cannot use ends the start, saying why.
std::optional<StartEnd> probeServerPorts() {
  std::string why;
  if (canProbePorts(why)) return std::nullopt;
  return endStart(kStartFailedExit, "Port probe: ", why + "; the ports cannot be probed, so the start ends");
}

// A refused temporary folder ends nothing, but the log ini in it is not
// read; setLog looked for it while the log was still off.
void sayTemporaryFolderRefusal() {
  std::string why;
  if (platform::tempDir(why).empty() && !why.empty()) tellWhy("Temporary folder refused: ", why);
}

// Start-up up to the running daemons; an end when the server cannot serve.
std::optional<StartEnd> startServer(const char* commandLine) {
  logState = setLog(kProductName);
  printWhenLogging(kBanner);
  logBuild();
  sayTemporaryFolderRefusal();
  if (!logRuntimeDirChoice()) return StartEnd{kNoRuntimeDirExit};
  if (!checkDataFolder()) return StartEnd{kNoDataDirExit};
  if (!takePath(copyPath, getCopyPath(kProductName))) {
    logError("Extract copy path: ", "Fail");
    return endStart(kStartFailedExit, "Data folder: ", "its path is too long for the server");
  }
  logCrashNote(commandLine);
  logEnvironment();
  IPCCallbacks.final = TessivaneFinal;
  if (!takePath(executePath, getModulePath())) {
    logError("Extract execute path: ", "Fail");
    return endStart(kStartFailedExit, "Program folder: ", "its path cannot be had or is too long for the server");
  }
  logNormalWide("CopyPath: ", copyPath);
  logNormalWide("Execute path: ", executePath);
  if (!readServerPorts(ports))
    return endStart(kStartFailedExit, "Ports: ", "ULVQUIB_PORTS does not hold three ports as \"port=P1 P2 P3\"");
  logPorts();
  startIPCMsgReceiver(kChannelName);
  prepareSessions();
  logNormal("Tessivane Version: ", kServerVersion);
  // The daemons poll with epoll: idle connections may take more than the
  // usual 1024 descriptors without locking the other daemons out.
  if (!platform::raiseDescriptorLimit()) logWarning("Raise descriptor limit: ", "Fail");
  if (std::optional<StartEnd> end = probeServerPorts()) return end;
  if (std::optional<StartEnd> end = startHttps()) return end;
  startDebugModeWatcher();
  printWhenLogging(kRule);
  return std::nullopt;
}

void raiseTestCrash() {
  const char* text = std::getenv("ULVQUIB_TEST_CRASH");
  if (!text) return;
  const int signal = std::atoi(text);
  if (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGABRT)
    raise(signal);
}

void runMainLoop() {
  while (!stopRequested) {
    if (interruptRequested.exchange(false)) {
      TessivaneFinal();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void releaseAllSessions() {
  std::lock_guard<std::mutex> hold(sessionLock);
  for (int32_t index = findOldestSession(); index != -1; index = findOldestSession()) {
    logNormalInt("Release session index: ", index);
    releaseSession(index);
    sessionAge[index] = kSessionAgeFree;
  }
}

// The adapter files that lie at the top of the held data folder; the
// session copies below it went with their sessions.
void deleteTopLevelAdapters() {
  const int data = dataFolderFor("Delete adapter files");
  if (data < 0) return;
  if (!platform::deleteFilesWithSuffixAt(data, ".so")) logWarning("Delete adapter files: ", "Fail");
}

}  // namespace

void TessivaneFinal() {
  logNormal("[TessivaneFinal] ", "Start release all adapters");
  releaseAllSessions();
  deleteTopLevelAdapters();
  logNormal("[TessivaneFinal] ", "Release adapters success");
  logNormal("[TessivaneFinal] ", "Ready to suicide");
  stopRequested = true;
}

void debugModeWatcher() { followDebugStatusUpdates(debugStatusSeen, logState, kProductName); }

int32_t WinMain(void*, void*, char* commandLine, int32_t) {
  setUpCrashDumps();
  catchInterrupts();
  const std::optional<StartEnd> end = startServer(commandLine);
  if (!end) {
    raiseTestCrash();
    runMainLoop();
  }
  stopDaemons(daemons);
  return end ? end->status : 0;
}

int main(int argc, char** argv) {
  return WinMain(nullptr, nullptr, argc > 1 ? argv[1] : nullptr, 0);
}
