#pragma once
// Where the version detection reads the system's release from. On Linux it
// reports no Windows release; tests put the values of any Windows system in
// its place.
#include <cstdint>

namespace platform {

struct OsVersionSource {
  bool hasVersionInfo = false;  // the extended version information could be read
  uint32_t major = 0, minor = 0, build = 0;  // as the system reports them to programs
  uint8_t productType = 0;                    // 1 workstation, 2 domain controller, 3 server
  uint16_t suiteMask = 0;
  bool hasKernelVersion = false;              // the kernel library's product version could be read
  uint32_t kernelMajor = 0, kernelMinor = 0, kernelBuild = 0;
  int serverR2Metric = 0;                     // the system metric that marks a Server 2003 R2
  uint16_t processorArchitecture = 0;         // native: 0 x86, 6 IA64, 9 AMD64
};

// The source in effect: the one a test has set, else that of this system.
OsVersionSource osVersionSource();

// Puts `source` in place of the system's until resetOsVersionSource().
void setOsVersionSource(const OsVersionSource& source);
void resetOsVersionSource();

}  // namespace platform
