// The file members' rule, as pages meet it: which paths are read or written,
// judged after links, and what the writes leave behind.
#include "CoreFile.h"
#include "XmlSignature.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using cryptcore::FileUse;

class CoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"docs", "appdata/ULVQUIBTessivane/tls", ".hidden", "docs/.private", "elsewhere"})
      fs::create_directories(dir / folder);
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

}  // namespace
