// The origin allow list: how list entries are read, which origins pass the
// origin form, how hosts match, and how long an unlock lasts.
#include "checkURL.h"
#include "support/TestEnv.h"
#include "support/UrlListMeaning.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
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
    // Letters of a host are ASCII: no case folding makes the Kelvin sign a k.
    {"(k)", "http://\xE2\x84\xAA", false},
    {"(k)", "http://K", true},
    // Every entry counts, empty ones are dropped, a list of nothing never unlocks.
    {"a.test;;  ;b.test", "https://b.test", true},
    {"a.test;;  ;b.test", "https://c.test", false},
    {" ; ;\t", "https://a.test", false},
    // An entry that is no regular expression spoils the whole list.
    {"a.test;(", "https://a.test", false},
    // Entries with other syntax are regular expressions, matched beside the host patterns.
    {"a.test;(b|c).test", "https://c.test", true},
    {"a.test;(b|c).test", "https://a.test", true},
    {"a.test;(b|c).test", "https://d.test", false},
    // A slash ends any entry; in an address pattern the star stays one number.
    {"10.1.2.*/", "http://10.1.2.77", true},
    {"10.1.2.*/", "http://10.1.2.attacker.example", false},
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

  setUnlockURL((std::string(10000, '(') + "a" + std::string(10000, ')')).c_str());
  unlock("https://a");
  EXPECT_FALSE(urlUnlocked);
  EXPECT_NE(logText().find("[Test][Warning] unlock: url check list too long, its regular expressions are not matched"),
            std::string::npos);

  // A deeply nested list just inside the limit still works.
  setUnlockURL((std::string(4000, '(') + "a" + std::string(4000, ')')).c_str());
  unlock("https://a");
  EXPECT_TRUE(urlUnlocked);
}

