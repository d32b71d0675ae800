// The signing component's envelopes, RSA encryption and XML signatures on
// SoftHSM2 tokens, each checked the other way by an independent tool:
// openssl opens what the component encrypts and the component opens what
// openssl encrypts; xmlsec1 verifies every signed XML against the token's
// certificate.
#include "support/TokenSuite.h"
#include "support/XmlCheck.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace testenv;

namespace {

const std::string kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const std::string kEcdsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";

// A document with a payload, and a Signature template with Id "sig" over one
// Reference ("" with the enveloped transform, or "#data") and optionally a
// second one to a file.
std::string makeTemplate(const std::string& c14n, const std::string& method, const std::string& uri,
                         const std::vector<std::string>& digestValues = {"", ""}, const std::string& fileUri = "") {
  auto reference = [&](const std::string& target, const std::string& value) {
    std::string transforms = target.empty() ? "<ds:Transform Algorithm=\"" + kEnveloped + "\"/>" : "";
    if (target.empty() || target[0] == '#') transforms += "<ds:Transform Algorithm=\"" + c14n + "\"/>";
    return "<ds:Reference URI=\"" + target + "\"><ds:Transforms>" + transforms + "</ds:Transforms>" +
           "<ds:DigestMethod Algorithm=\"" + kSha256 + "\"/><ds:DigestValue>" + value + "</ds:DigestValue></ds:Reference>";
  };
  std::string references = reference(uri, digestValues[0]);
  if (!fileUri.empty()) references += reference(fileUri, digestValues[1]);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Document xmlns:p=\"urn:example:payload\" xmlns:unused=\"urn:example:unused\">\n"
         "  <!-- before the payload -->\n"
         "  <Payload Id=\"data\"><p:item amount=\"10\">Hợp đồng &amp; more</p:item></Payload>\n"
         "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"" + c14n + "\"/><ds:SignatureMethod Algorithm=\"" + method + "\"/>" +
         references + "</ds:SignedInfo><ds:SignatureValue/></ds:Signature>\n</Document>\n";
}

std::string derInteger(std::string value) {
  value.erase(0, value.find_first_not_of('\0'));
  if (value.empty() || (static_cast<unsigned char>(value[0]) & 0x80)) value.insert(value.begin(), '\0');
  return std::string("\x02", 1) + static_cast<char>(value.size()) + value;
}

// The DER form that openssl verifies of an XML ECDSA value r‖s.
std::string ecdsaDer(const std::string& rs) {
  const std::string body = derInteger(rs.substr(0, rs.size() / 2)) + derInteger(rs.substr(rs.size() / 2));
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

class ComponentCryptoTest : public ComponentSuite {
 protected:
  static Bstr in(const std::string& text) { return Bstr(text); }
  static LONG in(LONG number) { return number; }

  // A member with a text result, with the arguments in the member's order.
  template <typename... Params, typename... Args>
  std::string text(HRESULT (IULVZKQUIBCryptQVX::*member)(Params...), const Args&... args) {
    BSTR out = nullptr;
    EXPECT_EQ((component.get()->*member)(in(args)..., &out), S_OK);
    return takeText(out);
  }
  template <typename... Params, typename... Args>
  LONG number(HRESULT (IULVZKQUIBCryptQVX::*member)(Params...), const Args&... args) {
    LONG out = -1;
    EXPECT_EQ((component.get()->*member)(in(args)..., &out), S_OK);
    return out;
  }
  std::string base64Of(const std::string& path) {
    std::string b64;
    runCommand("base64 -w0 '" + path + "'", &b64);
    return b64;
  }
  std::string publicKeyOf(const std::string& pemName) {
    runCommand("openssl x509 -in '" + file(pemName) + "' -pubkey -noout > '" + file("pub.pem") + "'");
    return file("pub.pem");
  }

  // xmlsec1 with the key of the certificate alone, run in the document's
  // folder, where it resolves references to files.
  bool xmlVerifies(const std::string& signedXml, const std::string& pemName, const std::string& name = "signed.xml") {
    return xmlsecVerifies(signedXml, file(pemName), file(name));
  }

};

using C = IULVZKQUIBCryptQVX;

// ---- Envelopes and RSA -----------------------------------------------------------------

TEST_F(ComponentCryptoTest, EnvelopesOpenBothWaysBetweenTheComponentAndOpenssl) {
  useToken("A");
  const std::string data = "Hợp đồng bí mật";
  const std::string envelope = text(&C::QUIB_EncryptByCert, certificateB64("rsa.pem"), data, 0);
  ASSERT_FALSE(envelope.empty()) << lastError();
  const std::string der = writeDecoded("envelope.der", envelope);
  std::string opened, printed;
  ASSERT_EQ(runCommand("openssl cms -decrypt -binary -inform DER -in '" + der + "' -inkey '" + file("rsa.key") +
                           "' -recip '" + file("rsa.pem") + "'",
                       &opened),
            0);
  EXPECT_EQ(opened, data);
  runCommand("openssl cms -cmsout -print -inform DER -in '" + der + "'", &printed);
  EXPECT_NE(printed.find("aes-256-cbc"), std::string::npos);

  // openssl's envelope of bytes that are no text opens to the same bytes in a file.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  writeFile(file("plain.bin"), binary);
  ASSERT_EQ(runCommand("openssl cms -encrypt -binary -aes256 -outform DER -in '" + file("plain.bin") + "' -out '" +
                       file("theirs.der") + "' '" + file("rsa.pem") + "'"),
            0);
  const std::string theirs = base64Of(file("theirs.der"));
  writeFile(file("text.txt"), data);
  ASSERT_EQ(runCommand("openssl cms -encrypt -binary -aes256 -outform DER -in '" + file("text.txt") + "' -out '" +
                       file("text.der") + "' '" + file("rsa.pem") + "'"),
            0);

  // Without a login the key is out of reach; the PIN member logs in, and the
  // others then use that login.
  EXPECT_EQ(text(&C::QUIB_Decrypt, base64Of(file("text.der")), 0, 0), "");
  EXPECT_EQ(lastError(), 62013);
  EXPECT_EQ(text(&C::QUIB_DecryptEx, std::string(kUserPin), base64Of(file("text.der")), 0, 0), data);
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(text(&C::QUIB_Decrypt, envelope, 0, 0), data);
  EXPECT_EQ(number(&C::QUIB_Decrypt2File, theirs, file("out.bin"), 0, 0), 0);
  EXPECT_EQ(readFile(file("out.bin")), binary);
}

TEST_F(ComponentCryptoTest, EnvelopesThatCannotBeOpenedGiveTheirCodes) {
  useToken("A");
  ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout '" + file("other.key") +
                       "' -out '" + file("other.pem") + "'"),
            0);
  const std::string toOther = text(&C::QUIB_EncryptByCert, certificateB64("other.pem"), std::string("x"), 0);
  const std::string good = text(&C::QUIB_EncryptByCert, certificateB64("rsa.pem"), std::string("x"), 0);
  ASSERT_FALSE(toOther.empty());
  const struct {
    const char* what;
    std::string envelope;
    LONG code;
  } cases[] = {
      {"another recipient", toOther, 62002},
      {"not Base64", "not base64!", 62005},
      {"not an envelope", certificateB64("rsa.pem"), 62005},
      {"empty", "", 62005},
      {"cut short", good.substr(0, good.size() / 2 / 4 * 4), 62005},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(&C::QUIB_DecryptEx, std::string(kUserPin), c.envelope, 0, 0), "") << c.what;
    EXPECT_EQ(lastError(), c.code) << c.what;
  }
  EXPECT_EQ(number(&C::QUIB_Decrypt2File, good, std::string(""), 0, 0), 62005);
  EXPECT_EQ(number(&C::QUIB_Decrypt2File, good, file("no/such/folder/out.bin"), 0, 0), 62007);
  EXPECT_EQ(number(&C::QUIB_Decrypt2File, toOther, file("out.bin"), 0, 0), 62002);
  EXPECT_FALSE(std::filesystem::exists(file("out.bin")));
  EXPECT_EQ(text(&C::QUIB_EncryptByCert, std::string("AAAA"), std::string("x"), 0), "");
  EXPECT_EQ(lastError(), 62005);

  // Token B holds no RSA key.
  useToken("B");
  EXPECT_EQ(text(&C::QUIB_DecryptEx, std::string(kUserPin), good, 0, 0), "");
  EXPECT_EQ(lastError(), 62002);
}

