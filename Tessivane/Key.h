#pragma once
// The server's TLS identity. Two certificate/key pairs for the loopback (RSA
// 4096 and EC P-384) are deployment data in the product data folder's "tls/"
// folder, generated once per installation by scripts/make-credentials; the
// Windows version picks one of them, and certificate and key always come
// from the same pair.
#include <string>

#include "Tool.h"

// The GnuTLS defaults without SHA-1 and without every TLS version but 1.2
// and 1.3.
extern const char kTlsPriorities[];

// RSA for an unknown Windows version (flags 0) and for Windows XP (bit 0x1),
// whose TLS stack has no elliptic curves; EC for every other version.
bool isRsaIdentity(OSVersionFlags flags);

// New heap text with the PEM certificate of the pair that getOSVersion
// chooses; NULL (reported) when it cannot be read, with errno saying why.
char* copyTlsCertificate();
// New heap text with the PEM private key of that same pair; NULL (reported)
// when it cannot be read, with errno saying why. Free it with freeTlsKey.
char* loadTlsKey();
// Overwrites the key text with zero bytes, then frees it. NULL is ignored.
void freeTlsKey(char* key);

// One credential file as the server read it: its text, or NULL and the errno
// of the failed read.
struct CredentialRead {
  std::string path;
  const char* text;
  int error;
};

// The path of the chosen pair's file with the extension (".crt", ".key").
std::string tlsCredentialFile(const char* extension);

// Why the pair cannot serve TLS, for the user: the file and its fault
// (missing, unreadable, not a certificate, not a private key, a key that does
// not match the certificate) and how to make the credentials anew; empty
// when the pair can serve. The certificate is judged first.
std::string tlsCredentialFault(const CredentialRead& certificate, const CredentialRead& key);
