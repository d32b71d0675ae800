/*
 * Keeps one process-wide event handle and turns the pulses counted on it into log switches.
 * Creating or opening must succeed first; until then pulsing does nothing and waiting returns 0 at
 * once. The watcher loop carries its own count from one wait to the next.
 */
#include "DebugEvent.h"

#include "Log.h"
#include "platform/named_event.h"

#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr const char* kEventName = "ULVQUIBTessivane_DEBUG_MODE";

// The process's handle. Never destroyed behind a watcher's back: only
// closeDebugStatusUpdateEvent closes it.
platform::NamedEvent* debugStatusUpdateEvent = nullptr;

// Overwrites the pointer without deleting the old handle, so callers first check that none is
// held.
bool hold(std::unique_ptr<platform::NamedEvent> event) {
  debugStatusUpdateEvent = event.release();
  return debugStatusUpdateEvent != nullptr;
}

}  // namespace

bool initDebugStatusUpdateEvent() {
  if (debugStatusUpdateEvent) return false;
  return hold(platform::NamedEvent::create(kEventName));
}

void pulseDebugStatusUpdateEvent() {
  if (debugStatusUpdateEvent) debugStatusUpdateEvent->pulse();
}

bool openDebugStatusUpdateEvent() {
  if (debugStatusUpdateEvent) return false;
  return hold(platform::NamedEvent::open(kEventName));
}

void closeDebugStatusUpdateEvent() {
  delete debugStatusUpdateEvent;
  // Cleared so that a later create or open is accepted again.
  debugStatusUpdateEvent = nullptr;
}

uint32_t debugStatusUpdateSeen() { return debugStatusUpdateEvent ? debugStatusUpdateEvent->firings() : 0; }

uint32_t waitDebugStatusUpdateEvent(uint32_t& seen, int timeoutMs) {
  if (!debugStatusUpdateEvent) return 0;
  const platform::EventWake wake = debugStatusUpdateEvent->waitAfter(seen, timeoutMs);
  return wake.result == platform::EventResult::Signalled ? wake.firings : 0;
}

void followDebugStatusUpdates(uint32_t& seen, bool& logOn, const char* logName) {
  for (;;) {
    // One toggle per pulse: with the log on, 3 pulses give off, on, off.
    for (uint32_t pulses = waitDebugStatusUpdateEvent(seen, -1); pulses > 0; --pulses) {
      if (logOn)
        switchLogOff();
      else
        setLog(logName);
      logOn = !logOn;
    }
    // Without a handle the wait returns immediately; this pause keeps the loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
