#include "platform/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

bool endsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() && strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
}

bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool copyContents(int source, int target) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(source, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    if (!writeAll(target, buffer, static_cast<size_t>(count))) return false;
  }
}

// The names in the open folder, "." and ".." left out; nothing when it
// cannot be read. Read through a descriptor of its own, so that the
// caller's keeps its place.
bool namesIn(int folder, std::vector<std::string>& names) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(own), &::closedir);
  if (!listing) {
    ::close(own);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return errno == 0;
}

}  // namespace

bool deleteFilesWithSuffixAt(int folder, const std::string& suffix) {
  std::vector<std::string> names;
  if (!namesIn(folder, names)) return false;
  bool allDeleted = true;
  for (const std::string& name : names) {
    struct stat info {};
    if (!endsWithIgnoringCase(name, suffix) || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(info.st_mode))
      continue;
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) allDeleted = false;
  }
  return allDeleted;
}

bool removeTreeAt(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return false;
  const Descriptor held(inner);
  std::vector<std::string> names;
  bool removed = namesIn(inner, names);
  for (const std::string& entry : names) removed = removeTreeAt(inner, entry) && removed;
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && removed;
}

bool copyFileExclusive(const std::string& from, const std::string& to) {
  const int copy = copyFileExclusiveAt(from, AT_FDCWD, to);
  if (copy < 0) return false;
  if (::close(copy) == 0) return true;
  ::unlink(to.c_str());
  return false;
}

int copyFileExclusiveAt(const std::string& from, int folder, const std::string& name) {
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return -1;
  const int target = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (target < 0) {
    const int error = errno;
    ::close(source);
    errno = error;
    return -1;
  }
  const bool copied = copyContents(source, target);
  const int error = errno;
  ::close(source);
  if (copied) return target;
  ::close(target);
  ::unlinkat(folder, name.c_str(), 0);
  errno = error;
  return -1;
}

}  // namespace platform
