#include "CrashDumpCallBack.h"

// Everything that OnException reaches runs inside a fatal-signal handler: only
// async-signal-safe calls (open, read, write, getdents64, unlinkat, nanosleep,
// libunwind's local unwinding), no allocation, no stdio, no exceptions.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace ZK::OS::Win32::Forensic {
namespace {

constexpr std::size_t kDigits = 10;
constexpr std::size_t kSuffixLength = kDigits + 4;  // ten digits, any one character, "dmp"
constexpr std::size_t kScratchSize = 16 * 1024;
constexpr int kMaxFrames = 128;

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Buffered text output into the dump file, without the heap.
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}
  ~DumpWriter() { Flush(); }
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  DumpWriter& Text(const char* text) {
    while (*text) Put(*text++);
    return *this;
  }
  // Keeps the dump one item per line whatever an exception's text holds.
  DumpWriter& Line(const char* text) {
    for (; *text; ++text) Put(*text == '\n' || *text == '\r' ? ' ' : *text);
    return Text("\n");
  }
  DumpWriter& Decimal(int64_t value) {
    char digits[24];
    std::size_t n = 0;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0) Put('-');
    while (n > 0) Put(digits[--n]);
    return *this;
  }
  DumpWriter& Hex(uint64_t value, int minDigits = 16) {
    Text("0x");
    bool leading = true;
    for (int shift = 60; shift >= 0; shift -= 4) {
      const unsigned nibble = (value >> shift) & 0xF;
      if (leading && nibble == 0 && shift / 4 >= minDigits) continue;
      leading = false;
      Put("0123456789abcdef"[nibble]);
    }
    return *this;
  }
  void Raw(const char* data, std::size_t size) {
    Flush();
    writeAll(fd_, data, size);
  }

 private:
  void Put(char c) {
    if (used_ == sizeof buffer_) Flush();
    buffer_[used_++] = c;
  }
  void Flush() {
    writeAll(fd_, buffer_, used_);
    used_ = 0;
  }

  int fd_;
  char buffer_[512];
  std::size_t used_ = 0;
};

void writeHeader(DumpWriter& out, const CrashInfo& crash, int64_t seconds) {
  out.Text("ULVQUIB crash dump 1\n");
  out.Text("pid: ").Decimal(getpid()).Text("\n");
  out.Text("tid: ").Decimal(syscall(SYS_gettid)).Text("\n");
  out.Text("time: ").Decimal(seconds).Text("\n");
  out.Text("signal: ").Decimal(crash.signal).Text("\n");
  if (crash.info) {
    out.Text("code: ").Decimal(crash.info->si_code).Text("\n");
    out.Text("address: ").Hex(reinterpret_cast<uintptr_t>(crash.info->si_addr)).Text("\n");
  }
  if (crash.exception) out.Text("exception: ").Line(crash.exception);
}

#if defined(__x86_64__)
// In the order of the REG_* indexes of <sys/ucontext.h>.
constexpr const char* kRegisterNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14", "r15",
                                          "rdi", "rsi", "rbp", "rbx", "rdx", "rax",    "rcx", "rsp",
                                          "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
static_assert(sizeof kRegisterNames / sizeof kRegisterNames[0] == NGREG);

void writeRegisters(DumpWriter& out, const void* context) {
  if (!context) return;
  const auto& registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  out.Text("registers:\n");
  for (int i = 0; i < NGREG; ++i) out.Text(kRegisterNames[i]).Text(" ").Hex(static_cast<uint64_t>(registers[i])).Text("\n");
}
#else
// Other architectures: the stack section still gives the instruction pointers.
void writeRegisters(DumpWriter&, const void*) {}
#endif

void writeStack(DumpWriter& out, void* context) {
  out.Text("stack:\n");
  unw_context_t here;
  if (unw_getcontext(&here) != 0) return;
  unw_context_t* start = &here;
  int flags = 0;
#if defined(__x86_64__)
  // Here libunwind's context is the kernel's ucontext_t: unwind from the
  // interrupted instruction rather than from inside the handler.
  if (context) {
    start = static_cast<unw_context_t*>(context);
    flags = UNW_INIT_SIGNAL_FRAME;
  }
#else
  (void)context;
#endif
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, start, flags) != 0) return;
  char name[256];
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    unw_word_t ip = 0;
    unw_word_t offset = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0) break;
    out.Text("#").Decimal(frame).Text(" ").Hex(ip);
    const int found = unw_get_proc_name(&cursor, name, sizeof name, &offset);
    if (found == 0 || found == -UNW_ENOMEM) out.Text(" ").Text(name).Text("+").Hex(offset, 1);
    out.Text("\n");
    if (unw_step(&cursor) <= 0) break;
  }
}

