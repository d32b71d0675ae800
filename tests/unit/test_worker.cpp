// The worker's helpers that need no other program: the command text, the
// file lists of the uninstall detection, the byte arrays of -KeyToByte, the
// Firefox profiles the root import finds and its edit of Firefox's policy
// file.
#include "TessivaneWorker.h"
#include "platform/firefox_policy.h"
#include "platform/trust_store.h"
#include "platform/wide.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Calls the worker's helpers inside the test process and compares their results with small tables
// or with folders made for the purpose. collectFiles gives wide full paths, which narrowSorted
// turns into sorted names below the root for comparison, while the raw lists go on to
// countLibraries. The policy merge works on text alone and the profile search on an invented home
// in a temporary folder, so neither needs a Firefox.
std::wstring wide(const std::string& text) { return platform::utf8ToWideReplacing(text); }

std::vector<std::string> narrowSorted(const std::vector<std::wstring>& list, const std::string& folder) {
  std::vector<std::string> names;
  for (const std::wstring& path : list) {
    std::string narrow;
    platform::wideToUtf8(path, narrow);
    // Drops the folder and the slash after it, so folder must come without a trailing slash:
    // "/t/a.so" below "/t" gives "a.so".
    names.push_back(narrow.substr(folder.size() + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testenv::writeFile(path, "x");
}

}  // namespace

TEST(WorkerCommandText, IsTheArgumentsJoinedWithSingleBlanks) {
  char program[] = "ULVQUIBTessivaneWorker", del[] = "-delete", path[] = "/tmp/a b/c.txt", empty[] = "";
  char* withPath[] = {program, del, path};
  // Nothing is quoted or escaped, so the blank inside the path looks just like the one between the
  // arguments.
  EXPECT_EQ(commandTextOf(3, withPath), "-delete /tmp/a b/c.txt");
  char* trailing[] = {program, del, empty};
  // An empty last argument still adds its blank, so this text differs from a plain "-delete".
  EXPECT_EQ(commandTextOf(3, trailing), "-delete ");
  EXPECT_EQ(commandTextOf(1, withPath), "");

  EXPECT_EQ(argumentTextOf("-delete /tmp/a b"), "/tmp/a b");
  EXPECT_EQ(argumentTextOf("-delete"), "");
  EXPECT_EQ(argumentTextOf(("-delete " + std::string(600, 'x')).c_str()).size(), 600u);  // whole, never cut
}

TEST(WorkerCollectFiles, ListsEveryFileOrOnlyMatchingFoldersAndCountsLibraries) {
  testenv::TempDir dir;
  const std::string root = dir / "install.so.d";  // where it lies must not count
  touch(root + "/a.so");
  touch(root + "/.hidden.so");
  touch(root + "/worker");
  touch(root + "/sub/b.so");
  touch(root + "/sub/deeper/c.txt");
  touch(root + "/lib.so/inner.so");  // a matching folder is entered
  fs::create_directories(dir / "elsewhere");
  touch(dir / "elsewhere/far.so");
  fs::create_directory_symlink(dir / "elsewhere", root + "/link");  // listed, not followed

  std::vector<std::wstring> total, main;
  ASSERT_TRUE(collectFiles(wide(root), L"*", total));
  EXPECT_EQ(narrowSorted(total, root),
            (std::vector<std::string>{".hidden.so", "a.so", "lib.so/inner.so", "link", "sub/b.so",
                                      "sub/deeper/c.txt", "worker"}));
  ASSERT_TRUE(collectFiles(wide(root), L"*.so", main));
  // The pattern also decides which folders are entered: sub does not match, so sub/b.so is
  // missing, while lib.so matches and is searched.
  EXPECT_EQ(narrowSorted(main, root), (std::vector<std::string>{".hidden.so", "a.so", "lib.so/inner.so"}));
  const LibraryCount all = countLibraries(total, wide(root));
  // The four are .hidden.so, a.so, lib.so/inner.so and sub/b.so; the first two lie at the top. The
  // entry "link" has no library name.
  EXPECT_EQ(all.total, 4u);
  EXPECT_EQ(all.top, 2u);  // lib.so/inner.so lies below the top
  EXPECT_EQ(countLibraries(main, wide(root)).total, 3u);
}

TEST(WorkerCollectFiles, OnlyALibrarysNameCountsAsALibrary) {
  // A name counts when something stands before ".so" and nothing follows it but groups of a dot
  // and digits, all in lower case. So libx.so.1.2.30 counts, while libx.so..1 has an empty group
  // and libx.so.1a a letter. libx.so.1.so counts through its last ".so".
  const struct {
    const char* name;
    bool library;
  } cases[] = {
      {"a.so", true},          {".hidden.so", true},     {"libx.so.1", true},       {"libx.so.1.2.30", true},
      {"libx.so.1.so", true},  {"install.something", false}, {"notes.so.txt", false}, {"libx.so.", false},
      {"libx.so.1.", false},   {"libx.so..1", false},    {"libx.so.1a", false},     {"UPPER.SO", false},
      {".so", false},          {"so", false},            {"x.sox", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLibraryName(wide(c.name)), c.library) << c.name;
  // A folder's name never makes a file in it a library.
  const LibraryCount count = countLibraries({L"/i/lib.so.d/readme", L"/i/com/install.something", L"/i/x.so.2"}, L"/i");
  // This is x.so.2: readme merely lies in a folder with such a name, and in install.something more
  // letters follow ".so".
  EXPECT_EQ(count.total, 1u);
  EXPECT_EQ(count.top, 1u);
}

TEST(WorkerCollectFiles, FailsWithoutAMatchOrAReadableFolder) {
  testenv::TempDir dir;
  touch(dir / "only/readme.txt");
  // Starts with an entry, so the empty list at the end shows that old content is cleared.
  std::vector<std::wstring> list{L"stale"};
  // The folder holds a file and still fails, because no name in it matches *.so.
  EXPECT_FALSE(collectFiles(wide(dir / "only"), L"*.so", list));
  EXPECT_FALSE(collectFiles(wide(dir / "missing"), L"*", list));
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(collectFiles(wide(dir / "empty"), L"*", list));  // "." and ".." match
  EXPECT_TRUE(list.empty());
}

TEST(WorkerKeyToByte, WritesEachByteInHexWithTheArrayNameFromTheFileName) {
  // The array name depends on capital RSA in the file name, so key_rsa.pem gives ECKey. Bytes are
  // read as unsigned and written without a leading zero: 0xE9 stays 0xE9 and a newline becomes
  // 0xA. No bytes give no text at all, not an empty array.
  struct Case {
    const char* fileName;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"key_RSA.pem", "AB", "byte RSAKey[] = { 0x41, 0x42};"},
      {"key.pem", "AB", "byte ECKey[] = { 0x41, 0x42};"},
      {"key_rsa.pem", "A", "byte ECKey[] = { 0x41};"},
      {"k.pem", "\xE9\n", "byte ECKey[] = { 0xE9, 0xA};"},
      {"k.pem", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(byteArrayText(c.fileName, c.bytes), c.text) << c.fileName;
}

TEST(WorkerKeyToByte, AppendsToCertHeaderInTheCurrentFolder) {
  testenv::TempDir dir;
  // The helper writes Cert.h to the current folder, so the whole process has to move there and
  // back.
  const std::string before = fs::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_TRUE(appendCertHeader("byte A[] = { 0x1};"));
  EXPECT_TRUE(appendCertHeader("byte B[] = { 0x2};"));
  EXPECT_FALSE(appendCertHeader(nullptr));
  // The checks since the first chdir are EXPECTs, which do not leave the test, so this line is
  // reached even when one fails. Later tests would otherwise start in a removed folder.
  ASSERT_EQ(chdir(before.c_str()), 0);
  // The second text follows the first without a line break, and the null call added nothing.
  EXPECT_EQ(testenv::readFile(dir / "Cert.h"), "byte A[] = { 0x1};byte B[] = { 0x2};");
}

TEST(FirefoxPolicy, AddsToTheInstallListAndKeepsEverythingElse) {
  // Tells the merge which listed entries come from an earlier import and are to be dropped. The
  // paths in add lack "/old-", so it does not hit them.
  const auto ours = [](const std::string& path) { return path.find("/old-") != std::string::npos; };
  const std::vector<std::string> add{"/a/new-1.crt", "/a/new \"2\".crt"};
  const std::string list = R"(["/a/new-1.crt", "/a/new \"2\".crt"])";
  // Text outside the list must come back unchanged, with missing objects put in front of existing
  // members. In the administrator's case /a/old-1.crt is dropped, the number 7 stays, /a/new-1.crt
  // is already there, and so only the path with the quotes is added, escaped, at the end.
  const struct {
    const char* what;
    std::string text;
    std::string merged;  // "" when it is refused
  } cases[] = {
      {"no file", "", R"({"policies": {"Certificates": {"Install": )" + list + "}}}"},
      {"empty object", " {}\n", R"( {"policies": {"Certificates": {"Install": )" + list + "}}}\n"},
      {"other policies",
       R"({"policies": {"DisableTelemetry": true}, "x": 1})",
       R"({"policies": {"Certificates": {"Install": )" + list + R"(},"DisableTelemetry": true}, "x": 1})"},
      {"other certificate settings",
       R"({"policies": {"Certificates": {"ImportEnterpriseRoots": true}}})",
       R"({"policies": {"Certificates": {"Install": )" + list + R"(,"ImportEnterpriseRoots": true}}})"},
      {"the administrator's entries, an old one of ours, one already there",
       R"({"policies": {"Certificates": {"Install": ["/etc/corp.pem", "/a/old-1.crt", 7, "/a/new-1.crt"]}}})",
       R"({"policies": {"Certificates": {"Install": ["/etc/corp.pem", 7, "/a/new-1.crt", "/a/new \"2\".crt"]}}})"},
      {"an entry of ours listed twice, once escaped: kept once, where it first was",
       R"({"policies":{"Certificates":{"Install":["\/a\/new-1.crt","/etc/corp.pem","/a/new-1.crt"]}}})",
       R"({"policies":{"Certificates":{"Install":["\/a\/new-1.crt", "/etc/corp.pem", "/a/new \"2\".crt"]}}})"},
      {"escaped entries read as the paths they are",
       R"({"policies":{"Certificates":{"Install":["\/a\/new-1.crt","\/a\/old-2.crt"]}}})",
       R"({"policies":{"Certificates":{"Install":["\/a\/new-1.crt", "/a/new \"2\".crt"]}}})"},
      {"not JSON", "{\"policies\": ", ""},
      {"not an object", "[1, 2]", ""},
      {"two objects", "{} {}", ""},
      {"policies of another kind", R"({"policies": []})", ""},
      {"Certificates of another kind", R"({"policies": {"Certificates": "all"}})", ""},
      {"Install of another kind", R"({"policies": {"Certificates": {"Install": "/a.crt"}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A known value, which shows that a refused merge leaves the output as it was.
    std::string merged = "untouched";
    // An empty expected text marks a refusal, so the call must return false there and true for the
    // other rows.
    EXPECT_EQ(platform::mergeCertificateInstalls(c.text, add, ours, merged), !c.merged.empty());
    EXPECT_EQ(merged, c.merged.empty() ? "untouched" : c.merged);
  }
  // Dropping alone leaves an existing list without the old entries.
  std::string merged;
  ASSERT_TRUE(platform::mergeCertificateInstalls(R"({"policies":{"Certificates":{"Install":["/a/old-1.crt"]}}})", {},
                                                 ours, merged));
  // The emptied list stays as [] and is not removed with its last entry.
  EXPECT_EQ(merged, R"({"policies":{"Certificates":{"Install":[]}}})");
}

