#include "Tessivane.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gnutls/gnutls.h>
#include <memory>
#include <new>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "Json.h"
#include "Log.h"
#include "Tool.h"
#include "ZKLog.h"
#include "platform/socket_owner.h"

namespace {

constexpr char kBuiltInPorts[] = "port=56441 56541 56641";
constexpr char kSeparator[] = "===============================================================================";
constexpr size_t kPostBufferSize = 8192;
constexpr int32_t kNoConnectionInfo = 61001;
constexpr int32_t kNoOrigin = 61012;
constexpr int32_t kNotLocalhost = 61904;

enum class RequestKind { Post, Other };

// The "Parameter" text that all requests hold together, at most
// kMaxParametersInFlight bytes.
std::atomic<size_t> parameterBytesInFlight{0};

bool takeFromParameterBudget(size_t size) {
  size_t held = parameterBytesInFlight.load();
  do {
    if (size > kMaxParametersInFlight - held) return false;
  } while (!parameterBytesInFlight.compare_exchange_weak(held, held + size));
  return true;
}

// One wiped block of kPostBufferSize bytes per daemon thread, kept for the
// thread's next request: most requests fit in it, and taking it costs no
// allocation. Requests that overlap on a thread take blocks of their own.
class SpareTextBlock {
 public:
  SpareTextBlock() = default;
  SpareTextBlock(const SpareTextBlock&) = delete;
  SpareTextBlock& operator=(const SpareTextBlock&) = delete;
  ~SpareTextBlock() { std::free(block_); }

  // The kept block, or NULL when none is kept.
  char* take() { return std::exchange(block_, nullptr); }

  // Keeps a wiped block; false when one is kept already.
  bool keep(char* block) {
    if (block_) return false;
    block_ = block;
    return true;
  }

 private:
  char* block_ = nullptr;
};

thread_local SpareTextBlock spareTextBlock;

// Texts longer than this are kept in a private mapping of their own.
constexpr size_t kLargestHeapText = size_t{1} << 20;

// The "Parameter" text of one request, decoded over itself. Every block that
// held it is wiped before it is given up: a longer text moves to a new block
// (never by realloc, which would leave the old block unwiped in the heap),
// and the last block is wiped when the request ends, however it ends. Past
// kLargestHeapText the text moves to a mapping that grows by mremap, which
// moves its pages rather than copying them: a long text is in memory once
// even while it grows, so the texts of all requests together stay near
// kMaxParametersInFlight, and the memory goes back at once when it ends.
class ParameterText {
 public:
  ParameterText() = default;
  ParameterText(const ParameterText&) = delete;
  ParameterText& operator=(const ParameterText&) = delete;
  ~ParameterText() { release(); }

  size_t size() const { return size_; }

  bool append(const char* data, size_t size) {
    if (size + 1 > capacity_ - size_ && !grow(size_ + size + 1)) return false;
    std::memcpy(data_ + size_, data, size);
    size_ += size;
    return true;
  }

  // A heap copy of the decoded text up to its first NUL (free it); the
  // holder is left empty.
  char* takeDecoded() {
    if (!data_ && !append("", 0)) return nullptr;
    const size_t length = base64UrlDecodeInPlace(data_, size_);
    const size_t textLength = strnlen(data_, length);
    char* decoded = static_cast<char*>(std::malloc(textLength + 1));
    if (decoded) {
      std::memcpy(decoded, data_, textLength);
      decoded[textLength] = '\0';
    }
    release();
    return decoded;
  }

 private:
  bool isMapped() const { return capacity_ > kLargestHeapText; }

  bool grow(size_t needed) {
    size_t capacity = std::max({2 * capacity_, needed, kPostBufferSize});
    if (capacity > kLargestHeapText) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      capacity = (capacity + page - 1) / page * page;
      if (isMapped()) return remap(capacity);
    }
    char* grown = capacity == kPostBufferSize ? spareTextBlock.take() : nullptr;
    if (!grown) grown = capacity > kLargestHeapText ? newMapping(capacity) : static_cast<char*>(std::malloc(capacity));
    if (!grown) return false;
    const size_t size = size_;
    if (size) std::memcpy(grown, data_, size);
    release();
    data_ = grown;
    size_ = size;
    capacity_ = capacity;
    return true;
  }

