// The signing component, created through the COM layer, on SoftHSM2 tokens;
// every signature is checked by OpenSSL, every certificate field against
// what OpenSSL reads from the same certificate.
#include "support/TokenSuite.h"

#include <gtest/gtest.h>

#include "platform/com/safearray.h"

#include <filesystem>
#include <memory>

using namespace testenv;

namespace {

// Tests send this PIN where a try must fail, so it has to differ from kUserPin. NoPinReachesTheLog
// also searches the log for it, so it must stay a string that no ordinary log line would hold by
// chance.
constexpr const char* kWrongPin = "731904";

class ComponentTest : public ComponentSuite {
 protected:
  LONG verifyPin(const std::string& pin) { return verifyPin(component.get(), pin); }
  // The object is a parameter so that a test with two objects can ask either one. The result
  // starts at -1, so a call that returns S_OK without writing an answer cannot pass for 0, the
  // code for success.
  static LONG verifyPin(IULVZKQUIBCryptQVX* page, const std::string& pin) {
    LONG result = -1;
    EXPECT_EQ(page->QUIB_VerifyPIN(Bstr(pin), 0, &result), S_OK);
    return result;
  }
  LONG pinCount() {
    LONG result = -1;
    EXPECT_EQ(component->QUIB_GetErrorPINCount(&result), S_OK);
    return result;
  }
  LONG useModule(const std::string& path) {
    LONG result = -1;
    EXPECT_EQ(component->QUIB_SetPKCS11Driver(Bstr(path), &result), S_OK);
    return result;
  }
  // The PIN-counting module lies in the build folder, where no page may name
  // it: the user's own setting chooses it.
  void usePinCountingModule() { pinCountingModule = std::make_unique<ScopedEnv>("ULVQUIB_PKCS11_MODULE", PIN_WRAPPER_LIB); }
  // The flags choose the form, 1 for attached content and 0 for detached, and the hash is a number
  // from 0 to 4. A refused signature comes back as empty text, with the reason in lastError().
  std::string signData(const std::string& pin, const std::string& data, LONG flags, LONG hash) {
    return signData(component.get(), pin, data, flags, hash);
  }
  // S_OK is expected even when signing is refused, so callers must look at the text and not rely
  // on this check. The empty third argument is the code page.
  static std::string signData(IULVZKQUIBCryptQVX* page, const std::string& pin, const std::string& data, LONG flags,
                              LONG hash) {
    BSTR out = nullptr;
    EXPECT_EQ(page->QUIB_SignData(Bstr(pin), Bstr(data), Bstr(""), flags, hash, &out), S_OK);
    return takeText(out);
  }
  // The certificate getters share one signature, so a pointer to member lets this helper serve
  // them all. What the flags mean depends on the getter: QUIB_GetTailOfCitizenID takes a count of
  // characters there, others are called with 0.
  std::string field(HRESULT (IULVZKQUIBCryptQVX::*member)(BSTR, LONG, BSTR*), const std::string& cert, LONG flags = 0) {
    BSTR out = nullptr;
    EXPECT_EQ((component.get()->*member)(Bstr(cert), flags, &out), S_OK);
    return takeText(out);
  }
  // Each call writes sig.der anew, so only the signature checked last is left on disk. For a
  // detached signature the data given here is the content that gets verified.
  bool cmsVerifies(const std::string& signature, const std::string& data, bool attached) {
    return cmsFileVerifies(writeDecoded("sig.der", signature), data, attached);
  }

