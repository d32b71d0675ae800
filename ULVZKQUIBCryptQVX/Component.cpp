/*
 * Implements a COM object that lists the certificates of a PKCS#11 token, signs data and XML with
 * its keys, and encrypts, decrypts and reads files. Most members run their work inside answerText
 * or answerNumber, which keep the result code in lastError_ and answer S_OK even when the work
 * failed, so the caller learns the reason from get_lastError. Token work goes from currentToken
 * through the login to signerFor, which keeps one opened key in signer_ for as long as token,
 * module and login stay the same. A batch is opened by an Init member, used by the Update members
 * without a PIN, and closed with a logout by a Final member. ULVQUIBCreateObject at the end makes
 * the object.
 */
#include "Component.h"

#include "CoreFile.h"
#include "Envelope.h"
#include "Log.h"
#include "Signing.h"
#include "XmlDocument.h"
#include "XmlSignature.h"
#include "platform/com/safearray.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <new>

namespace quib {
namespace {

constexpr const char* kVersion = "1.0.0";
// 64 << 20 is 67,108,864 bytes, the most QUIB_ReadFile asks for.
constexpr size_t kMaxFileSize = 64 << 20;

// Sets what a PIN question from GnuTLS gets for the length of one call.
class PinScope {
 public:
  // An empty PIN is offered as none at all. Only a pointer is kept, so the SecretText must outlive
  // the scope.
  PinScope(PinOffer& offer, const SecretText* pin) : offer_(offer) {
    offer_.pin = pin && !pin->empty() ? pin : nullptr;
    offer_.given = false;
  }
  ~PinScope() {
    // The offer is a member of the component and outlives the call; clearing it leaves no pointer
    // to a PIN that is gone.
    offer_.pin = nullptr;
    offer_.given = false;
  }

