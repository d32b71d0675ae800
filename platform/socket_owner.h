#pragma once
// Who owns the other end of a loopback TCP connection: the kernel's socket
// table, asked over netlink (NETLINK_SOCK_DIAG) for the one socket with the
// connection's two addresses and ports.
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace platform {

// The user that owns the TCP socket bound to `own` and connected to `peer`
// (both AF_INET or both AF_INET6), while a process still holds it; nullopt
// when there is no such socket, nobody holds it any more, or the kernel
// cannot be asked.
std::optional<uid_t> tcpSocketOwner(const sockaddr* own, const sockaddr* peer);

}  // namespace platform
