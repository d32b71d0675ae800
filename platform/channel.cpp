#include "platform/channel.h"

#include "platform/logind_session.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>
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
constexpr std::size_t kMaxClients = 64;  // beyond that, the longest idle connection is closed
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

std::string endpointName(const std::string& className) { return "channel-" + encodeClass(className); }

// A socket is bound and reached by path alone: the path goes through the
// descriptor of the checked runtime folder, so that it ends in that folder
// whatever was renamed on the way since, and it stays short.
std::string endpointPath(int folderFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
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

namespace {

using Clock = std::chrono::steady_clock;

// A connection of a sender. Its descriptor closes when the reader has dropped
// it and no message of it waits for its answer any more.
struct Client {
  explicit Client(int descriptor) : fd(descriptor) {}
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  const int fd;
  Clock::time_point lastActive = Clock::now();
  std::atomic<int> waiting{0};  // messages read but not yet answered
};

// A message as it arrived, with the moment it arrived.
struct Arrival {
  std::shared_ptr<Client> client;
  std::vector<unsigned char> packet;
  std::chrono::system_clock::time_point arrivedAt;
};

// Beyond that many messages waiting for the loop, a sender's connection is
// closed: its sender learns that the message failed.
constexpr std::size_t kMaxWaiting = 256;

bool isWellFormed(const unsigned char* packet, std::size_t size) {
  if (size < sizeof(PacketHeader) || size > kMaxPacket) return false;
  PacketHeader header;
  std::memcpy(&header, packet, sizeof header);
  if (!isKnownKind(header.kind)) return false;
  return header.kind == static_cast<std::uint32_t>(MessageKind::CopyData) || size == sizeof header;
}

}  // namespace

// Two threads share the work: a reader, which accepts the senders and reads
// every message the moment it arrives, so that no sender waits on another
// one and each message carries its time of arrival; and the loop (run(), or
// the program's own loop through eventFd()), which runs the window procedure
// on the messages in the order they came and answers them.
struct ChannelReceiver::State {
  std::unique_ptr<NamedMutex> lock;  // first: released last, after the endpoint is gone
  std::string className;
  std::string name;    // the endpoint's, in the runtime folder
  int folderFd = -1;   // the runtime folder, held for the endpoint's life
  int listenFd = -1;
  int quitFd = -1;
  int readyFd = -1;      // the reader has queued messages
  int stopFd = -1;       // ends the reader
  int epollFd = -1;      // the loop's: quitFd, readyFd and the session
  int readerEpoll = -1;  // the reader's: listenFd, stopFd and the clients
  WindowProc proc;
  ChannelNotice notice;
  std::unique_ptr<LogindSession> session;
  bool sessionStarted = false;
  std::thread reader;

  std::map<int, std::shared_ptr<Client>> clients;  // the reader's alone
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kMaxPacket);
  std::mutex queueLock;
  std::deque<Arrival> queue;

  ~State() {
    stopReader();
    session.reset();
    clients.clear();
    queue.clear();
    if (listenFd >= 0) {
      unlinkat(folderFd, name.c_str(), 0);
      ::close(listenFd);
    }
    for (int fd : {folderFd, quitFd, readyFd, stopFd, epollFd, readerEpoll})
      if (fd >= 0) ::close(fd);
  }

  void tell(const std::string& line) const {
    if (notice) notice(line);
  }
  static bool watch(int poller, int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(poller, op, fd, &event) == 0;
  }
  static void signal(int fd) {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  static void drain(int fd) {
    std::uint64_t count;
    (void)!read(fd, &count, sizeof count);
  }

  void stopReader() {
    if (!reader.joinable()) return;
    signal(stopFd);
    reader.join();
  }
  void readerLoop();
  void acceptClients();
  void makeRoom();
  void dropClient(int fd);
  bool readClient(Client& client, const std::shared_ptr<Client>& owner);  // false: drop the connection

  void startSession();
  bool serveReady(int timeoutMs);  // false: quit
  void serveQueued();
  void deliver(MessageKind kind, std::uint64_t wParam) const;
};

namespace {

// Only a file that is a socket is taken for a stale endpoint; the lock says
// that no receiver owns it any more.
bool removeStaleEndpoint(int folderFd, const std::string& name) {
  struct stat st {};
  if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return S_ISSOCK(st.st_mode) && unlinkat(folderFd, name.c_str(), 0) == 0;
}

int listenAt(int folderFd, const std::string& name) {
  sockaddr_un addr;
  if (!makeAddress(endpointPath(folderFd, name), addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      fchmodat(folderFd, name.c_str(), 0600, 0) != 0 || listen(fd, kBacklog) != 0) {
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
  state->className = className;
  state->name = endpointName(className);
  if (!proc || (state->folderFd = openRuntimeDir()) < 0) return nullptr;
  state->lock = NamedMutex::createAt(state->folderFd, state->name + ".lock");
  if (!state->lock) return nullptr;
  const WaitResult held = state->lock->wait(0);
  if (held != WaitResult::Acquired && held != WaitResult::Abandoned) {
    state->lock.reset();  // another receiver's: not ours to release
    return nullptr;
  }
  if (!removeStaleEndpoint(state->folderFd, state->name)) return nullptr;
  state->listenFd = listenAt(state->folderFd, state->name);
  state->quitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->readyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->epollFd = epoll_create1(EPOLL_CLOEXEC);
  state->readerEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (state->listenFd < 0 || state->quitFd < 0 || state->readyFd < 0 || state->stopFd < 0 || state->epollFd < 0 ||
      state->readerEpoll < 0)
    return nullptr;
  if (!State::watch(state->epollFd, state->quitFd, EPOLLIN) || !State::watch(state->epollFd, state->readyFd, EPOLLIN) ||
      !State::watch(state->readerEpoll, state->stopFd, EPOLLIN) ||
      !State::watch(state->readerEpoll, state->listenFd, EPOLLIN))
    return nullptr;
  state->proc = std::move(proc);
  state->notice = std::move(notice);
  try {
    State* shared = state.get();
    state->reader = std::thread([shared] { shared->readerLoop(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<ChannelReceiver>(new ChannelReceiver(std::move(state)));
}

void ChannelReceiver::quit() { State::signal(state_->quitFd); }

// ---- The reader's side

void ChannelReceiver::State::readerLoop() {
  epoll_event events[kMaxClients + 2];
  for (;;) {
    const int count = epoll_wait(readerEpoll, events, static_cast<int>(std::size(events)), -1);
    if (count < 0 && errno != EINTR) return;
    bool accepting = false;
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd) return;
      if (fd == listenFd) {
        accepting = true;
        continue;
      }
      auto found = clients.find(fd);
      if (found == clients.end()) continue;
      const std::shared_ptr<Client> client = found->second;
      if (!readClient(*client, client)) dropClient(fd);
    }
    if (accepting) acceptClients();
  }
}

// A full table makes room by closing the connection that has been idle the
// longest: idle peers cannot shut the channel to a sender.
void ChannelReceiver::State::makeRoom() {
  int oldest = -1;
  Clock::time_point oldestTime = Clock::time_point::max();
  for (const auto& [fd, client] : clients)
    if (client->waiting == 0 && client->lastActive < oldestTime) {
      oldest = fd;
      oldestTime = client->lastActive;
    }
  if (oldest >= 0) dropClient(oldest);
}

void ChannelReceiver::State::acceptClients() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!peerIsOwnUser(fd)) {
      ::close(fd);
      continue;
    }
    if (clients.size() >= kMaxClients) makeRoom();
    if (clients.size() >= kMaxClients || !watch(readerEpoll, fd, EPOLLIN)) {
      ::close(fd);
      continue;
    }
    clients.emplace(fd, std::make_shared<Client>(fd));
  }
}

void ChannelReceiver::State::dropClient(int fd) {
  epoll_ctl(readerEpoll, EPOLL_CTL_DEL, fd, nullptr);
  clients.erase(fd);
}

// A packet that is too big, too short, of no known kind, or that carries a
// payload where none belongs ends the connection: its sender learns that the
// message failed instead of having it cut.
bool ChannelReceiver::State::readClient(Client& client, const std::shared_ptr<Client>& owner) {
  for (;;) {
    ssize_t n;
    do {
      n = recv(client.fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN;
    if (n == 0 || !isWellFormed(buffer.data(), static_cast<std::size_t>(n))) return false;
    client.lastActive = Clock::now();
    Arrival arrival{owner, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n),
                    std::chrono::system_clock::now()};
    {
      std::lock_guard<std::mutex> guard(queueLock);
      if (queue.size() >= kMaxWaiting) return false;
      ++client.waiting;
      queue.push_back(std::move(arrival));
    }
    signal(readyFd);
  }
}

// ---- The loop's side

void ChannelReceiver::State::serveQueued() {
  std::deque<Arrival> ready;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    ready.swap(queue);
  }
  for (Arrival& arrival : ready) {
    PacketHeader header;
    std::memcpy(&header, arrival.packet.data(), sizeof header);
    WindowMessage message;
    message.kind = static_cast<MessageKind>(header.kind);
    message.wParam = header.wParam;
    message.lParam = header.lParam;
    message.dataTag = header.dataTag;
    message.size = arrival.packet.size() - sizeof header;
    message.data = message.size > 0 ? arrival.packet.data() + sizeof header : nullptr;
    message.arrivedAt = arrival.arrivedAt;
    message.windowClass = className;
    bool answered = !header.wantsResult;
    const int fd = arrival.client->fd;
    auto answer = [fd, &answered](std::int64_t result) {
      if (answered) return;
      answered = true;
      (void)!send(fd, &result, sizeof result, MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    if (!answered) message.reply = answer;
    answer(proc(message));
    --arrival.client->waiting;
  }
}

void ChannelReceiver::State::deliver(MessageKind kind, std::uint64_t wParam) const {
  WindowMessage message;
  message.kind = kind;
  message.wParam = wParam;
  message.arrivedAt = std::chrono::system_clock::now();
  message.windowClass = className;
  proc(message);
}

void ChannelReceiver::State::startSession() {
  if (sessionStarted) return;
  sessionStarted = true;
  std::string why;
  session = LogindSession::watch(why);
  if (!session) {
    tell("Session changes come only through the channel: " + why);
  } else if (!watch(epollFd, session->fd(), EPOLLIN)) {
    session.reset();
    tell("Session changes come only through the channel: the session cannot be watched");
  }
}

std::uint32_t epollEventsOf(short pollEvents) {
  return ((pollEvents & POLLIN) ? EPOLLIN : 0u) | ((pollEvents & POLLOUT) ? EPOLLOUT : 0u);
}

// One round: waits up to timeoutMs for work and does all that is ready.
bool ChannelReceiver::State::serveReady(int timeoutMs) {
  if (session) watch(epollFd, session->fd(), epollEventsOf(session->events()), EPOLL_CTL_MOD);
  epoll_event events[3];
  const int count = epoll_wait(epollFd, events, static_cast<int>(std::size(events)), timeoutMs);
  if (count < 0) return errno == EINTR;
  bool quitting = false, queued = false;
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (fd == quitFd) quitting = true;
    if (fd == readyFd) queued = true;
  }
  if (quitting) {
    drain(quitFd);
    return false;
  }
  if (session) {
    // Also when it timed out: the bus has its own timers.
    std::vector<std::uint64_t> changes;
    session->process(changes);
    for (std::uint64_t change : changes) deliver(MessageKind::SessionChange, change);
  }
  if (queued) {
    drain(readyFd);
    serveQueued();
  }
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

void replyMessage(const WindowMessage& message, std::int64_t result) {
  if (message.reply) message.reply(result);
}

// ---- Sender

namespace {

// A wait of a socket option; never zero, which would mean no limit.
timeval socketWait(Clock::duration wait) {
  const auto us = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

bool setSocketWait(int fd, int option, Clock::duration wait) {
  const timeval limit = socketWait(wait);
  return setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// A receiver that does not accept (stopped, hung) lets its backlog fill up,
// and a connect then waits for room: the send wait bounds that wait too.
// False with EAGAIN when no room came within the limit.
bool connectWithin(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  for (;;) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      errno = EAGAIN;
      return false;
    }
    if (!setSocketWait(fd, SO_SNDTIMEO, left)) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::unique_ptr<ChannelWindow> ChannelWindow::find(const std::string& className, bool* unanswered) {
  if (unanswered) *unanswered = false;
  const Descriptor folder(openRuntimeDir());
  if (folder.get() < 0) return nullptr;
  sockaddr_un addr;
  if (!makeAddress(endpointPath(folder.get(), endpointName(className)), addr)) return nullptr;
  Descriptor fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return nullptr;
  const auto limit = std::chrono::milliseconds(kSendTimeoutMs);
  if (!connectWithin(fd.get(), addr, Clock::now() + limit)) {
    if (unanswered) *unanswered = errno == EAGAIN;
    return nullptr;
  }
  if (!peerIsOwnUser(fd.get()) || !setSocketWait(fd.get(), SO_SNDTIMEO, limit) ||
      !setSocketWait(fd.get(), SO_RCVTIMEO, limit))
    return nullptr;
  return std::unique_ptr<ChannelWindow>(new ChannelWindow(fd.release()));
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
