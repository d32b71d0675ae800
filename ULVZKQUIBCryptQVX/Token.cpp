#include "Token.h"

#include "Log.h"

#include <gnutls/crypto.h>
#include <gnutls/pkcs11.h>
#include <p11-kit/p11-kit.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

namespace quib {
namespace {

// Guards the loaded modules and the card logins; recursive because a module
// switch looks at the logins.
std::recursive_mutex moduleLock;
std::string loadedModule;  // "" while the registered modules are loaded
std::string loadedResolved;  // the loaded module's path after links
bool moduleLoaded = false;
unsigned generation = 0;
// The same modules as GnuTLS's providers, loaded a second time through
// p11-kit (which shares one loaded module per library in a process): GnuTLS
// hands out a module's function list only through a token of that module,
// and a module without a token now still has slots a card can come into.
CK_FUNCTION_LIST** loadedModules = nullptr;
// Those whose slots hold the tokens a page chooses from: trust modules only
// carry the system's anchors, and would come first in p11-kit's order.
std::vector<CK_FUNCTION_LIST*> slotModules;

// GnuTLS asks this when one of its own sessions wants a login that the
// component did not make: the component never hands out a PIN that way.
int refusePin(void*, int, const char*, const char*, unsigned, char*, size_t) { return -1; }

// The user's own choice of module; "" means every module registered with p11-kit.
std::string defaultModule() {
  const char* fromEnvironment = std::getenv("ULVQUIB_PKCS11_MODULE");
  return fromEnvironment ? fromEnvironment : "";
}

bool isTrustModule(CK_FUNCTION_LIST* module) {
  std::unique_ptr<char, decltype(&std::free)> policy(p11_kit_config_option(module, "trust-policy"), &std::free);
  return policy && std::strcmp(policy.get(), "yes") == 0;
}

// The kept keys of every component object; their sessions go with the module.
std::vector<KeptKey*> keptKeys;

void unloadModules() {
  for (KeptKey* key : keptKeys) key->close();
  slotModules.clear();
  if (loadedModules) p11_kit_modules_finalize_and_release(loadedModules);
  loadedModules = nullptr;
  gnutls_pkcs11_deinit();
}

// A named module is GnuTLS's only provider.
bool loadNamedModule(const std::string& path) {
  if (gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_MANUAL, nullptr) < 0) return false;
  if (gnutls_pkcs11_add_provider(path.c_str(), nullptr) < 0) return false;
  CK_FUNCTION_LIST* module = p11_kit_module_load(path.c_str(), 0);
  if (!module) return false;
  if (p11_kit_module_initialize(module) != CKR_OK) {
    p11_kit_module_release(module);
    return false;
  }
  loadedModules = static_cast<CK_FUNCTION_LIST**>(std::calloc(2, sizeof(CK_FUNCTION_LIST*)));
  if (!loadedModules) {
    p11_kit_module_finalize(module);
    p11_kit_module_release(module);
    return false;
  }
  loadedModules[0] = module;
  slotModules.push_back(module);
  return true;
}

// Without a named module, every module registered with p11-kit, reached as
// GnuTLS's own tools reach them (p11-kit refuses its proxy as a provider).
bool loadRegisteredModules() {
  if (gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_AUTO, nullptr) < 0) return false;
  loadedModules = p11_kit_modules_load_and_initialize(0);
  if (!loadedModules) return false;
  for (CK_FUNCTION_LIST** module = loadedModules; *module; ++module)
    if (!isTrustModule(*module)) slotModules.push_back(*module);
  return true;
}

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? resolved.get() : "";
}

// p11-kit reads a relative "module:" line in its own modules folder.
std::string registeredModulePath(CK_FUNCTION_LIST* module) {
  std::unique_ptr<char, decltype(&std::free)> name(p11_kit_module_get_filename(module), &std::free);
  if (!name) return "";
  const std::string path = name.get()[0] == '/' ? name.get() : std::string(P11KIT_MODULE_PATH) + "/" + name.get();
  return realPath(path);
}

