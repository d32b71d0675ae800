// The platform's command lines, netstat lines of the kernel's socket tables
// and the file operations that replace shell commands.
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

using testenv::TempDir;

// Pins the splitting rules: blanks and tabs end a word except inside double quotes, and the quotes
// themselves are dropped.
TEST(CommandLine, BlanksSeparateAndQuotesGroup) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(platform::splitCommandLine("ULVQUIBTessivaneWorker.exe -start"),
            (Words{"ULVQUIBTessivaneWorker.exe", "-start"}));
  // Blanks at either end and runs of blanks between words add no empty words, and the quoted path
  // keeps its inner blank.
  EXPECT_EQ(platform::splitCommandLine("  \"/opt/my app/setup\"   /S\t"), (Words{"/opt/my app/setup", "/S"}));
  // Quotes inside a word don't end it, so a"b c"d becomes the single word "ab cd". A bare pair of
  // quotes is the one way shown here to pass an empty argument.
  EXPECT_EQ(platform::splitCommandLine("a\"b c\"d \"\""), (Words{"ab cd", ""}));
  EXPECT_TRUE(platform::splitCommandLine("   ").empty());
}

TEST(CommandLine, ProgramsAreFoundWithAndWithoutExe) {
  for (const char* program : {"sh", "sh.exe", "/bin/sh"}) {
    // The exit code 5 can only come from a shell that really ran, so each spelling proves both the
    // lookup and the passing of arguments. For "sh.exe" the suffix has to be dropped to find sh.
    const pid_t pid = platform::spawnHidden({program, "-c", "exit 5"});
    ASSERT_GT(pid, 0) << program;
    EXPECT_EQ(platform::waitForExit(pid), 5) << program;
  }
  // A program that can't be started is reported by the spawn itself, not by a child that exits
  // later; an empty argument list gives the same -1.
  EXPECT_EQ(platform::spawnHidden({"/no/such/program"}), -1);
  EXPECT_EQ(platform::spawnHidden({}), -1);
}

