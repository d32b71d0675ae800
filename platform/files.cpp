#include "platform/files.h"

#include <fcntl.h>
#include <filesystem>
#include <strings.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

bool endsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() && strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
}

}  // namespace

bool deleteFilesWithSuffix(const std::string& folder, const std::string& suffix) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return false;
  bool allDeleted = true;
  for (const fs::directory_entry& entry : entries) {
    if (!endsWithIgnoringCase(entry.path().filename().string(), suffix)) continue;
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
    if (!fs::remove(entry.path(), ec)) allDeleted = false;
  }
  return allDeleted;
}

bool createEmptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

bool removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace platform
