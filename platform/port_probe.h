#pragma once
// The machine's TCP sockets as the system's port probe reads them: one line
// per socket in the form of netstat -n -a,
//   "  TCP    127.0.0.1:56441        0.0.0.0:0              LISTENING"
// (IPv6 addresses in brackets), taken from the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6.
#include <string>
#include <vector>

namespace platform {

// Every IPv4 and IPv6 TCP socket; empty when the tables cannot be read.
std::vector<std::string> tcpSocketLines();

// The netstat line of one entry of /proc/net/tcp (ipv6 false) or
// /proc/net/tcp6 (ipv6 true); empty for the heading or a malformed entry.
std::string netstatLineOf(const std::string& tableEntry, bool ipv6);

}  // namespace platform
