// The dispatcher: replies to the first and later requests of a session, the
// built-in functions (echo, close, release, force release, channel values),
// the adapter call with its result logging, and the error replies.
#include "TessivaneSession.h"
#include "TessivaneValue.h"
#include "support/SessionWorld.h"

#include <gtest/gtest.h>

#include "com_fixture/recording.h"

#include <algorithm>
#include <dlfcn.h>

using testenv::kAllowedOrigin;
using testenv::openingRequest;
using testenv::Reply;
using testenv::Request;
using testenv::SessionWorld;

namespace {

// Tests move this time forward and never set it back, so each test may count on differences only,
// not on the start value. It stands outside the fixtures because both of them install fakeClock.
int64_t fakeNow = 1700000000;
int64_t fakeClock() { return fakeNow; }

class Dispatch : public ::testing::Test {
 protected:
  // The log goes on before the session world starts, so that countLines can look at what the tests
  // make the service write.
  void SetUp() override {
    world.enableLog();
    world.start();
  }
  // Value slots and the clock are global state that outlives the world member. A value left in a
  // slot would, for example, make the fill loop of the seventeen-channel test meet the limit one
  // channel early.
  void TearDown() override {
    for (int32_t i = 0; i < kChannelValueSlotCount; ++i) clearValueSlot(i);
    setValueClock(nullptr);
  }

