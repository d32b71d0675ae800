// The signing component as the server reaches it: the adapter library loaded
// from its file, the real component registered for it in a temporary COM
// folder, SoftHSM2 test tokens, every call through the adapter's exports
// after an unlock. Signatures are checked by OpenSSL, certificate fields
// against what OpenSSL reads from the same certificates.
#include "support/AdapterSession.h"
#include "support/FolderSwapper.h"
#include "support/TokenSuite.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>

using namespace testenv;

namespace {

constexpr const char* kWrongPin = "731904";
// Used wherever the adapter is unlocked, in SetUp() and again after a test has locked it.
constexpr const char* kPageOrigin = "http://127.0.0.1:8080";

// The adapter takes and returns text, so codes and counts are compared as strings here, such as
// "0" for success. A test that needs the logged-in state must first get it through a call.
class ComponentAdapterTest : public TokenSuite {
 protected:
  // The log folder and its settings are written before the library is loaded, so that they exist
  // when it starts. Unlocking comes last because calls to a locked adapter answer 61908.
  void SetUp() override {
    std::filesystem::create_directories(sandbox.logDir());
    sandbox.writeIni(sandbox / "system", "Log File=" + sandbox.logDir() + "/log.txt\nLog Level=5\n");
    adapter = std::make_unique<AdapterSession>(ADAPTER_LIB);
    ASSERT_TRUE(adapter->loaded()) << dlerror();
    ASSERT_EQ(adapter->unlock(kPageOrigin), "0");
  }
  // The adapter releases its component while the modules it loaded live.
  void TearDown() override { adapter.reset(); }

  // Arguments are matched by name, and the names differ between members, as the PIN is bPIN in one
  // and sOptPIN in another. The helpers below keep these names in one place.
  std::string call(const std::string& name, const Pairs& arguments = {}) { return adapter->call(name, arguments); }
  std::string lastError() { return call("get_lastError"); }
  // A failed assertion in here ends only this helper, and the test that called it goes on.
  void useToken(const std::string& name) { ASSERT_TRUE(selectTokenThrough(*adapter, tokens->serial(name))); }
  // The PIN-counting module lies in the build folder, where no page may name
  // it: the user's own setting chooses it.
  void usePinCountingModule() { pinCountingModule = std::make_unique<ScopedEnv>("ULVQUIB_PKCS11_MODULE", PIN_WRAPPER_LIB); }
  // TearDown() releases the adapter before the fixture's members are destroyed, so this setting
  // outlasts the component that was told to use it.
  std::unique_ptr<ScopedEnv> pinCountingModule;
  std::string verifyPin(const std::string& pin) { return call("QUIB_VerifyPIN", {{"bPIN", pin}, {"iFlags", "0"}}); }
  std::string signData(const std::string& pin, const std::string& data, int attached, int hash) {
    return call("QUIB_SignData", {{"sOptPIN", pin}, {"sData", data}, {"signcodepage", ""},
                                  {"iFlags", std::to_string(attached)}, {"iHashFlag", std::to_string(hash)}});
  }
  std::string pureSign(const std::string& pin, const std::string& data, int hash) {
    return call("QUIB_PureSign", {{"sOptPIN", pin}, {"sData", data}, {"signcodepage", "65001"}, {"iFlags", "0"},
                                  {"iHashFlag", std::to_string(hash)}});
  }
  // QUIB_GetEntityOID names its certificate argument differently from the other getters, so the
  // name is chosen by member.
  std::string field(const std::string& member, const std::string& cert, int flags = 0) {
    return call(member, {{member == "QUIB_GetEntityOID" ? "cert" : "strCert", cert}, {"iFlags", std::to_string(flags)}});
  }

  // The signed content of an attached SignedData with one byte changed.
  std::string tamperedCopy(const std::string& signatureFile, const std::string& data) {
    // An attached signature holds the data as plain bytes, so it can be found in the file.
    // Flipping the lowest bit turns the H at its start (0x48) into I (0x49). The size stays the
    // same, so the structure still parses and only the content is wrong.
    std::string der = readFile(signatureFile);
    const size_t at = der.find(data);
    // The empty path tells the caller that the data was not found, and the caller asserts on it
    // before verifying. Otherwise a missing file would look like a rejected signature.
    if (at == std::string::npos) return "";
    der[at] ^= 0x01;
    writeFile(file("tampered.der"), der);
    return file("tampered.der");
  }

