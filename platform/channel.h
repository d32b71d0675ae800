#pragma once
// Channel windows: the message windows through which the programs of one user
// instruct each other.
//
// A receiver owns the endpoint named by its class: a SOCK_SEQPACKET socket in
// the runtime folder, bound and reached through a descriptor of the checked
// folder. A sender finds the window by connecting to it, and both sides
// refuse a peer of another user. A sent message blocks its sender until
// the receiver's window procedure has returned, or replied early, and hands
// back its result; a posted one does not wait. No wait of a sender, for a
// connection or for an answer, lasts longer than kSendTimeoutMs. The
// receiver reads every message as it arrives and stamps it with that
// moment; its window procedure runs on the thread of its message loop, one
// message at a time, in the order they came; the receiver also delivers the
// changes of the user's session (lock, unlock, connect, disconnect) there as
// session-change messages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

enum class MessageKind : std::uint32_t { CopyData = 1, Command = 2, User = 3, Close = 4, SessionChange = 5 };

// wParam of a session-change message.
enum SessionChange : std::uint64_t {
  kConsoleConnect = 1,
  kConsoleDisconnect = 2,
  kRemoteConnect = 3,
  kRemoteDisconnect = 4,
  kSessionLock = 7,
  kSessionUnlock = 8,
};

// The largest copy-data payload. One message is one packet of the socket,
// which must fit the socket's buffer; a bigger payload is refused by both
// sides, never cut.
constexpr std::size_t kMaxCopyDataSize = 64 * 1024;

struct WindowMessage {
  MessageKind kind = MessageKind::User;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  std::uint64_t dataTag = 0;    // copy-data's own number (dwData)
  const void* data = nullptr;   // copy-data's payload; with a receiver, valid
  std::size_t size = 0;         // until the window procedure returns
  // With a receiver: when the message reached it, which may be well before
  // its window procedure gets to it.
  std::chrono::system_clock::time_point arrivedAt{};
  // With a receiver: the class of the window the message reached, as a
  // window procedure learns it from its window.
  std::string windowClass;
  // With a receiver, for a sent message: answers its sender before the
  // window procedure has returned (use replyMessage).
  std::function<void(std::int64_t)> reply;
};

// As ReplyMessage: the sender of a sent message gets `result` now and goes
// on while the window procedure still works; the procedure's own result then
// goes nowhere. Nothing for a posted message, or a second time.
void replyMessage(const WindowMessage& message, std::int64_t result);

// How long a sent message waits for its result: a receiver that is stopped
// or hangs does not hold its sender for ever.
constexpr int kSendTimeoutMs = 15000;

using WindowProc = std::function<std::int64_t(const WindowMessage&)>;
// Tells the program, in a line fit for its log, what the receiver could not do.
using ChannelNotice = std::function<void(const std::string&)>;

class ChannelReceiver {
 public:
  // NULL when a receiver of the class already runs, the runtime folder is not
  // usable, or the endpoint cannot be made. A stale endpoint that a dead
  // receiver left behind is taken over.
  static std::unique_ptr<ChannelReceiver> create(const std::string& className, WindowProc proc,
                                                 ChannelNotice notice = {});
  ~ChannelReceiver();
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;

  // The message loop: serves messages on the calling thread until quit().
  void run();
  // Ends run(); callable from any thread, also before run() started.
  void quit();

  // For a program that runs its own event loop (a toolkit's main loop): a
  // descriptor that turns readable while the receiver has work, and the call
  // that does that work on the calling thread without waiting. It returns
  // false once quit() was called; the loop then stops watching. The first
  // call of either starts watching the user's session, as run() does.
  int eventFd();
  bool dispatchPending();

 private:
  struct State;
  explicit ChannelReceiver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A found window: the connection to a running receiver.
class ChannelWindow {
 public:
  // NULL when no receiver of the class runs, its owner is another user, or
  // it did not take the connection within kSendTimeoutMs (stopped or hung
  // with its backlog full); `unanswered`, when given, tells the last case.
  static std::unique_ptr<ChannelWindow> find(const std::string& className, bool* unanswered = nullptr);
  ~ChannelWindow();
  ChannelWindow(const ChannelWindow&) = delete;
  ChannelWindow& operator=(const ChannelWindow&) = delete;

  // Waits for the window procedure's result; nullopt when the message was
  // refused (payload too big), the receiver went away, or no result came
  // within kSendTimeoutMs.
  std::optional<std::int64_t> send(const WindowMessage& message);
  // Queues the message without waiting; false when it cannot be queued.
  bool post(const WindowMessage& message);

 private:
  explicit ChannelWindow(int fd) : fd_(fd) {}
  int fd_;
  std::mutex sending_;  // one send at a time, so each result meets its message
};

// The rule both ends apply to the user id of the other end.
bool isPeerAllowed(unsigned peerUid, unsigned ownUid);

}  // namespace platform
