// No heap block that the daemons free still holds a request's text. Every
// block is looked at just before it is released: by a `free` of this program's
// own that interposes the C library's, or, under AddressSanitizer (which owns
// `free`), by its free hook. A block that holds one of the request's marks
// is recorded with the code that freed it. Nor does the stack of the daemon
// thread that served the requests hold it once they are done: the library's
// post processor decodes the form on its own frames, and a refused request
// runs nothing after it that would overwrite them.
//
// Scope: the blocks that the daemons' threads free. Blocks freed by GnuTLS
// (its record buffers hold the decrypted request, and it offers no way to
// wipe them) are outside the server's reach and only counted; the test's own
// thread, which builds the requests, is not looked at. Forms are sent as
// pages send them, URL-encoded: a multipart form's value is kept by the
// library's post processor in a block of its own that it frees unwiped.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/ServerHarness.h"

#if defined(__SANITIZE_ADDRESS__)
#define WIPE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WIPE_TEST_ASAN 1
#endif
#endif
#ifdef WIPE_TEST_ASAN
// The sanitizer's allocator interface; GCC ships no header for it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace freescan {

constexpr int kMaxNeedles = 8;
constexpr size_t kMaxNeedleLength = 96;
constexpr size_t kCallerLength = 160;

struct Needle {
  char text[kMaxNeedleLength];
  size_t length = 0;
};

// Set by the test thread while no daemon runs; read by the hook.
Needle needles[kMaxNeedles];
int needleCount = 0;
pthread_t testThread;
std::atomic<bool> armed{false};

struct Hits {
  std::atomic<int> reachable{0};  // blocks freed by the server's code or libmicrohttpd
  std::atomic<int> gnutls{0};     // blocks GnuTLS freed
  std::atomic_flag named = ATOMIC_FLAG_INIT;
  char firstCaller[kCallerLength] = "";
};
std::array<Hits, kMaxNeedles> hits;

bool isGnutls(const Dl_info& info) { return info.dli_fname && std::strstr(info.dli_fname, "libgnutls"); }

void describe(const void* address, const Dl_info& info, char* out) {
  std::snprintf(out, kCallerLength, "%s(%s)+%p", info.dli_fname ? info.dli_fname : "?",
                info.dli_sname ? info.dli_sname : "?", address);
}

#ifdef WIPE_TEST_ASAN
// The first frame past the sanitizer's own: the code that called free.
const void* freeingCaller() {
  void* frames[16];
  const int count = backtrace(frames, 16);
  bool inSanitizer = false;
  for (int i = 1; i < count; ++i) {
    Dl_info info{};
    const bool sanitizer = dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "libasan");
    if (sanitizer) inSanitizer = true;
    if (inSanitizer && !sanitizer) return frames[i];
  }
  return nullptr;
}
#endif

void record(int needle, const void* caller) {
  Dl_info info{};
  if (!caller || !dladdr(caller, &info)) info = Dl_info{};
  Hits& hit = hits[static_cast<size_t>(needle)];
  if (isGnutls(info)) {
    ++hit.gnutls;
    return;
  }
  ++hit.reachable;
  if (!hit.named.test_and_set()) describe(caller, info, hit.firstCaller);
}

// A bit per needle that the block holds.
unsigned needlesIn(const void* block, size_t size) {
  if (!armed.load(std::memory_order_acquire) || pthread_equal(pthread_self(), testThread)) return 0;
  unsigned found = 0;
  for (int i = 0; i < needleCount; ++i)
    if (memmem(block, size, needles[i].text, needles[i].length)) found |= 1u << i;
  return found;
}

// A stack is looked through for pieces of a needle: the frames that ran
// after a copy was made overwrite some bytes of it, and a real PIN is a few
// digits that a piece of the long test PIN stands for.
constexpr size_t kPieceLength = 16;

// Read past the sanitizer's checks, as a thread's stack holds the redzones
// of its live frames.
__attribute__((no_sanitize_address)) bool holdsAt(const char* memory, const char* piece) {
  size_t matched = 0;
  while (matched < kPieceLength && memory[matched] == piece[matched]) ++matched;
  return matched == kPieceLength;
}

// Whether the memory holds kPieceLength consecutive characters of the needle.
__attribute__((no_sanitize_address)) bool holdsPiece(const char* memory, size_t size, const Needle& needle) {
  for (size_t at = 0; at + kPieceLength <= size; ++at) {
    if (memory[at] == '\0') continue;  // most of a stack was never used
    for (size_t from = 0; from + kPieceLength <= needle.length; ++from)
      if (holdsAt(memory + at, needle.text + from)) return true;
  }
  return false;
}

