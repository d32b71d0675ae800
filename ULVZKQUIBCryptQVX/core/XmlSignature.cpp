/*
 * Fills in an XML signature template inside its parsed tree and saves that tree as the signed
 * document. Both signing entry points go through signTemplate, which loads the template and the
 * certificate's key, writes KeyInfo, computes or checks the reference digests, and then signs the
 * canonical SignedInfo. xmlCalcTemplateDigest follows the same path without a signer and stops at
 * the SignedInfo hash. SignatureTemplate carries the shared state: it owns the document that its
 * node pointers lead into. The order of steps matters, because a hash may cover text that an
 * earlier step wrote.
 */
#include "XmlSignature.h"

#include <libxml/c14n.h>
#include <libxml/uri.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "Base64.h"
#include "Certificate.h"
#include "CoreFile.h"
#include "XmlDocument.h"

namespace cryptcore {

namespace {

constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kExcC14nNs = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

struct DigestAlgorithm {
  const char* uri;
  const EVP_MD* (*md)();
  std::string digestInfoPrefix;  // DER DigestInfo up to the digest octets
};

// kSignatures refers to these entries by index, so their order must stay as it is. The prefixes
// are built with explicit lengths because they contain a zero byte, at which a plain C string
// would end.
const DigestAlgorithm kDigests[] = {
    {"http://www.w3.org/2000/09/xmldsig#sha1", EVP_sha1,
     std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15)},
    {"http://www.w3.org/2001/04/xmlenc#sha256", EVP_sha256,
     std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19)},
    {"http://www.w3.org/2001/04/xmldsig-more#sha384", EVP_sha384,
     std::string("\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19)},
    {"http://www.w3.org/2001/04/xmlenc#sha512", EVP_sha512,
     std::string("\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19)},
};

// One row settles three things: the key type the certificate must have, the hash over SignedInfo,
// and, through the key type, the form of input that signatureOver hands to the signer.
struct SignatureAlgorithm {
  const char* uri;
  int keyType;
  const DigestAlgorithm* digest;
};

const SignatureAlgorithm kSignatures[] = {
    {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", EVP_PKEY_RSA, &kDigests[0]},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", EVP_PKEY_RSA, &kDigests[1]},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", EVP_PKEY_RSA, &kDigests[2]},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", EVP_PKEY_RSA, &kDigests[3]},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1", EVP_PKEY_EC, &kDigests[0]},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", EVP_PKEY_EC, &kDigests[1]},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", EVP_PKEY_EC, &kDigests[2]},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", EVP_PKEY_EC, &kDigests[3]},
};

struct C14nAlgorithm {
  const char* uri;
  int mode;
  bool withComments;
};

// Serves both CanonicalizationMethod and the Transform elements of a Reference.
const C14nAlgorithm kC14ns[] = {
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", XML_C14N_1_0, false},
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", XML_C14N_1_0, true},
    {"http://www.w3.org/2001/10/xml-exc-c14n#", XML_C14N_EXCLUSIVE_1_0, false},
    {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", XML_C14N_EXCLUSIVE_1_0, true},
};

// The match is exact and case-sensitive. The result points into the static table, so callers may
// keep it and never free it.
template <typename T, size_t N>
const T* findByUri(const T (&table)[N], const std::string& uri) {
  for (const T& entry : table)
    if (uri == entry.uri) return &entry;
  return nullptr;
}

// libxml2 strings must go back through xmlFree, which need not be the same as free or delete.
struct XmlFree {
  void operator()(void* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

// True for an attribute that is present but empty; when it is absent, `value` keeps its old
// content. Attributes in a namespace are not seen.
bool getAttribute(xmlNode* element, const char* name, std::string& value) {
  XmlText text(xmlGetNoNsProp(element, reinterpret_cast<const xmlChar*>(name)));
  if (!text) return false;
  value = reinterpret_cast<const char*>(text.get());
  return true;
}

// Compares the namespace URI, not the prefix, so "ds:Signature" and a "Signature" in a matching
// default namespace both pass.
bool isDsig(xmlNode* node, const char* localName) {
  return node->type == XML_ELEMENT_NODE && node->ns && xmlStrEqual(node->ns->href, BAD_CAST kDsigNs) &&
         xmlStrEqual(node->name, BAD_CAST localName);
}

// Looks at direct children only and returns them in document order.
std::vector<xmlNode*> dsigChildren(xmlNode* parent, const char* localName) {
  std::vector<xmlNode*> found;
  for (xmlNode* child = parent->children; child; child = child->next)
    if (isDsig(child, localName)) found.push_back(child);
  return found;
}

// With several children of that name the first one counts.
xmlNode* dsigChild(xmlNode* parent, const char* localName) {
  std::vector<xmlNode*> found = dsigChildren(parent, localName);
  return found.empty() ? nullptr : found.front();
}

// Visits `node`, its following siblings and all their descendants, each parent before its
// children, so `found` is in document order. Recursion is as deep as the elements are nested.
template <typename Predicate>
void collectElements(xmlNode* node, const Predicate& matches, std::vector<xmlNode*>& found) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (matches(node)) found.push_back(node);
    collectElements(node->children, matches, found);
  }
}

// An element may answer to several ids: with Id="a" and id="b" it matches both. It still counts
// once in findSingle when two of its attributes hold the same value.
bool hasId(xmlNode* element, const std::string& id) {
  std::string value;
  for (const char* name : {"Id", "ID", "id"})
    if (getAttribute(element, name, value) && value == id) return true;
  return false;
}

// An Id that two elements carry is refused: which one a verifier takes is
// not ours to guess.
int32_t findSingle(xmlDoc* doc, const std::function<bool(xmlNode*)>& matches, xmlNode*& element) {
  std::vector<xmlNode*> found;
  collectElements(doc->children, matches, found);
  // No match at all ends here too, and `element` is then left as it was.
  if (found.size() != 1) return kErrXml;
  element = found.front();
  return kOk;
}

// An empty result means that hashing failed. The buffer starts at the largest digest size and is
// cut to the real length, 32 bytes for SHA-256.
Bytes digestOf(const EVP_MD* md, const std::string& data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1) return {};
  digest.resize(length);
  return digest;
}

// Hashes the raw bytes piece by piece, so the file is neither parsed nor held in one string here,
// and kMaxXmlBytes is not applied.
int32_t digestOfFile(const std::string& path, const EVP_MD* md, Bytes& digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return kErrCryptoFailed;
  int32_t code = readFileChunks(path, [&](const char* data, size_t size) {
    return EVP_DigestUpdate(context.get(), data, size) == 1;
  });
  if (code != kOk) return code;
  digest.assign(EVP_MAX_MD_SIZE, 0);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return kErrCryptoFailed;
  digest.resize(length);
  return kOk;
}

std::vector<std::string> splitWhitespace(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// Overwrites every field of `c14n`, so nothing is left from an earlier method or default. The
// prefix list is read for exclusive mode only; "ds xs" becomes the two entries "ds" and "xs", and
// a later InclusiveNamespaces element with a list replaces an earlier one.
void readC14nMethod(xmlNode* method, const C14nAlgorithm& algorithm, Canonicalization& c14n) {
  c14n.mode = algorithm.mode;
  c14n.withComments = algorithm.withComments;
  c14n.inclusivePrefixes.clear();
  if (algorithm.mode != XML_C14N_EXCLUSIVE_1_0) return;
  for (xmlNode* child = method->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || !child->ns || !xmlStrEqual(child->ns->href, BAD_CAST kExcC14nNs) ||
        !xmlStrEqual(child->name, BAD_CAST "InclusiveNamespaces"))
      continue;
    std::string list;
    if (getAttribute(child, "PrefixList", list)) c14n.inclusivePrefixes = splitWhitespace(list);
  }
}

// CanonicalizationMethod of SignedInfo: required, one of the four.
int32_t readCanonicalizationMethod(xmlNode* signedInfo, Canonicalization& c14n) {
  xmlNode* method = dsigChild(signedInfo, "CanonicalizationMethod");
  std::string uri;
  if (!method || !getAttribute(method, "Algorithm", uri)) return kErrXml;
  const C14nAlgorithm* algorithm = findByUri(kC14ns, uri);
  // A method that is missing or names no algorithm is kErrXml, while one that names an unknown
  // algorithm is kErrUnsupported; the other readers of algorithms here keep the same distinction.
  if (!algorithm) return kErrUnsupported;
  readC14nMethod(method, *algorithm, c14n);
  return kOk;
}

// What one Reference element asks for. `digest` and `digestValue` can be relied on only after
// readReference returned kOk.
struct Reference {
  std::string uri;
  bool enveloped = false;
  bool canonicalized = false;  // a C14N transform is named
  Canonicalization c14n;       // inclusive C14N 1.0 unless a transform names another
  const DigestAlgorithm* digest = nullptr;
  // Belongs to the template's tree; fillReferenceDigests writes to it and checkGivenDigests reads
  // it.
  xmlNode* digestValue = nullptr;
};

// Accepts at most one enveloped-signature and one C14N transform. Enveloped plus exclusive C14N
// sets both flags; a second transform of either kind, or any other algorithm, gives
// kErrUnsupported. Without a Transforms element the defaults stay. The flags double as "already
// seen" marks, so `reference` must come in fresh.
int32_t readTransforms(xmlNode* referenceElement, Reference& reference) {
  xmlNode* transforms = dsigChild(referenceElement, "Transforms");
  if (!transforms) return kOk;
  for (xmlNode* transform : dsigChildren(transforms, "Transform")) {
    std::string uri;
    if (!getAttribute(transform, "Algorithm", uri)) return kErrXml;
    const C14nAlgorithm* algorithm = findByUri(kC14ns, uri);
    if (uri == kEnveloped && !reference.enveloped) {
      reference.enveloped = true;
    } else if (algorithm && !reference.canonicalized) {
      reference.canonicalized = true;
      readC14nMethod(transform, *algorithm, reference.c14n);
    } else {
      return kErrUnsupported;
    }
  }
  return kOk;
}

int32_t readReference(xmlNode* element, Reference& reference) {
  // The default has to be set before readTransforms, which replaces it when a transform names
  // another mode.
  reference.c14n.mode = XML_C14N_1_0;
  // A missing URI is refused, but an empty one is valid and stands for the whole document.
  if (!getAttribute(element, "URI", reference.uri)) return kErrUnsupported;
  if (int32_t code = readTransforms(element, reference)) return code;
  xmlNode* method = dsigChild(element, "DigestMethod");
  std::string uri;
  if (!method || !getAttribute(method, "Algorithm", uri)) return kErrXml;
  reference.digest = findByUri(kDigests, uri);
  if (!reference.digest) return kErrUnsupported;
  reference.digestValue = dsigChild(element, "DigestValue");
  return reference.digestValue ? kOk : kErrXml;
}

bool hasScheme(const std::string& uri) {
  size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
  return std::all_of(uri.begin(), uri.begin() + static_cast<long>(colon), [](char c) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Compares whole path components, so "/data/refs2/a" is not inside "/data/refs", though a plain
// string prefix test would say so. The folder itself does not count as inside. Both paths must be
// canonical already, since ".." and links are not resolved here.
bool isInside(const std::filesystem::path& base, const std::filesystem::path& candidate) {
  auto [baseEnd, candidateAt] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  return baseEnd == base.end() && candidateAt != candidate.end();
}

// The first reference folder that holds the file. Symbolic links are
// followed only as far as they stay inside the folder.
int32_t resolveReferenceFile(const std::string& uri, const std::vector<std::string>& dirs, std::string& path) {
  if (hasScheme(uri)) return kErrUnsupported;
  // Turns escapes such as "%20" into the characters they stand for before the text is used as a
  // path; the length 0 means the whole string.
  std::unique_ptr<char, XmlFree> decoded(xmlURIUnescapeString(uri.c_str(), 0, nullptr));
  if (!decoded || !*decoded) return kErrFile;
  std::filesystem::path relative(decoded.get());
  // Joining an absolute path to a folder with "/" would drop the folder altogether.
  if (relative.is_absolute()) return kErrFile;
  for (const std::string& dir : dirs) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::canonical(dir, error);
    if (error) continue;
    // canonical() resolves ".." and links and fails when the file does not exist. Under
    // "/data/refs", "a/../b.xml" becomes "/data/refs/b.xml" if folder "a" exists, while "../b.xml"
    // becomes "/data/b.xml" and is passed over. Either way the search goes on with the next
    // folder.
    std::filesystem::path candidate = std::filesystem::canonical(base / relative, error);
    if (error || !isInside(base, candidate)) continue;
    path = candidate.string();
    return kOk;
  }
  return kErrFile;
}

int32_t digestOfReferenceFile(const Reference& reference, const std::vector<std::string>& dirs, Bytes& digest) {
  // The enveloped transform removes the signature from its own document, and a separate file does
  // not contain it.
  if (reference.enveloped) return kErrUnsupported;
  std::string path;
  if (int32_t code = resolveReferenceFile(reference.uri, dirs, path)) return code;
  // Without a C14N transform the file is hashed as it is and need not be XML. With one it is
  // parsed and the whole document is canonicalised, comments included if the algorithm keeps them.
  if (!reference.canonicalized) return digestOfFile(path, reference.digest->md(), digest);
  std::string bytes;
  if (int32_t code = readWholeFile(path, kMaxXmlBytes, bytes)) return code;
  XmlDocPtr doc;
  if (int32_t code = parseXml(bytes, false, doc)) return code;
  std::string canonical;
  if (!canonicalize(doc.get(), nullptr, nullptr, reference.c14n, canonical)) return kErrXml;
  digest = digestOf(reference.digest->md(), canonical);
  return kOk;
}

// Same-document References select their nodes without comments, whatever
// the canonicalisation says.
int32_t digestOfReference(xmlDoc* doc, xmlNode* signature, const Reference& reference,
                          const std::vector<std::string>& dirs, Bytes& digest) {
  // Anything but "" and "#..." names a file. For "" `target` stays null, which canonicalize takes
  // as the whole document.
  if (!reference.uri.empty() && reference.uri[0] != '#') return digestOfReferenceFile(reference, dirs, digest);
  xmlNode* target = nullptr;
  if (!reference.uri.empty()) {
    std::string id = reference.uri.substr(1);
    // Refuses forms such as "#xpointer(/)" rather than searching for an element with that text as
    // its id.
    if (id.rfind("xpointer(", 0) == 0) return kErrUnsupported;
    if (int32_t code = findSingle(doc, [&](xmlNode* node) { return hasId(node, id); }, target)) return code;
  }
  // Works on a copy, because the reference is const and its comment setting must be overridden
  // here.
  Canonicalization c14n = reference.c14n;
  c14n.withComments = false;
  std::string canonical;
  if (!canonicalize(doc, target, reference.enveloped ? signature : nullptr, c14n, canonical)) return kErrXml;
  digest = digestOf(reference.digest->md(), canonical);
  return digest.empty() ? kErrCryptoFailed : kOk;
}

// Replaces the element's former content and frees its child nodes, so no pointer to such a child
// may be kept across the call.
void setText(xmlNode* element, const std::string& text) {
  // Base64 holds no character that needs escaping.
  xmlNodeSetContent(element, reinterpret_cast<const xmlChar*>(text.c_str()));
}

// Joins the text of the element and everything below it; gives an empty string when there is none.
std::string textOf(xmlNode* element) {
  XmlText text(xmlNodeGetContent(element));
  return text ? reinterpret_cast<const char*>(text.get()) : "";
}

// The template, its Signature element and what SignedInfo names.
struct SignatureTemplate {
  // Owns the tree that the node pointers below lead into, so they must not outlive it. `algorithm`
  // points into the static table instead.
  XmlDocPtr doc;
  xmlNode* signature = nullptr;
  xmlNode* signedInfo = nullptr;
  Canonicalization c14n;
  const SignatureAlgorithm* algorithm = nullptr;
  std::vector<xmlNode*> references;
};

int32_t readSignatureMethod(xmlNode* signedInfo, const SignatureAlgorithm*& algorithm) {
  xmlNode* method = dsigChild(signedInfo, "SignatureMethod");
  std::string uri;
  if (!method || !getAttribute(method, "Algorithm", uri)) return kErrXml;
  algorithm = findByUri(kSignatures, uri);
  return algorithm ? kOk : kErrUnsupported;
}

// Reads everything SignedInfo prescribes before any key is looked at, and changes nothing in the
// tree.
int32_t loadTemplate(const XmlTemplate& input, SignatureTemplate& parsed) {
  if (input.signId.empty()) return kErrInvalidArgument;
  if (int32_t code = parseXml(input.xml, !input.fromFile, parsed.doc)) return code;
  // Only the exact spelling "Id" counts here, unlike in hasId, which also takes "ID" and "id".
  auto isOurSignature = [&](xmlNode* node) {
    std::string id;
    return isDsig(node, "Signature") && getAttribute(node, "Id", id) && id == input.signId;
  };
  if (int32_t code = findSingle(parsed.doc.get(), isOurSignature, parsed.signature)) return code;
  parsed.signedInfo = dsigChild(parsed.signature, "SignedInfo");
  // Later steps use the SignatureValue child without checking for null, so its presence has to be
  // settled here.
  if (!parsed.signedInfo || !dsigChild(parsed.signature, "SignatureValue")) return kErrXml;
  if (int32_t code = readCanonicalizationMethod(parsed.signedInfo, parsed.c14n)) return code;
  if (int32_t code = readSignatureMethod(parsed.signedInfo, parsed.algorithm)) return code;
  parsed.references = dsigChildren(parsed.signedInfo, "Reference");
  return parsed.references.empty() ? kErrXml : kOk;
}

// References are digested in document order, so that one may cover an
// earlier one's DigestValue.
int32_t fillReferenceDigests(SignatureTemplate& parsed, const std::vector<std::string>& dirs) {
  for (xmlNode* element : parsed.references) {
    // A new Reference for each element keeps flags and prefixes of one from reaching the next.
    Reference reference;
    Bytes digest;
    if (int32_t code = readReference(element, reference)) return code;
    if (int32_t code = digestOfReference(parsed.doc.get(), parsed.signature, reference, dirs, digest)) return code;
    setText(reference.digestValue, base64Encode(digest));
  }
  return kOk;
}

// Checks form only, without reading the referenced data: each value must decode from Base64 to the
// exact size of its digest, 32 bytes for SHA-256. Since readReference runs as well, unsupported
// algorithms and transforms are refused in this mode too.
int32_t checkGivenDigests(const SignatureTemplate& parsed) {
  for (xmlNode* element : parsed.references) {
    Reference reference;
    Bytes digest;
    if (int32_t code = readReference(element, reference)) return code;
    if (!base64Decode(textOf(reference.digestValue), digest) ||
        digest.size() != static_cast<size_t>(EVP_MD_get_size(reference.digest->md())))
      return kErrInvalidArgument;
  }
  return kOk;
}

// Must run after the DigestValues are in place, because they are part of SignedInfo. The element
// is canonicalised within its document, where namespaces declared on its ancestors are still in
// reach.
int32_t signedInfoDigest(const SignatureTemplate& parsed, Bytes& digest) {
  std::string canonical;
  if (!canonicalize(parsed.doc.get(), parsed.signedInfo, nullptr, parsed.c14n, canonical)) return kErrXml;
  digest = digestOf(parsed.algorithm->digest->md(), canonical);
  return digest.empty() ? kErrCryptoFailed : kOk;
}

struct SigningKey {
  X509Ptr cert;
  EVP_PKEY* key = nullptr;  // owned by cert
};

// An unreadable certificate or a missing `sign` callback is kErrInvalidArgument. A readable key of
// the wrong type, such as an EC certificate for an rsa-sha256 template, is kErrUnsupported.
int32_t loadSigningKey(const XmlSigner& signer, const SignatureAlgorithm& algorithm, SigningKey& loaded) {
  loaded.cert = parseCertificate(signer.certificate);
  loaded.key = loaded.cert ? X509_get0_pubkey(loaded.cert.get()) : nullptr;
  if (!loaded.key || !signer.sign) return kErrInvalidArgument;
  return EVP_PKEY_get_base_id(loaded.key) == algorithm.keyType ? kOk : kErrUnsupported;
}

// A new child is added after the existing ones. `ns` should be the Signature's own namespace, so
// that the child carries the same prefix and dsigChild finds it again.
xmlNode* ensureChild(xmlNode* parent, xmlNs* ns, const char* name) {
  xmlNode* child = dsigChild(parent, name);
  return child ? child : xmlNewChild(parent, ns, BAD_CAST name, nullptr);
}

// Keeps an existing KeyInfo with its other content and overwrites only the first X509Certificate
// in its first X509Data. A new KeyInfo goes right behind SignatureValue, where the XMLDSig schema
// expects it.
int32_t fillKeyInfo(xmlNode* signature, X509* cert) {
  xmlNode* keyInfo = dsigChild(signature, "KeyInfo");
  if (!keyInfo) {
    keyInfo = xmlNewNode(signature->ns, BAD_CAST "KeyInfo");
    if (!keyInfo || !xmlAddNextSibling(dsigChild(signature, "SignatureValue"), keyInfo)) {
      // A node that was not linked into the tree is not freed with the document. xmlFreeNode
      // accepts null, which covers a failed allocation.
      xmlFreeNode(keyInfo);
      return kErrXml;
    }
  }
  xmlNode* x509Data = ensureChild(keyInfo, signature->ns, "X509Data");
  xmlNode* certificate = x509Data ? ensureChild(x509Data, signature->ns, "X509Certificate") : nullptr;
  if (!certificate) return kErrXml;
  setText(certificate, base64Encode(certificateDer(cert)));
  return kOk;
}

int32_t signatureOver(const SignatureTemplate& parsed, const XmlSigner& signer, EVP_PKEY* key, Bytes& signature) {
  Bytes digest;
  if (int32_t code = signedInfoDigest(parsed, digest)) return code;
  const std::string& prefix = parsed.algorithm->digest->digestInfoPrefix;
  Bytes input = digest;
  // RSA signers get the prefix and the digest as one block, 19 + 32 = 51 bytes for SHA-256; EC
  // signers get the digest alone.
  if (parsed.algorithm->keyType == EVP_PKEY_RSA) input.insert(input.begin(), prefix.begin(), prefix.end());
  if (!signer.sign(input, signature)) return kErrCryptoFailed;
  // An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key. An ECDSA one is two
  // numbers, each rounded up to whole bytes: 2 * ((256 + 7) / 8) = 64 for a 256-bit curve and 2 *
  // ((521 + 7) / 8) = 132 for a 521-bit one.
  size_t expected = parsed.algorithm->keyType == EVP_PKEY_RSA ? static_cast<size_t>(EVP_PKEY_get_size(key))
                                                               : 2 * ((static_cast<size_t>(EVP_PKEY_get_bits(key)) + 7) / 8);
  return signature.size() == expected ? kOk : kErrCryptoFailed;
}

// Skips a UTF-8 byte order mark of three bytes first. Texts shorter than the searched five
// characters simply compare unequal.
bool hasDeclaration(const std::string& xml) {
  size_t start = xml.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  return xml.compare(start, 5, "<?xml") == 0;
}

// The output has an XML declaration only if the template text had one.
int32_t saveSigned(const XmlTemplate& input, const SignatureTemplate& parsed, std::string& signedXml) {
  return saveXml(parsed.doc.get(), hasDeclaration(input.xml), signedXml) ? kOk : kErrXml;
}

enum class DigestValues { Compute, Given };

// `signedXml` is not touched until saveSigned, so a failure in an earlier step leaves the caller's
// string as it was.
int32_t signTemplate(const XmlTemplate& input, const XmlSigner& signer, DigestValues digests, std::string& signedXml) {
  // Declared first so that it lives through every libxml2 call below, including the release of the
  // document.
  XmlQuietErrors quiet;
  SignatureTemplate parsed;
  SigningKey signing;
  Bytes signature;
  if (int32_t code = loadTemplate(input, parsed)) return code;
  // Needs the template's algorithm to check the key type, hence after loadTemplate.
  if (int32_t code = loadSigningKey(signer, *parsed.algorithm, signing)) return code;
  // KeyInfo first: a Reference may cover it.
  if (int32_t code = fillKeyInfo(parsed.signature, signing.cert.get())) return code;
  int32_t code = digests == DigestValues::Compute ? fillReferenceDigests(parsed, input.referenceDirs)
                                                  : checkGivenDigests(parsed);
  // SignedInfo is hashed only now, when its DigestValues are final.
  if (code == kOk) code = signatureOver(parsed, signer, signing.key, signature);
  if (code != kOk) return code;
  // SignatureValue lies outside SignedInfo, so writing it does not alter what was just signed.
  setText(dsigChild(parsed.signature, "SignatureValue"), base64Encode(signature));
  return saveSigned(input, parsed, signedXml);
}

}  // namespace

// "a;;b;" gives "a" and "b". Spaces around a name are kept as part of it.
std::vector<std::string> splitReferenceDirs(const std::string& dirs) {
  std::vector<std::string> folders;
  std::istringstream stream(dirs);
  for (std::string folder; std::getline(stream, folder, ';');)
    if (!folder.empty()) folders.push_back(folder);
  return folders;
}

int32_t xmlSignTemplate(const XmlTemplate& input, const XmlSigner& signer, std::string& signedXml) {
  return signTemplate(input, signer, DigestValues::Compute, signedXml);
}

// `referenceDirs` plays no part here, since no referenced file is opened.
int32_t xmlSignTemplateDigest(const XmlTemplate& input, const XmlSigner& signer, std::string& signedXml) {
  return signTemplate(input, signer, DigestValues::Given, signedXml);
}

// The digests are written only into the parsed copy, which is dropped on return. KeyInfo is not
// filled in here, so a Reference that covers it is digested with the KeyInfo the template has.
int32_t xmlCalcTemplateDigest(const XmlTemplate& input, std::string& digest) {
  XmlQuietErrors quiet;
  SignatureTemplate parsed;
  Bytes value;
  if (int32_t code = loadTemplate(input, parsed)) return code;
  if (int32_t code = fillReferenceDigests(parsed, input.referenceDirs)) return code;
  if (int32_t code = signedInfoDigest(parsed, value)) return code;
  digest = base64Encode(value);
  return kOk;
}

// Uses the same size limit as parsing, 32 << 20 = 33554432 bytes.
int32_t readXmlFile(const std::string& path, std::string& xml) { return readWholeFile(path, kMaxXmlBytes, xml); }

// Hands the bytes on as they are, with no change of encoding or line ends here.
int32_t writeXmlFile(const std::string& path, const std::string& xml) {
  return writeWholeFile(path, xml.data(), xml.size());
}

}  // namespace cryptcore
