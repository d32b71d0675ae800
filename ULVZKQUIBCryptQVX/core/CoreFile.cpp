#include "CoreFile.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

namespace cryptcore {

namespace {

using Fd = platform::Descriptor;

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

bool isInDataFolder(const std::string& resolved, const std::string& folder) {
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

// `fd` may be a path-only descriptor: fstat and fstatfs take those.
bool isOnOrdinaryFileSystem(int fd) {
  struct stat info {};
  struct statfs system {};
  if (fstat(fd, &info) != 0 || fstatfs(fd, &system) != 0) return false;
  const long type = static_cast<long>(system.f_type);
  if (type == TMPFS_MAGIC) return !isOnDevtmpfs(info.st_dev);
  return std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems), type) ==
         std::end(kKernelFileSystems);
}

bool isUsersOrdinaryFile(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && isUsersRegularFile(info) && isOnOrdinaryFileSystem(fd);
}

// Root owns every system file, so for root "a file of the user" says
// nothing: only its home folder holds its documents. A home folder that is
// the root of the tree would admit everything, so it admits nothing.
std::string rootsHome() {
  const std::string home = realPath(platform::homeDir());
  return home == "/" ? "" : home;
}

bool isWhereTheUserKeepsFiles(const std::string& resolved) {
  return geteuid() != 0 || isInside(resolved, rootsHome());
}

// A new file: its folder after links, and a name that hides nothing.
std::string newFilePath(const std::string& path) {
  const std::filesystem::path given(path);
  const std::string name = given.filename().string();
  if (name.empty() || name == "." || name == "..") return "";
  const std::string folder = realPath(given.has_parent_path() ? given.parent_path().string() : ".");
  return folder.empty() ? "" : (folder == "/" ? "" : folder) + "/" + name;
}

// The rule judged on the path: the real path to open, or "" when refused.
std::string judgedPath(const std::string& path, FileUse use, const std::string& dataFolder) {
  if (path.empty() || hasHiddenPart(path)) return "";
  struct stat info {};
  const bool exists = lstat(path.c_str(), &info) == 0;
  if (!exists && (use == FileUse::Read || errno != ENOENT)) return "";
  std::string real = exists ? realPath(path) : newFilePath(path);
  if (real.empty() || hasHiddenPart(real) || isInDataFolder(real, dataFolder) || !isWhereTheUserKeepsFiles(real))
    return "";
  return real;
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  bool is(const struct stat& info) const { return known && info.st_dev == device && info.st_ino == inode; }
};

Identity identityOf(const std::string& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, true};
}

