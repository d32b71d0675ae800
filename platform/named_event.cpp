#include "platform/named_event.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

// The file's content. A zero-filled file is a valid event that is not set and
// never fired; the magic marks it as made by create, which open insists on.
struct EventFile {
  std::uint32_t magic;
  std::uint32_t word;  // bit 0: set; bits 1-31: firing count (wraps)
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMagic = 0x45564e54;  // "EVNT"
constexpr std::uint32_t kSetBit = 1;
constexpr std::uint32_t kOneFiring = 2;

std::uint32_t load(const std::uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

std::uint32_t countOf(std::uint32_t word) { return word >> 1; }
std::uint32_t firingsBetween(std::uint32_t seen, std::uint32_t now) { return (now - seen) & 0x7fffffffu; }

// Shared futex (no private flag): the waiters are in other processes.
void futexWake(std::uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Signalled stands for: woken, interrupted, or the word had changed already.
EventResult futexWait(std::uint32_t* word, std::uint32_t expected, int timeoutMs, Clock::time_point deadline) {
  timespec rel{};
  timespec* timeout = nullptr;
  if (timeoutMs >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) return EventResult::TimedOut;
    rel.tv_sec = static_cast<time_t>(left / 1000000000);
    rel.tv_nsec = static_cast<long>(left % 1000000000);
    timeout = &rel;
  }
  if (syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout, nullptr, 0) == 0) return EventResult::Signalled;
  if (errno == ETIMEDOUT) return EventResult::TimedOut;
  return errno == EAGAIN || errno == EINTR ? EventResult::Signalled : EventResult::Failed;
}

// Names are texts of the caller; "/" must not make them a path.
std::string fileNameFor(const std::string& name) {
  std::string out = "event-";
  for (char c : name) out += (c == '/') ? '_' : c;
  return out;
}

EventFile* mapFile(int fd) {
  void* p = mmap(nullptr, sizeof(EventFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<EventFile*>(p);
}

// Maps the file and checks (or with `claim`, sets) the magic.
EventFile* mapEvent(int fd, bool claim) {
  EventFile* shared = mapFile(fd);
  if (!shared) return nullptr;
  std::uint32_t magic = 0;
  if (claim) __atomic_compare_exchange_n(&shared->magic, &magic, kMagic, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  if (load(&shared->magic) == kMagic) return shared;
  munmap(shared, sizeof *shared);
  return nullptr;
}

// The event's file, opened in the runtime folder through its descriptor:
// only a regular file of the user, never through a link.
int openEventFile(const std::string& name, int flags) {
  const Descriptor folder(openRuntimeDir());
  return folder.get() < 0 ? -1 : openOwnFileAt(folder.get(), fileNameFor(name), O_RDWR | flags, 0600);
}

}  // namespace

std::string eventPath(const std::string& name) {
  std::string dir = runtimeDir();
  return dir.empty() ? std::string() : dir + "/" + fileNameFor(name);
}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name) {
  const int fd = openEventFile(name, O_CREAT);
  if (fd < 0) return nullptr;
  EventFile* shared = nullptr;
  struct stat st {};
  // Growing adds zeros, the initial state; a file of full size keeps its state.
  if (fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(EventFile)) || ftruncate(fd, sizeof(EventFile)) == 0))
    shared = mapEvent(fd, true);
  ::close(fd);  // the mapping stays
  return shared ? std::unique_ptr<NamedEvent>(new NamedEvent(shared)) : nullptr;
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name) {
  const int fd = openEventFile(name, 0);
  if (fd < 0) return nullptr;
  struct stat st {};
  EventFile* shared =
      fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(EventFile)) ? mapEvent(fd, false) : nullptr;
  ::close(fd);
  return shared ? std::unique_ptr<NamedEvent>(new NamedEvent(shared)) : nullptr;
}

NamedEvent::~NamedEvent() { munmap(shared_, sizeof *shared_); }

void NamedEvent::set() {
  std::uint32_t word = load(&shared_->word);
  while (!(word & kSetBit) &&
         !__atomic_compare_exchange_n(&shared_->word, &word, (word + kOneFiring) | kSetBit, true, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
  futexWake(&shared_->word);
}

void NamedEvent::reset() { __atomic_fetch_and(&shared_->word, ~kSetBit, __ATOMIC_ACQ_REL); }

void NamedEvent::pulse() {
  std::uint32_t word = load(&shared_->word);
  while (!__atomic_compare_exchange_n(&shared_->word, &word, (word + kOneFiring) & ~kSetBit, true, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
  futexWake(&shared_->word);
}

std::uint32_t NamedEvent::firings() const { return countOf(load(&shared_->word)); }

EventWake NamedEvent::waitAfter(std::uint32_t& seen, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const std::uint32_t word = load(&shared_->word);
    const std::uint32_t fired = firingsBetween(seen, countOf(word));
    if (fired > 0 || (word & kSetBit)) {
      seen = countOf(word);
      return {EventResult::Signalled, fired};
    }
    const EventResult slept = futexWait(&shared_->word, word, timeoutMs, deadline);
    if (slept != EventResult::Signalled) return {slept, 0};
  }
}

EventResult NamedEvent::wait(int timeoutMs) {
  std::uint32_t seen = firings();
  return waitAfter(seen, timeoutMs).result;
}

}  // namespace platform
