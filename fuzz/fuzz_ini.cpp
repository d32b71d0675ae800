// Feeds arbitrary file contents to the ini reader. An input is
// "<capacity byte><key>\n<file contents>": the key and the room for its value
// vary with the contents.
#include "FuzzSupport.h"
#include "ZKLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The contents live in a file of the sandbox, rewritten in place: the reader
// takes a regular file only, never a link such as a /proc path.
int iniFile = -1;
std::string iniPath;

void writeContents(const std::string& contents) {
  if (ftruncate(iniFile, 0) != 0 || pwrite(iniFile, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  iniPath = fuzzsupport::sandbox() + "/system/ULVQUIBTessivane.ini";
  iniFile = open(iniPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (iniFile < 0) std::abort();
  // The reader must read such a file, or every input would stop at the open.
  writeContents("[ULVQUIBTessivane]\nLog Level=5\n");
  char level[4];
  if (readIniValue("Log Level", level, sizeof level, iniPath.c_str()) != INI_FOUND) {
    std::fprintf(stderr, "the ini reader does not read %s\n", iniPath.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t capacity = data[0];
  const std::vector<std::string> pieces = fuzzsupport::split(data + 1, size - 1, '\n', 2);
  if (pieces.size() < 2) return 0;
  writeContents(pieces[1]);
  // The value lands in a buffer of exactly `capacity` bytes, so that a write
  // past it is seen.
  std::vector<char> out(static_cast<size_t>(capacity));
  const int32_t code = readIniValue(pieces[0].c_str(), capacity ? out.data() : nullptr, capacity, iniPath.c_str());
  if (code == INI_FOUND && std::memchr(out.data(), '\0', out.size()) == nullptr) std::abort();
  return 0;
}
