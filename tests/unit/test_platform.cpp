// The platform layer: folders and their overrides, the runtime folder's
// ownership rules, wide text, COM strings, named mutexes and the owners of
// loopback connections.
#include "platform/com/bstr.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/socket_owner.h"
#include "platform/user.h"
#include "platform/wide.h"
#include "support/Loopback.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

using testenv::ScopedEnv;
using testenv::TempDir;

namespace {

// The user database as a test scripts it for the folder rule's walks: the
// link wraps setpwent, getpwent_r, setgrent and getgrent_r (see
// tests/CMakeLists.txt), which hand on to the system's while no script is set.
struct ScriptedGroup {
  gid_t gid;
  std::vector<std::string> members;
};
struct UserDatabaseScript {
  std::vector<std::pair<uid_t, gid_t>> accounts;  // uid, primary gid
  std::vector<ScriptedGroup> groups;
  size_t accountReadFailing = SIZE_MAX;  // the read of this entry fails
  size_t groupReadFailing = SIZE_MAX;
};
const UserDatabaseScript* script = nullptr;
size_t nextAccount = 0, nextGroup = 0;

class ScopedUserDatabase {
 public:
  explicit ScopedUserDatabase(const UserDatabaseScript& database) { script = &database; }
  ~ScopedUserDatabase() { script = nullptr; }
  ScopedUserDatabase(const ScopedUserDatabase&) = delete;
  ScopedUserDatabase& operator=(const ScopedUserDatabase&) = delete;
};

}  // namespace

extern "C" {
void __real_setpwent();
void __real_setgrent();
int __real_getpwent_r(struct passwd*, char*, size_t, struct passwd**);
int __real_getgrent_r(struct group*, char*, size_t, struct group**);

void __wrap_setpwent() { script ? void(nextAccount = 0) : __real_setpwent(); }
void __wrap_setgrent() { script ? void(nextGroup = 0) : __real_setgrent(); }

int __wrap_getpwent_r(struct passwd* pw, char* buffer, size_t size, struct passwd** result) {
  if (!script) return __real_getpwent_r(pw, buffer, size, result);
  *result = nullptr;
  if (nextAccount == script->accountReadFailing) return EIO;
  if (nextAccount >= script->accounts.size()) return ENOENT;
  *pw = passwd{};
  std::tie(pw->pw_uid, pw->pw_gid) = script->accounts[nextAccount++];
  *result = pw;
  return 0;
}

int __wrap_getgrent_r(struct group* gr, char* buffer, size_t size, struct group** result) {
  if (!script) return __real_getgrent_r(gr, buffer, size, result);
  static std::vector<char*> members;
  *result = nullptr;
  if (nextGroup == script->groupReadFailing) return EIO;
  if (nextGroup >= script->groups.size()) return ENOENT;
  const ScriptedGroup& scripted = script->groups[nextGroup++];
  members.clear();
  for (const std::string& name : scripted.members) members.push_back(const_cast<char*>(name.c_str()));
  members.push_back(nullptr);
  *gr = group{};
  gr->gr_gid = scripted.gid;
  gr->gr_mem = members.data();
  *result = gr;
  return 0;
}
}

TEST(Folders, OverridesWinAndTrailingSlashesAreNormalised) {
  TempDir dir;
  ScopedEnv a("ULVQUIB_APPDATA_DIR", dir.path() + "/data/");
  ScopedEnv t("ULVQUIB_TEMP_DIR", dir.path() + "/tmp");
  ScopedEnv s("ULVQUIB_SYSTEM_DIR", dir.path() + "/sys");
  ScopedEnv d("ULVQUIB_DUMP_DIR", dir.path() + "/dump");
  ScopedEnv k("ULVQUIB_DESKTOP_DIR", dir.path() + "/desk");
  ScopedEnv h("HOME", dir.path() + "/home");
  EXPECT_EQ(platform::appDataDir(), dir.path() + "/data");
  EXPECT_EQ(platform::tempDir(), dir.path() + "/tmp/");
  EXPECT_EQ(platform::systemDir(), dir.path() + "/sys");
  EXPECT_EQ(platform::dumpDir(), dir.path() + "/dump");
  EXPECT_EQ(platform::desktopDir(), dir.path() + "/desk");
  EXPECT_EQ(platform::homeDir(), dir.path() + "/home");
}

