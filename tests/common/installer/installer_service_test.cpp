// The installer-service client against the stand-in on a real local socket.
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "capture_log.h"
#include "installer_fixture.h"
#include "installer_service.h"
#include "m_registry.h"
#include "win/codepage.h"

namespace fs = std::filesystem;
using q9test::InstallerStandIn;
using q9test::Slurp;

namespace {

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", env.pipes.c_str());
    record = env.tmp.path() + "/record";
    socket = GetInstallerSocketPath(kInstallerService).GetString();
  }
  std::string Package(const std::string& name, std::size_t size) {
    std::string path = env.tmp.path() + "/pkg/" + name;
    std::string data(size, '\0');
    // Gives 3, 10, 17 and so on modulo 256. As 7 is odd, the pattern repeats only after 256 bytes,
    // so dropped or shifted bytes show up in a comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    q9test::WriteFile(path, data);
    return path;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // Files are numbered from 0001.bin and reading stops at the first gap, so the vector keeps the
    // recorded order. An absent folder gives an empty vector.
    for (int i = 1;; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/%04d.bin", i);
      if (!fs::exists(record + name)) break;
      out.push_back(Slurp(record + name));
    }
    return out;
  }
  // Copies four bytes in host order, which works at any alignment. There is no bounds check, so
  // the message must hold at least at + 4 bytes.
  static std::uint32_t Word(const std::string& m, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, m.data() + at, 4);
    return v;
  }
  static std::string Hex(const std::vector<std::uint32_t>& words, std::size_t bytes) {
    std::string raw(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    // Cuts the reply to the wanted length: five words with bytes = 8 keep only the first two, 16
    // hex digits. A larger value would pad with zeros.
    raw.resize(bytes);
    std::string hex;
    char b[3];
    // unsigned char prevents sign extension; a negative char would print as ffffffbb and be cut to
    // "ff".
    for (unsigned char c : raw) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return hex;
  }

  q9test::PrivateEnvironment env;
  std::string record, socket;
};

TEST_F(ServiceClientTest, PipeNamesAndSocketPaths) {
  EXPECT_STREQ(GetInstallerPipeName(0), "\\\\.\\pipe\\Q9_INSTALLER_SERVICE_PIPE");
  EXPECT_STREQ(GetInstallerPipeName(1), "\\\\.\\pipe\\Q9_INSTALLER_APP_PIPE");
  EXPECT_STREQ(GetInstallerPipeName(2), "\\\\.\\pipe\\Q9_INSTALLER_MAPP_PIPE");
  EXPECT_TRUE(GetInstallerPipeName(3).IsEmpty());
  EXPECT_EQ(socket, env.pipes + "/Q9_INSTALLER_SERVICE_PIPE");
  EXPECT_EQ(std::string(GetInstallerSocketPath(1)), env.pipes + "/Q9_INSTALLER_APP_PIPE");
  // Type 2 lies in the user's runtime folder, whereas types 0 and 1 share the machine's pipe
  // folder.
  EXPECT_EQ(std::string(GetInstallerSocketPath(2)), env.runtime + "/q9/Q9_INSTALLER_MAPP_PIPE");
  EXPECT_TRUE(GetInstallerSocketPath(-1).IsEmpty());

  // An unknown type fails at its first pipe operation.
  std::string pkg = Package("a.cab", 10);
  EXPECT_EQ(srvInstallControl(pkg.c_str(), 3), -1);
  EXPECT_EQ(srvSetUIWindow(reinterpret_cast<HWND>(5), 3), -1);
  EXPECT_EQ(srvGetServiceVersion(500, 3), 0u);
}

