#pragma once
// Tokens through PKCS#11: the process's module (GnuTLS keeps one list of
// providers per process, so every component object shares it), the tokens
// present, their certificates and keys, and logging in.
#include "ResultCodes.h"
#include "TextCoding.h"

#include <gnutls/abstract.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

namespace quib {

// Makes `path` the process's only PKCS#11 module; "" for the default choice:
// $ULVQUIB_PKCS11_MODULE, else every module registered with p11-kit. kOk or
// kNoModule.
Code useModule(const std::string& path);
// Whether a module that a page names may be loaded: one registered with
// p11-kit, or a library in the system's library folders that only root can
// change. A page must not make the service run code of its choosing; the
// user's own setting ($ULVQUIB_PKCS11_MODULE) is not restricted. `resolved`
// gets the path after links, the one to load.
bool isAcceptedPageModule(const std::string& path, std::string& resolved);
// Counts module loads, so that a holder of sessions or keys can tell that
// the module it used is gone.
unsigned moduleGeneration();

// A token, known by serial and label; `url` names it for GnuTLS.
struct Token {
  std::string serial;
  std::string label;
  std::string url;
};

// The initialised tokens present, in the module's slot order.
Code presentTokens(std::vector<Token>& tokens);
// Whether that token is still among them.
bool isPresent(const Token& token);
// Every slot of the module, with or without a token.
Code moduleSlotCount(int32_t& count);
// The token's PIN flags (CKF_USER_PIN_*); kNoToken when it is gone.
Code pinFlags(const Token& token, CK_FLAGS& flags);

struct TokenObject {
  std::string id;    // CKA_ID
  std::string url;   // for GnuTLS
  std::string der;   // certificates only
};
Code tokenCertificates(const Token& token, std::vector<TokenObject>& certificates);
// The private keys the token shows in its current login state.
Code tokenPrivateKeys(const Token& token, std::vector<TokenObject>& keys);

struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t key) const { gnutls_privkey_deinit(key); }
};
using PrivateKey = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter>;
// What a key answers when GnuTLS asks for the PIN (keys that want it per
// operation): the PIN of the running call, once. A second question means the
// first answer was wrong, and another try would cost one of the card's few.
// GnuTLS keeps its address: it must outlive the keys opened with it.
struct PinOffer {
  const SecretText* pin = nullptr;
  bool given = false;
};
// The key of a logged-in token.
Code openPrivateKey(const std::string& url, PinOffer& offer, PrivateKey& out);

// One logged-in token. PKCS#11 keeps the login for the whole application,
// so GnuTLS's own sessions on the token share it while ours stays open.
class Login {
 public:
  ~Login();
  // One C_Login with the PIN, never repeated: kOk, kWrongPin, kPinLocked,
  // kNoToken or kCryptoFailed. The token's locked flag is read first.
  Code logIn(const Token& token, const SecretText& pin);
  void logOut();
  bool isLoggedIn(const Token& token);
  // The logged-in token while its session stays open and its slot reports a
  // token. A module closes a token's sessions when the token goes, so this
  // vouches for the token without reading every slot's token info.
  bool presentToken(Token& token);
  // Whether the last PIN given to this token was wrong.
  bool lastPinWrong(const Token& token) const;

 private:
  void forget();
  bool liveUserSession(CK_SESSION_INFO& info);
  Token token_;
  CK_FUNCTION_LIST* module_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  unsigned generation_ = 0;
  std::string wrongPinSerial_;
};

}  // namespace quib
