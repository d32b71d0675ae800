#include "platform/paths.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <limits.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : fallback;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string userHomeFromPasswd() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && pw.pw_dir)
    return pw.pw_dir;
  return "/";
}

// A folder of named objects must be ours alone: anyone else who could write
// there could plant a lock or a channel under one of our names. Why the
// folder at `path`, found as `st`, is not; empty when it is.
std::string whyNotPrivate(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return path + " is a link";
  if (!S_ISDIR(st.st_mode)) return path + " is no folder";
  if (st.st_uid != geteuid()) return path + " belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is open to others (mode " + mode + ")";
  }
  return {};
}

std::string whyNotPrivate(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return path + " cannot be made: " + std::strerror(errno);
  return whyNotPrivate(path, st);
}

bool isUserOrRoot(uid_t owner) { return owner == geteuid() || owner == 0; }

// A path as one word of a shell command, quoted only when it needs to be.
std::string shellWord(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What is wrong on the way to a folder, gathered along the whole way, so that
// the user learns of every folder to fix at once and not one per start.
class Refusals {
 public:
  void add(std::string why) { reasons_.push_back(std::move(why)); }
  void judge(const std::string& path, const struct stat& st) {
    const FolderVerdict verdict = judgeFolderOnTheWay(path, st);
    if (verdict == FolderVerdict::NoFolder) add(path + " is no folder");
    if (verdict == FolderVerdict::AnotherOwner) add(path + " belongs to user " + std::to_string(st.st_uid));
    if (verdict != FolderVerdict::OpenToOthers) return;
    add(path + " is open to others");
    (st.st_uid == geteuid() ? ownOpenFolders_ : rootsOpenFolders_).push_back(path);
  }
  bool empty() const { return reasons_.empty(); }
  // "a is open to others, b is open to others, c belongs to user 65534; fix
  // with: chmod go-w a; sudo chmod go-w b". Only the write bits have a fix
  // the user can make, and root's folders only through sudo. With an ACL the
  // group bits are its mask, so the same chmod takes write from the ACL's
  // named users and groups too.
  std::string text() const {
    std::string text;
    for (const std::string& why : reasons_) text += (text.empty() ? "" : ", ") + why;
    std::vector<std::string> fixes;
    if (!ownOpenFolders_.empty()) fixes.push_back(closing(ownOpenFolders_));
    if (!rootsOpenFolders_.empty()) fixes.push_back("sudo " + closing(rootsOpenFolders_));
    for (size_t i = 0; i < fixes.size(); ++i) text += (i == 0 ? "; fix with: " : "; ") + fixes[i];
    return text;
  }

 private:
  static std::string closing(const std::vector<std::string>& folders) {
    std::string command = "chmod go-w";
    for (const std::string& folder : folders) command += " " + shellWord(folder);
    return command;
  }

  std::vector<std::string> reasons_;
  std::vector<std::string> ownOpenFolders_;
  std::vector<std::string> rootsOpenFolders_;  // only the user's or root's are judged open
};

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

constexpr int kMaxLinks = 40;  // as the kernel allows on one path

// The product's own folder in the application-data folder: the servers load
// their adapters from copies made in it.
constexpr const char* kProductFolder = "ULVQUIBTessivane";

// The absolute `path` walked from "/" one component at a time, each judged
// by the one rule, missing folders made 0700 when `make` is set and nothing
// on the way was refused. A link is followed only when it is the user's or
// root's: only they could have made it or can change it. After a refusal the
// walk goes on as far as it can, to name every folder to fix. The path
// without links, or empty with `why` set.
std::string trustedPath(const std::string& path, bool make, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "\"" + path + "\" is no absolute path";
    return {};
  }
  Refusals refused;
  struct stat st {};
  if (lstat("/", &st) != 0)
    refused.add(std::string("/ cannot be read: ") + std::strerror(errno));
  else
    refused.judge("/", st);
  std::vector<std::string> pending = componentsOf(path);
  std::reverse(pending.begin(), pending.end());
  std::string at;  // "" is "/"
  for (int links = 0; !pending.empty();) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = at.substr(0, at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + name;
    if (lstat(next.c_str(), &st) != 0 && errno == ENOENT && make && refused.empty()) mkdir(next.c_str(), 0700);
    if (lstat(next.c_str(), &st) != 0) {
      if (refused.empty()) refused.add(next + " cannot be made: " + std::strerror(errno));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
      if (!isUserOrRoot(st.st_uid) || length <= 0 || ++links > kMaxLinks) {
        refused.add(next + " is a link" + (isUserOrRoot(st.st_uid) ? "" : " of user " + std::to_string(st.st_uid)));
        break;
      }
      std::vector<std::string> names = componentsOf(std::string(target, static_cast<size_t>(length)));
      pending.insert(pending.end(), names.rbegin(), names.rend());
      if (target[0] == '/') at.clear();
      continue;
    }
    refused.judge(next, st);
    if (!S_ISDIR(st.st_mode)) break;
    at = next;
  }
  why = refused.text();
  if (!refused.empty()) return {};
  return at.empty() ? std::string("/") : at;
}

