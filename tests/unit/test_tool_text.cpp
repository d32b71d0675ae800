// Tool's text, number and encoding functions: bounded copies, conversions
// with the last conversion error, replace and split, Base64 (checked against
// GnuTLS), JSON un-escaping and field reading, version comparison.
#include "Tool.h"
#include "support/TestEnv.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Text = std::unique_ptr<char, decltype(&std::free)>;
// Takes over a malloc'ed result, so that free runs when the handle goes out of scope, also when an
// ASSERT leaves the test early. A null pointer is fine, because unique_ptr skips its deleter for
// null.
Text own(char* text) { return Text(text, &std::free); }

// The text, or nullopt for NULL; frees it.
std::optional<std::string> take(char* text) {
  // The handle is made before the null test and the copy, so the block is released on either
  // return and even if the string constructor throws.
  Text owned = own(text);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

// Keeps a null result apart from an empty one. The removeExeExtension cases need this: L".exe"
// must give an empty text, L"" no text at all.
std::optional<std::wstring> takeWide(wchar_t* text) {
  std::unique_ptr<wchar_t, decltype(&std::free)> owned(text, &std::free);
  if (!owned) return std::nullopt;
  return std::wstring(owned.get());
}

// The elements of the array, freeing them and the array.
std::optional<std::vector<std::string>> takeArray(StringArray array) {
  // A null array becomes nullopt, which does not equal an empty vector. The splitText cases that
  // expect {} therefore demand a real array holding just its terminator, even for a null text or
  // delimiter.
  if (!array) return std::nullopt;
  std::vector<std::string> pieces;
  // The array ends with a null pointer, so no count is passed. The array itself has to be freed
  // after the loop, which still reads the element pointers from it.
  for (char** element = array; *element; ++element) {
    pieces.emplace_back(*element);
    std::free(*element);
  }
  std::free(array);
  return pieces;
}

// Builds expected data that may hold zero bytes; a literal converted through const char* would end
// at the first one. The cast lets values above 127, such as 0xff, fit a signed char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace

// ---- Bounded copies --------------------------------------------------------

TEST(CopyString, CutsToCapacityAndNeverWritesPastIt) {
  struct Case {
    size_t capacity;
    const char* source;
    const char* expected;
  };
  // The capacity includes the terminator: with 4, "abc" fits exactly and "abcd" loses its last
  // character, and with 1 there is room for the NUL alone.
  for (const Case& c : {Case{4, "abcdef", "abc"}, Case{4, "ab", "ab"}, Case{4, "abc", "abc"}, Case{4, "abcd", "abc"},
                        Case{1, "abc", ""}, Case{8, "", ""}}) {
    char buffer[16];
    // The filler makes a write beyond the capacity visible. The buffer is twice the largest
    // capacity tested, 8, so a small overrun still lands in memory that the test owns.
    std::memset(buffer, 'X', sizeof buffer);
    copyString(buffer, c.capacity, c.source);
    EXPECT_STREQ(buffer, c.expected) << c.source << " / " << c.capacity;
    for (size_t i = c.capacity; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'X') << "index " << i;
  }
}

TEST(CopyString, NullSourceOrZeroCapacityLeavesTheDestination) {
  char buffer[4] = {'k', 'e', 'p', '\0'};
  // The calls share one buffer, and "kep" must survive each of them. A null source does not empty
  // the destination, so a caller who wants it cleared has to do that first. With capacity 0 there
  // is not even room for a terminator, so nothing may be written.
  copyString(buffer, sizeof buffer, nullptr);
  EXPECT_STREQ(buffer, "kep");
  copyString(buffer, 0, "new");
  EXPECT_STREQ(buffer, "kep");
  copyStringAndWipe(buffer, sizeof buffer, nullptr);
  EXPECT_STREQ(buffer, "kep");
}

TEST(CopyString, WipeAndFreeVariantsCopyAndReleaseTheSource) {
  char buffer[4];
  // Ownership passes with the call: no pointer to the duplicate is kept here, so the callee has to
  // release it.
  copyStringAndWipe(buffer, sizeof buffer, duplicateString("secret"));  // leak checked by ASan
  EXPECT_STREQ(buffer, "sec");

  wchar_t wide[4];
  // The wide capacity counts wchar_t elements, not bytes: 3 leaves two characters and the
  // terminator, so the fourth element must keep its filler. Passing sizeof would claim more room
  // than the array has.
  std::wmemset(wide, L'X', 4);
  copyWideString(wide, 3, L"abcdef");
  EXPECT_EQ(std::wstring(wide), L"ab");
  EXPECT_EQ(wide[3], L'X');
  copyWideString(wide, 4, nullptr);
  EXPECT_EQ(std::wstring(wide), L"ab");
  copyWideStringAndFree(wide, 4, duplicateWideString(L"z\u00e4"));
  EXPECT_EQ(std::wstring(wide), L"z\u00e4");
}

// ---- Numbers ---------------------------------------------------------------

TEST(TextToLong, ValuesAndLastConversionError) {
  // The error is expected next to the value because a result of 0 is ambiguous: "0" gives 0 with
  // error 0, "abc" gives 0 with 61003, and a null text gives 0 with 61004.
  struct Case {
    const char* text;
    bool digitsOnly;
    int32_t value;
    int32_t error;
  };
  // With digitsOnly the whole text must be digits after an optional minus, so " 7", "+5" and
  // "12ab" fail. Without it, leading blanks and a plus are accepted and reading stops at the first
  // other character: "12ab" gives 12. Out of range means 0 with 61003, not a clamped number.
  // "99999999999" still fits 64 bits while the longer row does not, so both a range check and an
  // overflow in a wider parse are exercised.
  const Case cases[] = {
      {"-12", true, -12, 0},
      {"1-2", true, 0, 61003},
      {" 7", false, 7, 0},
      {" 7", true, 0, 61003},
      {nullptr, false, 0, 61004},
      {nullptr, true, 0, 61004},
      {"99999999999", false, 0, 61003},
      {"99999999999999999999999", false, 0, 61003},
      {"12ab", false, 12, 0},
      {"12ab", true, 0, 61003},
      {"", true, 0, 61003},
      {"", false, 0, 61003},
      {"-", true, 0, 61003},
      {"--1", true, 0, 61003},
      {"+5", false, 5, 0},
      {"+5", true, 0, 61003},
      {"abc", false, 0, 61003},
      {"   ", false, 0, 61003},
      {"0", true, 0, 0},
      {"007", true, 7, 0},
      {"2147483647", true, INT32_MAX, 0},
      {"2147483648", true, 0, 61003},
      {"-2147483648", true, INT32_MIN, 0},
      {"-2147483649", false, 0, 61003},
      {"1.5", false, 1, 0},
      {"1.5", true, 0, 61003},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined behaviour, so the null row gets a
    // printable label.
    const std::string label = c.text ? c.text : "(null)";
    EXPECT_EQ(textToLong(c.text, c.digitsOnly), c.value) << label;
    // The error belongs to the latest conversion, so it is read before any other conversion runs.
    EXPECT_EQ(lastConversionError(), c.error) << label;
    EXPECT_EQ(isConversionFailed(), c.error != 0) << label;
  }
}

TEST(HexTextToLong, ValuesAndLastConversionError) {
  struct Case {
    const char* text;
    int32_t value;
    int32_t error;
  };
  // The range is that of a signed 32-bit number: "80000000" is refused instead of being taken as
  // the bit pattern of INT32_MIN, while "-1" is a valid negative number. Leading zeros do not
  // count towards the range, and "1g" stops at the g like decimal text without digitsOnly.
  const Case cases[] = {
      {"ff", 255, 0},          {"FF", 255, 0},         {"0x1A", 26, 0},      {"0X1a", 26, 0},
      {" 1f", 31, 0},          {"7FFFFFFF", INT32_MAX, 0}, {"80000000", 0, 61003}, {"FFFFFFFFFFFFFFFFFF", 0, 61003},
      {"1g", 1, 0},            {"g", 0, 61003},        {"", 0, 61003},       {"   ", 0, 61003},
      {nullptr, 0, 61004},     {"-1", -1, 0},          {"000000000000001", 1, 0},
  };
  for (const Case& c : cases) {
    const std::string label = c.text ? c.text : "(null)";
    EXPECT_EQ(hexTextToLong(c.text), c.value) << label;
    EXPECT_EQ(lastConversionError(), c.error) << label;
  }
}

TEST(TextToLong, ASuccessClearsAnEarlierError) {
  textToLong(nullptr, false);
  // The ASSERT secures the premise: had no failure been recorded, the later EXPECT_FALSE would
  // pass without showing that the success cleared anything. The hex conversion below is checked
  // the same way.
  ASSERT_TRUE(isConversionFailed());
  EXPECT_EQ(textToLong("3", true), 3);
  EXPECT_FALSE(isConversionFailed());
  hexTextToLong("zz");
  ASSERT_TRUE(isConversionFailed());
  EXPECT_EQ(hexTextToLong("a"), 10);
  EXPECT_FALSE(isConversionFailed());
}

TEST(HexToBytes, DecodesPairsAndCountsOtherCharactersAsZero) {
  struct Case {
    const char* hex;
    std::string expected;
  };
  // In "4G1" the pair 4 and G gives 4 * 16 + 0 = 0x40, and the 1 without a partner is dropped. For
  // the same reason "a" gives no byte at all.
  for (const Case& c : {Case{"4G1", bytes({0x40})}, Case{"00ff7F", bytes({0x00, 0xff, 0x7f})}, Case{"", ""},
                        Case{"a", ""}, Case{"zz10", bytes({0x00, 0x10})}}) {
    std::unique_ptr<unsigned char, decltype(&std::free)> out(hexToBytes(c.hex), &std::free);
    ASSERT_TRUE(out) << c.hex;
    // The function returns no length, so the comparison takes the expected one. strlen would not
    // do: the result for "00ff7F" begins with a zero byte. A caller has to work out the length
    // from the number of hex pairs.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.get()), c.expected.size()), c.expected) << c.hex;
    EXPECT_EQ(out.get()[c.expected.size()], 0) << c.hex;
  }
  EXPECT_EQ(hexToBytes(nullptr), nullptr);
}

// ---- Text operations -------------------------------------------------------

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRight) {
  struct Case {
    const char* text;
    const char* find;
    const char* replacement;
    std::optional<std::string> expected;
  };
  // Matches do not overlap: in "aaa" the search goes on behind the first "aa", finds a lone "a"
  // and gives "ba". A null replacement removes the match just as an empty one does.
  const Case cases[] = {
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"a.exe.b", ".exe", nullptr, "a.b"},
      {"a.b.c", ".", "::", "a::b::c"},
      {"ab", "a", "aa", "aab"},  // the replacement is not searched again
      {"xyz", "q", "r", "xyz"},
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
      {"abc", "", "x", "abc"},  // empty find: a plain copy
      {"abc", nullptr, "x", "abc"},
      {nullptr, "a", "b", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(take(replaceAll(c.text, c.find, c.replacement)), c.expected)
        << (c.text ? c.text : "(null)") << " / " << (c.find ? c.find : "(null)");
  }
}

