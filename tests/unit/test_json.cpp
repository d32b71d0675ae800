// The JSON map: parsing, case-blind lookup, setters, the Base64 serialiser,
// decoding by companion keys (AES against GnuTLS as the page's side) and the
// masked parameter dump.
#include "Json.h"
#include "Log.h"
#include "support/TestEnv.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

using testenv::Sandbox;

namespace {

// The library's char pointers are released with free, so a unique_ptr around one needs this
// deleter; the default one would call delete on malloc memory.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Takes ownership of a returned text and copies it up to its first NUL. Null becomes nullopt, so a
// test can tell an absent value from an empty one.
std::optional<std::string> take(char* text) {
  std::unique_ptr<char, FreeDeleter> owned(text);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

// A refused text gives an empty JsonMapPtr, which tests false. The text goes over as a C string,
// so it ends at its first NUL.
JsonMapPtr parse(const std::string& text) { return JsonMapPtr(parseJsonMap(text.c_str())); }
std::optional<std::string> get(const JsonMap* map, const char* key) { return take(getJsonMapValue(map, key)); }
// Looks up the stored value without the companion decoding that get() goes through, so tests can
// compare stored and decoded forms. The map must not be null. For an empty map the range is 0 to
// -1, which the search has to treat as nothing to look at.
std::optional<std::string> search(const JsonMap* map, const char* key) {
  JsonMapEntry probe{};
  probe.key = const_cast<char*>(key);
  return take(BinarySearchTessivaneJsonMap(map, 0, map->count - 1, &probe));
}

// Joins the pairs in the given order with no blanks, for example {"a":"1","b":"2"}, and {} for no
// pairs. Nothing is escaped, so keys and values must be free of quotes and of backslashes that are
// not meant as JSON escapes.
std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) text += ",";
    text += "\"" + pairs[i].first + "\":\"" + pairs[i].second + "\"";
  }
  return text + "}";
}

std::string base64Decode(const std::string& text) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
  gnutls_datum_t out{};
  // The marker holds characters outside the test alphabet, so a failed decoding cannot equal an
  // expected value by chance.
  if (gnutls_base64_decode2(&in, &out) != 0) return "<not base64>";
  std::string result(reinterpret_cast<char*>(out.data), out.size);
  // GnuTLS allocated the output, so it goes back through gnutls_free once the bytes are copied
  // into the string.
  gnutls_free(out.data);
  return result;
}

// Reads the first count entries as they lie in the array. Each of them must have a key, since a
// std::string cannot be built from null.
std::vector<std::string> keysInOrder(const JsonMap* map) {
  std::vector<std::string> keys;
  for (int i = 0; i < map->count; ++i) keys.emplace_back(map->entries[i].key);
  return keys;
}

std::string lowered(std::string text) {
  // The inner cast matters for bytes such as 0xC3: where char is signed they are negative, and
  // tolower is undefined for negative values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The part of a log line after the writer's head.
std::vector<std::string> bodies(const Sandbox& box) {
  // The match is greedy and anchored at the start, so everything up to the bracketed number pair
  // after [DEBUG] goes. A line without such a head stays whole.
  static const std::regex head(R"(^.*\[DEBUG\] \[\d+-\d+\] )");
  std::vector<std::string> out;
  for (const auto& line : box.logLines()) out.push_back(std::regex_replace(line, head, ""));
  return out;
}

// The body must equal the whole line, not just contain it. The log is read afresh on each call, so
// lines written since the last call count too.
bool logHas(const Sandbox& box, const std::string& line) {
  for (const auto& body : bodies(box))
    if (body == line) return true;
  return false;
}

}  // namespace

// ---- Parsing, lookup and serialising ----------------------------------------

