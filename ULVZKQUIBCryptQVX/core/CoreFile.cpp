#include "CoreFile.h"

#include "platform/paths.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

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

// The kernel's own file systems: their "files" are the state of processes,
// devices and the kernel (another process's environment and its secrets, the
// memory map), never a document. Judged by the file system that holds the
// file, so no path spelling (/proc/self, /dev/fd, a bind mount) gets round it.
constexpr long kConfigFsMagic = 0x62656570;
constexpr long kFuseCtlMagic = 0x65735543;
constexpr long kMqueueMagic = 0x19800202;
constexpr long kKernelFileSystems[] = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,          DEVPTS_SUPER_MAGIC, DEBUGFS_MAGIC,        TRACEFS_MAGIC,
    SECURITYFS_MAGIC,   SELINUX_MAGIC,        SMACK_MAGIC,        AAFS_MAGIC,           CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC, RDTGROUP_SUPER_MAGIC, PSTOREFS_MAGIC,    EFIVARFS_MAGIC,       BPF_FS_MAGIC,
    BINFMTFS_MAGIC,     kConfigFsMagic,       kFuseCtlMagic,      kMqueueMagic,         NSFS_MAGIC,
    OPENPROM_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC, BINDERFS_SUPER_MAGIC, XENFS_SUPER_MAGIC, DEVMEM_MAGIC,
};

// devtmpfs reports the magic of tmpfs, which stays allowed; the mount table
// tells the two apart by the device number of the mount.
bool isOnDevtmpfs(dev_t device) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, deviceNumber;
    fields >> id >> parent >> deviceNumber;
    const size_t separator = line.find(" - ");
    if (deviceNumber != number || separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type;
    rest >> type;
    if (type == "devtmpfs") return true;
  }
  return false;
}

bool isOnKernelFileSystem(const struct statfs& system, const struct stat& info) {
  const long type = static_cast<long>(system.f_type);
  if (type == TMPFS_MAGIC) return isOnDevtmpfs(info.st_dev);
  return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), type) !=
         std::end(kKernelFileSystems);
}

// A file the member may act on, as its descriptor or its path shows it.
bool isUsersOrdinaryFile(int fd) {
  struct stat info {};
  struct statfs system {};
  return fstat(fd, &info) == 0 && isUsersRegularFile(info) && fstatfs(fd, &system) == 0 &&
         !isOnKernelFileSystem(system, info);
}

// `info` is the stat of `path`.
bool isOnOrdinaryFileSystem(const std::string& path, const struct stat& info) {
  struct statfs system {};
  return statfs(path.c_str(), &system) == 0 && !isOnKernelFileSystem(system, info);
}

// Root owns every system file, so for root "a file of the user" says
// nothing: only its home folder holds its documents. A home folder that is
// the root of the tree would admit everything, so it admits nothing.
bool isWhereTheUserKeepsFiles(const std::string& resolved) {
  if (geteuid() != 0) return true;
  const std::string home = realPath(platform::homeDir());
  return !home.empty() && home != "/" && isInside(resolved, home);
}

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
  if (real.empty() || hasHiddenPart(real) || isInDataFolder(real) || !isWhereTheUserKeepsFiles(real))
    return kErrFile;
  // A new file's folder stands for it: where it would be created.
  const std::string holder = exists ? real : std::filesystem::path(real).parent_path().string();
  if (stat(holder.c_str(), &info) != 0 || (exists && !isUsersRegularFile(info)) ||
      !isOnOrdinaryFileSystem(holder, info))
    return kErrFile;
  resolved = std::move(real);
  return kOk;
}

int32_t readFileChunks(const std::string& path, const std::function<bool(const char* data, size_t size)>& sink) {
  std::string resolved;
  if (admitUserFile(path, FileUse::Read, resolved) != kOk) return kErrFile;
  // No link is followed and nothing blocks: the file checked above may have
  // been swapped for a link or a pipe since.
  Fd fd(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0 || !isUsersOrdinaryFile(fd.get())) return kErrFile;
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
