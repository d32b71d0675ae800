#pragma once
// Whole-file reads and writes for the members that take or give files.
#include <functional>
#include <string>

#include "CoreTypes.h"

namespace cryptcore {

// Hands the regular file's bytes to `sink` piece by piece. kOk, or kErrFile
// when the file cannot be read or the sink stops.
int32_t readFileChunks(const std::string& path, const std::function<bool(const char* data, size_t size)>& sink);
// kOk, or kErrFile when the file cannot be read or is larger than maxBytes.
int32_t readWholeFile(const std::string& path, size_t maxBytes, std::string& content);
// Writes through a temporary file in the same folder and renames it, so that
// a failed write leaves the old file as it was; a new file is readable by its
// owner only, as it may hold decrypted data. kOk or kErrFile.
int32_t writeWholeFile(const std::string& path, const void* data, size_t size);

}  // namespace cryptcore
