/*
 * Declares the COM object behind the interface and the state it keeps between calls. Public
 * members return an HRESULT and hand values back through pointers, while the private helpers
 * return a Code and fill references. A one-off signature takes its PIN in the same call. A batch
 * spans several calls: one member opens it with the PIN, the Update members carry no PIN and so
 * depend on what the object remembers, and a closing member ends it. The chosen token, the login,
 * the signer, the code page and the PKCS#11 module path are shared by the calls, so the order of
 * calls matters.
 */
#pragma once
// The component object: the sixty members of the dual interface over the
// token, certificate, signing and text modules and the cryptographic core.
// One object per creation; a caller must not call one object from two
// threads at once.
#include "CertFields.h"
#include "TextCoding.h"
#include "Token.h"
#include "TokenCrypto.h"
#include "ULVZKQUIBCryptQVX.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace cryptcore {
// A forward declaration is enough here because the class names this type only in reference
// parameters. A source file that creates one or reads its fields needs the full definition.
struct XmlTemplate;
}

namespace quib {

// The key and certificate that sign, chosen once per batch or call.
struct Signer {
  Token token;
  Certificate certificate;
  // Binary DER held in a string. It can contain zero bytes, so take its length from size() and
  // never treat it as zero-terminated text.
  std::string certificateDer;
  KeptKey key;
  unsigned generation = 0;
  unsigned loginNumber = 0;  // the card login whose key handles it holds
};

class Component final : public IULVZKQUIBCryptQVX {
 public:
  // The reference count is already 1 when construction ends, so the creator owns one reference and
  // must release it. If it hands out an interface through QueryInterface, COM rules raise the
  // count to 2, and the creator's own Release brings it back to 1.
  Component();
  ~Component();

  // IUnknown and IDispatch. Members are reached through the table only:
  // Invoke answers DISP_E_MEMBERNOTFOUND.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID reserved, wchar_t** names, uint32_t count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID member, REFIID reserved, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, uint32_t* argError) override;

  // From here on, the base interface fixes the signatures and the table slots; override makes the
  // compiler reject a mismatch. Reordering these lines moves no slot, but changing the interface
  // breaks existing callers. By COM convention, input BSTRs stay the caller's, a returned BSTR or
  // VARIANT becomes the caller's to free, and no C++ exception may leave a member.
  HRESULT get_lastError(LONG* result) override;
  HRESULT QUIB_EnumCerts(LONG iFlags, VARIANT* result) override;
  HRESULT CAPICertGetSerialNumber(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT CAPICertGetIssuer(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT CAPICertGetSubject(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_GetTailOfCitizenID(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_GetCertType(BSTR strCert, LONG iFlags, LONG* result) override;
  HRESULT QUIB_GetOrganizationID(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_GetCardHolderRank(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_GetCertTypeOID(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_GetEntityOID(BSTR cert, LONG iFlags, BSTR* result) override;
  HRESULT CAPICertGetPublicKey(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT CAPICertGetNotBefore(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT CAPICertGetNotAfter(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT CAPICertGetVersion(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_EncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_Decrypt(BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) override;
  HRESULT QUIB_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG iFlags, LONG iKeyUsage, LONG* result) override;
  HRESULT QUIB_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_SetReaderSlot(LONG iFlags, LONG slot, LONG* result) override;
  HRESULT QUIB_EnumCertsToString(LONG iFlags, BSTR* result) override;
  HRESULT QUIB_Base64Encode(BSTR srcData, BSTR codePage, BSTR* result) override;
  HRESULT QUIB_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* result) override;
  HRESULT QUIB_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) override;
  HRESULT QUIB_SignDataInit(BSTR sOptPIN, LONG lFlags, LONG* result) override;
  HRESULT QUIB_SignDataFinal(LONG lFlags, LONG* result) override;
  HRESULT QUIB_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* result) override;
  HRESULT QUIB_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId, BSTR* result) override;
  HRESULT QUIB_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_ReadFile(BSTR strFilepath, LONG flags, BSTR* result) override;
  HRESULT QUIB_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_SignInit(BSTR sOptPIN, LONG lFlags, LONG* result) override;
  HRESULT QUIB_SignFinal(LONG lFlags, LONG* result) override;
  HRESULT QUIB_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_SetPKCS11Driver(BSTR bPath, LONG* result) override;
  HRESULT SetXMLReferenceDirs(BSTR bstrMultiRefDir) override;
  HRESULT QUIB_GetSerialNumber(BSTR* result) override;
  HRESULT QUIB_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override;
  HRESULT QUIB_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath, BSTR bstrOutXMLFilePath, BSTR bstrSignId,
                                        LONG iFlags, LONG* result) override;
  HRESULT QUIB_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath, BSTR bstrSignId,
                                          LONG iFlags, LONG* result) override;
  HRESULT QUIB_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG iFlags, BSTR* result) override;
  HRESULT SetCodePage(LONG codePage) override;
  HRESULT QUIB_GetSlotCount(LONG* result) override;
  HRESULT QUIB_VerifyPIN(BSTR bPIN, LONG iFlags, LONG* result) override;
  HRESULT QUIB_GetErrorPINCount(LONG* result) override;
  HRESULT GetVersion(LONG flag, BSTR* result) override;
  HRESULT QUIB_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) override;
  // Has the parameters of QUIB_SignData except the PIN, so it relies on a batch opened earlier.
  HRESULT QUIB_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) override;
  HRESULT QUIB_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) override;
  HRESULT CryptCertGetSignatureAlgorithm(BSTR strCert, LONG iFlags, BSTR* result) override;
  HRESULT CryptSignatureGetAlgorithm(BSTR strSignature, LONG iFlags, LONG index, BSTR* result) override;
  HRESULT QUIB_SignInitLogin(BSTR sOptPIN, LONG lFlags, LONG* result) override;
  HRESULT QUIB_DetectCard(LONG iFlags, LONG* result) override;
  HRESULT QUIB_GetCachedCert(BSTR* result) override;
  HRESULT Init(BSTR bInitCode, BSTR bInitPath, LONG* result) override;
  HRESULT CAPISetLanguage(BSTR bLanguage, LONG* result) override;
  HRESULT VerifyURL(BSTR bOutURL, LONG iFlags, LONG* result) override;