// Any flat object of 1 to 128 string pairs parses; every key is found in any
// case; the serialised text parses again and its values decode to the texts.
TEST(JsonMapRoundTrip, RandomFlatObjectsSurviveParseLookupAndSerialise) {
  // The fixed seed gives the same texts on every run of a build, so a failure can be repeated.
  std::mt19937 random(20240611);
  // Quote and backslash are left out because jsonObject does not escape. The JSON punctuation is
  // there to show that it has no effect inside strings. The last two bytes form one UTF-8 letter
  // but are drawn singly, so broken sequences occur as well.
  const std::string alphabet = "abcXYZ019 _-.:/{}[],=+\xC3\xA9";
  auto randomText = [&](size_t maxLength) {
    // The length runs from 0 to maxLength inclusive, so empty values occur too.
    std::string text(random() % (maxLength + 1), ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
  };
  // 1 and 128 are the ends of the accepted range. Each map is freed at the end of its round, so 5
  // and 64 are parsed after a full map was released.
  for (size_t n : {1, 2, 3, 20, 127, 128, 5, 64}) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The number and the underscore behind it keep keys distinct even without regard to case: K1_
    // and K10_ differ at the third character. The alphabet cannot spell a companion suffix, so no
    // value is decoded on lookup.
    for (size_t i = 0; i < n; ++i) pairs.emplace_back("K" + std::to_string(i) + "_" + randomText(8), randomText(40));
    JsonMapPtr map = parse(jsonObject(pairs));
    ASSERT_TRUE(map) << n;
    ASSERT_EQ(map->count, static_cast<int>(n));
    ASSERT_TRUE(map->sourceText);
    EXPECT_EQ(map->sourceText, jsonObject(pairs));
    auto keys = keysInOrder(map.get());
    // std::string compares bytes as unsigned, so 0xC3 comes after the ASCII letters here, which is
    // the order the map's own comparison must keep.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(),
                               [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); }));
    for (const auto& [key, value] : pairs) {
      EXPECT_EQ(get(map.get(), lowered(key).c_str()), value) << key;
    }

    std::optional<std::string> text = take(jsonMapToText(map.get()));
    ASSERT_TRUE(text);
    JsonMapPtr again = parse(*text);
    ASSERT_TRUE(again) << *text;
    ASSERT_EQ(again->count, static_cast<int>(n));
    for (const auto& [key, value] : pairs) {
      // The second map holds the Base64 texts themselves, so each is decoded by GnuTLS before it
      // is compared with the original value.
      auto encoded = search(again.get(), key.c_str());
      ASSERT_TRUE(encoded) << key;
      EXPECT_EQ(base64Decode(*encoded), value) << key;
    }
  }
}

TEST(JsonMapParse, RefusesWhatIsNoFlatObjectOfUpTo128Pairs) {
  std::vector<std::pair<std::string, std::string>> tooMany;
  // 129 pairs are one more than the largest object that the round trip test gets accepted.
  for (int i = 0; i < 129; ++i) tooMany.emplace_back("k" + std::to_string(i), "v");
  const std::vector<std::string> refused = {"{}", "", "   ", "plain", "{\"a\":", "{\"a\":\"b\"", "[", "\"lonely\"",
                                            jsonObject(tooMany)};
  for (const auto& text : refused) EXPECT_FALSE(parse(text)) << text;
  // Called directly, because parse() builds a std::string and cannot pass on a null pointer.
  EXPECT_EQ(parseJsonMap(nullptr), nullptr);
}

TEST(JsonMapParse, RefusalIsLoggedWithoutTheRequestText) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  // The missing closing brace makes the parse fail after the PIN has been read, the case in which
  // an error line could quote it.
  EXPECT_FALSE(parse("{\"strPIN\":\"1234\""));
  EXPECT_TRUE(logHas(box, "[P][Error] jsmn parse error"));
  for (const auto& line : bodies(box)) EXPECT_EQ(line.find("1234"), std::string::npos) << line;
}

TEST(JsonMapParse, ValuesAreUnescapedKeysKeptAsWritten) {
  JsonMapPtr map = parse(R"({"q":"say \"hi\"", "u":"\u0041", "nl":"a\nb", "k\"x":"v", "empty":"", "  sp ":"1"})");
  ASSERT_TRUE(map);
  EXPECT_EQ(get(map.get(), "q"), "say \"hi\"");
  EXPECT_EQ(get(map.get(), "u"), "\\u0041");
  EXPECT_EQ(get(map.get(), "nl"), "a\nb");
  EXPECT_EQ(get(map.get(), "k\\\"x"), "v");
  EXPECT_EQ(get(map.get(), "empty"), "");
  EXPECT_EQ(get(map.get(), "  SP "), "1");
  // Blanks belong to the key: it is found with its two leading blanks and not without them.
  EXPECT_EQ(get(map.get(), "sp"), std::nullopt);
}

TEST(JsonMapParse, SortsWithoutRegardToCaseAndDropsAnEmptyKey) {
  JsonMapPtr map = parse(R"({"B":"2", "":"lost", "a":"1", "C":"3", "_":"u"})");
  ASSERT_TRUE(map);
  // stricmp folds to lower case, so '_' (0x5F) sorts before 'a' (0x61).
  EXPECT_EQ(keysInOrder(map.get()), (std::vector<std::string>{"_", "a", "B", "C"}));
  EXPECT_EQ(get(map.get(), "A"), "1");
  // Five pairs went in and four were kept, so index 4 is the first slot past the count, and the
  // dropped pair must not leave a key there.
  EXPECT_EQ(map->entries[4].key, nullptr);
}