void recordAll(unsigned found, const void* caller) {
  for (int i = 0; i < needleCount; ++i)
    if (found & (1u << i)) record(i, caller);
}

}  // namespace freescan

#ifdef WIPE_TEST_ASAN
namespace {
// The sanitizer takes its hooks only in pairs.
void noteAllocated(const volatile void*, size_t) {}

// Run by the sanitizer before it takes the block back, also for the old
// block of a realloc that moves.
void scanFreedBlock(const volatile void* block) {
  const void* plain = const_cast<const void*>(block);
  const unsigned found = freescan::needlesIn(plain, __sanitizer_get_allocated_size(plain));
  if (found) freescan::recordAll(found, freescan::freeingCaller());
}
}  // namespace
#else
extern "C" {
void __libc_free(void* block);
void* __libc_realloc(void* block, size_t size);

void free(void* block) {
  if (block) {
    const unsigned found = freescan::needlesIn(block, malloc_usable_size(block));
    if (found) freescan::recordAll(found, __builtin_return_address(0));
  }
  __libc_free(block);
}

// A realloc that moves the block frees the old one inside the C library.
void* realloc(void* block, size_t size) {
  const unsigned found = block ? freescan::needlesIn(block, malloc_usable_size(block)) : 0;
  void* moved = __libc_realloc(block, size);
  if (found && (size == 0 || (moved && moved != block))) freescan::recordAll(found, __builtin_return_address(0));
  return moved;
}
}
#endif

namespace {

using servertest::Reply;

const std::string kPageOrigin = "https://page.example:8443";
// Long and unlike anything else in the process; '?' and '>' make Base64's
// '/' and '+', which the form carries as %2F and %2B.
const std::string kPin = "PIN-7Qw3rTy9Zx4Lk2Mn8Vb5?\?\?>>>Hj6Gf1Ds0Ap";

std::string padding(size_t length) {
  std::string text;
  for (size_t i = 0; text.size() < length; ++i) text += "pad" + std::to_string(i) + ' ';
  return text.substr(0, length);
}

// A request with the PIN well inside it, of more than 8 KiB unless `after` is short.
std::string pinRequest(const std::string& function = "Echo", const std::string& moreKeys = "", size_t after = 9000) {
  return R"({"FunctionName":")" + function + R"(","SessionId":"","Before":")" + padding(200) + R"(","bPIN":")" +
         kPin + R"(","After":")" + padding(after) + "\"" + moreKeys + "}";
}

std::string base64Of(const std::string& text) {
  std::unique_ptr<char, decltype(&std::free)> encoded(base64Encode(text.c_str()), &std::free);
  return encoded ? encoded.get() : "";
}

// `length` characters of an encoded request from `at` on.
std::string around(const std::string& encoded, size_t at, size_t length = 48) {
  return encoded.substr(at, std::min(length, encoded.size() - at));
}

class RequestWipe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    freescan::testThread = pthread_self();
#ifdef WIPE_TEST_ASAN
    // The unwinder is loaded now, not inside the hook.
    void* frames[4];
    backtrace(frames, 4);
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(noteAllocated, scanFreedBlock) != 0;
    ASSERT_TRUE(installed);
