#pragma once
// Whole-file reads and writes for the members that take or give files.
#include <functional>
#include <string>

#include "CoreTypes.h"

namespace cryptcore {

enum class FileUse { Read, Write };

// The product data folder, where the server's TLS keys and the adapter's
// secrets lie. Empty, with `why` set, while the platform layer refuses it,
// or while its name leads to another folder than the one first found there
// (renamed, swapped): its place is then unknown and no path can be kept out
// of it, so every member below refuses every path, before it looks at any
// file.
std::string productDataFolder(std::string& why);

// The rule of every file member, since pages name the files: only regular
// files of the user, judged after links are resolved, outside the product
// data folder (the service's keys) and outside hidden files and folders (a
// path part beginning with ".": the user's keys and settings), and not on
// one of the kernel's own file systems (proc, sysfs, devtmpfs and the like);
// for root, only files below its home folder. A file to write may be new, in
// a folder that the rule admits. `resolved` gets the real path to act on.
// kOk or kErrFile.
int32_t admitUserFile(const std::string& path, FileUse use, std::string& resolved);

// The reads and the write keep to admitUserFile's rule and act on what it
// judged: the real path is opened folder by folder without following links,
// and the rule is judged again on what was opened, so a folder swapped for a
// link after the judgement gives kErrFile, never another file.
// Hands the regular file's bytes to `sink` piece by piece. kOk, or kErrFile
// when the file cannot be read or the sink stops.
int32_t readFileChunks(const std::string& path, const std::function<bool(const char* data, size_t size)>& sink);
// kOk, or kErrFile when the file cannot be read or is larger than maxBytes.
int32_t readWholeFile(const std::string& path, size_t maxBytes, std::string& content);
// Writes through a temporary file made and renamed inside the opened folder,
// so that a failed write leaves the old file as it was and nothing beside
// it; a new file is readable by its owner only (0600), as it may hold
// decrypted data. kOk or kErrFile.
int32_t writeWholeFile(const std::string& path, const void* data, size_t size);

}  // namespace cryptcore
