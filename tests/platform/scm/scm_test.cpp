// The service-manager layer's systemd backend against a stand-in of systemd
// and systemd-resolved on a private D-Bus bus (tests/standins/systemd).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "netns.h"
#include "systemd_standin.h"
#include "reg_fixture.h"
#include "scm/scm.h"
#include "temp_dir.h"

namespace {

class Systemd : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
    units_ = dir_ / "units";
    std::filesystem::create_directory(units_);
    // Gives the units' initial states: the resolver runs and the driver does not, which the tests
    // rely on.
    ASSERT_TRUE(standIn_.Start(dir_.path(), R"({"systemd-resolved.service": "active", "q9-driver.service": "inactive"})",
                               units_));
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ServiceUnitFolder", units_);
    // Maps the service name Q9Driver to a unit whose name could not be derived from it by adding a
    // suffix.
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\ServiceUnits", "Q9Driver", "q9-driver.service");
    q9scm::SetBackend(q9scm::SystemdBackend());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no manager was opened.
    if (manager_) CloseServiceHandle(manager_);
    q9scm::SetBackend(nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    RegistryTest::TearDown();
  }

  DWORD State(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    // 0 is none of the SERVICE_ states, so a failed query cannot pass for one of them.
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
      return 0;
    return s.dwCurrentState;
  }
  int Calls(const std::string& line) { return standIn_.Calls(line); }

  q9test::TempDir dir_;
  std::string units_;
  q9test::SystemdStandIn standIn_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(Systemd, ServicesAreUnits) {
  EXPECT_EQ(OpenServiceA(manager_, "Missing", SERVICE_START), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // A name without a mapping is tried as a unit with .service added.
  EXPECT_EQ(Calls("LoadUnit Missing.service"), 1);

  SC_HANDLE dns = OpenServiceA(manager_, "Dnscache", SERVICE_ALL_ACCESS);
  ASSERT_NE(dns, nullptr);
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(dns, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed));
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(s.dwProcessId, 4242u);
  // Refused without asking systemd: the count of StartUnit further down is still 1 after the start
  // that succeeds.
  EXPECT_FALSE(StartServiceA(dns, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  // A parameter change of the DNS client flushes resolved's caches.
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(dns, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Calls("FlushCaches"), 1);
  ASSERT_TRUE(ControlService(dns, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(Calls("StopUnit systemd-resolved.service"), 1);
  EXPECT_EQ(State(dns), SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(dns, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(StartServiceA(dns, 0, nullptr));
  EXPECT_EQ(Calls("StartUnit systemd-resolved.service"), 1);
  EXPECT_EQ(State(dns), SERVICE_RUNNING);
  CloseServiceHandle(dns);

  // Another service's name comes from the settings; it has no parameters to change.
  SC_HANDLE driver = OpenServiceA(manager_, "Q9Driver", SERVICE_ALL_ACCESS);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(State(driver), SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(driver, SERVICE_CONTROL_PARAMCHANGE, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  CloseServiceHandle(driver);
  // The second close must be recognised as one of a handle that is no longer open.
  EXPECT_FALSE(CloseServiceHandle(driver));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Systemd, CreatedServiceIsAUnitFile) {
  // A relative program path is refused. The attempt must leave nothing behind, since the same name
  // is created successfully right after it.
  EXPECT_EQ(CreateServiceA(manager_, "Q9New", nullptr, SERVICE_START, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, "drivers/relative", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SC_HANDLE made = CreateServiceA(manager_, "Q9New", nullptr, SERVICE_START, SERVICE_KERNEL_DRIVER,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/opt/q9 drivers/fltdrv%1$x", nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(made, nullptr) << GetLastError();
  // The path is quoted for its space, and % and $ are doubled because systemd expands both in
  // ExecStart: fltdrv%1$x becomes fltdrv%%1$$x.
  EXPECT_EQ(q9test::ReadText(units_ + "/Q9New.service"),
            "[Unit]\nDescription=Q9New\n\n[Service]\nType=simple\nExecStart=\"/opt/q9 drivers/fltdrv%%1$$x\"\n");
  // systemd reads a new unit file only on reload. One reload in all means that the refused attempt
  // caused none.
  EXPECT_EQ(Calls("Reload"), 1);
  ASSERT_TRUE(StartServiceA(made, 0, nullptr));
  EXPECT_EQ(State(made), SERVICE_RUNNING);
  CloseServiceHandle(made);
  // The name alone decides; another program path does not make it a different service.
  EXPECT_EQ(CreateServiceA(manager_, "Q9New", nullptr, SERVICE_START, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, "/opt/other", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
}

TEST(SystemdUnreachable, NoBusNoManager) {
  q9test::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir / "nobody").c_str(), 1);
  q9scm::SetBackend(q9scm::SystemdBackend());
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The backend is global, so it is put back for the tests that follow.
  q9scm::SetBackend(nullptr);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
