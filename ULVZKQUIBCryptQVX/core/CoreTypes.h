#pragma once
// Types and result codes that the component's cryptographic core shares with
// the component: the codes are the component's `lastError` values.
#include <cstdint>
#include <functional>
#include <vector>

namespace cryptcore {

using Bytes = std::vector<unsigned char>;

constexpr int32_t kOk = 0;
constexpr int32_t kErrNoKey = 62002;         // the data is not addressed to the given key
constexpr int32_t kErrInvalidArgument = 62005;
constexpr int32_t kErrCryptoFailed = 62006;
constexpr int32_t kErrFile = 62007;
constexpr int32_t kErrXml = 62010;
constexpr int32_t kErrUnsupported = 62011;

// The token's private-key step: turns `in` into `out`, false when the token
// refuses or fails. What `in` and `out` hold is said where a callback is taken.
using KeyOperation = std::function<bool(const Bytes& in, Bytes& out)>;

}  // namespace cryptcore