TEST(RemoveExeExtension, RemovesEveryCaseSensitiveExe) {
  EXPECT_EQ(takeWide(removeExeExtension(L"ULVQUIBTessivane.exe")), L"ULVQUIBTessivane");
  // Occurrences inside the name go too, not just the one at the end.
  EXPECT_EQ(takeWide(removeExeExtension(L"my.exefile.exe")), L"myfile");
  EXPECT_EQ(takeWide(removeExeExtension(L"APP.EXE")), L"APP.EXE");
  // One accented and one Chinese character check that names outside ASCII come back unchanged.
  EXPECT_EQ(takeWide(removeExeExtension(L"pr\u00fcf\u4e2d.exe")), L"pr\u00fcf\u4e2d");
  EXPECT_EQ(takeWide(removeExeExtension(L".exe")), L"");
  // An empty or NULL name converts to no text at all.
  EXPECT_EQ(takeWide(removeExeExtension(L"")), std::nullopt);
  EXPECT_EQ(takeWide(removeExeExtension(nullptr)), std::nullopt);
}

TEST(PadLeft, RightAlignsInTheWidth) {
  EXPECT_EQ(take(padLeft("ab", 4, '0')), "00ab");
  // The width is a minimum, filled up by width minus length: "1a2b" in 16 gets twelve blanks.
  EXPECT_EQ(take(padLeft("1a2b", 16, ' ')), "            1a2b");
  EXPECT_EQ(take(padLeft("", 2, '0')), "00");
  EXPECT_EQ(take(padLeft("abcd", 4, '0')), "abcd");
  // Longer than the width: the whole text, never cut and never written in front of the block.
  EXPECT_EQ(take(padLeft("12345", 2, '0')), "12345");
  EXPECT_EQ(take(padLeft(nullptr, 4, '0')), std::nullopt);
}

