#pragma once
// Folders that the system's programs use, resolved anew on every call so that
// tests can redirect each one through its environment variable.
//
//   folder                       default                                   override
//   common application data      $XDG_DATA_HOME, else ~/.local/share;      ULVQUIB_APPDATA_DIR
//                                empty when another user could change it,
//                                a folder on its way, or the product's
//                                folder ULVQUIBTessivane in it (made 0700,
//                                the user's own, closed to others)
//   user's temporary folder      $TMPDIR when only the user can write it,  ULVQUIB_TEMP_DIR
//                                else $XDG_CACHE_HOME/ULVQUIB/tmp (default
//                                ~/.cache/ULVQUIB/tmp, made 0700); empty
//                                when another user could change it or a
//                                folder on its way; ends in "/"
//   system ("Windows") folder    /etc                                      ULVQUIB_SYSTEM_DIR
//   home folder                  $HOME                                     HOME
//   dump folder                  /tmp                                      ULVQUIB_DUMP_DIR
//   desktop                      XDG desktop folder, else ~/Desktop        ULVQUIB_DESKTOP_DIR
//   runtime (named objects)      /run/user/<uid>/ULVQUIB while             ULVQUIB_RUNTIME_DIR
//                                /run/user/<uid> exists (empty unless it   (/run/user: ULVQUIB_
//                                is the user's own private folder), else   USER_RUNTIME_ROOT,
//                                $HOME/.cache/ULVQUIB/run (made 0700);     for tests only)
//                                never /tmp, where another user could
//                                take the name or give it back under
//                                running programs and split them; never
//                                $XDG_RUNTIME_DIR or $XDG_CACHE_HOME,
//                                which differ between the user's shells;
//                                every folder on the way on the terms of
//                                the temporary folder
//   machine-wide lock folder     /tmp                                      ULVQUIB_LOCK_DIR
//
// Folders are returned without a trailing "/", except the temporary folder.
// A folder on the way to $TMPDIR, to a folder in the cache, to the runtime
// folder or to the product's data folder is taken only when no one but the
// user or root can change it: it is theirs, no one else can write it unless
// it is sticky (as /tmp), and a link on the way is theirs. A group write bit
// counts as no one else's when the owner is the group's only member (the
// private group that umask 0002 desktops give each user): no other account
// has its gid, as primary group or through any group entry of that gid, and
// no ACL entry lets a named user or group write (with an ACL, the group bits
// are its mask). A refusal names every refused folder on the way, with the
// chmod that fixes the write bits, through sudo for a folder that is not the
// user's own.
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace platform {

// The accounts in a group, as the user database has them.
struct GroupMembers {
  std::vector<uid_t> primaryOf;  // accounts that have it as their primary group
  std::vector<uid_t> listed;     // its member lists; a name without an account as (uid_t)-1
};
// The members of a group: those of every group entry with its gid, as a
// second entry can share the gid of the first; nothing when there is no
// such group or the user database cannot be read to its end.
using GroupLookup = std::function<std::optional<GroupMembers>(gid_t)>;
std::optional<GroupMembers> groupMembersOf(gid_t group);

// True when the owner is the group's one and only member. A group with no
// member at all is not private: such groups serve setgid programs.
bool isOwnersPrivateGroup(const GroupMembers& group, uid_t owner);

// An entry of an access ACL that the mode bits do not show: the owning
// group's own entry (with an ACL, the group bits are its mask) and the
// entries that name a user or a group.
struct AclEntry {
  enum class Kind { OwningGroup, NamedUser, NamedGroup };
  Kind kind;
  id_t id;  // the named user or group; unused for the owning group
  bool writes;
};
// The access ACL of what `path` names, through a link as stat does (the
// walk judges a folder only after lstat has shown it is no link, in a folder
// that it has judged); no entry where the file system has no ACLs; nothing
// when it cannot be read.
using AclLookup = std::function<std::optional<std::vector<AclEntry>>(const std::string& path)>;
std::optional<std::vector<AclEntry>> accessAclOf(const std::string& path);

// Where the rule reads what a folder's mode bits leave open; tables in tests.
struct RuleLookups {
  GroupLookup groups = groupMembersOf;
  AclLookup acl = accessAclOf;
};

// Whether anyone but the owner can write what `st` describes at `path`: a
// write bit for others, an ACL entry that lets a named user or group write,
// or a write bit for a group that is not the owner's alone. An ACL that
// cannot be read counts as letting others write. The sticky bit is not
// looked at.
bool othersCanWrite(const std::string& path, const struct stat& st, const RuleLookups& lookups = {});

// The one rule for every folder on the way to one of ours (see above).
enum class FolderVerdict { Trusted, NoFolder, AnotherOwner, OpenToOthers };
FolderVerdict judgeFolderOnTheWay(const std::string& path, const struct stat& st, const RuleLookups& lookups = {});

// The servers load code from the product's data folder: a folder that
// another user could swap would let that user choose it. Empty, with `why`
// set ("/tmp/x belongs to user 65534"), when the folder is refused; the
// override is judged the same way.
std::string appDataDir(std::string& why);
std::string appDataDir();

// What was judged is what is used: the product's data folder
// (<application data>/ULVQUIBTessivane) as the walk accepts it now, made
// 0700 when missing, opened without following a link and checked to be the
// folder the walk ended in. Everything in it is then reached through this
// descriptor, never by its name. -1, with `why` set, when it is refused. The
// caller closes it.
int openDataFolder(std::string& why);

// Whether the way to the data folder, judged again now, still leads to the
// folder held at `folderFd` (same device and inode) and that folder is the
// user's own; `why` says why not. Asked before each use of a held folder:
// a later chmod, a change of group, or a folder renamed or swapped on the
// way makes it false.
bool dataFolderStillHeld(int folderFd, std::string& why);
std::string tempDir();
// tempDir(), with `why` set when there is none ("/home is open to others,
// /home/u/.cache is open to others; fix with: chmod go-w /home/u/.cache;
// sudo chmod go-w /home").
std::string tempDir(std::string& why);
std::string systemDir();
std::string homeDir();
std::string dumpDir();
std::string desktopDir();
std::string machineLockDir();

// The per-user folder of named objects (mutexes, events, channels): one for
// all the user's programs, whatever their environment says or another user
// does. Created with mode 0700 when missing. A folder that cannot be
// created, that belongs to another user or is open to others, or that lies
// on a path another user could change, gives empty; so does a
// /run/user/<uid> that is not the user's private folder. The folder in the
// cache is found through the home folder alone, so that programs started
// from any shell of the user meet; its length does not matter to the
// channels, which reach their sockets through the folder's descriptor.
std::string runtimeDir();

// runtimeDir(), with `why` set to why there is none ("/tmp/x belongs to user
// 1001"); empty when there is one: one choice gives both.
std::string runtimeDir(std::string& why);

// The runtime folder opened (O_PATH) and checked again through the
// descriptor; -1 when there is none. Named objects are opened relative to it,
// so that nothing renamed on the way after the check moves them elsewhere.
// The caller closes it.
int openRuntimeDir();

// Opens `name` in the folder open at `folderFd` with open's `flags` and
// `mode`, never through a link and never waiting on a FIFO, and keeps it
// only when it is a regular file of the user: another user's file is never
// taken for one of ours. -1 otherwise (errno EPERM for a file that is not
// ours). O_TRUNC would empty a file before it is judged: truncate the
// descriptor returned instead.
int openOwnFileAt(int folderFd, const std::string& name, int flags, mode_t mode);

// The folder `name` in the folder open at `folderFd`, made 0700 first when
// `make` is set and it is missing, opened without following a link and kept
// only when it is the user's own. -1 otherwise (errno EPERM for a folder
// that is not ours).
int openOwnFolderAt(int folderFd, const std::string& name, bool make);

// Folder of the running executable, without a trailing "/"; empty on failure.
std::string executableDir();

// True when something exists at the path, and also when the check fails for a
// reason other than "no such file" (such as access denied).
bool pathExists(const std::string& path);

}  // namespace platform
