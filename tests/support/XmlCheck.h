#pragma once
// Signed XML checked from outside: xmlsec1 verifies a document with the key of
// a certificate alone, and the values in it are picked out by pattern.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace testenv {

inline const std::string kInclusive = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline const std::string kExclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline const std::string kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline const std::string kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";

// The first group of every match of the pattern, in order.
inline std::vector<std::string> allMatches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

// Writes the document to `path` and runs xmlsec1 with the key of the
// certificate alone in the document's folder, where it resolves references to
// files; the Id attributes of Payload elements are declared so that "#data"
// resolves.
inline bool xmlsecVerifies(const std::string& signedXml, const std::string& certificatePem,
                           const std::filesystem::path& path) {
  writeFile(path, signedXml);
  const std::string command = "cd '" + path.parent_path().string() + "' && xmlsec1 --verify --pubkey-cert-pem '" +
                              certificatePem + "' --id-attr:Id Payload '" + path.filename().string() + "'";
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace testenv