  // Null unless a test calls usePinCountingModule(). The tests that do so call it before
  // useToken(), so the setting is in place before a token is chosen, and it lasts as long as the
  // fixture.
  std::unique_ptr<ScopedEnv> pinCountingModule;
};

// Flag 0 lists all certificates on the token and needs no PIN. Flag 1, after a login, keeps only
// those with a private key, so the CA certificate drops out of token A's list.
TEST_F(ComponentTest, ListsTheChosenTokensCertificatesAndThoseWithKeysAfterLogin) {
  useToken("A");
  const std::string rsa = certificateB64("rsa.pem"), ca = certificateB64("ca.pem");
  BSTR all = nullptr;
  ASSERT_EQ(component->QUIB_EnumCertsToString(0, &all), S_OK);
  const std::string listed = takeText(all);
  EXPECT_NE(listed.find(rsa + ";"), std::string::npos);
  EXPECT_NE(listed.find(ca + ";"), std::string::npos);
  // Each certificate is followed by a semicolon, so two certificates add two characters. The exact
  // size rules out a third entry or a duplicate, while the searches above leave the order of the
  // two open.
  EXPECT_EQ(listed.size(), rsa.size() + ca.size() + 2);

  ASSERT_EQ(verifyPin(kUserPin), 0);
  VARIANT list;
  ASSERT_EQ(component->QUIB_EnumCerts(1, &list), S_OK);
  // The type is asserted first because parray means something only when the variant holds an
  // array.
  ASSERT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
  // With these start values a bounds call that writes nothing gives -1 - 0 = -1, as an empty array
  // would, and the assertion fails. One element has the bounds 0 and 0, so the difference is 0.
  int32_t low = 0, high = -1;
  SafeArrayGetLBound(list.parray, 1, &low);
  SafeArrayGetUBound(list.parray, 1, &high);
  ASSERT_EQ(high - low, 0);
  VARIANT first;
  VariantInit(&first);
  ASSERT_EQ(SafeArrayGetElement(list.parray, &low, &first), S_OK);
  // The string still belongs to the variant, so takeText() gets a copy and VariantClear() below
  // can free the original.
  EXPECT_EQ(takeText(SysAllocString(first.bstrVal)), rsa);
  VariantClear(&first);
  VariantClear(&list);

  useToken("B");
  BSTR other = nullptr;
  ASSERT_EQ(component->QUIB_EnumCertsToString(0, &other), S_OK);
  // Full equality shows that the list follows the newly chosen token and keeps nothing from token
  // A, even though A was logged in.
  EXPECT_EQ(takeText(other), certificateB64("ec.pem") + ";");
}

// Most expected values are read from the certificate files at run time. The subject values in the
// second half are fixed texts, so test certificates made with other names need changes there.
TEST_F(ComponentTest, CertificateFieldsAnswerWhatOpensslReads) {
  for (const char* pem : {"rsa.pem", "ec.pem"}) {
    SCOPED_TRACE(pem);
    const std::string cert = certificateB64(pem);
    const std::string pemText = readFile(file(pem));
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetSerialNumber, cert), openssl(pem, "-serial"));
    // This getter is given the PEM text while the others get bare base64, which covers both
    // accepted forms of input.
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetSubject, pemText), openssl(pem, "-subject -nameopt RFC2253"));
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetIssuer, cert), openssl(pem, "-issuer -nameopt RFC2253"));
    std::string from = openssl(pem, "-startdate -dateopt iso_8601"), until = openssl(pem, "-enddate -dateopt iso_8601");
    // OpenSSL puts a space between date and time, at index 10, where the component answers with a
    // T. So "2030-01-02 03:04:05Z" becomes "2030-01-02T03:04:05Z" before the comparison.
    from[10] = until[10] = 'T';
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetNotBefore, cert), from);
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetNotAfter, cert), until);
    // X.509 stores version 3 as the number 2. The getter is expected to answer with the usual name
    // of the version, not the stored number.
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetVersion, cert), "3");
    std::string spki;
    // The expected value is the whole SubjectPublicKeyInfo in DER, with its algorithm identifier,
    // not the bare key bits. The -w0 option keeps the base64 on one line, so no line break gets
    // into the comparison.
    runCommand("openssl x509 -in '" + file(pem) + "' -pubkey -noout | openssl pkey -pubin -outform DER | base64 -w0", &spki);
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetPublicKey, cert), spki);
    // The CA's key is EC: ecdsa-with-SHA256.
    EXPECT_NE(openssl(pem, "-text").find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    // This algorithm follows the issuer's key, not the subject's. That is why rsa.pem, which holds
    // an RSA key, must give the same identifier as ec.pem.
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CryptCertGetSignatureAlgorithm, cert), "1.2.840.10045.4.3.2");
  }
  const std::string rsa = certificateB64("rsa.pem"), ec = certificateB64("ec.pem");
  // The flags give the number of characters wanted, and 0 stands for four. From
  // "CMND:079123456789" the default gives "6789" and 7 gives "3456789".
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetTailOfCitizenID, rsa), "6789");
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetTailOfCitizenID, rsa, 7), "3456789");
  // A count above the length gives the whole value, prefix included: this one has 17 characters
  // and 40 are asked for.
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetTailOfCitizenID, ec, 40), "CCCD:001099887766");
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetOrganizationID, rsa), "VATVN-0101234567");
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetOrganizationID, ec), "QUIB Test Org");
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetCardHolderRank, rsa), "Director");
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetCertTypeOID, rsa), "1.3.6.1.4.1.55555.1.1");
  // The list puts a semicolon after each identifier, the last one too. QUIB_GetCertTypeOID above
  // answers with the first of the same two and no separator.
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetEntityOID, rsa), "1.3.6.1.4.1.55555.1.1;1.3.6.1.4.1.55555.1.2;");
  // The variable is shared by the three calls. Each expected value differs from the one before it,
  // so a call that leaves the old value in place still fails its check.
  LONG type = -1;
  ASSERT_EQ(component->QUIB_GetCertType(Bstr(rsa), 0, &type), S_OK);
  EXPECT_EQ(type, 3);
  ASSERT_EQ(component->QUIB_GetCertType(Bstr(ec), 0, &type), S_OK);
  EXPECT_EQ(type, 1);
  ASSERT_EQ(component->QUIB_GetCertType(Bstr(certificateB64("ca.pem")), 0, &type), S_OK);
  EXPECT_EQ(type, 0);
}

// The RSA signer's certificate with one DER string (tag, length, value)
// swapped for another of the same size; nothing here checks its signature.
class CertificateStringTest : public ComponentTest {
 protected:
  // Only the first match is replaced, and the issuer stands before the subject in a certificate,
  // so the searched string must not occur in the issuer. Both strings must have the same size, or
  // the lengths of the enclosing DER structures no longer fit.
  std::string rsaWith(const std::string& from, const std::string& to) {
    std::string der = readFile(writeDecoded("rsa.der", certificateB64("rsa.pem")));
    const size_t at = der.find(from);
    EXPECT_NE(at, std::string::npos);
    // Replacing at npos would throw. With this guard a missing string is reported by the check
    // above, and the test goes on with the unchanged certificate.
    if (at != std::string::npos) der.replace(at, from.size(), to);
    writeFile(file("changed.der"), der);
    std::string b64;
    runCommand("base64 -w0 '" + file("changed.der") + "'", &b64);
    return b64;
  }
};