  static char* newMapping(size_t capacity) {
    void* mapping = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapping == MAP_FAILED ? nullptr : static_cast<char*>(mapping);
  }

  bool remap(size_t capacity) {
    void* grown = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }

  void release() {
    if (data_) {
      explicit_bzero(data_, size_);
      if (isMapped())
        ::munmap(data_, capacity_);
      else if (capacity_ != kPostBufferSize || !spareTextBlock.keep(data_))
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct RequestContext {
  RequestKind kind = RequestKind::Other;
  MHD_PostProcessor* postProcessor = nullptr;
  ParameterText parameterText;
  size_t budgetTaken = 0;  // bytes of parameterBytesInFlight this request holds
  bool parameterLost = false;  // a piece could not be kept: the text is incomplete
  bool parameterRefused = false;  // past a bound: the connection is closed

  ~RequestContext() {
    if (kind == RequestKind::Post && postProcessor) MHD_destroy_post_processor(postProcessor);
    parameterBytesInFlight -= budgetTaken;
  }
};

const char* headerValue(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// ---- Replies ----------------------------------------------------------------

// The library hands the reply text back once the answer is sent or dropped.
void wipeReplyText(void* text) {
  explicit_bzero(text, std::strlen(static_cast<const char*>(text)));
  std::free(text);
}

// The response sends the reply text from the block it was serialised into,
// with no copy of its own, and the text is wiped when the library is done
// with it; a response that cannot be had leaves the text to be wiped here.
MHD_Response* createReplyResponse(JsonMap* reply) {
  JsonMapPtr map(reply);
  HeapText text(jsonMapToText(map.get()));
  map.reset();
  if (!text) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  const size_t length = std::strlen(text.get());
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback(length, text.get(), wipeReplyText);
  if (response)
    text.release();
  else
    explicit_bzero(text.get(), length);
  return response;
}

void addReplyHeaders(MHD_Response* response, MHD_Connection* connection, ResponseForm form, const char* origin) {
  if (origin && std::strncmp(origin, "http", 4) == 0)
    MHD_add_response_header(response, "Access-Control-Allow-Origin", origin);
  const char* connectionHeader = headerValue(connection, "Connection");
  if (connectionHeader && strcasecmp(connectionHeader, "keep-alive") == 0)
    MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");
  if (form == ResponseForm::Preflight) {
    MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST");
    MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true");
    MHD_add_response_header(response, "Access-Control-Max-Age", "30");
  } else {
    MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
  }
}

// ---- Admission ----------------------------------------------------------------

enum class TlsCheck { Secure, Insecure, Unavailable };

TlsCheck checkTlsVersion(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
  if (!info) {
    logWarning("", "Get connection information error");
    return TlsCheck::Unavailable;
  }
  const char* secureName = nullptr;
  switch (info->protocol) {
    case GNUTLS_TLS1_0:
      logWarning("Insecure connection: ", "TLS 1.0");
      return TlsCheck::Insecure;
    case GNUTLS_TLS1_1:
      logWarning("Insecure connection: ", "TLS 1.1");
      return TlsCheck::Insecure;
    case GNUTLS_TLS1_2: secureName = "TLS 1.2"; break;
    case GNUTLS_TLS1_3: secureName = "TLS 1.3"; break;
    case GNUTLS_DTLS0_9: secureName = "DTLS 0.9"; break;
    case GNUTLS_DTLS1_0: secureName = "DTLS 1.0"; break;
    case GNUTLS_DTLS1_2: secureName = "DTLS 1.2"; break;
    default:
      logWarning("Insecure connection: ", "Unknow connection protocol");
      logWarningInt("", info->protocol);
      return TlsCheck::Insecure;
  }
  logNormal("TLS version: ", secureName);
  return TlsCheck::Secure;
}

// Pages reach the server only under these names; any other Host is a page
// that reached the loopback through a name of its own (DNS rebinding).
bool isLoopbackHost(MHD_Connection* connection) {
  char host[64] = {0};
  copyString(host, sizeof host, headerValue(connection, "Host"));
  logNormal("Host: ", host);
  return startsWith("localhost:", host) || startsWith("127.0.0.1:", host);
}

JsonMap* newResultMap(int32_t code) {
  JsonMap* map = newJsonMap();
  if (!map) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  setJsonMapResult(map, code);
  return map;
}

JsonMapPtr parseParameter(RequestContext& context) {
  // The decoded text becomes the map's source text: it is not copied again.
  char* decoded = context.parameterLost ? nullptr : context.parameterText.takeDecoded();
  JsonMapPtr request(decoded ? parseJsonMapTakingText(decoded) : nullptr);
  if (!request) LOG_ALLOCATION_FAILURE();
  return request;
}

// The page's origin: the "Origin" header where the library keeps it, or one
// made from the referer. Empty until it is found.
struct PageOrigin {
  const char* text = "";
  std::string fromReferer;
};

// "scheme://host:port" of a referer "scheme://host:port/path".
bool originFromReferer(const char* referer, PageOrigin& origin) {
  HeapStringArray pieces(splitText(referer, "/"));
  if (!pieces) {
    LOG_ALLOCATION_FAILURE();
    return false;
  }
  int32_t count = 0;
  while (pieces.get()[count]) ++count;
  // The labels are formatted only for a log that shows them.
  for (int32_t i = 0; logEnabled && i < count; ++i) {
    char message[512];
    std::snprintf(message, sizeof message, "UrlList[%d]: ", i);
    logNormal(message, pieces.get()[i]);
  }
  if (count < 3) {
    logWarning("", "UrlList error: ");
    logWarning("Extract origin from referer: ", "Fail");
    return false;
  }
  origin.fromReferer = std::string(pieces.get()[0]) + "/" + pieces.get()[1] + "/" + pieces.get()[2];
  origin.text = origin.fromReferer.c_str();
  logNormal("New Origin: ", origin.text);
  return true;
}

// The page origin from "Origin", or, when that is empty or "null", from
// "Referer". False when neither gives one.
bool findOrigin(MHD_Connection* connection, PageOrigin& origin) {
  const char* originHeader = headerValue(connection, "Origin");
  origin.text = originHeader ? originHeader : "";
  const bool fromHeader = origin.text[0] && std::strcmp(origin.text, "null") != 0;
  // Beside an origin, the referer is read only for a log that shows it.
  const char* referer = !fromHeader || logEnabled ? headerValue(connection, "Referer") : nullptr;
  logNormal("Referer: ", referer);
  logNormal("Origin: ", origin.text);
  if (fromHeader) return true;

  logWarning("Empty origin: ", origin.text);
  logWarning("Extract origin from referer: ", "Start");
  if (!referer || !*referer || std::strcmp(referer, "null") == 0) {
    logWarning("Empty Referer: ", referer);
    logWarning("Extract origin from referer: ", "Fail");
    return false;
  }
  return originFromReferer(referer, origin);
}

// The reply map for a complete POST: an error reply, the dispatcher's reply,
// or NULL for none.
JsonMap* replyForPost(MHD_Connection* connection, RequestContext& context, PageOrigin& origin) {
  switch (checkTlsVersion(connection)) {
    case TlsCheck::Unavailable: return newResultMap(kNoConnectionInfo);
    case TlsCheck::Insecure: return nullptr;
    case TlsCheck::Secure: break;
  }
  if (!isLoopbackHost(connection)) {
    logWarning("", "This connection is NOT from localhost");
    return newResultMap(kNotLocalhost);
  }
  JsonMapPtr request = parseParameter(context);
  if (!request) return nullptr;
  if (!findOrigin(connection, origin)) return newResultMap(kNoOrigin);
  return dispatchRequest(request.get(), origin.text);
}

MHD_Result answerPost(MHD_Connection* connection, RequestContext& context) {
  logNormal("", "Release Mode");
  PageOrigin origin;
  JsonMap* reply = replyForPost(connection, context, origin);
  const MHD_Result answer = sendResponse(connection, ResponseForm::Normal, reply, origin.text);
  if (logEnabled) printLog(5, "%s", kSeparator);
  return answer;
}

bool isAdmittedPreflight(MHD_Connection* connection) {
  const char* method = headerValue(connection, "Access-Control-Request-Method");
  const char* privateNetwork = headerValue(connection, "Access-Control-Request-Private-Network");
  return method && std::strcmp(method, "POST") == 0 && privateNetwork && std::strcmp(privateNetwork, "true") == 0;
}

MHD_Result beginRequest(MHD_Connection* connection, const char* method, void** requestSlot) {
  std::unique_ptr<RequestContext> context(new (std::nothrow) RequestContext());
  if (!context) {
    LOG_ALLOCATION_FAILURE();
    return MHD_NO;
  }
  if (std::strcmp(method, "POST") == 0) {
    context->kind = RequestKind::Post;
    context->postProcessor = MHD_create_post_processor(connection, kPostBufferSize, postIterator, context.get());
    if (!context->postProcessor) return MHD_NO;
  }
  *requestSlot = context.release();
  return MHD_YES;
}

// The post processor decodes each form value in a buffer on a frame of its
// own below the handler's (a local of 513 bytes in libmicrohttpd 0.9.75). A
// request refused once its body is in runs nothing after that would overwrite
// the buffer, and its text would stay on the daemon thread's stack until a
// later request happened to reach that deep. Measured from the handler's
// stack pointer, the decoded text begins some 700 bytes down, and the
// library's frames reach 768 bytes down to where they call the iterator. In
// the sanitizer build the request as it was read (headers and body) also
// lies there, some 3.5 KiB down, left by the frames that read it. The span
// wiped covers both.
constexpr size_t kPostProcessorStackSpan = 4096;

// Wipes the stack that the call just made from the caller's frame used: this
// function's frame lies where the callee's did. Its buffer has no sanitizer
// redzones and never moves to the sanitizer's fake stack, so the whole span
// is the thread's own stack.
__attribute__((noinline, no_sanitize_address)) void wipeStackBelowCaller() {
  char span[kPostProcessorStackSpan];
  explicit_bzero(span, sizeof span);
}

// The library hands the body over in the connection's own buffer, and frees
// that buffer unwiped when it closes a connection on a refused request: the
// body is wiped there once the post processor has taken it.
void wipeTakenBody(const char* uploadData, size_t size) { explicit_bzero(const_cast<char*>(uploadData), size); }

MHD_Result handleRequest(MHD_Connection* connection, const char* method, const char* uploadData,
                         size_t* uploadDataSize, void** requestSlot) {
  auto* context = static_cast<RequestContext*>(*requestSlot);
  if (!context) return beginRequest(connection, method, requestSlot);
  if (std::strcmp(method, "POST") == 0) {
    if (*uploadDataSize == 0) return answerPost(connection, *context);
    MHD_post_process(context->postProcessor, uploadData, *uploadDataSize);
    wipeStackBelowCaller();
    wipeTakenBody(uploadData, *uploadDataSize);
    *uploadDataSize = 0;
    return context->parameterRefused ? MHD_NO : MHD_YES;
  }
  if (std::strcmp(method, "OPTIONS") == 0 && isAdmittedPreflight(connection))
    return sendResponse(connection, ResponseForm::Preflight, nullptr, nullptr);
  logError("Request method error: ", method);
  return MHD_NO;
}

// Writes one formatted line at level 5 under the caller's lock.
void writeLevel5Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLevel5Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLogLine(5, format, args);
  va_end(args);
}

sockaddr_in loopbackIPv4(int32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_in6 loopbackIPv6(int32_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  return address;
}

// Only the loopback address may call: 127.0.0.1, or ::1 on the IPv6 daemons.
bool isLoopbackPeer(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* peer = reinterpret_cast<const sockaddr_in*>(address);
    if (peer->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&peer->sin_addr.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (address && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* peer = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&peer->sin6_addr)) return true;
    inet_ntop(AF_INET6, &peer->sin6_addr, text, sizeof text);
  }
  logWarning("Illegal connection ip: ", text);
  return false;
}

// Every user of the machine reaches the loopback; only the processes of the
// user who runs the server may use its session and card. The peer's socket
// is looked up by both ends of the connection, the server's being the
// loopback address at the daemon's port.
bool isServerUsersPeer(const sockaddr* peer, int32_t port) {
  std::optional<uid_t> owner;
  if (peer->sa_family == AF_INET) {
    const sockaddr_in own = loopbackIPv4(port);
    owner = platform::tcpSocketOwner(peer, reinterpret_cast<const sockaddr*>(&own));
  } else {
    const sockaddr_in6 own = loopbackIPv6(port);
    owner = platform::tcpSocketOwner(peer, reinterpret_cast<const sockaddr*>(&own));
  }
  if (owner == geteuid()) return true;
  if (owner)
    logWarningInt("Illegal connection user: ", static_cast<int32_t>(*owner));
  else
    logWarning("Illegal connection user: ", "Unknown");
  return false;
}

}  // namespace

// ---- Replies ------------------------------------------------------------------

MHD_Result sendResponse(MHD_Connection* connection, ResponseForm form, JsonMap* reply, const char* origin) {
  MHD_Response* response;
  if (form == ResponseForm::Normal) {
    if (!reply) return MHD_NO;
    response = createReplyResponse(reply);
  } else {
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    origin = headerValue(connection, "Origin");
  }
  if (!response) return MHD_NO;
  addReplyHeaders(response, connection, form, origin);
  const unsigned status = form == ResponseForm::Normal ? MHD_HTTP_OK : MHD_HTTP_NO_CONTENT;
  const MHD_Result answer = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return answer;
}

// ---- Daemons --------------------------------------------------------------------

bool readServerPorts(int32_t ports[kPortCount]) {
  const char* text = std::getenv("ULVQUIB_PORTS");
  if (!text) text = kBuiltInPorts;
  char rest = '\0';
  bool valid = std::sscanf(text, "port=%d %d %d %c", &ports[0], &ports[1], &ports[2], &rest) == 3;
  for (int i = 0; i < kPortCount; ++i) valid = valid && ports[i] >= 1 && ports[i] <= 65535;
  if (!valid) logError("Support port: ", text);
  return valid;
}

MHD_Daemon* startDaemon(unsigned flags, const sockaddr* address, const char* certificate, const char* key,
                        const char* priorities) {
  if (!address) {
    LOG_NULL_PARAMETER("address");
    return nullptr;
  }
  const int family = address->sa_family;
  if (family != AF_INET && family != AF_INET6) {
    logErrorInt("Unknow address family: ", family);
    return nullptr;
  }
  const bool ipv6 = family == AF_INET6;
  const uint16_t port = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                   : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  const std::string portText = std::to_string(port);
  const std::string detectLabel = "Detect port " + portText + " state: ";
  if (isPortInUse(port, ipv6)) {
    logNormal(detectLabel.c_str(), "In use, try next port");
    return nullptr;
  }
  logNormal(detectLabel.c_str(), "Free");

  void* portForPolicy = reinterpret_cast<void*>(static_cast<uintptr_t>(port));
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, port, acceptPolicy, portForPolicy, accessHandler, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, daemonLogger, nullptr,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
      MHD_OPTION_SOCK_ADDR, address,
      MHD_OPTION_HTTPS_MEM_CERT, certificate,
      MHD_OPTION_HTTPS_MEM_KEY, key,
      MHD_OPTION_HTTPS_PRIORITIES, priorities,
      MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, nullptr,
      MHD_OPTION_END);
  const std::string launchLabel =
      std::string("ULVQUIBTessivane at ") + (ipv6 ? "[::1]:" : "127.0.0.1:") + portText + " launch state: ";
  if (daemon)
    logNormal(launchLabel.c_str(), "Success");
  else
    logWarning(launchLabel.c_str(), "Fail");
  return daemon;
}

int32_t startDaemons(const int32_t ports[kPortCount], const char* certificate, const char* key,
                     const char* priorities, MHD_Daemon* daemons[kDaemonCount]) {
  int32_t started = 0;
  for (int i = 0; i < kPortCount; ++i) {
    const sockaddr_in v4 = loopbackIPv4(ports[i]);
    const sockaddr_in6 v6 = loopbackIPv6(ports[i]);
    daemons[2 * i] = startDaemon(kDaemonFlagsIPv4, reinterpret_cast<const sockaddr*>(&v4), certificate, key,
                                 priorities);
    daemons[2 * i + 1] = startDaemon(kDaemonFlagsIPv6, reinterpret_cast<const sockaddr*>(&v6), certificate, key,
                                     priorities);
    started += (daemons[2 * i] != nullptr) + (daemons[2 * i + 1] != nullptr);
  }
  return started;
}

void stopDaemons(MHD_Daemon* daemons[kDaemonCount]) {
  for (int i = 0; i < kDaemonCount; ++i) {
    if (daemons[i]) MHD_stop_daemon(daemons[i]);
    daemons[i] = nullptr;
  }
}

// ---- Library callbacks ------------------------------------------------------------

MHD_Result acceptPolicy(void* closure, const sockaddr* address, socklen_t length) {
  if (!isLoopbackPeer(address, length)) return MHD_NO;
  const auto port = static_cast<int32_t>(reinterpret_cast<uintptr_t>(closure));
  return isServerUsersPeer(address, port) ? MHD_YES : MHD_NO;
}

MHD_Result accessHandler(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                         const char* uploadData, size_t* uploadDataSize, void** requestSlot) {
  try {
    return handleRequest(connection, method, uploadData, uploadDataSize, requestSlot);
  } catch (const std::bad_alloc&) {
    LOG_ALLOCATION_FAILURE();
    return MHD_NO;
  }
}

MHD_Result postIterator(void* context, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                        const char* data, uint64_t, size_t size) {
  auto* request = static_cast<RequestContext*>(context);
  if (!request || !key || std::strcmp(key, "Parameter") != 0 || !data) return MHD_YES;
  if (request->parameterRefused) return MHD_NO;
  std::string refusal;
  if (size > kMaxParameterLength - request->parameterText.size())
    refusal = "Parameter longer than " + std::to_string(kMaxParameterLength) + " bytes";
  else if (!takeFromParameterBudget(size))
    refusal = "Parameters of all requests past " + std::to_string(kMaxParametersInFlight) + " bytes";
  if (!refusal.empty()) {
    logWarning("Request refused: ", refusal.c_str());
    request->parameterRefused = true;
    return MHD_NO;
  }
  request->budgetTaken += size;
  if (!request->parameterText.append(data, size)) {
    LOG_ALLOCATION_FAILURE();
    request->parameterLost = true;
  }
  return MHD_YES;
}

void requestCompleted(void*, MHD_Connection*, void** requestSlot, MHD_RequestTerminationCode) {
  if (!requestSlot || !*requestSlot) return;
  delete static_cast<RequestContext*>(*requestSlot);
  *requestSlot = nullptr;
}

void daemonLogger(void*, const char* format, va_list args) {
  if (!format || zkLog.level < 5) return;
  // The library ends its messages with a line break; the writer adds its own.
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  for (size_t length = std::strlen(line); length > 0 && line[length - 1] == '\n'; --length) line[length - 1] = '\0';
  LogLineLock lock;
  writeLevel5Line("%s", line);
}