// $TMPDIR counts only as a folder of the user that nobody else can write, on
// a path that only the user or root can change: the system-wide /tmp is not
// the user's own.
bool isFolderOnlyUserWrites(const std::string& path) {
  std::string why;
  const std::string resolved = trustedPath(path, false, why);
  struct stat st {};
  return !resolved.empty() && lstat(resolved.c_str(), &st) == 0 && st.st_uid == geteuid() &&
         !othersCanWrite(resolved, st);
}

std::string cacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return withoutTrailingSlash(xdg);
  return homeDir() + "/.cache";
}

// The folder at `path`, made with its missing parents (each 0700) and closed
// to others when it is ours; empty, with `why` set, when a folder on its way
// could be changed by another user, or it is not the user's own.
std::string ownPrivateFolder(const std::string& path, std::string& why) {
  const std::string folder = trustedPath(path, true, why);
  if (folder.empty()) return {};
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || st.st_uid != geteuid()) {
    why = folder + " is not the user's own";
    return {};
  }
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    why = folder + " cannot be closed to others: " + std::strerror(errno);
    return {};
  }
  return folder;
}

struct RuntimeChoice {
  std::string dir;
  std::string why;
};

// The folder `path` of named objects, made 0700 when missing: every folder on
// its way must pass as a folder on the way to the temporary folder does, and
// it must be a private folder of the user itself, no link. The path without
// links on its way, or empty with `why` set.
std::string privateRuntimeFolder(const std::string& path, std::string& why) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) {
    why = "\"" + path + "\" is no absolute path of a folder";
    return {};
  }
  const std::string parent = trustedPath(slash == 0 ? "/" : path.substr(0, slash), false, why);
  if (parent.empty()) return {};
  const std::string folder = (parent == "/" ? std::string() : parent) + path.substr(slash);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = folder + " cannot be made: " + std::strerror(errno);
    return {};
  }
  if (!(why = whyNotPrivate(folder)).empty()) return {};
  return folder;
}

// The folder the system keeps for each user while the user is logged in, as
// logind makes it.
std::string userRuntimeFolder() {
  return withoutTrailingSlash(envOr("ULVQUIB_USER_RUNTIME_ROOT", "/run/user")) + "/" + std::to_string(geteuid());
}