TEST(StartsWith, PrefixRules) {
  EXPECT_TRUE(startsWith("localhost:", "localhost:56441"));
  EXPECT_FALSE(startsWith("localhost:", "LOCALHOST:56441"));
  // The prefix is the first argument. Its colon is part of the match, so a bare host name without
  // one is refused.
  EXPECT_FALSE(startsWith("localhost:", "localhost"));
  EXPECT_TRUE(startsWith("", "x"));
  // A null prefix behaves like an empty one and matches even a null text, whereas the prefix "x"
  // does not match a null text.
  EXPECT_TRUE(startsWith(nullptr, "x"));
  EXPECT_TRUE(startsWith(nullptr, nullptr));
  EXPECT_FALSE(startsWith("x", nullptr));
}

TEST(SubString, CopiesTheRangeAndStaysInsideTheText) {
  struct Case {
    const char* text;
    uint32_t start;
    uint32_t end;
    std::optional<std::string> expected;
  };
  // The end is exclusive: 1..3 of "hello" takes positions 1 and 2, "el". An empty or reversed
  // range gives NULL, but a proper range behind the text, such as 7..9, gives an empty string, so
  // callers have to expect both. With the end at UINT32_MAX, a size computed as end - start + 1
  // would wrap to 0, so the end has to be clipped before memory is reserved.
  const Case cases[] = {
      {"hello", 1, 3, "el"},
      {"hello", 0, 5, "hello"},
      {"hello", 3, 3, std::nullopt},
      {"hello", 4, 2, std::nullopt},
      {nullptr, 0, 2, std::nullopt},
      // Beyond the text: clipped, not read past the NUL.
      {"hello", 3, 10, "lo"},
      {"hello", 7, 9, ""},
      {"hello", 0, UINT32_MAX, "hello"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(take(subString(c.text, c.start, c.end)), c.expected) << c.start << ".." << c.end;
  }
}

TEST(ToLowerCopy, LowersOnlyAsciiLetters) {
  // The signs @ [ ` { are the direct neighbours of A, Z, a and z in ASCII, so a range check that
  // is off by one would change one of them.
  EXPECT_EQ(take(toLowerCopy("AbC-Z[@`{Message}")), "abc-z[@`{message}");
  // The bytes C3 84 are a capital A umlaut in UTF-8. They must stay as they are, which keeps
  // multi-byte characters intact.
  EXPECT_EQ(take(toLowerCopy("\xc3\x84X")), "\xc3\x84x");
  EXPECT_EQ(take(toLowerCopy("")), "");
  EXPECT_EQ(take(toLowerCopy(nullptr)), std::nullopt);
}

TEST(SplitText, KeepsEveryPieceIncludingEmptyOnes) {
  using Pieces = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* delimiter;
    Pieces expected;
  };
  // With a usable delimiter, n occurrences give n + 1 pieces: "a,,b," has three commas and four
  // pieces. Empty text is the exception and gives none. Matches are taken from the left, so
  // "a:::b" is cut at the first two colons and ":b" remains. A null or empty delimiter gives no
  // pieces, unlike splitStdString, which then keeps the whole text.
  const Case cases[] = {
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"", ",", {}},
      {",", ",", {"", ""}},
      {"a", ",", {"a"}},
      {",a", ",", {"", "a"}},
      {"a,b", ",", {"a", "b"}},
      {"1.0.23", ".", {"1", "0", "23"}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:::b", "::", {"a", ":b"}},
      {"https://host:1/p", "/", {"https:", "", "host:1", "p"}},
      {"line1\nline2\n", "\n", {"line1", "line2", ""}},
      {nullptr, ",", {}},
      {"a,b", nullptr, {}},
      {"a,b", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(takeArray(splitText(c.text, c.delimiter)), c.expected)
        << (c.text ? c.text : "(null)") << " on " << (c.delimiter ? c.delimiter : "(null)");
  }
}

TEST(SplitStdString, DropsOnlyATrailingEmptyPieceAndAppends) {
  std::vector<std::string> pieces{"kept"};
  splitStdString("a,,b,", pieces, ",");
  // The result vector is added to, not replaced, so "kept" stays in front and the later steps
  // clear it themselves. The empty piece in the middle stays while the one behind the last comma
  // is dropped; splitText would return it.
  EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "a", "", "b"}));

  pieces.clear();
  splitStdString(",x", pieces, ",");
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "x"}));

  pieces.clear();
  splitStdString("", pieces, ",");
  // The next step relies on the vector being empty here, since it does not clear it.
  EXPECT_TRUE(pieces.empty());

  // An empty delimiter cannot split: the whole text is one piece.
  splitStdString("abc", pieces, "");
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc"}));
}

