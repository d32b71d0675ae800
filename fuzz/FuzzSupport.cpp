/*
 * Builds one temporary folder tree on the first call of sandbox() and publishes it through
 * environment variables, so that call has to come before the code under test looks its folders up.
 * Later calls return the same path. A failed mkdtemp, fixture read or file write aborts the run,
 * and since abort() skips exit handlers, the tree then stays on disk.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fuzzsupport {

namespace {

void removeSandbox() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as an exception leaving an exit
  // handler would end in std::terminate.
  std::filesystem::remove_all(sandbox(), ignored);
}

std::string makeSandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ulvquib-fuzz-XXXXXX";
  // mkdtemp writes the unique name over the X's in place, so `pattern` is the real path from here
  // on.
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  static const struct {
    const char* variable;
    const char* folder;
  } kFolders[] = {{"ULVQUIB_APPDATA_DIR", "appdata"}, {"ULVQUIB_TEMP_DIR", "temp"},
                  {"ULVQUIB_SYSTEM_DIR", "system"},   {"ULVQUIB_DUMP_DIR", "dump"},
                  {"ULVQUIB_DESKTOP_DIR", "desktop"}, {"ULVQUIB_RUNTIME_DIR", "runtime"},
                  {"ULVQUIB_LOCK_DIR", "lock"},       {"ULVQUIB_COM_DIR", "com"},
                  {"ULVQUIB_TRUST_DIR", "trust"},     {"HOME", "home"},
                  {"XDG_RUNTIME_DIR", "xdg-runtime"}, {"XDG_CACHE_HOME", "cache"},
                  {"XDG_DATA_HOME", "data"},          {"XDG_CONFIG_HOME", "config"}};
  for (const auto& entry : kFolders) {
    const std::string folder = pattern + "/" + entry.folder;
    std::filesystem::create_directories(folder);
    // Replaces the mode whatever the umask left, giving 0700.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    setenv(entry.variable, folder.c_str(), 1);
  }
  setenv("ULVQUIB_PKCS11_MODULE", (pattern + "/no-such-module.so").c_str(), 1);
  return pattern;
}

}  // namespace

const std::string& sandbox() {
  static const std::string path = makeSandbox();
  // Registered after `path` is built, so at exit the handler runs before `path` is destroyed and
  // can still read it.
  static const bool removedAtExit = std::atexit(removeSandbox) == 0;
  (void)removedAtExit;
  return path;
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ULVQUIB_FUZZ_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fixture %s cannot be read\n", name.c_str());
    std::abort();
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close(), which flushes, so a late write error counts too.
  if (!out) {
    std::fprintf(stderr, "%s cannot be written\n", path.c_str());
    std::abort();
  }
}

std::vector<std::string> split(const uint8_t* data, size_t size, char separator, size_t count) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  size_t start = 0;
  // Adding 1 on the left keeps a `count` of 0 from wrapping; 0 and 1 both give the whole text.
  // With ',' and 2, "a,b,c" gives "a" and "b,c".
  while (pieces.size() + 1 < count) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) break;
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // After a trailing separator `start` equals the text's length, and substr gives an empty last
  // piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace fuzzsupport
