#pragma once
// The identity of the running user.
#include <string>

namespace platform {

// Login name of the effective user; the numeric id as text when it has none.
std::string userName();

}  // namespace platform