 private:
  PinOffer& offer_;
};

// Ill-formed text reads as "", the same as empty text. Members that must tell the two apart call
// bstrToUtf8 themselves.
std::string textOf(BSTR text) {
  std::string out;
  return bstrToUtf8(text, out) ? out : std::string();
}

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values, which a plain char above 0x7F may be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// https anywhere; http only to this machine, whose traffic stays on it.
bool isAllowedUrl(const std::string& url) {
  const std::string lower = lowerCase(url);
  const bool https = lower.rfind("https://", 0) == 0;
  if (!https && lower.rfind("http://", 0) != 0) return false;
  std::string rest = lower.substr(https ? 8 : 7);
  // The host part ends at the first '/', '?' or '#', or with the text when there is none.
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  // With an '@' the text before it is user information and the real host comes after, so a look at
  // the start would judge the wrong name. Blanks and backslashes are refused because programs
  // differ in how they read them.
  if (host.find('@') != std::string::npos || host.find_first_of(" \t\r\n\\") != std::string::npos) return false;
  // An IPv6 address holds colons of its own, so it is cut at the bracket and not at the first
  // colon: "[::1]:8080" leaves "[::1]", while "localhost:8080" below leaves "localhost".
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  if (https) return true;
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

bool acceptedModule(const std::string& named, std::string& path) {
  // No name is a plain refusal without a log line; only a named module that is turned down is
  // logged.
  if (named.empty()) return false;
  if (isAcceptedPageModule(named, path)) return true;
  logError("PKCS#11 module refused, not registered with p11-kit: ", named.c_str());
  return false;
}

// A page sees only 62007; the user learns here why every file member
// refuses every path while the product data folder is refused.
void logWhenDataFolderRefused() {
  std::string why;
  // An empty folder name means it was refused, and why then holds the reason. Otherwise the file
  // error has another cause and nothing is logged here.
  if (!cryptcore::productDataFolder(why).empty()) return;
  const std::string text = why + "; the product data folder is refused, so no file is read or written";
  logError("File members: ", text.c_str());
}

// A failed listing still answers an array, of length zero, so a caller can loop over the result
// without looking at its type first.
HRESULT emptyList(VARIANT* result) {
  result->vt = VT_ARRAY | VT_VARIANT;
  result->parray = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  return result->parray ? S_OK : E_OUTOFMEMORY;
}

HRESULT listOf(const std::vector<std::string>& texts, VARIANT* result) {
  // The result is set only after every element is in, so a failure half way leaves it as the
  // caller prepared it.
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(texts.size()));
  if (!array) return E_OUTOFMEMORY;
  for (size_t i = 0; i < texts.size(); ++i) {
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_BSTR;
    element.bstrVal = utf8ToBstr(texts[i]);
    const int32_t index = static_cast<int32_t>(i);
    const HRESULT hr = element.bstrVal ? SafeArrayPutElement(array, &index, &element) : E_OUTOFMEMORY;
    // SafeArrayPutElement stores a copy, so this element's own string is freed on each turn,
    // whether the put worked or not.
    VariantClear(&element);
    if (FAILED(hr)) {
      // Destroying the array also frees the copies already stored in it.
      SafeArrayDestroy(array);
      return hr;
    }
  }
  result->vt = VT_ARRAY | VT_VARIANT;
  result->parray = array;
  return S_OK;
}

}  // namespace

// A component is made as a session opens: the data folder found now is the
// one the file members keep out, under whatever name it has later.
Component::Component() {
  setLog("ULVZKQUIBCryptQVX");
  // Neither the folder nor the reason is used here; a refusal is logged later, when a file member
  // fails.
  std::string why;
  cryptcore::productDataFolder(why);
}

// Releases the key handle while login_ and the other members still exist, in whatever order they
// are declared.
Component::~Component() { dropSigner(); }

// ---- Answers -----------------------------------------------------------------

template <typename Work>
HRESULT Component::answerText(BSTR* result, Work work) {
  // The HRESULT reports only a null result pointer or lack of memory. Every other failure is S_OK
  // with an empty answer and its code in lastError_.
  if (!result) return E_POINTER;
  *result = nullptr;
  // The work fills a local text, so whatever it wrote before failing does not reach the caller.
  std::string text;
  try {
    lastError_ = work(text);
  } catch (const std::bad_alloc&) {
    // The assignment did not take place, so lastError_ still holds the code of an earlier call.
    return E_OUTOFMEMORY;
  }
  if (lastError_ == kFileError) logWhenDataFolderRefused();
  // A null BSTR stands for the empty string in COM, so an empty success needs no allocation.
  if (lastError_ != kOk || text.empty()) return S_OK;
  *result = utf8ToBstr(text);
  return *result ? S_OK : E_OUTOFMEMORY;
}

// A failure answers its code in place of the number.
template <typename Work>
HRESULT Component::answerNumber(LONG* result, Work work) {
  if (!result) return E_POINTER;
  *result = 0;
  // Members that carry out an action leave value alone and so answer 0 on success.
  LONG value = 0;
  try {
    lastError_ = work(value);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (lastError_ == kFileError) logWhenDataFolderRefused();
  *result = lastError_ == kOk ? value : lastError_;
  return S_OK;
}

template <typename Read>
HRESULT Component::certificateText(BSTR cert, BSTR* result, Read read) {
  return answerText(result, [&](std::string& text) {
    // The parsed certificate lives until the lambda ends, so read must return its text by value
    // and keep no hold on the handle.
    Certificate parsed;
    const Code code = parseCertificate(textOf(cert), parsed);
    if (code == kOk) text = read(parsed.get());
    return code;
  });
}

// ---- Tokens and login ----------------------------------------------------------

Code Component::currentToken(Token& token) {
  // The object's module has to be in use before the login or a slot can be asked about a token.
  Code code = useModule(modulePath_, login_);
  if (code != kOk) return code;
  // The slot walk reads every token's info, which on some modules costs as
  // much as a signature: a logged-in token answers for itself.
  if (login_.presentToken(token) && (!chosen_ || sameToken(token, *chosen_))) return kOk;
  std::vector<Token> tokens;
  // The listing's own code is not looked at: a listing that fails with nothing in it ends in
  // kNoToken below.
  presentTokens(tokens);
  for (const Token& present : tokens) {
    // Without a chosen token the first one listed is taken. With one, no other token stands in for
    // it, even if it is the only one present.
    if (!chosen_ || sameToken(present, *chosen_)) {
      token = present;
      return kOk;
    }
  }
  logError("No token present: ", chosen_ ? chosen_->label.c_str() : "");
  return kNoToken;
}

// An empty PIN leans on this object's own earlier login; it is never sent
// to the card.
Code Component::logInIfGiven(const Token& token, const SecretText& pin) {
  if (pin.empty()) return login_.isLoggedIn(token) ? kOk : kPinNotVerified;
  return login_.logIn(token, pin);
}

// The first certificate whose private key the token holds and whose key
// usage allows signing; the key is looked up by the certificate's id.
Code Component::chooseSigner(const Token& token, Signer& signer) {
  std::vector<TokenObject> certificates;
  const Code code = login_.certificates(certificates);
  if (code != kOk) return code;
  for (const TokenObject& certificate : certificates) {
    Certificate parsed;
    // The key is looked up by the certificate's id, so one without an id cannot lead to a key and
    // is passed over, as is one that does not parse.
    if (certificate.id.empty() || certificateFromDer(certificate.der, parsed) != kOk || !allowsSigning(parsed.get()))
      continue;
    PrivateKey key;
    const Code opened = openPrivateKey(privateKeyUrl(token, certificate.id), pinOffer_, key);
    // kNoKey only rules out this certificate. Any other failure ends the search, so that it is
    // reported and not hidden behind a final kNoKey.
    if (opened == kNoKey) continue;
    if (opened != kOk) return opened;
    signer.key.keep(std::move(key));
    signer.token = token;
    signer.certificate = std::move(parsed);
    signer.certificateDer = certificate.der;
    // These two numbers record the moment the key was opened; signerFor compares them to see
    // whether the handle still holds.
    signer.generation = moduleGeneration();
    signer.loginNumber = login_.loginNumber();
    return kOk;
  }
  return kNoKey;
}

Code Component::certificatesOnToken(LONG flags, std::vector<std::string>& certificates) {
  certificates.clear();
  Token token;
  std::vector<TokenObject> found, keys;
  Code code = currentToken(token);
  if (code != kOk) return code;
  // What this object's own login state shows, whatever other objects hold.
  const Objects shown = login_.isLoggedIn(token) ? Objects::withPrivate : Objects::publicOnly;
  code = tokenCertificates(token, shown, found);
  if (code != kOk) return code;
  // Bit 0 of flags asks for only those certificates whose private key is on the token.
  if (flags & 1) tokenPrivateKeys(token, shown, keys);  // a token that shows none without login lists none
  for (const TokenObject& certificate : found) {
    bool hasKey = !(flags & 1);
    // Certificate and key belong together by equal ids. The test for an empty id matters: two
    // objects without one would otherwise count as a pair.
    for (const TokenObject& key : keys) hasKey = hasKey || (!key.id.empty() && key.id == certificate.id);
    if (hasKey) certificates.push_back(base64Encode(certificate.der));
  }
  return kOk;
}

// The key chosen for the token, opened once per card login: a new login may
// have made the earlier key handles invalid.
Code Component::signerFor(const Token& token) {
  // All four must hold: a key is there, it is of this token, the module has not been loaded anew,
  // and no new login has happened since. If one fails, the key is opened again.
  if (signer_ && sameToken(signer_->token, token) && signer_->generation == moduleGeneration() &&
      signer_->loginNumber == login_.loginNumber())
    return kOk;
  dropSigner();
  // chooseSigner fills the new signer in place. On failure it is dropped, so the check above does
  // not meet a half-filled one.
  const Code code = chooseSigner(token, signer_.emplace());
  if (code != kOk) dropSigner();
  return code;
}

void Component::dropSigner() { signer_.reset(); }

// Clears what hangs on the token: batch, key, login and choice. The key goes before the logout
// that would end its session, and switchModule calls this before it asks for another module.
void Component::resetTokenState() {
  batchOpen_ = false;
  dropSigner();
  login_.logOut();
  chosen_.reset();
}

// ---- Signing --------------------------------------------------------------------

Code Component::dataInCodePage(BSTR data, BSTR codePage, std::string& bytes) {
  std::string text, pageName;
  // Text that cannot be converted is an argument error, unlike in textOf, where it would be signed
  // or encrypted as empty data.
  if (!bstrToUtf8(data, text)) return kBadArgument;
  // The page named by the caller and the object's own codePage_ both go in, and codePageName
  // settles which one is used.
  const Code code = codePageName(textOf(codePage), codePage_, pageName);
  return code == kOk ? fromUtf8(text, pageName, bytes) : code;
}

Code Component::sign(Signer& signer, const std::string& bytes, LONG flags, LONG hashFlag, bool raw, std::string& out) {
  gnutls_digest_algorithm_t hash = GNUTLS_DIG_SHA256;
  // signOnce has checked this flag already, but a batch update reaches the check only here.
  Code code = hashFromFlag(hashFlag, hash);
  if (code != kOk) return code;
  std::string signature;
  // A raw signature is over the bytes alone and takes no notice of flags; the PKCS#7 form also
  // needs the certificate.
  code = raw ? signRaw(signer.key.get(), hash, bytes, signature)
             : signPkcs7(signer.key.get(), signer.certificate.get(), hash, bytes, (flags & 1) != 0, signature);
  // A token that went since the presence check fails here first; its login
  // is gone with it.
  if (code == kCryptoFailed && !isPresent(signer.token)) {
    // Forgets the login, so that a later call with an empty PIN does not lean on it.
    login_.tokenGone();
    code = kNoToken;
  }
  if (code != kOk) return code;
  // Set only after a successful signature, so QUIB_GetCachedCert answers the certificate that last
  // signed.
  cachedCertificate_ = signer.certificateDer;
  out = base64Encode(signature);
  return kOk;
}

// Runs `work` with the current token, logging in with `pin` first when one
// is given. The PIN stays on offer while the work runs.
template <typename Work>
Code Component::withLogin(BSTR pin, Work work) {
  Token token;
  Code code = currentToken(token);
  if (code != kOk) return code;
  // Declared before the scope, which only points to it, and so destroyed after it.
  SecretText secret(pin);
  PinScope scope(pinOffer_, &secret);
  // A failed login ends here, and work does not run.
  code = logInIfGiven(token, secret);
  return code == kOk ? work(token) : code;
}

// Runs `work` with the current token's signing key, after the login.
template <typename Work>
Code Component::withSigner(BSTR pin, Work work) {
  return withLogin(pin, [&](Token& token) {
    // After kOk signer_ holds a value, which is what makes the dereference in the next line valid.
    const Code code = signerFor(token);
    return code == kOk ? work(*signer_) : code;
  });
}

// Runs `work` with the key of the open batch; a batch whose token is gone,
// or whose login the card ended, ends.
template <typename Work>
Code Component::withBatchSigner(Work work) {
  // Without an open batch the token is not touched at all.
  if (!batchOpen_) return kNoBatch;
  Token token;
  Code code = currentToken(token);
  // A batch belongs to the token it began with. If another one is found in its place, the batch
  // ends instead of going on with a different key.
  if (code == kOk && !sameToken(token, batchToken_)) code = kNoToken;
  if (code == kOk && !login_.isLoggedIn(token)) code = kPinNotVerified;
  if (code == kOk) code = signerFor(token);
  if (code != kOk) {
    // Only these checks end the batch. An error from work, such as a bad code page in one update,
    // leaves it open for the next call.
    batchOpen_ = false;
    dropSigner();
    return code;
  }
  // The PIN was held only while the batch was being opened, so a question from GnuTLS during an
  // update gets none.
  PinScope noPin(pinOffer_, nullptr);
  return work(*signer_);
}

Code Component::signOnce(BSTR pin, BSTR data, BSTR codePage, LONG flags, LONG hashFlag, bool raw, std::string& out) {
  gnutls_digest_algorithm_t hash = GNUTLS_DIG_SHA256;
  std::string bytes;
  // Hash flag and text are checked before the token is touched, so a wrong argument costs neither
  // a login nor a PIN try.
  Code code = hashFromFlag(hashFlag, hash);
  if (code == kOk) code = dataInCodePage(data, codePage, bytes);
  if (code != kOk) return code;
  return withSigner(pin, [&](Signer& signer) { return sign(signer, bytes, flags, hashFlag, raw, out); });
}

Code Component::beginBatch(BSTR pin) {
  // An earlier batch ends here even if the new one fails to open.
  batchOpen_ = false;
  const Code code = withSigner(pin, [&](Signer& signer) {
    // By now withSigner has logged in and opened the key, so noting the token is all that is left.
    // The first update then finds signer_ ready.
    batchToken_ = signer.token;
    return kOk;
  });
  batchOpen_ = code == kOk;
  return code;
}

Code Component::endBatch() {
  // The state is read before it is cleared, for the answer only. Key and login go in either case,
  // so a Final without a batch answers kNoBatch but still ends a login made by QUIB_VerifyPIN.
  const bool open = batchOpen_;
  batchOpen_ = false;
  dropSigner();
  login_.logOut();
  return open ? kOk : kNoBatch;
}

// ---- IUnknown and IDispatch -------------------------------------------------------

HRESULT Component::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  // All three interfaces are answered with the same pointer, as COM asks for when it compares
  // objects by IUnknown.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IULVZKQUIBCryptQVX) {
    *object = static_cast<IULVZKQUIBCryptQVX*>(this);
    // The caller gets a reference of its own and has to release it.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

uint32_t Component::AddRef() { return ++refs_; }

uint32_t Component::Release() {
  // The count is copied first, because after the delete no member may be read.
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT Component::GetTypeInfoCount(uint32_t* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

// IDispatch is there in form only: no type information, no names and no invocation by number.
// Callers have to use the interface's own methods.
HRESULT Component::GetTypeInfo(uint32_t, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT Component::GetIDsOfNames(REFIID, wchar_t**, uint32_t, LCID, DISPID*) { return DISP_E_UNKNOWNNAME; }
HRESULT Component::Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) {
  return DISP_E_MEMBERNOTFOUND;
}

// ---- Members: tokens and certificates ----------------------------------------------

HRESULT Component::get_lastError(LONG* result) {
  if (!result) return E_POINTER;
  *result = lastError_;
  return S_OK;
}

HRESULT Component::QUIB_EnumCerts(LONG iFlags, VARIANT* result) {
  if (!result) return E_POINTER;
  // Treats the result as plain output: whatever the caller left in it is overwritten, not
  // released.
  VariantInit(result);
  try {
    std::vector<std::string> certificates;
    lastError_ = certificatesOnToken(iFlags, certificates);
    return lastError_ == kOk ? listOf(certificates, result) : emptyList(result);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Component::QUIB_EnumCertsToString(LONG iFlags, BSTR* result) {
  return answerText(result, [&](std::string& text) {
    std::vector<std::string> certificates;
    const Code code = certificatesOnToken(iFlags, certificates);
    // Base64 holds no ';', so the text can be split again. Each certificate is followed by one,
    // the last included: two give "A;B;".
    for (const std::string& certificate : certificates) text += certificate + ";";
    return code;
  });
}

HRESULT Component::CAPICertGetSerialNumber(BSTR strCert, LONG, BSTR* result) {
  return certificateText(strCert, result, serialNumberHex);
}
HRESULT Component::CAPICertGetIssuer(BSTR strCert, LONG, BSTR* result) { return certificateText(strCert, result, issuerName); }
HRESULT Component::CAPICertGetSubject(BSTR strCert, LONG, BSTR* result) { return certificateText(strCert, result, subjectName); }

HRESULT Component::QUIB_GetTailOfCitizenID(BSTR strCert, LONG iFlags, BSTR* result) {
  // Refused before the cast, where -1 would turn into a huge count and answer the whole number.
  if (iFlags < 0) return answerText(result, [](std::string&) { return kBadArgument; });
  // 0 stands for four characters: a subject serialNumber of "A123456789" gives "6789" with 0 and
  // "89" with 2.
  const size_t count = iFlags == 0 ? 4 : static_cast<size_t>(iFlags);
  return certificateText(strCert, result, [count](gnutls_x509_crt_t crt) {
    return lastCharacters(subjectAttribute(crt, "2.5.4.5"), count);
  });
}

HRESULT Component::QUIB_GetCertType(BSTR strCert, LONG, LONG* result) {
  return answerNumber(result, [&](LONG& type) {
    Certificate parsed;
    const Code code = parseCertificate(textOf(strCert), parsed);
    if (code == kOk) type = certificateType(parsed.get());
    return code;
  });
}

HRESULT Component::QUIB_GetOrganizationID(BSTR strCert, LONG, BSTR* result) {
  return certificateText(strCert, result, [](gnutls_x509_crt_t crt) {
    const std::string id = subjectAttribute(crt, "2.5.4.97");
    // Without an organizationIdentifier the organization's name is answered instead, so the result
    // is not necessarily an identifier.
    return id.empty() ? subjectAttribute(crt, GNUTLS_OID_X520_ORGANIZATION_NAME) : id;
  });
}

HRESULT Component::QUIB_GetCardHolderRank(BSTR strCert, LONG, BSTR* result) {
  return certificateText(strCert, result, [](gnutls_x509_crt_t crt) { return subjectAttribute(crt, GNUTLS_OID_X520_TITLE); });
}

HRESULT Component::QUIB_GetCertTypeOID(BSTR strCert, LONG, BSTR* result) {
  return certificateText(strCert, result, [](gnutls_x509_crt_t crt) { return policyOids(crt, true); });
}

HRESULT Component::QUIB_GetEntityOID(BSTR cert, LONG, BSTR* result) {
  return certificateText(cert, result, [](gnutls_x509_crt_t crt) { return policyOids(crt, false); });
}

HRESULT Component::CAPICertGetPublicKey(BSTR strCert, LONG, BSTR* result) {
  return certificateText(strCert, result, [](gnutls_x509_crt_t crt) { return base64Encode(publicKeyInfoDer(crt)); });
}

HRESULT Component::CAPICertGetNotBefore(BSTR strCert, LONG, BSTR* result) { return certificateText(strCert, result, validFrom); }
HRESULT Component::CAPICertGetNotAfter(BSTR strCert, LONG, BSTR* result) { return certificateText(strCert, result, validUntil); }
HRESULT Component::CAPICertGetVersion(BSTR strCert, LONG, BSTR* result) { return certificateText(strCert, result, versionText); }

HRESULT Component::CryptCertGetSignatureAlgorithm(BSTR strCert, LONG, BSTR* result) {
  return certificateText(strCert, result, signatureAlgorithmOid);
}

HRESULT Component::CryptSignatureGetAlgorithm(BSTR strSignature, LONG, LONG index, BSTR* result) {
  return answerText(result, [&](std::string& oid) {
    const std::string text = textOf(strSignature);
    // A negative index is refused before the cast to unsigned, which would make 4294967295 of -1.
    if (index < 0 || text.empty()) return kBadArgument;
    // PEM goes on as text, with true telling signerDigestOid so; anything else has to be Base64
    // and goes on as DER.
    if (text.find("-----BEGIN") != std::string::npos) return signerDigestOid(text, true, static_cast<uint32_t>(index), oid);
    std::string der;
    if (!base64Decode(text, der)) return kBadArgument;
    return signerDigestOid(der, false, static_cast<uint32_t>(index), oid);
  });
}

HRESULT Component::QUIB_SetReaderSlot(LONG, LONG slot, LONG* result) {
  return answerNumber(result, [&](LONG&) {
    Code code = useModule(modulePath_, login_);
    std::vector<Token> tokens;
    if (code == kOk) code = presentTokens(tokens);
    if (code != kOk) return code;
    if (tokens.empty()) return kNoToken;
    // slot is a position, from 0, in the list of tokens present now: with two tokens, 0 and 1 are
    // valid and 2 is refused.
    if (slot < 0 || static_cast<size_t>(slot) >= tokens.size()) return kBadArgument;
    // The token itself is kept, not its position, so the choice holds when the list changes. An
    // opened key of another token needs no care here, as signerFor compares tokens.
    chosen_ = tokens[static_cast<size_t>(slot)];
    return kOk;
  });
}

HRESULT Component::QUIB_GetSerialNumber(BSTR* result) {
  return answerText(result, [&](std::string& serial) {
    Token token;
    const Code code = currentToken(token);
    if (code == kOk) serial = token.serial;
    return code;
  });
}

HRESULT Component::QUIB_GetSlotCount(LONG* result) {
  return answerNumber(result, [&](LONG& count) {
    const Code code = useModule(modulePath_, login_);
    return code == kOk ? moduleSlotCount(count) : code;
  });
}

HRESULT Component::QUIB_DetectCard(LONG, LONG* result) {
  if (!result) return E_POINTER;
  Token token;
  // Does not go through answerNumber, which would put the failure's code where the caller expects
  // 0. The reason for a 0 is in lastError_.
  lastError_ = currentToken(token);
  *result = lastError_ == kOk ? 1 : 0;
  return S_OK;
}

HRESULT Component::QUIB_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG, BSTR* result) {
  SecretText pin(strPIN);
  return answerText(result, [&](std::string& certificate) {
    const std::string reader = textOf(strReader);
    Token token;
    Code code = currentToken(token);
    std::vector<Token> tokens;
    // A named reader takes the place of the current token. kNoToken is let through because the
    // chosen token may be out while the named one is in; a module that failed is not.
    if (!reader.empty() && (code == kOk || code == kNoToken)) {
      code = presentTokens(tokens);
      // The name is compared with the token's label and has to match it exactly.
      auto named = std::find_if(tokens.begin(), tokens.end(), [&](const Token& t) { return t.label == reader; });
      if (named == tokens.end()) return kNoToken;
      token = *named;
    }
    if (code != kOk) return code;
    PinScope scope(pinOffer_, &pin);
    code = logInIfGiven(token, pin);
    std::vector<TokenObject> certificates;
    // The login has succeeded by now, so private objects may be asked for too.
    if (code == kOk) code = tokenCertificates(token, Objects::withPrivate, certificates);
    if (code != kOk) return code;
    if (certificates.empty()) return kNoKey;
    // The first certificate listed is the answer, without a look at its key or usage.
    certificate = base64Encode(certificates.front().der);
    return kOk;
  });
}

// ---- Members: PIN ---------------------------------------------------------------------

HRESULT Component::QUIB_VerifyPIN(BSTR bPIN, LONG, LONG* result) {
  SecretText pin(bPIN);
  return answerNumber(result, [&](LONG&) {
    if (pin.empty()) return kBadArgument;  // an empty PIN would cost a try for nothing
    Token token;
    const Code code = currentToken(token);
    return code == kOk ? logInIfGiven(token, pin) : code;
  });
}

HRESULT Component::QUIB_GetErrorPINCount(LONG* result) {
  return answerNumber(result, [&](LONG& count) {
    Token token;
    CK_FLAGS flags = 0;
    Code code = currentToken(token);
    if (code == kOk) code = pinFlags(token, flags);
    if (code != kOk) return code;
    // The token reports stages, not a number of tries, so the count is an estimate: locked is 3,
    // one try left is 2. The gravest flag is tested first because several may be set together.
    if (flags & CKF_USER_PIN_LOCKED)
      count = 3;
    else if (flags & CKF_USER_PIN_FINAL_TRY)
      count = 2;
    else
      count = (flags & CKF_USER_PIN_COUNT_LOW) || login_.lastPinWrong(token) ? 1 : 0;
    return kOk;
  });
}

// ---- Members: signing -----------------------------------------------------------------

HRESULT Component::QUIB_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) {
  // The false before out asks for PKCS#7; QUIB_PureSign passes true for the bare signature and is
  // otherwise the same.
  return answerText(result, [&](std::string& out) { return signOnce(sOptPIN, sData, signcodepage, iFlags, iHashFlag, false, out); });
}

HRESULT Component::QUIB_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) {
  return answerText(result, [&](std::string& out) { return signOnce(sOptPIN, sData, signcodepage, iFlags, iHashFlag, true, out); });
}

HRESULT Component::QUIB_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) {
  return answerText(result, [&](std::string& out) {
    return withBatchSigner([&](Signer& signer) {
      std::string bytes;
      // The text is converted inside the batch check, so a missing batch is reported before bad
      // data, and bad data does not end the batch.
      const Code code = dataInCodePage(sData, signcodepage, bytes);
      return code == kOk ? sign(signer, bytes, iFlags, iHashFlag, false, out) : code;
    });
  });
}

// The three Init members do the same, and so do the two Final members, so any Init can be paired
// with either Final.
HRESULT Component::QUIB_SignDataInit(BSTR sOptPIN, LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) { return beginBatch(sOptPIN); });
}
HRESULT Component::QUIB_SignInit(BSTR sOptPIN, LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) { return beginBatch(sOptPIN); });
}
HRESULT Component::QUIB_SignInitLogin(BSTR sOptPIN, LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) { return beginBatch(sOptPIN); });
}
HRESULT Component::QUIB_SignDataFinal(LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) { return endBatch(); });
}
HRESULT Component::QUIB_SignFinal(LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) { return endBatch(); });
}

