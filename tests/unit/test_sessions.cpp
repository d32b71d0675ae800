// Client sessions: start-up folders, names from requests, the adapter path
// table, loading through the slot's copy, the handshake, the version checks,
// eviction of the oldest session, and that failed openings leave nothing.
#include "AES.h"
#include "TessivaneSession.h"
#include "support/FolderSwapper.h"
#include "support/SessionWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>

using testenv::kAllowedOrigin;
using testenv::kAtlRow;
using testenv::kQvxRow;
using testenv::Reply;
using testenv::Request;
using testenv::SessionWorld;

namespace {

// Drives the session code through dispatched requests and checks four things together: the reply,
// the global slot table, the files on disk, and the record lines that the fixture adapters write
// when called. SessionWorld supplies the sandbox with its data and executable folders; nothing is
// dispatched until its start() has run. The table is global and slots are handed out from the
// lowest free index, so tests that loop over cases release their sessions between rounds and then
// expect slot 0 again. Record lines have the form path|function|index|argument, which is how a
// test tells which copy of a library really ran.
bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// The world is already started when a test body runs. Tests that must plant files, change the
// environment or turn on the log before start() use plain TEST with a SessionWorld of their own.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { world.start(); }
  SessionWorld world;
};

}  // namespace

TEST(SessionStart, WritesTheVersionFileAndMakesTheScratchFolderAnew) {
  SessionWorld world;
  std::filesystem::create_directories(world.slotFolder(3));
  // Both leftovers must go: a library in a slot's folder, and a plain file beside the slot
  // folders.
  testenv::writeFile(world.slotFolder(3) + "/stale.so", "x");
  testenv::writeFile(world.dataFolder() + "/Tempfile/TessivaneTemp", "x");
  // Zeroed first, so that the non-zero key checked at the end can only have been filled in by
  // start().
  std::memset(aesProcessKey, 0, sizeof aesProcessKey);
  world.start();

  EXPECT_EQ(testenv::readFile(world.dataFolder() + "/ULVQUIBTessivaneMainVersion"), "Tessivane version=1.0.23.0510");
  std::vector<std::string> expected;
  for (int i = 0; i < kSessionSlotCount; ++i) expected.push_back("Session_" + std::to_string(i));
  // Text order is not numeric order: Session_10 comes before Session_2, so the names built in
  // index order need sorting.
  std::sort(expected.begin(), expected.end());
  // Equality with the full list also proves that TessivaneTemp is gone, since one extra name would
  // fail it.
  EXPECT_EQ(testenv::listFiles(world.dataFolder() + "/Tempfile"), expected);
  EXPECT_TRUE(world.leftCopies().empty());
  EXPECT_TRUE(world.allFree());
  const uint8_t zeros[32] = {};
  EXPECT_NE(std::memcmp(aesProcessKey, zeros, sizeof zeros), 0);
}

TEST(SessionStart, WithoutADataFolderTouchesNoFolderAtAll) {
  SessionWorld world;
  // At 5000 characters the value exceeds Linux's PATH_MAX of 4096, so it cannot serve as a folder
  // path.
  testenv::ScopedEnv noData("ULVQUIB_APPDATA_DIR", std::string(5000, 'x'));
  world.start();
  EXPECT_TRUE(world.allFree());
  // An empty data folder joined with "/Tempfile" would give this path in the root, so its absence
  // shows that start() stopped before building any path.
  EXPECT_FALSE(std::filesystem::exists("/Tempfile"));
}

TEST(SanitizeName, RemovesSeparatorsAndShellCharactersAndALoneDotDot) {
  // Only a name that is exactly ".." is emptied. "../.." loses its slash and becomes "....", which
  // names no parent folder, and "..." stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"..\\ULV", "..ULV"},
      {"..", ""},
      {"../..", "...."},
      {"My:Setup.exe", "MySetup.exe"},
      {"a<b>c:d\"e/f\\g|h?i*j;k&l$m", "abcdefghijklm"},
      {"...", "..."},
      {"ULV", "ULV"},
      {"", ""},
  };
  for (const auto& [input, output] : cases) {
    char buffer[64];
    // The filler makes old bytes visible. strcpy ends the input with one NUL and leaves Z behind
    // it, so the tail check passes only if everything after the result is zeroed: for
    // "My:Setup.exe", bytes 11 to 63.
    std::memset(buffer, 'Z', sizeof buffer);
    std::strcpy(buffer, input);
    sanitizeName(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, output) << input;
    for (size_t i = std::strlen(output); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '\0') << input;
  }
  char full[4] = {'a', 'b', 'c', 'd'};  // no NUL inside the buffer
  sanitizeName(full, sizeof full);
  // With no room for a terminator the last character is given up: four bytes "abcd" become "abc"
  // and a NUL, and nothing is written past the buffer.
  EXPECT_STREQ(full, "abc");
}