  // Owns the loaded adapter. TearDown() resets it explicitly so that its release does not wait for
  // the destruction of the members.
  std::unique_ptr<AdapterSession> adapter;
};

TEST_F(ComponentAdapterTest, EnumCertsListsTheTokensCertificatesOnceUnlocked) {
  // Releasing locks the adapter again, so the list call answers 61908 instead of certificates. The
  // second unlock restores the state that SetUp() had made.
  EXPECT_EQ(call("Tessivane_Release"), "");  // back to locked
  EXPECT_EQ(call("QUIB_EnumCerts", {{"iFlags", "0"}}), "61908");
  ASSERT_EQ(adapter->unlock(kPageOrigin), "0");

  useToken("A");
  const std::string rsa = certificateB64("rsa.pem"), ca = certificateB64("ca.pem");
  const std::string all = call("QUIB_EnumCerts", {{"iFlags", "0"}});
  EXPECT_NE(all.find(rsa + ";"), std::string::npos);
  EXPECT_NE(all.find(ca + ";"), std::string::npos);
  EXPECT_EQ(all.size(), rsa.size() + ca.size() + 2);
  ASSERT_EQ(verifyPin(kUserPin), "0");
  // The component hands out an array from QUIB_EnumCerts, but through the adapter it arrives as
  // the same text that QUIB_EnumCertsToString gives, each certificate followed by a semicolon.
  EXPECT_EQ(call("QUIB_EnumCerts", {{"iFlags", "1"}}), rsa + ";");
  EXPECT_EQ(call("QUIB_EnumCertsToString", {{"iFlags", "1"}}), rsa + ";");
  useToken("B");
  EXPECT_EQ(call("QUIB_EnumCerts", {{"iFlags", "0"}}), certificateB64("ec.pem") + ";");
  EXPECT_EQ(lastError(), "0");
}

TEST_F(ComponentAdapterTest, FieldFunctionsAnswerWhatOpensslReads) {
  for (const char* pem : {"rsa.pem", "ec.pem"}) {
    SCOPED_TRACE(pem);
    const std::string cert = certificateB64(pem);
    std::string from = openssl(pem, "-startdate -dateopt iso_8601"), until = openssl(pem, "-enddate -dateopt iso_8601");
    // Replaces the space that OpenSSL prints between date and time, at index 10, with the T that
    // the component uses.
    from[10] = until[10] = 'T';
    std::string spki;
    runCommand("openssl x509 -in '" + file(pem) + "' -pubkey -noout | openssl pkey -pubin -outform DER | base64 -w0", &spki);
    // The table is built inside the loop because most of its expected values are read from the
    // current certificate.
    const std::pair<const char*, std::string> cases[] = {
        {"CAPICertGetSerialNumber", openssl(pem, "-serial")},
        {"CAPICertGetSubject", openssl(pem, "-subject -nameopt RFC2253")},
        {"CAPICertGetIssuer", openssl(pem, "-issuer -nameopt RFC2253")},
        {"CAPICertGetNotBefore", from},
        {"CAPICertGetNotAfter", until},
        {"CAPICertGetVersion", "3"},
        {"CAPICertGetPublicKey", spki},
        {"CryptCertGetSignatureAlgorithm", "1.2.840.10045.4.3.2"},  // the CA's key is EC P-256
    };
    for (const auto& [member, expected] : cases) EXPECT_EQ(field(member, cert), expected) << member;
  }
  EXPECT_NE(openssl("rsa.pem", "-text").find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  const std::string rsa = certificateB64("rsa.pem"), ec = certificateB64("ec.pem"), ca = certificateB64("ca.pem");
  const struct {
    const char* member;
    // This is a reference to one of the strings declared just above, so the table must not outlive
    // them.
    const std::string& cert;
    int flags;
    const char* expected;
  } subjectCases[] = {
      {"QUIB_GetTailOfCitizenID", rsa, 0, "6789"},
      {"QUIB_GetTailOfCitizenID", ec, 40, "CCCD:001099887766"},
      {"QUIB_GetOrganizationID", rsa, 0, "VATVN-0101234567"},
      {"QUIB_GetOrganizationID", ec, 0, "QUIB Test Org"},
      {"QUIB_GetCardHolderRank", rsa, 0, "Director"},
      {"QUIB_GetCertTypeOID", rsa, 0, "1.3.6.1.4.1.55555.1.1"},
      {"QUIB_GetEntityOID", rsa, 0, "1.3.6.1.4.1.55555.1.1;1.3.6.1.4.1.55555.1.2;"},
      {"QUIB_GetCertType", rsa, 0, "3"},
      {"QUIB_GetCertType", ec, 0, "1"},
      {"QUIB_GetCertType", ca, 0, "0"},
  };
  for (const auto& c : subjectCases) EXPECT_EQ(field(c.member, c.cert, c.flags), c.expected) << c.member;
  EXPECT_EQ(field("CAPICertGetSubject", "AAAA"), "");
  // The empty text alone could also mean a field without a value. The code tells that the
  // certificate could not be read.
  EXPECT_EQ(lastError(), "62005");
}

TEST_F(ComponentAdapterTest, VerifyPinAndTheErrorCountFollowEachTry) {
  usePinCountingModule();
  useToken("A");
  // The count is shared by all members that take a PIN. A right PIN sets it back to 0, and the
  // wrong ones given to three different signing members then bring it to 1, 2 and 3, which locks
  // the token.
  const struct {
    const char* member;
    const char* pin;
    const char* error;
    const char* count;
  } steps[] = {
      {"QUIB_VerifyPIN", kUserPin, "0", "0"},      {"QUIB_VerifyPIN", kWrongPin, "62003", "1"},
      {"QUIB_VerifyPIN", kUserPin, "0", "0"},      {"QUIB_SignData", kWrongPin, "62003", "1"},
      {"QUIB_PureSign", kWrongPin, "62003", "2"},  {"QUIB_SignDataInit", kWrongPin, "62003", "3"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.member) + " " + step.pin);
    const int before = loginCalls();
    // The members answer in two ways: QUIB_VerifyPIN and QUIB_SignDataInit return the code itself,
    // while the signing calls return empty text. The last error must be the same code in either
    // case.
    if (std::string(step.member) == "QUIB_VerifyPIN")
      EXPECT_EQ(verifyPin(step.pin), step.error);
    else if (std::string(step.member) == "QUIB_SignDataInit")
      EXPECT_EQ(call(step.member, {{"sOptPIN", step.pin}, {"lFlags", "0"}}), step.error);
    else
      EXPECT_EQ(step.member == std::string("QUIB_SignData") ? signData(step.pin, "data", 0, 0) : pureSign(step.pin, "data", 0), "");
    EXPECT_EQ(lastError(), step.error);
    EXPECT_EQ(loginCalls() - before, 1);  // one try per call, never a retry
    EXPECT_EQ(call("QUIB_GetErrorPINCount"), step.count);
  }
  // Locked: even the right PIN is refused without asking the token.
  const int before = loginCalls();
  EXPECT_EQ(verifyPin(kUserPin), "62004");
  EXPECT_EQ(signData(kUserPin, "data", 0, 0), "");
  EXPECT_EQ(lastError(), "62004");
  EXPECT_EQ(loginCalls(), before);
  // A refused try does not reach the token and is not counted, so the number stays at 3.
  EXPECT_EQ(call("QUIB_GetErrorPINCount"), "3");
}

TEST_F(ComponentAdapterTest, SignDataVerifiesWithOpensslCmsAndChangedDataFails) {
  // The hash number is the index, and 0 and 2 both mean SHA-256. Here the names only label the
  // trace.
  const char* hashNames[] = {"sha256", "sha1", "sha256", "sha384", "sha512"};
  for (const char* token : {"A", "B"}) {
    useToken(token);
    for (int hash = 0; hash <= 4; ++hash) {
      for (int attached : {0, 1}) {
        SCOPED_TRACE(std::string(token) + " " + hashNames[hash] + (attached ? " attached" : " detached"));
        const std::string data = "Hợp đồng số " + std::to_string(hash * 2 + attached);
        const std::string signature = signData(kUserPin, data, attached, hash);
        ASSERT_FALSE(signature.empty()) << lastError();
        const std::string der = writeDecoded("sig.der", signature);
        EXPECT_TRUE(cmsFileVerifies(der, data, attached));
        // An attached signature is broken from within, by changing the content it carries. A
        // detached one carries none, so it is checked against different data instead.
        if (attached) {
          const std::string tampered = tamperedCopy(der, data);
          ASSERT_FALSE(tampered.empty());
          EXPECT_FALSE(cmsFileVerifies(tampered, data, true));
        } else {
          EXPECT_FALSE(cmsFileVerifies(der, data + ".", false));
        }
      }
    }
    // Shows that the certificate kept from the last signature belongs to the token in use, not to
    // the one of the round before.
    EXPECT_EQ(call("QUIB_GetCachedCert"), certificateB64(std::string(token) == "A" ? "rsa.pem" : "ec.pem"));
  }
}

TEST_F(ComponentAdapterTest, PureSignVerifiesWithOpensslPkeyutlAndDgst) {
  const char* hashNames[] = {"sha256", "sha1", "sha256", "sha384", "sha512"};
  for (const char* token : {"A", "B"}) {
    useToken(token);
    // Both OpenSSL commands below verify with a bare public key, so it is extracted from the
    // certificate and overwritten for each token.
    runCommand("openssl x509 -in '" + file(std::string(token) == "A" ? "rsa.pem" : "ec.pem") + "' -pubkey -noout > '" +
               file("pub.pem") + "'");
    for (int hash = 0; hash <= 4; ++hash) {
      SCOPED_TRACE(std::string(token) + " " + hashNames[hash]);
      const std::string signature = pureSign(kUserPin, "raw data", hash);
      ASSERT_FALSE(signature.empty()) << lastError();
      const std::string sig = writeDecoded("raw.sig", signature);
      const std::string dgst = std::string("openssl dgst -") + hashNames[hash] + " -verify '" + file("pub.pem") +
                               "' -signature '" + sig + "' '" + file("data.txt") + "'";
      // With -rawin pkeyutl hashes the input itself, using the digest named here. That way it
      // reads the same data.txt as dgst and needs no hash prepared beforehand.
      const std::string pkeyutl = std::string("openssl pkeyutl -verify -pubin -inkey '") + file("pub.pem") +
                                  "' -rawin -digest " + hashNames[hash] + " -sigfile '" + sig + "' -in '" +
                                  file("data.txt") + "'";
      writeFile(file("data.txt"), "raw data");
      EXPECT_EQ(runCommand(dgst), 0);
      EXPECT_EQ(runCommand(pkeyutl), 0);
      // One changed letter must make both commands fail. Without this a command that accepts
      // everything would go unnoticed.
      writeFile(file("data.txt"), "raw datA");
      EXPECT_NE(runCommand(dgst), 0);
      EXPECT_NE(runCommand(pkeyutl), 0);
    }
  }
}

TEST_F(ComponentAdapterTest, ABatchOf100UpdatesSignsEachItemWithOneLogin) {
  usePinCountingModule();
  useToken("B");
  const int before = loginCalls();
  ASSERT_EQ(call("QUIB_SignDataInit", {{"sOptPIN", kUserPin}, {"lFlags", "0"}}), "0");
  std::vector<std::string> signatures;
  for (int i = 0; i < 100; ++i) {
    // An update has no PIN argument. It relies on the login made by QUIB_SignDataInit, which is
    // why the count of logins must rise by exactly one over the whole batch.
    signatures.push_back(call("QUIB_SignDataUpdate", {{"sData", "item " + std::to_string(i)}, {"signcodepage", ""},
                                                      {"iFlags", "0"}, {"iHashFlag", "0"}}));
    ASSERT_FALSE(signatures.back().empty()) << i << ": " << lastError();
  }
  EXPECT_EQ(loginCalls() - before, 1);
  // All hundred signatures are verified, each against its own text. item.der is overwritten every
  // time, so it has to be checked before the next one is written.
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(cmsFileVerifies(writeDecoded("item.der", signatures[i]), "item " + std::to_string(i), false)) << i;
  // The signature of item 1 must not fit item 2, so the answers cannot have been mixed up.
  EXPECT_FALSE(cmsFileVerifies(writeDecoded("item.der", signatures[1]), "item 2", false));
  EXPECT_EQ(call("QUIB_SignDataFinal", {{"lFlags", "0"}}), "0");
  EXPECT_EQ(call("QUIB_SignDataUpdate", {{"sData", "late"}, {"signcodepage", ""}, {"iFlags", "0"}, {"iHashFlag", "0"}}), "");
  EXPECT_EQ(lastError(), "62008");
}

TEST_F(ComponentAdapterTest, NoPinReachesAnyLogLine) {
  useToken("A");
  EXPECT_EQ(verifyPin(kWrongPin), "62003");
  EXPECT_EQ(verifyPin(kUserPin), "0");
  EXPECT_FALSE(signData(kUserPin, "data", 1, 0).empty());
  EXPECT_EQ(signData(kWrongPin, "data", 1, 0), "");
  EXPECT_EQ(call("QUIB_SignDataInit", {{"sOptPIN", kWrongPin}, {"lFlags", "0"}}), "62003");
  // The text entry point dumps the request it parses.
  EXPECT_EQ(adapter->callText("QUIB_VerifyPIN", {{"bPIN", kWrongPin}, {"iFlags", "0"}}), "62003");
  EXPECT_FALSE(adapter->callText("QUIB_PureSign", {{"sOptPIN", kUserPin}, {"sData", "x"}, {"signcodepage", ""},
                                                   {"iFlags", "0"}, {"iHashFlag", "0"}})
                   .empty());
  const auto lines = sandbox.logLines();
  // A log with few or no lines would let the search below pass without showing anything, so a
  // minimum is required first.
  ASSERT_GT(lines.size(), 20u);
  // The adapter and the component write to the same log. Finding the login failure message shows
  // that the component's own lines were among those searched for PINs.
  bool componentLogged = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kUserPin), std::string::npos) << line;
    EXPECT_EQ(line.find(kWrongPin), std::string::npos) << line;
    componentLogged = componentLogged || line.find("Token login failed") != std::string::npos;
  }
  EXPECT_TRUE(componentLogged);
}