HRESULT Component::QUIB_GetCachedCert(BSTR* result) {
  return answerText(result, [&](std::string& text) {
    // The cached bytes are a copy that outlasts the batch and the logout; Init clears them. Before
    // the first signature the answer is kNoKey.
    if (cachedCertificate_.empty()) return kNoKey;
    text = base64Encode(cachedCertificate_);
    return kOk;
  });
}

// ---- Members: texts, files and settings ------------------------------------------------

HRESULT Component::QUIB_Base64Encode(BSTR srcData, BSTR codePage, BSTR* result) {
  return answerText(result, [&](std::string& text) {
    std::string bytes;
    const Code code = dataInCodePage(srcData, codePage, bytes);
    if (code == kOk) text = base64Encode(bytes);
    return code;
  });
}

HRESULT Component::QUIB_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* result) {
  return answerText(result, [&](std::string& text) {
    std::string bytes, pageName;
    if (!base64Decode(textOf(base64String), bytes)) return kBadArgument;
    const Code code = codePageName(textOf(outCodePage), codePage_, pageName);
    // The decoded bytes are read in the named page and turned into UTF-8, the opposite way to
    // QUIB_Base64Encode.
    return code == kOk ? toUtf8(bytes, pageName, text) : code;
  });
}

HRESULT Component::QUIB_ReadFile(BSTR strFilepath, LONG flags, BSTR* result) {
  return answerText(result, [&](std::string& text) {
    const std::string path = textOf(strFilepath);
    std::string bytes;
    if (path.empty()) return kBadArgument;
    const Code code = cryptcore::readWholeFile(path, kMaxFileSize, bytes);
    if (code != kOk) return code;
    // With bit 0 the file has to be UTF-8 text. Without it the bytes come as Base64, which carries
    // any content whole.
    if (flags & 1) return toUtf8(bytes, "UTF-8", text);
    text = base64Encode(bytes);
    return kOk;
  });
}

