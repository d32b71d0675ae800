// Instruction messages: the time pieces, the digest and its key, parsing the
// wire text, and what verification accepts and rejects.
#include "Message.h"
#include "support/Messages.h"
#include "support/TestEnv.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include <unistd.h>

using testmsg::Owned;

namespace {

// Gives each test a fresh sandbox with the log switched on, because some cases are told apart only
// by the log: a refused message returns the same false whether its age or its digest was wrong,
// and linesWith counts the lines that name the reason.
class MessageTest : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  void SetUp() override { ASSERT_TRUE(sandbox.enableLog("Test")); }

  std::string keyFile() const { return sandbox / "appdata/ULVQUIBTessivane/ULVQUIBTessivaneMessageKey"; }
  void writeKey(const std::string& bytes) const {
    std::filesystem::create_directories(sandbox / "appdata/ULVQUIBTessivane");
    testenv::writeFile(keyFile(), bytes);
  }
  void expectPlantedKeyNotRead(const std::function<void(const std::string&)>& plant);
  size_t linesWith(const std::string& text) const {
    const auto lines = sandbox.logLines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
};

// Lower-case hex without leading zeros, the form createMessage gives the time value: 255 becomes
// ff. Sixteen digits and the NUL fit within the buffer.
std::string hexOf(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// The expected digest, computed apart from the code under test. %02X keeps a leading zero, so the
// 64 bytes give exactly 128 characters.
std::string upperHexSha512(const std::string& bytes) {
  unsigned char digest[64];
  gnutls_hash_fast(GNUTLS_DIG_SHA512, bytes.data(), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

// Verifies a message dated `age` seconds before now, repeating when the clock
// ticked meanwhile, so that the age is exact.
bool verifiesAtAge(int64_t age) {
  for (;;) {
    const int64_t now = getTimeValue();
    Owned m = testmsg::signedAt(TessivaneInstruction_Stop, now - age);
    const bool verified = verifyMessage(m.get());
    // A tick between the two readings may add a second to the age that verification saw: 2 would
    // become 3 and be refused. Such a round is thrown away and a new message signed.
    if (getTimeValue() == now) return verified;
  }
}

}  // namespace

TEST_F(MessageTest, CreatedMessageCarriesItsFieldsTimePiecesAndDigest) {
  const int64_t before = getTimeValue();
  Owned m(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Suicide));
  const int64_t after = getTimeValue();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->From, "TessivaneWorker");
  EXPECT_STREQ(m->To, "ULVQUIBTessivane.exe");
  EXPECT_STREQ(m->Instruction, TessivaneInstruction_Suicide);
  EXPECT_STREQ(m->Message, "");
  const std::string timeValue = testmsg::timeValueOf(*m);
  // The clock may tick while the message is made, so the second before and the second after are
  // both right.
  EXPECT_TRUE(timeValue == hexOf(before) || timeValue == hexOf(after)) << timeValue;
  EXPECT_EQ(std::strlen(m->timePiece1), std::min<size_t>(3, timeValue.size()));
  ASSERT_TRUE(m->HashValue);
  EXPECT_EQ(std::strlen(m->HashValue), 128u);
  EXPECT_EQ(std::string(m->HashValue).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_TRUE(verifyMessage(m.get()));
}

TEST_F(MessageTest, CreateNeedsSenderAndTargetButNotAnInstruction) {
  EXPECT_EQ(createMessage(nullptr, "To", "I"), nullptr);
  EXPECT_EQ(createMessage("From", nullptr, "I"), nullptr);
  // A missing instruction still gives a message, with the field left null; verification is what
  // refuses it.
  Owned m(createMessage("From", "To", nullptr));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Instruction, nullptr);
  EXPECT_FALSE(verifyMessage(m.get()));
}

// The digest input: From, To, the four pieces, the key, Instruction,
// Message, without separators.
TEST_F(MessageTest, DigestCoversTheFieldsAndTheKeyInOrder) {
  writeKey("k\x01y");
  TessivaneMessage m{};
  char from[] = "F", to[] = "T", instruction[] = "I", message[] = "M";
  char p1[] = "abc", p2[] = "defg", p3[] = "h", p4[] = "";
  m.From = from, m.To = to, m.Instruction = instruction, m.Message = message;
  m.timePiece1 = p1, m.timePiece2 = p2, m.timePiece3 = p3, m.timePiece4 = p4;
  std::unique_ptr<char, decltype(&std::free)> hash(getMessageHash(&m), &std::free);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash.get(), upperHexSha512("FTabcdefghk\x01yIM"));
}

