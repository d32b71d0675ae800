/*
 * Keeps one process-wide replacement for the system's release data behind a lock. Readers get a
 * copy, so a later set or reset does not change it; with no replacement they get the struct's
 * defaults.
 */
#include "platform/os_version.h"

#include <mutex>
#include <optional>

namespace platform {
namespace {

std::mutex sourceLock;
std::optional<OsVersionSource> replacement;

}  // namespace

OsVersionSource osVersionSource() {
  std::lock_guard<std::mutex> lock(sourceLock);
  return replacement.value_or(OsVersionSource{});
}

void setOsVersionSource(const OsVersionSource& source) {
  std::lock_guard<std::mutex> lock(sourceLock);
  replacement = source;
}

void resetOsVersionSource() {
  std::lock_guard<std::mutex> lock(sourceLock);
  replacement.reset();
}

}  // namespace platform