// Regular expressions past the compile bound are left out, not the list: its
// host patterns still admit their hosts.
TEST_F(CheckUrl, HostPatternsMatchWhenTheRegularExpressionsPassTheCompileBound) {
  std::string ports;
  for (int i = 0; i < 600; ++i) ports += "localhost:90" + std::to_string(10 + i % 90) + ";";
  const struct {
    std::string list;
    const char* origin;
    bool unlocked;
  } cases[] = {
      {"localhost;" + ports, "https://localhost", true},
      {"localhost;" + ports, "http://localhost:9010", true},
      {ports + ".example.com", "https://app.example.com", true},
      {"localhost;" + ports, "https://otherhost", false},
      {"localhost;" + ports + "(a|b).test", "https://a.test", false},
      {ports, "https://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.substr(0, 40) + " / " + c.origin);
    ASSERT_EQ(urlListRefusal(c.list.c_str()), nullptr);
    setUnlockURL(c.list.c_str());
    unlock(c.origin);
    EXPECT_EQ(urlUnlocked, c.unlocked);
    EXPECT_EQ(urlmeaning::unlocks(c.list, c.origin), c.unlocked) << "the reference disagrees";
  }
  EXPECT_NE(logText().find("url check list too long"), std::string::npos);
}

// "h0.test;h1.test;…" with `count` names.
std::string namesList(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += "h" + std::to_string(i) + ".test;";
  return list;
}

TEST_F(CheckUrl, ListsPastTheirBoundsAreRefusedBeforeTheyAreRead) {
  const std::string filler(kMaxUrlListLength - std::strlen("a.test;"), 'x');
  const struct {
    const char* what;
    std::string list;
    const char* origin;
    bool unlocked;
  } cases[] = {
      {"1,024 patterns, the last one matching", namesList(1024), "https://h1023.test", true},
      {"1,025 patterns", namesList(1025), "https://h0.test", false},
      {"blank pieces are no patterns", namesList(1024) + " ;\t;;" + std::string(4000, ';'), "https://h1023.test",
       true},
      {"64 KiB", "a.test;" + filler, "https://a.test", true},
      {"one byte more", "a.test;" + filler + "x", "https://a.test", false},
      {"24 MiB of stars", std::string(size_t{24} << 20, '*'), "https://a.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setUnlockURL("*");
    unlock("https://before.test");
    ASSERT_TRUE(urlUnlocked);
    setUnlockURL(c.list.c_str());
    EXPECT_EQ(urlListRefusal(c.list.c_str()) == nullptr, c.unlocked);
    unlock(c.origin);
    EXPECT_EQ(urlUnlocked, c.unlocked);
    // A refused list is no list: nothing from before it unlocks either.
    if (!c.unlocked) {
      EXPECT_TRUE(urlCheckList.empty());
      unlock("https://before.test");
      EXPECT_FALSE(urlUnlocked);
    }
  }
  const std::string log = logText();
  EXPECT_NE(log.find("[Test][Warning] setUnlockURL refused: list of more than 1024 patterns\n"), std::string::npos);
  EXPECT_NE(log.find("[Test][Warning] setUnlockURL refused: list longer than 65536 bytes\n"), std::string::npos);
  EXPECT_EQ(urlListRefusal(nullptr), nullptr);
}

// Host patterns (names, dots and stars) are matched without the regular
// expression engine; their answers must be those of what the entry means,
// worked out apart from the matcher's rewriting. Random entries and hosts
// over a small alphabet meet every way stars, digits, dots and case can line
// up; now and then a regular-expression entry joins them.
TEST_F(CheckUrl, ListsAnswerAsTheirEntriesMean) {
  std::mt19937 random(24);
  const auto pick = [&](const std::string& alphabet, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  int unlocked = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string entry = pick("aB1.*-", 1 + random() % 6) + (random() % 8 == 0 ? "/" : "");
    std::string host = pick("ab1", 1 + random() % 3);
    for (size_t labels = random() % 3; labels > 0; --labels) host += "." + pick("Ab12", 1 + random() % 3);
    // Now and then a host of some hundred characters and an entry made from
    // it, some characters starred: patterns longer than one word of steps.
    if (round % 10 == 0) {
      for (int labels = 0; labels < 40; ++labels) host += "." + pick("ab12", 2);
      entry = host;
      for (char& c : entry)
        if (random() % 5 == 0) c = '*';
      if (round % 20 == 0) entry[random() % entry.size()] = 'x';
    }
    if (round % 7 == 0) entry += ";" + pick("ab1.*()|?+[]", 1 + random() % 6);
    if (random() % 6 == 0) host += "/";
    const std::string origin = "https://" + host;
    urlCheckList.clear();
    urlUnlocked = false;
    setUnlockURL(entry.c_str());
    unlock(origin.c_str());
    const bool expected = urlmeaning::unlocks(entry, origin);
    ASSERT_EQ(urlUnlocked, expected) << "list \"" << entry << "\", host \"" << host << "\"";
    unlocked += expected;
  }
  EXPECT_GT(unlocked, 100);  // the cases that unlock are tried too
}

// The reference itself, on lists whose answers are plain to see.
TEST(UrlListMeaning, AnswersAsTheListsSay) {
  const struct {
    const char* list;
    const char* origin;
    bool unlocked;
  } cases[] = {
      {".example.com", "https://a.example.com:1/", false},
      {".example.com", "https://a.example.com/", true},
      {".example.com", "https://example.com", false},
      {"10.1.2.*", "http://10.1.2.x", false},
      {"10.1.*.x", "http://10.1.abc.x", true},
      {"a.test", "https://A.TEST", true},
      {"*", "HTTP://A.TEST", true},
      {"a.test", "HTTP://A.TEST", false},
      {"a.test;(", "https://a.test", false},
      {"(a|b).test", "https://b.test", true},
      {"(a|b).test", "https://bxtest", false},
      {"a.test", "https://a_b.test", false},
      {"a.test", "https://-a.test", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(urlmeaning::unlocks(c.list, c.origin), c.unlocked) << c.list << " / " << c.origin;
}

}  // namespace