HRESULT Component::SetCodePage(LONG codePage) {
  // An unknown number leaves the former page in force.
  if (!isKnownCodePage(codePage)) {
    lastError_ = kBadCodePage;
    return S_OK;
  }
  codePage_ = codePage;
  lastError_ = kOk;
  return S_OK;
}

// The module already loaded, under any path, changes nothing; another is
// loaded only while no other object's login holds the loaded one.
Code Component::switchModule(const std::string& path) {
  if (isLoadedModule(path)) {
    // Only the path is taken over; login, batch and chosen token stay as they are.
    modulePath_ = path;
    return kOk;
  }
  // Asked before anything is reset, so a refusal costs this object neither its login nor its
  // batch.
  if (moduleHeldByOthers(login_, path)) return kNoModule;
  resetTokenState();
  const Code code = useModule(path, login_);
  // When the load fails the old path stays, and the next token call asks for that module again.
  // The login and the chosen token are gone by then.
  if (code == kOk) modulePath_ = path;
  return code;
}

HRESULT Component::QUIB_SetPKCS11Driver(BSTR bPath, LONG* result) {
  return answerNumber(result, [&](LONG&) {
    std::string path;
    // path is filled in by the acceptance check, and switchModule gets that form, not the text the
    // page passed.
    return acceptedModule(textOf(bPath), path) ? switchModule(path) : kNoModule;
  });
}