TEST(TrustStoreProfiles, AreThoseProfilesIniListsAndFoldersWithADatabase) {
  testenv::TempDir home;
  // Unset, so that the search uses .config below the given home, where the newer folder is made
  // further down.
  testenv::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  const std::string firefox = home / ".mozilla/firefox";
  fs::create_directories(firefox + "/abc.default");
  fs::create_directories(firefox + "/with-db");
  // This folder is not in profiles.ini and is found by its database alone. abc.default is the
  // reverse, and no-db has neither, so it must not appear.
  touch(firefox + "/with-db/cert9.db");
  fs::create_directories(firefox + "/no-db");
  fs::create_directories(home / "outside");
  // Covers a line ending in CR LF, an absolute path marked IsRelative=0, and a section without
  // IsRelative whose folder does not exist and is left out.
  testenv::writeFile(firefox + "/profiles.ini",
                     "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\r\n"
                     "Path=abc.default\n\n[Profile1]\nName=far\nIsRelative=0\nPath=" +
                         (home / "outside") + "\n[Profile2]\nName=gone\nPath=missing\n");
  // The folders of newer Firefox releases and of the snap, each with a profiles.ini of its own.
  const std::string xdg = home / ".config/mozilla/firefox";
  fs::create_directories(xdg + "/x.default-esr");
  testenv::writeFile(xdg + "/profiles.ini", "[Profile0]\nName=x\nIsRelative=1\nPath=x.default-esr\n");
  const std::string snap = home / "snap/firefox/common/.mozilla/firefox";
  touch(snap + "/s.default/cert9.db");
  // The same profile listed from two places counts once.
  testenv::writeFile(snap + "/profiles.ini", "[Profile0]\nName=y\nIsRelative=0\nPath=" + xdg + "/x.default-esr\n");
  std::vector<std::string> profiles = platform::firefoxProfiles(home.path());
  std::sort(profiles.begin(), profiles.end());
  // Expected as resolved paths, so the comparison still holds where the temporary folder is itself
  // reached through a link.
  std::vector<std::string> expected{fs::weakly_canonical(firefox + "/abc.default"),
                                    fs::weakly_canonical(firefox + "/with-db"),
                                    fs::weakly_canonical(home / "outside"),
                                    fs::weakly_canonical(xdg + "/x.default-esr"),
                                    fs::weakly_canonical(snap + "/s.default")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(profiles, expected);
  // A home that does not exist gives an empty list.
  EXPECT_TRUE(platform::firefoxProfiles(home / "nobody").empty());
}
