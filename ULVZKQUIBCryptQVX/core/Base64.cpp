/*
 * Converts between bytes and padded Base64 text, leaving the conversion itself to OpenSSL's block
 * functions. Encoding sizes its result up front and fills it in one call. Decoding strips
 * whitespace, checks the shape of what remains and only then decodes, because the size arithmetic
 * after it relies on whole groups of four with padding only at the end.
 */
#include "Base64.h"

#include <openssl/evp.h>

#include <cctype>

namespace cryptcore {

std::string base64Encode(const Bytes& bytes) {
  // Each started group of three bytes gives four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

static std::string withoutWhitespace(const std::string& text) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
  return packed;
}

static bool isAlphabet(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

// EVP_DecodeBlock accepts stray padding and whitespace inside; the check here
// keeps the accepted form to the standard one.
static bool isCanonicalForm(const std::string& packed) {
  if (packed.size() % 4 != 0) return false;
  size_t data = packed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  if (data == std::string::npos) return true;
  size_t padding = packed.size() - data;
  if (padding > 2) return false;
  for (size_t i = data; i < packed.size(); ++i)
    if (packed[i] != '=') return false;
  return data == 0 || isAlphabet(packed[data - 1]);
}

bool base64Decode(const std::string& text, Bytes& bytes) {
  std::string packed = withoutWhitespace(text);
  if (!isCanonicalForm(packed) || packed.size() > static_cast<size_t>(INT32_MAX)) return false;
  bytes.assign(packed.size() / 4 * 3, 0);
  if (packed.empty()) return true;
  int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
  if (written < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes. For "QQ==" written is 3 and the last other
  // character is at 1, so padding = 4 - 1 - 1 = 2 and one byte stays.
  size_t padding = packed.size() - packed.find_last_not_of('=') - 1;
  bytes.resize(static_cast<size_t>(written) - padding);
  return true;
}

}  // namespace cryptcore
