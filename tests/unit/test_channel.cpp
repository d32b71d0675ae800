// Channel windows: finding a receiver, sent and posted messages, early
// replies, one receiver per class, stale endpoints, the payload limit, peers
// of other users, receivers that take no connection, and session changes.
#include "platform/channel.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

using platform::ChannelReceiver;
using platform::ChannelWindow;
using platform::MessageKind;
using platform::WindowMessage;

namespace {

constexpr char kClass[] = "ULVQUIBTessivane.exe";

// A receiver whose message loop runs on its own thread for the life of the object.
class RunningReceiver {
 public:
  explicit RunningReceiver(platform::WindowProc proc, platform::ChannelNotice notice = {})
      : receiver_(ChannelReceiver::create(kClass, std::move(proc), std::move(notice))) {
    if (receiver_) thread_ = std::thread([this] { receiver_->run(); });
  }
  ~RunningReceiver() {
    if (!receiver_) return;
    receiver_->quit();
    thread_.join();
  }
  bool started() const { return receiver_ != nullptr; }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  std::unique_ptr<ChannelReceiver> receiver_;
  std::thread thread_;
};

class ChannelTest : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  // No system bus inside the sandbox, whatever the machine runs.
  testenv::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-bus")};

  std::string endpoint() const { return sandbox / (std::string("runtime/channel-") + kClass); }
};

int exitCodeOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

WindowMessage copyData(const std::string& text, std::uint64_t tag = 0) {
  WindowMessage m;
  m.kind = MessageKind::CopyData;
  m.dataTag = tag;
  m.data = text.data();
  m.size = text.size();
  return m;
}

// A connection that applies no rule of its own, as a foreign program's would.
int rawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST_F(ChannelTest, SendWaitsForTheWindowProcedureAndGetsItsResult) {
  std::atomic<bool> returned{false};
  std::thread::id ranOn;
  std::string received;
  RunningReceiver receiver([&](const WindowMessage& m) -> std::int64_t {
    ranOn = std::this_thread::get_id();
    received.assign(static_cast<const char*>(m.data), m.size);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    returned = true;
    return static_cast<std::int64_t>(m.dataTag) + 1000;
  });
  ASSERT_TRUE(receiver.started());
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  const std::string text("{\"Instruction\":\"x\"}\0", 20);
  std::optional<std::int64_t> result = window->send(copyData(text, 7));
  EXPECT_TRUE(returned);
  EXPECT_EQ(result, 1007);
  EXPECT_EQ(received, text);
  EXPECT_EQ(ranOn, receiver.threadId());
}

TEST_F(ChannelTest, PostDoesNotWaitAndKeepsTheOrderOfMessages) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::uint64_t> seen;
  RunningReceiver receiver([&](const WindowMessage& m) -> std::int64_t {
    seen.push_back(m.wParam);
    if (m.wParam == 1) released.wait();
    return 0;
  });
  ASSERT_TRUE(receiver.started());
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  WindowMessage m;
  m.kind = MessageKind::User;
  m.wParam = 1;
  EXPECT_TRUE(window->post(m));  // returns although the procedure is blocked
  m.wParam = 2;
  EXPECT_TRUE(window->post(m));
  release.set_value();
  m.wParam = 3;
  EXPECT_EQ(window->send(m), 0);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(ChannelTest, EveryKindCarriesItsParameters) {
  struct Case {
    MessageKind kind;
    std::uint64_t wParam;
    std::int64_t lParam;
  };
  const Case cases[] = {
      {MessageKind::Command, 61017, 0},
      {MessageKind::User, 0x8001, -5},
      {MessageKind::Close, 0, 0},
      {MessageKind::SessionChange, platform::kSessionLock, 3},
      {MessageKind::SessionChange, platform::kSessionUnlock, 3},
  };
  std::vector<WindowMessage> seen;
  RunningReceiver receiver([&](const WindowMessage& m) -> std::int64_t {
    seen.push_back(m);
    return m.lParam * 2;
  });
  ASSERT_TRUE(receiver.started());
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    WindowMessage m;
    m.kind = c.kind;
    m.wParam = c.wParam;
    m.lParam = c.lParam;
    EXPECT_EQ(window->send(m), c.lParam * 2);
  }
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, cases[i].kind);
    EXPECT_EQ(seen[i].wParam, cases[i].wParam);
    EXPECT_EQ(seen[i].lParam, cases[i].lParam);
    EXPECT_EQ(seen[i].size, 0u);
  }
}

