#include "DebugEvent.h"

#include "platform/named_event.h"

#include <memory>

namespace {

constexpr const char* kEventName = "ULVQUIBTessivane_DEBUG_MODE";

// The process's handle. Never destroyed behind a watcher's back: only
// closeDebugStatusUpdateEvent closes it.
platform::NamedEvent* debugStatusUpdateEvent = nullptr;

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
  debugStatusUpdateEvent = nullptr;
}

uint32_t debugStatusUpdateSeen() { return debugStatusUpdateEvent ? debugStatusUpdateEvent->firings() : 0; }

uint32_t waitDebugStatusUpdateEvent(uint32_t& seen, int timeoutMs) {
  if (!debugStatusUpdateEvent) return 0;
  const platform::EventWake wake = debugStatusUpdateEvent->waitAfter(seen, timeoutMs);
  return wake.result == platform::EventResult::Signalled ? wake.firings : 0;
}
