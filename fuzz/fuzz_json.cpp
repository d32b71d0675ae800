// Feeds arbitrary bytes to what a request text reaches: the map parser, the
// decoding of every value by its companions, the parameter dump, the
// serialiser and the origin check.
#include "Json.h"
#include "Log.h"
#include "checkURL.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

void exerciseMap(const JsonMap* map) {
  for (int32_t i = 0; i < map->count; ++i) {
    const char* key = map->entries[i].key;
    Text value(getJsonMapValue(map, key));
    getJsonMapBool(map, key);
    if (value) unlock(value.get());
  }
  displayJsonMap(map);
  Text text(jsonMapToText(map));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The front end runs its whole path; the writer, without a level, drops
  // every line, so the fuzzer writes no files.
  logEnabled = true;
  setUnlockURL("localhost;.example.org;*.test");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unlock(text.c_str());
  JsonMapPtr map(parseJsonMap(text.c_str()));
  if (!map) return 0;
  exerciseMap(map.get());
  // The setters on a parsed map: replace some values, add a key.
  for (int32_t i = 0; i < map->count && i < 8; ++i) setJsonMapValue(map.get(), map->entries[i].key, "x");
  setJsonMapResult(map.get(), 61005);
  exerciseMap(map.get());
  return 0;
}