#endif
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : sandbox.logLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Needles: the PIN as it stands in the JSON, and the Base64 and form text
  // around it as the form carries the request.
  void lookFor(const std::string& json) {
    std::vector<std::string> texts = {kPin};
    const std::string encoded = base64Of(json);
    const size_t pinAt = json.find(kPin) / 3 * 4 + 4;
    texts.push_back(around(encoded, pinAt));
    const std::string form = servertest::parameterOf(json);
    const std::string encodedPin = around(encoded, pinAt, 24);
    const size_t formAt = form.find(encodedPin.substr(0, 8));
    ASSERT_NE(formAt, std::string::npos);
    texts.push_back(around(form, formAt, 64));
    ASSERT_NE(texts.back().find('%'), std::string::npos) << "the form's needle holds no escape: " << texts.back();
    setNeedles(texts);
  }

  void setNeedles(const std::vector<std::string>& texts) {
    ASSERT_LE(texts.size(), static_cast<size_t>(freescan::kMaxNeedles));
    names = texts;
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_LT(texts[i].size(), freescan::kMaxNeedleLength);
      ASSERT_GE(texts[i].size(), 24u) << texts[i];
      std::memcpy(freescan::needles[i].text, texts[i].data(), texts[i].size());
      freescan::needles[i].length = texts[i].size();
    }
    freescan::needleCount = static_cast<int>(texts.size());
    for (auto& hit : freescan::hits) {
      hit.reachable = 0;
      hit.gnutls = 0;
      hit.named.clear();
      hit.firstCaller[0] = '\0';
    }
  }

  // Starts the daemons, has the clients' daemon answer a request first (so
  // that its thread is known), runs the clients, looks through that thread's
  // stack, stops the daemons (their threads free what they still hold) and
  // tells which needles the stack or freed blocks held. The result of each
  // reply goes to `results`, "" for a client that got none.
  std::string marksLeft(const std::vector<std::vector<std::string>>& clients, std::vector<std::string>& results) {
    std::string found;
    {
      servertest::Server server;
      if (!server.start()) return "the daemons did not start";
      const std::string url = "https://127.0.0.1:" + std::to_string(server.ports[0]) + "/";
      std::vector<std::string> probe;
      addResults(runClient(url, form(R"({"FunctionName":"Echo"})")), probe);
      if (probe != std::vector<std::string>{"Echo"}) return "the clients' daemon did not answer";
      const pthread_t daemonThread = answeringThread();
      freescan::armed.store(true, std::memory_order_release);
      for (const auto& options : clients) addResults(runClient(url, options), results);
      found = marksOnStack(daemonThread);
      stopDaemons(server.daemons);
      freescan::armed.store(false, std::memory_order_release);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const auto& hit = freescan::hits[i];
      if (hit.reachable) found += names[i] + ": " + std::to_string(hit.reachable.load()) + " blocks, first freed at " +
                                  hit.firstCaller + "\n";
      if (hit.gnutls) gnutlsHits += hit.gnutls;
    }
    return found;
  }

  static pthread_t answeringThread() {
    std::lock_guard<std::mutex> lock(fakedispatch::lastMutex);
    return fakedispatch::lastThread;
  }

  // A client gives up only when its transfer stalls for a minute, that is
  // when the server has stopped reading: under load or the sanitizer a long
  // upload may take any time, and a clock of the client's own would end it
  // before the server got through it. The daemon's idle timeout ends a
  // connection that the server stopped serving.
  static std::string runClient(const std::string& url, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"curl", "-s", "--speed-limit", "1", "--speed-time", "60", "--cacert",
                                     servertest::rootCertificate("rsa"), "-D", "-"};
    for (const std::string& option : options) argv.push_back(option == "{url}" ? url : option);
    argv.push_back(url);
    return servertest::runProgram(argv).output;
  }

  // Replies are JSON objects; the headers hold no brace.
  static void addResults(const std::string& output, std::vector<std::string>& results) {
    size_t replyCount = 0;
    for (size_t start = output.find('{'); start != std::string::npos; start = output.find('{', start + 1)) {
      Reply reply;
      reply.body = output.substr(start, output.find('}', start) - start + 1);
      results.push_back(reply.values()["result"]);
      ++replyCount;
    }
    if (replyCount == 0) results.push_back("");
  }

  // The needles of which the thread's whole stack holds a piece, live frames
  // and the space below them alike.
  std::string marksOnStack(pthread_t thread) const {
    pthread_attr_t attributes;
    if (pthread_getattr_np(thread, &attributes) != 0) return "the daemon's stack is not known\n";
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    std::string found;
    for (int i = 0; i < freescan::needleCount; ++i)
      if (freescan::holdsPiece(static_cast<const char*>(low), size, freescan::needles[i]))
        found += names[static_cast<size_t>(i)] + ": on the daemon thread's stack\n";
    return found;
  }

  // Options that end one request of a client and begin the next.
  static std::vector<std::string> next() {
    return {"{url}", "--next", "-s", "--speed-limit", "1", "--speed-time", "60", "--cacert",
            servertest::rootCertificate("rsa"), "-D", "-"};
  }
  static std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  std::vector<std::string> form(const std::string& json, std::vector<std::string> headers = {}) const {
    if (headers.empty()) headers = {"-H", "Origin: " + kPageOrigin};
    headers.insert(headers.end(), {"--data-raw", "Parameter=" + servertest::parameterOf(json)});
    return headers;
  }

  testenv::Sandbox sandbox;
  std::vector<std::string> names;
  int gnutlsHits = 0;
};

std::string manyKeys(int count) {
  std::string keys;
  for (int i = 0; i < count; ++i) keys += ",\"Key" + std::to_string(i) + "\":\"v\"";
  return keys;
}