TEST(JsonMapParse, NestedValueIsStoredAsItsText) {
  JsonMapPtr map = parse(R"({"outer":{"inner":"x"},"n":5})");
  ASSERT_TRUE(map);
  EXPECT_EQ(get(map.get(), "outer"), R"({"inner":"x"})");
  // The inner pair becomes an entry of the same flat map beside its parent, so its key is found
  // without naming the outer one.
  EXPECT_EQ(get(map.get(), "inner"), "x");
  EXPECT_EQ(get(map.get(), "n"), "5");
}

TEST(JsonMapSearch, EmptyMapRawValuesAndRanges) {
  JsonMapPtr empty(newJsonMap());
  EXPECT_EQ(search(empty.get(), "a"), std::nullopt);

  JsonMapPtr map = parse(R"({"a":"1","b":"2","c":"3","d":"4"})");
  ASSERT_TRUE(map);
  JsonMapEntry probe{};
  probe.key = const_cast<char*>("D");
  // The key d lies at index 3, outside the range 0 to 1, so the limits of the search are
  // respected.
  EXPECT_EQ(take(BinarySearchTessivaneJsonMap(map.get(), 0, 1, &probe)), std::nullopt);
  // Limits beyond the array are accepted and must not lead to a read outside it.
  EXPECT_EQ(take(BinarySearchTessivaneJsonMap(map.get(), -5, 500, &probe)), "4");
  EXPECT_EQ(BinarySearchTessivaneJsonMap(map.get(), 0, 3, nullptr), nullptr);
  EXPECT_EQ(BinarySearchTessivaneJsonMap(nullptr, 0, 3, &probe), nullptr);

  // An entry without value gives its raw bytes, NUL-terminated so that a
  // caller reading them as a text stays inside the copy.
  std::free(map->entries[1].value);
  // The pointer is cleared after the free, or the map's release would free the old value a second
  // time.
  map->entries[1].value = nullptr;
  map->entries[1].raw = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(map->entries[1].raw, "xyz", 3);
  map->entries[1].rawLength = 3;
  probe.key = const_cast<char*>("b");
  // Held as a pointer instead of going through take(), because the check below needs the byte
  // after the three data bytes.
  std::unique_ptr<char, FreeDeleter> raw(BinarySearchTessivaneJsonMap(map.get(), 0, 3, &probe));
  ASSERT_TRUE(raw);
  // Four bytes are compared: x, y, z and the NUL that the copy must add.
  EXPECT_EQ(std::memcmp(raw.get(), "xyz", 4), 0);
  EXPECT_EQ(get(map.get(), "b"), "xyz");
}

TEST(JsonMapCompare, SignOfCaseBlindOrderAnd100ForNull) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The results are signs, not differences: '_' and 'a' are 2 apart and still give -1. The 0xC3
  // case needs an unsigned comparison, as a signed byte would be -61 and sort before z.
  for (const Case& c : {Case{"a", "A", 0}, Case{"a", "B", -1}, Case{"b", "A", 1}, Case{"_", "A", -1},
                        Case{"ab", "a", 1}, Case{"\xC3", "z", 1}}) {
    JsonMapEntry a{}, b{};
    a.key = const_cast<char*>(c.a);
    b.key = const_cast<char*>(c.b);
    EXPECT_EQ(compareJsonMapEntry(&a, &b), c.expected) << c.a << " " << c.b;
  }
  JsonMapEntry e{};
  // 100 lies outside -1 to 1, so a null argument cannot be taken for an order.
  EXPECT_EQ(compareJsonMapEntry(nullptr, &e), 100);
  EXPECT_EQ(compareJsonMapEntry(&e, nullptr), 100);
}