// ---- Base64 ----------------------------------------------------------------

namespace {

std::string gnutlsEncode(const std::string& data) {
  // gnutls_datum_t holds a non-const pointer, hence the const_cast; the input is only read.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                    static_cast<unsigned int>(data.size())};
  gnutls_datum_t out{nullptr, 0};
  // The angle brackets and the blank are outside the Base64 alphabet, so this text cannot equal a
  // real encoding and the comparison in the test fails.
  if (gnutls_base64_encode2(&in, &out) < 0) return "<gnutls failed>";
  std::string text(reinterpret_cast<char*>(out.data), out.size);
  // The output was allocated by GnuTLS and has to go back through gnutls_free, not free.
  gnutls_free(out.data);
  return text;
}

std::string gnutlsDecode(const std::string& text) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                    static_cast<unsigned int>(text.size())};
  gnutls_datum_t out{nullptr, 0};
  if (gnutls_base64_decode2(&in, &out) < 0) return "<gnutls failed>";
  // Decoded data may contain zero bytes, so the string is built from pointer and size.
  std::string data(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return data;
}

std::string encodeBlock(const std::string& data) {
  // Each started group of three bytes takes four characters, plus one for the NUL: 4 bytes need (4
  // + 2) / 3 * 4 + 1 = 9. The buffer has exactly that size, so a write beyond it shows up under
  // ASan.
  std::vector<char> out((data.size() + 2) / 3 * 4 + 1, 'X');
  const uint32_t written = base64EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                             static_cast<uint32_t>(data.size()));
  // The returned count includes the terminator: "foob" encodes to 8 characters and gives 9, and
  // empty input gives 1.
  EXPECT_EQ(written, out.size());
  return std::string(out.data());
}