TEST_F(ChannelTest, PayloadsAboveTheLimitAreRefusedNotCut) {
  std::vector<std::size_t> sizes;
  RunningReceiver receiver([&](const WindowMessage& m) -> std::int64_t {
    sizes.push_back(m.size);
    return static_cast<std::int64_t>(m.size);
  });
  ASSERT_TRUE(receiver.started());
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  const std::string largest(platform::kMaxCopyDataSize, 'a');
  EXPECT_EQ(window->send(copyData(largest)), static_cast<std::int64_t>(largest.size()));
  const std::string tooBig(platform::kMaxCopyDataSize + 1, 'a');
  EXPECT_EQ(window->send(copyData(tooBig)), std::nullopt);
  EXPECT_FALSE(window->post(copyData(tooBig)));
  WindowMessage withData = copyData("x");
  withData.kind = MessageKind::User;  // only copy-data carries a payload
  EXPECT_FALSE(window->post(withData));

  // A sender that ignores the limit loses its connection; nothing is delivered.
  int fd = rawConnect(endpoint());
  ASSERT_GE(fd, 0);
  std::vector<char> packet(platform::kMaxCopyDataSize + 64, 'b');
  std::memset(packet.data(), 0, 8);
  packet[0] = static_cast<char>(MessageKind::CopyData);
  packet[4] = 1;  // wants a result
  ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
  std::int64_t result = 0;
  EXPECT_LE(recv(fd, &result, sizeof result, 0), 0);
  close(fd);
  EXPECT_EQ(window->send(copyData("ok")), 2);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{largest.size(), 2}));
}

TEST_F(ChannelTest, FindFailsWithoutAReceiver) {
  EXPECT_EQ(ChannelWindow::find(kClass), nullptr);
  EXPECT_EQ(ChannelWindow::find("../" + std::string(kClass)), nullptr);
}

TEST_F(ChannelTest, OneReceiverPerClassAcrossProcesses) {
  auto first = ChannelReceiver::create(kClass, [](const WindowMessage&) -> std::int64_t { return 0; });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ChannelReceiver::create(kClass, [](const WindowMessage&) -> std::int64_t { return 0; }), nullptr);
  pid_t child = fork();
  if (child == 0) {
    auto second = ChannelReceiver::create(kClass, [](const WindowMessage&) -> std::int64_t { return 0; });
    _exit(second ? 1 : 0);
  }
  EXPECT_EQ(exitCodeOf(child), 0);
  EXPECT_NE(ChannelReceiver::create("ULVQUIBTessivaneWatchdog", [](const WindowMessage&) -> std::int64_t { return 0; }),
            nullptr);
  first.reset();
  EXPECT_NE(ChannelReceiver::create(kClass, [](const WindowMessage&) -> std::int64_t { return 0; }), nullptr);
}