bool isRegisteredModule(const std::string& resolved) {
  CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
  if (!modules) return false;
  bool found = false;
  for (CK_FUNCTION_LIST** module = modules; *module && !found; ++module)
    found = registeredModulePath(*module) == resolved;
  p11_kit_modules_release(modules);
  return found;
}

std::vector<CK_FUNCTION_LIST*> currentSlotModules() {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  return slotModules;
}

// PKCS#11 pads its fixed-size texts with blanks.
std::string paddedText(const unsigned char* text, size_t size) {
  std::string value(reinterpret_cast<const char*>(text), size);
  value.erase(value.find_last_not_of(' ') + 1);
  return value;
}

std::string uriEscaped(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string tokenUrl(const std::string& serial, const std::string& label) {
  return "pkcs11:serial=" + uriEscaped(serial) + ";token=" + uriEscaped(label);
}

bool meansRemoved(CK_RV rv) {
  return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || rv == CKR_SLOT_ID_INVALID ||
         rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_TOKEN_NOT_RECOGNIZED;
}

Code loginResult(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
      return kOk;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return kWrongPin;
    case CKR_PIN_LOCKED:
      return kPinLocked;
    default:
      return meansRemoved(rv) ? kNoToken : kCryptoFailed;
  }
}

struct ObjectList {
  gnutls_pkcs11_obj_t* objects = nullptr;
  unsigned count = 0;
  ~ObjectList() {
    for (unsigned i = 0; i < count; ++i) gnutls_pkcs11_obj_deinit(objects[i]);
    gnutls_free(objects);
  }
};

std::string objectId(gnutls_pkcs11_obj_t object) {
  unsigned char id[256];
  size_t size = sizeof id;
  if (gnutls_pkcs11_obj_get_info(object, GNUTLS_PKCS11_OBJ_ID, id, &size) < 0) return "";
  return std::string(reinterpret_cast<char*>(id), size);
}

std::string objectUrl(gnutls_pkcs11_obj_t object) {
  char* url = nullptr;
  if (gnutls_pkcs11_obj_export_url(object, GNUTLS_PKCS11_URL_GENERIC, &url) < 0) return "";
  std::string text = url;
  gnutls_free(url);
  return text;
}

std::string objectDer(gnutls_pkcs11_obj_t object) {
  gnutls_datum_t der{nullptr, 0};
  std::string bytes;
  if (gnutls_pkcs11_obj_export2(object, &der) >= 0) bytes.assign(reinterpret_cast<char*>(der.data), der.size);
  gnutls_free(der.data);
  return bytes;
}

bool isPrivateObject(gnutls_pkcs11_obj_t object) {
  unsigned flags = 0;
  // An object whose flags cannot be read is taken for a private one.
  return gnutls_pkcs11_obj_get_flags(object, &flags) < 0 || (flags & GNUTLS_PKCS11_OBJ_FLAG_MARK_PRIVATE);
}

Code listObjects(const Token& token, unsigned flags, Objects shown, bool withDer, std::vector<TokenObject>& out) {
  out.clear();
  ObjectList list;
  if (gnutls_pkcs11_obj_list_import_url4(&list.objects, &list.count, token.url.c_str(), flags) < 0) return kNoToken;
  for (unsigned i = 0; i < list.count; ++i) {
    gnutls_pkcs11_obj_t object = list.objects[i];
    if (shown == Objects::publicOnly && isPrivateObject(object)) continue;
    out.push_back({objectId(object), objectUrl(object), withDer ? objectDer(object) : ""});
  }
  return kOk;
}

