/*
 * Success is zero and each failure has its own number from 62001 to 62013, so a function can
 * return a Code and hand its result back through a reference parameter.
 */
#pragma once
// The component's error codes, as get_lastError reports them.
#include <cstdint>

namespace quib {

typedef int32_t Code;

constexpr Code kOk = 0;
constexpr Code kNoToken = 62001;
constexpr Code kNoKey = 62002;
constexpr Code kWrongPin = 62003;
constexpr Code kPinLocked = 62004;
constexpr Code kBadArgument = 62005;
constexpr Code kCryptoFailed = 62006;
constexpr Code kFileError = 62007;
constexpr Code kNoBatch = 62008;
constexpr Code kNoModule = 62009;
constexpr Code kBadXml = 62010;
constexpr Code kUnsupported = 62011;
constexpr Code kBadCodePage = 62012;
constexpr Code kPinNotVerified = 62013;

}  // namespace quib