HRESULT Component::Init(BSTR, BSTR bInitPath, LONG* result) {
  return answerNumber(result, [&](LONG&) {
    // The reset comes before the path is judged, so a refused path still leaves the object
    // cleared.
    resetTokenState();
    // 65001 is the Windows number for UTF-8.
    codePage_ = 65001;
    cachedCertificate_.clear();
    referenceDirs_.clear();
    modulePath_.clear();
    const std::string named = textOf(bInitPath);
    std::string path;
    // No path is no error: the reset was the whole job.
    if (named.empty()) return kOk;
    return acceptedModule(named, path) ? switchModule(path) : kNoModule;
  });
}

HRESULT Component::GetVersion(LONG, BSTR* result) {
  return answerText(result, [](std::string& text) {
    text = kVersion;
    return kOk;
  });
}

HRESULT Component::CAPISetLanguage(BSTR bLanguage, LONG* result) {
  return answerNumber(result, [&](LONG&) {
    language_ = textOf(bLanguage);
    return kOk;
  });
}

HRESULT Component::VerifyURL(BSTR bOutURL, LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) { return isAllowedUrl(textOf(bOutURL)) ? kOk : kBadArgument; });
}

// ---- Encryption and decryption ----------------------------------------------------------

// Runs `work` with the keys that can open data sent to the current token,
// logging in with `pin` first when one is given.
template <typename Work>
Code Component::withDecryptionKeys(BSTR pin, Work work) {
  return withLogin(pin, [&](Token& token) {
    std::vector<DecryptionKey> keys;
    const Code code = decryptionKeys(token, pinOffer_, keys);
    return code == kOk ? work(keys) : code;
  });
}