TEST_F(ComponentCryptoTest, RsaEncryptionAgreesWithOpensslPkeyutl) {
  useToken("A");
  const std::string data = "Mã PIN: không";
  const std::string ours = text(&C::QUIB_RSAEncryptByCert, certificateB64("rsa.pem"), data, 0);
  ASSERT_FALSE(ours.empty()) << lastError();
  std::string opened;
  ASSERT_EQ(runCommand("openssl pkeyutl -decrypt -inkey '" + file("rsa.key") +
                           "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + writeDecoded("ours.bin", ours) + "'",
                       &opened),
            0);
  EXPECT_EQ(opened, data);
  EXPECT_EQ(text(&C::QUIB_RSADecrypt, ours, std::string(kUserPin), 0), data);

  writeFile(file("data.txt"), data);
  ASSERT_EQ(runCommand("openssl pkeyutl -encrypt -certin -inkey '" + file("rsa.pem") +
                       "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + file("data.txt") + "' -out '" + file("theirs.bin") + "'"),
            0);
  const std::string theirs = base64Of(file("theirs.bin"));
  EXPECT_EQ(text(&C::QUIB_RSADecrypt, theirs, std::string(kUserPin), 0), data);
  EXPECT_EQ(text(&C::QUIB_RSADecrypt, theirs, std::string(kUserPin), 1), base64Of(file("data.txt")));

  // The longest text PKCS#1 v1.5 carries under a 2048-bit key is 245 bytes.
  EXPECT_FALSE(text(&C::QUIB_RSAEncryptByCert, certificateB64("rsa.pem"), std::string(245, 'a'), 0).empty());
  EXPECT_EQ(text(&C::QUIB_RSAEncryptByCert, certificateB64("rsa.pem"), std::string(246, 'a'), 0), "");
  EXPECT_EQ(lastError(), 62005);
  std::string noPadding;  // 256 bytes of 1: no PKCS#1 v1.5 block
  for (int i = 0; i < 85; ++i) noPadding += "AQEB";
  noPadding += "AQ==";
  EXPECT_EQ(text(&C::QUIB_RSADecrypt, noPadding, std::string(kUserPin), 0), "");
  EXPECT_EQ(lastError(), 62006);
  EXPECT_EQ(text(&C::QUIB_RSADecrypt, std::string("not base64!"), std::string(kUserPin), 0), "");
  EXPECT_EQ(lastError(), 62005);
  EXPECT_EQ(text(&C::QUIB_RSADecrypt, theirs, std::string("731904"), 0), "");
  EXPECT_EQ(lastError(), 62003);
}

// ---- XML signatures -----------------------------------------------------------------------

struct XmlCase {
  const char* name;
  const char* token;
  const char* pem;
  std::string method;
  std::string c14n;
  std::string uri;
};

void PrintTo(const XmlCase& c, std::ostream* out) { *out << c.name; }

class XmlMembers : public ComponentCryptoTest, public ::testing::WithParamInterface<XmlCase> {};

// Every member that signs gives XML that xmlsec1 verifies with the token's
// certificate, and a changed payload breaks it.
TEST_P(XmlMembers, EverySignedOutputVerifies) {
  const XmlCase& c = GetParam();
  useToken(c.token);
  const std::string xml = makeTemplate(c.c14n, c.method, c.uri);
  writeFile(file("template.xml"), xml);
  std::vector<std::pair<std::string, std::string>> outputs;  // member, signed XML

  const std::string signedXml = text(&C::QUIB_XMLSignTemplate, std::string(kUserPin), xml, std::string("sig"), 0);
  ASSERT_FALSE(signedXml.empty()) << lastError();
  outputs.emplace_back("QUIB_XMLSignTemplate", signedXml);
  outputs.emplace_back("QUIB_XMLSignTemplateFile",
                       text(&C::QUIB_XMLSignTemplateFile, std::string(""), file("template.xml"), std::string("sig"), 0));
  EXPECT_EQ(number(&C::QUIB_XMLSignTemplateFile2File, std::string(""), file("template.xml"), file("file2file.xml"),
                   std::string("sig"), 0),
            0);
  outputs.emplace_back("QUIB_XMLSignTemplateFile2File", readFile(file("file2file.xml")));

  const std::vector<std::string> digests = allMatches(signedXml, "<ds:DigestValue>([^<]*)</ds:DigestValue>");
  ASSERT_EQ(digests.size(), 1u);
  const std::string given = makeTemplate(c.c14n, c.method, c.uri, {digests[0], ""});
  outputs.emplace_back("QUIB_XMLSignTemplateDigest",
                       text(&C::QUIB_XMLSignTemplateDigest, std::string(kUserPin), given, std::string("sig"), 0));
  EXPECT_EQ(number(&C::QUIB_XMLSignTemplateDigest2File, std::string(""), given, file("digest2file.xml"),
                   std::string("sig"), 0),
            0);
  outputs.emplace_back("QUIB_XMLSignTemplateDigest2File", readFile(file("digest2file.xml")));

  LONG result = -1;
  ASSERT_EQ(component->QUIB_SignInit(Bstr(kUserPin), 0, &result), S_OK);
  ASSERT_EQ(result, 0);
  outputs.emplace_back("QUIB_XMLSignTemplateUpdate", text(&C::QUIB_XMLSignTemplateUpdate, xml, std::string("sig"), 0));
  outputs.emplace_back("QUIB_XMLSignTemplateFileUpdate",
                       text(&C::QUIB_XMLSignTemplateFileUpdate, file("template.xml"), std::string("sig"), 0));
  outputs.emplace_back("QUIB_XMLSignTemplateDigestUpdate",
                       text(&C::QUIB_XMLSignTemplateDigestUpdate, given, std::string("sig"), 0));
  ASSERT_EQ(component->QUIB_SignFinal(0, &result), S_OK);

  for (const auto& [member, output] : outputs) {
    SCOPED_TRACE(member);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(xmlVerifies(output, c.pem)) << output;
    const std::string changed = std::regex_replace(output, std::regex("amount=\"10\""), "amount=\"11\"");
    ASSERT_NE(changed, output);
    EXPECT_FALSE(xmlVerifies(changed, c.pem, "changed.xml"));
    EXPECT_NE(output.find(certificateB64(c.pem)), std::string::npos);
  }
  BSTR cached = nullptr;
  ASSERT_EQ(component->QUIB_GetCachedCert(&cached), S_OK);
  EXPECT_EQ(takeText(cached), certificateB64(c.pem));
}

INSTANTIATE_TEST_SUITE_P(
    KeysAndCanonicalisations, XmlMembers,
    ::testing::Values(XmlCase{"RsaInclusiveEnveloped", "A", "rsa.pem", kRsaSha256, kInclusive, ""},
                      XmlCase{"RsaExclusiveById", "A", "rsa.pem", kRsaSha256, kExclusive, "#data"},
                      XmlCase{"RsaExclusiveCommentsEnveloped", "A", "rsa.pem", kRsaSha256, kExclusive + "WithComments", ""},
                      XmlCase{"EcInclusiveById", "B", "ec.pem", kEcdsaSha256, kInclusive, "#data"},
                      XmlCase{"EcExclusiveEnveloped", "B", "ec.pem", kEcdsaSha256, kExclusive, ""},
                      XmlCase{"EcInclusiveCommentsEnveloped", "B", "ec.pem", kEcdsaSha256, kInclusive + "#WithComments", ""},
                      XmlCase{"RsaSha1ExclusiveById", "A", "rsa.pem", "http://www.w3.org/2000/09/xmldsig#rsa-sha1", kExclusive, "#data"},
                      XmlCase{"EcSha1InclusiveEnveloped", "B", "ec.pem", "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1", kInclusive, ""},
                      XmlCase{"EcSha512ExclusiveById", "B", "ec.pem", "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", kExclusive, "#data"}),
    [](const ::testing::TestParamInfo<XmlCase>& info) { return std::string(info.param.name); });

// The digest members answer the digest that the signature value signs:
// openssl checks the token's signature over exactly that digest.
TEST_F(ComponentCryptoTest, DigestMembersAnswerWhatTheSignatureSigns) {
  for (const char* token : {"A", "B"}) {
    SCOPED_TRACE(token);
    useToken(token);
    const bool rsa = std::string(token) == "A";
    const std::string pem = rsa ? "rsa.pem" : "ec.pem";
    const std::string xml = makeTemplate(kExclusive, rsa ? kRsaSha256 : kEcdsaSha256, "");
    writeFile(file("template.xml"), xml);
    const std::string digest = text(&C::QUIB_XMLCalcTemplateDigest, xml, std::string("sig"));
    ASSERT_FALSE(digest.empty()) << lastError();
    EXPECT_EQ(text(&C::QUIB_XMLCalcTemplateFileDigest, file("template.xml"), std::string("sig")), digest);

    const std::string signedXml = text(&C::QUIB_XMLSignTemplate, std::string(kUserPin), xml, std::string("sig"), 0);
    const std::vector<std::string> values = allMatches(signedXml, "<ds:SignatureValue>([^<]*)</ds:SignatureValue>");
    ASSERT_EQ(values.size(), 1u);
    const std::string signature = writeDecoded("signature.bin", values[0]);
    const std::string digestFile = writeDecoded("digest.bin", digest);
    const std::string key = publicKeyOf(pem);
    if (rsa) {
      std::string recovered;
      ASSERT_EQ(runCommand("openssl pkeyutl -verifyrecover -pubin -inkey '" + key + "' -in '" + signature + "'", &recovered), 0);
      const std::string expected = readFile(digestFile);
      ASSERT_EQ(expected.size(), 32u);
      EXPECT_EQ(recovered.substr(recovered.size() - expected.size()), expected);
    } else {
      writeFile(file("signature.der"), ecdsaDer(readFile(signature)));
      EXPECT_EQ(runCommand("openssl pkeyutl -verify -pubin -inkey '" + key + "' -in '" + digestFile + "' -sigfile '" +
                           file("signature.der") + "'"),
                0);
    }
  }
}

TEST_F(ComponentCryptoTest, FileReferencesResolveInTheFoldersSet) {
  useToken("A");
  std::filesystem::create_directories(file("refs"));
  writeFile(file("refs/attachment.bin"), std::string("binary\0data", 11));
  const std::string xml = makeTemplate(kInclusive, kRsaSha256, "", {"", ""}, "attachment.bin");
  auto sign = [&] { return text(&C::QUIB_XMLSignTemplate, std::string(kUserPin), xml, std::string("sig"), 0); };

  EXPECT_EQ(sign(), "");
  EXPECT_EQ(lastError(), 62007);
  ASSERT_EQ(component->SetXMLReferenceDirs(Bstr(file("elsewhere") + ";" + file("refs") + ";")), S_OK);
  EXPECT_EQ(lastError(), 0);
  const std::string signedXml = sign();
  ASSERT_FALSE(signedXml.empty()) << lastError();
  EXPECT_TRUE(xmlVerifies(signedXml, "rsa.pem", "refs/signed.xml"));
  writeFile(file("refs/attachment.bin"), "changed");
  EXPECT_FALSE(xmlVerifies(signedXml, "rsa.pem", "refs/signed.xml"));

  LONG result = -1;
  ASSERT_EQ(component->Init(Bstr(""), Bstr(""), &result), S_OK);
  useToken("A");
  EXPECT_EQ(sign(), "");
  EXPECT_EQ(lastError(), 62007);
}

// While the product data folder is refused its place is unknown, so no path
// can be kept out of it: every file member answers 62007, for the server's
// key and the user's documents alike, writes nothing, and the log says why.
TEST_F(ComponentCryptoTest, WhileTheDataFolderIsRefusedEveryFileMemberAnswers62007) {
  // Closed whatever the umask, so that the log's ini there is read.
  std::filesystem::permissions(sandbox / "system", std::filesystem::perms::owner_all);
  ASSERT_TRUE(sandbox.enableLog("ComponentCryptoTest"));
  component = createComponent();
  ASSERT_TRUE(component);
  useToken("A");
  // Below the home folder, where root's file members would look too.
  const std::string data = file("appdata"), key = data + "/ULVQUIBTessivane/tls/server-ec.key";
  ScopedEnv appData("ULVQUIB_APPDATA_DIR", data);
  const std::string serverKey = "-----BEGIN PRIVATE KEY-----\nthe server's key\n";
  std::filesystem::create_directories(data + "/ULVQUIBTessivane/tls");
  for (const std::string& folder : {data, data + "/ULVQUIBTessivane"})
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  writeFile(key, serverKey);
  std::filesystem::create_directories(file("refs"));
  writeFile(file("refs/attachment.bin"), "attached");
  ASSERT_EQ(component->SetXMLReferenceDirs(Bstr(file("refs"))), S_OK);
  const std::string xml = makeTemplate(kInclusive, kRsaSha256, "");
  const std::string referencing = makeTemplate(kInclusive, kRsaSha256, "", {"", ""}, "attachment.bin");
  writeFile(file("template.xml"), xml);
  const std::string signedXml = text(&C::QUIB_XMLSignTemplate, std::string(kUserPin), xml, std::string("sig"), 0);
  const std::vector<std::string> digests = allMatches(signedXml, "<ds:DigestValue>([^<]*)</ds:DigestValue>");
  ASSERT_EQ(digests.size(), 1u) << lastError();
  const std::string given = makeTemplate(kInclusive, kRsaSha256, "", {digests[0], ""});
  const std::string envelope = text(&C::QUIB_EncryptByCert, certificateB64("rsa.pem"), std::string("secret"), 0);
  ASSERT_FALSE(envelope.empty());
  LONG result = -1;
  ASSERT_EQ(component->QUIB_SignInit(Bstr(kUserPin), 0, &result), S_OK);
  ASSERT_EQ(result, 0);
  ASSERT_FALSE(text(&C::QUIB_ReadFile, file("template.xml"), 0).empty()) << "read before the refusal";

  ASSERT_EQ(chmod(data.c_str(), 0777), 0);
  const std::string pin = kUserPin, sig = "sig", doc = file("template.xml");
  const struct {
    const char* member;
    std::string answer;  // a text member's text, a number member's number
    std::function<std::string()> call;
  } members[] = {
      {"QUIB_ReadFile of the server's key", "", [&] { return text(&C::QUIB_ReadFile, key, 1); }},
      {"QUIB_ReadFile of a document", "", [&] { return text(&C::QUIB_ReadFile, doc, 0); }},
      {"QUIB_XMLSignTemplateFile", "", [&] { return text(&C::QUIB_XMLSignTemplateFile, pin, doc, sig, 0); }},
      {"QUIB_XMLSignTemplateFileUpdate", "", [&] { return text(&C::QUIB_XMLSignTemplateFileUpdate, doc, sig, 0); }},
      {"QUIB_XMLCalcTemplateFileDigest", "", [&] { return text(&C::QUIB_XMLCalcTemplateFileDigest, doc, sig); }},
      {"QUIB_XMLSignTemplate of a file reference", "",
       [&] { return text(&C::QUIB_XMLSignTemplate, pin, referencing, sig, 0); }},
      {"QUIB_Decrypt2File", "62007",
       [&] { return std::to_string(number(&C::QUIB_Decrypt2File, envelope, file("out.bin"), 0, 0)); }},
      {"QUIB_XMLSignTemplateFile2File", "62007",
       [&] { return std::to_string(number(&C::QUIB_XMLSignTemplateFile2File, pin, doc, file("out.xml"), sig, 0)); }},
      {"QUIB_XMLSignTemplateDigest2File over the server's key", "62007",
       [&] { return std::to_string(number(&C::QUIB_XMLSignTemplateDigest2File, pin, given, key, sig, 0)); }},
  };
  for (const auto& m : members) {
    EXPECT_EQ(m.call(), m.answer) << m.member;
    EXPECT_EQ(lastError(), 62007) << m.member;
  }
  EXPECT_FALSE(std::filesystem::exists(file("out.bin")));
  EXPECT_FALSE(std::filesystem::exists(file("out.xml")));
  EXPECT_EQ(readFile(key), serverKey);
  const auto lines = sandbox.logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(data) != std::string::npos && line.find("no file is read or written") != std::string::npos;
  })) << ::testing::PrintToString(lines);

  ASSERT_EQ(chmod(data.c_str(), 0700), 0);
  EXPECT_FALSE(text(&C::QUIB_ReadFile, doc, 0).empty()) << "read again once the folder is closed";
}