TEST_F(MessageTest, KeyFileReplacesTheBuiltInKey) {
  Owned builtIn(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Stop));
  writeKey("installation key \x7f\xfe");
  // The key is read at the time of use: this message was signed before the file existed, so its
  // digest no longer matches once the file holds another key.
  EXPECT_FALSE(verifyMessage(builtIn.get()));
  Owned withFile(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Stop));
  EXPECT_TRUE(verifyMessage(withFile.get()));
  EXPECT_STRNE(builtIn->HashValue, withFile->HashValue);
}

TEST_F(MessageTest, UnusableKeyFileSignsNothing) {
  // Empty, with a NUL inside, and too long at 5000 bytes. The explicit length 3 keeps the bytes
  // from the NUL on.
  for (const std::string& bytes : {std::string(), std::string("a\0b", 3), std::string(5000, 'k')}) {
    writeKey(bytes);
    Owned m(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Stop));
    ASSERT_TRUE(m);
    // An unusable file does not lead back to the built-in key: the message is still returned, but
    // without a digest.
    EXPECT_EQ(m->HashValue, nullptr);
  }
  EXPECT_GE(linesWith("Message key file unusable: " + keyFile()), 3u);
}

// A key file that is no regular file of the user, such as one planted while
// the data folder was open to others, is taken as missing: messages are
// signed with the built-in key, and the log says why.
void MessageTest::expectPlantedKeyNotRead(const std::function<void(const std::string&)>& plant) {
  Owned builtIn(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Stop));
  std::filesystem::create_directories(sandbox / "appdata/ULVQUIBTessivane");
  // The order matters: the first message is signed before the key is planted, the second after. If
  // the planted key were read, checking the first against it would fail; if the file counted as
  // unusable, the second would have no digest.
  plant(keyFile());
  Owned planted(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Stop));
  ASSERT_TRUE(builtIn && planted);
  EXPECT_NE(planted->HashValue, nullptr);
  EXPECT_TRUE(verifyMessage(builtIn.get())) << "signed with another key";
  EXPECT_GE(linesWith("Message key file taken as missing: "), 1u);
}

TEST_F(MessageTest, AKeyFileThatIsALinkIsNotRead) {
  expectPlantedKeyNotRead([this](const std::string& key) {
    // The link's target is an ordinary file with a usable key, so it is the link itself that gets
    // the key refused.
    testenv::writeFile(sandbox / "chosen", "chosen key");
    std::filesystem::create_symlink(sandbox / "chosen", key);
  });
}

TEST_F(MessageTest, AKeyFileOfAnotherOwnerIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  expectPlantedKeyNotRead([](const std::string& key) {
    testenv::writeFile(key, "chosen key");
    ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
  });
}

TEST_F(MessageTest, ParsedWireTextVerifies) {
  Owned sent(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Restart));
  Owned got(parseIPCMsg(testmsg::wireText(*sent).c_str()));
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->From, sent->From);
  EXPECT_STREQ(got->To, sent->To);
  EXPECT_STREQ(got->Instruction, sent->Instruction);
  EXPECT_STREQ(got->Message, "");
  EXPECT_STREQ(got->HashValue, sent->HashValue);
  EXPECT_EQ(testmsg::timeValueOf(*got), testmsg::timeValueOf(*sent));
  EXPECT_TRUE(verifyMessage(got.get()));
  EXPECT_EQ(linesWith("TessivaneMessage verify state: Success"), 1u);
}

TEST_F(MessageTest, TimeValueOfNineteenCharactersCountsSixteenTwentyIsRefused) {
  const std::string nineteen = "0123456789abcdefXYZ";
  // Pieces of 3, 4, 4 and 5 characters take 16 of the 19, so XYZ is dropped without an error. One
  // more character makes 20, and the parser returns null for the whole text.
  Owned m(parseIPCMsg(("{\"From\":\"a\", \"TimeValue\":\"" + nineteen + "\"}").c_str()));
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->timePiece1, "012");
  EXPECT_STREQ(m->timePiece2, "3456");
  EXPECT_STREQ(m->timePiece3, "789a");
  EXPECT_STREQ(m->timePiece4, "bcdef");
  EXPECT_EQ(parseIPCMsg(("{\"From\":\"a\", \"TimeValue\":\"" + nineteen + "0\"}").c_str()), nullptr);
}