  // Sends a request under a session id: the id and the function name come first, then the extra
  // pairs in their order. The request key is "SessionId", while replies spell it "SessionID".
  // Tests that play another page pass their own origin.
  Reply call(const std::string& id, const std::string& function, Request extra = {},
             const char* origin = kAllowedOrigin) {
    Request request = {{"SessionId", id}, {"FunctionName", function}};
    request.insert(request.end(), extra.begin(), extra.end());
    return world.dispatch(request, origin);
  }
  // Counts the log lines that hold the text anywhere; a line that holds it twice counts once. The
  // count covers the whole log of the test, so an exact number must allow for earlier calls, the
  // opening included.
  size_t countLines(const std::string& part) const {
    const auto lines = world.logLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

  SessionWorld world;
};

}  // namespace

TEST_F(Dispatch, FirstEchoAnswersTheIdTheVersionsAndZero) {
  Reply reply = world.dispatch(openingRequest("TessivaneEcho"));
  // Indexing adds an empty entry when the key is absent, so the size check below is what catches a
  // reply without an id. Twelve characters are eight of the id's own plus "_SID".
  const std::string id = reply["SessionID"];
  EXPECT_EQ(id.size(), 12u);
  // The whole map is compared, so a surplus key fails the test as a missing one does.
  EXPECT_EQ(reply, (Reply{{"SessionID", id}, {"ServerVersion", "1.0.23.0510"}, {"LibVersion", "1,0,20,1127"}, {"result", "0"}}));

  // A later echo of the session reports the same, without a new id.
  EXPECT_EQ(call(id, "echo"), (Reply{{"ServerVersion", "1.0.23.0510"}, {"LibVersion", "1,0,20,1127"}, {"result", "0"}}));
  EXPECT_EQ(world.usedSlots(), 1);
}

TEST_F(Dispatch, WithoutMinServerVersionOnlyTheCodeIsAnswered) {
  Request request = openingRequest("TessivaneEcho");
  // Drops the last pair, so the test depends on openingRequest putting minServerVersion at the
  // end.
  request.pop_back();
  EXPECT_EQ(world.dispatch(request), (Reply{{"result", "61203"}}));
  // The refused opening must give its slot back, just as the reply names no session id.
  EXPECT_TRUE(world.allFree());
  EXPECT_GE(countLines("reset Tessivane Json at file: TessivaneSession.cpp"), 1u);
}

TEST_F(Dispatch, ReleasingWithoutASessionOpensNothing) {
  // The last name is all lower case, while other tests send "TessivaneForceRelease", so the loop
  // also covers the spelling of built-in names.
  for (const char* name : {"TessivaneClose", "TessivaneRelease", "tessivaneforcerelease"}) {
    Request request = openingRequest(name);
    request.push_back({"SessionId", "UNKNOWN1_SID"});
    // With an unknown id the reply is empty. Without an id, below, it holds a SessionID and no
    // result, although no slot is taken.
    EXPECT_EQ(world.dispatch(request), Reply{}) << name;
    const Reply reply = world.dispatch(openingRequest(name));
    ASSERT_EQ(reply.size(), 1u) << name;
    EXPECT_EQ(reply.count("SessionID"), 1u) << name;
  }
  EXPECT_TRUE(world.records().empty());
  EXPECT_TRUE(world.allFree());
}

// A page may name the id of its new session, but only in the form the
// service gives out: any other id, such as "_SID", which every given id
// holds, is refused as an unknown session is (61009), and opens nothing.
TEST_F(Dispatch, ASessionOpensUnderAGivenIdOnlyOfTheServicesForm) {
  // Each row pairs an id with whether it may open a session. The accepted form is eight capitals
  // or digits and then "_SID". The refused rows depart from it by length (seven or nine characters
  // before the suffix), lower case, a hyphen, a trailing letter, or a changed suffix.
  const std::pair<const char*, bool> ids[] = {
      {"GUESSED1_SID", true}, {"0123ABCZ_SID", true},   {"_SID", false},         {"SID", false},
      {"x_SID", false},       {"abcdefgh_SID", false},  {"ABCDEFG_SID", false},  {"ABCDEFGHI_SID", false},
      {"ABCD-FGH_SID", false}, {"ABCDEFGH_SIDX", false}, {"ABCDEFGH_sid", false}, {"ABCDEFGH SID", false},
  };
  for (const auto& [id, opens] : ids) {
    // Each request carries the keys an opening needs, so the id alone decides between "0" and
    // 61009.
    const Reply reply = call(id, "Echo", {{"LibDir", "ULV"}, {"ComName", testenv::kQvxRow}, {"minServerVersion", "1.0.0.0"}});
    if (opens)
      EXPECT_EQ(reply.at("result"), "0") << id;
    else
      EXPECT_EQ(reply, (Reply{{"result", "61009"}})) << id;
    // findSession gives a slot index, or -1 when nothing matches, so zero counts as found.
    EXPECT_EQ(findSession(id, kAllowedOrigin) >= 0, opens) << id;
  }
  EXPECT_EQ(world.usedSlots(), 2);
  // The lookup still finds a session whose id a longer request id holds.
  EXPECT_EQ(call("xGUESSED1_SIDx", "echo").at("result"), "0");
  // Still two: the longer id was answered by the session already there and did not open a third.
  EXPECT_EQ(world.usedSlots(), 2);
}

TEST_F(Dispatch, BrowserModeKeepsASessionThroughCloseButNotForceRelease) {
  // Only "true" and "1" switch browser mode on; other texts, even "2" and "yes", leave it off.
  const std::pair<std::string, bool> modes[] = {
      {"true", true}, {"1", true}, {"false", false}, {"0", false}, {"2", false}, {"yes", false}};
  for (const auto& [mode, kept] : modes) {
    const std::string id = world.openEcho({{"TessivaneMode", mode}});
    // With the mode off, this close already ends the session, so the release after it names an id
    // that is gone. Both get the same empty reply in either mode.
    EXPECT_EQ(call(id, "TessivaneClose"), Reply{}) << mode;
    EXPECT_EQ(call(id, "TessivaneRelease"), Reply{}) << mode;
    EXPECT_EQ(findSession(id.c_str(), kAllowedOrigin) >= 0, kept) << mode;
    // Ends the session in the two rounds that kept it and finds none in the other four. Either way
    // the next round starts with free slots.
    call(id, "TessivaneForceRelease");
    EXPECT_TRUE(world.allFree()) << mode;
  }
  // An opening without TessivaneMode counts as mode off. The session can be read from slot 0
  // because the loop left each slot free.
  world.openEcho();
  EXPECT_EQ(sessionSlots[0].browserMode, 0);
  // Two kept sessions, each sent a close and a release, make four skipped releases.
  EXPECT_GE(countLines("[Browser mode] Skip release process"), 4u);
}

TEST_F(Dispatch, OtherFunctionsGoToTheAdapterWhichNeverEndsTheSession) {
  // A first request that is no echo opens the session and runs the function.
  Request first = openingRequest("Value");
  first.push_back({"value", "hello"});
  // One request does both jobs, so its reply joins the session fields with the function's own
  // result.
  Reply reply = world.dispatch(first);
  const std::string id = reply["SessionID"];
  EXPECT_EQ(reply["result"], "hello");
  EXPECT_EQ(reply.count("ServerVersion"), 1u);

  EXPECT_EQ(call(id, "NoSuchFunction"), (Reply{{"result", "61005"}}));
  // The name is 4 + 596 = 600 characters long, more than the 511 in the answer.
  EXPECT_EQ(call(id, "Name" + std::string(596, 'x')), (Reply{{"result", "511"}}));
  // The two raiser flags must not change the answer: the same value comes back with either of
  // them.
  EXPECT_EQ(call(id, "Value", {{"value", "v"}, {"topuidetect", "true"}}), (Reply{{"result", "v"}}));
  EXPECT_EQ(call(id, "Value", {{"value", "v"}, {"topuialldetect", "true"}}), (Reply{{"result", "v"}}));
  // Neither the 61005 answer nor the long name has cost the session its slot.
  EXPECT_EQ(findSession(id.c_str(), kAllowedOrigin), 0);
}

TEST_F(Dispatch, ResultsAreLoggedWithALineBreakOrAsAsterisks) {
  const std::string id = world.openEcho();
  EXPECT_EQ(call(id, "MultiLine"), (Reply{{"result", "first\nsecond"}}));
  // hide_result masks the log line only; the page still receives the real value.
  EXPECT_EQ(call(id, "Value", {{"value", "s3cret"}, {"hide_result", "true"}}), (Reply{{"result", "s3cret"}}));
  // One line for each of the two calls above; the opening echo adds none.
  EXPECT_EQ(countLines(" Component result:"), 2u);
  EXPECT_EQ(countLines("first"), 1u);
  EXPECT_EQ(countLines(" Component result: ******"), 1u);
  EXPECT_EQ(countLines("result: s3cret"), 0u);
}

TEST_F(Dispatch, NoRequestOrNoOriginGetsNoReply) {
  // The request is a valid one, so in the second call below only the null origin can be the cause
  // of the null reply. dispatchRequest is called directly to hand it the null pointers.
  JsonMapPtr request = testenv::parseRequest(openingRequest("Echo"));
  EXPECT_EQ(dispatchRequest(nullptr, kAllowedOrigin), nullptr);
  EXPECT_EQ(dispatchRequest(request.get(), nullptr), nullptr);
  EXPECT_TRUE(world.allFree());
}

TEST_F(Dispatch, ChannelValuesFollowTheDomainListAndTheTimeout) {
  // The clock must be in place before the value is stored, so that storing and expiry are measured
  // on the same time.
  setValueClock(fakeClock);
  const std::string id = world.openEcho();
  const Request value = {{"channel", "c1"}, {"domain_list", "allowed.example"}, {"value", "v1"}, {"timeout", "1"}};
  EXPECT_EQ(call(id, "setTessivaneValue", value), (Reply{{"result", "0"}}));
  // The value was stored under "c1" and is read as "C1": channel names match without regard to
  // case.
  EXPECT_EQ(call(id, "getTessivaneValue", {{"channel", "C1"}}), (Reply{{"result", "v1"}}));
  // Another page, in a session of its own, is outside the domain list.
  const char* otherPage = "https://allowed.example.net";
  // This host begins with the listed "allowed.example" but goes on with ".net", so a mere prefix
  // match would wrongly let it read the value.
  const std::string otherId = world.dispatch(openingRequest("Echo"), otherPage)["SessionID"];
  ASSERT_FALSE(otherId.empty());
  // A page outside the list gets the same empty result as for a channel that was never set, or one
  // that has expired.
  EXPECT_EQ(call(otherId, "getTessivaneValue", {{"channel", "c1"}}, otherPage), (Reply{{"result", ""}}));
  EXPECT_EQ(call(id, "getTessivaneValue", {{"channel", "never"}}), (Reply{{"result", ""}}));
  // Two minutes on the fake clock outlast the timeout of "1".
  fakeNow += 2 * 60;
  EXPECT_EQ(call(id, "getTessivaneValue", {{"channel", "c1"}}), (Reply{{"result", ""}}));

  // Missing arguments.
  for (const char* missing : {"channel", "domain_list", "value"}) {
    Request partial;
    // Copies all pairs but one, so each round lacks a single argument and 61005 can be put down to
    // it.
    for (const auto& pair : value)
      if (pair.first != missing) partial.push_back(pair);
    EXPECT_EQ(call(id, "setTessivaneValue", partial), (Reply{{"result", "61005"}})) << missing;
  }
  EXPECT_EQ(call(id, "getTessivaneValue"), (Reply{{"result", "61005"}}));
  EXPECT_EQ(findSession(id.c_str(), kAllowedOrigin), 0);
}

TEST_F(Dispatch, TheSeventeenthLiveChannelIsRefused) {
  setValueClock(fakeClock);
  const std::string id = world.openEcho();
  // Each channel has its own name and so takes a slot of its own. The assertion stops the test at
  // once if one fails, as the refusal below means something only with all slots taken.
  for (int i = 0; i < kChannelValueSlotCount; ++i)
    ASSERT_EQ(call(id, "setTessivaneValue",
                   {{"channel", "c" + std::to_string(i)}, {"domain_list", "allowed.example"}, {"value", "v"}, {"timeout", "5"}}),
              (Reply{{"result", "0"}}));
  EXPECT_EQ(call(id, "setTessivaneValue",
                 {{"channel", "extra"}, {"domain_list", "allowed.example"}, {"value", "v"}, {"timeout", "5"}}),
            (Reply{{"result", "61019"}}));
  // Six minutes outlast the timeout of "5", so the request refused before now succeeds. No slot
  // was cleared in between: storing a value reuses expired ones.
  fakeNow += 6 * 60;
  EXPECT_EQ(call(id, "setTessivaneValue",
                 {{"channel", "extra"}, {"domain_list", "allowed.example"}, {"value", "v"}, {"timeout", "5"}}),
            (Reply{{"result", "0"}}));
}

TEST_F(Dispatch, ValueFunctionsWithoutASessionGoToTheAdapter) {
  Request request = openingRequest("setTessivaneValue");
  // All three arguments are present, so the 61005 below cannot come from a missing one. It is the
  // adapter's answer to a function it does not know, as for NoSuchFunction.
  request.insert(request.end(), {{"channel", "c"}, {"domain_list", "allowed.example"}, {"value", "v"}});
  const Reply reply = world.dispatch(request);
  EXPECT_EQ(reply.at("result"), "61005");
  EXPECT_EQ(reply.count("SessionID"), 1u);
  // The session opens all the same, but the value slot checked below stays empty.
  EXPECT_EQ(world.usedSlots(), 1);
  EXPECT_EQ(channelValueSlots[0].channel, nullptr);
}

// ---- Against the real adapter and the recording component ------------------

namespace {

// Names the .reg file in the component directory; that file holds the path of the recording
// library.
constexpr const char* kComponentClass = "{6F1C2D7E-3B54-4C1A-9E2F-8A7B5C4D3E21}";
constexpr const char* kPageOrigin = "https://app.tessivane.localhost";

// Runs the dispatcher against the real adapter, which makes its own check of the page's origin and
// passes calls on to the recording component.
class RealAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    world.install(ADAPTER_LIB, "ULV", testenv::kQvxRow);
    // The same library under a second name, for the test that opens it by PathID.
    world.install(ADAPTER_LIB, "ULV", "Other");
    testenv::writeFile(comDir / (std::string(kComponentClass) + ".reg"), std::string(RECORDING_LIB) + "\n");
    world.start();
  }

