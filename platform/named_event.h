#pragma once
// Named manual-reset events shared by the processes of one user.
//
// An event is a small file in the runtime folder, mapped shared by every
// process that holds it. One 32-bit word holds the set state and a count of
// firings (each pulse, and each set of an event that was not set); waiters
// sleep on that word as a futex. The file is never unlinked, so every holder
// reaches the same event for as long as the runtime folder lives.
//
// The firing count is what makes pulses reliable: a waiter that remembers the
// count it last saw learns of every pulse that came since, also of those that
// came while it was busy and not waiting.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class EventResult { Signalled, TimedOut, Failed };

// What a wait saw: how it ended, and how many firings lay between the count
// the waiter had seen and the count it has now seen.
struct EventWake {
  EventResult result;
  std::uint32_t firings;
};

struct EventFile;  // the file's content, private to the implementation

class NamedEvent {
 public:
  // Opens the event, creating it not set when nobody has yet; NULL when the
  // runtime folder is not usable or the file cannot be made.
  static std::unique_ptr<NamedEvent> create(const std::string& name);
  // Opens an event that was created before; NULL while nobody created it.
  static std::unique_ptr<NamedEvent> open(const std::string& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  void set();
  void reset();
  // Releases every waiter and leaves the event not set, in one step.
  void pulse();

  // The firing count now, for a waiter that starts watching.
  std::uint32_t firings() const;

  // Returns once the event is set or has fired after the count `seen`, at
  // once when that already happened; `seen` then holds the count it saw.
  // timeoutMs < 0 waits without limit.
  EventWake waitAfter(std::uint32_t& seen, int timeoutMs);
  // Waits for the set state or a firing from now on, as a plain wait does.
  EventResult wait(int timeoutMs);

 private:
  explicit NamedEvent(EventFile* shared) : shared_(shared) {}
  EventFile* shared_;  // the file's shared mapping
};

// The event's file in the runtime folder; empty when that folder is not usable.
std::string eventPath(const std::string& name);

}  // namespace platform
