#pragma once
// Another local user who owns a folder on the path of the user's files and
// swaps one of its sub-folders for a link, and back, as fast as it can.
// Run as root, the swapper is the unprivileged uid 65534; otherwise it is a
// process of the same user, which races the same way.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace testenv {

class FolderSwapper {
 public:
  static constexpr uid_t kOtherUid = 65534;

  // Makes `owned` (given to the other user), the sub-folder `owned`/`folder`
  // and a link beside it to `target`; start() swaps the two names.
  FolderSwapper(const std::string& owned, const std::string& folder, const std::string& target)
      : owned_(owned), folder_(folder), link_(folder + ".link") {
    std::filesystem::create_directories(owned + "/" + folder);
    std::filesystem::create_symlink(target, owned + "/" + link_);
    if (geteuid() != 0) return;
    for (const std::string& path : {owned, owned + "/" + folder, owned + "/" + link_})
      if (lchown(path.c_str(), kOtherUid, kOtherUid) != 0) throw std::runtime_error("lchown " + path);
  }
  ~FolderSwapper() { stop(); }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  std::string folderPath() const { return owned_ + "/" + folder_; }

  // True once the swapper runs as the other user and has swapped once.
  bool start() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      swapForEver(ready[1]);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started;
  }

  // Stops the swapper and leaves the folder in its place.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (std::filesystem::is_symlink(folderPath()))
      renameat2(AT_FDCWD, folderPath().c_str(), AT_FDCWD, (owned_ + "/" + link_).c_str(), RENAME_EXCHANGE);
  }

 private:
  // In the forked child: only system calls until it is killed.
  [[noreturn]] void swapForEver(int ready) {
    if (chdir(owned_.c_str()) != 0) _exit(1);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
                           setresuid(kOtherUid, kOtherUid, kOtherUid) != 0))
      _exit(1);
    const char* folder = folder_.c_str();
    const char* link = link_.c_str();
    for (bool told = false;; told = true) {
      if (renameat2(AT_FDCWD, folder, AT_FDCWD, link, RENAME_EXCHANGE) != 0) _exit(1);
      if (!told && write(ready, "x", 1) != 1) _exit(1);
    }
  }

  std::string owned_, folder_, link_;
  pid_t pid_ = -1;
};

}  // namespace testenv