TEST_F(ServiceClientTest, NobodyListening) {
  // Must exist before the calls, so that it catches the lines they log.
  CaptureLog log;
  EXPECT_EQ(srvGetServiceVersion(INFINITE, kInstallerService), 0u);
  EXPECT_EQ(srvInstallControl(Package("a.cab", 10).c_str(), kInstallerService), -1);
  EXPECT_EQ(srvSetUIWindow(nullptr, kInstallerService), -1);
  bool named = false;
  for (const auto& l : log.lines) named |= l.find("CallNamedPipe() failed, \\\\.\\pipe\\Q9_INSTALLER_SERVICE_PIPE, 2") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(ServiceClientTest, VersionAndWindow) {
  InstallerStandIn standIn(socket, {"--version", "6010.2007.1001.0"}, record);
  ASSERT_TRUE(standIn.ready());
  // The four version parts are packed 16 bits each, highest first; the last part is 0 and adds
  // nothing.
  EXPECT_EQ(srvGetServiceVersion(20000, kInstallerService),
            (6010ull << 48) | (2007ull << 32) | (1001ull << 16));
  EXPECT_EQ(srvSetUIWindow(reinterpret_cast<HWND>(0x1234abcd), kInstallerService), 0);
  auto m = Messages();
  // One message per call. The version request is 12 bytes: marker, total length, command 3. The
  // window request has command 5 and appends the handle as a fourth word.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].size(), 12u);
  EXPECT_EQ(Word(m[0], 0), 0x5545AABBu);
  EXPECT_EQ(Word(m[0], 4), 12u);
  EXPECT_EQ(Word(m[0], 8), 3u);
  // ASSERT rather than EXPECT, because Word at offset 12 needs all 16 bytes.
  ASSERT_EQ(m[1].size(), 16u);
  EXPECT_EQ(Word(m[1], 4), 16u);
  EXPECT_EQ(Word(m[1], 8), 5u);
  EXPECT_EQ(Word(m[1], 12), 0x1234abcdu);
}

TEST_F(ServiceClientTest, InstallSendsHeaderNameAndPiecesAsMessages) {
  InstallerStandIn standIn(socket, {"--answers", "3"}, record);
  ASSERT_TRUE(standIn.ready());
  // One byte more than a full 16384-byte piece, so the package needs a second piece holding a
  // single byte.
  std::string pkg = Package("Comp\xC3\xA9.cab", 16385);  // a name outside ASCII travels as UTF-16
  EXPECT_EQ(srvInstallControl(pkg.c_str(), kInstallerService), 3);

  auto m = Messages();
  ASSERT_EQ(m.size(), 3u);
  // 12 bytes of header words plus a fixed name field of 260 UTF-16 units, 520 bytes.
  ASSERT_EQ(m[0].size(), 532u);
  EXPECT_EQ(Word(m[0], 0), 0x5545AABBu);
  // The length field covers the package as well as this header: 16385 + 532 = 16917.
  EXPECT_EQ(Word(m[0], 4), 16385u + 532u);
  EXPECT_EQ(Word(m[0], 8), 2u);
  std::u16string expected = u"Comp\u00e9.cab";
  // Padding the expected name to 260 units makes the comparison also require zeros after the name.
  expected.resize(260, u'\0');
  EXPECT_EQ(std::memcmp(m[0].data() + 12, expected.data(), 520), 0);
  EXPECT_EQ(m[1].size(), 16384u);
  EXPECT_EQ(m[2].size(), 1u);
  EXPECT_EQ(Slurp(record + "/package-1.bin"), Slurp(pkg));
}

TEST_F(ServiceClientTest, InstallResultsAndReplyChecks) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int expected;
  };
  // A reply is judged by its command and length only; a short one leaves zeros.
  const std::vector<Case> cases = {
      {"installed", {"--answers", "0"}, 0},
      {"reboot", {"--answers", "3"}, 3},
      {"self update", {"--answers", "2"}, 2},
      {"dependency", {"--answers", "0x10000000"}, 0x10000000},
      {"installer's -1", {"--answers", "-1"}, -1},
      {"other failure", {"--answers", "1603"}, 1603},
      {"wrong magic", {"--raw-reply", Hex({0xdeadbeef, 20, 4, 7, 0}, 20)}, 7},
      {"short reply", {"--raw-reply", Hex({0x5545AABB, 20, 4, 7, 0}, 8)}, -1},
      {"wrong command", {"--raw-reply", Hex({0x5545AABB, 20, 5, 0, 0}, 20)}, -1},
      {"wrong length", {"--raw-reply", Hex({0x5545AABB, 24, 4, 0, 0, 0}, 24)}, -1},
  };
  std::string pkg = Package("p.cab", 100);
  for (const auto& c : cases) {
    InstallerStandIn standIn(socket, c.args);
    ASSERT_TRUE(standIn.ready()) << c.what;
    CaptureLog log;
    EXPECT_EQ(srvInstallControl(pkg.c_str(), kInstallerService), c.expected) << c.what << ::testing::PrintToString(log.lines);
  }
}