TEST(JsonMapSet, ReplacesInAnyCaseKeepingTheStoredKeyAndAppendsSorted) {
  JsonMapPtr map(newJsonMap());
  ASSERT_TRUE(map);
  EXPECT_EQ(setJsonMapValue(map.get(), "b", "2"), 0);
  EXPECT_EQ(setJsonMapValue(map.get(), "SessionId", "x"), 0);
  EXPECT_EQ(setJsonMapValue(map.get(), "A", "1"), 0);
  // The key matches SessionId without regard to case, so the value changes, the count does not,
  // and the first spelling stays.
  EXPECT_EQ(setJsonMapValue(map.get(), "SESSIONID", "y"), 0);
  EXPECT_EQ(keysInOrder(map.get()), (std::vector<std::string>{"A", "b", "SessionId"}));
  EXPECT_EQ(get(map.get(), "sessionid"), "y");
  // A map built by setters was not parsed from any text, so it has no source text.
  EXPECT_EQ(map->sourceText, nullptr);

  // A null value keeps the entry and drops its value: the count stays 3, but the serialiser leaves
  // b out. The values in the text are Base64, MQ== for 1 and eQ== for y.
  EXPECT_EQ(setJsonMapValue(map.get(), "b", nullptr), 0);
  EXPECT_EQ(map->count, 3);
  EXPECT_EQ(take(jsonMapToText(map.get())), R"({"A": "MQ==", "SessionId": "eQ=="})");

  // A call that stores nothing also returns 0, so the return value does not tell a caller whether
  // the value was kept.
  EXPECT_EQ(setJsonMapValue(nullptr, "k", "v"), 0);
  EXPECT_EQ(setJsonMapValue(map.get(), nullptr, "v"), 0);
  EXPECT_EQ(map->count, 3);
}

TEST(JsonMapSet, AFullMapStaysAsItIs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Starting at 1000 gives all keys four digits, so their text order is their number order, k1000
  // to k1127.
  for (int i = 0; i < 128; ++i) pairs.emplace_back("k" + std::to_string(1000 + i), "v");
  JsonMapPtr map = parse(jsonObject(pairs));
  ASSERT_TRUE(map);
  const auto before = keysInOrder(map.get());
  // The new key would sort before all others, so a store that moved entries before checking for
  // room would show up in the comparison of the order.
  EXPECT_EQ(setJsonMapValue(map.get(), "a-new-one", "x"), 0);
  EXPECT_EQ(map->count, 128);
  EXPECT_EQ(keysInOrder(map.get()), before);
  EXPECT_EQ(get(map.get(), "a-new-one"), std::nullopt);
  EXPECT_TRUE(map->sourceText);
  // An existing key can still be changed.
  EXPECT_EQ(setJsonMapValue(map.get(), "K1000", "changed"), 0);
  EXPECT_EQ(get(map.get(), "k1000"), "changed");
}

// Freed blocks are handed out again: every new map, whatever the maps freed
// before it held (a full parsed one, raw bytes, a built one), is empty and
// zero in all its entries, as the adapters that receive maps may rely on.
TEST(JsonMapNew, IsAllZeroAfterFullAndBuiltMapsWereFreed) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The value lengths run from 0 to 127, which spreads the freed blocks over many sizes.
  for (int i = 0; i < 128; ++i) pairs.emplace_back("k" + std::to_string(i), std::string(size_t(i), 'v'));
  for (int round = 0; round < 3; ++round) {
    std::vector<JsonMap*> freed;
    for (int i = 0; i < 20; ++i) {
      JsonMap* full = parseJsonMap(jsonObject(pairs).c_str());
      ASSERT_TRUE(full);
      full->entries[5].raw = static_cast<uint8_t*>(std::malloc(2));
      full->entries[5].rawLength = 2;
      freed.push_back(full);
      JsonMap* built = newJsonMap();
      ASSERT_TRUE(built);
      setJsonMapResult(built, 61005 + i);
      freed.push_back(built);
    }
    // All 40 maps of a round are freed together, and just as many new ones are then made and kept
    // alive at once, so the allocator can hand most or all of the used blocks back.
    for (JsonMap* map : freed) freeJsonMap(map);
    std::vector<JsonMapPtr> fresh;
    for (int i = 0; i < 40; ++i) {
      fresh.emplace_back(newJsonMap());
      ASSERT_TRUE(fresh.back());
      const JsonMap& map = *fresh.back();
      EXPECT_EQ(map.count, 0);
      EXPECT_EQ(map.sourceText, nullptr);
      // Goes through the whole array and not only up to count, which is 0 here and would check
      // nothing.
      for (const JsonMapEntry& entry : map.entries) {
        ASSERT_EQ(entry.key, nullptr);
        ASSERT_EQ(entry.value, nullptr);
        ASSERT_EQ(entry.raw, nullptr);
        ASSERT_EQ(entry.rawLength, 0u);
      }
    }
  }
}

TEST(JsonMapToText, LayoutOfResultsEmptyValuesAndEmptyMaps) {
  JsonMapPtr map(newJsonMap());
  ASSERT_TRUE(map);
  EXPECT_EQ(take(jsonMapToText(map.get())), "{}");
  setJsonMapValue(map.get(), "nothing", nullptr);
  // An entry without a value is left out of the text, while the empty string stored further down
  // is written as "".
  EXPECT_EQ(take(jsonMapToText(map.get())), "{}");
  setJsonMapResult(map.get(), 0);
  EXPECT_EQ(take(jsonMapToText(map.get())), R"({"result": "MA=="})");
  // The second result replaces the first under the same key. LTYxMDA1 is Base64 of -61005, minus
  // sign included.
  setJsonMapResult(map.get(), -61005);
  setJsonMapValue(map.get(), "Empty", "");
  EXPECT_EQ(take(jsonMapToText(map.get())), R"({"Empty": "", "result": "LTYxMDA1"})");
  EXPECT_EQ(jsonMapToText(nullptr), nullptr);
}

