#include "Key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "Tool.h"
#include "platform/wide.h"

const char kTlsPriorities[] = "NORMAL:!VERS-TLS-ALL:!SHA1" ":+VERS-TLS1.2" ":+VERS-TLS1.3";

namespace {

constexpr OSVersionFlags kWindowsXp = 0x1;
constexpr off_t kMaxCredentialSize = 64 * 1024;  // a PEM key or certificate is a few KB

// Path of one file of the chosen pair, such as ".../tls/server-ec.key"; empty
// when the product data folder cannot be had.
std::string credentialPath(const char* extension) {
  std::unique_ptr<wchar_t, decltype(&std::free)> folder(getCopyPath("ULVQUIBTessivane"), &std::free);
  std::string narrow;
  if (!folder || !folder.get()[0] || !platform::wideToUtf8(folder.get(), narrow)) return std::string();
  const char* kind = isRsaIdentity(getOSVersion()) ? "rsa" : "ec";
  return narrow + "/tls/server-" + kind + extension;
}

// The whole file as a NUL-terminated heap text, read straight into the block
// that is returned, so that a key leaves no copy behind; NULL on failure.
char* readCredentialFile(const std::string& path) {
  if (path.empty()) return nullptr;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  char* text = nullptr;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= kMaxCredentialSize)
    text = static_cast<char*>(allocZero(static_cast<uint32_t>(info.st_size) + 1));
  size_t done = 0;
  while (text && done < static_cast<size_t>(info.st_size)) {
    const ssize_t n = read(fd, text + done, static_cast<size_t>(info.st_size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      explicit_bzero(text, done);
      std::free(text);
      text = nullptr;
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return text;
}

char* readCredential(const char* extension) {
  const std::string path = credentialPath(extension);
  char* text = readCredentialFile(path);
  if (!text) {
    logError("Read TLS credential fail: ", path.c_str());
    LOG_ALLOCATION_FAILURE();
  }
  return text;
}

}  // namespace

bool isRsaIdentity(OSVersionFlags flags) { return flags == 0 || (flags & kWindowsXp) != 0; }

char* copyTlsCertificate() { return readCredential(".crt"); }

char* loadTlsKey() { return readCredential(".key"); }

void freeTlsKey(char* key) { freeWipedText(key); }