std::vector<CK_SLOT_ID> moduleSlots(CK_FUNCTION_LIST* module, CK_BBOOL withToken) {
  CK_ULONG count = 0;
  if (module->C_GetSlotList(withToken, nullptr, &count) != CKR_OK) return {};
  std::vector<CK_SLOT_ID> slots(count);
  if (module->C_GetSlotList(withToken, slots.data(), &count) != CKR_OK) return {};
  slots.resize(count);
  return slots;
}

int answerPinOnce(void* data, int, const char*, const char*, unsigned, char* pin, size_t pinMax) {
  auto* offer = static_cast<PinOffer*>(data);
  if (!offer || !offer->pin || offer->given || offer->pin->empty() || offer->pin->text().size() >= pinMax) return -1;
  std::memcpy(pin, offer->pin->text().c_str(), offer->pin->text().size() + 1);
  offer->given = true;
  return 0;
}


// The PIN that made a card's login, as PBKDF2-HMAC-SHA256 with a random
// salt: enough to confirm that another object gives the same PIN without
// asking the card, and wiped when the login ends.
constexpr unsigned kPinHashRounds = 20000;
struct PinHash {
  std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 32> hash{};
  ~PinHash() {
    gnutls_memset(salt.data(), 0, salt.size());
    gnutls_memset(hash.data(), 0, hash.size());
  }
};

bool derivePinHash(const SecretText& pin, const std::array<unsigned char, 16>& salt,
                   std::array<unsigned char, 32>& out) {
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(pin.text().data())),
                           static_cast<unsigned>(pin.text().size())};
  const gnutls_datum_t saltDatum{const_cast<unsigned char*>(salt.data()), static_cast<unsigned>(salt.size())};
  return gnutls_pbkdf2(GNUTLS_MAC_SHA256, &key, &saltDatum, kPinHashRounds, out.data(), out.size()) >= 0;
}

bool makePinHash(const SecretText& pin, PinHash& made) {
  return gnutls_rnd(GNUTLS_RND_NONCE, made.salt.data(), made.salt.size()) >= 0 && derivePinHash(pin, made.salt, made.hash);
}

bool pinMatches(const PinHash& made, const SecretText& pin) {
  PinHash given;
  if (!derivePinHash(pin, made.salt, given.hash)) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < given.hash.size(); ++i) difference |= given.hash[i] ^ made.hash[i];
  return difference == 0;
}

// A login that the card holds for the process, made on its own session, and
// the component objects that verified the PIN for it.
struct CardLogin {
  Token token;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  unsigned generation = 0;
  unsigned number = 0;
  std::vector<const Login*> holders;
  PinHash pin;
  bool pinKnown = false;  // else every PIN goes to the card

  bool heldBy(const Login* login) const { return std::find(holders.begin(), holders.end(), login) != holders.end(); }
};
std::list<CardLogin> cardLogins;
unsigned cardLoginCount = 0;  // numbers the card logins

using CardLoginPlace = std::list<CardLogin>::iterator;

CardLoginPlace placeOf(const CardLogin* login) {
  auto place = cardLogins.begin();
  while (place != cardLogins.end() && &*place != login) ++place;
  return place;
}

void endCardLogin(CardLoginPlace login) {
  if (login->generation == generation) {
    login->token.module->C_Logout(login->session);
    login->token.module->C_CloseSession(login->session);
  }
  cardLogins.erase(login);
}

