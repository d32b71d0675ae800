// XML signatures over templates, checked by an independent verifier
// (xmlsec1): RSA and EC keys, inclusive and exclusive C14N with and without
// comments, enveloped and by-Id references and references to files; changed
// payloads fail; the digest members agree with the signed output; hostile
// documents get error codes.
#include "Base64.h"
#include "XmlSignature.h"
#include "support/SoftKey.h"
#include "support/TestEnv.h"
#include "support/XmlCheck.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

using cryptcore::Bytes;
using softkey::KeyType;
using softkey::SoftKey;
using testenv::allMatches;
using testenv::kEnveloped;
using testenv::kExclusive;
using testenv::kInclusive;
using testenv::kSha256;

// The identifiers sit under three different W3C prefixes (xmldsig, xmldsig-more and xmlenc), so
// they are spelled out in full; one common prefix with a hash name appended would not give them.
const std::string kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
const std::string kSha384 = "http://www.w3.org/2001/04/xmldsig-more#sha384";
const std::string kSha512 = "http://www.w3.org/2001/04/xmlenc#sha512";

// One ds:Reference of a template. The transforms are written, and so applied, in vector order.
struct Reference {
  std::string uri;
  std::vector<std::string> transforms;
  std::string digest = kSha256;
  // Empty for templates whose digest the signer computes. For the precomputed-digest member it
  // holds the base64 text of the digest.
  std::string digestValue;
};

// The strings are pasted in without escaping, so a URI or digest value must already be valid
// inside XML, and a URI must already be percent-encoded where that is needed.
std::string referenceXml(const Reference& reference) {
  std::string xml = "<ds:Reference URI=\"" + reference.uri + "\">";
  // The XML Signature schema wants at least one Transform inside Transforms, so with no transforms
  // the whole element is left out.
  if (!reference.transforms.empty()) {
    xml += "<ds:Transforms>";
    for (const std::string& transform : reference.transforms) xml += "<ds:Transform Algorithm=\"" + transform + "\"/>";
    xml += "</ds:Transforms>";
  }
  // An empty digest value gives an opening and a closing tag, not a self-closed element. The "no
  // DigestValue" case searches for exactly that pair, so a change of form here would stop its
  // pattern from matching.
  return xml + "<ds:DigestMethod Algorithm=\"" + reference.digest + "\"/><ds:DigestValue>" + reference.digestValue +
         "</ds:DigestValue></ds:Reference>";
}

// A document with a payload in its own namespace, comments and an escaped
// character, and a Signature template with Id "sig".
std::string makeTemplate(const std::string& c14n, const std::string& signatureMethod,
                         const std::vector<Reference>& references, bool withKeyInfo = true) {
  // Several tests find their target by literal text from here: amount="10", "value &amp; more",
  // Id="data", the xmlns:ds declaration. The unused namespace declaration separates the two
  // methods: inclusive C14N of the Payload alone carries it into the canonical form, exclusive
  // C14N drops it. Changing this text means checking the patterns that match it.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Document xmlns:p=\"urn:example:payload\" xmlns:unused=\"urn:example:unused\">\n"
      "  <!-- a comment before the payload -->\n"
      "  <Payload Id=\"data\"><p:item amount=\"10\">value &amp; more</p:item><!-- inner --></Payload>\n"
      "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\">"
      "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + c14n + "\"/>"
      "<ds:SignatureMethod Algorithm=\"" + signatureMethod + "\"/>";
  // Vector order becomes document order, on which the digest agreement test relies when it puts
  // the extracted values back by index.
  for (const Reference& reference : references) xml += referenceXml(reference);
  xml += "</ds:SignedInfo><ds:SignatureValue/>";
  if (withKeyInfo) xml += "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>";
  return xml + "</ds:Signature>\n</Document>\n";
}

