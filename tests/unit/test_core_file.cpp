// The file members' rule, as pages meet it: which paths are read or written,
// judged after links, and what the writes leave behind.
#include "CoreFile.h"
#include "XmlSignature.h"
#include "platform/paths.h"
#include "support/FolderSwapper.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using cryptcore::FileUse;

class CoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"docs", "appdata/ULVQUIBTessivane/tls", ".hidden", "docs/.private", "elsewhere"})
      fs::create_directories(dir / folder);
    // Closed whatever the umask: the rule keeps out of a data folder it admits.
    for (const char* folder : {"appdata", "appdata/ULVQUIBTessivane"})
      fs::permissions(dir / folder, fs::perms::owner_all);
    testenv::writeFile(dir / "docs/plain.txt", "plain");
    testenv::writeFile(dir / "appdata/ULVQUIBTessivane/tls/server.key", "key");
    testenv::writeFile(dir / ".hidden/x", "hidden");
    testenv::writeFile(dir / "docs/.private/x", "hidden");
    testenv::writeFile(dir / "docs/.dotfile", "hidden");
    fs::create_symlink(dir / "appdata/ULVQUIBTessivane/tls/server.key", dir / "docs/key-link");
    fs::create_symlink(dir / ".hidden/x", dir / "docs/hidden-link");
    fs::create_symlink(dir / "docs/plain.txt", dir / "elsewhere/plain-link");
    fs::create_symlink(dir / "docs/missing", dir / "docs/dangling");
    fs::create_symlink(dir / "appdata/ULVQUIBTessivane", dir / "data-link");
  }
  int32_t admit(const std::string& path, FileUse use) {
    std::string resolved;
    return cryptcore::admitUserFile(path, use, resolved);
  }

  testenv::TempDir dir;
  testenv::ScopedEnv appData{"ULVQUIB_APPDATA_DIR", dir / "appdata"};
  testenv::ScopedEnv home{"HOME", dir.path()};
};

TEST_F(CoreFileTest, OnlyTheUsersPlainFilesAreReadOrWritten) {
  const struct {
    std::string path;
    int32_t read;
    int32_t write;
  } cases[] = {
      {"docs/plain.txt", cryptcore::kOk, cryptcore::kOk},
      {"elsewhere/plain-link", cryptcore::kOk, cryptcore::kOk},
      {"docs/new.txt", cryptcore::kErrFile, cryptcore::kOk},
      {"docs/./new.txt", cryptcore::kErrFile, cryptcore::kOk},
      {"docs/no-folder/new.txt", cryptcore::kErrFile, cryptcore::kErrFile},
      {"docs", cryptcore::kErrFile, cryptcore::kErrFile},
      // The product data folder, directly, through "..", through links.
      {"appdata/ULVQUIBTessivane/tls/server.key", cryptcore::kErrFile, cryptcore::kErrFile},
      {"docs/../appdata/ULVQUIBTessivane/tls/server.key", cryptcore::kErrFile, cryptcore::kErrFile},
      {"docs/key-link", cryptcore::kErrFile, cryptcore::kErrFile},
      {"data-link/tls/server.key", cryptcore::kErrFile, cryptcore::kErrFile},
      {"appdata/ULVQUIBTessivane/new.txt", cryptcore::kErrFile, cryptcore::kErrFile},
      {"data-link/new.txt", cryptcore::kErrFile, cryptcore::kErrFile},
      // Hidden files and folders, named or reached through links and "..".
      {".hidden/x", cryptcore::kErrFile, cryptcore::kErrFile},
      {"docs/.private/x", cryptcore::kErrFile, cryptcore::kErrFile},
      {"docs/.dotfile", cryptcore::kErrFile, cryptcore::kErrFile},
      {"docs/hidden-link", cryptcore::kErrFile, cryptcore::kErrFile},
      {".hidden/../docs/plain.txt", cryptcore::kErrFile, cryptcore::kErrFile},
      {".hidden/new.txt", cryptcore::kErrFile, cryptcore::kErrFile},
      {"docs/.new.txt", cryptcore::kErrFile, cryptcore::kErrFile},
      // A link to nothing is no file to read, nor one to write through.
      {"docs/dangling", cryptcore::kErrFile, cryptcore::kErrFile},
      {"", cryptcore::kErrFile, cryptcore::kErrFile},
  };
  for (const auto& c : cases) {
    const std::string path = c.path.empty() ? "" : dir / c.path;
    EXPECT_EQ(admit(path, FileUse::Read), c.read) << c.path;
    EXPECT_EQ(admit(path, FileUse::Write), c.write) << c.path;
  }
  // Another user's file: root's when the suite runs unprivileged, nobody's
  // when it runs as root.
  std::string foreign = "/etc/passwd";
  if (geteuid() == 0) {
    foreign = dir / "docs/nobodys.txt";
    testenv::writeFile(foreign, "not yours");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(admit(foreign, FileUse::Read), cryptcore::kErrFile);
  EXPECT_EQ(admit(foreign, FileUse::Write), cryptcore::kErrFile);
}

// The first of the paths that exists: kernel files differ between machines.
std::string firstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (fs::exists(path)) return path;
  return "";
}

