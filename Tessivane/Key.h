#pragma once
// The server's TLS identity. Two certificate/key pairs for the loopback (RSA
// 4096 and EC P-384) are deployment data in the product data folder's "tls/"
// folder, generated once per installation by scripts/make-credentials; the
// Windows version picks one of them, and certificate and key always come
// from the same pair.
#include "Tool.h"

// The GnuTLS defaults without SHA-1 and without every TLS version but 1.2
// and 1.3.
extern const char kTlsPriorities[];

// RSA for an unknown Windows version (flags 0) and for Windows XP (bit 0x1),
// whose TLS stack has no elliptic curves; EC for every other version.
bool isRsaIdentity(OSVersionFlags flags);

// New heap text with the PEM certificate of the pair that getOSVersion
// chooses; NULL (reported) when it cannot be read.
char* copyTlsCertificate();
// New heap text with the PEM private key of that same pair; NULL (reported)
// when it cannot be read. Free it with freeTlsKey.
char* loadTlsKey();
// Overwrites the key text with zero bytes, then frees it. NULL is ignored.
void freeTlsKey(char* key);