// Takes the bare hash name, such as "sha384", and pastes it to the end of the prefix. RSA with
// SHA-1 is the exception, since its identifier belongs to the older xmldsig namespace; ECDSA with
// SHA-1 is in xmldsig-more like the other hashes, so the EC branch needs no special case.
std::string signatureMethod(KeyType type, const std::string& hash) {
  if (type == KeyType::Rsa)
    return hash == "sha1" ? "http://www.w3.org/2000/09/xmldsig#rsa-sha1" : "http://www.w3.org/2001/04/xmldsig-more#rsa-" + hash;
  return "http://www.w3.org/2001/04/xmldsig-more#ecdsa-" + hash;
}

// Members are built in declaration order, so each folder must stay above the environment variable
// that takes its path. GoogleTest makes a new fixture for each test, so no files carry over from
// one case to the next.
class XmlSignatureTest : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  // Referenced files are the user's documents, in the home folder (for root
  // the only place the file rule accepts).
  testenv::ScopedEnv home{"HOME", dir.path()};
  // The file rule looks up the product's data folder, which is made when
  // missing: it lies apart, so that the home folder holds only the files
  // the cases write.
  testenv::TempDir dataHome;
  testenv::ScopedEnv data{"ULVQUIB_APPDATA_DIR", dataHome.path()};

  // The callback holds the key by reference, so the SoftKey must outlive the signer. The tests
  // keep the key as a local variable and use the signer within the same scope.
  cryptcore::XmlSigner signerFor(const SoftKey& key) const {
    return {key.certPem(), [&key](const Bytes& in, Bytes& out) { return key.sign(in, out); }};
  }

  // xmlsec1 with the key from the certificate alone, run in the document's
  // folder, where it looks for referenced files; the Id attributes of Payload
  // elements are declared so that "#data" resolves.
  bool verifies(const std::string& signedXml, const SoftKey& key, const std::string& name = "signed.xml") const {
    return testenv::xmlsecVerifies(signedXml, key.certPath(), dir / name);
  }
};

