#pragma once
// XML signatures (XMLDSig) over templates: the template names its references,
// transforms, canonicalisation and algorithms; this fills DigestValue,
// SignatureValue and KeyInfo/X509Data/X509Certificate of the Signature
// element with the given Id. Supported: References to "" (with the
// enveloped-signature transform), to "#id" and to files in the reference
// folders; C14N 1.0 and exclusive C14N 1.0, with or without comments;
// SHA-1/256/384/512; RSA PKCS#1 v1.5 and ECDSA. Signed output is UTF-8.
#include <string>
#include <vector>

#include "CoreTypes.h"

namespace cryptcore {

struct XmlTemplate {
  std::string xml;
  // A page's text is UTF-8 whatever its declaration says; a file's bytes
  // follow their declaration.
  bool fromFile = false;
  std::string signId;                      // Id of the Signature element to complete
  std::vector<std::string> referenceDirs;  // where References to files are looked up
};

// The token's key. `sign` gets, for an RSA key, the DER DigestInfo to sign
// with PKCS#1 v1.5, for an EC key the bare digest, and returns the signature
// (ECDSA as r‖s, each the size of the curve's order).
struct XmlSigner {
  std::string certificate;  // Base64 DER or PEM of the key's certificate
  KeyOperation sign;
};

// The folders of a ";"-separated list, empty entries left out.
std::vector<std::string> splitReferenceDirs(const std::string& dirs);

// Computes every Reference's digest, then signs.
int32_t xmlSignTemplate(const XmlTemplate& input, const XmlSigner& signer, std::string& signedXml);
// Signs with the DigestValues as the template gives them.
int32_t xmlSignTemplateDigest(const XmlTemplate& input, const XmlSigner& signer, std::string& signedXml);
// Base64 of the digest of the canonical SignedInfo, the Reference digests
// filled in: the value that a signature signs.
int32_t xmlCalcTemplateDigest(const XmlTemplate& input, std::string& digest);

// A template file's bytes (kErrFile when unreadable or over the XML size limit).
int32_t readXmlFile(const std::string& path, std::string& xml);
int32_t writeXmlFile(const std::string& path, const std::string& xml);

}  // namespace cryptcore