TEST_F(Sessions, FindSessionMatchesAStoredIdInsideTheRequestIdOfTheSameOrigin) {
  // Asked before any session is open, so an empty table must give -1 as well.
  EXPECT_EQ(findSession("AB12CD34_SID", kAllowedOrigin), -1);
  const std::string id = world.openEcho();
  ASSERT_FALSE(id.empty());
  const std::string otherOrigin = std::string(kAllowedOrigin) + ":8443";  // the fixture unlocks it too
  // The search runs one way: the stored 12-character id must occur within the request's id. "x" +
  // id + "x" therefore matches, while the first 8 characters alone do not. The origin must match
  // too, and a null or empty origin matches no session.
  const struct {
    std::string requestId;
    const char* origin;
    int32_t slot;
  } cases[] = {
      {id, kAllowedOrigin, 0},
      {"x" + id + "x", kAllowedOrigin, 0},
      {id.substr(0, 8), kAllowedOrigin, -1},
      {id, otherOrigin.c_str(), -1},
      {"x" + id + "x", otherOrigin.c_str(), -1},
      {id, "https://evil.example", -1},
      {id, "", -1},
      {id, nullptr, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findSession(c.requestId.c_str(), c.origin), c.slot) << c.requestId << " " << (c.origin ? c.origin : "NULL");
  EXPECT_EQ(findSession(nullptr, kAllowedOrigin), -1);
}

TEST_F(Sessions, CreatedIdsAreEightCharactersOfTheAlphabetAndSid) {
  JsonMapPtr reply(newJsonMap());
  // The id comes back as a malloc'd string that the caller must free; the reply map holds the same
  // text under SessionID.
  std::unique_ptr<char, decltype(&std::free)> id(createSessionId(reply.get()), &std::free);
  ASSERT_TRUE(id);
  ASSERT_EQ(std::strlen(id.get()), 12u);
  EXPECT_EQ(std::string(id.get() + 8), "_SID");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(std::isdigit(id.get()[i]) || std::isupper(id.get()[i]));
  EXPECT_EQ(testenv::toReply(reply.get()).at("SessionID"), id.get());
}

TEST_F(Sessions, OldestIsTheLowestAgeAndTheLowestIndexOnATie) {
  EXPECT_EQ(findOldestSession(), -1);
  // Ages are written straight into the global array, without opening sessions, so that order and
  // ties can be set exactly.
  sessionAge[5] = 7;
  sessionAge[2] = 9;
  EXPECT_EQ(findOldestSession(), 5);
  sessionAge[9] = 7;
  EXPECT_EQ(findOldestSession(), 5);
  // Age 0 counts as a used slot and as the oldest of all; a free slot is marked by kSessionAgeFree
  // instead.
  sessionAge[1] = 0;
  EXPECT_EQ(findOldestSession(), 1);
  // The array outlives this test, so the invented ages must be cleared or later tests would see
  // sessions that do not exist.
  for (uint64_t& age : sessionAge) age = kSessionAgeFree;
}

TEST(SessionRelease, OfAFreeSlotOrMinusOneDoesNothing) {
  SessionWorld world;
  world.enableLog();
  world.start();
  // Log lines serve as the witness: the count must stay the same for -1, for a slot that is free,
  // and for the index one past the end.
  const size_t before = world.logLines().size();
  releaseSession(-1);
  releaseSession(4);
  releaseSession(kSessionSlotCount);
  EXPECT_EQ(world.logLines().size(), before);
}

// Which file each request loads: the table, the PathID and the location check.
TEST_F(Sessions, PathTableAndPathIdChooseTheAdapter) {
  // ULV now holds a second file from the table and one that is not in it. The world has already
  // installed kQvxRow.
  world.install(SESSION_FIXTURE_ADAPTER, "ULV", kAtlRow);
  world.install(SESSION_FIXTURE_ADAPTER, "ULV", "Other");
  struct Case {
    Request names;
    std::string loaded;  // ComName of the installed file, or the result code
  };
  // 61009 means the names were refused, 61902 that they were accepted but no file could be loaded.
  // Without a PathID the pair must be in the table, compared without regard to case, while the
  // file lookup does respect case, hence 61902 for the first row. A known PathID overrides the
  // names given. An unknown one uses them after cleaning: "../exe/ULV" becomes "..exeULV", a
  // folder that does not exist (61902), and ".." becomes empty (61009).
  const Case cases[] = {
      {{{"LibDir", "ulv"}, {"ComName", "ulvzkquibcryptqvxadapter"}}, "61902"},  // matches the table, no such file
      {{{"LibDir", "ULV"}, {"ComName", kQvxRow}}, kQvxRow},
      {{{"PathID", "b83d27e05f6c4a19a2e7913c4d0b65f8"}}, kAtlRow},
      {{{"PathID", "6A1F0C3E94B24D7A8E51C0B7D2F4A913"}, {"LibDir", "x"}, {"ComName", "y"}}, kQvxRow},
      {{{"PathID", "unknown"}, {"LibDir", "ULV"}, {"ComName", "Other"}}, "Other"},
      {{{"LibDir", "ULV"}, {"ComName", "Other"}}, "61009"},
      {{{"LibDir", "..\\ULV"}, {"ComName", kQvxRow}}, "61009"},
      {{{"LibDir", ".."}, {"ComName", kQvxRow}}, "61009"},
      {{{"PathID", "unknown"}, {"LibDir", ".."}, {"ComName", "Other"}}, "61009"},
      {{{"PathID", "unknown"}, {"LibDir", "../exe/ULV"}, {"ComName", "Other"}}, "61902"},
      {{{"PathID", "unknown"}, {"LibDir", "ULV"}, {"ComName", "../ULV/Other"}}, "61902"},
      {{{"PathID", "unknown"}, {"LibDir", "ULV"}, {"ComName", ".."}}, "61009"},
      {{{"PathID", "unknown"}}, "61009"},
      {{}, "61009"},
  };
  for (const Case& c : cases) {
    // Old records are dropped so that records()[0] belongs to this case.
    std::filesystem::remove(world.sandbox() / "record.txt");
    Request request = c.names;
    request.push_back({"FunctionName", "TessivaneEcho"});
    request.push_back({"minServerVersion", "1.0.0.0"});
    const Reply reply = world.dispatch(request);
    // Result codes begin with a digit and adapter names do not, so one field can hold either
    // expectation.
    if (std::isdigit(c.loaded[0])) {
      EXPECT_EQ(reply, (Reply{{"result", c.loaded}})) << c.loaded;
      // No record means that no adapter code was called before the refusal.
      EXPECT_TRUE(world.records().empty());
    } else {
      EXPECT_EQ(reply.at("result"), "0") << c.loaded;
      ASSERT_FALSE(world.records().empty());
      // The text before the first bar is the path of the library that ran. It has to be the copy
      // in the slot's folder, not the installed file.
      EXPECT_EQ(world.records()[0].substr(0, world.records()[0].find('|')),
                world.slotFolder(0) + "/" + c.loaded + ".so");
    }
    SessionWorld::releaseAll();
    EXPECT_TRUE(world.allFree());
    EXPECT_TRUE(world.leftCopies().empty());
  }
}

TEST_F(Sessions, HandshakeUnlocksWithTheOriginThenAsksTheVersionAndReleaseUnloads) {
  const std::string id = world.openEcho();
  ASSERT_TRUE(std::filesystem::exists(world.slotFolder(0) + "/" + kQvxRow + ".so"));
  EXPECT_EQ(sessionSlots[0].browserMode, 0);
  EXPECT_STREQ(sessionSlots[0].libVersion, "1,0,20,1127");
  EXPECT_STREQ(sessionSlots[0].comName, kQvxRow);
  SessionWorld::releaseAll();
  const std::string copy = world.slotFolder(0) + "/" + kQvxRow + ".so";
  // Comparing the whole list fixes the order and rules out extra calls: unlock (-2) carries the
  // origin and comes before the version query (-1), and release (-3) comes last.
  EXPECT_EQ(world.records(), (std::vector<std::string>{copy + "|Tessivane_Unlock|-2|" + kAllowedOrigin,
                                                       copy + "|Tessivane_GetVersion|-1|",
                                                       copy + "|Tessivane_Release|-3|"}));
  EXPECT_FALSE(std::filesystem::exists(copy));
  // Release deletes only the slot's copy; the installed adapter must survive for the next session.
  EXPECT_TRUE(std::filesystem::exists(world.executableFolder() + "/ULV/" + kQvxRow + ".so"));
}

TEST_F(Sessions, ALeftoverCopyInTheSlotFolderIsReplacedByTheSessionsOwn) {
  const std::string copy = world.slotFolder(0) + "/" + kQvxRow + ".so";
  // Text cannot be loaded as a library, so the session opens only if this file was replaced rather
  // than reused.
  testenv::writeFile(copy, "not a library");
  world.openEcho();
  ASSERT_EQ(world.usedSlots(), 1);
  EXPECT_EQ(world.records()[0].substr(0, world.records()[0].find('|')), copy);
  SessionWorld::releaseAll();
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::exists(world.executableFolder() + "/ULV/" + kQvxRow + ".so"));
}