// The data folder renamed while a session's component lives (by the user
// too): under its new name it stays out of the file members' reach, and
// while its name leads to no folder or another one, every file member
// answers 62007, as for a refused folder.
TEST_F(ComponentCryptoTest, ARenamedDataFolderStaysOutOfReachUnderItsNewName) {
  const std::string data = file("appdata"), moved = data + "/moved";
  ScopedEnv appData("ULVQUIB_APPDATA_DIR", data);
  std::filesystem::create_directories(data + "/ULVQUIBTessivane/tls");
  for (const std::string& folder : {data, data + "/ULVQUIBTessivane"})
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  writeFile(data + "/ULVQUIBTessivane/tls/server-ec.key", "-----BEGIN PRIVATE KEY-----\nthe server's key\n");
  writeFile(file("document.txt"), "plain");
  component = createComponent();  // as a session opens
  ASSERT_TRUE(component);
  std::filesystem::rename(data + "/ULVQUIBTessivane", moved);
  for (const std::string& path : {moved + "/tls/server-ec.key", file("document.txt")}) {
    EXPECT_EQ(text(&C::QUIB_ReadFile, path, 0), "") << path;
    EXPECT_EQ(lastError(), 62007) << path;
  }
}

TEST_F(ComponentCryptoTest, UpdateMembersNeedTheirBatchAndPinlessMembersALogin) {
  useToken("B");
  const std::string xml = makeTemplate(kInclusive, kEcdsaSha256, "");
  writeFile(file("template.xml"), xml);
  auto expectBatchMissing = [&] {
    EXPECT_EQ(text(&C::QUIB_XMLSignTemplateUpdate, xml, std::string("sig"), 0), "");
    EXPECT_EQ(lastError(), 62008);
    EXPECT_EQ(text(&C::QUIB_XMLSignTemplateFileUpdate, file("template.xml"), std::string("sig"), 0), "");
    EXPECT_EQ(lastError(), 62008);
    EXPECT_EQ(text(&C::QUIB_XMLSignTemplateDigestUpdate, std::string("<bad"), std::string("sig"), 0), "");
    EXPECT_EQ(lastError(), 62008);
  };
  expectBatchMissing();
  EXPECT_EQ(text(&C::QUIB_XMLSignTemplate, std::string(""), xml, std::string("sig"), 0), "");
  EXPECT_EQ(lastError(), 62013);
  EXPECT_EQ(text(&C::QUIB_XMLSignTemplate, std::string("731904"), xml, std::string("sig"), 0), "");
  EXPECT_EQ(lastError(), 62003);

  LONG result = -1;
  ASSERT_EQ(component->QUIB_SignInit(Bstr(kUserPin), 0, &result), S_OK);
  ASSERT_EQ(result, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(text(&C::QUIB_XMLSignTemplateUpdate, xml, std::string("sig"), 0).empty());
  EXPECT_FALSE(text(&C::QUIB_XMLSignTemplate, std::string(""), xml, std::string("sig"), 0).empty());
  // A batch item that fails leaves the batch open.
  EXPECT_EQ(text(&C::QUIB_XMLSignTemplateUpdate, std::string("<bad"), std::string("sig"), 0), "");
  EXPECT_EQ(lastError(), 62010);
  EXPECT_FALSE(text(&C::QUIB_XMLSignTemplateUpdate, xml, std::string("sig"), 0).empty());
  // A PIN given to another member inside the batch keeps the batch going.
  EXPECT_EQ(text(&C::QUIB_DecryptEx, std::string(kUserPin), std::string("AAAA"), 0, 0), "");
  EXPECT_EQ(lastError(), 62002);
  EXPECT_FALSE(text(&C::QUIB_XMLSignTemplateUpdate, xml, std::string("sig"), 0).empty()) << lastError();
  ASSERT_EQ(component->QUIB_SignFinal(0, &result), S_OK);
  expectBatchMissing();
  EXPECT_EQ(text(&C::QUIB_XMLSignTemplate, std::string(""), xml, std::string("sig"), 0), "");
  EXPECT_EQ(lastError(), 62013);
}

// A 50 MB text is made in place: the test's own copies would cost more than the check.
BSTR hugeDocument(const std::string& signature) {
  const size_t size = 50u << 20;
  BSTR text = SysAllocStringLen(nullptr, static_cast<unsigned>(size));
  const std::string head = "<r>" + signature + "<big>", tail = "</big></r>";
  for (size_t i = 0; i < size; ++i) text[i] = L'a';
  for (size_t i = 0; i < head.size(); ++i) text[i] = static_cast<wchar_t>(head[i]);
  for (size_t i = 0; i < tail.size(); ++i) text[size - tail.size() + i] = static_cast<wchar_t>(tail[i]);
  return text;
}

TEST_F(ComponentCryptoTest, HostileXmlGetsErrorCodes) {
  useToken("A");
  writeFile(file("local.txt"), "LOCAL-FILE-CONTENT");
  const std::string good = makeTemplate(kInclusive, kRsaSha256, "");
  const std::string signature = good.substr(good.find("<ds:Signature"), good.find("</ds:Signature>") + 15 - good.find("<ds:Signature"));
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 12; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r>&l12;" + signature + "</r>";
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + file("local.txt") +
                               "\">]><r>&x;" + signature + "</r>";
  const struct {
    const char* what;
    std::string xml;
    std::string id;
    LONG code;
  } cases[] = {
      {"billion laughs", laughs, "sig", 62010},
      {"external entity", external, "sig", 62010},
      {"no root", "<?xml version=\"1.0\"?><!-- only a comment -->", "sig", 62010},
      {"not well-formed", "<r>" + signature, "sig", 62010},
      {"wrong Id", good, "other", 62010},
      {"no Id", good, "", 62005},
      {"empty", "", "sig", 62010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = text(&C::QUIB_XMLSignTemplate, std::string(kUserPin), c.xml, c.id, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(lastError(), c.code);
    out = text(&C::QUIB_XMLCalcTemplateDigest, c.xml, c.id);
    EXPECT_EQ(out, "");
    EXPECT_EQ(lastError(), c.code);
    writeFile(file("hostile.xml"), c.xml);
    EXPECT_EQ(number(&C::QUIB_XMLSignTemplateFile2File, std::string(kUserPin), file("hostile.xml"), file("out.xml"), c.id, 0),
              c.code);
    EXPECT_FALSE(std::filesystem::exists(file("out.xml")));
  }

  BSTR huge = hugeDocument(signature);
  BSTR out = nullptr;
  ASSERT_EQ(component->QUIB_XMLSignTemplate(Bstr(kUserPin), huge, Bstr("sig"), 0, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lastError(), 62010);
  SysFreeString(huge);

  // Paths that cannot be read or written.
  writeFile(file("template.xml"), good);
  EXPECT_EQ(text(&C::QUIB_XMLSignTemplateFile, std::string(kUserPin), file("missing.xml"), std::string("sig"), 0), "");
  EXPECT_EQ(lastError(), 62007);
  EXPECT_EQ(text(&C::QUIB_XMLCalcTemplateFileDigest, file("tokens"), std::string("sig")), "");
  EXPECT_EQ(lastError(), 62007);
  EXPECT_EQ(number(&C::QUIB_XMLSignTemplateFile2File, std::string(kUserPin), file("template.xml"),
                   file("no/such/folder/out.xml"), std::string("sig"), 0),
            62007);
  EXPECT_EQ(number(&C::QUIB_XMLSignTemplateDigest2File, std::string(kUserPin), good, std::string(""), std::string("sig"), 0),
            62005);
}

}  // namespace
