#pragma once
// Small building blocks of the crash-dump code. None of them allocates, so
// they may be used inside a fatal-signal handler.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace ZK::Core {

// The one process-wide T, created on first use (thread-safe) and never
// destroyed: a fatal signal may come at any moment of the process's exit,
// also after the exit handlers ran, and must still find it whole. T
// befriends Singleton<T> and hides its constructor.
template <typename T>
class Singleton {
 public:
  static T& Instance() {
    static T* const instance = new T;
    return *instance;
  }

 protected:
  Singleton() = default;
  ~Singleton() = default;
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;
};

// Runs a clean-up on every way out of a scope.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F onExit) : onExit_(std::move(onExit)) {}
  ~ScopeExit() { onExit_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F onExit_;
};

namespace Retry {
namespace Detail {

// How long to wait before the next attempt.
template <int64_t Retries, unsigned Seconds>
class DelayPolicy {
 public:
  virtual ~DelayPolicy() = default;
  virtual void Delay() = 0;
};

}  // namespace Detail

// Up to `Retries` further attempts, `Seconds` apart.
template <int64_t Retries, unsigned Seconds>
class Linear : public Detail::DelayPolicy<Retries, Seconds> {
 public:
  // nanosleep, not sleep_for: this runs inside a signal handler.
  void Delay() override {
    timespec left{static_cast<time_t>(Seconds), 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
  }

  // Waits before the next attempt and counts it; false when none is left.
  bool Next() {
    if (remaining <= 0) return false;
    ScopeExit countDown([this] { --remaining; });
    Delay();
    return true;
  }

 private:
  int64_t remaining = Retries;
};

}  // namespace Retry
}  // namespace ZK::Core
