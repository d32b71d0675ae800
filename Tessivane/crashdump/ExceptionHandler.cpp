/*
 * Funnels fatal signals and uncaught exceptions into Dispatch, then lets the process end by
 * signal. Installing a UEF connects both entry points, onFatalSignal and onUncaughtException.
 * Register and Dispatch share the atomic `armed`: the entries below it have still to run. An
 * uncaught exception passes through Dispatch twice, since std::abort raises SIGABRT, but the
 * second pass finds the count already lowered.
 */
#include "ExceptionHandler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace ZK::OS::Win32::Forensic::Detail {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// libunwind and the dump writer need a few pages; SIGSTKSZ alone is too tight.
constexpr std::size_t kAltStackSize = 128 * 1024;

// A thread id is never 0, so 0 in dispatchingThread can mean that nobody is dispatching.
pid_t currentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::runtime_error callFailed(const char* routine, int error) {
  return std::runtime_error(fmt::format("Failed to call {}. Error code = {}", routine, error));
}

void restoreDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const CrashInfo crash{signal, info, context, nullptr};
  ExceptionHandler::Instance().Dispatch(&crash);
  // With this handler still in place, the raise below would only enter it again.
  restoreDefaultAction(signal);
  errno = savedErrno;
  // The signal is blocked while we run: it ends the process as soon as the
  // handler returns, also when it came from kill() rather than a fault.
  raise(signal);
}

std::string describeCurrentException() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "none";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "not a std::exception";
  }
}

[[noreturn]] void onUncaughtException() {
  // Must outlive Dispatch: the crash record holds only a pointer into this string.
  const std::string description = describeCurrentException();
  const CrashInfo crash{SIGABRT, nullptr, nullptr, description.c_str()};
  ExceptionHandler::Instance().Dispatch(&crash);
  std::abort();
}

void installAltStack(char* stack) {
  stack_t altStack{};
  altStack.ss_sp = stack;
  altStack.ss_size = kAltStackSize;
  if (sigaltstack(&altStack, nullptr) != 0) throw callFailed("sigaltstack", errno);
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fatal signal during the dump would cut it short.
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kFatalSignals)
    if (sigaction(signal, &action, nullptr) != 0) throw callFailed("sigaction", errno);
}

}  // namespace

void ExceptionHandler::SetHandler(std::unique_ptr<IHandler> newHandler) {
  // The old handler's destructor gives up its alternate stack before the new one installs its own.
  handler.reset();
  handler = std::move(newHandler);
  if (handler) handler->Install();
}

void ExceptionHandler::Register(std::unique_ptr<IExceptionCallBack> callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex);
  // Drops the entries that have run: with three registered and two run, `armed` is 1, so one stays
  // and the new one makes two.
  callbacks.resize(armed.load());
  callbacks.push_back(std::move(callback));
  armed.store(callbacks.size(), std::memory_order_release);
}

void ExceptionHandler::Dispatch(const CrashInfo* crash) noexcept {
  const pid_t self = currentThread();
  pid_t other = 0;
  // A failed exchange leaves the owner's id in `other`, or 0 when it failed spuriously; either way
  // it must be 0 again before the next try.
  while (!dispatchingThread.compare_exchange_weak(other, self)) {
    if (other == self) return;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    other = 0;
  }
  for (std::size_t left = armed.load(std::memory_order_acquire); left > 0; left = armed.load()) {
    // Lowered before the call, so a callback that crashes is not run again.
    armed.store(left - 1);
    callbacks[left - 1]->OnException(crash);
  }
  dispatchingThread.store(0);
}

ExceptionHandler::UEF::UEF() : altStack(new char[kAltStackSize]) {}

// A stack the kernel might still switch to must not be freed under it.
ExceptionHandler::UEF::~UEF() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == altStack.get()) {
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    sigaltstack(&disabled, nullptr);
  }
}

void ExceptionHandler::UEF::Install() {
  // The stack comes first because the signal handlers are installed with SA_ONSTACK.
  installAltStack(altStack.get());
  installSignalHandlers();
  std::set_terminate(onUncaughtException);
}

}  // namespace ZK::OS::Win32::Forensic::Detail