// Answers are UTF-8 text whatever string types a certificate uses: a
// TeletexString reads as Latin-1, an ill-formed UTF8String as no value (in a
// name, with U+FFFD for what is ill-formed), and a tail counts characters,
// never cutting one in two. Each used to fail the call as if memory had run
// out.
TEST_F(CertificateStringTest, StringValuesAnswerAsWholeUtf8Characters) {
  // The strings carry their DER tag and length: 0x11 is 17 characters, which makes 19 bytes in
  // all. The literals are split because the C of CMND and the D of Director are hex digits, which
  // the escape before them would swallow.
  const std::string serial("\x13\x11" "CMND:079123456789", 19), title("\x0c\x08" "Director", 10);
  // Eight two-byte characters and one x make 16 + 1 = 17 bytes, which fills the old value exactly
  // while holding only nine characters.
  const std::string wideSerial = rsaWith(serial, std::string("\x0c\x11", 2) + "\xC4\x90\xC4\x90\xC4\x90\xC4\x90\xC4\x90\xC4\x90\xC4\x90\xC4\x90x");
  // Two characters are three bytes here. A tail counted in bytes would begin in the middle of the
  // two-byte character.
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetTailOfCitizenID, wideSerial, 2), "\xC4\x90x");
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetTailOfCitizenID, wideSerial), "\xC4\x90\xC4\x90\xC4\x90x");
  EXPECT_EQ(lastError(), 0);
  // Tag 0x14 is a TeletexString, where the single byte E9 is é. The answer needs the two bytes C3
  // A9 for the same character in UTF-8.
  const std::string teletexTitle = rsaWith(title, std::string("\x14\x08" "Direct\xE9r", 10));
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetCardHolderRank, teletexTitle), "Direct\xC3\xA9r");
  // These are the same value bytes under the UTF8String tag. There E9 opens a three-byte sequence
  // that the r after it does not continue, so the text is ill-formed; the rank is then empty and
  // no error is set.
  const std::string brokenTitle = rsaWith(title, std::string("\x0c\x08" "Direct\xE9r", 10));
  EXPECT_EQ(field(&IULVZKQUIBCryptQVX::QUIB_GetCardHolderRank, brokenTitle), "");
  EXPECT_EQ(lastError(), 0);
  const std::string subject = field(&IULVZKQUIBCryptQVX::CAPICertGetSubject, brokenTitle);
  // The commas on both sides show that the title is still one whole attribute inside the name and
  // that only the bad byte was replaced.
  EXPECT_NE(subject.find(",title=Direct\xEF\xBF\xBDr,"), std::string::npos) << subject;
}

// Text inside another attribute's value that looks like an unnamed
// organizationIdentifier stays that value's text.
TEST_F(CertificateStringTest, OnlyARealOrganizationIdentifierIsNamed) {
  const std::string commonName("\x0c\x0f" "Test RSA Signer", 17);
  const std::string subject =
      field(&IULVZKQUIBCryptQVX::CAPICertGetSubject, rsaWith(commonName, std::string("\x0c\x0f", 2) + ",2.5.4.97=#0c00"));
  // Searching backwards from position 0 makes this a test of how the subject starts. The escaped
  // comma is what marks the text as part of the common name and not as a new attribute.
  EXPECT_EQ(subject.rfind("CN=\\,2.5.4.97=#0c00,", 0), 0u) << subject;
  // First and last match being the same means that the name occurs at most once. The next check
  // shows that it does occur, with the real value.
  EXPECT_EQ(subject.find("organizationIdentifier="), subject.rfind("organizationIdentifier=")) << subject;
  EXPECT_NE(subject.find(",organizationIdentifier=VATVN-0101234567,"), std::string::npos) << subject;
}

