#pragma once
// Named mutexes shared between processes.
//
// A mutex is an open-file-description lock (F_OFD_SETLK) on a lock file that
// is never unlinked. Byte 0 of the file says "held": it is set after locking
// and cleared before unlocking, so the next owner sees that a holder died
// with the lock ("abandoned"), once. Threads of one process share the file
// lock, so a process-local owner record excludes them from each other; the
// owning thread may take the mutex again (it counts).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace platform {

enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };
enum class ProbeResult { Free, Held, Abandoned, Failed };

class NamedMutex {
 public:
  // Opens an existing mutex; NULL when its file does not exist or cannot be opened.
  static std::unique_ptr<NamedMutex> open(const std::string& path);
  // Opens the mutex, creating its file with `mode` (umask ignored) when missing.
  static std::unique_ptr<NamedMutex> create(const std::string& path, mode_t mode);
  // The per-user mutex `name` (its file as userMutexPath names it), created
  // 0600 when missing. NULL when the runtime folder is not usable or the
  // file there is not a regular file of the user: a lock that another user
  // could hold is no mutex of ours.
  static std::unique_ptr<NamedMutex> createUser(const std::string& name);
  // The same for the lock file `fileName` in the folder open at `folderFd`,
  // which the caller has checked.
  static std::unique_ptr<NamedMutex> createAt(int folderFd, const std::string& fileName);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // timeoutMs < 0 waits without limit. Abandoned means: taken, and the
  // previous holder died while holding it.
  WaitResult wait(int timeoutMs);
  // False when the calling thread does not own the mutex.
  bool release();
  // Looks whether another open of the mutex holds it now, without taking it
  // and without writing to its file: Held or Free. A mutex whose holder died
  // with it is taken and given back at once, so that the next holder finds it
  // clean (Abandoned, once).
  ProbeResult probe();

 private:
  explicit NamedMutex(int fd) : fd_(fd) {}
  bool takeThreadOwnership(int timeoutMs, std::chrono::steady_clock::time_point deadline);
  void dropThreadOwnership();
  WaitResult lockFile(int timeoutMs, std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::mutex guard_;
  std::condition_variable released_;
  std::thread::id owner_{};
  unsigned depth_ = 0;
};

// Lock file of the per-user mutex `name` in the runtime folder; empty when the
// runtime folder is not usable.
std::string userMutexPath(const std::string& name);
// Lock file of the machine-wide mutex `name`, shared by every user.
std::string machineMutexPath(const std::string& name);

}  // namespace platform