TEST_F(ComponentAdapterTest, TokenFilesDeletedBetweenCallsGive62001) {
  useToken("B");
  ASSERT_EQ(verifyPin(kUserPin), "0");
  ASSERT_EQ(call("QUIB_SignDataInit", {{"sOptPIN", kUserPin}, {"lFlags", "0"}}), "0");
  // Removes the tokens from under an open batch, while the object still holds a verified PIN.
  for (const auto& entry : std::filesystem::directory_iterator(file("tokens"))) std::filesystem::remove_all(entry.path());

  EXPECT_EQ(call("QUIB_SignDataUpdate", {{"sData", "data"}, {"signcodepage", ""}, {"iFlags", "0"}, {"iHashFlag", "0"}}), "");
  EXPECT_EQ(lastError(), "62001");
  // The PIN is empty, but the answer is 62001 and not the code for a missing login, so the absent
  // token is reported first.
  EXPECT_EQ(pureSign("", "data", 0), "");
  EXPECT_EQ(lastError(), "62001");
  EXPECT_EQ(signData(kUserPin, "data", 0, 0), "");
  EXPECT_EQ(lastError(), "62001");
  EXPECT_EQ(verifyPin(kUserPin), "62001");
  EXPECT_EQ(call("QUIB_DetectCard", {{"iFlags", "0"}}), "0");
}