void writeMaps(DumpWriter& out, std::vector<char>& buffer) {
  out.Text("maps:\n");
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  Core::ScopeExit closeMaps([maps] { close(maps); });
  for (;;) {
    const ssize_t got = read(maps, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    out.Raw(buffer.data(), static_cast<std::size_t>(got));
  }
}

void putTenDigits(char* at, int64_t seconds) {
  auto value = static_cast<uint64_t>(seconds);
  for (std::size_t i = kDigits; i > 0; --i) {
    at[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

CrashDumpCallBack::CrashDumpCallBack(uint32_t maxDumps, const std::string& folder, const std::string& prefix,
                                     Report report)
    : folder(folder),
      prefix(prefix),
      maxDumps(maxDumps),
      report(report),
      path(fmt::format("{}{:0{}}.dmp", (std::filesystem::path(folder) / prefix).string(), 0, kDigits)),
      stemLength(path.size() - kSuffixLength),
      oldest(prefix.size() + kSuffixLength, '\0'),
      scratch(kScratchSize) {}

void CrashDumpCallBack::OnException(const CrashInfo* crash) noexcept {
  const CrashInfo none{0, nullptr, nullptr, nullptr};
  const CrashInfo& what = crash ? *crash : none;
  int64_t seconds = 0;
  if (const char* failure = MakeDumpPath(seconds)) return SayNotWritten(failure);
  // The dump folder may be shared, like /tmp: a dump goes only into a file
  // made here and now, never into one that someone prepared under its name.
  const int dump = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dump < 0) return SayNotWritten("the dump file cannot be created");
  Core::ScopeExit closeDump([dump] { close(dump); });
  DumpWriter out(dump);
  writeHeader(out, what, seconds);
  writeRegisters(out, what.context);
  writeStack(out, what.context);
  writeMaps(out, scratch);
  out.Text("end\n");
}

void CrashDumpCallBack::SayNotWritten(const char* reason) {
  if (reported || !report) return;
  reported = true;
  report("Crash dump not written: ", reason);
}

// Deletes the oldest dumps so that the new one makes at most maxDumps, then
// puts the current time into the name.
const char* CrashDumpCallBack::MakeDumpPath(int64_t& seconds) {
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return "the dump folder cannot be opened";
  Core::ScopeExit closeFolder([folderFd] { close(folderFd); });
  uint32_t count = 0;
  if (!ScanDumps(folderFd, count)) return "the dump folder cannot be read";
  const uint32_t excess = count < maxDumps ? 0 : (maxDumps == 0 ? count : count - maxDumps + 1);
  for (uint32_t i = 0; i < excess; ++i)
    if (!RemoveOldest(folderFd)) return "an old dump cannot be deleted";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  seconds = now.tv_sec;
  putTenDigits(path.data() + stemLength, seconds);
  return nullptr;
}

bool CrashDumpCallBack::IsDumpFile(int folderFd, const char* name) const {
  if (strlen(name) != oldest.size() || memcmp(name, prefix.data(), prefix.size()) != 0) return false;
  const char* suffix = name + prefix.size();
  for (std::size_t i = 0; i < kDigits; ++i)
    if (suffix[i] < '0' || suffix[i] > '9') return false;
  if (memcmp(suffix + kDigits + 1, "dmp", 3) != 0) return false;
  // Another user's file in a shared folder is not ours to count or delete.
  struct stat info {};
  if (fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != geteuid()) return false;
  if (S_ISREG(info.st_mode)) return true;
  return S_ISLNK(info.st_mode) && fstatat(folderFd, name, &info, 0) == 0 && S_ISREG(info.st_mode);
}

// Counts the dumps at the top level of the folder and keeps the oldest name;
// the fixed-width time makes the smallest name the oldest.
bool CrashDumpCallBack::ScanDumps(int folderFd, uint32_t& count) {
  count = 0;
  if (lseek(folderFd, 0, SEEK_SET) != 0) return false;
  for (;;) {
    const ssize_t got = getdents64(folderFd, scratch.data(), scratch.size());
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(scratch.data() + at);
      at += entry->d_reclen;
      if (!IsDumpFile(folderFd, entry->d_name)) continue;
      if (count == 0 || strcmp(entry->d_name, oldest.c_str()) < 0) memcpy(oldest.data(), entry->d_name, oldest.size());
      ++count;
    }
  }
}

bool CrashDumpCallBack::RemoveOldest(int folderFd) {
  uint32_t count = 0;
  if (!ScanDumps(folderFd, count)) return false;
  if (count == 0) return true;
  Core::Retry::Linear<2, 2> retry;
  while (unlinkat(folderFd, oldest.c_str(), 0) != 0 && errno != ENOENT)
    if (!retry.Next()) return false;
  return true;
}

}  // namespace ZK::OS::Win32::Forensic
