#include "platform/channel.h"

#include "platform/logind_session.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <iterator>
#include <vector>

namespace platform {
namespace {

// One message is one packet: this header, then the copy-data payload. A sent
// message is answered by one packet holding the result.
struct PacketHeader {
  std::uint32_t kind;
  std::uint32_t wantsResult;
  std::uint64_t wParam;
  std::int64_t lParam;
  std::uint64_t dataTag;
};

constexpr std::size_t kMaxPacket = sizeof(PacketHeader) + kMaxCopyDataSize;
constexpr std::size_t kMaxClients = 64;  // beyond that, new connections are closed
constexpr int kBacklog = 16;

// Class names are any text; encoded so that none becomes a path or clashes.
std::string encodeClass(const std::string& className) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : className) {
    if (c == '/' || c == '%' || c < 0x20) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string endpointPath(const std::string& className) {
  std::string dir = runtimeDir();
  return dir.empty() ? std::string() : dir + "/channel-" + encodeClass(className);
}

bool makeAddress(const std::string& path, sockaddr_un& addr) {
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peerIsOwnUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         isPeerAllowed(cred.uid, geteuid());
}

bool isKnownKind(std::uint32_t kind) {
  return kind >= static_cast<std::uint32_t>(MessageKind::CopyData) &&
         kind <= static_cast<std::uint32_t>(MessageKind::SessionChange);
}

bool sendPacket(int fd, const WindowMessage& message, bool wantsResult, int flags) {
  if (message.size > kMaxCopyDataSize || (message.size > 0 && !message.data)) return false;
  if (message.kind != MessageKind::CopyData && message.size > 0) return false;
  PacketHeader header{static_cast<std::uint32_t>(message.kind), wantsResult ? 1u : 0u, message.wParam,
                      message.lParam, message.dataTag};
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(message.data), message.size}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = message.size > 0 ? 2 : 1;
  ssize_t sent;
  do {
    sent = sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof header + message.size);
}

}  // namespace

bool isPeerAllowed(unsigned peerUid, unsigned ownUid) { return peerUid == ownUid; }

// ---- Receiver

struct ChannelReceiver::State {
  std::unique_ptr<NamedMutex> lock;  // first: released last, after the endpoint is gone
  std::string path;
  int listenFd = -1;
  int quitFd = -1;
  int epollFd = -1;  // every descriptor below, so that one wait or one toolkit watch covers them
  WindowProc proc;
  ChannelNotice notice;
  std::vector<int> clients;
  std::unique_ptr<LogindSession> session;
  bool sessionStarted = false;
  std::vector<unsigned char> packet = std::vector<unsigned char>(kMaxPacket);

  ~State() {
    session.reset();
    for (int fd : clients) ::close(fd);
    if (listenFd >= 0) {
      unlink(path.c_str());
      ::close(listenFd);
    }
    if (quitFd >= 0) ::close(quitFd);
    if (epollFd >= 0) ::close(epollFd);
  }

  void tell(const std::string& line) const {
    if (notice) notice(line);
  }
  bool watch(int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) const {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(epollFd, op, fd, &event) == 0;
  }
  void startSession();
  void acceptClients();
  void dropClient(int fd);
  bool serveClient(int fd);  // false: drop the connection
  bool serveReady(int timeoutMs);  // false: quit
  void deliver(MessageKind kind, std::uint64_t wParam) const;
};

namespace {

// Only a file that is a socket is taken for a stale endpoint; the lock says
// that no receiver owns it any more.
bool removeStaleEndpoint(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISSOCK(st.st_mode) && unlink(path.c_str()) == 0;
}

int listenAt(const std::string& path) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ChannelReceiver::ChannelReceiver(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChannelReceiver::~ChannelReceiver() = default;

std::unique_ptr<ChannelReceiver> ChannelReceiver::create(const std::string& className, WindowProc proc,
                                                         ChannelNotice notice) {
  auto state = std::make_unique<State>();
  state->path = endpointPath(className);
  if (state->path.empty() || !proc) return nullptr;
  state->lock = NamedMutex::create(state->path + ".lock", 0600);
  if (!state->lock) return nullptr;
  const WaitResult held = state->lock->wait(0);
  if (held != WaitResult::Acquired && held != WaitResult::Abandoned) {
    state->lock.reset();  // another receiver's: not ours to release
    return nullptr;
  }
  if (!removeStaleEndpoint(state->path)) return nullptr;
  state->listenFd = listenAt(state->path);
  state->quitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (state->listenFd < 0 || state->quitFd < 0 || state->epollFd < 0) return nullptr;
  if (!state->watch(state->quitFd, EPOLLIN) || !state->watch(state->listenFd, EPOLLIN)) return nullptr;
  state->proc = std::move(proc);
  state->notice = std::move(notice);
  return std::unique_ptr<ChannelReceiver>(new ChannelReceiver(std::move(state)));
}

void ChannelReceiver::quit() {
  const std::uint64_t one = 1;
  (void)!write(state_->quitFd, &one, sizeof one);
}

void ChannelReceiver::State::acceptClients() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (clients.size() < kMaxClients && peerIsOwnUser(fd) && watch(fd, EPOLLIN))
      clients.push_back(fd);
    else
      ::close(fd);
  }
}