// The installed file is never loaded for a session: the loader would hand
// every such session the same adapter, unlocked by whichever page came first.
TEST_F(Sessions, ASessionThatGetsNoCopyOfItsOwnDoesNotOpen) {
  // Every slot folder is turned into a plain file, so no choice of slot leaves room for a copy.
  for (int i = 0; i < kSessionSlotCount; ++i) {
    std::filesystem::remove_all(world.slotFolder(i));
    testenv::writeFile(world.slotFolder(i), "a file where the slot's folder was");
  }
  // The same origin twice and then a different one: a fallback to the installed library would show
  // up as an opened session or another code. The refused origin also gets 61902 here, not 61908,
  // because loading fails before the origin is checked.
  for (const char* origin : {kAllowedOrigin, kAllowedOrigin, "https://evil.example"}) {
    EXPECT_EQ(world.dispatch(testenv::openingRequest("TessivaneEcho"), origin), (Reply{{"result", "61902"}})) << origin;
    EXPECT_TRUE(world.allFree());
  }
  EXPECT_TRUE(world.records().empty());
}

// Another user who owns the scratch folder swaps the slot's folder for a
// link to a folder of theirs, which holds their library under the copy's
// name, while sessions open. The copy is written into the folder opened
// before and loaded through its own descriptor: their library never runs,
// and each session that opens runs the copy of the installed adapter.
TEST_F(Sessions, ASlotFolderSwappedBetweenCopyAndLoadNeverLoadsAnotherFile) {
  const std::string planted = world.sandbox() / "planted";
  const std::string mark = world.sandbox() / "planted-ran";
  std::filesystem::create_directories(planted);
  testenv::ScopedEnv marking("SESSION_FIXTURE_PLANTED_MARK", mark);
  testenv::FolderSwapper swapper(world.dataFolder() + "/Tempfile", "Session_0", planted);
  ASSERT_TRUE(swapper.start());
  int opened = 0;
  // Whether a swap lands between copy and load is a matter of timing, so the attempt is repeated
  // up to 300 times and ends early once the planted library has left its mark.
  for (int i = 0; i < 300 && !std::filesystem::exists(mark); ++i) {
    // Put back in every round, so the planted file is present whatever the previous round did
    // through the link.
    std::filesystem::copy_file(SESSION_FIXTURE_PLANTED, planted + "/" + kQvxRow + ".so",
                               std::filesystem::copy_options::overwrite_existing);
    // An opening may fail when the folder is swapped under it. That is allowed, so successes are
    // counted instead of asserted.
    opened += !world.openEcho().empty();
    SessionWorld::releaseAll();
  }
  swapper.stop();
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the planted library ran in the server";
  // Run as root, the swapper is another user, whose scratch folder is no
  // place for the copies at all.
  if (geteuid() == 0)
    EXPECT_EQ(opened, 0);
  else
    EXPECT_GT(opened, 0);
  const std::vector<std::string> records = world.records();
  // Each opened session leaves three records (unlock, version, release), and a failed opening must
  // leave none.
  EXPECT_EQ(records.size(), static_cast<size_t>(3 * opened));
  for (const std::string& line : records)
    EXPECT_EQ(line.rfind(world.dataFolder() + "/Tempfile/Session_0", 0), 0u) << line;
}