// One row of the parameter table. The digest is a full algorithm identifier for the reference,
// while the hash is the bare name that signatureMethod() completes; the two are independent and
// may differ.
struct Combination {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  KeyType key;
  std::string c14n;
  std::string referenceUri;
  std::string digest;
  std::string hash;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Combination. Without it a failing case would be printed as raw bytes.
void PrintTo(const Combination& combination, std::ostream* out) { *out << combination.name; }

class XmlSignatureCombinations : public XmlSignatureTest, public ::testing::WithParamInterface<Combination> {};

TEST_P(XmlSignatureCombinations, SignedOutputVerifiesAndChangesBreakIt) {
  const Combination& c = GetParam();
  SoftKey key(c.key, dir.path());
  // The digest value stays empty because xmlSignTemplate fills it in.
  Reference reference{c.referenceUri, {}, c.digest, ""};
  // An empty URI means the whole document, which contains the signature itself; without the
  // enveloped transform, writing the signature would change the data it covers. "#data" selects
  // only the Payload, which lies outside the Signature. The enveloped transform has to come before
  // the C14N one, because it works on nodes and canonicalization turns them into bytes.
  if (c.referenceUri.empty()) reference.transforms.push_back(kEnveloped);
  reference.transforms.push_back(c.c14n);
  // The same C14N method serves twice: for SignedInfo and as the last transform of the reference.
  cryptcore::XmlTemplate input{makeTemplate(c.c14n, signatureMethod(c.key, c.hash), {reference}), false, "sig", {}};

  std::string signedXml;
  ASSERT_EQ(cryptcore::xmlSignTemplate(input, signerFor(key), signedXml), cryptcore::kOk);
  EXPECT_TRUE(verifies(signedXml, key)) << signedXml;

  // The amount lies inside the Payload, which both "" and "#data" cover, so this one edit must
  // break every combination. If the pattern stopped matching, the unchanged text would still
  // verify; the assertion below reports that directly instead of letting it look like a signing
  // problem.
  std::string changed = std::regex_replace(signedXml, std::regex("amount=\"10\""), "amount=\"11\"");
  ASSERT_NE(changed, signedXml);
  EXPECT_FALSE(verifies(changed, key, "changed.xml"));
}

// Rows such as RsaInclusiveById pair a SHA-512 digest with a sha384 signature, so mixing up the
// two hashes would fail there. The comment-keeping variants are formed differently: the exclusive
// identifier already ends in "#" and takes "WithComments" alone, while the inclusive one needs
// "#WithComments".
INSTANTIATE_TEST_SUITE_P(
    KeysMethodsAndReferences, XmlSignatureCombinations,
    ::testing::Values(Combination{"RsaInclusiveEnveloped", KeyType::Rsa, kInclusive, "", kSha256, "sha256"},
                      Combination{"RsaExclusiveEnveloped", KeyType::Rsa, kExclusive, "", kSha1, "sha1"},
                      Combination{"RsaInclusiveById", KeyType::Rsa, kInclusive, "#data", kSha512, "sha384"},
                      Combination{"RsaExclusiveCommentsById", KeyType::Rsa, kExclusive + "WithComments", "#data", kSha384, "sha512"},
                      Combination{"RsaInclusiveCommentsEnveloped", KeyType::Rsa, kInclusive + "#WithComments", "", kSha256, "sha256"},
                      Combination{"EcInclusiveEnveloped", KeyType::Ec, kInclusive, "", kSha256, "sha256"},
                      Combination{"EcExclusiveEnveloped", KeyType::Ec, kExclusive, "", kSha384, "sha384"},
                      Combination{"EcInclusiveById", KeyType::Ec, kInclusive, "#data", kSha1, "sha512"},
                      Combination{"EcExclusiveById", KeyType::Ec, kExclusive, "#data", kSha512, "sha1"}),
    [](const ::testing::TestParamInfo<Combination>& info) { return std::string(info.param.name); });

// The two references differ in URI, transforms and digest, so each must be processed with its own
// settings and not with those of its neighbour.
TEST_F(XmlSignatureTest, SeveralReferencesAndAMissingKeyInfo) {
  SoftKey key(KeyType::Ec, dir.path());
  cryptcore::XmlTemplate input{
      makeTemplate(kExclusive, signatureMethod(KeyType::Ec, "sha256"),
                   {{"", {kEnveloped, kExclusive}, kSha256, ""}, {"#data", {kInclusive}, kSha1, ""}}, false),
      false, "sig", {}};
  std::string signedXml;
  ASSERT_EQ(cryptcore::xmlSignTemplate(input, signerFor(key), signedXml), cryptcore::kOk);
  EXPECT_TRUE(verifies(signedXml, key)) << signedXml;
  // The template was made without KeyInfo, so these elements can only come from the signer.
  // Verification alone would not show it, because xmlsec1 is given the certificate separately.
  EXPECT_NE(signedXml.find("<ds:KeyInfo><ds:X509Data><ds:X509Certificate>"), std::string::npos);
}

TEST_F(XmlSignatureTest, DigestMembersAgreeWithTheSignedOutput) {
  SoftKey key(KeyType::Rsa, dir.path());
  const std::string xml = makeTemplate(kInclusive, signatureMethod(KeyType::Rsa, "sha256"),
                                       {{"", {kEnveloped}, kSha256, ""}, {"#data", {kExclusive}, kSha512, ""}});
  std::string digest;
  // The result is base64 text of the digest over SignedInfo, not over the document; it is decoded
  // below before comparing.
  ASSERT_EQ(cryptcore::xmlCalcTemplateDigest({xml, false, "sig", {}}, digest), cryptcore::kOk);

  Bytes signedInput;
  // Keeps the bytes handed over for signing and then signs as usual, so the output is a real
  // signature. It is used again for the precomputed-digest call further down, which overwrites
  // signedInput; the comparison must therefore come before that call.
  cryptcore::XmlSigner recording{key.certPem(), [&](const Bytes& in, Bytes& out) {
                                   signedInput = in;
                                   return key.sign(in, out);
                                 }};
  std::string signedXml;
  ASSERT_EQ(cryptcore::xmlSignTemplate({xml, false, "sig", {}}, recording, signedXml), cryptcore::kOk);
  Bytes expected;
  ASSERT_TRUE(cryptcore::base64Decode(digest, expected));
  // Guards the iterator arithmetic below: with a shorter input, end minus size would point before
  // the beginning.
  ASSERT_GE(signedInput.size(), expected.size());
  // Only the tail is compared. An RSA signature input may carry an algorithm prefix in front of
  // the hash, as a PKCS#1 DigestInfo does, and the 32 bytes of SHA-256 come last either way.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), signedInput.end() - static_cast<long>(expected.size())));

  // The same DigestValues given to the precomputed-digest member sign the same SignedInfo.
  std::vector<std::string> values = allMatches(signedXml, "<ds:DigestValue>([^<]*)</ds:DigestValue>");
  // One value for each reference, in document order. The indexing below would read out of range if
  // the pattern found fewer.
  ASSERT_EQ(values.size(), 2u);
  const std::string given = makeTemplate(kInclusive, signatureMethod(KeyType::Rsa, "sha256"),
                                         {{"", {kEnveloped}, kSha256, values[0]}, {"#data", {kExclusive}, kSha512, values[1]}});
  std::string signedGiven;
  ASSERT_EQ(cryptcore::xmlSignTemplateDigest({given, false, "sig", {}}, recording, signedGiven), cryptcore::kOk);
  // Whole documents can be compared because RSA signing with the rsa-sha256 method is
  // deterministic. The same check with an EC key would normally fail, since ECDSA signatures
  // contain a random part.
  EXPECT_EQ(signedGiven, signedXml);
  EXPECT_TRUE(verifies(signedGiven, key));
}

TEST_F(XmlSignatureTest, GivenDigestValuesAreTakenAsTheyStand) {
  SoftKey key(KeyType::Rsa, dir.path());
  // Thirty-two bytes is the right length for SHA-256, so the value passes as a digest although it
  // has nothing to do with the document.
  const std::string sha256OfOther = cryptcore::base64Encode(Bytes(32, 7));
  auto withDigest = [](const std::string& value) {
    return makeTemplate(kInclusive, signatureMethod(KeyType::Rsa, "sha256"), {{"", {kEnveloped}, kSha256, value}});
  };
  std::string signedXml;
  ASSERT_EQ(cryptcore::xmlSignTemplateDigest({withDigest(sha256OfOther), false, "sig", {}}, signerFor(key), signedXml),
            cryptcore::kOk);
  EXPECT_NE(signedXml.find(sha256OfOther), std::string::npos);
  EXPECT_FALSE(verifies(signedXml, key));  // the digest is not the document's
  // The three bad values fail in different ways: nothing at all, text that is not base64, and
  // proper base64 of 20 bytes, which is the length of SHA-1 and not of the declared SHA-256.
  for (const std::string& bad : {std::string(), std::string("not base64"), cryptcore::base64Encode(Bytes(20, 7))})
    EXPECT_EQ(cryptcore::xmlSignTemplateDigest({withDigest(bad), false, "sig", {}}, signerFor(key), signedXml),
              cryptcore::kErrInvalidArgument)
        << bad;
}

TEST_F(XmlSignatureTest, FileReferencesResolveOnlyInsideTheReferenceFolders) {
  SoftKey key(KeyType::Rsa, dir.path());
  std::filesystem::create_directories(dir / "refs/sub");
  std::filesystem::create_directories(dir / "other");
  // The explicit length of 12 (6 + 1 + 4 + 1) keeps the bytes after the embedded zero; without it
  // the string would end at "binary". The space in the file name makes the URI need
  // percent-encoding.
  testenv::writeFile(dir / "refs/sub/attachment file.bin", std::string("binary\0data\xff", 12));
  // The attributes are out of order and in single quotes, so the canonical form differs from the
  // file's bytes: canonicalization puts a before b and uses double quotes. The comment stays only
  // under the WithComments variant.
  testenv::writeFile(dir / "other/part.xml", "<part b='2' a='1'><!-- kept --></part>");
  testenv::writeFile(dir / "secret.txt", "outside");
  // The link itself lies inside a reference folder but its target does not, so a check of the
  // unresolved path alone would let it through.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "refs/link.txt");
  // The leading and trailing semicolons would give empty entries; they must be dropped, which
  // leaves two folders.
  const std::vector<std::string> dirs = cryptcore::splitReferenceDirs(";" + (dir / "refs") + ";" + (dir / "other") + ";");
  ASSERT_EQ(dirs.size(), 2u);

  auto withReference = [](const Reference& reference) {
    return makeTemplate(kInclusive, signatureMethod(KeyType::Rsa, "sha256"), {{"", {kEnveloped}, kSha256, ""}, reference});
  };
  std::string signedXml;
  // The URI is percent-decoded and then looked up in the reference folders. It has no transforms,
  // so the digest is over the file's raw bytes.
  const std::string xml = withReference({"sub/attachment%20file.bin", {}, kSha256, ""});
  ASSERT_EQ(cryptcore::xmlSignTemplate({xml, false, "sig", dirs}, signerFor(key), signedXml), cryptcore::kOk);
  // xmlsec1 resolves the file next to the signed document.
  EXPECT_TRUE(verifies(signedXml, key, "refs/signed.xml"));
  // The signed document stays as it was and only the file changes, so the failure shows that the
  // signature really covers the file's content.
  testenv::writeFile(dir / "refs/sub/attachment file.bin", "changed");
  EXPECT_FALSE(verifies(signedXml, key, "refs/signed.xml"));

  // This file exists only in the second folder, so the lookup has to go on after finding nothing
  // in refs.
  const std::string canonical = withReference({"part.xml", {kInclusive + "#WithComments"}, kSha256, ""});
  ASSERT_EQ(cryptcore::xmlSignTemplate({canonical, false, "sig", dirs}, signerFor(key), signedXml), cryptcore::kOk);
  EXPECT_TRUE(verifies(signedXml, key, "other/signed.xml"));

  // The secret file exists and lies in the home folder, so the refusals that name it come from the
  // limit to the reference folders, not from a missing file. "%2e%2e" decodes to "..", which means
  // the check must follow the decoding. "sub" exists but is a folder. A URI with a scheme gets a
  // different code, because it is not a relative file reference at all.
  const struct {
    std::string uri;
    int32_t code;
  } refused[] = {{"../secret.txt", cryptcore::kErrFile},    {"link.txt", cryptcore::kErrFile},
                 {"%2e%2e/secret.txt", cryptcore::kErrFile}, {(dir / "secret.txt"), cryptcore::kErrFile},
                 {"missing.bin", cryptcore::kErrFile},       {"sub", cryptcore::kErrFile},
                 {"file:///etc/passwd", cryptcore::kErrUnsupported}};
  for (const auto& entry : refused) {
    EXPECT_EQ(cryptcore::xmlSignTemplate({withReference({entry.uri, {}, kSha256, ""}), false, "sig", dirs}, signerFor(key),
                                         signedXml),
              entry.code)
        << entry.uri;
  }
  // Reference folders keep to the rule of every file member: a hidden folder
  // gives nothing, even when named as a reference folder.
  std::filesystem::create_directories(dir / ".refs");
  testenv::writeFile(dir / ".refs/a.bin", "hidden");
  EXPECT_EQ(cryptcore::xmlSignTemplate({withReference({"a.bin", {}, kSha256, ""}), false, "sig", {dir / ".refs"}},
                                       signerFor(key), signedXml),
            cryptcore::kErrFile);
}

// A page's text is UTF-8 whatever its declaration says; a file's bytes are
// read in their declared encoding. The signed output is UTF-8 either way.
TEST_F(XmlSignatureTest, EncodingsOfTextsAndFiles) {
  SoftKey key(KeyType::Rsa, dir.path());
  // The literal is split before the last letter because "e" is a hexadecimal digit and would
  // otherwise be read as part of the \x9F escape. The replaced text lies in the Payload, so the
  // signature covers it.
  const std::string utf8 = std::regex_replace(
      makeTemplate(kInclusive, signatureMethod(KeyType::Rsa, "sha256"), {{"#data", {kInclusive}, kSha256, ""}}),
      std::regex("value &amp; more"), "Gr\xC3\xBC\xC3\x9F""e");
  // Only the declaration changes here; the bytes remain UTF-8 and so contradict it. Reading them
  // as declared would turn each two-byte letter into two wrong characters.
  const std::string declaredLatin1 = std::regex_replace(utf8, std::regex("UTF-8"), "ISO-8859-1");
  // Here the bytes agree with the declaration: each of the two special letters becomes a single
  // byte, FC and DF.
  const std::string latin1Bytes = std::regex_replace(declaredLatin1, std::regex("Gr\xC3\xBC\xC3\x9F""e"), "Gr\xFC\xDF""e");
  // The second member tells the two kinds of input apart: false for text, true for bytes read from
  // a file. Both inputs must lead to the same UTF-8 letters in the output.
  for (const cryptcore::XmlTemplate& input : {cryptcore::XmlTemplate{declaredLatin1, false, "sig", {}},
                                              cryptcore::XmlTemplate{latin1Bytes, true, "sig", {}}}) {
    std::string signedXml;
    ASSERT_EQ(cryptcore::xmlSignTemplate(input, signerFor(key), signedXml), cryptcore::kOk);
    EXPECT_NE(signedXml.find("encoding=\"UTF-8\""), std::string::npos);
    EXPECT_NE(signedXml.find("Gr\xC3\xBC\xC3\x9F""e"), std::string::npos) << signedXml;
    EXPECT_TRUE(verifies(signedXml, key));
  }
}

TEST_F(XmlSignatureTest, FilesInAndOut) {
  SoftKey key(KeyType::Ec, dir.path());
  const std::string xml = makeTemplate(kInclusive, signatureMethod(KeyType::Ec, "sha256"), {{"", {kEnveloped}, kSha256, ""}});
  testenv::writeFile(dir / "template.xml", xml);
  std::string read;
  ASSERT_EQ(cryptcore::readXmlFile(dir / "template.xml", read), cryptcore::kOk);
  std::string signedXml;
  // The flag is true because the content came from a file, so its own encoding declaration counts.
  ASSERT_EQ(cryptcore::xmlSignTemplate({read, true, "sig", {}}, signerFor(key), signedXml), cryptcore::kOk);
  ASSERT_EQ(cryptcore::writeXmlFile(dir / "out.xml", signedXml), cryptcore::kOk);
  EXPECT_EQ(testenv::readFile(dir / "out.xml"), signedXml);
  EXPECT_EQ(cryptcore::readXmlFile(dir / "missing.xml", read), cryptcore::kErrFile);
  // A path that exists but is a folder must give an error code too, not an empty document.
  EXPECT_EQ(cryptcore::readXmlFile(dir.path(), read), cryptcore::kErrFile);
  // Missing parent folders are an error; the write does not create them.
  EXPECT_EQ(cryptcore::writeXmlFile(dir / "no/such/folder/out.xml", signedXml), cryptcore::kErrFile);
  // The count depends on everything this test puts into the folder, so another file written above
  // must be added to it.
  EXPECT_EQ(testenv::listFiles(dir.path()).size(), 4u);  // key, cert, template, out: no temporary left behind
}

TEST_F(XmlSignatureTest, TemplateAndKeyProblemsGiveTheirCodes) {
  SoftKey rsa(KeyType::Rsa, dir.path(), "rsa");
  const std::string good = makeTemplate(kInclusive, signatureMethod(KeyType::Rsa, "sha256"), {{"", {kEnveloped}, kSha256, ""}});
  // The first argument is a regular expression and each match is replaced. A pattern that matches
  // nothing returns the good template unchanged, so when makeTemplate changes, these patterns must
  // follow.
  auto replaced = [&](const std::string& from, const std::string& to) {
    return std::regex_replace(good, std::regex(from), to);
  };
  // Each row spoils the good template in one respect. Algorithms that are not handled, or do not
  // fit the key, give the unsupported code; missing elements and references that match no element
  // or several give the XML code. An Id found twice must be refused because signer and verifier
  // could pick different elements. Rebinding the ds prefix keeps the element names but takes them
  // out of the signature namespace.
  const struct {
    const char* what;
    std::string xml;
    std::string signId;
    int32_t code;
  } cases[] = {
      {"empty Id", good, "", cryptcore::kErrInvalidArgument},
      {"unknown digest", replaced("xmlenc#sha256", "xmldsig-more#md5"), "sig", cryptcore::kErrUnsupported},
      {"unknown c14n", replaced("REC-xml-c14n-20010315", "REC-xml-c14n11"), "sig", cryptcore::kErrUnsupported},
      {"XPath transform", replaced("xmldsig#enveloped-signature", "TR/1999/REC-xpath-19991116"), "sig",
       cryptcore::kErrUnsupported},
      {"EC method, RSA key", replaced("xmldsig-more#rsa-sha256", "xmldsig-more#ecdsa-sha256"), "sig",
       cryptcore::kErrUnsupported},
      {"no SignatureValue", replaced("<ds:SignatureValue/>", ""), "sig", cryptcore::kErrXml},
      {"no DigestValue", replaced("<ds:DigestValue></ds:DigestValue>", ""), "sig", cryptcore::kErrXml},
      {"Signature outside the dsig namespace", replaced("xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"", "xmlns:ds=\"urn:x\""),
       "sig", cryptcore::kErrXml},
      {"reference to an unknown Id", replaced("URI=\"\"", "URI=\"#nowhere\""), "sig", cryptcore::kErrXml},
      {"two elements with the referenced Id",
       std::regex_replace(replaced("<Payload Id=\"data\">", "<Payload Id=\"data\"/><Payload Id=\"data\">"),
                          std::regex("URI=\"\""), "URI=\"#data\""),
       "sig", cryptcore::kErrXml},
  };
  std::string out;
  for (const auto& c : cases)
    EXPECT_EQ(cryptcore::xmlSignTemplate({c.xml, false, c.signId, {}}, signerFor(rsa), out), c.code) << c.what;

  cryptcore::XmlSigner refusing{rsa.certPem(), [](const Bytes&, Bytes&) { return false; }};
  // This callback reports success but returns 10 bytes, while an RSA signature is as long as the
  // key's modulus. The result must therefore be checked as well as the return value.
  cryptcore::XmlSigner shortSignature{rsa.certPem(), [](const Bytes&, Bytes& out) {
                                        out.assign(10, 1);
                                        return true;
                                      }};
  // The signing callback works here, so only the certificate text can cause the error, and it
  // counts as a bad argument and not as a failed signature.
  cryptcore::XmlSigner badCertificate{"not a certificate", signerFor(rsa).sign};
  EXPECT_EQ(cryptcore::xmlSignTemplate({good, false, "sig", {}}, refusing, out), cryptcore::kErrCryptoFailed);
  EXPECT_EQ(cryptcore::xmlSignTemplate({good, false, "sig", {}}, shortSignature, out), cryptcore::kErrCryptoFailed);
  EXPECT_EQ(cryptcore::xmlSignTemplate({good, false, "sig", {}}, badCertificate, out), cryptcore::kErrInvalidArgument);
}

TEST_F(XmlSignatureTest, HostileDocumentsGetErrorCodes) {
  // The file really exists, so the error expected for the external entity cannot be explained by a
  // missing target.
  testenv::writeFile(dir / "local.txt", "LOCAL-FILE-CONTENT");
  // A complete template in itself, so the rows that contain it unchanged fail because of what
  // surrounds it. The external parameter entity row shows that it signs.
  const std::string signature =
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"" + kInclusive + "\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform Algorithm=\"" + kEnveloped + "\"/></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"" + kSha256 + "\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo>"
      "<ds:SignatureValue/></ds:Signature>";
  // Each entity refers ten times to the one before it, so l1 is 10 copies of "lol" and l12 is
  // 10^12 copies, about 3 * 10^12 characters from a document of a few kilobytes. The DTD is left
  // open here, and each variant below closes it.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 12; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      // For i = 1 this gives "&l0;" ten times, which ties the chain to the plain text in l0.
      for (int j = 0; j < 10; ++j) refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  const std::string laughsInAttribute = laughs + "]><r a=\"&l12;\">" + signature + "</r>";
  // l2 expands to only 100 copies, 300 characters, so this row shows that an entity in an
  // attribute is refused even when its size is harmless.
  const std::string fewLaughsInAttribute = laughs + "]><r a=\"&l2;\">" + signature + "</r>";
  // This appends to laughs itself, so it must come after the two attribute variants, which copy
  // the still open DTD.
  laughs += "]><r>&l12;" + signature + "</r>";
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + (dir / "local.txt") +
                               "\">]><r>&x;" + signature + "</r>";
  // The parameter entity is used only inside the DTD and the body refers to no entity, so the
  // content to sign is complete without it.
  const std::string parameterEntity = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" +
                                      (dir / "local.txt") + "\"> %p;]><r>" + signature + "</r>";
  std::string huge = "<r>" + signature + "<big>";
  // 50 << 20 is 52,428,800 characters in a single text node. The document is otherwise well-formed
  // with a complete template, so its size is the reason for the refusal.
  huge.append(50u << 20, 'a');
  huge += "</big></r>";

  const struct {
    const char* what;
    std::string xml;
    int32_t code;
  } cases[] = {
      {"billion laughs", laughs, cryptcore::kErrXml},
      {"billion laughs in an attribute", laughsInAttribute, cryptcore::kErrXml},
      {"entity in an attribute", fewLaughsInAttribute, cryptcore::kErrXml},
      {"external entity to a local file", external, cryptcore::kErrXml},
      // An external DTD part is never loaded, so the document signs without it.
      {"external parameter entity", parameterEntity, cryptcore::kOk},
      {"empty", "", cryptcore::kErrXml},
      {"no root", "<?xml version=\"1.0\"?><!-- only a comment -->", cryptcore::kErrXml},
      {"not well-formed", "<r>" + signature, cryptcore::kErrXml},
      {"wrong Id", "<r>" + std::regex_replace(signature, std::regex("Id=\"sig\""), "Id=\"other\"") + "</r>", cryptcore::kErrXml},
      {"two Signatures with the Id", "<r>" + signature + signature + "</r>", cryptcore::kErrXml},
      {"50 MB", huge, cryptcore::kErrXml},
  };
  SoftKey key(KeyType::Rsa, dir.path());
  std::string out;
  for (const auto& c : cases) {
    EXPECT_EQ(cryptcore::xmlSignTemplate({c.xml, false, "sig", {}}, signerFor(key), out), c.code) << c.what;
    // Computing the digest has to process the same document as signing does, so both members must
    // return the same code for each row, including success for the parameter entity.
    EXPECT_EQ(cryptcore::xmlCalcTemplateDigest({c.xml, false, "sig", {}}, out), c.code) << c.what;
    EXPECT_EQ(out.find("LOCAL-FILE-CONTENT"), std::string::npos) << c.what;
  }
}

}  // namespace