  Reply open(Request request, const char* origin = kPageOrigin) { return world.dispatch(request, origin); }

  SessionWorld world;
  // Must stand before comEnv, whose initializer reads its path. Members are destroyed in reverse
  // order, so the variable goes before the directory.
  testenv::TempDir comDir;
  testenv::ScopedEnv comEnv{"ULVQUIB_COM_DIR", comDir.path()};
};

}  // namespace

TEST_F(RealAdapter, FirstEchoUnlocksAndReportsTheVersions) {
  Reply reply = open(openingRequest("TessivaneEcho"));
  const std::string id = reply["SessionID"];
  EXPECT_EQ(reply, (Reply{{"SessionID", id}, {"ServerVersion", "1.0.23.0510"}, {"LibVersion", "1,0,20,1127"}, {"result", "0"}}));
  // The unlocked adapter reaches the component.
  reply = world.dispatch({{"SessionId", id}, {"FunctionName", "get_lastError"}, {"TessivaneFunctionIndex", "0"}}, kPageOrigin);
  EXPECT_EQ(reply, (Reply{{"result", "7"}}));

  Request noMinimum = openingRequest("TessivaneEcho");
  noMinimum.pop_back();
  EXPECT_EQ(open(noMinimum), (Reply{{"result", "61203"}}));
  // The refused opening took no slot and left the first session in place.
  EXPECT_EQ(world.usedSlots(), 1);
}