// The kernel prints each 32-bit word of an address in host byte order, here little-endian:
// 0100007F is 7F 00 00 01 reversed, thus 127.0.0.1. Ports read straight: DC39 is 13*4096 + 12*256
// + 3*16 + 9 = 56377. An IPv6 address is four such words, each reversed on its own, so a last word
// of 01000000 gives ::1. States 0A, 01 and 06 are LISTEN, ESTABLISHED and TIME_WAIT.
TEST(SocketTable, EntriesBecomeNetstatLines) {
  struct Case {
    const char* entry;
    bool ipv6;
    // Both addresses are padded to 22 characters plus a blank; empty when the entry is a heading,
    // malformed or of the other address family.
    const char* expected;
  } cases[] = {
      {"   0: 0100007F:DC39 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1 1", false,
       "  TCP    127.0.0.1:56377        0.0.0.0:0              LISTENING"},
      {"   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 0 2 1", false,
       "  TCP    127.0.0.1:8080         127.0.0.1:54321        ESTABLISHED"},
      {"   2: 0100007F:1F90 0100007F:D432 06 00000000:00000000 00:00000000 00000000  1000 0 2 1", false,
       "  TCP    127.0.0.1:8080         127.0.0.1:54322        TIME_WAIT"},
      {"   0: 00000000000000000000000001000000:DC39 00000000000000000000000000000000:0000 0A 0", true,
       "  TCP    [::1]:56377            [::]:0                 LISTENING"},
      {"   1: 0000000000000000FFFF00000100007F:01BB 00000000000000000000000000000000:0000 0A 0", true,
       "  TCP    [::ffff:127.0.0.1]:443 [::]:0                 LISTENING"},
      {"  sl  local_address rem_address   st tx_queue rx_queue", false, ""},
      {"   0: 0100007F 00000000:0000 0A", false, ""},
      {"   0: 0100007F:1F90 00000000:0000 0A", true, ""},  // an IPv4 entry is no IPv6 entry
      {"", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::netstatLineOf(c.entry, c.ipv6), c.expected) << c.entry;
}

TEST(Files, DeleteBySuffixTouchesTheTopLevelOnly) {
  TempDir dir, outside;
  std::filesystem::create_directories(dir / "sub.so");
  for (const char* name : {"a.so", ".hidden.so", "B.SO", "keep.txt", "sub.so/inner.so"})
    testenv::writeFile(dir / name, "x");
  testenv::writeFile(outside / "lib.so", "x");
  std::filesystem::create_directory_symlink(outside.path(), dir / "linked.so");
  // The deletion works on this open descriptor, not on a path, which the renaming below relies on.
  const platform::Descriptor held(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(platform::deleteFilesWithSuffixAt(held.get(), ".so"));
  // B.SO is gone, so the suffix is compared without regard to case. The folder sub.so stays
  // although its name matches, while linked.so goes because it is a link and no real folder.
  EXPECT_EQ(testenv::listFiles(dir.path()), (std::vector<std::string>{"keep.txt", "sub.so"}));
  EXPECT_TRUE(platform::pathExists(dir / "sub.so/inner.so"));
  EXPECT_TRUE(platform::pathExists(outside / "lib.so")) << "a link is deleted, not followed";
  // The open fails, so the descriptor handed on is invalid and the call has to report failure.
  const platform::Descriptor missing(open((dir / "missing").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(platform::deleteFilesWithSuffixAt(missing.get(), ".so"));

  // Whatever the held folder's name leads to by then.
  testenv::writeFile(dir / "c.so", "x");
  // From here the old path leads to the outside folder while the descriptor still refers to the
  // moved one. Code that went back to the path would delete lib.so and leave c.so.
  std::filesystem::rename(dir.path(), dir.path() + ".moved");
  std::filesystem::create_directory_symlink(outside.path(), dir.path());
  EXPECT_TRUE(platform::deleteFilesWithSuffixAt(held.get(), ".so"));
  EXPECT_EQ(testenv::listFiles(dir.path() + ".moved"), (std::vector<std::string>{"keep.txt", "sub.so"}));
  EXPECT_TRUE(platform::pathExists(outside / "lib.so"));
  // Removes only the link. It has to go first, as a folder can't be renamed onto a link.
  std::filesystem::remove(dir.path());
  std::filesystem::rename(dir.path() + ".moved", dir.path());
}

TEST(Files, TreeRemovalInAnOpenFolder) {
  TempDir dir;
  const platform::Descriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A link in the tree is removed, not followed.
  TempDir outside;
  testenv::writeFile(outside / "precious", "x");
  std::filesystem::create_directories(dir / "Tempfile/Session_0");
  testenv::writeFile(dir / "Tempfile/Session_0/copy.so", "x");
  std::filesystem::create_directory_symlink(outside.path(), dir / "Tempfile/link");
  EXPECT_TRUE(platform::removeTreeAt(folder.get(), "Tempfile"));
  EXPECT_FALSE(platform::pathExists(dir / "Tempfile"));
  EXPECT_TRUE(platform::pathExists(outside / "precious"));
  // Nothing is left under that name, and that counts as success, so the removal can be repeated.
  EXPECT_TRUE(platform::removeTreeAt(folder.get(), "Tempfile"));
  // Now the name to remove is itself a link, not merely an entry inside the tree.
  std::filesystem::create_directory_symlink(outside.path(), dir / "Tempfile");
  EXPECT_TRUE(platform::removeTreeAt(folder.get(), "Tempfile"));
  EXPECT_TRUE(platform::pathExists(outside / "precious"));
}

TEST(Files, ExclusiveCopyNeverOverwrites) {
  TempDir dir;
  const std::string big(200 * 1024, 'q');  // more than one read
  testenv::writeFile(dir / "adapter.so", big);
  EXPECT_TRUE(platform::copyFileExclusive(dir / "adapter.so", dir / "copy.so"));
  EXPECT_EQ(testenv::readFile(dir / "copy.so"), big);

  testenv::writeFile(dir / "other.so", "other");
  // An existing target makes the copy fail and keeps its old content, not even truncated.
  EXPECT_FALSE(platform::copyFileExclusive(dir / "other.so", dir / "copy.so"));
  EXPECT_EQ(testenv::readFile(dir / "copy.so"), big);

  // Not through a link either, even a dangling one.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.so");
  EXPECT_FALSE(platform::copyFileExclusive(dir / "adapter.so", dir / "dangling.so"));
  EXPECT_FALSE(platform::pathExists(dir / "nowhere"));

  // A source that can't be read must not leave an empty target behind, since that would block a
  // later exclusive copy.
  EXPECT_FALSE(platform::copyFileExclusive(dir / "missing.so", dir / "fresh.so"));
  EXPECT_FALSE(platform::pathExists(dir / "fresh.so"));
}