void ChannelReceiver::State::dropClient(int fd) {
  epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  for (auto it = clients.begin(); it != clients.end(); ++it)
    if (*it == fd) {
      clients.erase(it);
      return;
    }
}

// A packet that is too big, too short, of no known kind, or that carries a
// payload where none belongs ends the connection: its sender learns that the
// message failed instead of having it cut.
bool ChannelReceiver::State::serveClient(int fd) {
  ssize_t n;
  do {
    n = recv(fd, packet.data(), packet.size(), MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN;
  if (static_cast<std::size_t>(n) < sizeof(PacketHeader) || static_cast<std::size_t>(n) > packet.size()) return false;
  PacketHeader header;
  std::memcpy(&header, packet.data(), sizeof header);
  WindowMessage message;
  message.size = static_cast<std::size_t>(n) - sizeof header;
  if (!isKnownKind(header.kind)) return false;
  message.kind = static_cast<MessageKind>(header.kind);
  if (message.kind != MessageKind::CopyData && message.size > 0) return false;
  message.wParam = header.wParam;
  message.lParam = header.lParam;
  message.dataTag = header.dataTag;
  message.data = message.size > 0 ? packet.data() + sizeof header : nullptr;
  const std::int64_t result = proc(message);
  if (!header.wantsResult) return true;
  return send(fd, &result, sizeof result, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof result;
}

void ChannelReceiver::State::deliver(MessageKind kind, std::uint64_t wParam) const {
  WindowMessage message;
  message.kind = kind;
  message.wParam = wParam;
  proc(message);
}

void ChannelReceiver::State::startSession() {
  if (sessionStarted) return;
  sessionStarted = true;
  std::string why;
  session = LogindSession::watch(why);
  if (!session) {
    tell("Session changes come only through the channel: " + why);
  } else if (!watch(session->fd(), EPOLLIN)) {
    session.reset();
    tell("Session changes come only through the channel: the session cannot be watched");
  }
}

std::uint32_t epollEventsOf(short pollEvents) {
  return ((pollEvents & POLLIN) ? EPOLLIN : 0u) | ((pollEvents & POLLOUT) ? EPOLLOUT : 0u);
}

// One round: waits up to timeoutMs for work and does all that is ready.
bool ChannelReceiver::State::serveReady(int timeoutMs) {
  if (session) watch(session->fd(), epollEventsOf(session->events()), EPOLL_CTL_MOD);
  epoll_event events[kMaxClients + 3];
  const int count = epoll_wait(epollFd, events, static_cast<int>(std::size(events)), timeoutMs);
  if (count < 0) return errno == EINTR;
  bool quitting = false, accepting = false;
  std::vector<int> ready;
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (fd == quitFd)
      quitting = true;
    else if (fd == listenFd)
      accepting = true;
    else if (!session || fd != session->fd())
      ready.push_back(fd);
  }
  if (quitting) {
    std::uint64_t quits;
    (void)!read(quitFd, &quits, sizeof quits);
    return false;
  }
  if (session) {
    // Also when it timed out: the bus has its own timers.
    std::vector<std::uint64_t> changes;
    session->process(changes);
    for (std::uint64_t change : changes) deliver(MessageKind::SessionChange, change);
  }
  for (int fd : ready)
    if (!serveClient(fd)) dropClient(fd);
  if (accepting) acceptClients();
  return true;
}

void ChannelReceiver::run() {
  State& s = *state_;
  s.startSession();
  while (s.serveReady(s.session ? s.session->timeoutMs() : -1)) {
  }
}

int ChannelReceiver::eventFd() {
  state_->startSession();
  return state_->epollFd;
}

bool ChannelReceiver::dispatchPending() {
  state_->startSession();
  return state_->serveReady(0);
}

// ---- Sender

std::unique_ptr<ChannelWindow> ChannelWindow::find(const std::string& className) {
  sockaddr_un addr;
  if (!makeAddress(endpointPath(className), addr)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peerIsOwnUser(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ChannelWindow>(new ChannelWindow(fd));
}

ChannelWindow::~ChannelWindow() { ::close(fd_); }

std::optional<std::int64_t> ChannelWindow::send(const WindowMessage& message) {
  std::lock_guard<std::mutex> one(sending_);
  if (!sendPacket(fd_, message, true, 0)) return std::nullopt;
  std::int64_t result = 0;
  ssize_t n;
  do {
    n = recv(fd_, &result, sizeof result, 0);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof result) return std::nullopt;
  return result;
}

bool ChannelWindow::post(const WindowMessage& message) { return sendPacket(fd_, message, false, MSG_DONTWAIT); }

}  // namespace platform