// The first `length` decoded bytes, checking the NUL behind them.
std::string decodeUrl(const std::string& text, size_t length) {
  // The decoder reports no length and its result may hold zero bytes, so the caller supplies the
  // expected length.
  Text out = own(base64UrlDecode(text.c_str()));
  if (!out) return "<null>";
  EXPECT_EQ(out.get()[length], '\0') << text;
  return std::string(out.get(), length);
}

std::string escapeForUrl(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The escapes use upper-case hex digits because the decoder undoes just that form; "%2b" would
    // end the decoding.
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

}  // namespace

TEST(Base64Encode, KnownVectors) {
  // The last vector reaches both special characters: fb ff bf is 111110 111111 111110 111111 in
  // groups of six bits, so 62, 63, 62, 63, which is "+/+/". The lengths 0 to 6 cover each padding,
  // from none to two signs.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(take(base64Encode(plain)), encoded) << plain;
    EXPECT_EQ(encodeBlock(plain), encoded) << plain;
  }
  EXPECT_EQ(take(base64Encode(nullptr)), std::nullopt);
  char out[8];
  // A missing source or destination gives 0, which differs from the 1 returned for empty data. The
  // three bytes would need 5 characters, so the buffer is not what stops the call.
  EXPECT_EQ(base64EncodeBlock(out, nullptr, 3), 0u);
  EXPECT_EQ(base64EncodeBlock(nullptr, reinterpret_cast<const unsigned char*>("abc"), 3), 0u);
}

