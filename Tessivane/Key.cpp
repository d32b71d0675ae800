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
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/wide.h"

const char kTlsPriorities[] = "NORMAL:!VERS-TLS-ALL:!SHA1" ":+VERS-TLS1.2" ":+VERS-TLS1.3";

namespace {

constexpr OSVersionFlags kWindowsXp = 0x1;
constexpr off_t kMaxCredentialSize = 64 * 1024;  // a PEM key or certificate is a few KB

// Name of one file of the chosen pair in the data folder's "tls/" folder,
// such as "server-ec.key".
std::string credentialName(const char* extension) {
  return std::string("server-") + (isRsaIdentity(getOSVersion()) ? "rsa" : "ec") + extension;
}

// The file's path, such as ".../tls/server-ec.key", for the log only: the
// file is read through the held folder.
std::string credentialPath(const std::string& name) {
  std::unique_ptr<wchar_t, decltype(&std::free)> folder(getCopyPath("ULVQUIBTessivane"), &std::free);
  std::string narrow;
  if (folder) platform::wideToUtf8(folder.get(), narrow);
  return narrow + "/tls/" + name;
}

// The whole credential file `name` of the held data folder's "tls/" folder
// as a NUL-terminated heap text, read straight into the block that is
// returned, so that a key leaves no copy behind; NULL, with `why` set, when
// the folder is not usable now or the file is no regular file of the user
// (a link, a FIFO, another user's), or is empty, too large or unreadable.
char* readCredentialFile(const std::string& name, std::string& why) {
  const int data = dataFolderFor("Read TLS credential", why);
  if (data < 0) return nullptr;
  const platform::Descriptor tls(platform::openOwnFolderAt(data, "tls", false));
  const platform::Descriptor fd(tls.get() < 0 ? -1 : platform::openOwnFileAt(tls.get(), name, O_RDONLY, 0));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    why = whyNotOwnFile(errno);
    return nullptr;
  }
  if (info.st_size <= 0 || info.st_size > kMaxCredentialSize) {
    why = info.st_size <= 0 ? "empty" : "larger than a credential";
    return nullptr;
  }
  char* text = static_cast<char*>(allocZero(static_cast<uint32_t>(info.st_size) + 1));
  for (size_t done = 0; text && done < static_cast<size_t>(info.st_size);) {
    const ssize_t n = read(fd.get(), text + done, static_cast<size_t>(info.st_size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? std::strerror(errno) : "shorter than it was";
      explicit_bzero(text, done);
      std::free(text);
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  if (!text) why = "no memory";
  return text;
}

char* readCredential(const char* extension) {
  const std::string name = credentialName(extension);
  std::string why;
  char* text = readCredentialFile(name, why);
  if (!text) {
    logError("Read TLS credential fail: ", (credentialPath(name) + ": " + why).c_str());
    LOG_ALLOCATION_FAILURE();
  }
  return text;
}

}  // namespace

bool isRsaIdentity(OSVersionFlags flags) { return flags == 0 || (flags & kWindowsXp) != 0; }

char* copyTlsCertificate() { return readCredential(".crt"); }

char* loadTlsKey() { return readCredential(".key"); }

void freeTlsKey(char* key) { freeWipedText(key); }
