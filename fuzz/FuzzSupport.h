#pragma once
// What the fuzz targets share: a private set of folders for the whole run,
// the fixtures that stand in for a token's certificates and key, and the
// cutting of one input into a few pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// Makes a temporary folder, points every folder override of the platform
// layer (and HOME) into it and the PKCS#11 module override at a file that
// does not exist, so that nothing of the user's or the machine's is read or
// written and no token is reached. The folder goes at exit. Returns its path.
const std::string& sandbox();

// The bytes of fuzz/fixtures/<name>; aborts when it cannot be read.
std::string fixture(const std::string& name);

// Writes `bytes` to the file at `path`, replacing it; aborts on failure.
void writeFile(const std::string& path, const std::string& bytes);

// The input cut at each `separator` into at most `count` pieces; the last
// piece keeps the rest, separators included.
std::vector<std::string> split(const uint8_t* data, size_t size, char separator, size_t count);

}  // namespace fuzzsupport