TEST_F(RequestWipe, RequestsOverTheFormBufferLeaveNoMarkInFreedMemoryAnsweredOrRefused) {
  ASSERT_TRUE(sandbox.enableLog("ULVQUIBTessivane"));
  const std::string json = pinRequest();
  const std::string overfull = pinRequest("Echo", manyKeys(130));
  const std::string cutOff = json.substr(0, json.size() - 300);
  const std::string shortJson = pinRequest("Echo", "", 100);
  const std::string origin = "Origin: " + kPageOrigin;
  const std::string notBase64 = "Parameter=" + padding(200) + "!" + kPin + padding(9000);
  const struct Case {
    const char* what;
    std::string json;  // the request that the form carries; "" when it carries none
    std::vector<std::vector<std::string>> clients;
    std::vector<std::string> results;  // the result of each reply; "" when closed without one
  } cases[] = {
      {"answered, then again on the kept-alive connection", json, {joined({form(json), next(), form(json)})},
       {"Echo", "Echo"}},
      {"more than 128 keys", overfull, {form(overfull)}, {""}},
      {"cut off", cutOff, {form(cutOff)}, {""}},
      {"for a foreign Host", json, {form(json, {"-H", origin, "-H", "Host: rebound.example:443"})}, {"61904"}},
      {"without Origin or Referer", json, {form(json, {"-H", "Accept: */*"})}, {"61012"}},
      {"from a file: Origin null, no Referer", json, {form(json, {"-H", "Origin: null"})}, {"61012"}},
      {"within the form buffer", shortJson, {form(shortJson)}, {"Echo"}},
      {"not Base64", "", {{"-H", origin, "--data-raw", notBase64}}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.json.empty())
      setNeedles({kPin});
    else
      lookFor(c.json);
    std::vector<std::string> results;
    EXPECT_EQ(marksLeft(c.clients, results), "");
    EXPECT_EQ(results, c.results);
  }
  if (gnutlsHits)
    std::printf("blocks that GnuTLS freed held a mark %d times (outside the server's reach)\n", gnutlsHits);
}

// A page that sends the JSON itself, not its Base64, is refused once the
// whole body is in; the handler runs nothing deep after that. The log stays
// off, as the service runs unless asked: the log writer's frames would
// overwrite what is looked for. In the unoptimised build that the
// sanitizers run on, the larger frames that answer the request overwrite the
// post processor's buffer too, but not the request as read, which lies
// deeper.
TEST_F(RequestWipe, ARefusedRequestLeavesNoTextOnTheDaemonThreadsStack) {
  const std::string json = R"({"FunctionName":"Echo","bPIN":")" + kPin + R"("})";
  const std::string spaced = R"({"FunctionName": "Echo", "bPIN": ")" + kPin + R"("})";
  const std::string origin = "Origin: " + kPageOrigin;
  const struct Case {
    const char* what;
    std::vector<std::string> client;
  } cases[] = {
      {"the JSON itself", {"-H", origin, "--data-raw", "Parameter=" + json}},
      {"the JSON with spaces", {"-H", origin, "--data-raw", "Parameter=" + spaced}},
      {"the JSON URL-encoded", {"-H", origin, "--data-urlencode", "Parameter=" + spaced}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setNeedles({kPin});
    std::vector<std::string> results;
    EXPECT_EQ(marksLeft({c.client}, results), "");
    EXPECT_EQ(results, std::vector<std::string>{""});
  }
}

}  // namespace

namespace {

TEST_F(RequestWipe, AParameterPastItsBoundLeavesNoMarkInFreedMemory) {
  ASSERT_TRUE(sandbox.enableLog("ULVQUIBTessivane"));
  const std::string json = pinRequest();
  lookFor(json);
  testenv::TempDir folder;
  const std::string body = folder.path() + "/body";
  {
    std::ofstream out(body, std::ios::binary);
    out << "Parameter=" << servertest::parameterOf(json);
    const std::string filler(1 << 20, 'A');
    for (size_t written = 0; written <= kMaxParameterLength; written += filler.size()) out << filler;
  }
  std::vector<std::string> results;
  EXPECT_EQ(marksLeft({{"-H", "Origin: " + kPageOrigin, "-H", "Content-Type: application/x-www-form-urlencoded",
                             "--data-binary", "@" + body}},
                           results),
            "");
  EXPECT_EQ(results, std::vector<std::string>{""});
  EXPECT_TRUE(logged("Request refused: Parameter longer than"));
}

}  // namespace
