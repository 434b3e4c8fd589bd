// The driver's start for a client: a scripted service manager, the driver's
// device stand-in on a Unix socket of the test's own, a clock of the test's
// own for the DNS client's restart; and the mapping rule's layout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "FltDriver.h"
#include "capture_log.h"
#include "device/device.h"
#include "netns.h"
#include "probe_run.h"
#include "reg_fixture.h"
#include "rpc_listener.h"
#include "service_table.h"
#include "temp_dir.h"
#include "win/event.h"

namespace {

// Falls back to the current directory when Q9_SOURCE_DIR is not set, so without the variable the
// tests have to run from the top of the source tree.
std::string StandIn() {
  const char* source = std::getenv("Q9_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/standins/fltdrv/fltdrv_standin.py";
}

// Gives two lower-case digits a byte, high half first, so byte n of a structure stands at index 2n
// of the text. The layout checks below count their substr offsets that way: byte 22 is index 44.
std::string Hex(const void* p, std::size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<const unsigned char*>(p)[i];
    s += {k[c >> 4], k[c & 15]};
  }
  return s;
}

// Tries the text as IPv4, then as IPv6. Text that is neither leaves the storage all zero, with
// family 0 and no error, so a mistyped literal shows only in what is built from it.
sockaddr_storage Address(const char* text, int port) {
  sockaddr_storage s{};
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&s, &v4, sizeof v4);
  } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&s, &v6, sizeof v6);
  }
  return s;
}

// Protocol and process id are filled in before BuildMappingRule, which has to leave them as they
// are. The id's four bytes all differ, so its byte order shows in the dump.
std::string Rule(const char* server, int serverPort, const char* relay, int relayPort, std::uint16_t protocol) {
  FLT_MAPPING_RULE rule{};
  rule.protocol = protocol;
  rule.processId = 0x01020304;
  sockaddr_storage s = Address(server, serverPort), r = Address(relay, relayPort);
  BuildMappingRule(&rule, reinterpret_cast<sockaddr*>(&s), reinterpret_cast<sockaddr*>(&r));
  return Hex(&rule, sizeof rule);
}

// The rule is 44 bytes: family at 0, protocol at 2, server port at 4, server address at 6, relay
// port at 22, relay address at 24, process id at 40. Family, protocol and process id lie low byte
// first (17 is 1100), the ports in network order (53 is 0035, 7777 is 1e61). An IPv4 address takes
// the first 4 of its 16 bytes and the other 12 stay zero.
TEST(MappingRule, LaidOutAsTheDriverReadsIt) {
  const std::string zeros12(24, '0');
  EXPECT_EQ(Rule("10.0.0.1", 53, "127.77.77.1", 7777, 17),
            "0200110000350a000001" + zeros12 + "1e617f4d4d01" + zeros12 + "04030201");
  EXPECT_EQ(Rule("10.0.0.1", 53, "0.0.0.0", 7777, 6).substr(44, 12), "1e617f4d4d4d");
  // The family is written as 23 (hex 17), the Windows value of AF_INET6, not the 10 that Linux
  // uses. The relay's "::" turns into ::1, just as the IPv4 wildcard turns into a loopback
  // address.
  std::string six = Rule("fd00::53", 53, "::", 7778, 17);
  EXPECT_EQ(six.substr(0, 12), "170011000035");
  EXPECT_EQ(six.substr(44, 36), "1e62" + std::string(30, '0') + "01");
  // With a family that is neither IPv4 nor IPv6 only the family field is written, here 1 for
  // AF_UNIX. The other 42 bytes, 84 digits, stay zero.
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  FLT_MAPPING_RULE rule{};
  BuildMappingRule(&rule, reinterpret_cast<sockaddr*>(&unix), reinterpret_cast<sockaddr*>(&unix));
  EXPECT_EQ(Hex(&rule, sizeof rule), "0100" + std::string(84, '0'));
}

// --- StartDriver -------------------------------------------------------------------------

