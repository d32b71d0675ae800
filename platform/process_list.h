#pragma once
// The calling user's running processes, found by executable name, and ending
// them. Other users' processes are neither listed nor signalled; with the
// folder of named objects redirected (ULVQUIB_RUNTIME_DIR, or for tests the
// root of the users' runtime folders, ULVQUIB_USER_RUNTIME_ROOT), neither are
// the user's processes that run with another redirection.
//
// A process's name is the base name of its executable (/proc/PID/exe), else
// the first word of its command line; never the kernel's short name, which is
// cut at 15 characters. A name written with ".exe" also matches the
// executable without it, as programs are started (process.h).
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

struct ProcessEntry {
  pid_t pid;
  std::string name;
};

// The user's processes that have a name (zombies and kernel threads have
// none). False when the process table cannot be read.
bool listUserProcesses(std::vector<ProcessEntry>& processes);

// True when the executable name `name` is the process name `wanted`: the same
// text, or `wanted` without its ".exe". With ignoreCase letters compare
// without regard to case (".exe" included).
bool processNameMatches(const std::string& wanted, const std::string& name, bool ignoreCase);

// Ask the process to end (it may run its final routine first), or end it at
// once. Only when it is still the user's process of that name; false when it
// is gone or could not be signalled.
bool terminateProcess(const ProcessEntry& process);
bool killProcessNow(const ProcessEntry& process);

}  // namespace platform