// The folder of `real`, opened one part at a time from the root without
// following any link, so that the folders opened are those the path named
// when it was judged; a folder swapped for a link since fails the walk. The
// names walked are the judged ones, none hidden; the folders passed are
// judged again by what was opened: none is the product data folder, and
// root's walk passes its home folder.
Fd openFolderOf(const std::string& real, const std::string& dataFolder) {
  const Identity data = identityOf(dataFolder);
  const bool root = geteuid() == 0;
  const Identity home = root ? identityOf(rootsHome()) : Identity{};
  Fd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool passedHome = false;
  const std::filesystem::path parent = std::filesystem::path(real).parent_path();
  for (auto part = std::next(parent.begin()); folder.get() >= 0; ++part) {
    struct stat info {};
    if (fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) || data.is(info)) return Fd();
    passedHome = passedHome || home.is(info);
    if (part == parent.end()) break;
    folder = Fd(openat(folder.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return root && !passedHome ? Fd() : std::move(folder);
}

// A file the rule admits, opened: its folder and its name there, and for a
// read the file itself. A file to write may be new, when its folder is on
// an ordinary file system.
struct AdmittedFile {
  Fd folder;
  std::string name;
  Fd file;
};

int32_t openAdmitted(const std::string& path, FileUse use, AdmittedFile& admitted, std::string* resolved = nullptr) {
  std::string why;  // the component's log tells it
  const std::string data = productDataFolder(why);
  if (data.empty()) return kErrFile;
  const std::string real = judgedPath(path, use, data);
  if (real.empty()) return kErrFile;
  admitted.folder = openFolderOf(real, data);
  admitted.name = std::filesystem::path(real).filename().string();
  if (admitted.folder.get() < 0) return kErrFile;
  // Judged without opening it for reading: a device or a pipe is never opened.
  Fd probe(openat(admitted.folder.get(), admitted.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (probe.get() < 0) {
    if (use == FileUse::Read || errno != ENOENT || !isOnOrdinaryFileSystem(admitted.folder.get())) return kErrFile;
  } else if (!isUsersOrdinaryFile(probe.get())) {
    return kErrFile;
  }
  if (use == FileUse::Read) {
    admitted.file = Fd(openat(admitted.folder.get(), admitted.name.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat judged {}, opened {};
    if (admitted.file.get() < 0 || fstat(probe.get(), &judged) != 0 || fstat(admitted.file.get(), &opened) != 0 ||
        judged.st_dev != opened.st_dev || judged.st_ino != opened.st_ino)
      return kErrFile;
  }
  if (resolved) *resolved = real;
  return kOk;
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

// A new file "<name>.XXXXXX" in `folder`, readable by its owner only.
Fd createTemporary(int folder, const std::string& name, std::string& temporary) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return Fd();
    temporary = name + ".";
    for (unsigned char byte : random) temporary += kLetters[byte % (sizeof kLetters - 1)];
    Fd fd(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0 || errno != EEXIST) return fd;
  }
  return Fd();
}

}  // namespace

// The server holds the data folder it judged and keeps using it whatever its
// name leads to later; the component, a library of its own in that process,
// cannot see that descriptor. It remembers the folder by its identity
// instead, when it first finds it under its name (a component is made when
// a session opens, after the server judged the way to its held folder), and
// takes any other folder under that name, a folder renamed or swapped in,
// as leading elsewhere: then every path is refused, and the remembered
// folder stays out of reach under whatever name it has by then.
std::string productDataFolder(std::string& why) {
  static std::mutex remembering;
  static std::string rememberedPath;
  static Identity remembered;
  const std::string data = platform::appDataDir(why);
  if (data.empty()) return data;
  const std::string folder = data + "/ULVQUIBTessivane";
  const Identity now = identityOf(folder);
  std::lock_guard<std::mutex> hold(remembering);
  if (rememberedPath != folder || !remembered.known) {
    rememberedPath = folder;
    remembered = now;
  }
  if (now.known && now.device == remembered.device && now.inode == remembered.inode) return folder;
  why = folder + " is no longer the data folder first found there";
  return "";
}

int32_t admitUserFile(const std::string& path, FileUse use, std::string& resolved) {
  resolved.clear();
  AdmittedFile admitted;
  return openAdmitted(path, use, admitted, &resolved);
}

int32_t readFileChunks(const std::string& path, const std::function<bool(const char* data, size_t size)>& sink) {
  AdmittedFile admitted;
  if (openAdmitted(path, FileUse::Read, admitted) != kOk) return kErrFile;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(admitted.file.get(), chunk, sizeof chunk);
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

// The temporary file is made and renamed inside the admitted folder's
// descriptor, never by path, so both stay in the folder that was judged.
int32_t writeWholeFile(const std::string& path, const void* data, size_t size) {
  AdmittedFile admitted;
  if (openAdmitted(path, FileUse::Write, admitted) != kOk) return kErrFile;
  std::string temporary;
  Fd fd = createTemporary(admitted.folder.get(), admitted.name, temporary);
  if (fd.get() < 0) return kErrFile;
  bool written = writeAll(fd.get(), static_cast<const char*>(data), size);
  bool closed = close(fd.release()) == 0;
  if (!written || !closed ||
      renameat(admitted.folder.get(), temporary.c_str(), admitted.folder.get(), admitted.name.c_str()) != 0) {
    unlinkat(admitted.folder.get(), temporary.c_str(), 0);
    return kErrFile;
  }
  return kOk;
}

}  // namespace cryptcore
