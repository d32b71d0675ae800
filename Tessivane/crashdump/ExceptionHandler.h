#pragma once
// The process-wide last chance before a crash: a handler for the fatal
// signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) and for an exception that
// nothing catches runs the registered callbacks, newest first and each once,
// then lets the signal's default action end the process, so the exit status
// and any core file stay as they would be without us.
//
// Set-up, first thing in main():
//   auto& handler = ExceptionHandler::Instance();
//   handler.SetHandler(std::make_unique<ExceptionHandler::UEF>());
//   handler.Register(std::make_unique<CrashDumpCallBack>(3, folder, prefix));
// Callbacks are registered at start-up, before other threads run.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "Core.h"

namespace ZK::OS::Win32::Forensic {

// What the callbacks learn about the crash. For an uncaught exception the
// signal is SIGABRT, `info` and `context` are null and `exception` describes
// the exception; for a signal `exception` is null.
struct CrashInfo {
  int signal;
  const siginfo_t* info;
  void* context;  // the interrupted ucontext_t
  const char* exception;
};

namespace Detail {

class IExceptionCallBack {
 public:
  virtual ~IExceptionCallBack() = default;
  // Runs inside a signal handler: async-signal-safe calls only, no throw.
  virtual void OnException(const CrashInfo* crash) noexcept = 0;
};

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Throws std::runtime_error when the system refuses.
  virtual void Install() = 0;
};

class ExceptionHandler : public Core::Singleton<ExceptionHandler> {
 public:
  class UEF;

  // Destroys the handler held before, keeps the new one and installs it.
  void SetHandler(std::unique_ptr<IHandler> newHandler);
  void Register(std::unique_ptr<IExceptionCallBack> callback);
  // Runs the callbacks not yet run. A second thread that crashes meanwhile
  // waits until the first is done; a crash inside a callback returns at once.
  void Dispatch(const CrashInfo* crash) noexcept;

 private:
  friend class Core::Singleton<ExceptionHandler>;
  ExceptionHandler() = default;

  std::unique_ptr<IHandler> handler;
  // Entries from `armed` on have run; they are destroyed by the next Register,
  // never inside the signal handler.
  std::deque<std::unique_ptr<IExceptionCallBack>> callbacks;
  std::mutex callbacksMutex;
  std::atomic<std::size_t> armed{0};
  std::atomic<pid_t> dispatchingThread{0};
};

// Catches fatal signals and, through std::set_terminate, uncaught exceptions.
// The installing thread gets an alternate signal stack of its own, so that
// its stack overflow is caught too (the kernel keeps such a stack per thread;
// other threads run the handler on their own stacks). The handlers it
// installs are never restored.
class ExceptionHandler::UEF : public IHandler {
 public:
  UEF();
  ~UEF() override;
  void Install() override;

 private:
  std::unique_ptr<char[]> altStack;
};

}  // namespace Detail
}  // namespace ZK::OS::Win32::Forensic
