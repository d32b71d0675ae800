#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Address and port of an AF_INET or AF_INET6 socket address, as the socket
// table keys them (network order).
bool copyEnd(const sockaddr* address, int family, __be32 (&bytes)[4], __be16& port) {
  if (!address || address->sa_family != family) return false;
  if (family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes, &v4->sin_addr, sizeof v4->sin_addr);
    port = v4->sin_port;
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(bytes, &v6->sin6_addr, sizeof v6->sin6_addr);
    port = v6->sin6_port;
  }
  return true;
}

// Without NLM_F_DUMP the kernel looks up the one socket with exactly these ends.
bool buildRequest(const sockaddr* own, const sockaddr* peer, DiagRequest& request) {
  request = {};
  const int family = own ? own->sa_family : AF_UNSPEC;
  if (family != AF_INET && family != AF_INET6) return false;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return copyEnd(own, family, request.body.id.idiag_src, request.body.id.idiag_sport) &&
         copyEnd(peer, family, request.body.id.idiag_dst, request.body.id.idiag_dport);
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

ssize_t exchange(int fd, const DiagRequest& request, void* answer, size_t size) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof request)) return -1;
  do {
    n = recv(fd, answer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::optional<uid_t> tcpSocketOwner(const sockaddr* own, const sockaddr* peer) {
  DiagRequest request;
  if (!buildRequest(own, peer, request)) return std::nullopt;
  NetlinkSocket netlink;
  if (netlink.fd() < 0) return std::nullopt;
  alignas(nlmsghdr) char answer[8192];
  const ssize_t received = exchange(netlink.fd(), request, answer, sizeof answer);
  if (received <= 0) return std::nullopt;
  const auto length = static_cast<size_t>(received);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // NLMSG_OK's test, spelled out: the macro compares the header's unsigned
  // length with a signed one, which clang refuses under -Werror.
  const bool whole = length >= sizeof(nlmsghdr) && header->nlmsg_len >= sizeof(nlmsghdr) && header->nlmsg_len <= length;
  if (!whole || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // NLMSG_ERROR: no such socket
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A socket that no process holds (closed, or only its time-wait remnant,
  // which the kernel reports as uid 0) has nobody to answer.
  if (found->idiag_inode == 0) return std::nullopt;
  return static_cast<uid_t>(found->idiag_uid);
}

}  // namespace platform
