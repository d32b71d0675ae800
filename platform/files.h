#pragma once
// File operations that the system's programs once left to the command shell
// (del, break>, rmdir /s /q), done directly so that no path reaches a shell.
#include <string>

namespace platform {

// Deletes the files at the top level of `folder` whose names end in `suffix`
// (without regard to case), hidden ones included; sub-folders stay. Returns
// false when the folder cannot be read or a matching file cannot be deleted.
bool deleteFilesWithSuffix(const std::string& folder, const std::string& suffix);

// Creates an empty file at `path`, emptying one that is there; a symbolic link
// there is not followed. False on failure.
bool createEmptyFile(const std::string& path);

// Removes `path` with everything in it; symbolic links are removed, not
// followed. True also when nothing was there.
bool removeTree(const std::string& path);

// Copies the file `from` to the new file `to`, failing when anything (a
// symbolic link included) is already there; a partial copy is removed.
bool copyFileExclusive(const std::string& from, const std::string& to);

// copyFileExclusive to the new file `name` in the open folder `folder`. The
// copy's descriptor (open for writing, closed on exec), which the caller
// closes: whatever later happens to the name, it is the file written. -1,
// with errno set, on failure.
int copyFileExclusiveAt(const std::string& from, int folder, const std::string& name);

// The folder `name` in the open folder `folder` (AT_FDCWD: the working
// folder), opened without following a link; made 0700 first when `make` is
// set and it is missing. Its descriptor, or -1 with errno set.
int openFolderAt(int folder, const std::string& name, bool make);

}  // namespace platform
