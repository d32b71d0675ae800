// The server's TLS identity: which pair the Windows version chooses, that
// certificate and key always come from that pair, and what a missing file
// gives.
#include <gtest/gtest.h>

#include <gnutls/x509.h>

#include "platform/os_version.h"
#include "support/Loopback.h"
#include "support/ServerHarness.h"

namespace {

constexpr uint16_t kAMD64 = 9;
constexpr uint8_t kWorkstation = 1;

void pretendWindows(uint32_t major, uint32_t minor, uint32_t build) {
  platform::OsVersionSource source;
  source.hasVersionInfo = source.hasKernelVersion = true;
  source.major = source.kernelMajor = major;
  source.minor = source.kernelMinor = minor;
  source.build = source.kernelBuild = build;
  source.productType = kWorkstation;
  source.processorArchitecture = kAMD64;
  platform::setOsVersionSource(source);
}

// The key id of the certificate's public key, or of the private key's.
std::string keyIdOf(const std::string& pem, bool certificate) {
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                            static_cast<unsigned>(pem.size())};
  unsigned char id[64];
  size_t size = sizeof id;
  int rc;
  if (certificate) {
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    rc = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM);
    if (rc == 0) rc = gnutls_x509_crt_get_key_id(crt, 0, id, &size);
    gnutls_x509_crt_deinit(crt);
  } else {
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    rc = gnutls_x509_privkey_import(key, &data, GNUTLS_X509_FMT_PEM);
    if (rc == 0) rc = gnutls_x509_privkey_get_key_id(key, 0, id, &size);
    gnutls_x509_privkey_deinit(key);
  }
  return rc == 0 ? std::string(reinterpret_cast<char*>(id), size) : std::string();
}

class TlsIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.enableLog("ULVQUIBTessivane"));
    ASSERT_TRUE(servertest::installCredentials());
  }
  void TearDown() override { platform::resetOsVersionSource(); }

  std::string tlsFile(const std::string& name) const { return sandbox / ("appdata/ULVQUIBTessivane/tls/" + name); }

  testenv::Sandbox sandbox;
};

TEST(TlsIdentityChoice, RsaForUnknownWindowsAndXpOnlyEcForTheRest) {
  const struct {
    OSVersionFlags flags;
    bool rsa;
  } cases[] = {
      {0, true},           {0x1 | 0x100000, true},  {0x1 | 0x200000, true}, {0x2 | 0x200000, false},
      {0x4 | 0x100000, false}, {0x8000 | 0x200000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRsaIdentity(c.flags), c.rsa) << std::hex << c.flags;
}

TEST_F(TlsIdentity, CertificateAndKeyComeFromThePairTheVersionChooses) {
  const struct {
    const char* system;
    uint32_t major, minor, build;
    const char* pair;
  } cases[] = {
      {"Linux (no Windows release)", 0, 0, 0, "rsa"},
      {"Windows XP", 5, 1, 2600, "rsa"},
      {"Windows 7", 6, 1, 7601, "ec"},
      {"Windows 10", 10, 0, 19045, "ec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    if (c.major)
      pretendWindows(c.major, c.minor, c.build);
    else
      platform::resetOsVersionSource();
    std::unique_ptr<char, decltype(&std::free)> certificate(copyTlsCertificate(), &std::free);
    std::unique_ptr<char, void (*)(char*)> key(loadTlsKey(), &freeTlsKey);
    ASSERT_TRUE(certificate && key);
    const std::string pair = c.pair;
    EXPECT_EQ(certificate.get(), testenv::readFile(tlsFile("server-" + pair + ".crt")));
    EXPECT_EQ(key.get(), testenv::readFile(tlsFile("server-" + pair + ".key")));
    const std::string certificateId = keyIdOf(certificate.get(), true);
    EXPECT_FALSE(certificateId.empty());
    EXPECT_EQ(keyIdOf(key.get(), false), certificateId);
  }
}

TEST_F(TlsIdentity, AMissingFileGivesNoneAndSaysWhich) {
  std::filesystem::remove(tlsFile("server-rsa.key"));
  std::filesystem::remove(tlsFile("server-ec.crt"));
  EXPECT_EQ(loadTlsKey(), nullptr);
  pretendWindows(10, 0, 19045);
  EXPECT_EQ(copyTlsCertificate(), nullptr);
  std::unique_ptr<char, void (*)(char*)> ecKey(loadTlsKey(), &freeTlsKey);
  EXPECT_NE(ecKey, nullptr);

  std::string log;
  for (const std::string& line : sandbox.logLines()) log += line + "\n";
  EXPECT_NE(log.find("[Error] Read TLS credential fail: " + tlsFile("server-rsa.key")), std::string::npos) << log;
  EXPECT_NE(log.find("[Error] Read TLS credential fail: " + tlsFile("server-ec.crt")), std::string::npos) << log;
  EXPECT_NE(log.find("[Error] Memory allocate fail at file: "), std::string::npos) << log;
}

// Another folder swapped in for the data folder after the start made its
// scratch folders and before it probes the ports and reads its credentials:
// the probe writes nothing through the probe file's link there, says why it
// cannot run (which ends the start), and no credential of that folder is read.
TEST_F(TlsIdentity, AFolderSwappedInBeforeTheProbeIsNeitherWrittenNorReadFrom) {
  const std::string data = sandbox / "appdata/ULVQUIBTessivane", other = sandbox / "other";
  const std::string important = sandbox / "important.txt";
  testenv::writeFile(important, "important");
  std::filesystem::create_directories(other + "/tls");
  std::filesystem::create_directories(other + "/Tempfile");
  for (const char* name : {"server-rsa.crt", "server-rsa.key", "server-ec.crt", "server-ec.key"})
    testenv::writeFile(other + "/tls/" + name, "swapped in");
  std::filesystem::create_symlink(important, other + "/Tempfile/TessivaneTemp");
  std::filesystem::rename(data, sandbox / "appdata/judged");
  std::filesystem::create_directory_symlink(other, data);

  const int listening = testenv::bindLoopbackSocket(false, 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(listen(listening, 1), 0);
  EXPECT_FALSE(isPortInUse(testenv::boundPort(listening), false));
  close(listening);
  EXPECT_EQ(testenv::readFile(important), "important");
  std::string why;
  EXPECT_FALSE(canProbePorts(why));
  EXPECT_NE(why.find("is no longer the data folder that was judged"), std::string::npos) << why;
  EXPECT_EQ(copyTlsCertificate(), nullptr);
  EXPECT_EQ(loadTlsKey(), nullptr);
}

TEST_F(TlsIdentity, DaemonsPresentTheEcIdentityOnNewerWindows) {
  pretendWindows(10, 0, 19045);
  servertest::Server server;
  ASSERT_TRUE(server.start());
  auto postWithRoot = [&](const char* root) {
    return servertest::parseCurlOutput(servertest::runProgram(
        {"curl", "-s", "--max-time", "20", "--tlsv1.2", "--tls-max", "1.2", "--cacert",
         servertest::rootCertificate(root), "-D", "-", "-H", "Origin: https://page.example", "--data-raw",
         "Parameter=" + servertest::parameterOf(R"({"FunctionName":"Echo"})"),
         "https://127.0.0.1:" + std::to_string(server.ports[2]) + "/"}));
  };
  EXPECT_EQ(postWithRoot("ec").status, 200);
  const servertest::Reply untrusted = postWithRoot("rsa");
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_EQ(untrusted.curlExit, 60);  // the peer's certificate is not issued by the RSA root
}

}  // namespace
