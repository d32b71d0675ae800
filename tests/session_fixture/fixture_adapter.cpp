// A small adapter for the session tests. Built three ways: with both entry
// points, with callMethod only (the server then passes JSON text), and with
// neither. It unlocks for origins below https://allowed.example, reports the
// version in $SESSION_FIXTURE_VERSION (else "1,0,20,1127") and appends one
// line per call to $SESSION_FIXTURE_RECORD: the file it was loaded from, the
// function name, the index and the url it was given.
#include "Json.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool unlocked = false;
std::string result;

std::string valueOf(const JsonMap* map, const char* key) {
  std::unique_ptr<char, decltype(&std::free)> value(getJsonMapValue(map, key), &std::free);
  return value ? value.get() : "";
}

void record(const std::string& name, int index, const std::string& url) {
  const char* path = std::getenv("SESSION_FIXTURE_RECORD");
  if (!path) return;
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&record), &info);
  std::string file = info.dli_fname ? info.dli_fname : "?";
  // Loaded through a descriptor: the file's name is what the descriptor names.
  char target[4096];
  if (file.rfind("/proc/self/fd/", 0) == 0)
    if (const ssize_t length = readlink(file.c_str(), target, sizeof target); length > 0)
      file.assign(target, static_cast<size_t>(length));
  if (std::FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "%s|%s|%d|%s\n", file.c_str(), name.c_str(), index, url.c_str());
    std::fclose(out);
  }
}

const char* run(const JsonMap* map, const char* name) {
  const int index = std::atoi(valueOf(map, "TessivaneFunctionIndex").c_str());
  const std::string url = valueOf(map, "url");
  record(name, index, url);
  if (index == -2) {
    if (url.rfind("https://allowed.example", 0) == 0) unlocked = true;
    result = unlocked ? "0" : "61908";
  } else if (index == -1) {
    const char* version = std::getenv("SESSION_FIXTURE_VERSION");
    result = version ? version : "1,0,20,1127";
  } else if (index == -3) {
    unlocked = false;
    result = "";
  } else if (!unlocked) {
    result = "61908";
  } else if (std::strcmp(name, "Value") == 0) {
    result = valueOf(map, "value");
  } else if (std::strcmp(name, "MultiLine") == 0) {
    result = "first\nsecond";
  } else if (std::strncmp(name, "Name", 4) == 0) {
    result = std::to_string(std::strlen(name));
  } else {
    result = "61005";
  }
  return result.c_str();
}

}  // namespace

#ifdef FIXTURE_JSON_MAP
FIXTURE_EXPORT const char* callJsonMapMethod(const JsonMap* map, const char* functionName) {
  return run(map, functionName);
}
#endif

#ifdef FIXTURE_JSON_TEXT
FIXTURE_EXPORT const char* callMethod(const char* jsonText) {
  JsonMapPtr map(parseJsonMap(jsonText));
  if (!map) return "";
  const std::string name = valueOf(map.get(), "FunctionName");
  return run(map.get(), name.c_str());
}
#endif

#if !defined(FIXTURE_JSON_MAP) && !defined(FIXTURE_JSON_TEXT)
// Something to export when neither entry point is.
FIXTURE_EXPORT const char* fixtureRun(const JsonMap* map, const char* name) { return run(map, name); }
#endif