// ---- Decoding by companion keys --------------------------------------------

TEST(JsonMapDecode, FirstTrueCompanionDecides) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // When several companions are true only one is applied: a*b with both the plain and the Base64
  // flag gives a\b. The Base64 value is percent-decoded first, so %2F becomes / before the Base64
  // step. A companion counts only if it equals true in any case, with nothing after it.
  const Case cases[] = {
      {R"({"p":"C:*temp*a.txt","p_TessivaneFlag":"TRUE"})", "C:\\temp\\a.txt"},
      {R"({"p":"C:==TessivaneSlash==temp","P_TESSIVANESLASHFLAG":"true"})", "C:\\temp"},
      {R"({"p":"YStiPWM%2FL36%2B%2Bw%3D%3D","p_TessivaneBase64Flag":"True"})", "a+b=c?/~\xBE\xFB"},
      {R"({"p":"a*b","p_TessivaneFlag":"true","p_TessivaneBase64Flag":"true"})", "a\\b"},
      {R"({"p":"a*b","p_TessivaneSlashFlag":"true","p_TessivaneFlag":"false"})", "a*b"},
      {R"({"p":"a*b","p_TessivaneFlag":"yes"})", "a*b"},
      {R"({"p":"a*b","p_TessivaneFlag":"true "})", "a*b"},
      {R"({"p":"a*b","p_TessivaneFlag":"truetrue"})", "a*b"},
      {R"({"p":"a*b","x_TessivaneFlag":"true"})", "a*b"},
      // Keys that sort between the key and its companions, near-companions
      // and other keys' companions change nothing.
      {R"({"p_TessivaneFlagX":"true","p.1":"1","p":"a*b","p_TessivaneHide":"true","p_Tessivan":"true",)"
       R"("pa_TessivaneFlag":"false","p_TessivaneFlag":"true","o_TessivaneSlashFlag":"true"})",
       "a\\b"},
      {R"({"p_TessivaneFlagX":"true","p":"a*b","p_TessivaneBase64":"true","p__TessivaneFlag":"true"})", "a*b"},
  };
  for (const Case& c : cases) {
    JsonMapPtr map = parse(c.json);
    ASSERT_TRUE(map) << c.json;
    EXPECT_EQ(get(map.get(), "P"), c.expected) << c.json;
    const std::optional<std::string> stored = search(map.get(), "p");
    ASSERT_TRUE(stored);
    // Decoding the stored text by hand must agree with the lookup, which finds and decodes in one
    // call.
    EXPECT_EQ(take(decodeJsonMapValue(map.get(), "p", stored->c_str())), c.expected) << c.json;
  }
}

// Among many keys (more than a request usually holds), each key is decoded
// by its own companions only, also when they are built into the map later.
TEST(JsonMapDecode, CompanionsAreFoundAmongManyKeys) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // k1 is a prefix of k10 to k19, so a search for companions by prefix alone would mix up their
  // flags. Every third key has a true flag, every third a false one, and the rest have none.
  for (int i = 0; i < 30; ++i) {
    const std::string key = "k" + std::to_string(i);
    pairs.emplace_back(key, "v*" + std::to_string(i));
    if (i % 3 == 0) pairs.emplace_back(key + "_TessivaneFlag", "true");
    if (i % 3 == 1) pairs.emplace_back(key + "_TessivaneFlag", "false");
  }
  JsonMapPtr map = parse(jsonObject(pairs));
  ASSERT_TRUE(map);
  for (int i = 0; i < 30; ++i) {
    const std::string key = "K" + std::to_string(i);
    const std::string plain = "v*" + std::to_string(i);
    EXPECT_EQ(get(map.get(), key.c_str()), i % 3 == 0 ? "v\\" + std::to_string(i) : plain) << key;
  }
  // Companions are consulted when a value is read, not when the map is parsed: a flag added now
  // switches decoding on for k2, and changing the one of k0 switches it off.
  setJsonMapValue(map.get(), "k2_TESSIVANEFLAG", "TRUE");
  EXPECT_EQ(get(map.get(), "k2"), "v\\2");
  setJsonMapValue(map.get(), "k0_TessivaneFlag", "no");
  EXPECT_EQ(get(map.get(), "k0"), "v*0");
}

