// Feeds arbitrary XML to the XML members' work up to the token's signature:
// parsing, the template's Signature, References (same-document, and files in
// a reference folder), transforms, canonicalisation and digests. The token's
// key is a stand-in that answers a signature of the right size.
//
// An input is "<mode byte><signature Id>\n<XML bytes>". The mode's bits 0-1
// choose the operation (sign, sign with the given digests, the digest to
// sign, canonical form of the whole document), bit 2 reads the bytes as a
// file's (by their declaration), bit 3 signs with the EC key, bits 4-5 pick
// the canonicalisation of the last operation.
//
// External entities and DTDs must never be fetched, and entities never
// expanded: the entity loader aborts, and no output may grow beyond what
// serialising the input and the filled-in values can give. A signed document
// must read back as XML.
#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "XmlDocument.h"
#include "XmlSignature.h"

#include <libxml/c14n.h>
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string rsaCertificate;
std::string ecCertificate;
std::string referenceDir;

cryptcore::XmlSigner signerFor(bool ec) {
  cryptcore::XmlSigner signer;
  signer.certificate = ec ? ecCertificate : rsaCertificate;
  // RSA-2048 gives 256 bytes, ECDSA P-256 r||s 64.
  signer.sign = [ec](const cryptcore::Bytes&, cryptcore::Bytes& out) {
    out.assign(ec ? 64 : 256, 0x5a);
    return true;
  };
  return signer;
}

// What serialising can add: escapes of at most six bytes per input byte,
// a KeyInfo with the certificate, and the Base64 values filled in.
void checkNoExpansion(size_t inputSize, const std::string& output) {
  const size_t bound = 6 * inputSize + 16384;
  if (output.size() > bound) {
    std::fprintf(stderr, "output of %zu bytes from %zu input bytes\n", output.size(), inputSize);
    std::abort();
  }
}

// A signed document is well-formed XML again.
void checkReadsBack(const std::string& signedXml) {
  cryptcore::XmlQuietErrors quiet;
  cryptcore::XmlDocPtr doc;
  if (cryptcore::parseXml(signedXml, false, doc) != cryptcore::kOk) {
    std::fprintf(stderr, "the signed document does not read back:\n%s\n", signedXml.c_str());
    std::abort();
  }
}

void canonicalForms(const std::string& xml, bool fromFile, unsigned method) {
  cryptcore::XmlQuietErrors quiet;
  cryptcore::XmlDocPtr doc;
  if (cryptcore::parseXml(xml, !fromFile, doc) != cryptcore::kOk) return;
  cryptcore::Canonicalization c14n;
  c14n.mode = (method & 1) ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
  c14n.withComments = (method & 2) != 0;
  if (method & 1) c14n.inclusivePrefixes = {"ds", "p", "#default"};
  std::string out;
  if (cryptcore::canonicalize(doc.get(), nullptr, nullptr, c14n, out)) checkNoExpansion(xml.size(), out);
  if (cryptcore::saveXml(doc.get(), true, out)) checkNoExpansion(xml.size(), out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rsaCertificate = fuzzsupport::fixture("rsa.pem");
  ecCertificate = fuzzsupport::fixture("ec.pem");
  // Files that References may name: a binary, an XML part, one in a subfolder.
  referenceDir = fuzzsupport::sandbox() + "/desktop/refs";
  std::filesystem::create_directories(referenceDir + "/sub");
  fuzzsupport::writeFile(referenceDir + "/part.xml", "<part b='2' a='1'><!-- kept --><x:y xmlns:x='urn:x'/></part>");
  fuzzsupport::writeFile(referenceDir + "/sub/attachment file.bin", std::string("\0\1\2binary", 9));
  fuzzsupport::refuseExternalEntities();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  const std::vector<std::string> pieces = fuzzsupport::split(data + 1, size - 1, '\n', 2);
  if (pieces.size() < 2) return 0;
  cryptcore::XmlTemplate input;
  input.signId = pieces[0];
  input.xml = pieces[1];
  input.fromFile = (mode & 4) != 0;
  input.referenceDirs = {referenceDir};
  const cryptcore::XmlSigner signer = signerFor((mode & 8) != 0);
  std::string out;
  int32_t code = -1;
  switch (mode & 3) {
    case 0: code = cryptcore::xmlSignTemplate(input, signer, out); break;
    case 1: code = cryptcore::xmlSignTemplateDigest(input, signer, out); break;
    case 2: code = cryptcore::xmlCalcTemplateDigest(input, out); break;
    default: canonicalForms(input.xml, input.fromFile, mode >> 4); break;
  }
  if (code == cryptcore::kOk) checkNoExpansion(input.xml.size(), out);
  if (code == cryptcore::kOk && (mode & 3) != 2) checkReadsBack(out);
  ERR_clear_error();  // else each input seems to leave memory behind
  return 0;
}
