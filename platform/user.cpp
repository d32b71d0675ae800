/*
 * Looks up the effective uid in the password database; a failed lookup or empty name yields the
 * decimal uid.
 */
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

namespace platform {

std::string userName() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  uid_t uid = geteuid();
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &result) == 0 && result && pw.pw_name && *pw.pw_name)
    return pw.pw_name;
  return std::to_string(uid);
}

}  // namespace platform
