#include "platform/codepage.h"

#include "platform/wide.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <memory>

namespace platform {
namespace {

constexpr char kWideName[] = "WCHAR_T";

std::string iconvName(int codePage) { return codePage == kCodePageBig5 ? "CP950" : "CP" + std::to_string(codePage); }

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

// iconv_open reports failure as -1, not as null. Mapping it to null lets callers test the holder
// and keeps the closer from being run on a handle that was never opened.
Converter openConverter(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  return Converter(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
}

// Runs the conversion over the whole input; at a unit that does not convert
// (or a cut sequence at the end), `onBad` appends its stand-in and the input
// moves on by `skip` bytes.
template <typename OnBad>
void convertAll(iconv_t cd, const char* in, size_t inLeft, size_t skip, std::string& out, OnBad onBad) {
  char chunk[1024];
  char* inPtr = const_cast<char*>(in);
  while (inLeft > 0) {
    char* outPtr = chunk;
    size_t outLeft = sizeof chunk;
    const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(chunk, static_cast<size_t>(outPtr - chunk));
    // E2BIG only means that the chunk is full; inPtr and inLeft already stand at the rest, so the
    // next round goes on from there.
    if (done != static_cast<size_t>(-1) || errno == E2BIG) continue;
    onBad(out);
    // Capped because inLeft is unsigned and would wrap if more were taken off than is left.
    const size_t step = std::min(skip, inLeft);
    inPtr += step;
    inLeft -= step;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  }
  char* outPtr = chunk;
  size_t outLeft = sizeof chunk;
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // a stateful page's closing shift
  out.append(chunk, static_cast<size_t>(outPtr - chunk));
}

}  // namespace

bool codePageToWide(int codePage, std::string_view in, std::wstring& out) {
  out.clear();
  if (codePage == kCodePageUtf8) {
    out = utf8ToWideReplacing(in);
    return true;
  }
  Converter cd = openConverter(kWideName, iconvName(codePage).c_str());
  if (!cd) return false;
  std::string raw;
  convertAll(static_cast<iconv_t>(cd.get()), in.data(), in.size(), 1, raw, [](std::string& text) {
    const wchar_t replacement = L'\uFFFD';
    text.append(reinterpret_cast<const char*>(&replacement), sizeof replacement);
  });
  // The size is counted in bytes: with a 4-byte wchar_t, 12 bytes make 3 characters.
  out.assign(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
  return true;
}

bool wideToCodePage(int codePage, std::wstring_view in, std::string& out) {
  out.clear();
  if (codePage == kCodePageUtf8) return wideToUtf8(in, out);
  Converter cd = openConverter(iconvName(codePage).c_str(), kWideName);
  if (!cd) return false;
  // Skipping one whole wchar_t keeps the input aligned on characters, so each one that fails
  // yields one question mark.
  convertAll(static_cast<iconv_t>(cd.get()), reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t),
             sizeof(wchar_t), out, [](std::string& text) { text += '?'; });
  return true;
}

}  // namespace platform