// The text-only fixture stays loaded after its session, under the name of
// the descriptor it was loaded through; the next session's copy, of another
// adapter, gets a fresh one, so its own library is what it runs.
TEST_F(Sessions, ALibraryTheLoaderKeptNeverStandsInForTheNextCopy) {
  // Both adapters are installed under the same name, so only the file's content tells the two
  // sessions apart.
  world.install(SESSION_FIXTURE_TEXT, "ULV", kQvxRow);
  ASSERT_FALSE(world.openEcho().empty());
  // Serves as the mark of which library is in use: the text fixture does not export this entry
  // point, the ordinary adapter does.
  EXPECT_EQ(sessionSlots[0].callJsonMapMethod, nullptr);
  SessionWorld::releaseAll();
  world.install(SESSION_FIXTURE_ADAPTER, "ULV", kQvxRow);
  ASSERT_FALSE(world.openEcho().empty());
  EXPECT_NE(sessionSlots[0].callJsonMapMethod, nullptr);
}

// Each failure after a slot was taken frees the slot and deletes its copy.
TEST_F(Sessions, FailedOpeningsFreeTheirSlotAndDeleteTheCopy) {
  world.install(SESSION_FIXTURE_NONE, "ULV", "None");
  testenv::writeFile(world.executableFolder() + "/ULV/Broken.so", "not a library");
  struct Case {
    const char* what;
    Request extra;
    const char* origin;
    const char* version;
    Reply reply;
  };
  const Case cases[] = {
      {"origin not allowed", {}, "https://evil.example", nullptr, {{"result", "61908"}}},
      {"version is a code", {}, kAllowedOrigin, "61905", {{"result", "61905"}}},
      {"no version", {}, kAllowedOrigin, "", {{"SessionID", "*"}}},
      {"server too old", {{"minServerVersion", "1.0.24.0"}}, kAllowedOrigin, nullptr, {{"result", "61203"}}},
      {"no minServerVersion", {{"minServerVersion", ""}}, kAllowedOrigin, nullptr, {{"result", "61203"}}},
      {"adapter too old", {{"minLibVersion", "1.0.21.0"}}, kAllowedOrigin, nullptr, {{"result", "61204"}}},
      {"no entry points", {{"PathID", "x"}, {"ComName", "None"}}, kAllowedOrigin, nullptr, {{"result", "61906"}}},
      {"not a library", {{"PathID", "x"}, {"ComName", "Broken"}}, kAllowedOrigin, nullptr, {{"result", "61902"}}},
  };
  for (const Case& c : cases) {
    // Lives for one round only, so the next case gets the adapter's usual version back.
    std::optional<testenv::ScopedEnv> version;
    if (c.version) version.emplace("SESSION_FIXTURE_VERSION", std::string(c.version));
    Request request = testenv::openingRequest("TessivaneEcho");
    for (const auto& [key, value] : c.extra) {
      // An existing key is overwritten in place, since a second entry under the same key would
      // leave it open which value counts.
      auto same = std::find_if(request.begin(), request.end(), [&](const auto& pair) { return pair.first == key; });
      if (same != request.end()) same->second = value; else request.push_back({key, value});
    }
    Reply reply = world.dispatch(request, c.origin);
    // Session ids are random, so the value is masked and only its presence is compared.
    if (reply.count("SessionID")) reply["SessionID"] = "*";
    EXPECT_EQ(reply, c.reply) << c.what;
    EXPECT_TRUE(world.allFree()) << c.what;
    EXPECT_TRUE(world.leftCopies().empty()) << c.what;
  }
  // The slot is usable again.
  EXPECT_FALSE(world.openEcho().empty());
  EXPECT_EQ(world.usedSlots(), 1);
}

