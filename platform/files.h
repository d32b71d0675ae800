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

}  // namespace platform
