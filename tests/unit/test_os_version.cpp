// The Windows release and architecture flags and their names, over every row
// of the release table.
#include "Tool.h"
#include "platform/os_version.h"

#include <gtest/gtest.h>

#include "support/TestEnv.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kWorkstation = 1, kDomainController = 2, kServer = 3;
// The first gives the 32-bit flag 0x100000 in the rows below, the other two the 64-bit flag
// 0x200000.
constexpr uint16_t kX86 = 0, kIA64 = 6, kAMD64 = 9;

std::string nameOf(OSVersionFlags flags) {
  // The name is handed over as allocated memory that the caller releases with free, hence the
  // deleter. A null name becomes "(null)", since a std::string must not be built from a null
  // pointer.
  std::unique_ptr<char, decltype(&std::free)> name(getOSName(flags), &std::free);
  return name ? name.get() : "(null)";
}

// The tests describe a system in an OsVersionSource, install it and ask getOSVersion for the
// flags. The installed source is shared by the whole process, so the destructor puts the usual one
// back even after a failed assertion.
class OsVersion : public ::testing::Test {
 protected:
  ~OsVersion() override { platform::resetOsVersionSource(); }

  // A system that reports the version through its kernel library as well.
  static OSVersionFlags detect(uint32_t major, uint32_t minor, uint32_t build, uint8_t productType,
                               uint16_t architecture, int serverR2 = 0, uint16_t suiteMask = 0) {
    platform::OsVersionSource source;
    source.hasVersionInfo = true;
    // Both sources get the same numbers here, so neither can contradict the other; the case where
    // they differ has its own test below.
    source.major = source.kernelMajor = major;
    source.minor = source.kernelMinor = minor;
    source.build = source.kernelBuild = build;
    source.hasKernelVersion = true;
    source.productType = productType;
    source.processorArchitecture = architecture;
    source.serverR2Metric = serverR2;
    source.suiteMask = suiteMask;
    // Stays in force after the return, which lets a test call logEnvironment next and have it see
    // the same system.
    platform::setOsVersionSource(source);
    return getOSVersion();
  }
};

}  // namespace

TEST_F(OsVersion, LinuxReportsNoWindowsRelease) {
  EXPECT_EQ(getOSVersion(), 0u);
  EXPECT_EQ(nameOf(getOSVersion()), "UnknowOS");
}

// The programs' start-up line: the release and its architecture, and no line
// where no Windows release is recognised (Linux).
TEST_F(OsVersion, EnvironmentLineNamesTheReleaseAndItsWidth) {
  testenv::Sandbox sandbox;
  ASSERT_TRUE(sandbox.enableLog("OsVersionTest"));
  // Reads the whole log anew at each call and drops what stands before "Environment: ", so the
  // result is every such line so far, in order.
  const auto environmentLines = [&] {
    std::vector<std::string> found;
    for (const std::string& line : sandbox.logLines())
      if (const size_t at = line.find("Environment: "); at != std::string::npos) found.push_back(line.substr(at));
    return found;
  };
  // No source is installed yet, so this call sees the real system and must add no line.
  logEnvironment();
  EXPECT_TRUE(environmentLines().empty());
  detect(10, 0, 22000, kWorkstation, kAMD64);
  logEnvironment();
  detect(6, 1, 7601, kWorkstation, kX86);
  logEnvironment();
  EXPECT_EQ(environmentLines(),
            (std::vector<std::string>{"Environment: Windows11 64 bit", "Environment: Windows7 32 bit"}));
}

