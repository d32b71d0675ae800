#pragma once
// The machine's trusted root store, where the system's programs put the roots
// that issued the service's certificates. On Linux no single store exists:
// the browsers of the user read their NSS databases (Chromium the one in
// ~/.pki/nssdb, Firefox one per profile), Firefox also its enterprise policy,
// and the other programs the system's trust anchors.
//
//   anchors folder   /usr/local/share/ca-certificates, used when this process
//                    may write there (update-ca-certificates runs after each
//                    change); ULVQUIB_TRUST_DIR replaces it, for tests, and is
//                    then only written to
//   NSS databases    $HOME/.pki/nssdb (created when missing) and every
//                    Firefox profile (see firefoxProfiles)
//   Firefox policy   /etc/firefox/policies/policies.json, run as root, lists
//                    the anchor files, so that profiles made later trust them
//                    too; ULVQUIB_FIREFOX_POLICY_DIR replaces the folder, for
//                    tests, and is then written whoever runs
//
// Our roots are known by their names: the anchor file "ULVQUIB-<the first 16
// hex digits of the SHA-256 fingerprint>.crt", the NSS nickname of the root's
// common name. The NSS databases are changed by certutil, run with an
// argument vector, never through a shell; the certificate reaches it through
// a private file in the runtime folder, which the programs cannot run
// without, so a refused temporary folder does not stop the import.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What became of a root in one database: `failure` says in words why it did
// not go in ("certutil was not found …"), empty when it did.
struct StoreOutcome {
  std::string store;
  std::string failure;
};

class TrustStore {
 public:
  // Opens every database there is to write; NULL when there is none, with
  // `error` set to an errno value that says why.
  static std::unique_ptr<TrustStore> open(int& error);
  // The same; `unusable` gets each database that could not be opened, with
  // why, so that a caller can tell the user where a root did not go.
  static std::unique_ptr<TrustStore> open(int& error, std::vector<StoreOutcome>& unusable);

  // Adds the DER-encoded certificate to every database as a root trusted to
  // issue TLS server certificates (NSS trust "C,,"). A certificate already
  // there stays one copy. False when a database refused it; `error` then
  // holds an errno value or the exit code of the tool that failed, and
  // `outcomes`, when given, gets one entry per database.
  bool addRoot(const std::string& der, int& error, std::vector<StoreOutcome>* outcomes = nullptr);

  // Removes what an earlier import of other roots left: anchor files and
  // policy entries of ours whose fingerprint is none of `current`, and the
  // certificates under the nicknames of `current` that are not those roots.
  // False when a database or file refused; `error` as for addRoot.
  bool removeOtherRoots(const std::vector<std::string>& current, int& error);

  const std::string& anchorsFolder() const { return anchors_; }
  const std::vector<std::string>& nssDatabases() const { return nssDatabases_; }
  const std::string& policyFile() const { return policyFile_; }

 private:
  TrustStore() = default;
  bool addAnchor(const std::string& der, const std::string& fileName, int& error, std::string& why);
  bool addToNss(const std::string& database, const std::string& derFile, const std::string& nickname, int& error,
                std::string& why);
  bool removeFromNss(const std::string& database, const std::vector<std::string>& current,
                     const std::map<std::string, std::vector<std::string>>& currentByNickname, int& error);
  bool removeOtherAnchors(const std::vector<std::string>& keep, int& error);
  bool updatePolicy(const std::vector<std::string>& add, const std::function<bool(const std::string&)>& drop,
                    int& error);
  bool refreshSystemAnchors(int& error);

  std::string anchors_;         // empty: the anchors are not written
  bool systemAnchors_ = false;  // the real folder: update-ca-certificates follows
  std::vector<std::string> nssDatabases_;
  std::string policyFile_;      // empty: no policy is written
};

// The Firefox profiles of the home folder: those that profiles.ini lists and
// every sub-folder that holds an NSS database (cert9.db), in each of the
// folders Firefox keeps them in: $XDG_CONFIG_HOME/mozilla/firefox (else
// ~/.config/mozilla/firefox), ~/.mozilla/firefox and, for the snap,
// ~/snap/firefox/common/.mozilla/firefox.
std::vector<std::string> firefoxProfiles(const std::string& home);

}  // namespace platform
