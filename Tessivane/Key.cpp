#include "Key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gnutls/x509.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <type_traits>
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

// The file's path, such as ".../tls/server-ec.key", for the user and the log:
// the file is read through the held folder.
std::string credentialPath(const char* extension) {
  std::unique_ptr<wchar_t, decltype(&std::free)> folder(getCopyPath("ULVQUIBTessivane"), &std::free);
  std::string narrow;
  if (folder) platform::wideToUtf8(folder.get(), narrow);
  return narrow + "/tls/" + credentialName(extension);
}

// Why a file that opened is no credential to read; 0 when it may be one.
int unreadableCredential(int fd, struct stat& info) {
  if (fstat(fd, &info) != 0) return errno;
  if (info.st_size == 0) return ENODATA;
  return info.st_size <= kMaxCredentialSize ? 0 : EFBIG;
}

// The credential file `name` of the held data folder's "tls/" folder, open;
// -1 with errno set when the folder is not usable now (ESTALE) or the file is
// no regular file of the user (ELOOP for a link, EPERM for a FIFO or another
// user's file).
int openCredentialFile(const std::string& name) {
  const int data = dataFolderFor("Read TLS credential");
  if (data < 0) {
    errno = ESTALE;
    return -1;
  }
  const platform::Descriptor tls(platform::openOwnFolderAt(data, "tls", false));
  return tls.get() < 0 ? -1 : platform::openOwnFileAt(tls.get(), name, O_RDONLY, 0);
}

// The whole file as a NUL-terminated heap text, read straight into the block
// that is returned, so that a key leaves no copy behind; NULL on failure,
// with errno saying why.
char* readCredentialFile(const std::string& name) {
  const platform::Descriptor fd(openCredentialFile(name));
  if (fd.get() < 0) return nullptr;
  struct stat info {};
  char* text = nullptr;
  int error = unreadableCredential(fd.get(), info);
  if (error == 0) {
    text = static_cast<char*>(allocZero(static_cast<uint32_t>(info.st_size) + 1));
    if (!text) error = ENOMEM;
  }
  size_t done = 0;
  while (text && done < static_cast<size_t>(info.st_size)) {
    const ssize_t n = read(fd.get(), text + done, static_cast<size_t>(info.st_size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENODATA;
      explicit_bzero(text, done);
      std::free(text);
      text = nullptr;
      break;
    }
    done += static_cast<size_t>(n);
  }
  errno = error;
  return text;
}

char* readCredential(const char* extension) {
  char* text = readCredentialFile(credentialName(extension));
  if (!text) {
    const int error = errno;  // for the caller that tells the user why
    logError("Read TLS credential fail: ", (credentialPath(extension) + ": " + std::strerror(error)).c_str());
    LOG_ALLOCATION_FAILURE();
    errno = error;
  }
  return text;
}

struct CertificateDeleter {
  void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
struct PrivateKeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};

gnutls_datum_t datumOf(const char* text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text)), static_cast<unsigned>(std::strlen(text))};
}

// Both sides of a pair give the id of their public key: equal ids make a pair.
std::string keyIdText(const unsigned char* id, size_t size) {
  return std::string(reinterpret_cast<const char*>(id), size);
}

// The id of the certificate's public key; empty when the text holds no certificate.
std::string certificateKeyId(const char* pem) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != GNUTLS_E_SUCCESS) return std::string();
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter> certificate(raw);
  const gnutls_datum_t data = datumOf(pem);
  unsigned char id[64];
  size_t size = sizeof id;
  if (gnutls_x509_crt_import(raw, &data, GNUTLS_X509_FMT_PEM) != GNUTLS_E_SUCCESS ||
      gnutls_x509_crt_get_key_id(raw, 0, id, &size) != GNUTLS_E_SUCCESS)
    return std::string();
  return keyIdText(id, size);
}

// The id of the private key's public half; empty when the text holds no
// private key that opens without a password.
std::string privateKeyId(const char* pem) {
  gnutls_x509_privkey_t raw = nullptr;
  if (gnutls_x509_privkey_init(&raw) != GNUTLS_E_SUCCESS) return std::string();
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivateKeyDeleter> key(raw);
  const gnutls_datum_t data = datumOf(pem);
  unsigned char id[64];
  size_t size = sizeof id;
  if (gnutls_x509_privkey_import2(raw, &data, GNUTLS_X509_FMT_PEM, nullptr, 0) != GNUTLS_E_SUCCESS ||
      gnutls_x509_privkey_get_key_id(raw, 0, id, &size) != GNUTLS_E_SUCCESS)
    return std::string();
  return keyIdText(id, size);
}

std::string readFault(const CredentialRead& file) {
  switch (file.error) {
    case ENOENT: return file.path + " is missing";
    case ENODATA: return file.path + " is empty";
    case EACCES: return file.path + " is unreadable (" + std::strerror(file.error) + ")";
    case ELOOP:
    case EPERM: return file.path + " is " + whyNotOwnFile(file.error) + ", so it is not read";
    case ESTALE: return file.path + " is not read: the data folder is no longer the one judged at start";
    default: return file.path + " cannot be read (" + std::strerror(file.error) + ")";
  }
}

// The product data folder of a credential file ".../tls/server-rsa.crt".
std::string dataFolderOf(const std::string& path) { return path.substr(0, path.rfind("/tls/")); }

// The fault with the way out: missing files are made, a broken set is
// replaced (make-credentials keeps whatever it finds).
std::string withRemedy(const std::string& fault, bool missing, const std::string& path) {
  const std::string folder = dataFolderOf(path);
  const std::string make = "scripts/make-credentials " + folder;
  const std::string way =
      missing ? "; make them with " + make : "; move " + folder + "/tls away and make a new set with " + make;
  return fault + way + " (scripts/run-service does so and has their roots trusted)";
}

std::string readFaultWithRemedy(const CredentialRead& file) {
  return withRemedy(readFault(file), file.error == ENOENT, file.path);
}

}  // namespace

std::string tlsCredentialFile(const char* extension) { return credentialPath(extension); }

std::string tlsCredentialFault(const CredentialRead& certificate, const CredentialRead& key) {
  if (!certificate.text) return readFaultWithRemedy(certificate);
  const std::string certificateId = certificateKeyId(certificate.text);
  if (certificateId.empty()) return withRemedy(certificate.path + " is not a certificate", false, certificate.path);
  if (!key.text) return readFaultWithRemedy(key);
  const std::string keyId = privateKeyId(key.text);
  if (keyId.empty()) return withRemedy(key.path + " is not a private key", false, key.path);
  if (keyId != certificateId)
    return withRemedy(key.path + " does not match the certificate " + certificate.path, false, key.path);
  return std::string();
}

bool isRsaIdentity(OSVersionFlags flags) { return flags == 0 || (flags & kWindowsXp) != 0; }

char* copyTlsCertificate() { return readCredential(".crt"); }

char* loadTlsKey() { return readCredential(".key"); }

void freeTlsKey(char* key) { freeWipedText(key); }
