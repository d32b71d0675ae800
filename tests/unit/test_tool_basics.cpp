// Memory, COM string conversion and folder basics of Tool, with the reports
// they leave in the log.
#include "Tool.h"
#include "platform/wide.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

using testenv::Sandbox;
using testenv::ScopedEnv;

namespace {

// The texts and blocks that these tests take from Tool are released with free, not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

size_t countLinesWith(const Sandbox& box, const std::string& text) {
  size_t n = 0;
  // Each comparison adds 0 or 1, so a line counts once even if it holds the text several times.
  for (const auto& line : box.logLines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace

TEST(AllocZero, GuardsGiveNullWithoutAReport) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  EXPECT_EQ(allocZero(0), nullptr);
  // The smallest size with the top bit set; together with 0 and the largest 32-bit value it must
  // be refused without a log line.
  EXPECT_EQ(allocZero(0x80000000u), nullptr);
  EXPECT_EQ(allocZero(0xFFFFFFFFu), nullptr);
  Owned<unsigned char> block(static_cast<unsigned char*>(allocZero(64)));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block.get()[i], 0);
  EXPECT_EQ(countLinesWith(box, "Memory allocate fail"), 0u);
}

TEST(Duplicate, CopiesAndReportsOnlyAWideNull) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  Owned<char> text(duplicateString("h\xC3\xA9llo"));
  EXPECT_STREQ(text.get(), "h\xC3\xA9llo");
  Owned<wchar_t> wide(duplicateWideString(L"w\u00e9de"));
  EXPECT_STREQ(wide.get(), L"w\u00e9de");
  EXPECT_EQ(duplicateString(nullptr), nullptr);
  // Counted before the wide call, so that the single report found at the end can only come from
  // duplicateWideString.
  EXPECT_EQ(countLinesWith(box, "is null at"), 0u);
  EXPECT_EQ(duplicateWideString(nullptr), nullptr);
  EXPECT_EQ(countLinesWith(box, "[P][Warning] Parameter input is null at "), 1u);
}

TEST(BstrConversion, RoundTripsUtf8AndMapsEmptyToNull) {
  // The samples hold UTF-8 characters of one to four bytes; the lone space shows that only a text
  // of no length becomes null.
  const char* samples[] = {"plain", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", " "};
  for (const char* sample : samples) {
    _bstr_t b = stringToBstr(sample);
    Owned<char> back(bstrToString(b));
    EXPECT_STREQ(back.get(), sample);
  }
  EXPECT_EQ(stringToBstr(nullptr).GetBSTR(), nullptr);
  EXPECT_EQ(bstrToString(_bstr_t()), nullptr);
  EXPECT_EQ(bstrToString(_bstr_t(L"")), nullptr);
  EXPECT_EQ(stringToBstr("").length(), 0u);
  // Malformed UTF-8 is replaced, not dropped.
  EXPECT_STREQ(stringToBstr("a\xFF").wide(), L"a\uFFFD");
  // The whole BSTR, also past an embedded NUL.
  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  // Passing false makes the _bstr_t take over the BSTR instead of copying it, so it is freed once,
  // by the wrapper.
  Owned<char> whole(bstrToString(_bstr_t(SysAllocStringLen(withNul, 3), false)));
  ASSERT_NE(whole, nullptr);
  // The length is given on both sides because a std::string built from a bare pointer would stop
  // at the NUL after "a".
  EXPECT_EQ(std::string(whole.get(), 3), std::string("a\0b", 3));
  // A lone surrogate does not convert.
  const wchar_t surrogate[] = {static_cast<wchar_t>(0xDC00), 0};
  // Here the whole text is refused, unlike the malformed UTF-8 above, which gets a replacement
  // character.
  EXPECT_EQ(bstrToString(_bstr_t(surrogate)), nullptr);
}

TEST(Folders, TempPathEndsInSlashAndModulePathIsTheExecutablesFolder) {
  Sandbox box;
  Owned<wchar_t> temp(getUserTempPath());
  ASSERT_NE(temp, nullptr);
  std::string narrow;
  ASSERT_TRUE(platform::wideToUtf8(temp.get(), narrow));
  EXPECT_EQ(narrow, box / "temp/");

  // A folder of 301 characters does not fit: the result is an empty text, not null, and still has
  // to be freed.
  ScopedEnv longTemp("ULVQUIB_TEMP_DIR", "/" + std::string(300, 't'));
  Owned<wchar_t> tooLong(getUserTempPath());
  ASSERT_NE(tooLong, nullptr);
  EXPECT_EQ(tooLong.get()[0], L'\0');

  Owned<wchar_t> module(getModulePath());
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(platform::wideToUtf8(module.get(), narrow));
  // parent_path drops the final slash, so the module folder comes without one, while the temporary
  // folder ends in one.
  EXPECT_EQ(narrow, std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

// A refused temporary folder leaves its reason in the log: the ini in it
// and every file the programs keep there are missing, and the user must
// learn why and what to fix.
TEST(Folders, ARefusedTempFolderIsLoggedWithTheReason) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  const std::string open = box / "open-cache";
  std::filesystem::create_directories(open);
  // The mode is set in a separate step because the umask limits what create_directories grants,
  // and the refusal depends on others being able to write.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  // With these two variables unset, the folder comes from XDG_CACHE_HOME, which names the open
  // one.
  ScopedEnv temp("ULVQUIB_TEMP_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", open);
  Owned<wchar_t> refused(getUserTempPath());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused.get()[0], L'\0');
  EXPECT_EQ(countLinesWith(box, "[P][Error] Temporary folder refused: " + open +
                                    " is open to others; fix with: chmod go-w " + open),
            1u);
}

TEST(IsFileExist, FilesFoldersAndMissingPaths) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  testenv::writeFile(box / "file", "x");
  // Without any permission bits the file must still be found: existence does not depend on being
  // able to read it.
  chmod((box / "file").c_str(), 0);
  const std::wstring base = platform::utf8ToWideReplacing(box.dir().path());
  EXPECT_TRUE(isFileExist((base + L"/file").c_str()));
  EXPECT_TRUE(isFileExist(base.c_str()));
  EXPECT_FALSE(isFileExist((base + L"/missing").c_str()));
  EXPECT_FALSE(isFileExist((base + L"/missing/below").c_str()));
  EXPECT_FALSE(isFileExist(nullptr));
  // One report for the null name alone.
  EXPECT_EQ(countLinesWith(box, "Parameter inputFileName is null at "), 1u);
}