// The envelope names its recipients: each of the token's keys is tried until
// one of them is named.
Code Component::openEnvelope(BSTR pin, BSTR cipher, std::string& plaintext) {
  const std::string envelope = textOf(cipher);
  // Checked before the login, so an empty or ill-formed text costs no PIN try.
  if (envelope.empty()) return kBadArgument;
  return withDecryptionKeys(pin, [&](std::vector<DecryptionKey>& keys) {
    for (DecryptionKey& key : keys) {
      cryptcore::Bytes bytes;
      const Code code = cryptcore::envelopeDecrypt(envelope, key.certificate, tokenDecryption(key.key.get()), bytes);
      // This code means the envelope is not addressed to this key, so the next one is tried. Any
      // other code, success or failure, is final.
      if (code == cryptcore::kErrNoKey) continue;
      // Copied even when code is an error; callers use the plaintext only after kOk.
      plaintext.assign(bytes.begin(), bytes.end());
      return code;
    }
    return kNoKey;
  });
}

// Raw ciphertext names no recipient: the first key (one for encryption if the token has it) opens it.
Code Component::rsaDecrypt(BSTR pin, BSTR cipher, std::string& plaintext) {
  return withDecryptionKeys(pin, [&](std::vector<DecryptionKey>& keys) {
    // front() needs at least one key, so this relies on decryptionKeys not answering kOk with an
    // empty list.
    cryptcore::Bytes bytes;
    const Code code = cryptcore::rsaDecrypt(textOf(cipher), tokenDecryption(keys.front().key.get()), bytes);
    plaintext.assign(bytes.begin(), bytes.end());
    return code;
  });
}