bool sessionLoggedIn(CardLogin& login, CK_SESSION_INFO& info) {
  return login.generation == generation && login.token.module->C_GetSessionInfo(login.session, &info) == CKR_OK &&
         (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

// The card's login of that token while it stands. One that the card ended
// by itself (a wrong PIN, a removal) ends every holder's login.
CardLogin* standingLogin(const Token& token, CK_SESSION_INFO& info) {
  for (auto login = cardLogins.begin(); login != cardLogins.end(); ++login) {
    if (!sameToken(login->token, token)) continue;
    if (sessionLoggedIn(*login, info)) return &*login;
    logWarning("Token login ended by the card: ", login->token.label.c_str());
    endCardLogin(login);
    return nullptr;
  }
  return nullptr;
}

CardLogin* loginHeldBy(const Login* holder) {
  for (CardLogin& login : cardLogins)
    if (login.heldBy(holder)) return &login;
  return nullptr;
}

// The token is logged out when its last holder lets go.
void letGo(const Login* holder) {
  for (auto login = cardLogins.begin(); login != cardLogins.end();) {
    const auto next = std::next(login);
    login->holders.erase(std::remove(login->holders.begin(), login->holders.end(), holder), login->holders.end());
    if (login->holders.empty()) endCardLogin(login);
    login = next;
  }
}

bool heldByOthers(const Login& user) {
  for (auto login = cardLogins.begin(); login != cardLogins.end();) {
    const auto next = std::next(login);
    CK_SESSION_INFO info;
    if (!sessionLoggedIn(*login, info))
      endCardLogin(login);
    else if (std::any_of(login->holders.begin(), login->holders.end(), [&](const Login* h) { return h != &user; }))
      return true;
    login = next;
  }
  return false;
}

// A C_Login that the card answers. A token found logged in by someone else
// (GnuTLS's own login) has not checked this PIN: it is logged out first.
CK_RV cardLogIn(const Token& token, CK_SESSION_HANDLE session, const SecretText& pin) {
  auto* text = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.text().data()));
  CK_RV rv = token.module->C_Login(session, CKU_USER, text, pin.text().size());
  if (rv != CKR_USER_ALREADY_LOGGED_IN) return rv;
  token.module->C_Logout(session);
  return token.module->C_Login(session, CKU_USER, text, pin.text().size());
}

std::string moduleName(const std::string& chosen) {
  return chosen.empty() ? "the modules registered with p11-kit" : chosen;
}

// A module in use is never unloaded.
bool switchRefused(const std::string& chosen, const Login& user) {
  if (!moduleLoaded || !heldByOthers(user)) return false;
  logError("PKCS#11 module in use, not switched to: ", moduleName(chosen).c_str());
  return true;
}

// The X.509 certificates that the session sees.
std::vector<CK_OBJECT_HANDLE> findCertificates(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS kind = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &kind, sizeof kind}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  std::vector<CK_OBJECT_HANDLE> found;
  if (module->C_FindObjectsInit(session, query, 2) != CKR_OK) return found;
  CK_OBJECT_HANDLE batch[32];
  CK_ULONG count = 0;
  while (module->C_FindObjects(session, batch, 32, &count) == CKR_OK && count > 0) found.insert(found.end(), batch, batch + count);
  module->C_FindObjectsFinal(session);
  return found;
}

bool sameAsLoaded(const std::string& chosen) {
  if (!moduleLoaded) return false;
  if (chosen == loadedModule) return true;
  return !chosen.empty() && !loadedModule.empty() && realPath(chosen) == loadedResolved;
}

}  // namespace

Code useModule(const std::string& path, const Login& user) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  const std::string chosen = path.empty() ? defaultModule() : path;
  if (sameAsLoaded(chosen)) return kOk;
  if (switchRefused(chosen, user)) return kNoModule;
  letGo(&user);
  if (moduleLoaded) {
    unloadModules();
    moduleLoaded = false;
    ++generation;
  }
  if (!(chosen.empty() ? loadRegisteredModules() : loadNamedModule(chosen))) {
    unloadModules();
    logError("PKCS#11 module cannot be loaded: ", moduleName(chosen).c_str());
    return kNoModule;
  }
  gnutls_pkcs11_set_pin_function(refusePin, nullptr);
  moduleLoaded = true;
  loadedModule = chosen;
  loadedResolved = chosen.empty() ? "" : realPath(chosen);
  ++generation;
  return kOk;
}

bool isLoadedModule(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  return sameAsLoaded(path.empty() ? defaultModule() : path);
}

