#pragma once
// Standard Base64 (RFC 4648, with padding) for the core's binary values.
#include <string>

#include "CoreTypes.h"

namespace cryptcore {

std::string base64Encode(const Bytes& bytes);
// Ignores ASCII whitespace (line breaks of PEM-style text); false on any other
// character outside the alphabet or a wrong length or padding.
bool base64Decode(const std::string& text, Bytes& bytes);

}  // namespace cryptcore