TEST_F(Sessions, VersionDemandsAreComparedNumerically) {
  const std::pair<Request, std::string> cases[] = {
      {{{"minServerVersion", "1.0.23.0510"}}, "0"},
      {{{"minServerVersion", "1.0.23.511"}}, "61203"},
      {{{"minServerVersion", "1.0.0.0"}, {"minLibVersion", "1.0.20.1127"}}, "0"},
      {{{"minServerVersion", "1.0.0.0"}, {"minLibVersion", "1,0,20,1128"}}, "61204"},
      {{{"minServerVersion", "1.0.0.0"}, {"minLibVersion", "1.0.20"}}, "61204"},
  };
  for (const auto& [versions, result] : cases) {
    Request request = {{"FunctionName", "Echo"}, {"LibDir", "ULV"}, {"ComName", kQvxRow}};
    request.insert(request.end(), versions.begin(), versions.end());
    EXPECT_EQ(world.dispatch(request)["result"], result) << versions[0].second;
    SessionWorld::releaseAll();
  }
}

TEST_F(Sessions, InstallerVersionIsReadFromTheSanitisedNameInTheDataFolder) {
  // "My:Setup.exe" is cleaned to "MySetup.exe", loses its extension and gains "Version.txt", which
  // gives this file name.
  testenv::writeFile(world.dataFolder() + "/MySetupVersion.txt", "2.3.4.5");
  testenv::writeFile(world.sandbox() / "appdata/outsideVersion.txt", "leak");
  Reply reply = world.dispatch({{"FunctionName", "Echo"}, {"LibDir", "ULV"}, {"ComName", kQvxRow},
                                {"minServerVersion", "1.0.0.0"}, {"InstallerName", "My:Setup.exe"}});
  EXPECT_EQ(reply["InstallerVersion"], "2.3.4.5");
  EXPECT_STREQ(sessionSlots[0].installerVersion, "2.3.4.5");
  // Without cleaning, this name would lead out of the data folder. Cleaned it is "..outside", for
  // which no file exists, so the version comes back empty.
  reply = world.dispatch({{"FunctionName", "Echo"}, {"LibDir", "ULV"}, {"ComName", kQvxRow},
                          {"minServerVersion", "1.0.0.0"}, {"InstallerName", "../outside"}});
  EXPECT_EQ(reply["InstallerVersion"], "");
}

