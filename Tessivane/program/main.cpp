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

// Certificate, key and the daemons; false when none could start.
bool startHttps() {
  std::unique_ptr<char, FreeDeleter> certificate(copyTlsCertificate());
  if (!certificate) return false;
  std::unique_ptr<char, KeyDeleter> key(loadTlsKey());
  if (!key) {
    LOG_ALLOCATION_FAILURE();
    return false;
  }
  const int32_t started = startDaemons(ports, certificate.get(), key.get(), kTlsPriorities, daemons);
  key.reset();
  certificate.reset();
  logNormal("", "HTTPS Mode");
  if (started == 0) {
    logWarning("ULVQUIBTessivane initialization: ", "Fail");
    return false;
  }
  logNormal("ULVQUIBTessivane initialization: ", "Success");
  return true;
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
bool canProbeServerPorts() {
  std::string why;
  if (canProbePorts(why)) return true;
  const std::string text = why + "; the ports cannot be probed, so the start ends";
  std::fprintf(stderr, "Port probe: %s\n", text.c_str());
  logError("Port probe: ", text.c_str());
  return false;
}

enum class ServerStart { Running, Ended, NoRuntimeDir, NoDataDir };

// Start-up up to the running daemons.
ServerStart startServer(const char* commandLine) {
  logState = setLog(kProductName);
  printWhenLogging(kBanner);
  logBuild();
  if (!logRuntimeDirChoice()) return ServerStart::NoRuntimeDir;
  if (!checkDataFolder()) return ServerStart::NoDataDir;
  if (!takePath(copyPath, getCopyPath(kProductName))) {
    logError("Extract copy path: ", "Fail");
    return ServerStart::Ended;
  }
  logCrashNote(commandLine);
  logEnvironment();
  IPCCallbacks.final = TessivaneFinal;
  if (!takePath(executePath, getModulePath())) {
    logError("Extract execute path: ", "Fail");
    return ServerStart::Ended;
  }
  logNormalWide("CopyPath: ", copyPath);
  logNormalWide("Execute path: ", executePath);
  if (!readServerPorts(ports)) return ServerStart::Ended;
  logPorts();
  startIPCMsgReceiver(kChannelName);
  prepareSessions();
  logNormal("Tessivane Version: ", kServerVersion);
  // The daemons poll with epoll: idle connections may take more than the
  // usual 1024 descriptors without locking the other daemons out.
  if (!platform::raiseDescriptorLimit()) logWarning("Raise descriptor limit: ", "Fail");
  if (!canProbeServerPorts()) return ServerStart::Ended;
  if (!startHttps()) return ServerStart::Ended;
  startDebugModeWatcher();
  printWhenLogging(kRule);
  return ServerStart::Running;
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
  const ServerStart start = startServer(commandLine);
  if (start == ServerStart::Running) {
    raiseTestCrash();
    runMainLoop();
  }
  stopDaemons(daemons);
  if (start == ServerStart::NoRuntimeDir) return kNoRuntimeDirExit;
  return start == ServerStart::NoDataDir ? kNoDataDirExit : 0;
}

int main(int argc, char** argv) {
  return WinMain(nullptr, nullptr, argc > 1 ? argv[1] : nullptr, 0);
}
