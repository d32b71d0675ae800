// The adapter library as the server sees it: loaded from its file, called
// through its two exports, with the recording component registered for the
// signing component's class id.
#include "AdapterProject/AdapterProject.h"
#include "Json.h"
#include "com_fixture/recording.h"
#include "support/TestEnv.h"

#include <dlfcn.h>
#include <regex>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The kind of output a member has. It decides how the adapter turns the output into its answer; a
// member of kind none has no output and is answered with "0".
enum class Result { text, number, list, none };
// What the adapter tests before it calls the member. With full it tests the lock and, when asked,
// the presence of the keys; unlock is for members without keys, where only the lock counts; none
// means the member is called even while locked.
enum class Checks { full, unlock, none };

// One row of the expected interface. The position in kMembers is the function index that requests
// carry, so inserting or moving a row shifts the expected index and slot of the rows after it.
struct Member {
  const char* name;
  const char* keys;  // "key:t" for a text, "key:n" for a number, in the order passed
  Result result;
  Checks checks;
};

// The component's members by index; member N sits at slot 7 + N.
const Member kMembers[] = {
    {"get_lastError", "", Result::number, Checks::unlock},
    {"QUIB_EnumCerts", "iFlags:n", Result::list, Checks::full},
    {"CAPICertGetSerialNumber", "strCert:t iFlags:n", Result::text, Checks::full},
    {"CAPICertGetIssuer", "strCert:t iFlags:n", Result::text, Checks::full},
    {"CAPICertGetSubject", "strCert:t iFlags:n", Result::text, Checks::full},
    {"QUIB_GetTailOfCitizenID", "strCert:t iFlags:n", Result::text, Checks::full},
    {"QUIB_GetCertType", "strCert:t iFlags:n", Result::number, Checks::full},
    {"QUIB_GetOrganizationID", "strCert:t iFlags:n", Result::text, Checks::full},
    {"QUIB_GetCardHolderRank", "strCert:t iFlags:n", Result::text, Checks::full},
    {"QUIB_GetCertTypeOID", "strCert:t iFlags:n", Result::text, Checks::full},
    {"QUIB_GetEntityOID", "cert:t iFlags:n", Result::text, Checks::full},
    {"CAPICertGetPublicKey", "strCert:t iFlags:n", Result::text, Checks::full},
    {"CAPICertGetNotBefore", "strCert:t iFlags:n", Result::text, Checks::full},
    {"CAPICertGetNotAfter", "strCert:t iFlags:n", Result::text, Checks::full},
    {"CAPICertGetVersion", "strCert:t iFlags:n", Result::text, Checks::full},
    {"QUIB_EncryptByCert", "strCert:t strData:t iFlags:n", Result::text, Checks::full},
    {"QUIB_Decrypt", "strCipher:t iFlags:n iKeyUsage:n", Result::text, Checks::full},
    {"QUIB_Decrypt2File", "strCipher:t strOutFilePath:t iFlags:n iKeyUsage:n", Result::number, Checks::full},
    {"QUIB_XMLSignTemplate", "bstrPIN:t bstrXML:t bstrSignId:t iFlags:n", Result::text, Checks::full},
    {"QUIB_SetReaderSlot", "iFlags:n slot:n", Result::number, Checks::full},
    {"QUIB_EnumCertsToString", "iFlags:n", Result::text, Checks::full},
    {"QUIB_Base64Encode", "srcData:t codePage:t", Result::text, Checks::full},
    {"QUIB_Base64Decode", "base64String:t outCodePage:t", Result::text, Checks::full},
    {"QUIB_DecryptEx", "sOptPIN:t strCipher:t iFlags:n iKeyUsage:n", Result::text, Checks::full},
    {"QUIB_SignDataInit", "sOptPIN:t lFlags:n", Result::number, Checks::full},
    {"QUIB_SignDataFinal", "lFlags:n", Result::number, Checks::full},
    {"QUIB_XMLSignTemplateFile", "bstrPIN:t bstrXMLFilePath:t bstrSignId:t iFlags:n", Result::text, Checks::full},
    {"QUIB_XMLCalcTemplateDigest", "bstrXML:t bstrSignId:t", Result::text, Checks::full},
    {"QUIB_XMLCalcTemplateFileDigest", "bstrXMLFilePath:t bstrSignId:t", Result::text, Checks::full},
    {"QUIB_XMLSignTemplateDigest", "bstrPIN:t bstrXML:t bstrSignId:t iFlags:n", Result::text, Checks::full},
    {"QUIB_ReadFile", "strFilepath:t flags:n", Result::text, Checks::full},
    {"QUIB_XMLSignTemplateFileUpdate", "bstrXMLFilePath:t bstrSignId:t iFlags:n", Result::text, Checks::full},
    {"QUIB_SignInit", "sOptPIN:t lFlags:n", Result::number, Checks::full},
    {"QUIB_SignFinal", "lFlags:n", Result::number, Checks::full},
    {"QUIB_XMLSignTemplateDigestUpdate", "bstrXML:t bstrSignId:t iFlags:n", Result::text, Checks::full},
    {"QUIB_SetPKCS11Driver", "bPath:t", Result::number, Checks::full},
    {"SetXMLReferenceDirs", "bstrMultiRefDir:t", Result::none, Checks::full},
    {"QUIB_GetSerialNumber", "", Result::text, Checks::unlock},
    {"QUIB_RSADecrypt", "strCipher:t strPinCode:t iFlags:n", Result::text, Checks::full},
    {"QUIB_RSAEncryptByCert", "strCert:t strData:t iFlags:n", Result::text, Checks::full},
    {"QUIB_XMLSignTemplateUpdate", "bstrXML:t bstrSignId:t iFlags:n", Result::text, Checks::full},
    {"QUIB_XMLSignTemplateFile2File", "bstrPIN:t bstrInXMLFilePath:t bstrOutXMLFilePath:t bstrSignId:t iFlags:n", Result::number, Checks::full},
    {"QUIB_XMLSignTemplateDigest2File", "bstrPIN:t bstrXML:t bstrOutXMLFilePath:t bstrSignId:t iFlags:n", Result::number, Checks::full},
    {"QUIB_GetAttributeCert", "strReader:t strPIN:t iFlags:n", Result::text, Checks::full},
    {"SetCodePage", "codePage:n", Result::none, Checks::full},
    {"QUIB_GetSlotCount", "", Result::number, Checks::unlock},
    {"QUIB_VerifyPIN", "bPIN:t iFlags:n", Result::number, Checks::full},
    {"QUIB_GetErrorPINCount", "", Result::number, Checks::unlock},
    {"GetVersion", "flag:n", Result::text, Checks::none},
    {"QUIB_SignData", "sOptPIN:t sData:t signcodepage:t iFlags:n iHashFlag:n", Result::text, Checks::full},
    {"QUIB_SignDataUpdate", "sData:t signcodepage:t iFlags:n iHashFlag:n", Result::text, Checks::full},
    {"QUIB_PureSign", "sOptPIN:t sData:t signcodepage:t iFlags:n iHashFlag:n", Result::text, Checks::full},
    {"CryptCertGetSignatureAlgorithm", "strCert:t iFlags:n", Result::text, Checks::full},
    {"CryptSignatureGetAlgorithm", "strSignature:t iFlags:n index:n", Result::text, Checks::full},
    {"QUIB_SignInitLogin", "sOptPIN:t lFlags:n", Result::number, Checks::full},
    {"QUIB_DetectCard", "iFlags:n", Result::number, Checks::full},
    {"QUIB_GetCachedCert", "", Result::text, Checks::unlock},
    {"Init", "bInitCode:t bInitPath:t", Result::number, Checks::full},
    {"CAPISetLanguage", "bLanguage:t", Result::number, Checks::full},
    {"VerifyURL", "bOutURL:t iFlags:n", Result::number, Checks::full},
};
constexpr int kMemberCount = sizeof kMembers / sizeof kMembers[0];