// The kernel's files pass for regular files of the user (proc shows the
// user's processes as the user's files), and for root so does every system
// file: neither is a document a page may name.
TEST_F(CoreFileTest, KernelFilesAndForRootFilesOutsideTheHomeFolderAreRefused) {
  const bool root = geteuid() == 0;
  testenv::TempDir outside;
  testenv::writeFile(outside / "doc.txt", "not in the home folder");
  fs::create_symlink("/proc/self/environ", dir / "docs/environ-link");
  fs::create_symlink(outside / "doc.txt", dir / "docs/outside-link");
  const int32_t outsideCode = root ? cryptcore::kErrFile : cryptcore::kOk;
  const struct {
    std::string path;
    int32_t read;
    int32_t write;
    bool kernel;
  } cases[] = {
      {"/proc/self/environ", cryptcore::kErrFile, cryptcore::kErrFile, true},
      {"/proc/self/maps", cryptcore::kErrFile, cryptcore::kErrFile, true},
      {"/proc/" + std::to_string(getppid()) + "/environ", cryptcore::kErrFile, cryptcore::kErrFile, true},
      {"/proc/self/new.txt", cryptcore::kErrFile, cryptcore::kErrFile, true},
      {dir / "docs/environ-link", cryptcore::kErrFile, cryptcore::kErrFile, true},
      {firstExisting({"/sys/kernel/address_bits", "/sys/kernel/uevent_seqnum"}), cryptcore::kErrFile,
       cryptcore::kErrFile, true},
      {firstExisting({"/sys/fs/cgroup/cgroup.controllers", "/sys/fs/cgroup/cpu/cgroup.procs"}),
       cryptcore::kErrFile, cryptcore::kErrFile, true},
      {"/etc/shadow", cryptcore::kErrFile, cryptcore::kErrFile, false},
      {outside / "doc.txt", outsideCode, outsideCode, false},
      {outside / "new.txt", cryptcore::kErrFile, outsideCode, false},
      {dir / "docs/outside-link", outsideCode, outsideCode, false},
  };
  for (const auto& c : cases) {
    if (c.path.empty()) continue;
    // A home folder that holds the kernel file, so that root reaches the
    // file-system judgement rather than the home-folder rule.
    const std::string kernelHome = fs::weakly_canonical(c.path).parent_path();
    testenv::ScopedEnv home("HOME", c.kernel ? kernelHome : dir.path());
    EXPECT_EQ(admit(c.path, FileUse::Read), c.read) << c.path;
    EXPECT_EQ(admit(c.path, FileUse::Write), c.write) << c.path;
  }
  std::string content;
  {
    testenv::ScopedEnv procHome("HOME", "/proc/self");
    EXPECT_EQ(cryptcore::readWholeFile("/proc/self/environ", 1 << 20, content), cryptcore::kErrFile);
    EXPECT_EQ(content, "");
  }
  ASSERT_EQ(cryptcore::readWholeFile(dir / "docs/plain.txt", 1 << 20, content), cryptcore::kOk);
  EXPECT_EQ(content, "plain");

  // A home folder that is the root of the tree would take in every file.
  testenv::ScopedEnv wholeTree("HOME", "/");
  EXPECT_EQ(admit(dir / "docs/plain.txt", FileUse::Read), outsideCode);
}