bool moduleHeldByOthers(const Login& user, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  return switchRefused(path.empty() ? defaultModule() : path, user);
}

bool isAcceptedPageModule(const std::string& path, std::string& resolved) {
  resolved = realPath(path);
  return !resolved.empty() && isRegisteredModule(resolved);
}

unsigned moduleGeneration() {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  return generation;
}

bool sameToken(const Token& a, const Token& b) { return a.serial == b.serial && a.label == b.label; }

Code presentTokens(std::vector<Token>& tokens) {
  tokens.clear();
  for (CK_FUNCTION_LIST* module : currentSlotModules()) {
    for (CK_SLOT_ID slot : moduleSlots(module, CK_TRUE)) {
      CK_TOKEN_INFO info;
      if (module->C_GetTokenInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) continue;
      Token token{paddedText(info.serialNumber, sizeof info.serialNumber), paddedText(info.label, sizeof info.label), "",
                  module, slot};
      token.url = tokenUrl(token.serial, token.label);
      tokens.push_back(token);
    }
  }
  return kOk;
}

bool isPresent(const Token& token) {
  std::vector<Token> tokens;
  presentTokens(tokens);
  for (const Token& present : tokens)
    if (present.serial == token.serial && present.label == token.label) return true;
  return false;
}

Code moduleSlotCount(int32_t& count) {
  count = 0;
  bool answered = false;
  for (CK_FUNCTION_LIST* module : currentSlotModules()) {
    CK_ULONG slots = 0;
    if (module->C_GetSlotList(CK_FALSE, nullptr, &slots) != CKR_OK) continue;
    answered = true;
    count += static_cast<int32_t>(slots);
  }
  return answered ? kOk : kNoToken;
}

Code pinFlags(const Token& token, CK_FLAGS& flags) {
  CK_TOKEN_INFO info;
  if (!token.module || token.module->C_GetTokenInfo(token.slot, &info) != CKR_OK) return kNoToken;
  flags = info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  return kOk;
}

Code tokenCertificates(const Token& token, Objects shown, std::vector<TokenObject>& certificates) {
  return listObjects(token, GNUTLS_PKCS11_OBJ_FLAG_CRT, shown, true, certificates);
}

Code tokenPrivateKeys(const Token& token, Objects shown, std::vector<TokenObject>& keys) {
  return listObjects(token, GNUTLS_PKCS11_OBJ_FLAG_PRIVKEY, shown, false, keys);
}

std::string privateKeyUrl(const Token& token, const std::string& id) {
  return token.url + ";id=" + uriEscaped(id) + ";type=private";
}

Code openPrivateKey(const std::string& url, PinOffer& offer, PrivateKey& out) {
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) return kCryptoFailed;
  PrivateKey holder(key);
  gnutls_privkey_set_pin_function(key, answerPinOnce, &offer);
  const int rc = gnutls_privkey_import_url(key, url.c_str(), 0);
  if (rc < 0) return rc == GNUTLS_E_PKCS11_PIN_ERROR ? kWrongPin : kNoKey;
  out = std::move(holder);
  return kOk;
}

KeptKey::KeptKey() {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  keptKeys.push_back(this);
}

KeptKey::~KeptKey() {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  keptKeys.erase(std::remove(keptKeys.begin(), keptKeys.end(), this), keptKeys.end());
  key_.reset();
}

void KeptKey::keep(PrivateKey key) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  key_ = std::move(key);
}

void KeptKey::close() {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  key_.reset();
}

Login::~Login() { logOut(); }