TEST(Base64UrlDecode, UndoesUrlEscapesAndStopsOutsideTheAlphabet) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Without padding, two characters carry 12 bits and give one byte, three carry 18 and give two,
  // while a single one has just 6 and gives none. At a character outside the alphabet the decoding
  // ends with what is complete so far: "Zm9 vYmFy" has three characters before the blank, hence
  // "fo", and the rest is not read.
  const Case cases[] = {
      {"aGk%3D", "hi"},
      {"aGk=bm8=", "hi"},  // stops at the first "="
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg%3D%3D", "foob"},
      {"%2B%2F%2B%2F", bytes({0xfb, 0xff, 0xbf})},
      {"%2b%2f", ""},  // lower-case escapes are not undone
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Z", ""},  // a single leftover character is ignored
      {"Zm9vY", "foo"},
      {"Zm9 vYmFy", "fo"},
      {"Zm9v\nYmFy", "foo"},
      {"", ""},
      {"====", ""},
      {"AAAA", bytes({0, 0, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUrl(c.text, c.expected.size()), c.expected) << c.text;
  EXPECT_EQ(base64UrlDecode(nullptr), nullptr);
}

TEST(Base64, AgreesWithGnuTlsOnRandomInput) {
  // The fixed seed makes a failing round repeatable. The sequence of mt19937 is laid down by the
  // C++ standard, and taking it modulo a number avoids the distributions, whose results differ
  // between libraries.
  std::mt19937 random(20240509);
  for (int round = 0; round < 500; ++round) {
    // Lengths from 0 to 199 include each remainder modulo 3, and so each amount of padding.
    const size_t length = random() % 200;
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random() % 256);

    const std::string expected = gnutlsEncode(data);
    ASSERT_EQ(encodeBlock(data), expected) << "round " << round;
    // Checks the reference against itself, so that a mismatch elsewhere in the round points to the
    // functions under test.
    ASSERT_EQ(gnutlsDecode(expected), data);

    // The whole block decodes only up to the first "=", so compare texts
    // that are padding-free, as the URL form after escaping keeps them.
    ASSERT_EQ(decodeUrl(escapeForUrl(expected), length), data) << "round " << round;

    std::string text = data;
    // base64Encode takes NUL-terminated text and would stop at the first zero byte, while the
    // reference encodes by size. Replacing the zeros gives both the same input.
    for (char& c : text) if (c == '\0') c = 'x';
    ASSERT_EQ(take(base64Encode(text.c_str())), gnutlsEncode(text)) << "round " << round;
  }
}

// ---- JSON ------------------------------------------------------------------

TEST(JsonUnescape, UndoesTheSevenSequencesOnly) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"\\\\na\\t", "\\\na\t"},
      {"a\\r\\nb", "a\r\nb"},
      {"\\u000f\\u000e\\u001b", "\x0f\x0e\x1b"},
      {"say \\\"hi\\\"", "say \"hi\""},
      {"\\/ \\\\ \\u0041 \\b", "\\/ \\\\ \\u0041 \\b"},
      {"\\U000F", "\\U000F"},
      {"trailing\\", "trailing\\"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(take(jsonUnescape(c.text)), c.expected) << c.text;
  EXPECT_EQ(take(jsonUnescape(nullptr)), std::nullopt);
}

