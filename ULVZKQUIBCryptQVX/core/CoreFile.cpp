#include "CoreFile.h"

#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace cryptcore {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? resolved.get() : "";
}

// "." and ".." only walk the path; any other part beginning with "." hides.
bool hasHiddenPart(const std::string& path) {
  for (const auto& part : std::filesystem::path(path)) {
    const std::string name = part.string();
    if (name.size() > 1 && name[0] == '.' && name != "..") return true;
  }
  return false;
}

bool isInside(const std::string& path, const std::string& folder) {
  return !folder.empty() && (path == folder || path.rfind(folder + "/", 0) == 0);
}

// The server's TLS keys and the adapter's secrets lie here.
bool isInDataFolder(const std::string& resolved) {
  const std::string folder = platform::appDataDir() + "/ULVQUIBTessivane";
  std::error_code error;
  const std::string real = std::filesystem::weakly_canonical(folder, error).string();
  return isInside(resolved, folder) || (!error && isInside(resolved, real));
}

bool isUsersRegularFile(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == geteuid(); }

// A new file: its folder after links, and a name that hides nothing.
std::string newFilePath(const std::string& path) {
  const std::filesystem::path given(path);
  const std::string name = given.filename().string();
  if (name.empty() || name == "." || name == "..") return "";
  const std::string folder = realPath(given.has_parent_path() ? given.parent_path().string() : ".");
  return folder.empty() ? "" : (folder == "/" ? "" : folder) + "/" + name;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

int32_t admitUserFile(const std::string& path, FileUse use, std::string& resolved) {
  resolved.clear();
  if (path.empty() || hasHiddenPart(path)) return kErrFile;
  struct stat info {};
  const bool exists = lstat(path.c_str(), &info) == 0;
  if (!exists && (use == FileUse::Read || errno != ENOENT)) return kErrFile;
  std::string real = exists ? realPath(path) : newFilePath(path);
  if (real.empty() || hasHiddenPart(real) || isInDataFolder(real)) return kErrFile;
  if (exists && (stat(real.c_str(), &info) != 0 || !isUsersRegularFile(info))) return kErrFile;
  resolved = std::move(real);
  return kOk;
}

int32_t readFileChunks(const std::string& path, const std::function<bool(const char* data, size_t size)>& sink) {
  std::string resolved;
  if (admitUserFile(path, FileUse::Read, resolved) != kOk) return kErrFile;
  // No link is followed and nothing blocks: the file checked above may have
  // been swapped for a link or a pipe since.
  Fd fd(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !isUsersRegularFile(info)) return kErrFile;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kErrFile;
    if (got == 0) return kOk;
    if (!sink(chunk, static_cast<size_t>(got))) return kErrFile;
  }
}

int32_t readWholeFile(const std::string& path, size_t maxBytes, std::string& content) {
  content.clear();
  return readFileChunks(path, [&](const char* data, size_t size) {
    if (content.size() + size > maxBytes) return false;
    content.append(data, size);
    return true;
  });
}

int32_t writeWholeFile(const std::string& path, const void* data, size_t size) {
  std::string resolved;
  if (admitUserFile(path, FileUse::Write, resolved) != kOk) return kErrFile;
  std::string temporary = resolved + ".XXXXXX";
  Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return kErrFile;
  bool written = writeAll(fd.get(), static_cast<const char*>(data), size);
  bool closed = close(fd.release()) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), resolved.c_str()) != 0) {
    unlink(temporary.c_str());
    return kErrFile;
  }
  return kOk;
}

}  // namespace cryptcore
