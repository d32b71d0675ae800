#pragma once
// Folders that the system's programs use, resolved anew on every call so that
// tests can redirect each one through its environment variable.
//
//   folder                       default                                   override
//   common application data      $XDG_DATA_HOME, else ~/.local/share       ULVQUIB_APPDATA_DIR
//   user's temporary folder      $TMPDIR, else /tmp (always ends in "/")   ULVQUIB_TEMP_DIR
//   system ("Windows") folder    /etc                                      ULVQUIB_SYSTEM_DIR
//   home folder                  $HOME                                     HOME
//   dump folder                  /tmp                                      ULVQUIB_DUMP_DIR
//   desktop                      XDG desktop folder, else ~/Desktop        ULVQUIB_DESKTOP_DIR
//   runtime (named objects)      $XDG_RUNTIME_DIR/ULVQUIB,                 ULVQUIB_RUNTIME_DIR
//                                else /tmp/ULVQUIB-<uid>
//   machine-wide lock folder     /tmp                                      ULVQUIB_LOCK_DIR
//
// Folders are returned without a trailing "/", except the temporary folder.
#include <string>

namespace platform {

std::string appDataDir();
std::string tempDir();
std::string systemDir();
std::string homeDir();
std::string dumpDir();
std::string desktopDir();
std::string machineLockDir();

// The per-user folder of named objects (mutexes, events, channels). Created
// with mode 0700 when missing; empty when it cannot be created or when it
// belongs to another user or is open to others.
std::string runtimeDir();

// Folder of the running executable, without a trailing "/"; empty on failure.
std::string executableDir();

// True when something exists at the path, and also when the check fails for a
// reason other than "no such file" (such as access denied).
bool pathExists(const std::string& path);

}  // namespace platform
