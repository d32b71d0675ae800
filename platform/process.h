#pragma once
// Starting programs hidden, the way the system's programs start each other:
// in a session of their own (no terminal), with the standard streams on
// /dev/null and none of our other descriptors.
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// The words of a command line: blanks separate words, double quotes group
// blanks into one word and are dropped.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// Raises this process's soft limit of open descriptors to its hard limit, for
// a program that polls with epoll only (select would stop at 1023). False when
// the limits cannot be read or set.
bool raiseDescriptorLimit();

// Starts argv[0] with the given arguments and the current environment and
// folder. A bare program name is looked for in the executable's folder first,
// then along PATH; a name written with ".exe" also matches the file without
// it. Returns the child's pid, or -1 when the program could not be started.
pid_t spawnHidden(const std::vector<std::string>& argv);

// Waits for the child to end. Returns its exit code, 128 + the signal number
// when a signal ended it, or -1 when it cannot be waited for.
int waitForExit(pid_t pid);

// Hands the child to a background waiter that reaps it when it ends, so that
// a program started without waiting never lingers as a zombie.
void reapWhenDone(pid_t pid);

}  // namespace platform