Code Login::logIn(const Token& token, const SecretText& pin) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  CK_SESSION_INFO info;
  CardLogin* standing = standingLogin(token, info);
  if (standing && standing->pinKnown && pinMatches(standing->pin, pin)) {
    if (!standing->heldBy(this)) {
      letGo(this);
      standing->holders.push_back(this);
    }
    number_ = standing->number;
    wrongPinSerial_.clear();
    return kOk;
  }
  // Another PIN than the one that made the login: the card is to judge it,
  // and a token that is logged in would not.
  if (standing) endCardLogin(placeOf(standing));
  letGo(this);
  number_ = 0;
  CK_TOKEN_INFO tokenInfo;
  if (!token.module || token.module->C_GetTokenInfo(token.slot, &tokenInfo) != CKR_OK) return kNoToken;
  if (tokenInfo.flags & CKF_USER_PIN_LOCKED) return kPinLocked;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  const CK_RV opened = token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (opened != CKR_OK) return meansRemoved(opened) ? kNoToken : kCryptoFailed;
  const Code code = loginResult(cardLogIn(token, session, pin));
  if (code != kOk) {
    token.module->C_CloseSession(session);
    if (code == kWrongPin) wrongPinSerial_ = token.serial;
    logErrorInt("Token login failed: ", code);
    return code;
  }
  wrongPinSerial_.clear();
  CardLogin& made = cardLogins.emplace_back();
  made.token = token;
  made.session = session;
  made.generation = generation;
  made.number = ++cardLoginCount;
  made.holders.push_back(this);
  made.pinKnown = makePinHash(pin, made.pin);
  number_ = made.number;
  return kOk;
}

void Login::logOut() {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  letGo(this);
  number_ = 0;
}

void Login::tokenGone() {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  if (const CardLogin* held = loginHeldBy(this)) endCardLogin(placeOf(held));
  number_ = 0;
}

// A question about another token leaves this object's login as it is; one
// that the card ended leaves the holders with its card login.
bool Login::isLoggedIn(const Token& token) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  const CardLogin* held = number_ ? loginHeldBy(this) : nullptr;
  if (held && !sameToken(held->token, token)) return false;
  CK_SESSION_INFO info;
  const CardLogin* standing = held ? standingLogin(token, info) : nullptr;
  if (standing && standing->number == number_ && standing->heldBy(this)) return true;
  letGo(this);
  number_ = 0;
  return false;
}

bool Login::presentToken(Token& token) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  const CardLogin* held = number_ ? loginHeldBy(this) : nullptr;
  CK_SESSION_INFO session;
  const CardLogin* standing = held ? standingLogin(held->token, session) : nullptr;
  CK_SLOT_INFO slot;
  if (!standing || standing->token.module->C_GetSlotInfo(session.slotID, &slot) != CKR_OK ||
      !(slot.flags & CKF_TOKEN_PRESENT))
    return false;
  token = standing->token;
  return true;
}

Code Login::certificates(std::vector<TokenObject>& out) {
  std::lock_guard<std::recursive_mutex> guard(moduleLock);
  out.clear();
  const CardLogin* held = number_ ? loginHeldBy(this) : nullptr;
  if (!held || held->generation != generation) return kNoToken;
  CK_FUNCTION_LIST* module = held->token.module;
  const CK_SESSION_HANDLE session = held->session;
  for (CK_OBJECT_HANDLE object : findCertificates(module, session)) {
    CK_ATTRIBUTE values[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    if (module->C_GetAttributeValue(session, object, values, 2) != CKR_OK ||
        values[0].ulValueLen == CK_UNAVAILABLE_INFORMATION || values[1].ulValueLen == CK_UNAVAILABLE_INFORMATION)
      continue;
    TokenObject certificate{std::string(values[0].ulValueLen, '\0'), "", std::string(values[1].ulValueLen, '\0')};
    values[0].pValue = certificate.id.data();
    values[1].pValue = certificate.der.data();
    if (module->C_GetAttributeValue(session, object, values, 2) == CKR_OK) out.push_back(std::move(certificate));
  }
  return kOk;
}

bool Login::lastPinWrong(const Token& token) const { return !wrongPinSerial_.empty() && wrongPinSerial_ == token.serial; }

}  // namespace quib
