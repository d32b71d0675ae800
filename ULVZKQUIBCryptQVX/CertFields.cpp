/*
 * Turns certificate text into a GnuTLS handle and reads single fields out of it as strings or
 * numbers. Text enters through parseCertificate, which imports PEM directly and otherwise decodes
 * Base64 and hands the bytes to certificateFromDer. The field readers work on the parsed handle
 * and keep no state between calls. Issuer and subject names pass through two repairs, first to
 * well-formed UTF-8 and then to a readable organizationIdentifier. A text field that cannot be
 * read comes back empty, so a caller cannot tell a missing field from a failed read.
 */
#include "CertFields.h"

#include "TextCoding.h"
#include "platform/wide.h"

#include <gnutls/abstract.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace quib {
namespace {

// Users test these masks with &, so one bit is enough: a certificate with non-repudiation alone
// still counts as a signing one.
constexpr unsigned kSigningUsage = GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION;
constexpr unsigned kEncryptionUsage = GNUTLS_KEY_KEY_ENCIPHERMENT | GNUTLS_KEY_DATA_ENCIPHERMENT | GNUTLS_KEY_KEY_AGREEMENT;

// GnuTLS's datum answers, freed whatever happens.
std::string takeDatum(int rc, gnutls_datum_t& datum) {
  // The datum comes by reference because callers fill it in the same argument list that yields rc;
  // they start it at null, so a failed call leaves nothing to free.
  std::string text;
  if (rc >= 0 && datum.data) text.assign(reinterpret_cast<char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

std::string isoTime(time_t when) {
  // GnuTLS answers -1 for a time it cannot read. Time 0 would give "1970-01-01T00:00:00Z".
  if (when == static_cast<time_t>(-1)) return "";
  struct tm parts {};
  char text[32];
  if (!gmtime_r(&when, &parts) || !strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts)) return "";
  return text;
}

bool looksLikePem(const std::string& text) { return text.find("-----BEGIN") != std::string::npos; }

// The text of a DER string value: UTF8String, PrintableString and IA5String
// when they are well-formed UTF-8, TeletexString as Latin-1; false for other
// types and for ill-formed text, which no answer may carry.
bool derStringText(const std::string& der, std::string& text) {
  // The shortest value is a tag and a length byte.
  if (der.size() < 2) return false;
  const unsigned char tag = static_cast<unsigned char>(der[0]);
  if (tag != 0x0C && tag != 0x13 && tag != 0x16 && tag != 0x14) return false;
  // Below 0x80 the byte is the length itself: 0C 03 41 42 43 is tag, length 3 and "ABC", so start
  // 2 plus 3 equals the size of 5. 81 is followed by one length byte and 82 by two, high byte
  // first: 82 01 00 means 256.
  size_t length = static_cast<unsigned char>(der[1]), start = 2;
  if (length == 0x81 && der.size() > 2) {
    length = static_cast<unsigned char>(der[2]);
    start = 3;
  } else if (length == 0x82 && der.size() > 3) {
    length = static_cast<size_t>(static_cast<unsigned char>(der[2])) << 8 | static_cast<unsigned char>(der[3]);
    start = 4;
  } else if (length >= 0x80) {
    // Refuses the indefinite form (0x80), longer length fields, and an 81 or 82 whose length bytes
    // are cut off.
    return false;
  }
  // An exact match refuses both a truncated value and one with bytes after it.
  if (start + length != der.size()) return false;
  // A TeletexString's bytes read as Latin-1, the way OpenSSL shows them.
  return toUtf8(der.substr(start), tag == 0x14 ? "ISO-8859-1" : "UTF-8", text) == kOk;
}

// RFC 4514 escaping of an attribute value.
std::string escapedValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A blank needs escaping only at either end and '#' only at the start; inside the value they
    // stand as they are.
    const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
    if (edge || std::strchr(",+\\\"<>;", c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  // stoi throws on anything but hex digits, so the caller passes only a run it has checked, and of
  // even length, since a last odd digit would be dropped. "4A6F" gives "Jo".
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// GnuTLS writes a UTF8String value's bytes as they stand, well-formed or not;
// an answer is UTF-8, so what is not becomes U+FFFD.
std::string wellFormed(const std::string& text) {
  // The wide form serves only as the test; text that passes is returned untouched.
  std::wstring wide;
  if (platform::utf8ToWide(text, wide)) return text;
  std::string replaced;
  return platform::wideToUtf8(platform::utf8ToWideReplacing(text), replaced) ? replaced : std::string();
}

// True when the separator at `at` ("," or "+") is not escaped by an odd
// number of backslashes before it.
bool isUnescaped(const std::string& dn, size_t at) {
  // One backslash before a comma escapes it; two are an escaped backslash, and the comma after
  // them separates.
  size_t backslashes = 0;
  while (backslashes < at && dn[at - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

// GnuTLS writes attribute types it has no name for as their OID with a
// hexadecimal value; the organizationIdentifier of qualified certificates is
// one of them. Named and decoded, it reads as other tools show it. Only an
// attribute counts, never text inside another value, and a decoded value is
// not read again.
std::string withOrganizationIdentifier(std::string dn) {
  static const std::string kRaw = "2.5.4.97=#";
  for (size_t at = dn.find(kRaw); at != std::string::npos; at = dn.find(kRaw, at + 1)) {
    if (at > 0 && ((dn[at - 1] != ',' && dn[at - 1] != '+') || !isUnescaped(dn, at - 1))) continue;
    const size_t hexStart = at + kRaw.size();
    const size_t hexEnd = dn.find_first_not_of("0123456789abcdefABCDEF", hexStart);
    const size_t end = hexEnd == std::string::npos ? dn.size() : hexEnd;
    std::string value;
    // The odd length is tested first, before the digits are decoded. A value that is no readable
    // string keeps its raw form.
    if ((end - hexStart) % 2 != 0 || !derStringText(bytesFromHex(dn.substr(hexStart, end - hexStart)), value)) continue;
    const std::string named = "organizationIdentifier=" + escapedValue(value);
    dn.replace(at, end - at, named);
    at += named.size() - 1;
  }
  return dn;
}

}  // namespace

Code certificateFromDer(const std::string& der, Certificate& out) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return kCryptoFailed;
  // Owns the handle before the import, so a failed import frees it; out changes only on success.
  Certificate holder(crt);
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
  if (der.empty() || gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) return kBadArgument;
  out = std::move(holder);
  return kOk;
}

Code parseCertificate(const std::string& text, Certificate& out) {
  // The marker alone decides: text that holds it is not tried as Base64 when the PEM import fails.
  if (looksLikePem(text)) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return kCryptoFailed;
    Certificate holder(crt);
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) < 0) return kBadArgument;
    out = std::move(holder);
    return kOk;
  }
  std::string der;
  if (!base64Decode(text, der)) return kBadArgument;
  return certificateFromDer(der, out);
}

std::string certificateDer(gnutls_x509_crt_t crt) {
  gnutls_datum_t der{nullptr, 0};
  return takeDatum(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), der);
}

std::string serialNumberHex(gnutls_x509_crt_t crt) {
  unsigned char serial[64];
  size_t size = sizeof serial;
  // A serial that does not fit the 64 bytes makes the call fail and answers "".
  if (gnutls_x509_crt_get_serial(crt, serial, &size) < 0) return "";
  // Bytes 00 9A 01 give "9A01". 00 7F keeps its zero, since 7F has no high bit, and a lone 00
  // stays "00".
  size_t start = (size > 1 && serial[0] == 0 && (serial[1] & 0x80)) ? 1 : 0;
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = start; i < size; ++i) {
    hex.push_back(kHex[serial[i] >> 4]);
    hex.push_back(kHex[serial[i] & 0x0F]);
  }
  return hex;
}