class StartDriverTest : public RegistryTest {
 protected:
  // The DNS client's restart is remembered across StartDriver calls, beyond a single test, so it
  // is reset here. Otherwise a test's result would depend on which tests ran before it in the same
  // process.
  void SetUp() override {
    RegistryTest::SetUp();
    table = std::make_shared<q9test::ServiceTable>();
    q9scm::SetBackend(table);
    q9fltsrv::ResetDnsClientRestart();
    // Sleeping only records the wait and moves the clock on by it, so time-outs of many seconds
    // pass at once and still add up for code that compares times.
    q9fltsrv::SetStartDriverClock([this](DWORD ms) { sleeps.push_back(ms), now += ms; }, [this] { return now; });
  }
  // The clock's lambdas hold this fixture's pointer, so they have to be taken out before the
  // fixture is destroyed.
  void TearDown() override {
    q9fltsrv::SetStartDriverClock(nullptr, nullptr);
    q9scm::SetBackend(nullptr);
    RegistryTest::TearDown();
  }

  // The driver's device stand-in, known to the device layer by its setting.
  void StartDevice() {
    socket_ = dir / "fltdrv.sock";
    log_ = dir / "fltdrv.log";
    device.Start({"python3", StandIn(), "--socket", socket_,
                  "--log", log_, "--lifetime", "60"});
    ASSERT_TRUE(q9test::WaitUntil([&] { return device.Output().find("\"ready\"") != std::string::npos; }, 10000));
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Devices", "Q9TdiFltDrv", socket_);
  }
  std::string DeviceLog() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static bool Has(const CaptureLog& log, const std::string& text) {
    for (const auto& l : log.lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<q9test::ServiceTable> table;
  // Every wait StartDriver asked for, in milliseconds and in order. The wait tests compare the
  // whole list, so an extra or missing wait fails them too.
  std::vector<DWORD> sleeps;
  ULONGLONG now = 1000;
  q9test::TempDir dir;
  q9test::Program device;
  std::string socket_, log_;
};

TEST_F(StartDriverTest, RunningDriverOpensTheDeviceAndRestartsTheDnsClientOnce) {
  StartDevice();
  table->Add("Q9FltDrv", {});
  table->Add("Dnscache", {});
  CaptureLog log;
  FltServiceContext first, second;
  EXPECT_EQ(StartDriver(&first), 0u);
  EXPECT_EQ(StartDriver(&second), 0u);
  ASSERT_NE(first.device, INVALID_HANDLE_VALUE);
  ASSERT_NE(second.device, INVALID_HANDLE_VALUE);
  // Already running (1056) is no news.
  EXPECT_FALSE(Has(log, "failure loading driver"));
  EXPECT_FALSE(Has(log, "driver started"));
  // Control 1 is the stop request. Two StartDriver calls leave one stop and one start, so the
  // second client finds the restart already done.
  EXPECT_EQ(table->Count("control Dnscache 1"), 1);
  EXPECT_EQ(table->Count("start Dnscache"), 1);
  EXPECT_TRUE(Has(log, "48,,,, StartDriver:Attempt to restart Dnscache service"));
  EXPECT_TRUE(Has(log, "48,,,, StartDriver:Dnscache service stopped"));
  EXPECT_TRUE(Has(log, "48,,,, StartDriver:Dnscache service started successfully"));
  // Two handles open at once on the device, each its own connection.
  FLT_MAPPING_RULE rule{};
  rule.protocol = 17;
  sockaddr_storage s = Address("127.0.0.2", 53), r = Address("127.77.77.1", 7777);
  BuildMappingRule(&rule, reinterpret_cast<sockaddr*>(&s), reinterpret_cast<sockaddr*>(&r));
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(first.device, FLT_ADD_MAPPING_RULE, &rule, sizeof rule, nullptr, 0, &returned, nullptr));
  // 40 bytes is 4 short of a whole rule, and the device refuses it instead of reading a partial
  // one.
  EXPECT_FALSE(DeviceIoControl(second.device, FLT_ADD_MAPPING_RULE, &rule, 40, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Rules belong to the device and not to the handle that added them: the second handle removes
  // the first one's rule, and the first then finds nothing left to remove.
  EXPECT_TRUE(DeviceIoControl(second.device, FLT_REMOVE_MAPPING_RULE, &rule, sizeof rule, nullptr, 0, &returned,
                              nullptr));
  EXPECT_FALSE(DeviceIoControl(first.device, FLT_REMOVE_MAPPING_RULE, &rule, sizeof rule, nullptr, 0, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_TRUE(CloseHandle(first.device));
  EXPECT_TRUE(CloseHandle(second.device));
  std::string journal = DeviceLog();
  EXPECT_NE(journal.find("open 1"), std::string::npos);
  EXPECT_NE(journal.find("open 2"), std::string::npos);
  EXPECT_NE(journal.find("call 1 97010000 " + Hex(&rule, sizeof rule)), std::string::npos) << journal;
}

TEST_F(StartDriverTest, TheDriversTableHolds1000Rules) {
  StartDevice();
  HANDLE device = CreateFileA(kFltDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  FLT_MAPPING_RULE rule{};
  rule.protocol = 17;
  sockaddr_storage r = Address("127.77.77.77", 7777);
  DWORD returned = 0;
  for (int i = 0; i < 1001; ++i) {
    sockaddr_storage s = Address(("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str(), 53);
    BuildMappingRule(&rule, reinterpret_cast<sockaddr*>(&s), reinterpret_cast<sockaddr*>(&r));
    BOOL ok = DeviceIoControl(device, FLT_ADD_MAPPING_RULE, &rule, sizeof rule, nullptr, 0, &returned, nullptr);
    if (i < 1000) {
      ASSERT_TRUE(ok) << i << " " << GetLastError();
    } else {
      EXPECT_FALSE(ok);
      // 1816 is ERROR_NOT_ENOUGH_QUOTA, the answer to the 1001st rule.
      EXPECT_EQ(GetLastError(), 1816u);
    }
  }
  CloseHandle(device);
  // A device that is not there, and an unknown handle.
  SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Devices", "Q9TdiFltDrv", dir / "nobody.sock");
  EXPECT_EQ(CreateFileA(kFltDevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, FLT_DISABLE_DYNAMIC_MAPPING, nullptr, 0, nullptr, 0, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(StartDriverTest, DeletedDriverIsMadeAgainFromItsImagePath) {
  StartDevice();
  table->Add("Dnscache", {});
  SetString(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Q9FltDrv", "ImagePath",
            "\\??\\/opt/q9/drivers/q9fltdrv");
  CaptureLog log;
  FltServiceContext context;
  EXPECT_EQ(StartDriver(&context), 0u);
  EXPECT_TRUE(Has(log, "::StartDriver, Failed to open service object (OpenService error: 1060)"));
  EXPECT_EQ(table->Count("create Q9FltDrv 1 /opt/q9/drivers/q9fltdrv"), 1);
  EXPECT_TRUE(Has(log, "48,,,, StartDriver: driver started"));
  // The table still has the driver as start pending although StartDriver has returned 0 with an
  // open device.
  EXPECT_EQ(table->Get("Q9FltDrv").state, SERVICE_START_PENDING);
  CloseHandle(context.device);
}

// Neither the service nor its ImagePath exists here, and StartDevice is not called. StartDriver
// then has nothing to create the service from, and its result is the error of the failed open, 2.
TEST_F(StartDriverTest, DeletedDriverWithItsKeyLeavesNoDevice) {
  table->Add("Dnscache", {});
  CaptureLog log;
  FltServiceContext context;
  EXPECT_EQ(StartDriver(&context), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(context.device, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Has(log, "Failed to open service object (OpenService error: 1060)"));
  EXPECT_TRUE(Has(log, "Failed to open device(CreateFile error: 2)"));
  // rfind with position 0 matches only at the start of the call, so this says that no recorded
  // call begins with "create".
  for (const auto& c : table->Calls()) EXPECT_EQ(c.rfind("create", 0), std::string::npos) << c;
  EXPECT_EQ(table->Count("control Dnscache 1"), 0);  // no device: no restart
}

TEST_F(StartDriverTest, UnreachableServiceManagerStillOpensTheDevice) {
  StartDevice();
  // Failing to reach the service manager is logged and does not end the start, since the driver
  // may be running anyway. The DNS client's restart goes through the same manager and is not
  // tried.
  table->connectError = ERROR_ACCESS_DENIED;
  CaptureLog log;
  FltServiceContext context;
  EXPECT_EQ(StartDriver(&context), 0u);
  EXPECT_TRUE(Has(log, "Failed to connect to service manager (OpenSCManager error: 5)"));
  EXPECT_FALSE(Has(log, "Attempt to restart Dnscache"));
  CloseHandle(context.device);
}

TEST_F(StartDriverTest, WaitsATenthOfTheWaitHintWithinOneToTenSeconds) {
  StartDevice();
  table->Add("Q9FltDrv", {});
  struct Case {
    DWORD hint;
    DWORD poll;
  } cases[] = {{30000, 3000}, {2000, 1000}, {200000, 10000}};
  for (const auto& c : cases) {
    // Without this only the first case would restart the DNS client, and the later ones would
    // record no waits.
    q9fltsrv::ResetDnsClientRestart();
    sleeps.clear();
    q9test::ServiceTable::Service dns;
    dns.waitHint = c.hint;
    // A moving check point counts as progress and keeps the wait going; the next test leaves it
    // out.
    dns.checkPointStep = 1;
    dns.afterStop = {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
    dns.afterStart = {SERVICE_START_PENDING, SERVICE_RUNNING};
    table->Add("Dnscache", dns);
    CaptureLog log;
    FltServiceContext context;
    EXPECT_EQ(StartDriver(&context), 0u);
    CloseHandle(context.device);
    // Two waits while stopping, one while starting.
    EXPECT_EQ(sleeps, (std::vector<DWORD>{c.poll, c.poll, c.poll})) << c.hint;
    EXPECT_TRUE(Has(log, "48,,,, StartDriver:service stop pending. Wait " + std::to_string(c.poll) + " ms."));
    EXPECT_TRUE(Has(log, "48,,,, StartDriver:service start pending. Wait " + std::to_string(c.poll) + " ms."));
    EXPECT_TRUE(Has(log, "StartDriver:Dnscache service started successfully"));
  }
}

// A tenth of 2500 is 250, raised to 1000 a wait. With no progress the elapsed time is 1000, 2000,
// then 3000, the first beyond the hint, so it gives up after three waits. The log's "2 seconds" is
// 2500 ms in whole seconds, and status 3 is SERVICE_STOP_PENDING. StartDriver still returns 0: a
// failed DNS client restart does not fail the driver's start.
TEST_F(StartDriverTest, StopWithoutProgressGivesUpAfterTheWaitHint) {
  StartDevice();
  table->Add("Q9FltDrv", {});
  q9test::ServiceTable::Service dns;
  dns.waitHint = 2500;
  dns.afterStop = {SERVICE_STOP_PENDING};
  dns.afterStart = {SERVICE_STOPPED};
  table->Add("Dnscache", dns);
  CaptureLog log;
  FltServiceContext context;
  EXPECT_EQ(StartDriver(&context), 0u);
  CloseHandle(context.device);
  EXPECT_EQ(sleeps, (std::vector<DWORD>{1000, 1000, 1000}));
  EXPECT_TRUE(Has(log, "No progress made to stop the Dnscache service within the wait hint (2 seconds)"));
  EXPECT_TRUE(Has(log, "(Dnscache service can not be stopped (current service status: 3)"));
  // The start fails (still stopping), and the retry is logged too.
  EXPECT_TRUE(Has(log, "Failed to start Dnscache service (error: 1056)"));
  EXPECT_TRUE(Has(log, "Dnscache service not started (current status: 3)"));
}

}  // namespace