TEST_F(Sessions, TheThirtyThirdSessionEvictsTheOldest) {
  std::vector<std::string> ids;
  for (int i = 0; i < kSessionSlotCount; ++i) ids.push_back(world.openEcho());
  ASSERT_EQ(world.usedSlots(), kSessionSlotCount);
  // Release slot 3 and reopen it: slot 3 is now the newest, slot 0 the oldest.
  world.dispatch({{"SessionId", ids[3]}, {"FunctionName", "TessivaneRelease"}});
  // Slot 3 is the only free one, so the new session must land there, with the highest age in the
  // table.
  ids[3] = world.openEcho();
  ASSERT_EQ(findSession(ids[3].c_str(), kAllowedOrigin), 3);

  const std::string newest = world.openEcho();
  EXPECT_EQ(findSession(newest.c_str(), kAllowedOrigin), 0);
  EXPECT_EQ(findSession(ids[0].c_str(), kAllowedOrigin), -1);
  for (int i = 1; i < kSessionSlotCount; ++i) EXPECT_EQ(findSession(ids[i].c_str(), kAllowedOrigin), i);
  EXPECT_TRUE(hasLine(world.records(), world.slotFolder(0) + "/" + kQvxRow + ".so|Tessivane_Release|-3|"));
  // Slot 0 now holds the newest session, so the next eviction would take slot 1.
  EXPECT_EQ(findOldestSession(), 1);
  // The new session's copy lies in the slot's folder, where releasing it deletes it.
  const std::vector<std::string> copies = world.leftCopies();
  EXPECT_EQ(copies.size(), static_cast<size_t>(kSessionSlotCount));
  // The evicted session's copy and the new one share this path. Deleting the old copy after the
  // new one was in place would leave a count of 0 here.
  EXPECT_EQ(std::count(copies.begin(), copies.end(), world.slotFolder(0) + "/" + kQvxRow + ".so"), 1);
  SessionWorld::releaseAll();
  EXPECT_TRUE(world.leftCopies().empty());
}

