#pragma once
// The machine's trusted root store, where the system's programs put the roots
// that issued the service's certificates. On Linux no single store exists:
// the browsers of the user read their NSS databases (Chromium the one in
// ~/.pki/nssdb, Firefox one per profile under ~/.mozilla/firefox), and the
// other programs the system's trust anchors.
//
//   anchors folder   /usr/local/share/ca-certificates, used when this process
//                    may write there (update-ca-certificates runs after each
//                    change); ULVQUIB_TRUST_DIR replaces it, for tests, and is
//                    then only written to
//   NSS databases    $HOME/.pki/nssdb (created when missing) and every
//                    Firefox profile of $HOME/.mozilla/firefox
//
// The NSS databases are changed by certutil, run with an argument vector,
// never through a shell.
#include <memory>
#include <string>
#include <vector>

namespace platform {

class TrustStore {
 public:
  // Opens every database there is to write; NULL when there is none, with
  // `error` set to an errno value that says why.
  static std::unique_ptr<TrustStore> open(int& error);

  // Adds the DER-encoded certificate to every database as a root trusted to
  // issue TLS server certificates (NSS trust "C,,"). A certificate already
  // there stays one copy. False when a database refused it; `error` then
  // holds an errno value or the exit code of the tool that failed.
  bool addRoot(const std::string& der, int& error);

  const std::string& anchorsFolder() const { return anchors_; }
  const std::vector<std::string>& nssDatabases() const { return nssDatabases_; }

 private:
  TrustStore() = default;
  bool addAnchor(const std::string& der, const std::string& fileName, int& error);
  bool addToNss(const std::string& database, const std::string& derFile, const std::string& nickname, int& error);

  std::string anchors_;         // empty: the anchors are not written
  bool systemAnchors_ = false;  // the real folder: update-ca-certificates follows
  std::vector<std::string> nssDatabases_;
};

// The Firefox profiles of the home folder: those profiles.ini lists and every
// sub-folder of ~/.mozilla/firefox that holds an NSS database.
std::vector<std::string> firefoxProfiles(const std::string& home);

}  // namespace platform