// Every program of the user must meet in one folder, whatever its shell
// says and whatever another user does: XDG_RUNTIME_DIR is not read, as cron,
// su or ssh leave it unset or point it elsewhere. The user's folder under
// /run/user is the place while it exists, and then only when it is the
// user's own private folder: it is on this machine alone, where a home may
// be shared with other machines. Where it does not exist, the private
// folder in the home's cache: never a folder in /tmp, whose name another
// user can take before the user's programs and give back under them, so
// that the next look finds another folder. XDG_CACHE_HOME is not read for it,
// for the same reason as XDG_RUNTIME_DIR. The redirected folder is taken as
// it is, or refused.
RuntimeChoice chooseRuntimeDir() {
  std::string why;
  if (const char* over = std::getenv("ULVQUIB_RUNTIME_DIR"); over && *over) {
    std::string dir = privateRuntimeFolder(withoutTrailingSlash(over), why);
    return {dir, dir.empty() ? why : std::string()};
  }
  const std::string user = userRuntimeFolder();
  struct stat st {};
  if (lstat(user.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    const std::string own = trustedPath(user, false, why);
    if (own.empty() || !(why = whyNotPrivate(own)).empty()) return {{}, why};
    std::string dir = privateRuntimeFolder(own + "/ULVQUIB", why);
    return {dir, dir.empty() ? why : std::string()};
  }
  std::string dir = ownPrivateFolder(homeDir() + "/.cache/ULVQUIB/run", why);
  return {dir, dir.empty() ? why : std::string()};
}

// One line of user-dirs.dirs, read as GLib reads it: NAME="$HOME/path" or
// NAME="/absolute/path", blanks allowed around the name and the "=", "\"
// escaping the next character; "$HOME" alone is the home folder.
bool userDirFromLine(const std::string& line, const char* name, const std::string& home, std::string& dir) {
  size_t at = line.find_first_not_of(" \t");
  const size_t nameLength = std::strlen(name);
  if (at == std::string::npos || line.compare(at, nameLength, name) != 0) return false;
  at = line.find_first_not_of(" \t", at + nameLength);
  if (at == std::string::npos || line[at] != '=') return false;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line[at] != '"') return false;
  ++at;
  std::string value;
  if (line.compare(at, 5, "$HOME") == 0 && (at + 5 == line.size() || line[at + 5] == '/' || line[at + 5] == '"')) {
    value = home;
    at += 5;
  } else if (at >= line.size() || line[at] != '/') {
    return false;
  }
  for (; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    value += line[at];
  }
  if (at >= line.size() || value.empty()) return false;
  dir = value;
  return true;
}

// The user's special folder of that name from the file; the last line that
// names it counts.
bool userDirFromFile(const std::string& path, const char* name, const std::string& home, std::string& dir) {
  std::ifstream file(path);
  bool found = false;
  for (std::string line; std::getline(file, line);)
    if (userDirFromLine(line, name, home, dir)) found = true;
  return found;
}

// The account of a member's name; a name without an account is nobody's.
uid_t accountNamed(const char* name) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(4096);
  int error = 0;
  while ((error = getpwnam_r(name, &pw, buffer.data(), buffer.size(), &result)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  return error == 0 && result ? pw.pw_uid : static_cast<uid_t>(-1);
}

// Walks a list of the user database (getpwent_r, getgrent_r) to its end,
// handing each entry to `visit`; false when it could not be read to its end,
// since a missed entry could be another member of a group. Each list has one
// cursor per process, hence the lock.
template <typename Entry>
bool walkUserDatabase(void (*rewind)(), int (*next)(Entry*, char*, size_t, Entry**), void (*end)(),
                      const std::function<void(const Entry&)>& visit) {
  static std::mutex walking;
  const std::lock_guard<std::mutex> guard(walking);
  struct EndWalk {
    void (*end)();
    ~EndWalk() { end(); }
  } endWalk{end};
  rewind();
  std::vector<char> buffer(4096);
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    const int error = next(&entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && !result)) return true;
    if (error != 0) return false;
    visit(entry);
  }
}

// Every account whose primary group is `group`; nothing when the user
// database could not be read to its end.
std::optional<std::vector<uid_t>> accountsWithPrimaryGroup(gid_t group) {
  std::vector<uid_t> accounts;
  const auto visit = [&](const struct passwd& pw) {
    if (pw.pw_gid == group) accounts.push_back(pw.pw_uid);
  };
  if (!walkUserDatabase<struct passwd>(setpwent, getpwent_r, endpwent, visit)) return std::nullopt;
  return accounts;
}

// The members listed by every group entry with the gid `group`: getgrgid
// gives the first entry only, and a second one can list other accounts.
// Nothing when there is no such entry or the list could not be read.
std::optional<std::vector<uid_t>> listedMembersOf(gid_t group) {
  std::vector<std::string> names;
  bool found = false;
  const auto visit = [&](const struct group& gr) {
    if (gr.gr_gid != group) return;
    found = true;
    for (char** name = gr.gr_mem; name && *name; ++name) names.emplace_back(*name);
  };
  if (!walkUserDatabase<struct group>(setgrent, getgrent_r, endgrent, visit) || !found) return std::nullopt;
  std::vector<uid_t> members;
  for (const std::string& name : names) members.push_back(accountNamed(name.c_str()));
  return members;
}

struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};