TEST_F(CoreFileTest, WritesReplaceThroughLinksWithFilesOnlyTheUserReads) {
  ASSERT_EQ(chmod((dir / "docs/plain.txt").c_str(), 0644), 0);
  ASSERT_EQ(cryptcore::writeWholeFile(dir / "elsewhere/plain-link", "new", 3), cryptcore::kOk);
  EXPECT_TRUE(fs::is_symlink(dir / "elsewhere/plain-link"));
  EXPECT_EQ(testenv::readFile(dir / "docs/plain.txt"), "new");
  EXPECT_EQ(fs::status(dir / "docs/plain.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(cryptcore::writeWholeFile(dir / "docs/key-link", "x", 1), cryptcore::kErrFile);
  EXPECT_EQ(testenv::readFile(dir / "appdata/ULVQUIBTessivane/tls/server.key"), "key");
  EXPECT_EQ(cryptcore::writeXmlFile(dir / ".hidden/out.xml", "<a/>"), cryptcore::kErrFile);
  EXPECT_FALSE(fs::exists(dir / ".hidden/out.xml"));
  std::string content;
  EXPECT_EQ(cryptcore::readXmlFile(dir / ".hidden/x", content), cryptcore::kErrFile);
  EXPECT_EQ(content, "");
}

// Another user owns a folder on the path of the user's files and swaps a
// folder in it for a link to the user's hidden folder, and back, while the
// files there are read and written: each read gives the file that was
// admitted or nothing, each write lands in the admitted folder or nowhere,
// and no temporary file is left behind anywhere.
TEST_F(CoreFileTest, ASwappedFolderNeverRedirectsAReadOrAWrite) {
  testenv::FolderSwapper swapper(dir / "shared", "docs", dir / ".hidden");
  const std::string docs = swapper.folderPath();
  testenv::writeFile(docs + "/x", "admitted");
  ASSERT_TRUE(swapper.start());
  int read = 0, leaked = 0, written = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string content;
    if (cryptcore::readWholeFile(docs + "/x", 1 << 10, content) == cryptcore::kOk) ++(content == "admitted" ? read : leaked);
    written += cryptcore::writeWholeFile(docs + "/x", "admitted", 8) == cryptcore::kOk;
    written += cryptcore::writeWholeFile(docs + "/new.txt", "new", 3) == cryptcore::kOk;
  }
  swapper.stop();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(read, 0);
  EXPECT_GT(written, 0);
  EXPECT_EQ(testenv::listFiles(dir / ".hidden"), std::vector<std::string>{"x"});
  EXPECT_EQ(testenv::readFile(dir / ".hidden/x"), "hidden");
  const std::vector<std::string> inDocs = testenv::listFiles(docs);
  EXPECT_TRUE(inDocs == std::vector<std::string>({"new.txt", "x"}) || inDocs == std::vector<std::string>{"x"})
      << ::testing::PrintToString(inDocs);
}

// A product data folder that the platform layer refuses, made so by
// `refuse` from the folders `way` and `data` (the application-data folder
// in it, which holds the product's folder with the server's TLS key).
struct RefusedState {
  const char* what;
  std::function<void(const std::string& way, const std::string& data)> refuse;
};

constexpr uid_t kOtherUser = 65534;
constexpr const char* kServerKey = "-----BEGIN PRIVATE KEY-----\nthe server's key\n";

// Each file below `folder` with its content, each folder and link by name.
std::vector<std::string> everythingIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().string();
    found.push_back(entry.is_regular_file() && !entry.is_symlink() ? path + ": " + testenv::readFile(path) : path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// While the data folder is refused, its place is unknown and no path can be
// kept out of it: every member refuses every path, the service's key and
// the user's own document alike, and reads or writes nothing.
void expectEveryFileMemberRefuses(const RefusedState& state) {
  SCOPED_TRACE(state.what);
  testenv::TempDir dir;
  const std::string way = dir / "way", data = way + "/data", key = data + "/ULVQUIBTessivane/tls/server-ec.key";
  const std::string docs = dir / "docs", document = docs + "/plain.txt";
  fs::create_directories(data + "/ULVQUIBTessivane/tls");
  fs::create_directories(docs);
  for (const std::string& folder : {way, data, data + "/ULVQUIBTessivane"})
    fs::permissions(folder, fs::perms::owner_all);
  testenv::writeFile(key, kServerKey);
  testenv::writeFile(document, "plain");
  testenv::ScopedEnv appData("ULVQUIB_APPDATA_DIR", data);
  testenv::ScopedEnv home("HOME", dir.path());
  std::string why, content;
  ASSERT_EQ(platform::appDataDir(why), data) << why;
  ASSERT_EQ(cryptcore::readWholeFile(document, 1 << 10, content), cryptcore::kOk) << "admitted before the refusal";

  state.refuse(way, data);
  ASSERT_EQ(platform::appDataDir(why), "");
  const std::vector<std::string> before = everythingIn(dir.path());
  for (const std::string& path : {key, document, docs + "/new.txt", data + "/ULVQUIBTessivane/new.txt"}) {
    SCOPED_TRACE(path);
    std::string resolved = "unset";
    EXPECT_EQ(cryptcore::admitUserFile(path, FileUse::Read, resolved), cryptcore::kErrFile);
    EXPECT_EQ(cryptcore::admitUserFile(path, FileUse::Write, resolved), cryptcore::kErrFile);
    EXPECT_EQ(resolved, "");
    size_t handed = 0;
    EXPECT_EQ(cryptcore::readFileChunks(path, [&](const char*, size_t size) { return (handed += size) > 0; }),
              cryptcore::kErrFile);
    EXPECT_EQ(handed, 0u);
    content = "unset";
    EXPECT_EQ(cryptcore::readWholeFile(path, 1 << 10, content), cryptcore::kErrFile);
    EXPECT_EQ(content, "");
    EXPECT_EQ(cryptcore::writeWholeFile(path, "written", 7), cryptcore::kErrFile);
  }
  EXPECT_EQ(everythingIn(dir.path()), before);
  EXPECT_EQ(testenv::readFile(document), "plain");
}

void chmodOrFail(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }
void chownOrFail(const std::string& path, uid_t user, gid_t group) {
  ASSERT_EQ(lchown(path.c_str(), user, group), 0) << path;
}

TEST(RefusedDataFolder, EveryFileMemberRefusesEveryPathWhenOthersCanWriteOnTheWay) {
  const RefusedState states[] = {
      {"the data folder is open to everyone (0777)", [](const std::string&, const std::string& data) {
         chmodOrFail(data, 0777);
       }},
      {"a folder on its way is writable by others and not sticky (0757)",
       [](const std::string& way, const std::string&) { chmodOrFail(way, 0757); }},
  };
  for (const RefusedState& state : states) expectEveryFileMemberRefuses(state);
}

// Only root can hand a folder or a link to another user.
TEST(RefusedDataFolder, EveryFileMemberRefusesEveryPathWhenAnotherUserHoldsAFolderOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const RefusedState states[] = {
      // nogroup is the primary group of the account nobody: not the user's alone.
      {"a folder on its way is writable by a group that another account has as its own (0775, nogroup)",
       [](const std::string& way, const std::string&) {
         chownOrFail(way, geteuid(), kOtherUser);
         chmodOrFail(way, 0775);
       }},
      {"the data folder belongs to another user", [](const std::string&, const std::string& data) {
         chownOrFail(data, kOtherUser, kOtherUser);
       }},
      {"the data folder is a link of another user", [](const std::string& way, const std::string& data) {
         fs::rename(data, way + "/real");
         fs::create_symlink("real", data);
         chownOrFail(data, kOtherUser, kOtherUser);
       }},
      {"the data folder was removed and made again by another user", [](const std::string&, const std::string& data) {
         fs::remove_all(data);
         fs::create_directories(data + "/ULVQUIBTessivane/tls");
         for (const std::string& folder : {data, data + "/ULVQUIBTessivane", data + "/ULVQUIBTessivane/tls"})
           chownOrFail(folder, kOtherUser, kOtherUser);
       }},
  };
  for (const RefusedState& state : states) expectEveryFileMemberRefuses(state);
}

}  // namespace