struct Key {
  std::string name;
  bool text;
};

// Splits the key list at blanks and cuts the two-character kind mark off each word: "iFlags:n"
// gives the name iFlags with text false. An empty list gives no keys. Each word must end in a
// colon and one letter, since nothing here tests the form.
std::vector<Key> keysOf(const Member& m) {
  std::vector<Key> keys;
  std::istringstream in(m.keys);
  for (std::string word; in >> word;) keys.push_back({word.substr(0, word.size() - 2), word.back() == 't'});
  return keys;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Writes each value as a JSON string, numbers too, because the requests carry numbers as text.
// Nothing is escaped, so names and values must be free of quotes and backslashes.
std::string jsonOf(const Pairs& pairs) {
  std::string text = "{";
  for (const auto& [key, value] : pairs) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":\"" + value + "\"";
  }
  return text + "}";
}

// Widens char by char, which is right only for ASCII; the argument values built in these tests
// keep to that.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

constexpr const char* kAllowedOrigin = "https://127.0.0.1:56441";

// The answer that the default script gives for each result kind.
std::string scriptedAnswer(Result result) {
  // The list answer belongs to the three texts that SetUp puts in the script; the text and number
  // answers come from the script's defaults. A change to either has to be made here too.
  switch (result) {
    case Result::text: return "text out";
    case Result::number: return "7";
    case Result::list: return "a;b;c;";
    case Result::none: return "0";
  }
  return "";
}