// Adds the entry to `entries` when the rule reads it: the owner's and
// others' entries and the mask are what the mode bits show. False when the
// entry cannot be read.
bool addRuleEntry(acl_entry_t entry, std::vector<AclEntry>& entries) {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  acl_permset_t permissions = nullptr;
  if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) return false;
  if (tag != ACL_GROUP_OBJ && tag != ACL_USER && tag != ACL_GROUP) return true;
  const int writes = acl_get_perm(permissions, ACL_WRITE);
  if (writes < 0) return false;
  if (tag == ACL_GROUP_OBJ) {
    entries.push_back(AclEntry{AclEntry::Kind::OwningGroup, 0, writes == 1});
    return true;
  }
  const std::unique_ptr<id_t, AclFree> id(static_cast<id_t*>(acl_get_qualifier(entry)));
  if (!id) return false;
  const AclEntry::Kind kind = tag == ACL_USER ? AclEntry::Kind::NamedUser : AclEntry::Kind::NamedGroup;
  entries.push_back(AclEntry{kind, *id, writes == 1});
  return true;
}

// Whether an ACL entry lets someone but the owner write; an owning group's
// write is judged as its group bit would be.
bool entryLetsOthersWrite(const AclEntry& entry, const struct stat& st, const GroupLookup& groups) {
  if (!entry.writes) return false;
  if (entry.kind == AclEntry::Kind::NamedUser) return entry.id != st.st_uid;  // the owner's entry is never used
  if (entry.kind == AclEntry::Kind::NamedGroup) return true;
  const std::optional<GroupMembers> group = groups(st.st_gid);
  return !group || !isOwnersPrivateGroup(*group, st.st_uid);
}

}  // namespace

bool isOwnersPrivateGroup(const GroupMembers& group, uid_t owner) {
  const auto isOwner = [owner](uid_t account) { return account == owner; };
  return (!group.primaryOf.empty() || !group.listed.empty()) &&
         std::all_of(group.primaryOf.begin(), group.primaryOf.end(), isOwner) &&
         std::all_of(group.listed.begin(), group.listed.end(), isOwner);
}

std::optional<GroupMembers> groupMembersOf(gid_t group) {
  std::optional<std::vector<uid_t>> listed = listedMembersOf(group);
  if (!listed) return std::nullopt;
  std::optional<std::vector<uid_t>> primary = accountsWithPrimaryGroup(group);
  if (!primary) return std::nullopt;
  return GroupMembers{std::move(*primary), std::move(*listed)};
}

std::optional<std::vector<AclEntry>> accessAclOf(const std::string& path) {
  const std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree> acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return errno == ENOTSUP ? std::make_optional<std::vector<AclEntry>>() : std::nullopt;
  std::vector<AclEntry> entries;
  acl_entry_t entry = nullptr;
  int more = acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry);
  for (; more == 1; more = acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry))
    if (!addRuleEntry(entry, entries)) return std::nullopt;
  if (more != 0) return std::nullopt;
  return entries;
}

// With an ACL the group bits are its mask: without their write bit, no named
// user or group and not the owning group can write; with it, each entry says
// who can.
bool othersCanWrite(const std::string& path, const struct stat& st, const RuleLookups& lookups) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;
  std::optional<std::vector<AclEntry>> acl = lookups.acl(path);
  if (!acl) return true;
  const auto isOwningGroups = [](const AclEntry& entry) { return entry.kind == AclEntry::Kind::OwningGroup; };
  if (std::none_of(acl->begin(), acl->end(), isOwningGroups))  // no ACL: the group bits are the group's
    acl->push_back(AclEntry{AclEntry::Kind::OwningGroup, 0, true});
  return std::any_of(acl->begin(), acl->end(),
                     [&](const AclEntry& entry) { return entryLetsOthersWrite(entry, st, lookups.groups); });
}

FolderVerdict judgeFolderOnTheWay(const std::string& path, const struct stat& st, const RuleLookups& lookups) {
  if (!S_ISDIR(st.st_mode)) return FolderVerdict::NoFolder;
  if (!isUserOrRoot(st.st_uid)) return FolderVerdict::AnotherOwner;
  if ((st.st_mode & S_ISVTX) == 0 && othersCanWrite(path, st, lookups)) return FolderVerdict::OpenToOthers;
  return FolderVerdict::Trusted;
}

std::string homeDir() { return withoutTrailingSlash(envOr("HOME", userHomeFromPasswd())); }