 private:
  // These templates join the two return styles, taking the caller's out pointer and a callable
  // that does the work. Each source file that uses one must see its body, not just this
  // declaration.
  template <typename Work> HRESULT answerText(BSTR* result, Work work);
  template <typename Work> HRESULT answerNumber(LONG* result, Work work);
  template <typename Read> HRESULT certificateText(BSTR cert, BSTR* result, Read read);

  Code currentToken(Token& token);
  Code logInIfGiven(const Token& token, const SecretText& pin);
  // Fills the caller's signer, whereas signerFor returns only a Code, so any signer it finds can
  // reach its caller only through the object's own state.
  Code chooseSigner(const Token& token, Signer& signer);
  Code signerFor(const Token& token);
  Code certificatesOnToken(LONG flags, std::vector<std::string>& certificates);
  // The bytes depend on the code page, and so does any signature over them: U+00E9 is the two
  // bytes C3 A9 in UTF-8 but the single byte E9 in code page 1252. A verifier has to use the same
  // page.
  Code dataInCodePage(BSTR data, BSTR codePage, std::string& bytes);
  template <typename Work> Code withLogin(BSTR pin, Work work);
  template <typename Work> Code withSigner(BSTR pin, Work work);
  template <typename Work> Code withBatchSigner(Work work);
  template <typename Work> Code withDecryptionKeys(BSTR pin, Work work);
  Code signOnce(BSTR pin, BSTR data, BSTR codePage, LONG flags, LONG hashFlag, bool raw, std::string& out);
  // Takes bytes, not a BSTR, and has no code page parameter, so text must be converted before this
  // step. The signer is not const, so a call may change the one it is given.
  Code sign(Signer& signer, const std::string& bytes, LONG flags, LONG hashFlag, bool raw, std::string& out);
  // Yields plain bytes, as rsaDecrypt does. Conversion to text is a separate step,
  // plaintextAsText, so binary content need not pass through a code page.
  Code openEnvelope(BSTR pin, BSTR cipher, std::string& plaintext);
  Code rsaDecrypt(BSTR pin, BSTR cipher, std::string& plaintext);
  Code plaintextAsText(const std::string& plaintext, std::string& text);
  Code xmlFromText(BSTR xml, BSTR signId, cryptcore::XmlTemplate& input);
  Code xmlFromFile(BSTR path, BSTR signId, cryptcore::XmlTemplate& input);
  // Reads an XML template from a page's text or from a file.
  using XmlReader = Code (Component::*)(BSTR source, BSTR signId, cryptcore::XmlTemplate& input);
  Code signXml(Signer& signer, const cryptcore::XmlTemplate& input, bool givenDigests, std::string& signedXml);
  Code signXmlWithPin(BSTR pin, XmlReader read, BSTR source, BSTR signId, bool givenDigests, std::string& signedXml);
  Code signXmlInBatch(XmlReader read, BSTR source, BSTR signId, bool givenDigests, std::string& signedXml);
  Code signXmlToFile(BSTR pin, XmlReader read, BSTR source, BSTR outFile, BSTR signId, bool givenDigests);
  Code xmlDigests(XmlReader read, BSTR source, BSTR signId, std::string& digest);
  Code beginBatch(BSTR pin);
  Code endBatch();
  Code switchModule(const std::string& path);
  void dropSigner();
  // Handles issued by one PKCS#11 module mean nothing to another, so token state must not be
  // carried across a change of module.
  void resetTokenState();

  // The count is the only atomic field, and no lock is declared beside the others, so atomic
  // counting does not make the remaining state shareable between threads.
  std::atomic<uint32_t> refs_{1};
  LONG lastError_ = 0;
  std::string modulePath_;          // "" for the default choice
  // Empty means that no slot has been chosen, which a default-constructed Token could not express.
  std::optional<Token> chosen_;     // by QUIB_SetReaderSlot
  // 65001 is the Windows identifier for UTF-8, in force until another page is set.
  int codePage_ = 65001;
  std::string language_;
  // Keep the order of this field and the next two. Members are destroyed in reverse, so signer_
  // and its key go first, then pinOffer_, then login_; moving signer_ above pinOffer_ would leave
  // the key alive after the offer it was opened with.
  Login login_;
  PinOffer pinOffer_;               // outlives every key opened with it
  std::optional<Signer> signer_;   // kept while its token stays logged in
  bool batchOpen_ = false;
  // Meaningful only while batchOpen_ is true, since it has no empty state of its own. It is
  // separate from chosen_, so the two can name different tokens.
  Token batchToken_;                // the token the open batch signs with
  // A copy separate from signer_, so it can remain after the signer is dropped. Like
  // certificateDer, it is binary.
  std::string cachedCertificate_;   // DER of the last signer
  std::vector<std::string> referenceDirs_;  // where XML References to files are looked up
};

}  // namespace quib
