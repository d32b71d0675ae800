#pragma once
// DebugMode: the monitor's switch of the shared debug log. Entering writes
// the log ini file into the user's temporary folder (its log goes to the
// "TessivaneLog" folder on the desktop), starts the monitor's own log and
// pulses the debug-mode event, so that the server and the watchdog switch
// theirs; leaving deletes the file and pulses again. Either way an open
// About box closes and a balloon tells the user.
//
// Debug mode lives only in the log ini file: the monitor starts in debug mode
// when the file is there.

// Commands 61005 and 61014.
void debugModeOn();
// Commands 61006 and 61015.
void debugModeOff();
// The key sequences' callback; runs on their thread.
void toggleDebugMode();