Code Component::plaintextAsText(const std::string& plaintext, std::string& text) {
  std::string pageName;
  // No page is named, just as the encrypting members name none, so codePage_ must be the same at
  // both ends for the text to come back unchanged.
  const Code code = codePageName("", codePage_, pageName);
  return code == kOk ? toUtf8(plaintext, pageName, text) : code;
}

HRESULT Component::QUIB_EncryptByCert(BSTR strCert, BSTR strData, LONG, BSTR* result) {
  return answerText(result, [&](std::string& envelope) {
    std::string bytes;
    const Code code = dataInCodePage(strData, nullptr, bytes);
    // Encrypting needs only the certificate the caller passes: no module, token or login is
    // involved.
    return code == kOk ? cryptcore::envelopeEncrypt(textOf(strCert), cryptcore::Bytes(bytes.begin(), bytes.end()), envelope)
                       : code;
  });
}

HRESULT Component::QUIB_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG, BSTR* result) {
  return answerText(result, [&](std::string& ciphertext) {
    std::string bytes;
    const Code code = dataInCodePage(strData, nullptr, bytes);
    return code == kOk ? cryptcore::rsaEncryptByCert(textOf(strCert), cryptcore::Bytes(bytes.begin(), bytes.end()), ciphertext)
                       : code;
  });
}

HRESULT Component::QUIB_Decrypt(BSTR strCipher, LONG, LONG, BSTR* result) {
  return answerText(result, [&](std::string& text) {
    std::string plaintext;
    // No PIN is passed, so this leans on a login the object made earlier, for example through
    // QUIB_VerifyPIN. QUIB_DecryptEx takes the PIN along.
    const Code code = openEnvelope(nullptr, strCipher, plaintext);
    return code == kOk ? plaintextAsText(plaintext, text) : code;
  });
}

HRESULT Component::QUIB_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG, LONG, BSTR* result) {
  return answerText(result, [&](std::string& text) {
    std::string plaintext;
    const Code code = openEnvelope(sOptPIN, strCipher, plaintext);
    return code == kOk ? plaintextAsText(plaintext, text) : code;
  });
}

// The file gets the plaintext's bytes as they are.
HRESULT Component::QUIB_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG, LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) {
    const std::string path = textOf(strOutFilePath);
    // An empty path is refused before the token is used, and the file is written only after the
    // decryption succeeded, so a failed one leaves it alone.
    if (path.empty()) return kBadArgument;
    std::string plaintext;
    const Code code = openEnvelope(nullptr, strCipher, plaintext);
    return code == kOk ? cryptcore::writeWholeFile(path, plaintext.data(), plaintext.size()) : code;
  });
}

HRESULT Component::QUIB_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags, BSTR* result) {
  return answerText(result, [&](std::string& text) {
    std::string plaintext;
    const Code code = rsaDecrypt(strPinCode, strCipher, plaintext);
    if (code != kOk) return code;
    // Bit 0 asks for Base64, for plaintext that is not text; otherwise the bytes have to be valid
    // in the object's code page.
    if (!(iFlags & 1)) return plaintextAsText(plaintext, text);
    text = base64Encode(plaintext);
    return kOk;
  });
}

// ---- XML signatures ----------------------------------------------------------------------

// A page's text longer than the XML limit in characters is longer in UTF-8
// too: it is refused before it is copied.
Code Component::xmlFromText(BSTR xml, BSTR signId, cryptcore::XmlTemplate& input) {
  if (SysStringLen(xml) > cryptcore::kMaxXmlBytes) return kBadXml;
  if (!bstrToUtf8(xml, input.xml) || !bstrToUtf8(signId, input.signId)) return kBadArgument;
  input.fromFile = false;
  input.referenceDirs = referenceDirs_;
  return kOk;
}

Code Component::xmlFromFile(BSTR path, BSTR signId, cryptcore::XmlTemplate& input) {
  const std::string file = textOf(path);
  // Both arguments are checked before the file is read.
  if (file.empty() || !bstrToUtf8(signId, input.signId)) return kBadArgument;
  input.fromFile = true;
  input.referenceDirs = referenceDirs_;
  return cryptcore::readXmlFile(file, input.xml);
}

Code Component::signXml(Signer& signer, const cryptcore::XmlTemplate& input, bool givenDigests, std::string& signedXml) {
  // Built anew for each signature from the signer's key handle, so it must not be kept beyond this
  // call: signerFor may replace the signer later.
  const cryptcore::XmlSigner xmlSigner{base64Encode(signer.certificateDer),
                                       tokenXmlSigning(signer.key.get(), signer.certificate.get())};
  const Code code = givenDigests ? cryptcore::xmlSignTemplateDigest(input, xmlSigner, signedXml)
                                 : cryptcore::xmlSignTemplate(input, xmlSigner, signedXml);
  // As in sign, only a success changes the cached certificate.
  if (code == kOk) cachedCertificate_ = signer.certificateDer;
  return code;
}

