#include "Token.h"

#include "Log.h"

#include <gnutls/pkcs11.h>
#include <p11-kit/p11-kit.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quib {
namespace {

std::mutex moduleLock;
std::string loadedModule;  // "" while the registered modules are loaded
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

void unloadModules() {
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

bool onlyRootWrites(const std::string& path, bool folder) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) &&
         info.st_uid == 0 && !(info.st_mode & (S_IWGRP | S_IWOTH));
}

// A library under the system's library folders that only root can change:
// the file and every folder above it.
bool isSystemLibrary(const std::string& resolved) {
  static const char* const kFolders[] = {"/usr/lib/", "/usr/lib64/", "/lib/", "/lib64/"};
  bool inside = false;
  for (const char* folder : kFolders) inside = inside || resolved.rfind(folder, 0) == 0;
  if (!inside || !onlyRootWrites(resolved, false)) return false;
  for (std::string folder = resolved.substr(0, resolved.rfind('/')); !folder.empty();
       folder = folder.substr(0, folder.rfind('/')))
    if (!onlyRootWrites(folder, true)) return false;
  return onlyRootWrites("/", true);
}

std::vector<CK_FUNCTION_LIST*> currentSlotModules() {
  std::lock_guard<std::mutex> guard(moduleLock);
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

bool tokenModule(const std::string& url, CK_FUNCTION_LIST*& module, CK_SLOT_ID& slot) {
  void* pointer = nullptr;
  unsigned long slotId = 0;
  if (gnutls_pkcs11_token_get_ptr(url.c_str(), &pointer, &slotId, 0) < 0 || !pointer) return false;
  module = static_cast<CK_FUNCTION_LIST*>(pointer);
  slot = slotId;
  return true;
}

bool meansRemoved(CK_RV rv) {
  return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || rv == CKR_SLOT_ID_INVALID ||
         rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_TOKEN_NOT_RECOGNIZED;
}

Code loginResult(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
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

Code listObjects(const Token& token, unsigned flags, bool withDer, std::vector<TokenObject>& out) {
  out.clear();
  ObjectList list;
  if (gnutls_pkcs11_obj_list_import_url4(&list.objects, &list.count, token.url.c_str(), flags) < 0) return kNoToken;
  for (unsigned i = 0; i < list.count; ++i)
    out.push_back({objectId(list.objects[i]), objectUrl(list.objects[i]), withDer ? objectDer(list.objects[i]) : ""});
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

}  // namespace

Code useModule(const std::string& path) {
  std::lock_guard<std::mutex> guard(moduleLock);
  const std::string chosen = path.empty() ? defaultModule() : path;
  if (moduleLoaded && chosen == loadedModule) return kOk;
  if (moduleLoaded) {
    unloadModules();
    moduleLoaded = false;
    ++generation;
  }
  if (!(chosen.empty() ? loadRegisteredModules() : loadNamedModule(chosen))) {
    unloadModules();
    logError("PKCS#11 module cannot be loaded: ", chosen.empty() ? "the modules registered with p11-kit" : chosen.c_str());
    return kNoModule;
  }
  gnutls_pkcs11_set_pin_function(refusePin, nullptr);
  moduleLoaded = true;
  loadedModule = chosen;
  ++generation;
  return kOk;
}

bool isAcceptedPageModule(const std::string& path, std::string& resolved) {
  resolved = realPath(path);
  return !resolved.empty() && (isSystemLibrary(resolved) || isRegisteredModule(resolved));
}

unsigned moduleGeneration() {
  std::lock_guard<std::mutex> guard(moduleLock);
  return generation;
}

Code presentTokens(std::vector<Token>& tokens) {
  tokens.clear();
  for (CK_FUNCTION_LIST* module : currentSlotModules()) {
    for (CK_SLOT_ID slot : moduleSlots(module, CK_TRUE)) {
      CK_TOKEN_INFO info;
      if (module->C_GetTokenInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) continue;
      Token token{paddedText(info.serialNumber, sizeof info.serialNumber), paddedText(info.label, sizeof info.label), ""};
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
  CK_FUNCTION_LIST* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info;
  if (!tokenModule(token.url, module, slot) || module->C_GetTokenInfo(slot, &info) != CKR_OK) return kNoToken;
  flags = info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  return kOk;
}

Code tokenCertificates(const Token& token, std::vector<TokenObject>& certificates) {
  return listObjects(token, GNUTLS_PKCS11_OBJ_FLAG_CRT, true, certificates);
}

Code tokenPrivateKeys(const Token& token, std::vector<TokenObject>& keys) {
  return listObjects(token, GNUTLS_PKCS11_OBJ_FLAG_PRIVKEY, false, keys);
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

Login::~Login() { logOut(); }

Code Login::logIn(const Token& token, const SecretText& pin) {
  logOut();
  CK_FUNCTION_LIST* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info;
  if (!tokenModule(token.url, module, slot) || module->C_GetTokenInfo(slot, &info) != CKR_OK) return kNoToken;
  if (info.flags & CKF_USER_PIN_LOCKED) return kPinLocked;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_RV rv = module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) return meansRemoved(rv) ? kNoToken : kCryptoFailed;
  rv = module->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.text().data())),
                       pin.text().size());
  const Code code = loginResult(rv);
  if (code != kOk) {
    module->C_CloseSession(session);
    if (code == kWrongPin) wrongPinSerial_ = token.serial;
    logErrorInt("Token login failed: ", code);
    return code;
  }
  wrongPinSerial_.clear();
  token_ = token;
  module_ = module;
  session_ = session;
  generation_ = moduleGeneration();
  return kOk;
}

void Login::logOut() {
  if (session_ != CK_INVALID_HANDLE && generation_ == moduleGeneration()) {
    module_->C_Logout(session_);
    module_->C_CloseSession(session_);
  }
  forget();
}

void Login::forget() {
  session_ = CK_INVALID_HANDLE;
  module_ = nullptr;
  token_ = Token{};
}

bool Login::liveUserSession(CK_SESSION_INFO& info) {
  if (session_ == CK_INVALID_HANDLE) return false;
  if (generation_ != moduleGeneration()) {
    forget();  // the module that held the session is gone
    return false;
  }
  if (module_->C_GetSessionInfo(session_, &info) != CKR_OK) {
    forget();
    return false;
  }
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

bool Login::isLoggedIn(const Token& token) {
  CK_SESSION_INFO info;
  return liveUserSession(info) && token.serial == token_.serial && token.label == token_.label;
}

bool Login::presentToken(Token& token) {
  CK_SESSION_INFO session;
  CK_SLOT_INFO slot;
  if (!liveUserSession(session) || module_->C_GetSlotInfo(session.slotID, &slot) != CKR_OK ||
      !(slot.flags & CKF_TOKEN_PRESENT))
    return false;
  token = token_;
  return true;
}

bool Login::lastPinWrong(const Token& token) const { return !wrongPinSerial_.empty() && wrongPinSerial_ == token.serial; }

}  // namespace quib
