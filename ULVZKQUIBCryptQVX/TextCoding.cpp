/*
 * Converts between BSTRs, UTF-8, bytes in a code page, and Base64. A caller turns a code page into
 * an iconv name with codePageName, then passes that name to fromUtf8 or toUtf8; both run convert,
 * which opens its own iconv descriptor when the two names differ. SecretText encodes its text
 * itself, into one block reserved beforehand, so that the destructor can wipe it.
 */
#include "TextCoding.h"

#include "Tool.h"
#include "platform/wide.h"

#include <gnutls/gnutls.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

namespace quib {
namespace {

// The length comes from the BSTR itself, not from a search for a terminator, so embedded null
// characters are kept. The view is valid only as long as the BSTR.
std::wstring_view bstrView(BSTR text) { return text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view(); }

// Appends the UTF-8 form of one code point; false for surrogates and values
// beyond Unicode. The caller reserves room so that nothing is reallocated.
bool appendUtf8(std::string& out, uint32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC comes here and gives E2 82 AC: its top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return true;
}

// Windows code page numbers whose iconv name is not simply "CP<number>".
const std::map<int, const char*>& namedCodePages() {
  static const std::map<int, const char*> pages = {
      {65001, "UTF-8"},  {1200, "UTF-16LE"},    {1201, "UTF-16BE"}, {20127, "ASCII"},
      {28591, "ISO-8859-1"}, {950, "BIG5"}, {936, "GBK"}, {54936, "GB18030"},
  };
  return pages;
}

bool iconvKnows(const std::string& name) {
  iconv_t probe = iconv_open("UTF-8", name.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(probe);
  return true;
}

// 950 is in the table and gives BIG5; 1252 is not and gives CP1252.
std::string numberedName(int codePage) {
  auto named = namedCodePages().find(codePage);
  return named != namedCodePages().end() ? named->second : "CP" + std::to_string(codePage);
}

bool isNumber(const std::string& text) {
  // At most six digits count as a number, which keeps std::stoi in codePageName within range; a
  // longer run of digits is tried as an iconv name.
  return !text.empty() && text.size() < 7 && text.find_first_not_of("0123456789") == std::string::npos;
}

Code convert(const std::string& in, const std::string& to, const std::string& from, std::string& out) {
  out.clear();
  // The names are compared as exact text, and equal ones copy the bytes unchecked; toUtf8
  // therefore validates its result itself.
  if (to == from) {
    out = in;
    return kOk;
  }
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return kBadCodePage;
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof(buffer);
    // iconv moves inPtr and lowers inLeft, so each pass resumes where the last one stopped. E2BIG
    // only means that the buffer filled up: 10000 ASCII bytes going to a single-byte page take
    // three passes of 4096, 4096 and 1808.
    const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, sizeof(buffer) - outLeft);
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // Ill-formed, cut-off or unconvertible input drops what was already converted, so no partial
      // text gets out.
      out.clear();
      return kBadCodePage;
    }
  }
  char* outPtr = buffer;
  size_t outLeft = sizeof(buffer);
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // a stateful page's closing shift
  out.append(buffer, sizeof(buffer) - outLeft);
  return kOk;
}

}  // namespace

bool bstrToUtf8(BSTR text, std::string& out) { return platform::wideToUtf8(bstrView(text), out); }

BSTR utf8ToBstr(const std::string& text) {
  std::wstring wide;
  if (!platform::utf8ToWide(text, wide)) return nullptr;
  return SysAllocStringLen(wide.data(), static_cast<unsigned int>(wide.size()));
}

SecretText::SecretText(BSTR text) {
  std::wstring_view wide = bstrView(text);
  // One character needs at most 4 bytes, so a 6-character PIN reserves 25. Growing the string
  // later would free the old block with secret bytes still in it.
  text_.reserve(wide.size() * 4 + 1);
  for (wchar_t c : wide) {
    // One invalid character makes the whole secret empty rather than shortened, which callers can
    // see through empty().
    if (!appendUtf8(text_, static_cast<uint32_t>(c))) {
      explicit_bzero(text_.data(), text_.size());
      text_.clear();
      return;
    }
  }
}

SecretText::~SecretText() { explicit_bzero(text_.data(), text_.capacity()); }

// Zero and negative numbers are refused before a name is built from them.
bool isKnownCodePage(int codePage) { return codePage > 0 && iconvKnows(numberedName(codePage)); }

Code codePageName(const std::string& codePage, int currentCodePage, std::string& name) {
  if (codePage.empty())
    name = numberedName(currentCodePage);
  else if (isNumber(codePage))
    name = numberedName(std::stoi(codePage));
  else
    name = codePage;
  // UTF-8 is the common case and always there: no probe per call.
  return name == "UTF-8" || iconvKnows(name) ? kOk : kBadCodePage;
}

Code fromUtf8(const std::string& text, const std::string& codePageName, std::string& out) {
  return convert(text, codePageName, "UTF-8", out);
}

Code toUtf8(const std::string& bytes, const std::string& codePageName, std::string& out) {
  const Code code = convert(bytes, "UTF-8", codePageName, out);
  // iconv passes ill-formed input through when both sides are UTF-8.
  std::wstring check;
  if (code == kOk && !platform::utf8ToWide(out, check)) return kBadCodePage;
  return code;
}

std::string base64Encode(const std::string& bytes) {
  // Every started group of 3 bytes takes 4 characters, plus one for the terminator: 10 bytes give
  // 4 groups and room for 17.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const uint32_t written = base64EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<uint32_t>(bytes.size()));
  // The count is taken to include the terminator, so 17 leaves 16 characters; 0 gives an empty
  // string.
  out.resize(written ? written - 1 : 0);
  return out;
}

bool base64Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  std::string compact;
  for (char c : text)
    if (!std::strchr(" \t\r\n", c)) compact.push_back(c);
  // Empty or all-blank text succeeds with no bytes.
  if (compact.empty()) return true;
  if (compact.size() % 4 != 0 || compact.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
    return false;
  // Padding is one or two signs at the very end: "QQ==" passes, while "Q===" has three and "QQ=A"
  // has a letter after the sign.
  const size_t pad = compact.find('=');
  if (pad != std::string::npos && (compact.size() - pad > 2 || compact.find_first_not_of('=', pad) != std::string::npos))
    return false;
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(compact.data()), static_cast<unsigned>(compact.size())};
  gnutls_datum_t out{nullptr, 0};
  if (gnutls_base64_decode2(&in, &out) < 0) return false;
  bytes.assign(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return true;
}

}  // namespace quib
