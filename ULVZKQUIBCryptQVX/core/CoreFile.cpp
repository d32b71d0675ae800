#include "CoreFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

int32_t readFileChunks(const std::string& path, const std::function<bool(const char* data, size_t size)>& sink) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return kErrFile;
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
  if (path.empty()) return kErrFile;
  std::string temporary = path + ".XXXXXX";
  Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return kErrFile;
  bool written = writeAll(fd.get(), static_cast<const char*>(data), size);
  bool closed = close(fd.release()) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return kErrFile;
  }
  return kOk;
}

}  // namespace cryptcore