// Loads the recording component and the adapter for each test and connects them through a
// registration file. Tests set what the component answers in state_->script, send a request
// through the adapter, and then read in state_->calls what arrived at the component.
class AdapterTest : public ::testing::Test {
 protected:
  // The log settings, the log folder and the registration are all in place before the adapter is
  // loaded, so its first call already finds them.
  void SetUp() override {
    sandbox_.writeIni(sandbox_ / "system", "Log File=" + sandbox_.logDir() + "/log.txt\nLog Level=5\n");
    std::filesystem::create_directories(sandbox_.logDir());
    // Opening a file that is already loaded gives the same copy, so the state reached through this
    // handle is the one written by the objects the adapter creates from the registered path.
    component_ = dlopen(RECORDING_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(component_, nullptr) << dlerror();
    auto stateOf = reinterpret_cast<RecordingStateFunction>(dlsym(component_, RECORDING_STATE_NAME));
    ASSERT_NE(stateOf, nullptr);
    // The component library is not unloaded between tests, so its state carries over from the
    // previous test and has to be reset before use.
    state_ = stateOf();
    *state_ = RecordingState();
    state_->script.list = {{VT_BSTR, L"a", 0}, {VT_BSTR, L"b", 0}, {VT_BSTR, L"c", 0}};
    registerComponent();
    adapter_ = dlopen(ADAPTER_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(adapter_, nullptr) << dlerror();
    // dlsym finds a function by its exact exported name, so both exports need C linkage; with a
    // C++ mangled name the lookup would give null.
    callMethod_ = reinterpret_cast<CallMethodFunction>(dlsym(adapter_, "callMethod"));
    callJsonMapMethod_ = reinterpret_cast<CallJsonMapMethodFunction>(dlsym(adapter_, "callJsonMapMethod"));
    ASSERT_NE(callMethod_, nullptr);
    ASSERT_NE(callJsonMapMethod_, nullptr);
  }

  // As the server does: release, then unload; the leak check then sees
  // whatever the unloaded copy still held.
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, possibly before the adapter was
    // loaded; then there is nothing to release.
    if (!adapter_) return;
    call("Tessivane_Release", {{"TessivaneFunctionIndex", "-3"}});
    dlclose(adapter_);
  }

  // The file is named after the class id in braces and lies in the folder that ULVQUIB_COM_DIR
  // names. Its content is just the path of the library, so deleting it makes the component
  // impossible to create.
  std::string registration() const { return comDir_ / "{6F1C2D7E-3B54-4C1A-9E2F-8A7B5C4D3E21}.reg"; }
  void registerComponent() const { testenv::writeFile(registration(), std::string(RECORDING_LIB) + "\n"); }

  // Through callJsonMapMethod, as the server calls; FunctionName is added.
  std::string call(const std::string& name, Pairs pairs = {}) {
    // The pairs are taken by value, so adding FunctionName does not change the caller's list.
    pairs.emplace_back("FunctionName", name);
    JsonMapPtr map(parseJsonMap(jsonOf(pairs).c_str()));
    EXPECT_NE(map, nullptr);
    const char* result = callJsonMapMethod_(map.get(), name.c_str());
    EXPECT_NE(result, nullptr);
    // The result is copied into a string at once because the adapter's text lasts only until the
    // next call. A null result has already failed the expectation; the substitute avoids building
    // a string from a null pointer.
    return result ? result : "<null>";
  }

  std::string callText(const char* json) {
    const char* result = callMethod_(json);
    EXPECT_NE(result, nullptr);
    return result ? result : "<null>";
  }

  // Answers "0" when the origin is accepted and "61908" when it is refused. Most tests call it
  // first, since the adapter starts locked.
  std::string unlock(const std::string& origin = kAllowedOrigin) {
    return call("Tessivane_Unlock", {{"TessivaneFunctionIndex", "-2"}, {"url", origin}});
  }

  // Every key of the member with a value of its own: texts long enough to
  // check their wiping, numbers 1000 * index + position among the numbers.
  static Pairs argumentsOf(int index) {
    // Numbers are counted apart from texts: for index 19, iFlags gets 19000 and slot gets 19001.
    // No two arguments of a member share a value, so swapped arguments are noticed.
    Pairs pairs{{"TessivaneFunctionIndex", std::to_string(index)}};
    int k = 0;
    for (const Key& key : keysOf(kMembers[index]))
      pairs.emplace_back(key.name, key.text ? textValue(index, key) : std::to_string(1000 * index + k++));
    return pairs;
  }
  // Holds both the member's and the key's name, so a text that arrives in the wrong place can be
  // recognised. Tests call it again to work out the expected value.
  static std::string textValue(int index, const Key& key) {
    return std::string(kMembers[index].name) + "-" + key.name + "-0123456789abcdef";
  }

  // Reads the log anew on each call and looks for the text anywhere within a line, so time stamps
  // or other prefixes do not matter.
  bool logHas(const std::string& text) const {
    for (const std::string& line : sandbox_.logLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  testenv::Sandbox sandbox_;
  testenv::TempDir comDir_;
  // Must be declared after comDir_, because members are initialised in order of declaration and
  // this one uses the folder's path. It is also destroyed first, while the folder still exists.
  testenv::ScopedEnv comEnv_{"ULVQUIB_COM_DIR", comDir_.path()};
  void* component_ = nullptr;
  void* adapter_ = nullptr;
  // Points into the component library and is not owned here. It stays usable after the adapter has
  // released its objects, which lets tests read objectsAlive afterwards.
  RecordingState* state_ = nullptr;
  CallMethodFunction callMethod_ = nullptr;
  CallJsonMapMethodFunction callJsonMapMethod_ = nullptr;
};

#if defined(__SANITIZE_ADDRESS__)
// A freed block stays in the sanitizer's quarantine untouched, apart from its
// first bytes, which the allocator reuses for its own record.
bool wipedAndReleased(const RecordedArgument& argument) {
  // Without a pointer there is no text block to check, as with a text passed as NULL.
  if (!argument.pointer) return true;
  auto* bytes = reinterpret_cast<unsigned char*>(argument.pointer);
  // The sanitizer marks freed memory as poisoned, so an address that is not poisoned belongs to a
  // block that is still allocated.
  if (!__asan_address_is_poisoned(bytes)) return false;
  constexpr size_t kAllocatorRecord = 8;
  // Reading a poisoned block would abort the test, so the mark is lifted for the loop and put back
  // afterwards; later stray uses of the block are still reported.
  __asan_unpoison_memory_region(bytes, argument.byteLength);
  bool zero = true;
  for (size_t i = kAllocatorRecord; i < argument.byteLength; ++i) zero = zero && bytes[i] == 0;
  __asan_poison_memory_region(bytes, argument.byteLength);
  return zero;
}
#endif

TEST_F(AdapterTest, EveryMemberReachesItsSlotWithItsKeysInOrderAndConvertsItsResult) {
  // The other tests loop over the table, so a lost row would merely shorten them; the fixed number
  // makes such a loss visible.
  ASSERT_EQ(kMemberCount, 60);
  ASSERT_EQ(unlock(), "0");
  for (int i = 0; i < kMemberCount; ++i) {
    SCOPED_TRACE(kMembers[i].name);
    // Emptied in each round, so that the single call expected below is the one made for this
    // member.
    state_->calls.clear();
    EXPECT_EQ(call(kMembers[i].name, argumentsOf(i)), scriptedAnswer(kMembers[i].result));
    ASSERT_EQ(state_->calls.size(), 1u);
    const RecordedCall& recorded = state_->calls[0];
    EXPECT_EQ(recorded.slot, 7 + i);
    const std::vector<Key> keys = keysOf(kMembers[i]);
    ASSERT_EQ(recorded.arguments.size(), keys.size());
    // Counts only the numbers, in step with argumentsOf, so that the expected values match those
    // sent.
    int k = 0;
    for (size_t a = 0; a < keys.size(); ++a) {
      const RecordedArgument& argument = recorded.arguments[a];
      EXPECT_EQ(argument.text, keys[a].text) << keys[a].name;
      if (keys[a].text)
        EXPECT_EQ(argument.value, wide(textValue(i, keys[a])));
      else
        EXPECT_EQ(argument.number, 1000 * i + k++);
    }
  }
}

// The page authors' reference, read as a page author reads it, and each of
// its rows called as documented: the adapter must pass every documented key,
// in that order and of that kind, to the member at that index, and answer a
// result of that kind. Every result code of the component is documented.
TEST_F(AdapterTest, ThePageAuthorsReferenceAgreesWithTheMemberTable) {
  const std::string doc = testenv::readFile(ULVQUIB_SCRIPTS_DIR "/../docs/page-functions.md");
  ASSERT_FALSE(doc.empty());
  // Matches a table row with index, name in backticks, arguments, result kind and a last free
  // column. Lines of another form are skipped, so a misspelt row shows up later as a wrong row
  // count.
  static const std::regex rowPattern(R"(^\| (\d+) \| `(\w+)` \| ([^|]*) \| (text|number|list|none) \| .*\|$)");
  static const std::regex argumentPattern(R"(`(\w+)` (text|number))");
  const std::map<std::string, Result> kinds{
      {"text", Result::text}, {"number", Result::number}, {"list", Result::list}, {"none", Result::none}};
  ASSERT_EQ(unlock(), "0");
  std::istringstream lines(doc);
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch row;
    if (!std::regex_match(line, row, rowPattern)) continue;
    SCOPED_TRACE(line);
    const int index = std::stoi(row[1]);
    // Rows must start at 0 and follow without gaps or repeats, since the count so far is compared
    // with the index in the row.
    EXPECT_EQ(index, rows++);
    // With the key check on, a key that the adapter wants but the reference leaves out or
    // misspells gives a refusal instead of a silent NULL or zero.
    Pairs pairs{{"TessivaneFunctionIndex", std::to_string(index)}, {"AdapterJsonKeyCheck", "true"}};
    std::vector<Key> keys;
    const std::string arguments = row[3];
    for (std::sregex_iterator it(arguments.begin(), arguments.end(), argumentPattern), end; it != end; ++it) {
      keys.push_back({(*it)[1], (*it)[2] == "text"});
      // The key is already in the list, so a number gets its position counted from 1: a second
      // argument that is a number is sent as 2 and compared with a + 1 below.
      pairs.emplace_back(keys.back().name, keys.back().text ? "doc-" + keys.back().name : std::to_string(keys.size()));
    }
    // Catches arguments that the pattern failed to read: the list may be empty only where the
    // column says none, and must be empty there.
    EXPECT_EQ(keys.empty(), arguments == "none");
    state_->calls.clear();
    EXPECT_EQ(call(row[2], pairs), scriptedAnswer(kinds.at(row[4])));
    ASSERT_EQ(state_->calls.size(), 1u);
    EXPECT_EQ(state_->calls[0].slot, 7 + index);
    ASSERT_EQ(state_->calls[0].arguments.size(), keys.size());
    for (size_t a = 0; a < keys.size(); ++a) {
      const RecordedArgument& argument = state_->calls[0].arguments[a];
      EXPECT_EQ(argument.text, keys[a].text) << keys[a].name;
      if (keys[a].text)
        EXPECT_EQ(argument.value, wide("doc-" + keys[a].name));
      else
        EXPECT_EQ(argument.number, static_cast<int32_t>(a + 1)) << keys[a].name;
    }
  }
  // Together with the order check above, this means that every member has exactly one row.
  EXPECT_EQ(rows, kMemberCount);

  const std::string codes = testenv::readFile(ULVQUIB_SCRIPTS_DIR "/../ULVZKQUIBCryptQVX/ResultCodes.h");
  // Takes each five-digit value starting with 6 that is assigned in the header; the reference must
  // show it as a table cell of its own.
  static const std::regex codePattern(R"(= (6\d{4});)");
  int documented = 0;
  for (std::sregex_iterator it(codes.begin(), codes.end(), codePattern), end; it != end; ++it, ++documented)
    EXPECT_NE(doc.find("| " + (*it)[1].str() + " |"), std::string::npos) << (*it)[1];
  // If the header were missing or written differently, the loop would find nothing and pass; the
  // lower bound prevents that.
  EXPECT_GE(documented, 12);
}

TEST_F(AdapterTest, ALockedAdapterCallsNoMemberButGetVersion) {
  // A refused origin leaves the adapter locked, so the loop below runs against a locked adapter
  // whose component exists.
  EXPECT_EQ(unlock("https://pages.example.org"), "61908");
  for (int i = 0; i < kMemberCount; ++i) {
    SCOPED_TRACE(kMembers[i].name);
    state_->calls.clear();
    const std::string answer = call(kMembers[i].name, argumentsOf(i));
    if (kMembers[i].checks == Checks::none) {
      EXPECT_EQ(answer, "text out");
      EXPECT_EQ(state_->calls.size(), 1u);
    } else {
      EXPECT_EQ(answer, "61908");
      EXPECT_TRUE(state_->calls.empty());
    }
  }
  // The lock is tested before the keys.
  EXPECT_EQ(call("QUIB_VerifyPIN", {{"AdapterJsonKeyCheck", "true"}}), "61908");
  // GetVersion passes 0 for a missing flag.
  state_->calls.clear();
  // The key check is asked for and the flag is missing, yet the call goes through, because
  // GetVersion is exempt from both tests.
  EXPECT_EQ(call("GetVersion", {{"TessivaneFunctionIndex", "48"}, {"AdapterJsonKeyCheck", "true"}}), "text out");
  ASSERT_EQ(state_->calls.size(), 1u);
  EXPECT_EQ(state_->calls[0].arguments[0].number, 0);
}

// Covers both ways of handling an incomplete request: strict, where the answer is 61016 and the
// component is not called, and lax, where the call is made with substitutes.
TEST_F(AdapterTest, MissingKeysRefuseOnlyWhenTheKeyCheckIsAsked) {
  ASSERT_EQ(unlock(), "0");
  for (int i = 0; i < kMemberCount; ++i) {
    SCOPED_TRACE(kMembers[i].name);
    const std::string index = std::to_string(i);
    state_->calls.clear();
    // The mixed spelling shows that the value of AdapterJsonKeyCheck is compared without regard to
    // case.
    const std::string strict = call(kMembers[i].name, {{"TessivaneFunctionIndex", index}, {"AdapterJsonKeyCheck", "tRUe"}});
    if (kMembers[i].checks == Checks::full) {
      EXPECT_EQ(strict, "61016");
      EXPECT_TRUE(state_->calls.empty());
    } else {
      // Members without keys have nothing that could be missing, and GetVersion is not checked, so
      // these answer as usual even in strict mode.
      EXPECT_EQ(strict, scriptedAnswer(kMembers[i].result));
    }
    // Without the check the component gets NULL texts and zeros.
    for (const Pairs& lax : {Pairs{{"TessivaneFunctionIndex", index}},
                             Pairs{{"TessivaneFunctionIndex", index}, {"AdapterJsonKeyCheck", "false"}}}) {
      state_->calls.clear();
      EXPECT_EQ(call(kMembers[i].name, lax), scriptedAnswer(kMembers[i].result));
      ASSERT_EQ(state_->calls.size(), 1u);
      ASSERT_EQ(state_->calls[0].arguments.size(), keysOf(kMembers[i]).size());
      for (const RecordedArgument& argument : state_->calls[0].arguments)
        EXPECT_TRUE(argument.text ? argument.null : argument.number == 0);
    }
  }
  EXPECT_TRUE(logHas("Json map key not found: bPIN"));
  // A key present with an empty value is sent, as an empty text.
  state_->calls.clear();
  // This request has no function index, so the member is found by its name. The empty PIN must
  // arrive as a text of length zero and not as NULL, which would mean that the key was absent.
  EXPECT_EQ(call("QUIB_VerifyPIN", {{"bPIN", ""}, {"iFlags", "1"}, {"AdapterJsonKeyCheck", "true"}}), "7");
  ASSERT_EQ(state_->calls.size(), 1u);
  EXPECT_FALSE(state_->calls[0].arguments[0].null);
  EXPECT_EQ(state_->calls[0].arguments[0].value, L"");
}

TEST_F(AdapterTest, ANegativeResultAnswers61011AndStillWipesAndReleasesTheTexts) {
  ASSERT_EQ(unlock(), "0");
  // The script fails every component call from here on, so each member takes the adapter's error
  // path, where the texts must be freed as on the normal path.
  state_->script.hr = E_FAIL;
  for (int i = 0; i < kMemberCount; ++i) {
    SCOPED_TRACE(kMembers[i].name);
    state_->calls.clear();
    EXPECT_EQ(call(kMembers[i].name, argumentsOf(i)), "61011");
    ASSERT_EQ(state_->calls.size(), 1u);
#if defined(__SANITIZE_ADDRESS__)
    for (const RecordedArgument& argument : state_->calls[0].arguments) EXPECT_TRUE(wipedAndReleased(argument));
#endif
  }
  EXPECT_TRUE(logHas("Catch component exception"));
  EXPECT_TRUE(logHas("[Safe Line] Safe in ComponentAPI_VerifyURL at "));
  // Back to success, to show that the failures left the adapter usable and that texts are wiped
  // and released after a successful call too.
  state_->script.hr = S_OK;
  state_->calls.clear();
  EXPECT_EQ(call("QUIB_VerifyPIN", argumentsOf(46)), "7");
#if defined(__SANITIZE_ADDRESS__)
  ASSERT_EQ(state_->calls.size(), 1u);
  EXPECT_TRUE(wipedAndReleased(state_->calls[0].arguments[0]));
#endif
}

TEST_F(AdapterTest, OutputsConvertToText) {
  ASSERT_EQ(unlock(), "0");
  // Each list element is followed by a semicolon, the last one included, so the text a, the number
  // 5 and an empty element give "a;5;;". Where a list is expected, a boolean gives "1" or "0" and
  // a plain number gives an empty text.
  struct Case {
    const char* what;
    void (*script)(Script&);
    const char* member;
    int index;
    std::string expected;
  };
  const Case cases[] = {
      {"list of texts, numbers and empties", [](Script& s) { s.list = {{VT_BSTR, L"a", 0}, {VT_I4, L"", 5}, {VT_EMPTY, L"", 0}}; },
       "QUIB_EnumCerts", 1, "a;5;;"},
      {"list with a negative VT_INT", [](Script& s) { s.list = {{VT_INT, L"", -12}}; }, "QUIB_EnumCerts", 1, "-12;"},
      {"empty list", [](Script& s) { s.list.clear(); }, "QUIB_EnumCerts", 1, ""},
      {"boolean true", [](Script& s) { s.listType = VT_BOOL; s.listNumber = 1; }, "QUIB_EnumCerts", 1, "1"},
      {"boolean false", [](Script& s) { s.listType = VT_BOOL; s.listNumber = 0; }, "QUIB_EnumCerts", 1, "0"},
      {"plain number", [](Script& s) { s.listType = VT_I4; s.listNumber = 3; }, "QUIB_EnumCerts", 1, ""},
      {"empty text", [](Script& s) { s.text = L""; }, "CAPICertGetIssuer", 3, ""},
      {"NULL text", [](Script& s) { s.nullText = true; }, "CAPICertGetIssuer", 3, ""},
      {"text beyond ASCII", [](Script& s) { s.text = L"Zertifikat \u00e4\u20ac"; }, "CAPICertGetIssuer", 3,
       "Zertifikat \xc3\xa4\xe2\x82\xac"},
      {"negative number", [](Script& s) { s.number = -1; }, "QUIB_VerifyPIN", 46, "-1"},
      {"no output", [](Script&) {}, "SetCodePage", 44, "0"},
      {"no output", [](Script&) {}, "SetXMLReferenceDirs", 36, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the default script, so settings such as nullText do not carry over;
    // this also drops the three-element list from SetUp.
    state_->script = Script();
    c.script(state_->script);
    EXPECT_EQ(call(c.member, argumentsOf(c.index)), c.expected);
  }
}

// Number arguments arrive as text. TRUE and False are read as 1 and 0 in any case, digits are read
// up to the first other character, so 12abc is 12, and values beyond 32 bits stop at the nearest
// limit.
TEST_F(AdapterTest, NumberArgumentsReadBooleansAndLeadingDigits) {
  ASSERT_EQ(unlock(), "0");
  const std::pair<const char*, int32_t> cases[] = {{"42", 42},       {"TRUE", 1},       {"False", 0},
                                                   {"-7", -7},       {"12abc", 12},     {"abc", 0},
                                                   {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    state_->calls.clear();
    // The answer is the same for each case, so it is ignored; what counts is the number recorded
    // by the component.
    call("QUIB_DetectCard", {{"TessivaneFunctionIndex", "55"}, {"iFlags", text}});
    ASSERT_EQ(state_->calls.size(), 1u);
    EXPECT_EQ(state_->calls[0].arguments[0].number, number);
  }
}

TEST_F(AdapterTest, AnUncreatableComponentAnswers61905UntilItCanBeCreated) {
  // Removed after SetUp but before the first call. This works because the adapter creates the
  // component on a call, not when it is loaded.
  std::filesystem::remove(registration());
  EXPECT_EQ(unlock(), "61905");
  EXPECT_EQ(call("GetVersion", {{"TessivaneFunctionIndex", "48"}}), "61905");
  EXPECT_EQ(state_->objectsMade, 0);
  registerComponent();
  // The failed attempts are not remembered: the same loaded adapter tries again and succeeds once
  // the file is back.
  EXPECT_EQ(unlock(), "0");
  EXPECT_EQ(state_->objectsMade, 1);
  EXPECT_EQ(call("QUIB_GetSlotCount", {{"TessivaneFunctionIndex", "45"}}), "7");
}

// The index is a shortcut. If the name at that index differs, or the index is out of range, the
// name decides, compared without regard to case: index 2 with QUIB_VerifyPIN reaches member 46.
// The negative system indexes -1 and -2 are taken without comparing the name.
TEST_F(AdapterTest, DispatchByIndexFallsBackToTheNameSearch) {
  ASSERT_EQ(unlock(), "0");
  const struct {
    const char* index;  // nullptr: no TessivaneFunctionIndex
    const char* name;
    // Real slots start at 7, so 0 is free to mark the cases that the adapter answers itself or
    // refuses.
    int slot;  // 0: no component call
    const char* answer;
  } cases[] = {
      {"2", "CAPICertGetSerialNumber", 7 + 2, "text out"},
      {"2", "QUIB_VerifyPIN", 7 + 46, "7"},
      {nullptr, "get_lastError", 7, "7"},
      {nullptr, "quib_verifypin", 7 + 46, "7"},
      {"60", "QUIB_GetSlotCount", 7 + 45, "7"},
      {"-4", "QUIB_GetSlotCount", 7 + 45, "7"},
      {"5", "TESSIVANE_GETVERSION", 0, "1,0,20,1127"},
      {"-1", "anything", 0, "1,0,20,1127"},
      {"-2", "QUIB_VerifyPIN", 0, "0"},
      {"3", "NoSuchFunction", 0, "61005"},
      {"3", "", 0, "61005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index ? c.index : "none") + " " + c.name);
    state_->calls.clear();
    Pairs pairs;
    if (c.index) pairs.emplace_back("TessivaneFunctionIndex", c.index);
    EXPECT_EQ(call(c.name, pairs), c.answer);
    if (c.slot) {
      ASSERT_EQ(state_->calls.size(), 1u);
      EXPECT_EQ(state_->calls[0].slot, c.slot);
    } else {
      EXPECT_TRUE(state_->calls.empty());
    }
  }
  // A name far longer than any known one must end in the ordinary answer for an unknown function.
  EXPECT_EQ(call(std::string(300, 'Q'), {{"TessivaneFunctionIndex", "3"}}), "61005");
  EXPECT_TRUE(logHas("TessivaneFunctionIndex is not match with adapter"));
  EXPECT_TRUE(logHas("FunctionIndex: Out of range"));
  EXPECT_TRUE(logHas("\tComponent api: 60"));
  EXPECT_TRUE(logHas("\tSystem api: 3"));
}

// A null, empty or malformed request gives an empty text, while a well-formed one without
// FunctionName gives 61005.
TEST_F(AdapterTest, TheTextEntryPointParsesItsOwnRequest) {
  EXPECT_EQ(callText(nullptr), "");
  EXPECT_EQ(callText("{}"), "");
  EXPECT_EQ(callText(R"({"FunctionName":)"), "");
  EXPECT_EQ(callText(R"({"url":"https://127.0.0.1"})"), "61005");
  EXPECT_EQ(callJsonMapMethod_(nullptr, "GetVersion"), std::string());
  // None of the requests so far got as far as creating a component.
  EXPECT_EQ(state_->objectsMade, 0);
  EXPECT_EQ(callText(R"({"FunctionName":"Tessivane_Unlock","TessivaneFunctionIndex":"-2","url":"https://127.0.0.1:56441"})"),
            "0");
  EXPECT_EQ(callText(R"({"FunctionName":"QUIB_GetErrorPINCount","TessivaneFunctionIndex":"47"})"), "7");
  EXPECT_EQ(state_->objectsMade, 1);
}

// Release destroys the component and forgets the unlocking, but the library stays loaded and can
// be used again.
TEST_F(AdapterTest, ReleaseTearsDownAndTheNextCallStartsLockedWithANewComponent) {
  ASSERT_EQ(unlock(), "0");
  EXPECT_EQ(call("Tessivane_Release", {{"TessivaneFunctionIndex", "-3"}}), "");
  EXPECT_EQ(state_->objectsAlive, 0);
  // The refused call still creates a new component, since creation comes before the lock test;
  // hence two objects made and one alive.
  EXPECT_EQ(call("QUIB_GetSlotCount", {{"TessivaneFunctionIndex", "45"}}), "61908");
  EXPECT_EQ(state_->objectsMade, 2);
  EXPECT_EQ(state_->objectsAlive, 1);
  EXPECT_EQ(unlock("http://evil.example.com"), "61908");
  EXPECT_EQ(call("Tessivane_Unlock", {{"TessivaneFunctionIndex", "-2"}}), "61908");
  EXPECT_EQ(unlock("http://127.0.0.1/"), "0");
  // Once unlocked, the unlock answers without a url.
  EXPECT_EQ(call("Tessivane_Unlock", {{"TessivaneFunctionIndex", "-2"}}), "0");
  EXPECT_EQ(call("QUIB_GetSlotCount", {{"TessivaneFunctionIndex", "45"}}), "7");
}

// The scheme must be http or https and the whole host must match, without regard to case; the port
// does not matter. A known host as part of a longer name, or with a dot at its end, is refused.
TEST_F(AdapterTest, OnlyPagesOfTheBuiltInListUnlock) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://127.0.0.1:56441", "0"},          {"http://127.0.0.1", "0"},
      {"https://app.tessivane.localhost", "0"}, {"ftp://127.0.0.1", "61908"},
      {"127.0.0.1", "61908"},                    {"https://127.0.0.2", "61908"},
      {"http://localhost:8080", "0"},            {"https://LOCALHOST", "0"},
      {"http://localhost.example.com", "61908"}, {"http://mylocalhost:8080", "61908"},
      {"http://localhost.", "61908"},
  };
  for (const auto& [origin, answer] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(unlock(origin), answer);
    // An unlocked adapter accepts any further unlock, so without this release each refusal that
    // follows an accepted origin would wrongly answer "0".
    call("Tessivane_Release", {{"TessivaneFunctionIndex", "-3"}});
  }
  EXPECT_TRUE(logHas("Input domain is not url"));
}

TEST_F(AdapterTest, AResultStaysValidUntilTheNextCall) {
  ASSERT_EQ(unlock(), "0");
  JsonMapPtr map(parseJsonMap(R"({"TessivaneFunctionIndex":"3","strCert":"x","iFlags":"1"})"));
  const char* first = callJsonMapMethod_(map.get(), "CAPICertGetIssuer");
  // Copied before the second call, which ends the life of the text that first points to.
  const std::string copy = first;
  EXPECT_EQ(std::string(first), "text out");
  state_->script.nullText = true;
  const char* second = callJsonMapMethod_(map.get(), "CAPICertGetIssuer");
  EXPECT_EQ(std::string(second), "");
  EXPECT_EQ(copy, "text out");
#if defined(__SANITIZE_ADDRESS__)
  // The poisoned address shows that the second call freed the old text. The pointer itself is only
  // tested here, not read through.
  EXPECT_TRUE(__asan_address_is_poisoned(first));
#endif
}

}  // namespace