TEST_F(RealAdapter, PathChecksAndTheAllowListDecideWhatOpens) {
  // The first two rows differ only in PathID: without it, "Other" is refused. The last two try to
  // leave the library directory through "..".
  const std::pair<Request, std::string> cases[] = {
      {{{"PathID", "0"}, {"LibDir", "ULV"}, {"ComName", "Other"}}, "0"},
      {{{"LibDir", "ULV"}, {"ComName", "Other"}}, "61009"},
      {{{"LibDir", "..\\ULV"}, {"ComName", testenv::kQvxRow}}, "61009"},
      {{{"LibDir", ".."}, {"ComName", testenv::kQvxRow}}, "61009"},
  };
  for (const auto& [names, result] : cases) {
    Request request = names;
    request.insert(request.end(), {{"FunctionName", "Echo"}, {"minServerVersion", "1.0.0.0"}});
    EXPECT_EQ(open(request)["result"], result) << names.back().second;
    // Frees the session that the first row opens, so that each case starts with empty slots.
    SessionWorld::releaseAll();
  }
  // The names are valid here, so the refusal comes from the origin and has its own code, 61908
  // instead of 61009.
  EXPECT_EQ(open(openingRequest("Echo"), "https://evil.example"), (Reply{{"result", "61908"}}));
  EXPECT_TRUE(world.allFree());
  EXPECT_TRUE(world.leftCopies().empty());
}

