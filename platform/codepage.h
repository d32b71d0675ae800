#pragma once
// Narrow texts in a Windows code page: 65001 is UTF-8, 950 is Big5 (as
// Windows extends it); any other number is looked up in iconv as "CP<number>".
// Bytes that form no character read as U+FFFD; characters that the code page
// lacks are written as "?", as the system's own conversions do.
#include <string>
#include <string_view>

namespace platform {

constexpr int kCodePageUtf8 = 65001;
constexpr int kCodePageBig5 = 950;

// False only when the code page is unknown.
bool codePageToWide(int codePage, std::string_view in, std::wstring& out);
// False when the code page is unknown, and for UTF-8 when the wide text holds
// no valid code point (a surrogate, a value above U+10FFFF).
bool wideToCodePage(int codePage, std::wstring_view in, std::string& out);

}  // namespace platform