// Into a full table, an opening that fails anywhere, the origin check above
// all, leaves every session where it was; the next good one still evicts.
TEST_F(Sessions, FailedOpeningsIntoAFullTableEvictNobody) {
  std::vector<std::string> ids;
  for (int i = 0; i < kSessionSlotCount; ++i) ids.push_back(world.openEcho());
  ASSERT_EQ(world.usedSlots(), kSessionSlotCount);
  // Directory order is not fixed, so both listings are sorted before they are compared.
  auto sortedCopies = [&] {
    std::vector<std::string> files = world.leftCopies();
    std::sort(files.begin(), files.end());
    return files;
  };
  const std::vector<std::string> copies = sortedCopies();
  const Request names = {{"FunctionName", "TessivaneEcho"}, {"LibDir", "ULV"}, {"ComName", kQvxRow}};
  const std::pair<const char*, Request> failures[] = {
      {"https://evil.example", {{"minServerVersion", "1.0.0.0"}}},
      {"https://evil.example", {{"minServerVersion", "1.0.0.0"}}},
      {"https://evil.example", {{"minServerVersion", "1.0.0.0"}}},
      {kAllowedOrigin, {{"minServerVersion", "9.0.0.0"}}},
      {kAllowedOrigin, {{"minServerVersion", "1.0.0.0"}, {"minLibVersion", "9.0.0.0"}}},
  };
  for (const auto& [origin, demands] : failures) {
    EXPECT_NE(world.dispatch(testenv::with(names, demands), origin)["result"], "0") << origin;
    // Checked after every failure, so a lost session is tied to the opening that caused it.
    for (int i = 0; i < kSessionSlotCount; ++i) ASSERT_EQ(findSession(ids[i].c_str(), kAllowedOrigin), i) << origin;
    EXPECT_EQ(sortedCopies(), copies) << origin;
  }
  // Looks for release calls made by the slots' own copies; an adapter called from any other path
  // would not match.
  for (int i = 0; i < kSessionSlotCount; ++i)
    EXPECT_FALSE(hasLine(world.records(), world.slotFolder(i) + "/" + kQvxRow + ".so|Tessivane_Release|")) << i;
  const std::string newest = world.openEcho();
  EXPECT_EQ(findSession(newest.c_str(), kAllowedOrigin), 0);
  EXPECT_EQ(findSession(ids[0].c_str(), kAllowedOrigin), -1);
}

// Without callJsonMapMethod the adapter gets JSON text: the server's own maps
// as a flat object whose values cannot add keys, the request as it came.
TEST_F(Sessions, CallMethodOnlyAdaptersGetFlatJsonText) {
  world.install(SESSION_FIXTURE_TEXT, "ULV", kQvxRow);
  // Pasted unescaped into JSON, this origin would end its string early and add a function index of
  // 7. The record below shows index -2 and the whole origin, quotes included, so it arrived as a
  // single value.
  const std::string tricky = std::string(kAllowedOrigin) + "\",\"TessivaneFunctionIndex\":\"7";
  Reply reply = world.dispatch(testenv::openingRequest("Echo"), tricky.c_str());
  EXPECT_EQ(reply["result"], "0");
  const std::string copy = world.slotFolder(0) + "/" + kQvxRow + ".so";
  ASSERT_GE(world.records().size(), 2u);
  EXPECT_EQ(world.records()[0], copy + "|Tessivane_Unlock|-2|" + tricky);

  const std::string id = reply["SessionID"];
  // The quote inside the value must survive the way to the adapter and back.
  reply = world.dispatch({{"SessionId", id}, {"FunctionName", "Value"}, {"value", "a\"b"}}, tricky.c_str());
  EXPECT_EQ(reply["result"], "a\"b");
  world.dispatch({{"SessionId", id}, {"FunctionName", "TessivaneForceRelease"}}, tricky.c_str());
  EXPECT_TRUE(world.allFree());
  EXPECT_EQ(world.records().back(), copy + "|Tessivane_Release|-3|");
}

namespace {

size_t openDescriptors() {
  size_t count = 0;
  // The iterator's own descriptor on this folder is counted too, but equally in every reading, so
  // two counts can be compared. An entry's path is never empty, so each one adds 1.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += !entry.path().empty();
  return count;
}

}  // namespace

// Under the sanitizer build the leak check at exit covers these cycles.
TEST_F(Sessions, AThousandOpenAndReleaseCyclesLeaveNothingBehind) {
  // Unsetting the variable keeps the fixture from recording, which would otherwise add three lines
  // per cycle.
  testenv::ScopedEnv noRecord("SESSION_FIXTURE_RECORD", std::nullopt);
  const size_t descriptors = openDescriptors();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = world.openEcho();
    // Asserted inside the loop so that the run stops at the first cycle that goes wrong and names
    // it.
    ASSERT_EQ(world.usedSlots(), 1) << i;
    world.dispatch({{"SessionId", id}, {"FunctionName", "TessivaneRelease"}});
    ASSERT_TRUE(world.allFree()) << i;
  }
  EXPECT_TRUE(world.leftCopies().empty());
  // A library handle, copy or folder left open once per cycle would raise this count by about a
  // thousand.
  EXPECT_EQ(openDescriptors(), descriptors);
}