// Naming the module already loaded, by the path its link leads to, loads
// nothing: a reload would read the configuration set here, whose token
// folder is empty. Init still ends this object's login.
TEST_F(ComponentAdapterTest, TheLoadedModuleNamedByItsOtherPathIsNotLoadedAgain) {
  useToken("A");
  ASSERT_EQ(verifyPin(kUserPin), "0");
  // Signing without a PIN shows that the login exists. The same call is used after each step below
  // to see whether it is still there.
  ASSERT_FALSE(pureSign("", "data", 0).empty());
  std::filesystem::create_directories(file("empty-tokens"));
  writeFile(file("empty.conf"), "directories.tokendir = " + file("empty-tokens") + "\nobjectstore.backend = file\n");
  // SoftHSM reads its configuration when it is initialised, so the new setting has no effect on
  // the module already running. A reload would pick it up and token A would disappear.
  ScopedEnv emptyConf("SOFTHSM2_CONF", file("empty.conf"));
  const std::string otherPath = std::filesystem::canonical(kSoftHsmModule).string();
  // If the module path were not a link, both names would be the same and the test would show
  // nothing, so it stops here.
  ASSERT_NE(otherPath, kSoftHsmModule);

  EXPECT_EQ(call("QUIB_SetPKCS11Driver", {{"bPath", otherPath}}), "0");
  // Naming the same module keeps the login, so no PIN is needed. After Init below the same call
  // fails with 62013.
  EXPECT_FALSE(pureSign("", "data", 0).empty()) << lastError();
  EXPECT_EQ(call("Init", {{"bInitCode", ""}, {"bInitPath", otherPath}}), "0");
  EXPECT_EQ(pureSign("", "data", 0), "");
  EXPECT_EQ(lastError(), "62013");
  // The token is still found after Init, although the login is gone. With the empty token folder
  // in force it could not be.
  EXPECT_EQ(call("QUIB_DetectCard", {{"iFlags", "0"}}), "1");
}