TEST_F(ServiceClientTest, VersionReplyChecks) {
  CaptureLog log;
  {
    // The length field is the expected 20, but the command is 2 where a version reply carries 4.
    InstallerStandIn standIn(socket, {"--version-raw-reply", Hex({0x5545AABB, 20, 2, 1, 1}, 20)});
    ASSERT_TRUE(standIn.ready());
    EXPECT_EQ(srvGetServiceVersion(500, kInstallerService), 0u);
  }
  {
    // Here the command is right and 20 bytes do arrive; the reply is refused because its length
    // field says 16.
    InstallerStandIn standIn(socket, {"--version-raw-reply", Hex({0x5545AABB, 16, 4, 1, 1}, 20)});
    ASSERT_TRUE(standIn.ready());
    EXPECT_EQ(srvGetServiceVersion(500, kInstallerService), 0u);
  }
  int code = 0, size = 0;
  // Each reply must log its own reason exactly once, which shows that the two zeros came from
  // different checks.
  for (const auto& l : log.lines) {
    code += l.find("Invalid response code (2)") != std::string::npos;
    size += l.find("Invalid response size (16)") != std::string::npos;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(size, 1);
}

TEST_F(ServiceClientTest, EmptyAndOversizedPackagesSendNothing) {
  InstallerStandIn standIn(socket, {}, record);
  ASSERT_TRUE(standIn.ready());
  std::string empty = Package("empty.cab", 0);
  std::string big = env.tmp.path() + "/pkg/big.cab";
  // truncate extends the one-byte file to one byte past the limit without writing all that data.
  ASSERT_EQ(::truncate(Package("big.cab", 1).c_str(), static_cast<off_t>(kSrvMaxPackageSize + 1)), 0);
  EXPECT_EQ(srvInstallControl(empty.c_str(), kInstallerService), -1);
  EXPECT_EQ(srvInstallControl(big.c_str(), kInstallerService), -1);
  EXPECT_EQ(srvInstallControl((env.tmp.path() + "/pkg/missing.cab").c_str(), kInstallerService), -1);
  // Not even a header may go out: the size has to be checked before the first message.
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ServiceClientTest, LargestPackageIsSent) {
  InstallerStandIn standIn(socket, {"--answers", "0"});
  ASSERT_TRUE(standIn.ready());
  std::string big = Package("big.cab", 1);
  // Exactly at the limit, which is inclusive; one byte more is refused in the test above.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kSrvMaxPackageSize)), 0);
  EXPECT_EQ(srvInstallControl(big.c_str(), kInstallerService), 0);
}

TEST_F(ServiceClientTest, MediumIntegrityProcessRunsInTheUsersFolder) {
  InstallerStandIn standIn(GetInstallerSocketPath(kInstallerAppMedium).GetString(), {"--version", "2.0.0.1"});
  ASSERT_TRUE(standIn.ready());
  EXPECT_EQ(srvGetServiceVersion(500, kInstallerAppMedium), (2ull << 48) | 1);
  // Only the medium type's socket is served, so the service type finds nobody and reports 0.
  EXPECT_EQ(srvGetServiceVersion(500, kInstallerService), 0u);
}

// Who serves the socket and where it lies decide whether the client talks at all.
TEST_F(ServiceClientTest, RefusesUntrustedPeersAndFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another account";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string pkg = Package("p.cab", 100);
  fs::create_directories(record);
  ::chmod(record.c_str(), 0777);  // the stand-in records as that account
  {
    // Served by an account that is neither root nor the service account.
    InstallerStandIn standIn(socket, {"--user", "nobody"}, record);
    ASSERT_TRUE(standIn.ready());
    EXPECT_EQ(srvGetServiceVersion(500, kInstallerService), 0u);
    EXPECT_EQ(srvInstallControl(pkg.c_str(), kInstallerService), -1);
    EXPECT_EQ(srvSetUIWindow(nullptr, kInstallerService), -1);
    // The refusal comes before anything is written to the socket, so nothing was recorded.
    EXPECT_TRUE(Messages().empty());
    // The same account named as the service account is accepted.
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerServiceAccount", "nobody");
    // The same process is still serving and only the setting changed, so the client must read the
    // account anew for each call.
    EXPECT_NE(srvGetServiceVersion(500, kInstallerService), 0u);
    EXPECT_EQ(Messages().size(), 1u);
    // A user's own setting does not count.
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerServiceAccount", "q9installer");
    // The machine's value now names another account and only the user's hive names the serving
    // one, so the call must fail again.
    AddRegistryStringValueA(HKEY_CURRENT_USER, kRemoteAccessKey, "InstallerServiceAccount", "nobody");
    EXPECT_EQ(srvGetServiceVersion(500, kInstallerService), 0u);
  }
  // A folder that others may write, or that another account owns.
  InstallerStandIn standIn(socket, {});
  ASSERT_TRUE(standIn.ready());
  ASSERT_NE(srvGetServiceVersion(500, kInstallerService), 0u);
  ::chmod(env.pipes.c_str(), 0777);
  EXPECT_EQ(srvGetServiceVersion(500, kInstallerService), 0u);
  ::chmod(env.pipes.c_str(), 0755);
  // The mode is already back to 0755, which leaves the owner as the only difference.
  ASSERT_EQ(::chown(env.pipes.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(srvInstallControl(pkg.c_str(), kInstallerService), -1);
  ASSERT_EQ(::chown(env.pipes.c_str(), 0, 0), 0);
  EXPECT_EQ(srvInstallControl(pkg.c_str(), kInstallerService), 0);
}

TEST(AutoMutexTest, TakesOverAMutexWhoseHolderEnded) {
  // A separate process is needed so that the holder can end without releasing; _exit skips the
  // destructor of m.
  pid_t child = ::fork();
  if (child == 0) {
    UMutex m;
    ::_exit(m.Acquire(1000) == 0 ? 0 : 1);  // ends holding it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only if it got the mutex; otherwise there would be no abandoned holder
  // to take over from.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto start = std::chrono::steady_clock::now();
  { UAutoMutex lock; }
  // The time covers both taking and dropping the lock, so a long wait for the ended holder would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
