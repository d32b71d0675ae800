#pragma once
// The HTTPS side of the server: the daemons on the loopback, the admission of
// requests, and the replies with their cross-origin headers.
//
// Road of a request: acceptPolicy (loopback peer of the server's user) ->
// accessHandler (POST body through postIterator into "Parameter"; then TLS
// version, Host, Base64 and JSON, origin) -> dispatchRequest -> sendResponse
// -> requestCompleted.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <microhttpd.h>
#include <sys/socket.h>

struct JsonMap;

// Defined by the sessions library: the reply map for an admitted request, or
// NULL for no reply. The request map and the origin stay the caller's.
JsonMap* dispatchRequest(const JsonMap* request, const char* origin);

// ---- Replies ---------------------------------------------------------------

enum class ResponseForm { Normal, Preflight };

// Normal: status 200 with the serialised reply map, which is taken over and
// freed here in every case; no map gives MHD_NO. Preflight: status 204 with
// an empty body; reply and origin are not used. The answer for the library.
MHD_Result sendResponse(MHD_Connection* connection, ResponseForm form, JsonMap* reply, const char* origin);

// ---- Daemons ----------------------------------------------------------------

constexpr int kPortCount = 3;
constexpr int kDaemonCount = 2 * kPortCount;
// One internal thread per daemon polling with epoll, which has no ceiling on
// descriptor numbers (select stops at 1023: idle connections could lock every
// daemon out). The benchmarks start their bare echo server with these too.
constexpr unsigned kDaemonFlagsIPv4 = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_EPOLL_INTERNAL_THREAD;
constexpr unsigned kDaemonFlagsIPv6 = kDaemonFlagsIPv4 | MHD_USE_IPv6;
// A connection idle this long is closed (MHD_OPTION_CONNECTION_TIMEOUT), as
// the replies' "Keep-Alive: timeout=15" announces.
constexpr unsigned kConnectionTimeoutSeconds = 15;
// Longest "Parameter" text a request may carry: the Base64 of the largest
// file the component reads (64 MiB), with room to spare. A longer one closes
// the connection without a reply.
constexpr size_t kMaxParameterLength = size_t{128} << 20;
// Longest "Parameter" text of all requests together: a request whose text
// would pass it is closed without a reply, so that parallel requests cannot
// add up to more memory than that.
constexpr size_t kMaxParametersInFlight = size_t{256} << 20;

// The three ports of "port=56441 56541 56641", or of ULVQUIB_PORTS in the
// same form. False (reported) when the text does not hold three ports.
bool readServerPorts(int32_t ports[kPortCount]);

// A daemon on the address (AF_INET or AF_INET6, port in network order), or
// NULL when the port is taken or the daemon does not start.
MHD_Daemon* startDaemon(unsigned flags, const sockaddr* address, const char* certificate, const char* key,
                        const char* priorities);

// For each port in turn a daemon on 127.0.0.1, then one on ::1, into
// daemons[2 * i] and daemons[2 * i + 1] (NULL when not started). Returns how
// many started.
int32_t startDaemons(const int32_t ports[kPortCount], const char* certificate, const char* key,
                     const char* priorities, MHD_Daemon* daemons[kDaemonCount]);
// Stops every daemon of the table, in table order, and clears its entry.
void stopDaemons(MHD_Daemon* daemons[kDaemonCount]);

// ---- Library callbacks -------------------------------------------------------

// Admits a peer on the loopback address whose socket belongs to the user who
// runs the server; the closure carries the daemon's port.
MHD_Result acceptPolicy(void* closure, const sockaddr* address, socklen_t length);
MHD_Result accessHandler(void* closure, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* uploadData, size_t* uploadDataSize, void** requestSlot);
MHD_Result postIterator(void* context, MHD_ValueKind kind, const char* key, const char* fileName,
                        const char* contentType, const char* transferEncoding, const char* data, uint64_t offset,
                        size_t size);
void requestCompleted(void* closure, MHD_Connection* connection, void** requestSlot,
                      MHD_RequestTerminationCode code);
void daemonLogger(void* closure, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