TEST_F(ChannelTest, StaleEndpointOfADeadReceiverIsTakenOver) {
  pid_t child = fork();
  if (child == 0) {
    auto dying = ChannelReceiver::create(kClass, [](const WindowMessage&) -> std::int64_t { return 0; });
    _exit(dying ? 0 : 1);  // dies without removing its endpoint
  }
  ASSERT_EQ(exitCodeOf(child), 0);
  struct stat st {};
  ASSERT_EQ(lstat(endpoint().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(ChannelWindow::find(kClass), nullptr);

  RunningReceiver receiver([](const WindowMessage& m) -> std::int64_t { return static_cast<std::int64_t>(m.wParam); });
  ASSERT_TRUE(receiver.started());
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  WindowMessage m;
  m.wParam = 42;
  EXPECT_EQ(window->send(m), 42);
}

TEST_F(ChannelTest, AnotherProcessSendsAndGetsTheResult) {
  RunningReceiver receiver([](const WindowMessage& m) -> std::int64_t { return static_cast<std::int64_t>(m.size); });
  ASSERT_TRUE(receiver.started());
  pid_t child = fork();
  if (child == 0) {
    auto window = ChannelWindow::find(kClass);
    if (!window) _exit(100);
    std::optional<std::int64_t> result = window->send(copyData("twelve bytes"));
    _exit(result ? static_cast<int>(*result) : 101);
  }
  EXPECT_EQ(exitCodeOf(child), 12);
}

TEST_F(ChannelTest, ReceiverGoneMakesSendFail) {
  auto receiver = std::make_unique<RunningReceiver>([](const WindowMessage&) -> std::int64_t { return 0; });
  ASSERT_TRUE(receiver->started());
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  receiver.reset();
  EXPECT_EQ(window->send(WindowMessage{}), std::nullopt);
}

TEST_F(ChannelTest, WithoutASystemBusTheReceiverSaysSoOnceAndServes) {
  std::vector<std::string> notices;
  std::mutex guard;
  {
    RunningReceiver receiver([](const WindowMessage&) -> std::int64_t { return 5; },
                             [&](const std::string& line) {
                               std::lock_guard<std::mutex> lock(guard);
                               notices.push_back(line);
                             });
    ASSERT_TRUE(receiver.started());
    auto window = ChannelWindow::find(kClass);
    ASSERT_NE(window, nullptr);
    WindowMessage change;
    change.kind = MessageKind::SessionChange;
    change.wParam = platform::kConsoleDisconnect;
    EXPECT_EQ(window->send(change), 5);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Session changes come only through the channel: no system bus");
}

TEST(ChannelPeer, OnlyTheOwnUserIsAllowed) {
  struct Case {
    unsigned peer, own;
    bool allowed;
  };
  for (const Case& c : {Case{1000, 1000, true}, Case{1001, 1000, false}, Case{0, 1000, false},
                        Case{1000, 0, false}, Case{0, 0, true}}) {
    EXPECT_EQ(platform::isPeerAllowed(c.peer, c.own), c.allowed) << c.peer << " to " << c.own;
  }
}

// Needs root to become another user; the runtime folder and the endpoint are
// opened up so that only the receiver's own check stands in the way.
TEST_F(ChannelTest, ReceiverRefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  std::atomic<int> delivered{0};
  RunningReceiver receiver([&](const WindowMessage&) -> std::int64_t { return ++delivered; });
  ASSERT_TRUE(receiver.started());
  ASSERT_EQ(chmod(sandbox.dir().path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((sandbox / "runtime").c_str(), 0711), 0);
  ASSERT_EQ(chmod(endpoint().c_str(), 0666), 0);
  const std::string path = endpoint();
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int fd = rawConnect(path);
    if (fd < 0) _exit(101);
    char packet[32] = {static_cast<char>(MessageKind::User), 0, 0, 0, 1};
    (void)!send(fd, packet, sizeof packet, MSG_NOSIGNAL);
    std::int64_t result = 0;
    _exit(recv(fd, &result, sizeof result, 0) <= 0 ? 0 : 102);
  }
  EXPECT_EQ(exitCodeOf(child), 0);
  chmod((sandbox / "runtime").c_str(), 0700);
  chmod(sandbox.dir().path().c_str(), 0700);
  auto window = ChannelWindow::find(kClass);  // the own user is still served
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->send(WindowMessage{}), 1);
}

// A program with its own event loop watches one descriptor and serves the
// messages on its loop's thread; several connections are served in one go.
TEST_F(ChannelTest, AnOwnLoopServesTheMessagesOnItsThreadThroughOneDescriptor) {
  std::vector<std::int64_t> seen;
  std::thread::id ranOn;
  auto receiver = ChannelReceiver::create(kClass, [&](const WindowMessage& m) -> std::int64_t {
    ranOn = std::this_thread::get_id();
    seen.push_back(m.lParam);
    return m.lParam * 2;
  });
  ASSERT_NE(receiver, nullptr);
  const int fd = receiver->eventFd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(receiver->dispatchPending());  // nothing waiting: returns at once

  std::atomic<bool> sending{true};
  std::vector<std::optional<std::int64_t>> results(3);
  std::thread senders([&] {
    std::vector<std::thread> each;
    for (int i = 0; i < 3; ++i)
      each.emplace_back([&, i] {
        auto window = ChannelWindow::find(kClass);
        WindowMessage m;
        m.kind = MessageKind::User;
        m.lParam = i + 1;
        if (window) results[i] = window->send(m);
      });
    for (std::thread& t : each) t.join();
    sending = false;
  });
  // The loop: wait on the descriptor, then dispatch.
  while (sending) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      EXPECT_TRUE(receiver->dispatchPending());
    }
  }
  senders.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i], (i + 1) * 2) << i;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  receiver->quit();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_FALSE(receiver->dispatchPending());
}

// Idle connections, as many as the receiver keeps, cannot shut the channel:
// a sender that comes after them is served, and the oldest idle one is let go.
TEST_F(ChannelTest, IdlePeersDoNotShutOutASender) {
  RunningReceiver receiver([](const WindowMessage& m) -> std::int64_t { return m.lParam; });
  ASSERT_TRUE(receiver.started());
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    const int fd = rawConnect(endpoint());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    auto window = ChannelWindow::find(kClass);
    ASSERT_NE(window, nullptr);
    WindowMessage m;
    m.lParam = 7 + round;
    EXPECT_EQ(window->send(m), 7 + round) << round;
  }
  // The first idle peer was closed to make room.
  pollfd first{idle[0], POLLIN, 0};
  EXPECT_EQ(poll(&first, 1, 5000), 1);
  char byte;
  EXPECT_EQ(recv(idle[0], &byte, 1, MSG_DONTWAIT), 0);
  for (int fd : idle) close(fd);
}

