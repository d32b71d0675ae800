// The About box's text: the templates with their placeholders, and the
// component lines found below the product data folder in code page 950.
#include "AboutBox.h"
#include "TessivaneMonitor.h"
#include "platform/wide.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// "中文版" in Big5.
const std::string kBig5Chinese = "\xA4\xA4\xA4\xE5\xAA\xA9";
// The wide text that decoding kBig5Chinese from code page 950 must give: its six bytes are three
// two-byte characters.
const std::wstring kChinese = L"\u4E2D\u6587\u7248";

// Gives each test its own sandbox and an empty component list. The list sits in the global
// monitorState, which outlives a test, so lines left by one test would otherwise show up in the
// next.
class AboutBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitorState.componentList[0] = L'\0';
    loadTexts();
  }

  // A component as its installer leaves it: <folder>/<name>DisplayName.txt
  // and, when a version is given, <folder>/<name>Version.txt.
  void component(const std::string& folder, const std::string& name, const std::string& displayName,
                 const std::string* version) {
    fs::create_directories(sandbox / folder);
    testenv::writeFile(sandbox / (folder + "/" + name + "DisplayName.txt"), displayName);
    // A null version means that no version file is written at all, which is a different case from
    // a version file with no content.
    if (version) testenv::writeFile(sandbox / (folder + "/" + name + "Version.txt"), *version);
  }
  std::wstring scan(const std::string& folder = "data") {
    // Cleared here as well as in SetUp because a test may scan twice; the returned text then comes
    // from this scan alone.
    monitorState.componentList[0] = L'\0';
    scanComponents(platform::utf8ToWideReplacing(sandbox / folder).c_str());
    return monitorState.componentList;
  }

  testenv::Sandbox sandbox;
};

// The component list takes the place of =InstallerVersion=, so with an empty list the text starts
// directly at the publisher line.
const std::wstring kAbout = L"=InstallerVersion=Publisher: =Publisher=\n";
const std::wstring kDebugAbout =
    L"=InstallerVersion==TessivaneName= program version: =ServerVersion= \nMonitor version: =MonitorVersion= "
    L"\nPublisher: =Publisher=\n";

}  // namespace