std::string issuerName(gnutls_x509_crt_t crt) {
  gnutls_datum_t dn{nullptr, 0};
  // The UTF-8 repair comes first; a value decoded after it has passed its own check in
  // derStringText.
  return withOrganizationIdentifier(wellFormed(takeDatum(gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0), dn)));
}

std::string subjectName(gnutls_x509_crt_t crt) {
  gnutls_datum_t dn{nullptr, 0};
  return withOrganizationIdentifier(wellFormed(takeDatum(gnutls_x509_crt_get_dn3(crt, &dn, 0), dn)));
}

std::string lastCharacters(const std::string& text, size_t count) {
  size_t at = text.size();
  while (at > 0 && count > 0) {
    --at;
    // Going backwards, a character is counted at its first byte. In "aé" (61 C3 A9) with count 1,
    // A9 is passed over, C3 counts, and the answer starts at C3. A count beyond the text gives all
    // of it.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --count;  // not a continuation byte
  }
  return text.substr(at);
}

std::string subjectAttribute(gnutls_x509_crt_t crt, const char* oid) {
  size_t size = 0;
  // The call without a buffer asks for the size; any answer but "buffer too short" is taken as
  // absent. The 1 asks for the raw DER value, whose tag derStringText needs to pick the encoding.
  if (gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 1, nullptr, &size) != GNUTLS_E_SHORT_MEMORY_BUFFER) return "";
  std::string der(size, '\0');
  if (gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 1, der.data(), &size) < 0) return "";
  der.resize(size);
  std::string value;
  return derStringText(der, value) ? value : "";
}

