// The origin allow list: how list entries are read, which origins pass the
// origin form, how hosts match, and how long an unlock lasts.
#include "checkURL.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class CheckUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    urlCheckList.clear();
    urlUnlocked = false;
    sandbox_.writeIni(sandbox_ / "temp", "Log File=" + (sandbox_ / "url.log") + "\nLog Level=5\n");
    ASSERT_TRUE(setLog("Test"));
  }
  void TearDown() override {
    urlCheckList.clear();
    urlUnlocked = false;
  }

  std::string logText() const {
    std::string text;
    for (const std::string& name : testenv::listFiles(sandbox_.dir().path()))
      if (name.rfind("url", 0) == 0) text += testenv::readFile(sandbox_ / name);
    return text;
  }

  testenv::Sandbox sandbox_;
};

struct Case {
  const char* list;
  const char* origin;
  bool unlocked;
};

const Case kCases[] = {
    // A leading dot stands for every host below the name, but not the name itself.
    {" .example.com ; ", "https://app.example.com", true},
    {" .example.com ; ", "https://example.com", false},
    {".example.com", "https://a.b.example.com", true},
    {".example.com", "https://app.example.org", false},
    // Port and the slash that may end an origin; anything after them is no origin.
    {".example.com", "https://app.example.com:8443", true},
    {".example.com", "https://app.example.com/", true},
    {".example.com", "https://app.example.com/path", false},
    {".example.com", "https://app.example.com:8443/", false},
    // A trailing dot and a star both cover the rest of an address.
    {"10.1.2.*", "http://10.1.2.77", true},
    {"10.1.2.*", "http://10.1.3.77", false},
    {"10.1.2.", "http://10.1.2.77:56441", true},
    // In an address pattern the star is one number, never a name below it.
    {"10.1.2.*", "http://10.1.2.attacker.example", false},
    {"10.1.2.", "http://10.1.2.77.attacker.example", false},
    {"10.*.2.1", "http://10.200.2.1", true},
    {"*.example.com", "http://10.example.com", true},
    {"*", "http://anything.test", true},
    {".", "http://a.b", true},
    {".", "http://localhost", false},
    // A plain name matches only itself: the dot is no longer a wildcard.
    {"example.com", "https://example.com", true},
    {"example.com", "https://examplexcom", false},
    {"example.com", "https://www.example.com", false},
    {"example.com/", "https://example.com", true},
    // Case does not matter in names, but an upper-case scheme is not removed.
    {"Example.COM", "https://EXAMPLE.com", true},
    {".example.com", "HTTPS://APP.EXAMPLE.COM", false},
    {"*", "HTTPS://APP.EXAMPLE.COM", true},
    // Only http and https origins of plain host names.
    {"*", "ftp://app.example.com", false},
    {"*", "https://user@app.example.com", false},
    {"*", "https://app_x.example.com", false},
    {"*", "app.example.com", false},
    {"*", "", false},
    // Every entry counts, empty ones are dropped, a list of nothing never unlocks.
    {"a.test;;  ;b.test", "https://b.test", true},
    {"a.test;;  ;b.test", "https://c.test", false},
    {" ; ;\t", "https://a.test", false},
    // An entry that is no regular expression spoils the whole list.
    {"a.test;(", "https://a.test", false},
};

TEST_F(CheckUrl, OriginsMatchTheListAsItsEntriesAreWritten) {
  for (const Case& c : kCases) {
    urlCheckList.clear();
    setUnlockURL(c.list);
    unlock(c.origin);
    EXPECT_EQ(urlUnlocked, c.unlocked) << "list \"" << c.list << "\", origin \"" << c.origin << "\"";
  }
}

// Lists of stars made a backtracking matcher take time exponential in their
// length; the answers stay those of the patterns.
TEST_F(CheckUrl, ListsOfManyStarsAnswerAsTheirPatternsSay) {
  const std::string stars(2000, '*');
  const struct {
    std::string list;
    const char* origin;
    bool unlocked;
  } cases[] = {
      {stars + "Z", "http://127.0.0.1", false},
      {stars + "Z", "https://app.example.z", true},
      {stars + "Z", "https://app.example.za", false},
      {stars + ".example.com", "https://a.b.example.com:8443", true},
      {"10." + std::string(40, '*') + ".1", "http://10.200.1", true},
      {"10." + std::string(40, '*') + ".1", "http://10.x.1", false},
  };
  for (const auto& c : cases) {
    setUnlockURL(c.list.c_str());
    unlock(c.origin);
    EXPECT_EQ(urlUnlocked, c.unlocked) << c.list.substr(c.list.size() - 20) << " / " << c.origin;
  }
}

TEST_F(CheckUrl, LogShowsTheRewrittenEntriesAndWhyAnOriginFailed) {
  setUnlockURL(" .example.com ; ");
  unlock("https://app.example.com/path");
  setUnlockURL("(");
  unlock("https://app.example.com");
  const std::string log = logText();
  EXPECT_NE(log.find("[Test][Normal] Enable url check list"), std::string::npos);
  EXPECT_NE(log.find("[Test][Normal] Url check list: *.example.com\n"), std::string::npos);
  EXPECT_NE(log.find("[Test][Warning] [Warning] Input domain is not url"), std::string::npos);
  EXPECT_NE(log.find("[Test][Normal] Unlock original domain input: https://app.example.com"), std::string::npos);
  EXPECT_NE(log.find("[Test][Warning] unlock exception: "), std::string::npos);
  EXPECT_EQ(urlCheckList, std::vector<std::string>{"("});
}

TEST_F(CheckUrl, AnUnlockLastsUntilTheNextNonEmptyList) {
  setUnlockURL("a.test");
  unlock("https://a.test");
  ASSERT_TRUE(urlUnlocked);

  unlock("https://other.test");
  unlock("ftp://a.test");
  unlock(nullptr);
  setUnlockURL("");
  setUnlockURL(nullptr);
  EXPECT_TRUE(urlUnlocked);
  EXPECT_EQ(urlCheckList, std::vector<std::string>{R"(a\.test)"});
  EXPECT_NE(logText().find("Parameter domain is null at "), std::string::npos);

  setUnlockURL("b.test");
  EXPECT_FALSE(urlUnlocked);
  unlock("https://a.test");
  EXPECT_FALSE(urlUnlocked);
}

TEST_F(CheckUrl, AnEmptiedListNeverUnlocks) {
  setUnlockURL("*");
  urlCheckList.clear();
  unlock("https://a.test");
  EXPECT_FALSE(urlUnlocked);
}

// The matcher recurses per character and per nesting level: oversized input
// must be refused, not overflow the stack.
TEST_F(CheckUrl, OversizedOriginsAndListsAreRefusedWithoutCrashing) {
  setUnlockURL("*");
  std::string longOrigin = "https://";
  while (longOrigin.size() < 40000) longOrigin += "a.";
  longOrigin += "test";
  unlock(longOrigin.c_str());
  EXPECT_FALSE(urlUnlocked);

  setUnlockURL((std::string(100000, '(') + "a" + std::string(100000, ')')).c_str());
  unlock("https://a");
  EXPECT_FALSE(urlUnlocked);
  EXPECT_NE(logText().find("unlock exception: "), std::string::npos);

  // A deeply nested list just inside the limit still works.
  setUnlockURL((std::string(4000, '(') + "a" + std::string(4000, ')')).c_str());
  unlock("https://a");
  EXPECT_TRUE(urlUnlocked);
}

}  // namespace