TEST_F(RealAdapter, TheThirtyThirdSessionEvictsTheOldestAndBrowserModeHolds) {
  std::vector<std::string> ids;
  for (int i = 0; i < kSessionSlotCount; ++i)
    ids.push_back(open(testenv::with(openingRequest("Echo"), {{"TessivaneMode", i == 1 ? "true" : "false"}}))["SessionID"]);
  ASSERT_EQ(world.usedSlots(), kSessionSlotCount);
  const std::string newest = open(openingRequest("Echo"))["SessionID"];
  // The sessions filled the slots in order, so slot 0 held the oldest, ids[0]; the newcomer takes
  // its place.
  EXPECT_EQ(findSession(newest.c_str(), kPageOrigin), 0);
  EXPECT_EQ(findSession(ids[0].c_str(), kPageOrigin), -1);

  // ids[1] was opened in browser mode, so a close leaves it in slot 1 and only the forced release
  // ends it.
  world.dispatch({{"SessionId", ids[1]}, {"FunctionName", "TessivaneClose"}}, kPageOrigin);
  EXPECT_EQ(findSession(ids[1].c_str(), kPageOrigin), 1);
  world.dispatch({{"SessionId", ids[1]}, {"FunctionName", "TessivaneForceRelease"}}, kPageOrigin);
  EXPECT_EQ(findSession(ids[1].c_str(), kPageOrigin), -1);
  SessionWorld::releaseAll();
  EXPECT_TRUE(world.leftCopies().empty());
}