// Reading into a buffer gives what the looked-up value gives, cut to the
// buffer: plain values, decoded ones, raw bytes and absent keys.
TEST(JsonMapRead, BufferHoldsTheDecodedValueCutToItsSize) {
  struct Case {
    const char* json;
    const char* key;
    size_t capacity;
    const char* expected;
  };
  // The capacity includes the closing NUL: 5 leaves room for ABCD, and 1 gives an empty text. The
  // cut comes after decoding, so the Base64 case yields the first four decoded characters and not
  // a piece of the encoded text.
  const Case cases[] = {
      {R"({"SessionId":"ABCD_SID","FunctionName":"Echo"})", "sessionid", 64, "ABCD_SID"},
      {R"({"SessionId":"ABCD_SID"})", "SessionId", 5, "ABCD"},
      {R"({"SessionId":"ABCD_SID"})", "SessionId", 1, ""},
      {R"({"SessionId":""})", "SessionId", 8, ""},
      {R"({"SessionId":"ABCD_SID"})", "FunctionName", 8, ""},
      {R"({"p":"a*b","p_TessivaneFlag":"true"})", "p", 8, "a\\b"},
      {R"({"p":"YStiPWM%2FL36%2B%2Bw%3D%3D","p_TessivaneBase64Flag":"True"})", "P", 5, "a+b="},
      {R"({"p":"a*b","p_TessivaneFlag":"false","p_TessivaneSlashFlag":"yes"})", "p", 8, "a*b"},
  };
  for (const Case& c : cases) {
    JsonMapPtr map = parse(c.json);
    ASSERT_TRUE(map) << c.json;
    char buffer[64];
    // The fill has no zero byte, so a NUL found in the buffer was written by the call.
    std::memset(buffer, 'x', sizeof buffer);
    readJsonMapValue(map.get(), c.key, buffer, c.capacity);
    EXPECT_EQ(std::string(buffer), c.expected) << c.json << " " << c.key;
  }
  // Raw bytes read as a text, up to their first NUL.
  JsonMapPtr map(newJsonMap());
  // A null value creates the entry with its key alone, which the raw bytes are then attached to.
  setJsonMapValue(map.get(), "r", nullptr);
  map->entries[0].raw = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(map->entries[0].raw, "ab\0c", 4);
  map->entries[0].rawLength = 4;
  char buffer[8] = "xxxxxxx";
  readJsonMapValue(map.get(), "r", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "ab");
  // With a null map the buffer is still cleared, so the ab of the call before cannot be taken for
  // a value.
  readJsonMapValue(nullptr, "r", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  readJsonMapValue(map.get(), "r", nullptr, 8);
}

TEST(JsonMapDecode, CompanionIsReadUndecodedAndNullArgumentsAreSafe) {
  // The companion's own companion does not count: it holds "dHJ1ZQ==" (true in Base64).
  JsonMapPtr map = parse(R"({"p":"a*b","p_TessivaneFlag":"dHJ1ZQ==","p_TessivaneFlag_TessivaneBase64Flag":"true"})");
  ASSERT_TRUE(map);
  EXPECT_EQ(get(map.get(), "p"), "a*b");
  // Without a map or a key no companion can be found, so the text comes back as an unchanged copy.
  // Only a null text gives null.
  EXPECT_EQ(take(decodeJsonMapValue(nullptr, "p", "a*b")), "a*b");
  EXPECT_EQ(take(decodeJsonMapValue(map.get(), nullptr, "a*b")), "a*b");
  EXPECT_EQ(decodeJsonMapValue(map.get(), "p", nullptr), nullptr);
  EXPECT_EQ(get(nullptr, "p"), std::nullopt);
  EXPECT_EQ(get(map.get(), nullptr), std::nullopt);
  EXPECT_EQ(get(map.get(), "absent"), std::nullopt);
}

TEST(JsonMapBool, TrueOnlyForTrueInAnyCaseAfterDecoding) {
  JsonMapPtr map = parse(
      R"({"t":"True","one":"1","f":"false","b":"dHJ1ZQ==","b_TessivaneBase64Flag":"true","sp":"true ","e":""})");
  ASSERT_TRUE(map);
  // The key b holds true in Base64 and its companion is set, so the lookup decodes it before the
  // comparison. 1 and true with a trailing blank do not count as true.
  const std::map<std::string, bool> expected = {{"t", true},  {"one", false}, {"f", false}, {"b", true},
                                                {"sp", false}, {"e", false},  {"absent", false}};
  for (const auto& [key, value] : expected) EXPECT_EQ(getJsonMapBool(map.get(), key.c_str()), value) << key;
  EXPECT_FALSE(getJsonMapBool(nullptr, "t"));
  EXPECT_FALSE(getJsonMapBool(map.get(), nullptr));
}

// The page's side of an encrypted value: AES-256-CBC with PKCS#7 padding under
// the first 32 bytes of the shared key and the fixed vector, as hex text.
class EncryptedValue : public ::testing::Test {
 protected:
  static std::string encryptForPage(const std::string& plain, const std::string& secret) {
    std::string data = plain;
    // The padding is 1 to 16 bytes, each holding the padding length. The five bytes of 1234 and
    // its NUL get 11 bytes of value 11; data that already fills its blocks gets a whole block
    // more.
    const size_t pad = 16 - data.size() % 16;
    data.append(pad, static_cast<char>(pad));
    uint8_t iv[16];
    getShareSecretIV(iv);
    // 32 bytes are read whatever the length of the secret, so a caller must pass at least that
    // many.
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(secret.data())), 32};
    gnutls_datum_t vector{iv, 16};
    gnutls_cipher_hd_t handle;
    EXPECT_EQ(gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_256_CBC, &key, &vector), 0);
    // Encrypts in place, which works because the data was padded to whole blocks first.
    EXPECT_EQ(gnutls_cipher_encrypt(handle, data.data(), data.size()), 0);
    gnutls_cipher_deinit(handle);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }
  // The plain flag is set along with the encrypt flag, so a star turned into a backslash would
  // show that a second companion was applied. An empty secret leaves the shared key out of the
  // request.
  static std::string requestWith(const std::string& hex, const std::string& secret) {
    std::string json = R"({"strData":")" + hex + R"(","strData_TessivaneEncryptFlag":"true","strData_TessivaneFlag":"true")";
    if (!secret.empty()) json += R"(,"Tessivane_share_secret":")" + secret + "\"";
    return json + "}";
  }

  const std::string secret_ = "0123456789abcdefghijklmnopqrstuvWXYZ";  // only the first 32 bytes count
};