// The template is checked before the token is touched, so bad XML costs no login.
Code Component::signXmlWithPin(BSTR pin, XmlReader read, BSTR source, BSTR signId, bool givenDigests,
                               std::string& signedXml) {
  cryptcore::XmlTemplate input;
  // read is xmlFromText or xmlFromFile; through this pointer the text and file members share one
  // path.
  const Code code = (this->*read)(source, signId, input);
  return code == kOk ? withSigner(pin, [&](Signer& signer) { return signXml(signer, input, givenDigests, signedXml); })
                     : code;
}

// A missing batch is reported before the template is looked at.
Code Component::signXmlInBatch(XmlReader read, BSTR source, BSTR signId, bool givenDigests, std::string& signedXml) {
  return withBatchSigner([&](Signer& signer) {
    cryptcore::XmlTemplate input;
    // A template that cannot be read fails inside work, so the batch stays open for the next one.
    const Code code = (this->*read)(source, signId, input);
    return code == kOk ? signXml(signer, input, givenDigests, signedXml) : code;
  });
}

Code Component::signXmlToFile(BSTR pin, XmlReader read, BSTR source, BSTR outFile, BSTR signId, bool givenDigests) {
  const std::string outPath = textOf(outFile);
  // Asked first, so that a missing output path costs neither a login nor a signature. The file is
  // written only once the signed XML is complete.
  if (outPath.empty()) return kBadArgument;
  std::string signedXml;
  const Code code = signXmlWithPin(pin, read, source, signId, givenDigests, signedXml);
  return code == kOk ? cryptcore::writeXmlFile(outPath, signedXml) : code;
}

Code Component::xmlDigests(XmlReader read, BSTR source, BSTR signId, std::string& digest) {
  cryptcore::XmlTemplate input;
  const Code code = (this->*read)(source, signId, input);
  // Needs no token: the digests are worked out from the template alone.
  return code == kOk ? cryptcore::xmlCalcTemplateDigest(input, digest) : code;
}

HRESULT Component::QUIB_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG, BSTR* result) {
  return answerText(result, [&](std::string& out) {
    // The XML members that follow vary three things: the reader (text or file), whether the
    // template's digests are taken as given (the bool), and whether the answer is a text or goes
    // to a file.
    return signXmlWithPin(bstrPIN, &Component::xmlFromText, bstrXML, bstrSignId, false, out);
  });
}

HRESULT Component::QUIB_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG, BSTR* result) {
  return answerText(result, [&](std::string& out) {
    return signXmlWithPin(bstrPIN, &Component::xmlFromText, bstrXML, bstrSignId, true, out);
  });
}

HRESULT Component::QUIB_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId, LONG, BSTR* result) {
  return answerText(result, [&](std::string& out) {
    return signXmlWithPin(bstrPIN, &Component::xmlFromFile, bstrXMLFilePath, bstrSignId, false, out);
  });
}

HRESULT Component::QUIB_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath, BSTR bstrOutXMLFilePath,
                                                 BSTR bstrSignId, LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) {
    return signXmlToFile(bstrPIN, &Component::xmlFromFile, bstrInXMLFilePath, bstrOutXMLFilePath, bstrSignId, false);
  });
}

HRESULT Component::QUIB_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath, BSTR bstrSignId,
                                                   LONG, LONG* result) {
  return answerNumber(result, [&](LONG&) {
    // The input here is XML text, not a path; only the output is a file.
    return signXmlToFile(bstrPIN, &Component::xmlFromText, bstrXML, bstrOutXMLFilePath, bstrSignId, true);
  });
}

HRESULT Component::QUIB_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG, BSTR* result) {
  return answerText(result, [&](std::string& out) {
    // The Update members take no PIN: they work only between an Init and a Final.
    return signXmlInBatch(&Component::xmlFromText, bstrXML, bstrSignId, false, out);
  });
}

HRESULT Component::QUIB_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG, BSTR* result) {
  return answerText(result, [&](std::string& out) {
    return signXmlInBatch(&Component::xmlFromText, bstrXML, bstrSignId, true, out);
  });
}

HRESULT Component::QUIB_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG, BSTR* result) {
  return answerText(result, [&](std::string& out) {
    return signXmlInBatch(&Component::xmlFromFile, bstrXMLFilePath, bstrSignId, false, out);
  });
}

HRESULT Component::QUIB_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* result) {
  return answerText(result, [&](std::string& digest) {
    return xmlDigests(&Component::xmlFromText, bstrXML, bstrSignId, digest);
  });
}

HRESULT Component::QUIB_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId, BSTR* result) {
  return answerText(result, [&](std::string& digest) {
    return xmlDigests(&Component::xmlFromFile, bstrXMLFilePath, bstrSignId, digest);
  });
}

HRESULT Component::SetXMLReferenceDirs(BSTR bstrMultiRefDir) {
  try {
    std::string dirs;
    // Ill-formed text keeps the former folders. The new ones apply to templates read after this
    // call, including later ones of an open batch.
    if (!bstrToUtf8(bstrMultiRefDir, dirs)) {
      lastError_ = kBadArgument;
      return S_OK;
    }
    referenceDirs_ = cryptcore::splitReferenceDirs(dirs);
    lastError_ = kOk;
    return S_OK;
  } catch (const std::bad_alloc&) {
    // This member has no result to fill, so it does not use the answer helpers and catches lack of
    // memory itself.
    return E_OUTOFMEMORY;
  }
}

}  // namespace quib

extern "C" __attribute__((visibility("default"))) HRESULT ULVQUIBCreateObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_ULVZKQUIBCryptQVX) return CLASS_E_CLASSNOTAVAILABLE;
  // Lack of memory for the object comes back as null and becomes a code, since a C caller cannot
  // catch an exception.
  auto* made = new (std::nothrow) quib::Component;
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  // Relies on refs_ starting at 1. QueryInterface has added the caller's reference, and this gives
  // up the first one; if the interface was refused, the object is deleted here.
  made->Release();
  return hr;
}