TEST_F(AboutBoxTest, TemplatesGetEveryPlaceholder) {
  struct Case {
    const char* name;
    std::wstring aboutTemplate;
    std::wstring components;
    std::wstring expected;
  } cases[] = {
      {"about", kAbout, L"Reader Version:2.1 \n", L"Reader Version:2.1 \nPublisher: ULVQUIB\n"},
      {"about without components", kAbout, L"", L"Publisher: ULVQUIB\n"},
      {"debug starts with the server version line", kDebugAbout, L"",
       L"ULVQUIBTessivane program version: 1.0.23.0510 \nMonitor version: 1.0.20.0309 \nPublisher: ULVQUIB\n"},
      {"every occurrence", L"=Publisher=/=Publisher=", L"", L"ULVQUIB/ULVQUIB"},
      // The component list goes in last: its text is not searched again.
      {"components kept as they are", kAbout, L"=Publisher= Version:1 \n",
       L"=Publisher= Version:1 \nPublisher: ULVQUIB\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(aboutText(c.aboutTemplate.c_str(), c.components.c_str()), c.expected) << c.name;
}

// The list alone is longer than the 511 characters that fit, so the result is cut inside it and
// the publisher line is lost.
TEST_F(AboutBoxTest, TextStaysWithinTheBoxBuffer) {
  const std::wstring longList(600, L'x');
  const std::wstring text = aboutText(kAbout.c_str(), longList.c_str());
  EXPECT_EQ(text, std::wstring(511, L'x'));
  const std::wstring manyNames = aboutText(std::wstring(100, L'=').append(L"=Publisher=").c_str(), L"");
  EXPECT_LE(manyNames.size(), 511u);
}

// Each undecodable byte becomes one U+FFFD and the text around it is kept. The version literal is
// written in two pieces because the hex escape would otherwise take in the letter a as a further
// digit.
TEST_F(AboutBoxTest, BytesThatAreNoBig5ReadAsReplacementCharacters) {
  // A lead byte cut off by the end of the file, and a byte that leads nothing.
  const std::string version = "\xFF" "a";
  component("data/Reader", "Reader", "ab\xA4", &version);
  EXPECT_EQ(scan(), L"ab\uFFFD Version:\uFFFDa \n");
}

// The line break at the end of the version file is not trimmed, so it appears in the line before
// the closing space and line break.
TEST_F(AboutBoxTest, ComponentLineHoldsNameAndVersionAsTheFilesGiveThem) {
  const std::string version = "1.2.3\n";
  component("data/Reader", "Reader", kBig5Chinese, &version);
  EXPECT_EQ(scan(), kChinese + L" Version:1.2.3\n \n");
}

TEST_F(AboutBoxTest, ComponentWithoutVersionFileHasAnEmptyVersion) {
  component("data/Reader", "Reader", "Reader", nullptr);
  EXPECT_EQ(scan(), L"Reader Version: \n");
}

// The folders are created in reverse name order, so expecting First shows that names decide which
// one is entered, not creation order.
TEST_F(AboutBoxTest, OnlyTheFirstComponentFolderIsEntered) {
  const std::string one = "1", two = "2";
  component("data/b-second", "Second", "Second", &two);
  component("data/a-first", "First", "First", &one);
  EXPECT_EQ(scan(), L"First Version:1 \n");
}

// Once a folder holds a component its subfolders are left out, but its other files are still read:
// A and B are listed, C is not.
TEST_F(AboutBoxTest, FilesBesideAFoundComponentAreStillAdded) {
  const std::string one = "1", two = "2";
  component("data/pack", "A", "A", &one);
  component("data/pack", "B", "B", &two);
  component("data/pack/sub", "C", "C", &two);
  EXPECT_EQ(scan(), L"A Version:1 \nB Version:2 \n");
}

TEST_F(AboutBoxTest, NamesMustEndWithDisplayNameExactly) {
  fs::create_directories(sandbox / "data");
  for (const char* name : {"displayname.txt", "ReaderDisplayName.txt.bak", "ReaderDisplayName.TXT"})
    testenv::writeFile(sandbox / (std::string("data/") + name), "x");
  EXPECT_EQ(scan(), L"");
  // The part before DisplayName.txt may be empty. The matching version file would be Version.txt,
  // which does not exist here, so the version stays empty.
  testenv::writeFile(sandbox / "data/DisplayName.txt", "Bare");
  EXPECT_EQ(scan(), L"Bare Version: \n");
}

TEST_F(AboutBoxTest, FolderLinksAreNotFollowed) {
  fs::create_directories(sandbox / "data/loop");
  // The link points back to a folder above itself; following it would lead through loop/up again
  // and again, and no component is there to end the search.
  fs::create_directory_symlink(sandbox / "data", sandbox / "data/loop/up");
  EXPECT_EQ(scan(), L"");
}

TEST_F(AboutBoxTest, MissingFoldersGiveNoLines) {
  // The log has to be on before the null call, since the logged message is the only sign of that
  // call that the test checks.
  ASSERT_TRUE(sandbox.enableLog("AboutTest"));
  EXPECT_EQ(scan("nowhere"), L"");
  scanComponents(nullptr);
  bool reported = false;
  for (const std::string& line : sandbox.logLines())
    reported = reported || line.find("Parameter dirn is null at") != std::string::npos;
  EXPECT_TRUE(reported);
}

// The first line alone needs 300 + 9 + 400 = 709 characters, so it is cut at 511, after 202 digits
// of the version, and nothing of B fits.
TEST_F(AboutBoxTest, ListStopsAtItsBuffer) {
  const std::string version(400, '9');
  component("data/a", "A", std::string(300, 'a'), &version);
  component("data/a", "B", "B", &version);
  const std::wstring list = scan();
  EXPECT_EQ(list.size(), 511u);
  EXPECT_EQ(list.substr(0, 300), std::wstring(300, L'a'));
}