TEST_F(EncryptedValue, DecryptsUnderTheSharedKeyBeforeAnyOtherCompanion) {
  // The plaintexts carry a closing NUL inside the encrypted data. The first also starts with a
  // marker that decryption must strip, and its star must survive the plain flag. The last has 41
  // bytes and so spans three blocks.
  for (const std::string& plain : {std::string("TessivaneAESCBC") + "C:*secret" + '\0', std::string("1234") + '\0',
                                   std::string(40, 'x') + '\0'}) {
    JsonMapPtr map = parse(requestWith(encryptForPage(plain, secret_), secret_));
    ASSERT_TRUE(map);
    const std::string expected = plain.rfind("TessivaneAESCBC", 0) == 0 ? "C:*secret" : plain.c_str();
    EXPECT_EQ(get(map.get(), "strdata"), expected);
  }
}

TEST_F(EncryptedValue, UndecodableValuesArriveAsSent) {
  const std::string hex = encryptForPage(std::string("1234") + '\0', secret_);
  // The expected result is the stored text itself. The hex digits hold no star, so the plain flag
  // that is also set would leave them as they are.
  const std::vector<std::string> requests = {
      requestWith(hex, ""),                                 // no shared key
      requestWith(hex, secret_.substr(0, 31)),              // shorter than an AES-256 key
      requestWith(hex, "ZZZZ" + secret_.substr(4)),         // wrong key: bad padding
      requestWith(hex.substr(0, hex.size() - 2), secret_),  // not whole blocks
      requestWith("nothex", secret_),
  };
  for (const auto& json : requests) {
    JsonMapPtr map = parse(json);
    ASSERT_TRUE(map) << json;
    const auto expected = search(map.get(), "strData");
    EXPECT_EQ(get(map.get(), "strData"), expected) << json;
  }
}

TEST_F(EncryptedValue, DecodingDumpsTheMapWithTheSharedKeyMasked) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  JsonMapPtr map = parse(requestWith(encryptForPage(std::string("1234") + '\0', secret_), secret_));
  ASSERT_TRUE(map);
  // The lookup itself triggers the dump, so the log checks below depend on this call coming first.
  EXPECT_EQ(get(map.get(), "strData"), "1234");
  EXPECT_TRUE(logHas(box, "[P][Normal] find key: Tessivane_share_secret"));
  // The mask has one star per character, 36 for this secret, so the length of the key does show in
  // the log.
  EXPECT_TRUE(logHas(box, "[P][Normal] Tessivane_share_secret: " + std::string(secret_.size(), '*')));
  for (const auto& line : bodies(box)) EXPECT_EQ(line.find(secret_), std::string::npos) << line;
}

