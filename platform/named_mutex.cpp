/*
 * Builds a recursive mutex between processes from two layers: an owner record that picks one
 * thread of this process, then a lock on the whole file against other opens of it. wait() takes
 * the thread layer first and the file second, and release() gives them back in the reverse order.
 * The byte at offset 0 outlives a holder that died, which is how wait() and probe() tell an
 * abandoned mutex from a free one.
 */
#include "platform/named_mutex.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kHeld = 1;
constexpr char kFree = 0;

// A length of 0 locks to the end of the file however far it grows, so an empty file can be locked
// too. Only the blocking form retries after a signal; lockFile() handles EINTR for the other.
bool setFileLock(int fd, short type, bool block) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int rc;
  do {
    rc = fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR && block);
  return rc == 0;
}

// Names may carry "\" (as in "Global\ZKLog") or "/"; neither may make a path.
std::string fileNameFor(const std::string& name) {
  // "Global\ZKLog" becomes "mutex-Global_ZKLog". Names that differ only in these characters share
  // one file, and so one mutex.
  std::string out = "mutex-";
  for (char c : name) out += (c == '/' || c == '\\') ? '_' : c;
  return out;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& path) {
  if (path.empty()) return nullptr;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string& path, mode_t mode) {
  if (auto existing = open(path)) return existing;
  if (path.empty()) return nullptr;
  // O_EXCL makes sure that only the call that really made the file sets its mode; an existing file
  // keeps the mode it has.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) {
    fchmod(fd, mode);
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
  }
  return errno == EEXIST ? open(path) : nullptr;  // lost a race with another creator
}

std::unique_ptr<NamedMutex> NamedMutex::createAt(int folderFd, const std::string& fileName) {
  const int fd = openOwnFileAt(folderFd, fileName, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);  // umask ignored
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

std::unique_ptr<NamedMutex> NamedMutex::createUser(const std::string& name) {
  const Descriptor folder(openRuntimeDir());
  return folder.get() < 0 ? nullptr : createAt(folder.get(), fileNameFor(name));
}

NamedMutex::~NamedMutex() {
  if (owner_ == std::this_thread::get_id() && depth_ > 0) {
    // Collapses nested waits, so that the one release() below gives the mutex up whatever the
    // depth was.
    depth_ = 1;
    release();
  }
  ::close(fd_);
}

bool NamedMutex::takeThreadOwnership(int timeoutMs, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(guard_);
  // The predicate is checked even when the deadline has passed, so a timeout of 0 still takes a
  // free mutex.
  auto isFree = [this] { return depth_ == 0; };
  if (timeoutMs < 0)
    released_.wait(lock, isFree);
  else if (!released_.wait_until(lock, deadline, isFree))
    return false;
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  return true;
}

void NamedMutex::dropThreadOwnership() {
  {
    std::lock_guard<std::mutex> lock(guard_);
    owner_ = {};
    depth_ = 0;
  }
  released_.notify_one();
}

WaitResult NamedMutex::lockFile(int timeoutMs, Clock::time_point deadline) {
  if (timeoutMs < 0) return setFileLock(fd_, F_WRLCK, true) ? WaitResult::Acquired : WaitResult::Failed;
  // A lock with a time limit has to be polled. The pause doubles while it is below 5 ms: 0.5, 1,
  // 2, 4, then 8 ms from there on, cut to the time left. The first try comes before the deadline
  // check, so a timeout of 0 tries once.
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (setFileLock(fd_, F_WRLCK, false)) return WaitResult::Acquired;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return WaitResult::Failed;
    if (Clock::now() >= deadline) return WaitResult::TimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

WaitResult NamedMutex::wait(int timeoutMs) {
  // One deadline covers both layers, so time spent waiting for another thread is taken off the
  // wait for the file.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  {
    std::lock_guard<std::mutex> lock(guard_);
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return WaitResult::Acquired;
    }
  }
  if (!takeThreadOwnership(timeoutMs, deadline)) return WaitResult::TimedOut;
  if (WaitResult locked = lockFile(timeoutMs, deadline); locked != WaitResult::Acquired) {
    dropThreadOwnership();
    return locked;
  }
  char state = kFree;
  // A new file is empty: the read gives 0 bytes, and the mutex counts as not abandoned.
  const bool abandoned = pread(fd_, &state, 1, 0) == 1 && state == kHeld;
  if (pwrite(fd_, &kHeld, 1, 0) != 1) {
    setFileLock(fd_, F_UNLCK, false);
    dropThreadOwnership();
    return WaitResult::Failed;
  }
  return abandoned ? WaitResult::Abandoned : WaitResult::Acquired;
}

bool NamedMutex::release() {
  {
    std::lock_guard<std::mutex> lock(guard_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ > 0) return true;
    // With depth 0 another thread could take ownership now and lock the file through the same
    // descriptor, which succeeds at once; the unlock below would then drop that thread's lock.
    depth_ = 1;  // still ours until the file lock is gone
  }
  (void)!pwrite(fd_, &kFree, 1, 0);
  setFileLock(fd_, F_UNLCK, false);
  dropThreadOwnership();
  return true;
}

ProbeResult NamedMutex::probe() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // Locks of this same descriptor do not conflict and are not reported, so F_UNLCK only says that
  // no other open holds the file.
  if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) return ProbeResult::Failed;
  if (fl.l_type != F_UNLCK) return ProbeResult::Held;
  char state = kFree;
  if (pread(fd_, &state, 1, 0) < 0) return ProbeResult::Failed;
  if (state != kHeld) return ProbeResult::Free;
  switch (wait(0)) {  // the "held" byte of a holder that died, or one just taking it
    case WaitResult::Abandoned: release(); return ProbeResult::Abandoned;
    case WaitResult::Acquired: release(); return ProbeResult::Free;
    case WaitResult::TimedOut: return ProbeResult::Held;
    case WaitResult::Failed: break;
  }
  return ProbeResult::Failed;
}

std::string userMutexPath(const std::string& name) {
  std::string dir = runtimeDir();
  return dir.empty() ? std::string() : dir + "/" + fileNameFor(name);
}

std::string machineMutexPath(const std::string& name) {
  // Unlike userMutexPath(), the result is never empty, since the file name is appended to whatever
  // folder is set.
  return machineLockDir() + "/ULVQUIB-" + fileNameFor(name);
}

}  // namespace platform
