#pragma once
// File operations that the system's programs once left to the command shell
// (del, break>, rmdir /s /q), done directly so that no path reaches a shell.
#include <string>
#include <unistd.h>
#include <utility>

namespace platform {

// An open file descriptor, closed when its holder goes; -1 holds none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Descriptor taken(other.release());
    std::swap(fd_, taken.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Deletes the files at the top level of the open folder `folder` whose names
// end in `suffix` (without regard to case), hidden ones included; sub-folders
// stay. What is deleted is in the folder held, whatever its name leads to by
// then; links are deleted, not followed. Returns false when the folder cannot
// be read or a matching file cannot be deleted.
bool deleteFilesWithSuffixAt(int folder, const std::string& suffix);

// Removes `name` in the open folder `folder` with everything in it; links
// are removed, not followed. True also when nothing was there.
bool removeTreeAt(int folder, const std::string& name);

// Copies the file `from` to the new file `to`, failing when anything (a
// symbolic link included) is already there; a partial copy is removed.
bool copyFileExclusive(const std::string& from, const std::string& to);

// copyFileExclusive to the new file `name` in the open folder `folder`. The
// copy's descriptor (open for writing, closed on exec), which the caller
// closes: whatever later happens to the name, it is the file written. -1,
// with errno set, on failure.
int copyFileExclusiveAt(const std::string& from, int folder, const std::string& name);

}  // namespace platform
