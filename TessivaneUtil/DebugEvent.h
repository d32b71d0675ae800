#pragma once
// DebugEvent: the named event "ULVQUIBTessivane_DEBUG_MODE" through which the
// monitor tells the server and the watchdog that its debug mode switched.
//
// Every pulse is one switch. A watcher counts pulses from the count it last
// saw, so it learns of each one exactly once, also of those that came while
// it was not waiting.
#include <cstdint>

// Monitor: opens the event, creating it when nobody has. False when a handle
// is already held (nothing changes) or it can be neither opened nor created.
bool initDebugStatusUpdateEvent();
// Monitor: one switch, seen by every watcher. Nothing without a handle.
void pulseDebugStatusUpdateEvent();
// Worker and server: opens the event the monitor created; never creates it.
// False when a handle is already held or no event exists.
bool openDebugStatusUpdateEvent();
void closeDebugStatusUpdateEvent();

// A watcher's starting point: the pulses so far; 0 without a handle.
uint32_t debugStatusUpdateSeen();
// Waits until a pulse came after `seen` (timeoutMs < 0: without limit) and
// returns how many came, moving `seen` on; 0 on time-out or without a handle.
uint32_t waitDebugStatusUpdateEvent(uint32_t& seen, int timeoutMs);

// Worker and server: switches the log at every pulse after `seen`, off
// (switchLogOff) when `logOn`, else on again under `logName` (setLog), and
// keeps `logOn` with it. Never returns: the body of a watcher thread.
void followDebugStatusUpdates(uint32_t& seen, bool& logOn, const char* logName);