int32_t certificateType(gnutls_x509_crt_t crt) {
  unsigned usage = 0;
  // 0 also comes back when the extension is there but has none of the bits in either mask.
  if (gnutls_x509_crt_get_key_usage(crt, &usage, nullptr) < 0) return 0;
  return ((usage & kSigningUsage) ? 1 : 0) | ((usage & kEncryptionUsage) ? 2 : 0);
}

bool allowsSigning(gnutls_x509_crt_t crt) {
  unsigned usage = 0;
  // Without a readable key usage nothing restricts the key, so signing is allowed, though
  // certificateType answers 0 for the same certificate.
  return gnutls_x509_crt_get_key_usage(crt, &usage, nullptr) < 0 || (usage & kSigningUsage);
}

std::string policyOids(gnutls_x509_crt_t crt, bool firstOnly) {
  std::string oids;
  for (unsigned i = 0;; ++i) {
    struct gnutls_x509_policy_st policy;
    // Policies are asked for by index until GnuTLS reports an error, which is how the end of the
    // list shows.
    if (gnutls_x509_crt_get_policy(crt, i, &policy, nullptr) < 0) break;
    oids += policy.oid;
    // The OID has been copied into oids by now. Two policies give "1.2.3;1.2.4;", or "1.2.3" with
    // firstOnly.
    gnutls_x509_policy_release(&policy);
    if (firstOnly) break;
    oids += ";";
  }
  return oids;
}

std::string publicKeyInfoDer(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return "";
  std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, void (*)(gnutls_pubkey_t)> holder(key, gnutls_pubkey_deinit);
  if (gnutls_pubkey_import_x509(key, crt, 0) < 0) return "";
  gnutls_datum_t der{nullptr, 0};
  // The export is the whole SubjectPublicKeyInfo, algorithm included, not the bare key bits.
  return takeDatum(gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der), der);
}

std::string validFrom(gnutls_x509_crt_t crt) { return isoTime(gnutls_x509_crt_get_activation_time(crt)); }
std::string validUntil(gnutls_x509_crt_t crt) { return isoTime(gnutls_x509_crt_get_expiration_time(crt)); }

std::string versionText(gnutls_x509_crt_t crt) {
  const int version = gnutls_x509_crt_get_version(crt);
  // GnuTLS's negative error codes fall outside the range too and answer "".
  return version >= 1 && version <= 3 ? std::to_string(version) : "";
}

std::string signatureAlgorithmOid(gnutls_x509_crt_t crt) {
  char oid[128];
  size_t size = sizeof oid;
  if (gnutls_x509_crt_get_signature_oid(crt, oid, &size) < 0) return "";
  // The size may count a closing NUL, which must not become part of the string.
  return std::string(oid, size > 0 && oid[size - 1] == '\0' ? size - 1 : size);
}

}  // namespace quib