TEST_F(ComponentTest, ABadCertificateGivesAnEmptyTextAnd62005) {
  // The four inputs fail at different points: nothing at all, text that is not base64, base64 of
  // three zero bytes that form no certificate, and those same bytes in a PEM frame.
  for (const char* text : {"", "not base64!", "AAAA", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(field(&IULVZKQUIBCryptQVX::CAPICertGetSubject, text), "");
    EXPECT_EQ(lastError(), 62005);
  }
  // This member answers with a number, so it has no empty text to show failure. The error code
  // comes back as the result itself, and callers must tell it from a certificate type.
  LONG type = 0;
  ASSERT_EQ(component->QUIB_GetCertType(Bstr("AAAA"), 0, &type), S_OK);
  EXPECT_EQ(type, 62005);
}

TEST_F(ComponentTest, SignedDataVerifiesWithOpensslForEachKeyHashAndForm) {
  for (const char* token : {"A", "B"}) {
    useToken(token);
    for (LONG hash : {0, 1, 2, 3, 4}) {
      for (LONG attached : {0, 1}) {
        SCOPED_TRACE(std::string(token) + " hash " + std::to_string(hash) + " attached " + std::to_string(attached));
        // The number is different for each of the ten rounds of a token, for example 3 * 2 + 1 = 7
        // for hash 3 attached, so a signature left over from an earlier round cannot verify. The
        // letters outside ASCII bring the conversion to bytes into the check.
        const std::string data = "Hợp đồng số " + std::to_string(hash * 2 + attached);
        const std::string signature = signData(kUserPin, data, attached, hash);
        ASSERT_FALSE(signature.empty()) << lastError();
        EXPECT_TRUE(cmsVerifies(signature, data, attached));
        // The added full stop must break a detached signature. This shows that the check above
        // depends on the data and does not accept just anything well-formed.
        if (!attached) {
          EXPECT_FALSE(cmsVerifies(signature, data + ".", false));
        }
      }
    }
    // The certificate kept after signing must be the signer's own. For token A this shows that the
    // CA certificate lying beside it was not picked.
    BSTR cached = nullptr;
    ASSERT_EQ(component->QUIB_GetCachedCert(&cached), S_OK);
    EXPECT_EQ(takeText(cached), certificateB64(std::string(token) == "A" ? "rsa.pem" : "ec.pem"));
  }
}

TEST_F(ComponentTest, SignatureDigestAlgorithmIsReadBack) {
  useToken("A");
  // Hash 2 has no row because it selects SHA-256 just as 0 does, which the names table of the next
  // test shows. The other rows expect the identifiers of SHA-256, SHA-1, SHA-384 and SHA-512.
  const struct {
    LONG hash;
    const char* oid;
  } cases[] = {{0, "2.16.840.1.101.3.4.2.1"}, {1, "1.3.14.3.2.26"}, {3, "2.16.840.1.101.3.4.2.2"}, {4, "2.16.840.1.101.3.4.2.3"}};
  for (const auto& c : cases) {
    const std::string signature = signData(kUserPin, "data", 0, c.hash);
    BSTR oid = nullptr;
    ASSERT_EQ(component->CryptSignatureGetAlgorithm(Bstr(signature), 0, 0, &oid), S_OK);
    EXPECT_EQ(takeText(oid), c.oid);
  }
  BSTR none = nullptr;
  // Only the argument before the output differs from the calls above. With 1 in place of 0 a good
  // signature gives empty text and 62005.
  ASSERT_EQ(component->CryptSignatureGetAlgorithm(Bstr(signData(kUserPin, "data", 0, 0)), 0, 1, &none), S_OK);
  EXPECT_EQ(takeText(none), "");
  EXPECT_EQ(lastError(), 62005);
}

TEST_F(ComponentTest, PureSignVerifiesWithOpensslDgst) {
  // The hash number is the index into this table, so the order of the names matters. Entries 0 and
  // 2 are both SHA-256.
  const char* names[] = {"sha256", "sha1", "sha256", "sha384", "sha512"};
  for (const char* token : {"A", "B"}) {
    useToken(token);
    const std::string pem = file(std::string(token) == "A" ? "rsa.pem" : "ec.pem");
    // The dgst command verifies with a public key and not a certificate, so the key is extracted
    // first. pub.pem is overwritten for each token.
    runCommand("openssl x509 -in '" + pem + "' -pubkey -noout > '" + file("pub.pem") + "'");
    for (LONG hash = 0; hash <= 4; ++hash) {
      SCOPED_TRACE(std::string(token) + " " + names[hash]);
      BSTR out = nullptr;
      // Code page 65001 is UTF-8, so the signed bytes are the same ones that are written to
      // data.txt below.
      ASSERT_EQ(component->QUIB_PureSign(Bstr(kUserPin), Bstr("raw data"), Bstr("65001"), 0, hash, &out), S_OK);
      const std::string signature = takeText(out);
      ASSERT_FALSE(signature.empty()) << lastError();
      writeDecoded("raw.sig", signature);
      // The command names data.txt but does not hold its content. It can be run twice, first on
      // the signed text and then on a text with one letter changed.
      const std::string verify = std::string("openssl dgst -") + names[hash] + " -verify '" + file("pub.pem") +
                                 "' -signature '" + file("raw.sig") + "' '" + file("data.txt") + "'";
      writeFile(file("data.txt"), "raw data");
      EXPECT_EQ(runCommand(verify), 0);
      writeFile(file("data.txt"), "raw datA");
      EXPECT_NE(runCommand(verify), 0);
    }
  }
}

TEST_F(ComponentTest, ABatchSignsEveryItemWithOneLogin) {
  usePinCountingModule();
  useToken("B");
  // The count may already be above zero here, so the test looks at the difference.
  const int before = loginCalls();
  LONG result = -1;
  ASSERT_EQ(component->QUIB_SignDataInit(Bstr(kUserPin), 0, &result), S_OK);
  ASSERT_EQ(result, 0);
  std::vector<std::string> signatures;
  for (int i = 0; i < 100; ++i) {
    BSTR out = nullptr;
    ASSERT_EQ(component->QUIB_SignDataUpdate(Bstr("item " + std::to_string(i)), Bstr(""), 0, 0, &out), S_OK);
    signatures.push_back(takeText(out));
    // The assertion stops at the first failed item, so the number and the error code printed
    // belong to that item and not to a later one.
    ASSERT_FALSE(signatures.back().empty()) << i << ": " << lastError();
  }
  EXPECT_EQ(loginCalls() - before, 1);
  for (int i : {0, 57, 99}) EXPECT_TRUE(cmsVerifies(signatures[i], "item " + std::to_string(i), false)) << i;
  // The signature of one item must not fit its neighbour, which would happen if the answers were
  // shifted by one or taken from a buffer.
  EXPECT_FALSE(cmsVerifies(signatures[1], "item 2", false));
  ASSERT_EQ(component->QUIB_SignDataFinal(0, &result), S_OK);
  EXPECT_EQ(result, 0);

  // Once the batch has ended an update gives empty text and 62008. QUIB_SignFinal, a different
  // member from the one that closed the batch, gives the same code because no batch is open.
  BSTR after = nullptr;
  ASSERT_EQ(component->QUIB_SignDataUpdate(Bstr("late"), Bstr(""), 0, 0, &after), S_OK);
  EXPECT_EQ(takeText(after), "");
  EXPECT_EQ(lastError(), 62008);
  ASSERT_EQ(component->QUIB_SignFinal(0, &result), S_OK);
  EXPECT_EQ(result, 62008);
}

TEST_F(ComponentTest, WrongPinsCostOneTryEachUntilTheTokenLocks) {
  usePinCountingModule();
  useToken("A");
  EXPECT_EQ(pinCount(), 0);
  // The third try uses up the last attempt but still answers 62003. The code for a locked token,
  // 62004, appears only from the next call on.
  const struct {
    LONG verify;
    LONG count;
  } steps[] = {{62003, 1}, {62003, 2}, {62003, 3}};
  for (const auto& step : steps) {
    const int before = loginCalls();
    EXPECT_EQ(verifyPin(kWrongPin), step.verify);
    EXPECT_EQ(loginCalls() - before, 1);
    EXPECT_EQ(pinCount(), step.count);
  }
  // Locked: the right PIN is refused without asking the token.
  const int before = loginCalls();
  EXPECT_EQ(verifyPin(kUserPin), 62004);
  EXPECT_EQ(loginCalls(), before);
  EXPECT_EQ(signData(kUserPin, "data", 0, 0), "");
  EXPECT_EQ(lastError(), 62004);
}

TEST_F(ComponentTest, ARightPinClearsTheCountAndAWrongOneInASignatureCostsOneTry) {
  usePinCountingModule();
  useToken("A");
  int before = loginCalls();
  // A wrong PIN given with a signature is counted like one given to QUIB_VerifyPIN, and the right
  // PIN then sets the count from 1 back to 0.
  EXPECT_EQ(signData(kWrongPin, "data", 0, 0), "");
  EXPECT_EQ(lastError(), 62003);
  EXPECT_EQ(loginCalls() - before, 1);
  EXPECT_EQ(pinCount(), 1);
  EXPECT_EQ(verifyPin(kUserPin), 0);
  EXPECT_EQ(pinCount(), 0);
  // Logged in: a signature needs no PIN until the batch ends.
  before = loginCalls();
  EXPECT_FALSE(signData("", "data", 0, 0).empty());
  EXPECT_EQ(loginCalls(), before);
  LONG result = -1;
  // With an empty PIN the batch joins the login that is already there. Ending the batch also ends
  // that login, so the same empty-PIN signature that worked above now gives 62013.
  ASSERT_EQ(component->QUIB_SignInit(Bstr(""), 0, &result), S_OK);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(component->QUIB_SignFinal(0, &result), S_OK);
  EXPECT_EQ(signData("", "data", 0, 0), "");
  EXPECT_EQ(lastError(), 62013);
  // An empty PIN is never sent to the token.
  before = loginCalls();
  // The two empty-PIN cases have different codes: 62005 when the PIN itself is to be verified,
  // 62013 when a signature needs a login that is missing.
  EXPECT_EQ(verifyPin(""), 62005);
  EXPECT_EQ(loginCalls(), before);
}

// Two objects on one token, as two pages' sessions: the card's login is
// shared, a verified PIN is not. A right PIN joins the login without asking
// the card; one that does not match is the card's to judge, and ends its login.
TEST_F(ComponentTest, EachObjectVerifiesThePinForItself) {
  usePinCountingModule();
  useToken("A");
  // The fixture's component is null from here until it is moved back near the end. The helpers
  // that use it, such as signData() without an object and lastError(), must not be called in
  // between, so the lambdas below take the object.
  ComponentPtr a = std::move(component), b = createComponent();
  ASSERT_TRUE(b && selectToken(b.get(), tokens->serial("A")));
  auto verify = [](ComponentPtr& page, const std::string& pin) {
    LONG result = -1;
    EXPECT_EQ(page->QUIB_VerifyPIN(Bstr(pin), 0, &result), S_OK);
    return result;
  };
  auto update = [](ComponentPtr& page) {
    BSTR out = nullptr;
    EXPECT_EQ(page->QUIB_SignDataUpdate(Bstr("data"), Bstr(""), 0, 0, &out), S_OK);
    return takeText(out);
  };
  auto error = [](ComponentPtr& page) {
    LONG code = -1;
    EXPECT_EQ(page->get_lastError(&code), S_OK);
    return code;
  };
  LONG result = -1;

  ASSERT_EQ(verify(a, kUserPin), 0);
  const int cardLogins = loginCalls();
  // The token is logged in through the first object, yet the second has neither an open batch
  // (62008) nor a verified PIN of its own (62013).
  EXPECT_EQ(update(b), "");
  EXPECT_EQ(error(b), 62008);
  ASSERT_EQ(b->QUIB_SignDataInit(Bstr(""), 0, &result), S_OK);
  EXPECT_EQ(result, 62013);
  // The right PIN is accepted for the second object while the number of logins at the card stays
  // the same.
  EXPECT_EQ(verify(b, kUserPin), 0);
  EXPECT_EQ(loginCalls(), cardLogins);

  // B's batch and its end, then B's release, leave A's batch signing.
  ASSERT_EQ(a->QUIB_SignDataInit(Bstr(""), 0, &result), S_OK);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(b->QUIB_SignInit(Bstr(""), 0, &result), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(update(b).empty());
  ASSERT_EQ(b->QUIB_SignFinal(0, &result), S_OK);
  EXPECT_FALSE(update(a).empty());
  b.reset();
  EXPECT_FALSE(update(a).empty());

  b = createComponent();
  ASSERT_TRUE(b && selectToken(b.get(), tokens->serial("A")));
  // The wrong PIN costs one login call and ends the login that both objects share. The first
  // object's open batch then fails with 62013, for the missing login, and not with 62008.
  EXPECT_EQ(verify(b, kWrongPin), 62003);
  EXPECT_EQ(loginCalls(), cardLogins + 1);
  EXPECT_EQ(update(a), "");
  EXPECT_EQ(error(a), 62013);
  // Verifying again needs a real login this time, the second since cardLogins was read: one wrong
  // try and this one.
  EXPECT_EQ(verify(a, kUserPin), 0);
  EXPECT_EQ(loginCalls(), cardLogins + 2);
  component = std::move(a);
  EXPECT_FALSE(signData("", "data", 0, 0).empty());
}

// An object's login of one token ends by its own Final, Init or release, a
// wrong PIN at the card or the token gone, never by a question to another
// token.
TEST_F(ComponentTest, ALoginOutlivesQuestionsToAnotherToken) {
  useToken("A");
  ASSERT_EQ(verifyPin(kUserPin), 0);
  // Token B was never logged in, so signing there fails with 62013. Going back to A must find its
  // login as it was, which the signature without a PIN shows.
  useToken("B");
  EXPECT_EQ(signData("", "data", 0, 0), "");
  EXPECT_EQ(lastError(), 62013);
  useToken("A");
  EXPECT_TRUE(cmsVerifies(signData("", "data", 1, 0), "data", true));
}

// The key that an object kept is freed when another object switches the
// module away under it (the sanitizer build's leak check counts it), and
// the object signs again once it gives its PIN anew.
TEST_F(ComponentTest, AKeptKeyIsFreedWithItsModule) {
  usePinCountingModule();
  useToken("A");
  ComponentPtr b = createComponent();
  ASSERT_TRUE(b && selectToken(b.get(), tokens->serial("A")));
  // This signature has to come first, because it gives the object a key to keep. The wrong PIN
  // sent through the other object then ends the login, and only after that is the module switched.
  ASSERT_TRUE(cmsVerifies(signData(kUserPin, "data", 1, 0), "data", true));
  EXPECT_EQ(verifyPin(b.get(), kWrongPin), 62003);
  LONG result = -1;
  ASSERT_EQ(b->QUIB_SetPKCS11Driver(Bstr(kSoftHsmModule), &result), S_OK);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(b->Init(Bstr(""), Bstr(""), &result), S_OK);
  EXPECT_EQ(result, 0);
  // The switched module must see the token before the first object is tried again. Without that, a
  // failure below could come from a missing token instead of the lost login.
  ASSERT_EQ(b->QUIB_DetectCard(0, &result), S_OK);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(signData("", "data", 1, 0), "");
  EXPECT_EQ(lastError(), 62013);
  EXPECT_TRUE(cmsVerifies(signData(kUserPin, "data", 1, 0), "data", true));
}

TEST_F(ComponentTest, NoPinReachesTheLog) {
  // The log is enabled before a new component is created, and that one replaces the fixture's,
  // which was created before the log was on.
  ASSERT_TRUE(sandbox.enableLog("ComponentTest"));
  ComponentPtr logged = createComponent();
  ASSERT_TRUE(logged);
  component = std::move(logged);
  useToken("A");
  EXPECT_EQ(verifyPin(kWrongPin), 62003);
  EXPECT_EQ(verifyPin(kUserPin), 0);
  EXPECT_FALSE(signData(kUserPin, "data", 1, 0).empty());
  EXPECT_EQ(signData(kWrongPin, "data", 1, 0), "");
  LONG result = -1;
  component->QUIB_SignDataInit(Bstr(kWrongPin), 0, &result);
  EXPECT_EQ(result, 62003);
  const auto lines = sandbox.logLines();
  // Without this check an empty log would pass, since the loop below would have no line to look
  // at.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kUserPin), std::string::npos) << line;
    EXPECT_EQ(line.find(kWrongPin), std::string::npos) << line;
  }
}

TEST_F(ComponentTest, ARemovedTokenGives62001) {
  useToken("B");
  ASSERT_EQ(verifyPin(kUserPin), 0);
  LONG result = -1;
  ASSERT_EQ(component->QUIB_SignDataInit(Bstr(kUserPin), 0, &result), S_OK);
  ASSERT_EQ(result, 0);
  // SoftHSM keeps each token in a folder of its own, so deleting the entries removes the tokens
  // while a batch is open.
  for (const auto& entry : std::filesystem::directory_iterator(file("tokens"))) std::filesystem::remove_all(entry.path());

  BSTR out = nullptr;
  ASSERT_EQ(component->QUIB_SignDataUpdate(Bstr("data"), Bstr(""), 0, 0, &out), S_OK);
  EXPECT_EQ(takeText(out), "");
  // A missing token is reported as such, and not as a closed batch or a lost login. The same holds
  // below for a signature and for a PIN check with the right PIN.
  EXPECT_EQ(lastError(), 62001);
  EXPECT_EQ(signData(kUserPin, "data", 0, 0), "");
  EXPECT_EQ(lastError(), 62001);
  EXPECT_EQ(verifyPin(kUserPin), 62001);
  ASSERT_EQ(component->QUIB_DetectCard(0, &result), S_OK);
  EXPECT_EQ(result, 0);
}

TEST_F(ComponentTest, TokensAndSlotsAreChosenByIndexAndReported) {
  LONG result = -1;
  ASSERT_EQ(component->QUIB_DetectCard(0, &result), S_OK);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(component->QUIB_GetSlotCount(&result), S_OK);
  EXPECT_EQ(result, 3);  // two tokens and SoftHSM's free slot
  // Index 2 is refused although three slots were counted, because the third slot holds no test
  // token. The negative index shows the lower bound.
  ASSERT_EQ(component->QUIB_SetReaderSlot(0, 2, &result), S_OK);
  EXPECT_EQ(result, 62005);
  ASSERT_EQ(component->QUIB_SetReaderSlot(0, -1, &result), S_OK);
  EXPECT_EQ(result, 62005);
  useToken("B");
  BSTR cert = nullptr;
  // Token B is the chosen one, so a certificate of A can only come from the label given here.
  // Either of A's two certificates is accepted, as their order is not fixed.
  ASSERT_EQ(component->QUIB_GetAttributeCert(Bstr("QUIB Token A"), Bstr(kUserPin), 0, &cert), S_OK);
  const std::string first = takeText(cert);
  EXPECT_TRUE(first == certificateB64("rsa.pem") || first == certificateB64("ca.pem"));
  ASSERT_EQ(component->QUIB_GetAttributeCert(Bstr("No Such Token"), Bstr(kUserPin), 0, &cert), S_OK);
  EXPECT_EQ(takeText(cert), "");
  EXPECT_EQ(lastError(), 62001);
}

TEST_F(ComponentTest, ModulesThatCannotLoadGive62009) {
  EXPECT_EQ(useModule(file("missing.so")), 62009);
  // An empty path is an error for this member, whereas Init takes an empty path and answers 0, as
  // AKeptKeyIsFreedWithItsModule shows.
  EXPECT_EQ(useModule(""), 62009);
  // A library outside the system's folders and unknown to p11-kit is never
  // loaded for a page, by either member.
  EXPECT_EQ(useModule(PIN_WRAPPER_LIB), 62009);
  // The count is -1 here as long as the counting module has not been loaded, so this shows more
  // than the error code: the library was not even opened.
  EXPECT_EQ(loginCalls(), -1);
  LONG result = -1;
  ASSERT_EQ(component->Init(Bstr(""), Bstr(file("missing.so")), &result), S_OK);
  EXPECT_EQ(result, 62009);
  ASSERT_EQ(component->Init(Bstr(""), Bstr(PIN_WRAPPER_LIB), &result), S_OK);
  EXPECT_EQ(result, 62009);
  EXPECT_EQ(loginCalls(), -1);
  // After all these refusals a good path must still work, so a failed load leaves the component
  // usable.
  ASSERT_EQ(component->Init(Bstr(""), Bstr(kSoftHsmModule), &result), S_OK);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(component->QUIB_DetectCard(0, &result), S_OK);
  EXPECT_EQ(result, 1);
}

TEST_F(ComponentTest, FlagsOutsideTheTableAndEncryptionToAnEcKeyGive62011) {
  useToken("A");
  // The hash numbers end at 4, so 5 is the first value outside the table.
  EXPECT_EQ(signData(kUserPin, "data", 0, 5), "");
  EXPECT_EQ(lastError(), 62011);
  BSTR out = nullptr;
  ASSERT_EQ(component->QUIB_EncryptByCert(Bstr(certificateB64("ec.pem")), Bstr("x"), 0, &out), S_OK);
  // The output is checked as a null pointer here, not as empty text, because the refused
  // encryption hands back no string at all.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lastError(), 62011);
  ASSERT_EQ(component->QUIB_RSAEncryptByCert(Bstr(certificateB64("ec.pem")), Bstr("x"), 0, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lastError(), 62011);
}

// Elsewhere in these tests a failure comes back under S_OK with a code of its own. With nowhere to
// write an answer, the HRESULT itself has to carry the failure.
TEST_F(ComponentTest, MissingOutputPointersGiveEPointer) {
  EXPECT_EQ(component->get_lastError(nullptr), E_POINTER);
  EXPECT_EQ(component->QUIB_EnumCerts(0, nullptr), E_POINTER);
  EXPECT_EQ(component->QUIB_VerifyPIN(Bstr(kUserPin), 0, nullptr), E_POINTER);
  EXPECT_EQ(component->GetVersion(0, nullptr), E_POINTER);
}

TEST_F(ComponentTest, Base64FollowsTheCodePage) {
  // A code page may be a number or a name, and an empty one means UTF-8 here. 中文 is A4 A4 A4 E5 in
  // page 950, hence "pKSk5Q==". Both an unknown page and a character that the page lacks give
  // 62012.
  const struct {
    const char* text;
    const char* codePage;
    const char* base64;
    LONG error;
  } cases[] = {
      {"中文", "950", "pKSk5Q==", 0},       {"中文", "", "5Lit5paH", 0},     {"é", "1252", "6Q==", 0},
      {"é", "ISO-8859-1", "6Q==", 0},       {"中", "1252", "", 62012},       {"x", "999999", "", 62012},
      {"x", "no-such-page", "", 62012},     {"", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + c.codePage);
    BSTR out = nullptr;
    ASSERT_EQ(component->QUIB_Base64Encode(Bstr(c.text), Bstr(c.codePage), &out), S_OK);
    EXPECT_EQ(takeText(out), c.base64);
    EXPECT_EQ(lastError(), c.error);
    // Rows that fail or hold no text have nothing to decode, so only the others make the way back.
    if (c.error || !*c.text) continue;
    ASSERT_EQ(component->QUIB_Base64Decode(Bstr(c.base64), Bstr(c.codePage), &out), S_OK);
    EXPECT_EQ(takeText(out), c.text);
  }
  BSTR out = nullptr;
  // The asterisk is no base64 character, which gives 62005. Input that decodes well but is not
  // text in the named page gives 62012 instead.
  ASSERT_EQ(component->QUIB_Base64Decode(Bstr("pKS*"), Bstr(""), &out), S_OK);
  EXPECT_EQ(lastError(), 62005);
  ASSERT_EQ(component->QUIB_Base64Decode(Bstr("pKSk5Q=="), Bstr("65001"), &out), S_OK);
  EXPECT_EQ(lastError(), 62012);  // Big5 bytes are no UTF-8

  // This changes what an empty code page means for later calls. The same call that gave "5Lit5paH"
  // in the table now gives the bytes of page 950.
  ASSERT_EQ(component->SetCodePage(950), S_OK);
  EXPECT_EQ(lastError(), 0);
  ASSERT_EQ(component->QUIB_Base64Encode(Bstr("中文"), Bstr(""), &out), S_OK);
  EXPECT_EQ(takeText(out), "pKSk5Q==");
  ASSERT_EQ(component->SetCodePage(-5), S_OK);
  EXPECT_EQ(lastError(), 62012);
}

TEST_F(ComponentTest, ReadFileGivesBase64OrTheText) {
  // The length is given because the content holds a zero byte, where a plain literal would end.
  // The bytes 61 00 62 FF become "YQBi/w==".
  writeFile(file("in.bin"), std::string("a\0b\xff", 4));
  writeFile(file("in.txt"), "line one\nhai");
  BSTR out = nullptr;
  ASSERT_EQ(component->QUIB_ReadFile(Bstr(file("in.bin")), 0, &out), S_OK);
  EXPECT_EQ(takeText(out), "YQBi/w==");
  ASSERT_EQ(component->QUIB_ReadFile(Bstr(file("in.txt")), 1, &out), S_OK);
  EXPECT_EQ(takeText(out), "line one\nhai");
  ASSERT_EQ(component->QUIB_ReadFile(Bstr(file("absent")), 0, &out), S_OK);
  EXPECT_EQ(takeText(out), "");
  EXPECT_EQ(lastError(), 62007);
  // The same file that reads well as base64 cannot be given as text, because the byte FF is not
  // valid in UTF-8.
  ASSERT_EQ(component->QUIB_ReadFile(Bstr(file("in.bin")), 1, &out), S_OK);
  EXPECT_EQ(lastError(), 62012);
}

TEST_F(ComponentTest, VerifyUrlAllowsHttpsAndLoopbackHttp) {
  // Any host is accepted with https, in upper case too. With http the whole host must be a
  // loopback name: it is refused as the start of a longer name, and also before an @, where it is
  // only user information.
  const struct {
    const char* url;
    LONG result;
  } cases[] = {
      {"https://example.com/back", 0}, {"HTTPS://a.b:8443", 0},         {"http://localhost:8080/x", 0},
      {"http://127.0.0.1/", 0},        {"http://[::1]:9/", 0},          {"http://example.com/", 62005},
      {"http://localhost.evil.com/", 62005}, {"http://localhost@evil.com/", 62005}, {"ftp://localhost/", 62005},
      {"https://", 62005},             {"", 62005},
  };
  for (const auto& c : cases) {
    LONG result = -1;
    ASSERT_EQ(component->VerifyURL(Bstr(c.url), 0, &result), S_OK);
    EXPECT_EQ(result, c.result) << c.url;
  }
}

}  // namespace