// A message is stamped when it reaches the receiver, however long its loop
// is busy before it gets to it; the procedure learns which window it reached.
TEST_F(ChannelTest, AMessageCarriesTheMomentItArrivedNotTheMomentItWasServed) {
  std::vector<std::chrono::system_clock::time_point> arrivals;
  std::vector<std::string> classes;
  auto receiver = ChannelReceiver::create(kClass, [&](const WindowMessage& m) -> std::int64_t {
    arrivals.push_back(m.arrivedAt);
    classes.push_back(m.windowClass);
    return 1;
  });
  ASSERT_NE(receiver, nullptr);
  const auto sent = std::chrono::system_clock::now();
  std::thread sender([] {
    auto window = ChannelWindow::find(kClass);
    if (window) window->send(WindowMessage{});
  });
  // The loop is busy elsewhere: the message waits until it has arrived, and
  // the clock moves on before the loop gets to it.
  pollfd p{receiver->eventFd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  const auto waiting = std::chrono::system_clock::now();
  while (std::chrono::system_clock::now() <= waiting) {
  }
  EXPECT_TRUE(receiver->dispatchPending());
  sender.join();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_GE(arrivals[0], sent);
  EXPECT_LE(arrivals[0], waiting);
  EXPECT_EQ(classes, std::vector<std::string>{kClass});
}

// A window procedure that replies early lets its sender go on while it still
// works; what it returns afterwards goes nowhere.
TEST_F(ChannelTest, AnEarlyReplyReachesTheSenderBeforeTheProcedureReturns) {
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  RunningReceiver receiver([&](const WindowMessage& m) -> std::int64_t {
    platform::replyMessage(m, 11);
    platform::replyMessage(m, 12);  // only the first reply counts
    if (m.wParam == 1) finished.wait();
    return 13;
  });
  ASSERT_TRUE(receiver.started());
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  WindowMessage m;
  m.wParam = 1;
  EXPECT_EQ(window->send(m), 11);  // while the procedure waits
  m.wParam = 2;
  EXPECT_TRUE(window->post(m));    // a posted message has no one to reply to
  finish.set_value();
  m.wParam = 3;
  EXPECT_EQ(window->send(m), 11);  // the next answer is its own, not the one returned before
}

// A receiver that does not answer (stopped, hung) holds its sender only for
// the send time-out.
TEST_F(ChannelTest, ASendToAReceiverThatNeverAnswersGivesUp) {
  auto receiver = ChannelReceiver::create(kClass, [](const WindowMessage&) -> std::int64_t { return 1; });
  ASSERT_NE(receiver, nullptr);  // its loop never runs
  auto window = ChannelWindow::find(kClass);
  ASSERT_NE(window, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(window->send(WindowMessage{}), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(platform::kSendTimeoutMs - 1000));
}

// A receiver that takes no connection (stopped, hung) lets its backlog fill
// up: a sender that comes then waits for room only as long as for an answer.
TEST_F(ChannelTest, FindingAWindowWhoseBacklogIsFullGivesUpAndSaysSo) {
  ASSERT_EQ(mkdir((sandbox / "runtime").c_str(), 0700), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint().c_str(), sizeof addr.sun_path - 1);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 2), 0);  // and never accepts
  std::vector<int> waiting;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    waiting.push_back(fd);
    ASSERT_LT(waiting.size(), 100u);
  }
  // In a child, so that a find that never returns fails the test instead of hanging it.
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    bool unanswered = false;
    const bool found = ChannelWindow::find(kClass, &unanswered) != nullptr;
    _exit(found ? 1 : unanswered ? 0 : 2);
  }
  int status = 0;
  pid_t reaped = 0;
  const auto bound = std::chrono::milliseconds(3 * platform::kSendTimeoutMs);
  while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (reaped != child) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "find still waits after " << bound.count() << " ms";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(platform::kSendTimeoutMs - 1000));
  }
  // Without a receiver at all, nothing is unanswered.
  bool unanswered = true;
  EXPECT_EQ(ChannelWindow::find("ULVQUIBTessivaneWatchdog", &unanswered), nullptr);
  EXPECT_FALSE(unanswered);
  for (int fd : waiting) close(fd);
  close(listener);
}