TEST(Folders, DefaultsFollowTheXdgConventions) {
  TempDir dir;
  const std::string home = dir / "someone";
  ScopedEnv a("ULVQUIB_APPDATA_DIR", std::nullopt);
  ScopedEnv x("XDG_DATA_HOME", std::nullopt);
  ScopedEnv h("HOME", home);
  ScopedEnv s("ULVQUIB_SYSTEM_DIR", std::nullopt);
  ScopedEnv d("ULVQUIB_DESKTOP_DIR", std::nullopt);
  ScopedEnv xd("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(platform::appDataDir(), home + "/.local/share");
  EXPECT_EQ(platform::systemDir(), "/etc");
  EXPECT_EQ(platform::desktopDir(), home + "/Desktop");
  ScopedEnv relative("XDG_DATA_HOME", "share");
  EXPECT_EQ(platform::appDataDir(), home + "/.local/share") << "a relative XDG_DATA_HOME is ignored";
}

// The product's folder in the data folder is made 0700 and closed again
// when others could read it; one that others could write, a folder on the
// way that others can write, or an override that is no absolute path,
// refuses the data folder.
TEST(AppDataDir, MakesTheProductFolderPrivateAndRefusesAFolderOthersCanWrite) {
  TempDir dir;
  const std::string product = dir / "data/ULVQUIBTessivane";
  ScopedEnv over("ULVQUIB_APPDATA_DIR", dir / "data");
  std::string why = "stale";
  ASSERT_EQ(platform::appDataDir(why), dir / "data");
  EXPECT_EQ(why, "");
  struct stat st {};
  ASSERT_EQ(stat(product.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod(product.c_str(), 0755), 0);
  EXPECT_EQ(platform::appDataDir(), dir / "data");
  ASSERT_EQ(stat(product.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod(product.c_str(), 0777), 0);  // anyone could have put anything in it
  EXPECT_EQ(platform::appDataDir(why), "");
  EXPECT_EQ(why, product + " is open to others; fix with: chmod go-w " + product);

  const std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const struct {
    std::string over, why;
  } refused[] = {
      {open + "/data", open + " is open to others; fix with: chmod go-w " + open},
      {"data", "\"data/ULVQUIBTessivane\" is no absolute path"},
  };
  for (const auto& c : refused) {
    ScopedEnv o("ULVQUIB_APPDATA_DIR", c.over);
    EXPECT_EQ(platform::appDataDir(why), "") << c.over;
    EXPECT_EQ(why, c.why);
  }
  EXPECT_FALSE(std::filesystem::exists(open + "/data")) << "nothing made below a folder others can write";
}

// Another user who owns a folder on the way, a link on it or the product's
// folder could swap the folder the servers load their adapters from.
TEST(AppDataDir, IsRefusedWhenAnotherUserCouldChangeAFolderOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant folders and links of another user";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  const std::string sticky = dir / "sticky";
  const std::string theirs = sticky + "/theirs";  // sticky, as /tmp, but theirs
  std::filesystem::create_directories(theirs);
  std::filesystem::create_directories(sticky + "/own/ULVQUIBTessivane");
  std::filesystem::create_directories(sticky + "/other/ULVQUIBTessivane");
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 01777), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(chown((sticky + "/other/ULVQUIBTessivane").c_str(), kOther, kOther), 0);
  ASSERT_EQ(symlink((sticky + "/own").c_str(), (sticky + "/ownLink").c_str()), 0);
  ASSERT_EQ(symlink((sticky + "/own").c_str(), (sticky + "/theirLink").c_str()), 0);
  ASSERT_EQ(lchown((sticky + "/theirLink").c_str(), kOther, kOther), 0);
  ScopedEnv home("HOME", dir / "home");
  const struct {
    std::optional<std::string> over, xdg;
    std::string expected, why;
  } cases[] = {
      {theirs, std::nullopt, "", theirs + " belongs to user 65534"},
      {std::nullopt, theirs + "/share", "", theirs + " belongs to user 65534"},
      {sticky + "/other", std::nullopt, "", sticky + "/other/ULVQUIBTessivane belongs to user 65534"},
      {sticky + "/theirLink", std::nullopt, "", sticky + "/theirLink is a link of user 65534"},
      {sticky + "/ownLink", std::nullopt, sticky + "/ownLink", ""},
      {sticky + "/own", theirs, sticky + "/own", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.over.value_or("XDG_DATA_HOME=" + c.xdg.value_or("")));
    ScopedEnv over("ULVQUIB_APPDATA_DIR", c.over);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    std::string why;
    EXPECT_EQ(platform::appDataDir(why), c.expected);
    EXPECT_EQ(why, c.why);
  }
  EXPECT_TRUE(std::filesystem::is_empty(theirs)) << "nothing made in the other user's folder";
}

// One rule for every folder on the way: a group write bit is harmless only
// when the owner is the group's one member, as the private group that a
// umask 0002 desktop gives each user, and no ACL entry lets a named user or
// group write; others' write bit only on a sticky folder. The group database
// and the ACLs are tables here.
TEST(FolderRule, AGroupWriteBitPassesOnlyForTheOwnersPrivateGroup) {
  using platform::AclEntry;
  using platform::FolderVerdict;
  using platform::GroupMembers;
  using Kind = AclEntry::Kind;
  const uid_t user = geteuid();
  constexpr uid_t kOther = 65534;
  constexpr uid_t kUnknownName = static_cast<uid_t>(-1);
  constexpr gid_t kPrivate = 1, kOthersPrimary = 2, kOthersListed = 3, kNoMember = 4, kListedOwner = 5,
                  kMissing = 6;
  const platform::GroupLookup groups = [&](gid_t group) -> std::optional<GroupMembers> {
    switch (group) {
      case kPrivate: return GroupMembers{{user}, {}};
      case kOthersPrimary: return GroupMembers{{user, kOther}, {}};
      case kOthersListed: return GroupMembers{{user}, {kUnknownName}};
      case kNoMember: return GroupMembers{};
      case kListedOwner: return GroupMembers{{}, {user}};
      default: return std::nullopt;
    }
  };
  const AclEntry groupWrites{Kind::OwningGroup, 0, true}, groupReads{Kind::OwningGroup, 0, false};
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    FolderVerdict verdict;
    std::optional<std::vector<AclEntry>> acl = std::vector<AclEntry>{};  // none
  } cases[] = {
      {"0775, the user's private group", S_IFDIR | 0775, user, kPrivate, FolderVerdict::Trusted},
      {"0775, another account's primary group too", S_IFDIR | 0775, user, kOthersPrimary,
       FolderVerdict::OpenToOthers},
      {"0775, a group that lists another member", S_IFDIR | 0775, user, kOthersListed, FolderVerdict::OpenToOthers},
      {"0775, a group with no member at all", S_IFDIR | 0775, user, kNoMember, FolderVerdict::OpenToOthers},
      {"0775, a group that lists only the owner", S_IFDIR | 0775, user, kListedOwner, FolderVerdict::Trusted},
      {"0775, a group the database does not know", S_IFDIR | 0775, user, kMissing, FolderVerdict::OpenToOthers},
      {"0777, the user's private group", S_IFDIR | 0777, user, kPrivate, FolderVerdict::OpenToOthers},
      {"0757", S_IFDIR | 0757, user, kPrivate, FolderVerdict::OpenToOthers},
      {"root's 1777", S_IFDIR | 01777, 0, kOthersPrimary, FolderVerdict::Trusted},
      {"0755, any group", S_IFDIR | 0755, user, kMissing, FolderVerdict::Trusted},
      {"0700 of another user", S_IFDIR | 0700, kOther, kPrivate, FolderVerdict::AnotherOwner},
      {"a file", S_IFREG | 0700, user, kPrivate, FolderVerdict::NoFolder},
      // With an ACL the group bits are its mask.
      {"an ACL that lets a named user write", S_IFDIR | 0775, user, kPrivate, FolderVerdict::OpenToOthers,
       std::vector<AclEntry>{groupWrites, {Kind::NamedUser, kOther, true}}},
      {"an ACL that lets a named group write", S_IFDIR | 0775, user, kPrivate, FolderVerdict::OpenToOthers,
       std::vector<AclEntry>{groupWrites, {Kind::NamedGroup, kPrivate, true}}},
      {"an ACL that lets the owner alone write", S_IFDIR | 0775, user, kPrivate, FolderVerdict::Trusted,
       std::vector<AclEntry>{groupWrites, {Kind::NamedUser, user, true}, {Kind::NamedUser, kOther, false},
                             {Kind::NamedGroup, kOthersPrimary, false}}},
      {"a named user's write under a mask without it", S_IFDIR | 0755, user, kPrivate, FolderVerdict::Trusted,
       std::vector<AclEntry>{groupReads, {Kind::NamedUser, kOther, true}}},
      {"the mask's write, the owning group's entry without", S_IFDIR | 0775, user, kOthersPrimary,
       FolderVerdict::Trusted, std::vector<AclEntry>{groupReads, {Kind::NamedUser, kOther, false}}},
      {"the owning group's entry with write, a shared group", S_IFDIR | 0775, user, kOthersPrimary,
       FolderVerdict::OpenToOthers, std::vector<AclEntry>{groupWrites, {Kind::NamedUser, user, true}}},
      {"an ACL that cannot be read", S_IFDIR | 0775, user, kPrivate, FolderVerdict::OpenToOthers, std::nullopt},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    st.st_gid = c.group;
    const platform::RuleLookups lookups{groups, [&](const std::string& path) {
                                          EXPECT_EQ(path, "/judged");
                                          return c.acl;
                                        }};
    EXPECT_EQ(platform::judgeFolderOnTheWay("/judged", st, lookups), c.verdict) << c.what;
  }
}

// The same rule on real folders with the user database: a desktop whose
// umask is 0002 makes ~/.local, ~/.cache and the folders in them 0775 in the
// user's private group, and every program must still find its folders.
TEST(FolderRule, FoldersOpenToTheUsersPrivateGroupAreTakenEverywhere) {
  const std::optional<platform::GroupMembers> own = platform::groupMembersOf(getegid());
  if (!own || !platform::isOwnersPrivateGroup(*own, geteuid()))
    GTEST_SKIP() << "the user's primary group " << getegid() << " has other members";
  TempDir dir;
  const std::string open = dir / "open";
  for (const char* folder : {"open/data", "open/cache", "open/tmp"})
    std::filesystem::create_directories(dir / folder);
  for (const char* folder : {"open", "open/data", "open/cache", "open/tmp"}) {
    ASSERT_EQ(chown((dir / folder).c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod((dir / folder).c_str(), 0775), 0);
  }
  ScopedEnv data("ULVQUIB_APPDATA_DIR", open + "/data");
  ScopedEnv temp("ULVQUIB_TEMP_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", open + "/tmp");
  ScopedEnv cache("XDG_CACHE_HOME", open + "/cache");
  ScopedEnv runtime("ULVQUIB_RUNTIME_DIR", open + "/rt");
  std::string why;
  EXPECT_EQ(platform::appDataDir(why), open + "/data");
  EXPECT_EQ(why, "");
  EXPECT_EQ(platform::tempDir(), open + "/tmp/");
  EXPECT_EQ(platform::runtimeDir(why), open + "/rt");
  EXPECT_EQ(why, "");
  ScopedEnv noTmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(platform::tempDir(why), open + "/cache/ULVQUIB/tmp/");
  EXPECT_EQ(why, "");

  // A group that another account has as its primary group is refused, here
  // the group of the account nobody.
  const struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody || nobody->pw_uid == 0)
    GTEST_SKIP() << "the folder of a group with another member needs root and the account nobody";
  ASSERT_EQ(chown(open.c_str(), 0, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(open.c_str(), 0775), 0);
  EXPECT_EQ(platform::appDataDir(why), "");
  EXPECT_EQ(why, open + " is open to others; fix with: chmod go-w " + open);
}

// A refusal names every folder on the way that others can write, not only
// the first, with the command that closes them all; the folders that need
// another fix are named without one.
TEST(FolderRule, ARefusalNamesEveryOpenFolderOnTheWayAndTheCommandThatFixesThem) {
  TempDir dir;
  const std::string first = dir / "open";
  const std::string second = first + "/with space";
  const std::string file = second + "/file";
  std::filesystem::create_directories(second + "/share");
  for (const std::string& folder : {first, second}) ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  testenv::writeFile(file, "");
  const struct {
    std::string data, why;
  } cases[] = {
      {second + "/share", first + " is open to others, " + second + " is open to others; fix with: chmod go-w " +
                              first + " '" + second + "'"},
      {file + "/share", first + " is open to others, " + second + " is open to others, " + file +
                            " is no folder; fix with: chmod go-w " + first + " '" + second + "'"},
  };
  for (const auto& c : cases) {
    ScopedEnv data("ULVQUIB_APPDATA_DIR", c.data);
    std::string why;
    EXPECT_EQ(platform::appDataDir(why), "");
    EXPECT_EQ(why, c.why);
  }
  EXPECT_FALSE(std::filesystem::exists(second + "/share/ULVQUIBTessivane")) << "nothing made on a refused way";

  ScopedEnv temp("ULVQUIB_TEMP_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", second);
  std::string why;
  EXPECT_EQ(platform::tempDir(why), "");
  EXPECT_EQ(why, first + " is open to others, " + second + " is open to others; fix with: chmod go-w " + first +
                     " '" + second + "'");
}

// A group's members, as the rule reads them from the user database: every
// entry with its gid (getgrgid gives only the first, and a second one can
// list other accounts), and every account that has it as primary group; the
// database read to its end, else nothing, as a member that was not read
// could be another user.
TEST(FolderRule, AGroupsMembersAreThoseOfEveryEntryOfItsGidReadToTheEnd) {
  const uid_t user = geteuid();
  constexpr gid_t kGroup = 4242, kAnotherGroup = 4243;
  const uid_t otherUid = user == 0 ? 65534 : 0;
  const struct passwd* account = getpwuid(user);
  ASSERT_TRUE(account);
  const std::string own = account->pw_name;
  const struct passwd* other = getpwuid(otherUid);
  ASSERT_TRUE(other);
  const std::string another = other->pw_name;
  enum Outcome { Private, Shared, Unknown };
  const struct {
    const char* what;
    UserDatabaseScript database;
    Outcome outcome;
  } cases[] = {
      {"the user's private group", {{{user, kGroup}}, {{kGroup, {}}}}, Private},
      {"a group that lists the user alone", {{}, {{kGroup, {own}}}}, Private},
      {"a group that lists another account", {{{user, kGroup}}, {{kGroup, {another}}}}, Shared},
      {"a second entry of the gid that lists another account",
       {{{user, kGroup}}, {{kGroup, {own}}, {kAnotherGroup, {}}, {kGroup, {another}}}}, Shared},
      {"another account's primary group too", {{{user, kGroup}, {otherUid, kGroup}}, {{kGroup, {}}}}, Shared},
      {"no entry of the gid", {{{user, kGroup}}, {{kAnotherGroup, {}}}}, Unknown},
      {"the accounts unread after the first", {{{user, kGroup}, {otherUid, kGroup}}, {{kGroup, {}}}, 1},
       Unknown},
      {"the groups unread after the first", {{{user, kGroup}}, {{kGroup, {}}, {kGroup, {another}}}, SIZE_MAX, 1},
       Unknown},
  };
  for (const auto& c : cases) {
    const ScopedUserDatabase database(c.database);
    const std::optional<platform::GroupMembers> members = platform::groupMembersOf(kGroup);
    const Outcome outcome = !members ? Unknown : platform::isOwnersPrivateGroup(*members, user) ? Private : Shared;
    EXPECT_EQ(outcome, c.outcome) << c.what;
  }
}

// With an ACL the group bits are its mask: a folder whose ACL lets a named
// user or group write, set on it or inherited from its parent's default
// ACL, is refused, and the chmod that the refusal names closes it.
TEST(FolderRule, AFolderWhoseAclLetsAnotherUserOrGroupWriteIsRefusedUntilTheNamedChmod) {
  TempDir dir;
  const auto setAcl = [](const std::string& options, const std::string& path) {
    return std::system(("setfacl " + options + " " + path + " 2>/dev/null").c_str()) == 0;
  };
  if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl is missing (Debian package acl)";
  if (!setAcl("-m u:65534:rx", dir.path())) GTEST_SKIP() << "the file system of " << dir.path() << " has no ACLs";
  const struct {
    const char* what;
    std::string parentDefault, acl;
    bool refused;
  } cases[] = {
      {"a named user", "", "-m u:65534:rwx", true},
      {"a named group", "", "-m g:65534:rwx", true},
      {"the parent's default for a named user", "-d -m u:65534:rwx", "", true},
      {"the owner named", "", "-m u:" + std::to_string(geteuid()) + ":rwx", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = dir / std::to_string(++n), data = parent + "/data";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    if (!c.parentDefault.empty()) {
      ASSERT_TRUE(setAcl(c.parentDefault, parent));
    }
    ASSERT_EQ(mkdir(data.c_str(), 0777), 0);  // as mkdir -p: a default ACL takes the place of the umask
    if (!c.acl.empty()) {
      ASSERT_EQ(chmod(data.c_str(), 0755), 0);
      ASSERT_TRUE(setAcl(c.acl, data));
    }
    ScopedEnv over("ULVQUIB_APPDATA_DIR", data);
    std::string why;
    EXPECT_EQ(platform::appDataDir(why), c.refused ? "" : data);
    EXPECT_EQ(why, c.refused ? data + " is open to others; fix with: chmod go-w " + data : "");
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);  // chmod go-w: the mask no longer lets anyone in the ACL write
    EXPECT_EQ(platform::appDataDir(why), data);
  }
}

// The fix names chmod for the user's own folders and sudo chmod for root's,
// which the user cannot change alone.
TEST(FolderRule, TheFixClosesRootsOpenFoldersThroughSudo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open its own folder and judge it as another user";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  const std::string roots = dir / "roots", theirs = roots + "/theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(roots.c_str(), 0777), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  testproc::Child user([&] {
    if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(1);
    setenv("ULVQUIB_APPDATA_DIR", (theirs + "/data").c_str(), 1);
    std::string why;
    platform::appDataDir(why);
    _exit(write(told[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1);
  });
  close(told[1]);
  std::string why;
  char buffer[512];
  for (ssize_t n; (n = read(told[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<size_t>(n));
  close(told[0]);
  EXPECT_EQ(user.exitCode(), 0);
  EXPECT_EQ(why, roots + " is open to others, " + theirs + " is open to others; fix with: chmod go-w " + theirs +
                     "; sudo chmod go-w " + roots);
}

// The user's temporary folder is $TMPDIR only while nobody else can write it;
// else a private folder in the user's cache, made 0700.
TEST(TempDir, IsTmpdirOnlyWhenPrivateElseTheCacheFolder) {
  TempDir dir;
  const std::string home = dir / "home";
  const std::string cacheTemp = home + "/.cache/ULVQUIB/tmp";
  const std::string own = dir / "own";
  const std::string open = dir / "open";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  ScopedEnv h("HOME", home);
  ScopedEnv over("ULVQUIB_TEMP_DIR", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {own, own + "/"},
      {open, cacheTemp + "/"},    // such as /tmp
      {"/tmp", cacheTemp + "/"},
      {dir / "missing", cacheTemp + "/"},
      {std::nullopt, cacheTemp + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    ScopedEnv t("TMPDIR", c.tmpdir);
    EXPECT_EQ(platform::tempDir(), c.expected);
  }
  struct stat st {};
  ASSERT_EQ(stat(cacheTemp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder of ours that was opened up is closed again; XDG_CACHE_HOME moves it.
  ScopedEnv t("TMPDIR", std::nullopt);
  ASSERT_EQ(chmod(cacheTemp.c_str(), 0755), 0);
  EXPECT_EQ(platform::tempDir(), cacheTemp + "/");
  ASSERT_EQ(stat(cacheTemp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ScopedEnv movedCache("XDG_CACHE_HOME", dir / "cache");
  EXPECT_EQ(platform::tempDir(), dir / "cache/ULVQUIB/tmp/");
  ScopedEnv t2("ULVQUIB_TEMP_DIR", open);
  EXPECT_EQ(platform::tempDir(), open + "/") << "the override is taken as it is";
}

TEST(TempDir, IsRefusedWhenAnotherUserOwnsTheCacheFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  TempDir dir;
  const std::string folder = dir / "cache/ULVQUIB/tmp";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  ScopedEnv over("ULVQUIB_TEMP_DIR", std::nullopt);
  ScopedEnv t("TMPDIR", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", dir / "cache");
  EXPECT_EQ(platform::tempDir(), "");
}

// Every folder on the way to the private folder in the cache, and to
// $TMPDIR, is one that only the user or root can change: no link of another
// user, no folder of theirs, none that others can write unless it is sticky
// as /tmp is. Else another user could swap a folder on the way for theirs.
TEST(TempDir, IsRefusedWhenAnotherUserCouldChangeAFolderOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant folders and links of another user";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  const std::string sticky = dir / "sticky";  // as /tmp
  const std::string theirs = sticky + "/theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
  const auto plantLink = [&](const std::string& at, const std::string& to, uid_t owner) {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
  };
  plantLink(sticky + "/a/ULVQUIB", theirs, kOther);
  std::filesystem::create_directories(sticky + "/b/ULVQUIB");
  ASSERT_EQ(chown((sticky + "/b/ULVQUIB").c_str(), kOther, kOther), 0);
  ASSERT_EQ(mkdir((sticky + "/c").c_str(), 0777), 0);
  ASSERT_EQ(chmod((sticky + "/c").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((sticky + "/own").c_str(), 0700), 0);
  plantLink(sticky + "/d", sticky + "/own", geteuid());
  plantLink(sticky + "/e", sticky + "/own", kOther);
  std::filesystem::create_directories(theirs + "/mine");
  ASSERT_EQ(chmod((theirs + "/mine").c_str(), 0700), 0);

  ScopedEnv over("ULVQUIB_TEMP_DIR", std::nullopt);
  ScopedEnv home("HOME", dir / "home");
  const struct {
    const char* what;
    std::optional<std::string> tmpdir, cache;
    std::string expected;
  } cases[] = {
      {"ULVQUIB in the cache is another user's link", std::nullopt, sticky + "/a", ""},
      {"ULVQUIB in the cache is another user's folder", std::nullopt, sticky + "/b", ""},
      {"the cache is open to others", std::nullopt, sticky + "/c", ""},
      {"a sticky folder on the way", std::nullopt, sticky + "/new", sticky + "/new/ULVQUIB/tmp/"},
      {"the user's own link on the way", std::nullopt, sticky + "/d", sticky + "/own/ULVQUIB/tmp/"},
      {"TMPDIR is another user's link to the user's folder", sticky + "/e", dir / "cache",
       dir / "cache/ULVQUIB/tmp/"},
      {"TMPDIR lies in another user's folder", theirs + "/mine", dir / "cache", dir / "cache/ULVQUIB/tmp/"},
      {"TMPDIR is the user's own link to the user's folder", sticky + "/d", dir / "cache", sticky + "/d/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv t("TMPDIR", c.tmpdir);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(platform::tempDir(), c.expected);
  }
  EXPECT_TRUE(std::filesystem::is_empty(theirs + "/mine"));
  EXPECT_FALSE(std::filesystem::exists(theirs + "/tmp")) << "nothing made in the other user's folder";
}

TEST(RuntimeDir, IsCreatedPrivateAndRefusedWhenOpenToOthers) {
  TempDir dir;
  const std::string runtime = dir / "rt";
  ScopedEnv r("ULVQUIB_RUNTIME_DIR", runtime);
  ASSERT_EQ(platform::runtimeDir(), runtime);
  struct stat st {};
  ASSERT_EQ(stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(runtime.c_str(), 0777);
  EXPECT_EQ(platform::runtimeDir(), "");
}

TEST(RuntimeDir, IsRefusedWhenAnotherUserOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  TempDir dir;
  const std::string runtime = dir / "rt";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
  ScopedEnv r("ULVQUIB_RUNTIME_DIR", runtime);
  EXPECT_EQ(platform::runtimeDir(), "");
}

// Every program of the user meets in one folder, whatever its shell says
// about XDG_RUNTIME_DIR: the user's folder under /run/user (here redirected)
// while it exists and is the user's private folder, and no folder at all
// when it exists and is not.
TEST(RuntimeDir, IsTheUsersFolderUnderRunUserWhateverXdgRuntimeDirSays) {
  TempDir dir;
  const std::string user = dir / ("run-user/" + std::to_string(geteuid()));
  std::filesystem::create_directories(user);
  ASSERT_EQ(chmod(user.c_str(), 0700), 0);
  std::filesystem::create_directories(dir / "elsewhere");
  ScopedEnv over("ULVQUIB_RUNTIME_DIR", std::nullopt);
  ScopedEnv root("ULVQUIB_USER_RUNTIME_ROOT", dir / "run-user");
  const std::optional<std::string> shells[] = {std::nullopt, user, dir / "elsewhere", "relative"};
  for (const auto& xdg : shells) {
    SCOPED_TRACE(xdg.value_or("(unset)"));
    ScopedEnv shell("XDG_RUNTIME_DIR", xdg);
    std::string reason = "stale";
    EXPECT_EQ(platform::runtimeDir(reason), user + "/ULVQUIB");
    EXPECT_EQ(reason, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

  ASSERT_EQ(chmod(user.c_str(), 0755), 0);
  std::string reason;
  EXPECT_EQ(platform::runtimeDir(reason), "");
  EXPECT_EQ(reason, user + " is open to others (mode 0755)");
}

// Without a folder of the user under /run/user, every program meets in the
// private folder in the home's cache, whatever the shell says about
// XDG_CACHE_HOME, and never in /tmp, where another user could take the name
// first or give it back under running programs.
TEST(RuntimeDir, WithoutRunUserIsThePrivateFolderInTheHomesCacheWhateverTheShellSays) {
  TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  std::filesystem::create_directories(dir / "elsewhere");
  ScopedEnv over("ULVQUIB_RUNTIME_DIR", std::nullopt);
  ScopedEnv root("ULVQUIB_USER_RUNTIME_ROOT", dir / "no-run-user");
  ScopedEnv homeEnv("HOME", home);
  const std::optional<std::string> shells[] = {std::nullopt, home + "/.cache", dir / "elsewhere", "relative"};
  for (const auto& xdg : shells) {
    SCOPED_TRACE(xdg.value_or("(unset)"));
    ScopedEnv shell("XDG_CACHE_HOME", xdg);
    std::string why = "stale";
    EXPECT_EQ(platform::runtimeDir(why), home + "/.cache/ULVQUIB/run");
    EXPECT_EQ(why, "");
  }
  struct stat st {};
  ASSERT_EQ(stat((home + "/.cache/ULVQUIB/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

  ASSERT_EQ(chmod(home.c_str(), 0777), 0);
  std::string why;
  EXPECT_EQ(platform::runtimeDir(why), "");
  EXPECT_EQ(why.rfind(home + " is open to others", 0), 0u) << why;
}

// Every folder on the way to the runtime folder, redirected or the user's
// one under /run/user, is judged as those on the way to the temporary
// folder are: another user who could rename or replace one of them could
// swap in a folder with their own locks and channels.
TEST(RuntimeDir, IsRefusedWhenAnotherUserCouldChangeAFolderOnTheWay) {
  constexpr uid_t kOther = 65534;
  const bool root = geteuid() == 0;
  TempDir dir;
  const std::string sticky = dir / "sticky";  // as /tmp
  const std::string theirs = sticky + "/theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((sticky + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((sticky + "/open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((sticky + "/own").c_str(), 0700), 0);
  ASSERT_EQ(symlink((sticky + "/own").c_str(), (sticky + "/ownLink").c_str()), 0);
  ASSERT_EQ(symlink((sticky + "/own").c_str(), (sticky + "/theirLink").c_str()), 0);
  // The other user's folder holds a runtime folder of the user, as it would
  // after our program made it there.
  ASSERT_EQ(mkdir((theirs + "/rt").c_str(), 0700), 0);
  const std::string runUser = dir / "run-user";
  const std::string userFolder = runUser + "/" + std::to_string(geteuid());
  std::filesystem::create_directories(userFolder);
  ASSERT_EQ(chmod(userFolder.c_str(), 0700), 0);
  // Past the other user's folder or link, the way would lead to the user's
  // own folder under /run/user: only they could have changed it.
  for (const std::string& at : {theirs, sticky + "/own"})
    ASSERT_EQ(symlink(userFolder.c_str(), (at + "/" + std::to_string(geteuid())).c_str()), 0);
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(lchown((sticky + "/theirLink").c_str(), kOther, kOther), 0);
  }

  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  const struct {
    const char* what;
    std::optional<std::string> redirected, userRoot;
    std::string expected;
    bool needsRoot;
  } cases[] = {
      {"a folder open to others on the way", sticky + "/open/rt", std::nullopt, "", false},
      {"a sticky folder on the way", sticky + "/new", std::nullopt, sticky + "/new", false},
      {"the user's own link on the way", sticky + "/ownLink/rt", std::nullopt, sticky + "/own/rt", false},
      {"another user's folder on the way", theirs + "/rt", std::nullopt, "", true},
      {"another user's link on the way", sticky + "/theirLink/rt", std::nullopt, "", true},
      {"/run/user in another user's folder", std::nullopt, theirs, "", true},
      {"/run/user/<uid> through another user's link", std::nullopt, sticky + "/theirLink", "", true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    SCOPED_TRACE(c.what);
    ScopedEnv over("ULVQUIB_RUNTIME_DIR", c.redirected);
    ScopedEnv userRoot("ULVQUIB_USER_RUNTIME_ROOT", c.userRoot);
    EXPECT_EQ(platform::runtimeDir(), c.expected);
    EXPECT_EQ(platform::NamedMutex::createUser("root_Way") != nullptr, !c.expected.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(userFolder + "/ULVQUIB")) << "nothing made through the other user's folder";
  if (!root) GTEST_SKIP() << "the cases of another user need root to plant their folders and links";
}

TEST(Paths, ExecutableDirAndExistence) {
  const std::string exe = platform::executableDir();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(platform::pathExists(exe));
  TempDir dir;
  testenv::writeFile(dir / "f", "x");
  EXPECT_TRUE(platform::pathExists(dir / "f"));
  EXPECT_FALSE(platform::pathExists(dir / "missing"));
  EXPECT_FALSE(platform::pathExists(dir / "missing/below"));
  EXPECT_FALSE(platform::pathExists(dir / "f/below"));  // a file is no folder
}

TEST(User, NameIsTheEffectiveUsersLogin) {
  const std::string name = platform::userName();
  EXPECT_FALSE(name.empty());
  if (geteuid() == 0) {
    EXPECT_EQ(name, "root");
  }
}

TEST(WideText, RoundTripsAndRejectsMalformedUtf8) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  std::wstring wide;
  ASSERT_TRUE(platform::utf8ToWide(text, wide));
  EXPECT_EQ(wide, (std::wstring{L'a', 0xE9, 0x20AC, 0x1F600}));
  std::string back;
  ASSERT_TRUE(platform::wideToUtf8(wide, back));
  EXPECT_EQ(back, text);

  for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xE2\x82"}) {
    EXPECT_FALSE(platform::utf8ToWide(bad, wide)) << bad;
    EXPECT_TRUE(wide.empty());
  }
  EXPECT_EQ(platform::utf8ToWideReplacing("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_FALSE(platform::wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), back));
}

TEST(Bstr, CarriesItsLengthAndEmbeddedNuls) {
  const wchar_t text[] = {L'a', L'\0', L'b'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 3 * sizeof(wchar_t));
  EXPECT_EQ(b[3], L'\0');
  SysFreeString(b);

  BSTR zeros = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  EXPECT_EQ(zeros[0], L'\0');
  SysFreeString(zeros);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Bstr, HolderSharesOneStringBetweenCopies) {
  _bstr_t empty;
  EXPECT_EQ(empty.GetBSTR(), nullptr);
  EXPECT_EQ(empty.length(), 0u);
  _bstr_t a(L"hello");
  _bstr_t b = a;
  EXPECT_EQ(a.GetBSTR(), b.GetBSTR());
  EXPECT_EQ(b.length(), 5u);
  BSTR owned = a.copy();
  EXPECT_NE(owned, a.GetBSTR());
  _bstr_t adopted(owned, false);
  EXPECT_EQ(adopted.GetBSTR(), owned);
  EXPECT_STREQ(adopted, L"hello");
}

class NamedMutexTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv runtime{"ULVQUIB_RUNTIME_DIR", dir / "rt"};
};

TEST_F(NamedMutexTest, OpenFailsUntilCreatedAndMachineLockIsOpenToAll) {
  ScopedEnv lock("ULVQUIB_LOCK_DIR", dir.path());
  const std::string path = platform::machineMutexPath("Global\\ZKLog");
  EXPECT_EQ(path, dir / "ULVQUIB-mutex-Global_ZKLog");
  EXPECT_EQ(platform::NamedMutex::open(path), nullptr);
  auto created = platform::NamedMutex::create(path, 0666);
  ASSERT_NE(created, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_NE(platform::NamedMutex::open(path), nullptr);
}

// What lies in the runtime folder under one of our names is taken only when
// it is a regular file of the user: another user's lock (open to all, so
// that they can hold it), a link, a folder or a FIFO is no mutex and no event.
TEST_F(NamedMutexTest, OnlyARegularFileOfTheUserIsTakenForALockOrAnEvent) {
  const std::string mutexFile = platform::userMutexPath("root_Planted");
  const std::string eventFile = platform::eventPath("Planted");
  ASSERT_NE(platform::NamedMutex::createUser("root_Own"), nullptr);
  ASSERT_EQ(symlink(platform::userMutexPath("root_Own").c_str(), mutexFile.c_str()), 0);
  ASSERT_EQ(mkdir(eventFile.c_str(), 0700), 0);
  EXPECT_EQ(platform::NamedMutex::createUser("root_Planted"), nullptr) << "a link";
  EXPECT_EQ(platform::NamedEvent::create("Planted"), nullptr) << "a folder";
  ASSERT_EQ(unlink(mutexFile.c_str()), 0);
  ASSERT_EQ(rmdir(eventFile.c_str()), 0);

  // A FIFO of the user's own passes every test but the file's kind, and it
  // opens for reading and writing at once without a peer: no root needed.
  for (const std::string& file : {mutexFile, eventFile}) ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(platform::NamedMutex::createUser("root_Planted"), nullptr) << "a FIFO";
  EXPECT_EQ(platform::NamedEvent::create("Planted"), nullptr) << "a FIFO";
  EXPECT_EQ(platform::NamedEvent::open("Planted"), nullptr) << "a FIFO";
  for (const std::string& file : {mutexFile, eventFile}) ASSERT_EQ(unlink(file.c_str()), 0);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  for (const std::string& file : {mutexFile, eventFile}) {
    testenv::writeFile(file, std::string(8, '\0'));
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  }
  EXPECT_EQ(platform::NamedMutex::createUser("root_Planted"), nullptr);
  EXPECT_EQ(platform::NamedEvent::create("Planted"), nullptr);
  EXPECT_EQ(platform::NamedEvent::open("Planted"), nullptr);
}

TEST_F(NamedMutexTest, ThreadsExcludeEachOtherAndTheOwnerMayReenter) {
  auto m = platform::NamedMutex::create(platform::userMutexPath("root_Test"), 0600);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->wait(0), platform::WaitResult::Acquired);
  EXPECT_EQ(m->wait(0), platform::WaitResult::Acquired);  // re-entry counts
  platform::WaitResult other{};
  std::thread([&] { other = m->wait(20); }).join();
  EXPECT_EQ(other, platform::WaitResult::TimedOut);
  bool foreignRelease = true;
  std::thread([&] { foreignRelease = m->release(); }).join();
  EXPECT_FALSE(foreignRelease);
  EXPECT_TRUE(m->release());
  EXPECT_TRUE(m->release());
  EXPECT_FALSE(m->release());
  std::thread([&] {
    other = m->wait(0);
    m->release();
  }).join();
  EXPECT_EQ(other, platform::WaitResult::Acquired);
}

TEST_F(NamedMutexTest, HolderThatDiesLeavesItAbandonedOnce) {
  const std::string path = platform::userMutexPath("root_Abandon");
  ASSERT_NE(platform::NamedMutex::create(path, 0600), nullptr);
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = platform::NamedMutex::open(path);
    char ok = (m && m->wait(0) == platform::WaitResult::Acquired) ? 1 : 0;
    (void)!write(toParent[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  auto m = platform::NamedMutex::open(path);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wait(0), platform::WaitResult::TimedOut);
  EXPECT_EQ(m->wait(30), platform::WaitResult::TimedOut);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(m->wait(1000), platform::WaitResult::Abandoned);
  EXPECT_TRUE(m->release());
  EXPECT_EQ(m->wait(0), platform::WaitResult::Acquired);
  EXPECT_TRUE(m->release());
  close(toParent[0]);
  close(toParent[1]);
}

TEST_F(NamedMutexTest, ProbeSeesAnotherHolderWithoutTakingAndCleansUpAfterADeadOne) {
  const std::string path = platform::userMutexPath("root_Probe");
  auto m = platform::NamedMutex::create(path, 0600);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->probe(), platform::ProbeResult::Free);
  {
    testproc::Child holder([&] {
      auto held = platform::NamedMutex::open(path);
      if (!held || held->wait(0) != platform::WaitResult::Acquired) _exit(1);
      held.release();  // held until the process dies
    });
    ASSERT_TRUE(holder.waitReady());
    EXPECT_EQ(m->probe(), platform::ProbeResult::Held);
    EXPECT_EQ(m->probe(), platform::ProbeResult::Held);
  }  // killed while holding: the "held" byte stays behind
  EXPECT_EQ(testenv::readFile(path), std::string(1, '\1'));
  EXPECT_EQ(m->probe(), platform::ProbeResult::Abandoned);
  EXPECT_EQ(testenv::readFile(path), std::string(1, '\0'));
  EXPECT_EQ(m->probe(), platform::ProbeResult::Free);
  EXPECT_EQ(m->wait(0), platform::WaitResult::Acquired);  // the probes left it free
  EXPECT_TRUE(m->release());
}

namespace {

// Both ends of a connected loopback socket: its own address and its peer's.
struct Ends {
  sockaddr_storage own{}, peer{};
};

Ends endsOf(int fd) {
  Ends ends;
  socklen_t length = sizeof ends.own;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ends.own), &length);
  length = sizeof ends.peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length);
  return ends;
}

std::optional<uid_t> ownerOf(const Ends& ends) {
  return platform::tcpSocketOwner(reinterpret_cast<const sockaddr*>(&ends.own),
                                  reinterpret_cast<const sockaddr*>(&ends.peer));
}

int connectTo(bool ipv6, int port) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address;
  const socklen_t length = testenv::loopbackAddress(ipv6, port, address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace

// The server side of a connection asks who holds the client's end: the
// client's own address first, then the server's.
TEST(SocketOwner, TheKernelNamesTheUserWhoseProcessHoldsTheOtherEnd) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    const int listener = testenv::bindLoopbackSocket(ipv6, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const int port = testenv::boundPort(listener);

    const int client = connectTo(ipv6, port);
    ASSERT_GE(client, 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const Ends server = endsOf(accepted);
    const Ends clientEnds{server.peer, server.own};
    EXPECT_EQ(ownerOf(clientEnds), geteuid());
    EXPECT_EQ(ownerOf(server), geteuid());  // the accepted end is ours too

    Ends wrongPort = clientEnds;
    auto* port6 = reinterpret_cast<sockaddr_in6*>(&wrongPort.peer);
    auto* port4 = reinterpret_cast<sockaddr_in*>(&wrongPort.peer);
    if (ipv6)
      port6->sin6_port = htons(static_cast<uint16_t>(port == 65535 ? 1 : port + 1));
    else
      port4->sin_port = htons(static_cast<uint16_t>(port == 65535 ? 1 : port + 1));
    EXPECT_EQ(ownerOf(wrongPort), std::nullopt);

    // Once the client has closed, only a remnant that no process holds is left.
    close(client);
    EXPECT_TRUE(testproc::eventually([&] { return !ownerOf(clientEnds); }));

    // A client of another user.
    if (geteuid() == 0) {
      testproc::Child foreign([&] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        if (connectTo(ipv6, port) < 0) _exit(1);
      });
      ASSERT_TRUE(foreign.waitReady());
      const int foreignAccepted = accept(listener, nullptr, nullptr);
      ASSERT_GE(foreignAccepted, 0);
      const Ends foreignServer = endsOf(foreignAccepted);
      EXPECT_EQ(ownerOf({foreignServer.peer, foreignServer.own}), uid_t{65534});
      close(foreignAccepted);
    }
    close(accepted);
    close(listener);
  }
}

TEST(SocketOwner, AddressesOfOtherFamiliesAreNotLookedUp) {
  sockaddr_storage unixAddress{};
  unixAddress.ss_family = AF_UNIX;
  sockaddr_storage v4;
  testenv::loopbackAddress(false, 80, v4);
  const auto* unixEnd = reinterpret_cast<const sockaddr*>(&unixAddress);
  const auto* v4End = reinterpret_cast<const sockaddr*>(&v4);
  EXPECT_EQ(platform::tcpSocketOwner(unixEnd, v4End), std::nullopt);
  EXPECT_EQ(platform::tcpSocketOwner(v4End, unixEnd), std::nullopt);
  EXPECT_EQ(platform::tcpSocketOwner(nullptr, v4End), std::nullopt);
}
