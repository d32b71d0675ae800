#pragma once
// Conversion between UTF-8 and wide text (wchar_t, UTF-32 on Linux), the
// boundary between the system's narrow texts and its wide paths and COM texts.
#include <string>
#include <string_view>

namespace platform {

// Both return false (and leave `out` empty) on malformed input: overlong or
// truncated sequences, surrogates, code points above U+10FFFF.
bool utf8ToWide(std::string_view in, std::wstring& out);
bool wideToUtf8(std::wstring_view in, std::string& out);

// Never fails: each malformed sequence becomes U+FFFD, as the system's text
// conversion does for texts that are not valid UTF-8.
std::wstring utf8ToWideReplacing(std::string_view in);

}  // namespace platform
