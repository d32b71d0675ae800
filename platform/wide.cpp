#include "platform/wide.h"

namespace platform {
namespace {

bool isValidCodePoint(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes one sequence at `in[i]`; advances i. Returns false on malformed input.
bool decodeOne(std::string_view in, size_t& i, char32_t& cp) {
  const unsigned char lead = static_cast<unsigned char>(in[i]);
  size_t extra;
  char32_t min;
  if (lead < 0x80) { cp = lead; ++i; return true; }
  if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; min = 0x10000; }
  else return false;
  if (i + extra >= in.size()) return false;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char c = static_cast<unsigned char>(in[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || !isValidCodePoint(cp)) return false;
  i += extra + 1;
  return true;
}

// Writes the UTF-8 form at `out` and returns the position after it. The
// converters below size their output for the worst case once and write
// through a pointer: a request's text arguments pass here on every call.
char* encodeOne(char32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

// Each code point takes at least one byte, so the input's length bounds the
// output's.
bool utf8ToWide(std::string_view in, std::wstring& out) {
  out.assign(in.size(), L'\0');
  size_t n = 0;
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    if (!decodeOne(in, i, cp)) { out.clear(); return false; }
    out[n++] = static_cast<wchar_t>(cp);
  }
  out.resize(n);
  return true;
}

std::wstring utf8ToWideReplacing(std::string_view in) {
  std::wstring out(in.size(), L'\0');
  size_t n = 0;
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out[n++] = static_cast<wchar_t>(in[i++]);
    } else if (decodeOne(in, i, cp)) {
      out[n++] = static_cast<wchar_t>(cp);
    } else {
      out[n++] = L'\uFFFD';
      ++i;
    }
  }
  out.resize(n);
  return out;
}

bool wideToUtf8(std::wstring_view in, std::string& out) {
  out.assign(in.size() * 4, '\0');
  char* end = out.data();
  for (wchar_t wc : in) {
    const char32_t cp = static_cast<char32_t>(wc);
    if (!isValidCodePoint(cp)) { out.clear(); return false; }
    end = encodeOne(cp, end);
  }
  out.resize(static_cast<size_t>(end - out.data()));
  return true;
}

}  // namespace platform