TEST_F(OsVersion, EveryReleaseOfTheTable) {
  // The expected value joins one width bit and one release bit: 0x208000 is 0x200000 for 64 bit
  // and 0x8000 for Windows 11. Neighbouring rows differ in what decides between them, such as
  // build 21999 against 22000, or suite mask 0x8000 against 0x0010 with the same R2 metric. An
  // unlisted version such as 10.1 gives 0, not the nearest release.
  struct Case {
    uint32_t major, minor, build;
    uint8_t productType;
    uint16_t architecture;
    int serverR2;
    uint16_t suiteMask;
    OSVersionFlags expected;
    const char* name;
  } cases[] = {
      {5, 1, 2600, kWorkstation, kX86, 0, 0, 0x100001, "WindowsXP"},
      {5, 2, 3790, kWorkstation, kAMD64, 0, 0, 0x200002, "WindowsXPx64"},
      {5, 2, 3790, kWorkstation, kIA64, 0, 0, 0x200004, "WindowsServer2003"},  // XP x64 is AMD64 only
      {5, 2, 3790, kServer, kX86, 0, 0, 0x100004, "WindowsServer2003"},
      {5, 2, 3790, kServer, kX86, 1, 0x8000, 0x100008, "WindowsHomeServer"},
      {5, 2, 3790, kServer, kAMD64, 1, 0x0010, 0x200010, "WindowsServer2003R2"},
      {5, 0, 2195, kWorkstation, kX86, 0, 0, 0, "UnknowOS"},  // Windows 2000
      {6, 0, 6002, kWorkstation, kX86, 0, 0, 0x100020, "WindowsVista"},
      {6, 0, 6002, kServer, kAMD64, 0, 0, 0x200040, "WindowsServer2008"},
      {6, 1, 7601, kDomainController, kAMD64, 0, 0, 0x200080, "WindowsServer2008R2"},
      {6, 1, 7601, kWorkstation, kX86, 0, 0, 0x100100, "Windows7"},
      {6, 2, 9200, kServer, kAMD64, 0, 0, 0x200200, "WindowsServer2012"},
      {6, 2, 9200, kWorkstation, kAMD64, 0, 0, 0x200400, "Windows8"},
      {6, 3, 9600, kServer, kAMD64, 0, 0, 0x200800, "WindowsServer2012R2"},
      {6, 3, 9600, kWorkstation, kX86, 0, 0, 0x101000, "Windows8.1"},
      {6, 4, 9841, kWorkstation, kX86, 0, 0, 0, "UnknowOS"},
      {10, 0, 20348, kServer, kAMD64, 0, 0, 0x202000, "WindowsServer2016"},  // Server 2022
      {10, 0, 19045, kWorkstation, kX86, 0, 0, 0x104000, "Windows10"},
      {10, 0, 21999, kWorkstation, kAMD64, 0, 0, 0x204000, "Windows10"},
      {10, 0, 22000, kWorkstation, kAMD64, 0, 0, 0x208000, "Windows11"},
      {10, 1, 22000, kWorkstation, kAMD64, 0, 0, 0, "UnknowOS"},
      {11, 0, 26000, kWorkstation, kAMD64, 0, 0, 0, "UnknowOS"},
  };
  for (const Case& c : cases) {
    const OSVersionFlags flags = detect(c.major, c.minor, c.build, c.productType, c.architecture, c.serverR2,
                                        c.suiteMask);
    // The product type is cast because a uint8_t would be printed as a character.
    EXPECT_EQ(flags, c.expected) << c.major << "." << c.minor << "." << c.build << " type " << int(c.productType);
    EXPECT_EQ(nameOf(flags), c.name) << std::hex << flags;
  }
}

TEST_F(OsVersion, KernelLibraryVersionOverridesTheReportedOne) {
  platform::OsVersionSource source;
  source.hasVersionInfo = true;
  source.major = 6;
  source.minor = 2;
  source.build = 9200;
  source.productType = kWorkstation;
  source.processorArchitecture = kAMD64;
  platform::setOsVersionSource(source);
  // 0x200000 for 64 bit with 0x400 for Windows 8.
  EXPECT_EQ(getOSVersion(), 0x200400u);  // without the kernel library: what is reported

  // The reported version stays at 6.2.9200, so a changed result can come only from the kernel
  // fields. Product type and architecture have no kernel counterpart and still count.
  source.hasKernelVersion = true;
  source.kernelMajor = 6;
  source.kernelMinor = 3;
  source.kernelBuild = 9600;
  platform::setOsVersionSource(source);
  EXPECT_EQ(getOSVersion(), 0x201000u);

  source.kernelMajor = 10;
  source.kernelMinor = 0;
  source.kernelBuild = 19045;
  platform::setOsVersionSource(source);
  // The kernel's build decides as well: 19045 is below 22000, which gives Windows 10.
  EXPECT_EQ(getOSVersion(), 0x204000u);

  // The kernel version is still present, but it does not stand in for missing version information.
  source.hasVersionInfo = false;  // no version information at all
  platform::setOsVersionSource(source);
  EXPECT_EQ(getOSVersion(), 0u);
}

// Needs no fixture, as nameOf works on the flags alone and no source is involved.
TEST(OsName, LowestReleaseBitNamesItAndArchitectureBitsAreIgnored) {
  // Of the two release bits 0x4000 is the lower, so Windows 10 wins over Windows 11.
  EXPECT_EQ(nameOf(0x4000 | 0x8000 | 0x200000), "Windows10");
  EXPECT_EQ(nameOf(0x1 | 0x2000), "WindowsXP");
  EXPECT_EQ(nameOf(0x100000), "UnknowOS");
  EXPECT_EQ(nameOf(0x200000 | 0x10000), "UnknowOS");  // unused bits name nothing
  EXPECT_EQ(nameOf(0), "UnknowOS");
}