TEST_F(MessageTest, ShortTimeValueLeavesTrailingPiecesEmpty) {
  Owned m(parseIPCMsg("{\"TimeValue\":\"abcdefgh\"}"));
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->timePiece1, "abc");
  EXPECT_STREQ(m->timePiece2, "defg");
  EXPECT_STREQ(m->timePiece3, "h");
  // Eight characters fill 3 + 4 + 1; the fourth piece is an empty string, not null.
  EXPECT_STREQ(m->timePiece4, "");
}

TEST_F(MessageTest, IncompleteOrUnreadableTextsDoNotVerify) {
  Owned none(parseIPCMsg(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->From, nullptr);
  EXPECT_EQ(none->Message, nullptr);
  EXPECT_FALSE(verifyMessage(none.get()));
  EXPECT_FALSE(verifyMessage(nullptr));
  for (const char* text : {"", "not json", "{\"From\":\"a\"}", "{\"TimeValue\":\"1\"}"}) {
    Owned m(parseIPCMsg(text));
    // verifyMessage answers false for null too, as checked above, so the parse result needs no
    // test of its own.
    EXPECT_FALSE(verifyMessage(m.get())) << text;
  }
  freeMessage(nullptr);
}

TEST_F(MessageTest, AcceptsMessagesUpToTwoSecondsOld) {
  for (int64_t age : {0, 1, 2}) EXPECT_TRUE(verifiesAtAge(age)) << age;
  EXPECT_EQ(linesWith("Replay attack"), 0u);
}

TEST_F(MessageTest, RejectsOlderAndFutureMessagesAsReplays) {
  // Three seconds is the first refused age; a negative age puts the message ahead of the clock, -1
  // giving now + 1.
  for (int64_t age : {3, 60, -1, -5}) {
    const int64_t now = getTimeValue();
    Owned m = testmsg::signedAt(TessivaneInstruction_Stop, now - age);
    EXPECT_FALSE(verifyMessage(m.get())) << age;
  }
  // One line for each of the four ages shows that the time check refused them, not the digest.
  EXPECT_EQ(linesWith("TessivaneMessage verify fail: Replay attack"), 4u);
  EXPECT_EQ(linesWith("TessivaneMessage now time value: "), 4u);
  EXPECT_EQ(linesWith("TessivaneMessage message time value: "), 4u);
}

TEST_F(MessageTest, AnyChangedFieldOrLowerCaseDigestFailsTheDigest) {
  const std::vector<std::pair<const char*, std::function<void(TessivaneMessage&)>>> changes = {
      {"From", [](TessivaneMessage& m) { testmsg::replaceField(m.From, "TessivaneWorkes"); }},
      {"To", [](TessivaneMessage& m) { testmsg::replaceField(m.To, "ULVQUIBTessivane.exf"); }},
      {"Instruction", [](TessivaneMessage& m) { testmsg::replaceField(m.Instruction, TessivaneInstruction_Start); }},
      {"Message", [](TessivaneMessage& m) { testmsg::replaceField(m.Message, "x"); }},
      {"HashValue", [](TessivaneMessage& m) {
         // The same digest value in lower case: the comparison goes by character, so a sender must
         // write its hex in upper case.
         std::string lower = m.HashValue;
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         testmsg::replaceField(m.HashValue, lower);
       }},
  };
  for (const auto& [name, change] : changes) {
    Owned sent(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", TessivaneInstruction_Stop));
    change(*sent);
    // The change is made after signing and then goes through the wire text, as a receiver would
    // meet it.
    Owned got(parseIPCMsg(testmsg::wireText(*sent).c_str()));
    EXPECT_FALSE(verifyMessage(got.get())) << name;
  }
  EXPECT_EQ(linesWith("[Warning] TessivaneMessage verify state: Fail"), changes.size());
}
