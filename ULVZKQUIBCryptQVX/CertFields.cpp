#include "CertFields.h"

#include "TextCoding.h"

#include <gnutls/abstract.h>

#include <ctime>
#include <vector>

namespace quib {
namespace {

constexpr unsigned kSigningUsage = GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION;
constexpr unsigned kEncryptionUsage = GNUTLS_KEY_KEY_ENCIPHERMENT | GNUTLS_KEY_DATA_ENCIPHERMENT | GNUTLS_KEY_KEY_AGREEMENT;

// GnuTLS's datum answers, freed whatever happens.
std::string takeDatum(int rc, gnutls_datum_t& datum) {
  std::string text;
  if (rc >= 0 && datum.data) text.assign(reinterpret_cast<char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

std::string isoTime(time_t when) {
  if (when == static_cast<time_t>(-1)) return "";
  struct tm parts {};
  char text[32];
  if (!gmtime_r(&when, &parts) || !strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts)) return "";
  return text;
}

bool looksLikePem(const std::string& text) { return text.find("-----BEGIN") != std::string::npos; }

}  // namespace

Code certificateFromDer(const std::string& der, Certificate& out) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return kCryptoFailed;
  Certificate holder(crt);
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
  if (der.empty() || gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) return kBadArgument;
  out = std::move(holder);
  return kOk;
}

Code parseCertificate(const std::string& text, Certificate& out) {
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
  if (gnutls_x509_crt_get_serial(crt, serial, &size) < 0) return "";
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
  return takeDatum(gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0), dn);
}

std::string subjectName(gnutls_x509_crt_t crt) {
  gnutls_datum_t dn{nullptr, 0};
  return takeDatum(gnutls_x509_crt_get_dn3(crt, &dn, 0), dn);
}

std::string subjectAttribute(gnutls_x509_crt_t crt, const char* oid) {
  size_t size = 0;
  if (gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 0, nullptr, &size) != GNUTLS_E_SHORT_MEMORY_BUFFER) return "";
  std::string value(size, '\0');
  if (gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 0, value.data(), &size) < 0) return "";
  value.resize(size);
  return value;
}

int32_t certificateType(gnutls_x509_crt_t crt) {
  unsigned usage = 0;
  if (gnutls_x509_crt_get_key_usage(crt, &usage, nullptr) < 0) return 0;
  return ((usage & kSigningUsage) ? 1 : 0) | ((usage & kEncryptionUsage) ? 2 : 0);
}

bool allowsSigning(gnutls_x509_crt_t crt) {
  unsigned usage = 0;
  return gnutls_x509_crt_get_key_usage(crt, &usage, nullptr) < 0 || (usage & kSigningUsage);
}

std::string policyOids(gnutls_x509_crt_t crt, bool firstOnly) {
  std::string oids;
  for (unsigned i = 0;; ++i) {
    struct gnutls_x509_policy_st policy;
    if (gnutls_x509_crt_get_policy(crt, i, &policy, nullptr) < 0) break;
    oids += policy.oid;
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
  return takeDatum(gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der), der);
}

std::string validFrom(gnutls_x509_crt_t crt) { return isoTime(gnutls_x509_crt_get_activation_time(crt)); }
std::string validUntil(gnutls_x509_crt_t crt) { return isoTime(gnutls_x509_crt_get_expiration_time(crt)); }

std::string versionText(gnutls_x509_crt_t crt) {
  const int version = gnutls_x509_crt_get_version(crt);
  return version >= 1 && version <= 3 ? std::to_string(version) : "";
}

std::string signatureAlgorithmOid(gnutls_x509_crt_t crt) {
  char oid[128];
  size_t size = sizeof oid;
  if (gnutls_x509_crt_get_signature_oid(crt, oid, &size) < 0) return "";
  return std::string(oid, size > 0 && oid[size - 1] == '\0' ? size - 1 : size);
}

}  // namespace quib