// ---- Parameter dump -----------------------------------------------------------

TEST(DisplayJsonMap, MasksSecretsAndShowsTheRest) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  // Keys that merely contain a secret word, such as strPin_TessivaneFlag and spin_tessivane, are
  // shown in clear. A key with an ordinary name, such as cert, is masked by its own Hide companion
  // when that is true.
  JsonMapPtr map = parse(R"({"strPIN":"123456","Password":"secret","pwd":"x","SessionId":"abc",)"
                         R"("TessivaneFunctionIndex":"2","strPin_TessivaneFlag":"true","cert":"c1",)"
                         R"("cert_TessivaneHide":"TRUE","data":"d","data_TessivaneHide":"no","Tessivane_share_secret":"k",)"
                         R"("newPin":"","spin_tessivane":"s"})");
  ASSERT_TRUE(map);
  // An entry with raw bytes only, and one with nothing.
  setJsonMapValue(map.get(), "zRaw", nullptr);
  setJsonMapValue(map.get(), "zNone", nullptr);
  map->entries[map->count - 1].raw = static_cast<uint8_t*>(std::calloc(1, 1));  // "zRaw" sorts last
  map->entries[map->count - 1].rawLength = 1;
  // Counted just before the dump, so that lines logged earlier do not shift the comparison.
  const size_t before = bodies(box).size();
  displayJsonMap(map.get());
  const auto lines = bodies(box);
  const std::vector<std::string> expected = {
      "[P][Normal] = DISPLAY PARAMETER ===== start =====",
      "[P][Normal] cert: **",
      "[P][Normal] cert_TessivaneHide: TRUE",
      "[P][Normal] data: d",
      "[P][Normal] data_TessivaneHide: no",
      "[P][Normal] newPin: ",
      "[P][Normal] Password: ******",
      "[P][Normal] pwd: *",
      "[P][Normal] SessionId: abc",
      "[P][Normal] spin_tessivane: s",
      "[P][Normal] strPIN: ******",
      "[P][Normal] strPin_TessivaneFlag: true",
      "[P][Normal] Tessivane_share_secret: *",
      "[P][Normal] TessivaneFunctionIndex: 2",
      "[P][Normal] zNone: [empty]",
      "[P][Normal] zRaw: [binary_value]",
      "[P][Normal] = DISPLAY PARAMETER ===== end =====",
  };
  // The exact total also rules out extra lines between or after the expected ones.
  ASSERT_EQ(lines.size(), before + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[before + i], expected[i]);
}

TEST(DisplayJsonMap, EmptyNullAndOff) {
  Sandbox box;
  displayJsonMap(nullptr);  // logging off: nothing, and no crash
  ASSERT_TRUE(box.enableLog("P"));
  const size_t before = bodies(box).size();
  JsonMapPtr empty(newJsonMap());
  displayJsonMap(empty.get());
  displayJsonMap(nullptr);
  const auto lines = bodies(box);
  // Each of the two dumps writes its start and end line and nothing between, so a null map looks
  // like an empty one in the log.
  ASSERT_EQ(lines.size(), before + 4);
  EXPECT_EQ(lines[before + 2], "[P][Normal] = DISPLAY PARAMETER ===== start =====");
  EXPECT_EQ(lines[before + 3], "[P][Normal] = DISPLAY PARAMETER ===== end =====");
}

// A Hide flag whose own encrypt flag is set must not send the dump into the
// decoding, which dumps again.
TEST(DisplayJsonMap, HideFlagWithEncryptFlagDoesNotRecurse) {
  Sandbox box;
  ASSERT_TRUE(box.enableLog("P"));
  // Both Hide flags carry an encrypt flag, and there is no shared key. The dump must take them as
  // stored: true masks x, and 00 leaves y in clear.
  JsonMapPtr map = parse(R"({"x":"shown","x_TessivaneHide":"true","x_TessivaneHide_TessivaneEncryptFlag":"true",)"
                         R"("y":"v","y_TessivaneHide":"00","y_TessivaneHide_TessivaneEncryptFlag":"true"})");
  ASSERT_TRUE(map);
  displayJsonMap(map.get());
  EXPECT_TRUE(logHas(box, "[P][Normal] x: *****"));
  EXPECT_TRUE(logHas(box, "[P][Normal] y: v"));
  // Without a shared key the flag's decoding gives it as sent.
  EXPECT_TRUE(getJsonMapBool(map.get(), "x_TessivaneHide"));
}
