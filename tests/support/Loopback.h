#pragma once
// Sockets on the loopback address of either family, and ports that are free
// on both, for the daemons that tests and benchmarks start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testenv {

// The loopback address of the family with the port; its length.
inline socklen_t loopbackAddress(bool ipv6, int port, sockaddr_storage& storage) {
  storage = {};
  if (ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    address->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *address;
  }
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof *address;
}

// The local port of a bound socket, or 0.
inline int boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// A socket bound to the loopback address of the family at the port (0: one
// the kernel picks); -1 when the family or the port is not available.
inline int bindLoopbackSocket(bool ipv6, int port) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage;
  const socklen_t length = loopbackAddress(ipv6, port, storage);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) return fd;
  close(fd);
  return -1;
}

// Binds the loopback address with the port (0: any) and lets it go; the bound port, or 0.
inline int bindLoopback(bool ipv6, int port) {
  const int fd = bindLoopbackSocket(ipv6, port);
  if (fd < 0) return 0;
  const int bound = boundPort(fd);
  close(fd);
  return bound;
}

// A port that the kernel just gave out on 127.0.0.1 and that is free on ::1 too.
inline int freePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = bindLoopback(false, 0);
    if (port && bindLoopback(true, port) == port) return port;
  }
  return 0;
}

// Something accepts connections on 127.0.0.1 at the port.
inline bool acceptsOnLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

// Something accepts on one of the service's three ports.
inline bool anyAcceptsOnLoopback(const int (&ports)[3]) {
  for (int port : ports)
    if (acceptsOnLoopback(port)) return true;
  return false;
}

}  // namespace testenv