// A page's file members while another local user, who owns a folder on the
// path, swaps a folder in it for a link to the server's TLS folder and back:
// every read gives the admitted file or 62007, every decryption to a file
// lands in the admitted folder or gives 62007, and the TLS folder keeps
// exactly its key, with no file and no temporary file planted beside it.
TEST_F(ComponentAdapterTest, FileMembersActOnlyOnWhatTheyAdmittedWhileAFolderIsSwapped) {
  // Stands for the server's own folder. The member calls never name it, so it can only be reached
  // when docs has been swapped for a link to it.
  const std::string tls = sandbox / "appdata/ULVQUIBTessivane/tls";
  std::filesystem::create_directories(tls);
  writeFile(tls + "/server.key", "the server's key");
  FolderSwapper swapper(file("shared"), "docs", tls);
  const std::string docs = swapper.folderPath();
  // The file has the same name in both folders but a different text. A read that followed the
  // swapped link would return the other text and so be visible in the results.
  writeFile(docs + "/server.key", "admitted");
  useToken("A");
  // Encrypted before the swapping starts, so that the loop depends on the moving folder only for
  // reading and for writing the output.
  const std::string envelope =
      call("QUIB_EncryptByCert", {{"strCert", certificateB64("rsa.pem")}, {"strData", "decrypted"}, {"iFlags", "0"}});
  ASSERT_FALSE(envelope.empty()) << lastError();
  // The login made here lets the decryptions in the loop work without a PIN argument.
  ASSERT_EQ(verifyPin(kUserPin), "0");
  ASSERT_TRUE(swapper.start());

  std::map<std::string, int> reads, writes;
  for (int i = 0; i < 1500; ++i) {
    const std::string text = call("QUIB_ReadFile", {{"strFilepath", docs + "/server.key"}, {"flags", "1"}});
    // Counts each distinct answer, using the text itself or, when it is empty, the error code. An
    // unexpected answer gets an entry of its own and is printed if the check fails.
    ++reads[text.empty() ? lastError() : text];
    // Every fifth round also writes, which makes 1500 / 5 = 300 decryptions.
    if (i % 5 == 0)
      ++writes[call("QUIB_Decrypt2File", {{"strCipher", envelope}, {"strOutFilePath", docs + "/out.txt"},
                                          {"iFlags", "0"}, {"iKeyUsage", "0"}})];
  }
  // The swapping must have ended before the folders are listed, or docs could be the link at that
  // moment.
  swapper.stop();
  // At least one read must succeed. If every call were refused, the sum below would still be right
  // but the test would show nothing about admitted files.
  EXPECT_GT(reads["admitted"], 0);
  // Only two answers are allowed, so together they must account for all 1500 reads. A single read
  // of the other file would leave the sum at 1499.
  EXPECT_EQ(reads["admitted"] + reads["62007"], 1500) << ::testing::PrintToString(reads);
  EXPECT_GT(writes["0"], 0);
  EXPECT_EQ(writes["0"] + writes["62007"], 300) << ::testing::PrintToString(writes);
  EXPECT_EQ(listFiles(tls), std::vector<std::string>{"server.key"});
  EXPECT_EQ(readFile(tls + "/server.key"), "the server's key");
  // Exactly these two names may remain, so no temporary file of an interrupted or refused write is
  // left in the admitted folder either.
  EXPECT_EQ(listFiles(docs), (std::vector<std::string>{"out.txt", "server.key"}));
  EXPECT_EQ(readFile(docs + "/out.txt"), "decrypted");
}

}  // namespace
