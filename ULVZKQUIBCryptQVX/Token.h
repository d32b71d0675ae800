#pragma once
// Tokens through PKCS#11: the process's module (GnuTLS keeps one list of
// providers per process, so every component object shares it), the tokens
// present, their certificates and keys, and the logins of the component
// objects (PKCS#11 keeps one login per token for the whole process, so the
// objects that verified the PIN are recorded here).
#include "ResultCodes.h"
#include "TextCoding.h"

#include <gnutls/abstract.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

namespace quib {

class Login;

// Makes `path` the process's only PKCS#11 module; "" for the default choice:
// $ULVQUIB_PKCS11_MODULE, else every module registered with p11-kit. The
// module already loaded, under any path, stays as it is. A module that a
// login other than `user`'s holds is never unloaded: kNoModule. kOk or
// kNoModule.
Code useModule(const std::string& path, const Login& user);
// Whether `path` names the module already loaded (after links are resolved).
bool isLoadedModule(const std::string& path);
// Whether a login other than `user`'s holds the loaded module, so that a
// switch to `path` is refused (and logged).
bool moduleHeldByOthers(const Login& user, const std::string& path);
// Whether a module that a page names may be loaded: one registered with
// p11-kit. A page must not make the service run code of its choosing; the
// user's own setting ($ULVQUIB_PKCS11_MODULE) is not restricted. `resolved`
// gets the path after links, the one to load.
bool isAcceptedPageModule(const std::string& path, std::string& resolved);
// Counts module loads, so that a holder of sessions or keys can tell that
// the module it used is gone.
unsigned moduleGeneration();

// A token, known by serial and label; `url` names it for GnuTLS. `module`
// and `slot` say where it was found, for the length of one call.
struct Token {
  std::string serial;
  std::string label;
  std::string url;
  CK_FUNCTION_LIST* module = nullptr;
  CK_SLOT_ID slot = 0;
};

// Whether both name the same token (by serial and label, never by slot).
bool sameToken(const Token& a, const Token& b);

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
// What the token lists to a caller: PKCS#11 shows private objects
// (CKA_PRIVATE) to every session of the process once the token is logged
// in, so a caller that holds no login of the token asks for public objects
// only, as the token shows them logged out.
enum class Objects { publicOnly, withPrivate };
Code tokenCertificates(const Token& token, Objects shown, std::vector<TokenObject>& certificates);
// The private keys the token shows in its current login state, as above.
Code tokenPrivateKeys(const Token& token, Objects shown, std::vector<TokenObject>& keys);
// The GnuTLS URL of the token's private key with that CKA_ID.
std::string privateKeyUrl(const Token& token, const std::string& id);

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

// A key kept from one call to the next (a signing batch's). Its session
// lives in the loaded module, which must not be unloaded under it: a module
// switch closes every kept key first, and its holder then finds it empty.
class KeptKey {
 public:
  KeptKey();
  ~KeptKey();
  KeptKey(const KeptKey&) = delete;
  KeptKey& operator=(const KeptKey&) = delete;

  void keep(PrivateKey key);
  // Closes the key while its module is still loaded.
  void close();
  gnutls_privkey_t get() const { return key_.get(); }

 private:
  PrivateKey key_;
};

// One component object's login. The token stays logged in while any
// object holds its login; the PIN that made the card's login is kept as a
// salted slow hash, so that another object's right PIN is confirmed without
// the card and a PIN that does not match still goes to the card.
class Login {
 public:
  Login() = default;
  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // kOk, kWrongPin, kPinLocked, kNoToken or kCryptoFailed. The card sees one
  // C_Login at most, never repeated; its locked flag is read first. A PIN
  // checked at the card ends the card's login, and so every object's.
  Code logIn(const Token& token, const SecretText& pin);
  // Lets this object's login go; the token is logged out when no other holds one.
  void logOut();
  // Ends the card's login that this object holds, for every object: its
  // token was found gone.
  void tokenGone();
  // Whether this object verified the PIN of that token and the card's login
  // it joined still stands.
  bool isLoggedIn(const Token& token);
  // Which card login this object holds: it changes when the card logs in
  // anew, after which key handles of the earlier login are not to be used.
  unsigned loginNumber() const { return number_; }
  // The logged-in token while the card's login stands and its slot reports
  // a token: it vouches for the token without reading every slot.
  bool presentToken(Token& token);
  // Whether the last PIN given to this token was wrong.
  bool lastPinWrong(const Token& token) const;
  // The X.509 certificates of the logged-in token (id and DER), read on the
  // login's own session: one search, then the id and value of each.
  Code certificates(std::vector<TokenObject>& out);

 private:
  unsigned number_ = 0;  // 0 while this object holds no login
  std::string wrongPinSerial_;
};

}  // namespace quib