namespace {

// The application-data folder as named, before any judgement.
std::string namedAppDataDir() {
  if (const char* over = std::getenv("ULVQUIB_APPDATA_DIR"); over && *over) return withoutTrailingSlash(over);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return withoutTrailingSlash(xdg);
  return homeDir() + "/.local/share";
}

std::string namedDataFolder() { return namedAppDataDir() + "/" + kProductFolder; }

}  // namespace

std::string appDataDir(std::string& why) {
  const std::string dir = namedAppDataDir();
  why.clear();
  return ownPrivateFolder(dir + "/" + kProductFolder, why).empty() ? std::string() : dir;
}

int openDataFolder(std::string& why) {
  why.clear();
  const std::string folder = ownPrivateFolder(namedDataFolder(), why);
  if (folder.empty()) return -1;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = folder + " cannot be opened: " + std::strerror(errno);
    return -1;
  }
  if (dataFolderStillHeld(fd, why)) return fd;
  close(fd);
  return -1;
}

// The walk has judged every folder on the way, so no one else can have
// swapped anything between it and the lstat of the folder it ended in.
bool dataFolderStillHeld(int folderFd, std::string& why) {
  why.clear();
  const std::string named = namedDataFolder();
  const std::string folder = trustedPath(named, false, why);
  if (folder.empty()) return false;
  struct stat seen {}, held {};
  if (fstat(folderFd, &held) != 0) {
    why = std::string("the held data folder cannot be read: ") + std::strerror(errno);
    return false;
  }
  if (lstat(folder.c_str(), &seen) != 0 || seen.st_dev != held.st_dev || seen.st_ino != held.st_ino) {
    why = named + (folder == named ? "" : " (" + folder + ")") + " is no longer the data folder that was judged";
    return false;
  }
  if (held.st_uid != geteuid()) {
    why = folder + " is not the user's own";
    return false;
  }
  return true;
}

std::string appDataDir() {
  std::string unused;
  return appDataDir(unused);
}

std::string tempDir(std::string& why) {
  std::string dir;
  why.clear();
  if (const char* over = std::getenv("ULVQUIB_TEMP_DIR"); over && *over)
    dir = over;
  else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && isFolderOnlyUserWrites(tmp))
    dir = tmp;
  else
    dir = ownPrivateFolder(cacheDir() + "/ULVQUIB/tmp", why);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string tempDir() {
  std::string unused;
  return tempDir(unused);
}

std::string systemDir() { return withoutTrailingSlash(envOr("ULVQUIB_SYSTEM_DIR", "/etc")); }

std::string dumpDir() { return withoutTrailingSlash(envOr("ULVQUIB_DUMP_DIR", "/tmp")); }

std::string machineLockDir() { return withoutTrailingSlash(envOr("ULVQUIB_LOCK_DIR", "/tmp")); }

std::string desktopDir() {
  if (const char* over = std::getenv("ULVQUIB_DESKTOP_DIR"); over && *over) return withoutTrailingSlash(over);
  const std::string home = homeDir();
  const std::string configHome = envOr("XDG_CONFIG_HOME", home + "/.config");
  std::string desktop;
  if (userDirFromFile(configHome + "/user-dirs.dirs", "XDG_DESKTOP_DIR", home, desktop))
    return withoutTrailingSlash(desktop);
  return home + "/Desktop";
}

std::string runtimeDir() { return chooseRuntimeDir().dir; }

std::string runtimeDir(std::string& why) {
  RuntimeChoice choice = chooseRuntimeDir();
  why = std::move(choice.why);
  return choice.dir;
}

int openRuntimeDir() {
  const std::string dir = runtimeDir();
  if (dir.empty()) return -1;
  const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && whyNotPrivate(dir, st).empty()) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Opened without blocking, so that a FIFO in the file's place is looked at
// and refused rather than waited on; a regular file then reads and writes
// as it would have, blocking.
int openOwnFileAt(int folderFd, const std::string& name, int flags, mode_t mode) {
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  const int fd = openat(folderFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0))
    return fd;
  close(fd);
  errno = EPERM;
  return -1;
}

int openOwnFolderAt(int folderFd, const std::string& name, bool make) {
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  if (make && mkdirat(folderFd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) return fd;
  close(fd);
  errno = EPERM;
  return -1;
}

std::string executableDir() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace platform
