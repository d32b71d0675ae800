#pragma once
// Writes a crash dump into a dump folder and keeps at most `maxDumps` of them.
//
// The file is "<folder>/<prefix><seconds>.dmp", the seconds since 1970 (UTC)
// in ten digits, created with mode 0600 (it shows the process's memory
// layout). Before it is written the oldest dumps are deleted so that, with the
// new one, at most `maxDumps` remain; a dump is a regular file at the top level
// of the folder named prefix, ten digits, any one character and "dmp", owned
// by this user: the folder may be shared (/tmp), and other users' files there
// are neither counted nor deleted. An old dump that cannot be deleted is tried
// twice more, 2 seconds apart; then no dump is written. The folder is never
// created. A dump that cannot be written is said once through `report`, when
// given (it runs inside the signal handler); the crash itself is reported by
// the exit status.
//
// Dump format, text lines:
//   ULVQUIB crash dump 1
//   pid: <decimal>
//   tid: <decimal>
//   time: <seconds since 1970>
//   signal: <number>
//   code: <si_code>                      (signals only)
//   address: 0x<16 hex>                  (signals only: si_addr)
//   exception: <what()>                  (uncaught exceptions only)
//   registers:                           (signals only, x86-64)
//   <name> 0x<16 hex>                    one line per general register
//   stack:
//   #<n> 0x<16 hex ip> [<symbol>+0x<offset>]   innermost frame first
//   maps:
//   <a verbatim copy of /proc/self/maps>
//   end
#include <cstdint>
#include <string>
#include <vector>

#include "ExceptionHandler.h"

namespace ZK::OS::Win32::Forensic {

class CrashDumpCallBack : public Detail::IExceptionCallBack {
 public:
  // Says why no dump was written; async-signal-safe.
  using Report = void (*)(const char* message, const char* reason);

  CrashDumpCallBack(uint32_t maxDumps, const std::string& folder, const std::string& prefix,
                    Report report = nullptr);
  void OnException(const CrashInfo* crash) noexcept override;

 private:
  // NULL when the path is ready, else why no dump can be written.
  const char* MakeDumpPath(int64_t& seconds);
  void SayNotWritten(const char* reason);
  bool IsDumpFile(int folderFd, const char* name) const;
  bool ScanDumps(int folderFd, uint32_t& count);
  bool RemoveOldest(int folderFd);

  const std::string folder;
  const std::string prefix;
  const uint32_t maxDumps;
  const Report report;
  bool reported = false;
  // Everything the crash needs is allocated here, up front.
  std::string path;        // folder/prefix, then the ten digits and ".dmp"
  std::size_t stemLength;  // length of folder/prefix within `path`
  std::string oldest;      // name of the oldest dump that the last scan found
  std::vector<char> scratch;
};

}  // namespace ZK::OS::Win32::Forensic