// A session id is no key for other pages: neither the id itself, nor a text
// that holds an id another page chose, reaches that page's unlocked adapter.
TEST_F(RealAdapter, ASessionAnswersOnlyThePageThatOpenedIt) {
  // This handle also keeps the library loaded while sessions come and go, so the state pointer
  // stays valid until dlclose.
  void* component = dlopen(RECORDING_LIB, RTLD_NOW | RTLD_LOCAL);  // the instance the adapter loads
  ASSERT_NE(component, nullptr) << dlerror();
  auto stateOf = reinterpret_cast<RecordingStateFunction>(dlsym(component, RECORDING_STATE_NAME));
  ASSERT_NE(stateOf, nullptr);
  RecordingState* state = stateOf();
  const Request read = {{"FunctionName", "get_lastError"}, {"TessivaneFunctionIndex", "0"}};
  // Without further pairs this is a plain call in a session; with the opening keys it can also
  // open one.
  auto send = [&](const std::string& id, const char* origin, const Request& more = {}) {
    return world.dispatch(testenv::with(testenv::with({{"SessionId", id}}, read), more), origin);
  };
  const Request opening = {{"LibDir", "ULV"}, {"ComName", testenv::kQvxRow}, {"minServerVersion", "1.0.0.0"}};
  const std::string id = open(openingRequest("Echo"))["SessionID"];
  ASSERT_EQ(open(testenv::with(openingRequest("Echo"), {{"SessionId", "GUESSED1_SID"}}))["result"], "0");
  ASSERT_EQ(world.usedSlots(), 2);

  // The page itself keeps its sessions, also through a text that holds the id.
  EXPECT_EQ(send(id, kPageOrigin), (Reply{{"result", "7"}}));
  EXPECT_EQ(send("x" + id + "x", kPageOrigin), (Reply{{"result", "7"}}));
  EXPECT_EQ(send("GUESSED1_SID", kPageOrigin), (Reply{{"result", "7"}}));
  // Taken after the page's own reads, so any later growth would come from a refused request.
  const size_t calls = state->calls.size();

  // A refused origin with the captured or a guessed id: no session. Under an
  // id of the service's form it tries an opening, which fails on the adapter
  // keys or is refused by the adapter before any member runs; under any
  // other id nothing opens (61009 whatever keys it sends).
  const struct {
    // Three ids, each sent bare and with the opening keys.
    std::string id;
    Request more;
    Reply reply;
  } refused[] = {
      {id, {}, {{"result", "61009"}}},        {"GUESSED1_SID", {}, {{"result", "61009"}}},
      {id, opening, {{"result", "61908"}}},   {"GUESSED1_SID", opening, {{"result", "61908"}}},
      {"x" + id + "x", {}, {{"result", "61009"}}}, {"x" + id + "x", opening, {{"result", "61009"}}},
  };
  for (const auto& r : refused) EXPECT_EQ(send(r.id, "https://evil.example", r.more), r.reply) << r.id;
  EXPECT_EQ(state->calls.size(), calls);
  EXPECT_EQ(world.usedSlots(), 2);

  // An allowed page that sends the id gets a session of its own.
  const char* secondPage = "http://127.0.0.1:8080";
  // This first request opens the session and runs the function, so only the result is compared.
  EXPECT_EQ(send(id, secondPage, opening)["result"], "7");
  EXPECT_EQ(world.usedSlots(), 3);
  // The same id now stands in two slots, 2 and 0; the origin decides which one a request finds.
  EXPECT_EQ(findSession(id.c_str(), secondPage), 2);
  EXPECT_EQ(findSession(id.c_str(), kPageOrigin), 0);
  EXPECT_EQ(findSession("GUESSED1_SID", secondPage), -1);
  SessionWorld::releaseAll();
  dlclose(component);
}

TEST_F(RealAdapter, ChannelValuesStayWithTheServer) {
  setValueClock(fakeClock);
  const std::string id = open(openingRequest("Echo"))["SessionID"];
  // Takes the pairs by value and puts the id and the name in front of that copy.
  auto call = [&](const std::string& function, Request extra, const char* origin = kPageOrigin) {
    extra.insert(extra.begin(), {{"SessionId", id}, {"FunctionName", function}});
    return world.dispatch(extra, origin);
  };
  // The wildcard covers "app.tessivane.localhost", the host of the page that stores the value.
  EXPECT_EQ(call("setTessivaneValue", {{"channel", "c"}, {"domain_list", "*.tessivane.localhost"}, {"value", "v"}, {"timeout", "1"}}),
            (Reply{{"result", "0"}}));
  EXPECT_EQ(call("getTessivaneValue", {{"channel", "c"}}), (Reply{{"result", "v"}}));
  // Another page, in a session of its own, is outside the domain list.
  const char* otherPage = "http://127.0.0.1:8080";
  const std::string otherId = open(openingRequest("Echo"), otherPage)["SessionID"];
  ASSERT_FALSE(otherId.empty());
  EXPECT_EQ(world.dispatch({{"SessionId", otherId}, {"FunctionName", "getTessivaneValue"}, {"channel", "c"}}, otherPage),
            (Reply{{"result", ""}}));
  fakeNow += 120;
  EXPECT_EQ(call("getTessivaneValue", {{"channel", "c"}}), (Reply{{"result", ""}}));
  // This fixture has no TearDown, so the test itself clears the global slots and takes the fake
  // clock out.
  for (int32_t i = 0; i < kChannelValueSlotCount; ++i) clearValueSlot(i);
  setValueClock(nullptr);
}