TEST(GetJsonValue, FindsTheFirstKeyWithoutRegardToCase) {
  // The raw literal keeps the backslashes, so the function sees the escapes as they stand in JSON.
  const char* message = R"({"From":"x","Message":"","To":"ULVQUIBTessivane.exe","Time":1234,"Q":"a\"b\n"})";
  struct Case {
    const char* key;
    std::optional<std::string> expected;
  };
  // An empty value and a missing key both give no text, so a caller cannot tell them apart.
  // Numbers come back as their digits. In "q" the \n stays as two characters, which jsonUnescape
  // would turn into a line break.
  const Case cases[] = {
      {"from", "x"},
      {"FROM", "x"},
      {"message", std::nullopt},  // the empty string value
      {"to", "ULVQUIBTessivane.exe"},
      {"time", "1234"},
      {"q", "a\"b\\n"},  // only \" is undone
      {"HashValue", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(take(getJsonValue(message, c.key)), c.expected) << (c.key ? c.key : "(null)");
}

TEST(GetJsonValue, MalformedOrOversizedObjectsGiveNoValue) {
  EXPECT_EQ(take(getJsonValue(nullptr, "a")), std::nullopt);
  EXPECT_EQ(take(getJsonValue("", "a")), std::nullopt);
  EXPECT_EQ(take(getJsonValue("{}", "a")), std::nullopt);
  // The pair itself is complete, but without the closing brace the object gives no value.
  EXPECT_EQ(take(getJsonValue(R"({"a":"1")", "a")), std::nullopt);
  EXPECT_EQ(take(getJsonValue(R"({"a":"1)", "a")), std::nullopt);
  EXPECT_EQ(take(getJsonValue(R"({"a")", "a")), std::nullopt);
  EXPECT_EQ(take(getJsonValue(R"({"a":"1","a":"2"})", "A")), "1");
  EXPECT_EQ(take(getJsonValue(R"({"":"v","b":"w"})", "b")), "w");

  // Builds a flat object with the keys k0, k1 and so on; each pair after the first is preceded by
  // a comma.
  auto objectWithPairs = [](int pairs) {
    std::string json = "{";
    for (int i = 0; i < pairs; ++i) json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
    return json + "}";
  };
  // With 31 pairs even the last key is found. With 32 the first key is lost as well, so the bound
  // applies to the whole object and not to the position of the key.
  EXPECT_EQ(take(getJsonValue(objectWithPairs(31).c_str(), "K30")), "v30");
  EXPECT_EQ(take(getJsonValue(objectWithPairs(32).c_str(), "k0")), std::nullopt);
}

// ---- Versions --------------------------------------------------------------

TEST(CompareVersion, ResultsByComponent) {
  struct Case {
    const char* a;
    const char* b;
    // Not a plain sign. -1 and 1 order two numbers, 2 means that components differ as text and 3
    // that their counts differ, both without saying which version is newer. 61005 stands for an
    // empty component next to a separator and 61001 for a null argument. A caller testing for
    // "greater than 0" would mix these up.
    int32_t expected;
  };
  // Numeric components compare by value, so 0510 equals 510 and 9 is below 10. Equal text lets the
  // comparison go on: "1.b.1" against "1.b.2" is decided by the last number. 99999999999 exceeds
  // 32 bits and is compared as text, so against "1" it gives 2 and not 1. Blanks are ignored, a
  // comma separates like a dot, and an empty version counts as having no components.
  const Case cases[] = {
      {"1.0.23.0510", "1.0.23.510", 0},
      {"1.0.9", "1.0.10", -1},
      {"1.0.10", "1.0.9", 1},
      {"2.0", "10.0", -1},
      {"1.0", "1.0.0", 3},
      {"1.0.b", "1.0.a", 2},
      {"1.a", "1.a", 0},
      {"1.2", "1.b", 2},
      {"1.b", "1.2", 2},
      {"1.b.1", "1.b.2", -1},
      {"1..2", "1.1.2", 61005},
      {"1.1.2", "1..2", 61005},
      {"1.0.", "1.0.1", 61005},
      {".1", "1.1", 61005},
      {"1 . 2", "1.2", 0},
      {"1,2", "1.2", 0},
      {"", "", 0},
      {"  ", "", 0},
      {"", "1", 3},
      {"99999999999", "99999999999", 0},
      {"99999999999", "1", 2},
      {"-1", "0", -1},
      {nullptr, "1", 61001},
      {"1", nullptr, 61001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersion(c.a, c.b), c.expected)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
  }
}

TEST(CompareVersion, VersionsAreCutAt511Characters) {
  // The strings differ in their 512th character alone, the first one to be cut off, so they must
  // compare as equal.
  const std::string longA = std::string(511, '1') + "9";
  const std::string longB = std::string(511, '1') + "8";
  EXPECT_EQ(compareVersion(longA.c_str(), longB.c_str()), 0);
}

TEST(CompareVersion, StringCompareModeIsLogged) {
  testenv::Sandbox sandbox;
  // The settings have to be on disk before setLog, which is expected to find the log path and
  // level there.
  sandbox.writeIni(sandbox / "temp", "Log File=" + (sandbox / "log") + "\nLog Level=5\n");
  ASSERT_TRUE(setLog("Test"));
  EXPECT_EQ(compareVersion("1.beta", "1.alpha"), 2);
  // Logging ends before the files are read, so the checks below look at a finished log.
  switchLogOff();
  std::string all;
  for (const auto& name : testenv::listFiles(sandbox.dir().path()))
    if (name.rfind("log", 0) == 0) all += testenv::readFile(sandbox / name);
  // The first components are equal numbers; beta and alpha are not numbers and trigger the text
  // comparison whose three log lines are expected here.
  EXPECT_NE(all.find("Version check: String compare mode"), std::string::npos) << all;
  EXPECT_NE(all.find(" - Version A: beta"), std::string::npos);
  EXPECT_NE(all.find(" - Version B: alpha"), std::string::npos);
}
