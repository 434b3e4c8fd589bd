// The system's network list against the NetworkManager stand-in on a private
// system bus: the devices, their state and connectivity as the service gives
// them, and the answers without the service or without a bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "netlist/netlist.h"
#include "systemd_standin.h"
#include "temp_dir.h"

namespace {

class NetList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  // The stand-in with these devices, and the list's networks.
  std::vector<std::string> Start(q9test::SystemdStandIn& bus, const std::string& devices) {
    bus.SetNetwork(devices);
    // EXPECT rather than ASSERT, because googletest's fatal assertions need a function that
    // returns void and this one returns the networks.
    EXPECT_TRUE(bus.Start(dir_.path(), "{}"));
    list_ = CreateNetworkListManager();
    EXPECT_TRUE(list_->IsAvailable());
    std::vector<std::string> networks;
    EXPECT_EQ(list_->GetNetworks(&networks), S_OK);
    return networks;
  }
  q9test::TempDir dir_;
  std::unique_ptr<INetworkListManager> list_;
};

TEST_F(NetList, DevicesWithTheirStateAndConnectivity) {
  q9test::SystemdStandIn bus;
  std::vector<std::string> networks =
      Start(bus, R"({"devices": [{"state": 100, "ip4": 4, "ip6": 2}, {"state": 30, "ip4": 1}, {"state": 100, "broken": true}]})");
  // The device marked broken is still listed; only reading its properties fails, further down.
  ASSERT_EQ(networks.size(), 3u);
  INetworkListManager* list = list_.get();
  bool connected = false;
  DWORD v4 = 0, v6 = 0;
  ASSERT_EQ(list->IsConnected(networks[0], &connected), S_OK);
  EXPECT_TRUE(connected);
  EXPECT_EQ(list->GetProperty(networks[0], "NA_InternetConnectivityV4", &v4), S_OK);
  EXPECT_EQ(list->GetProperty(networks[0], "NA_InternetConnectivityV6", &v6), S_OK);
  // The service's numbers come through as they are: ip4 of 4 reads as 4, and ip6 of 2 equals
  // kConnectivityPortal.
  EXPECT_EQ(v4, 4u);
  EXPECT_EQ(v6, kConnectivityPortal);
  ASSERT_EQ(list->IsConnected(networks[1], &connected), S_OK);
  EXPECT_FALSE(connected);  // disconnected (30) is no connected network
  EXPECT_TRUE(FAILED(list->GetProperty(networks[2], "NA_InternetConnectivityV4", &v4)));
  // Refused as a bad argument although this device answers other queries, so callers can tell an
  // unsupported name from a failing device.
  EXPECT_EQ(list->GetProperty(networks[0], "NA_NameType", &v4), E_INVALIDARG);
  EXPECT_TRUE(FAILED(list->IsConnected("/org/freedesktop/NetworkManager/Devices/99", &connected)));
  // The state and property queries go by the device path they are given; none of them lists the
  // devices again, so the count stays at the one call made in Start.
  EXPECT_EQ(bus.Calls("GetDevices"), 1);
}

TEST_F(NetList, OptionsOfTheIpv4Lease) {
  q9test::SystemdStandIn bus;
  std::vector<std::string> networks =
      Start(bus, R"({"devices": [{"state": 100}, {"state": 100, "dhcp4": {"domain_name": "corp.test"}},
                                 {"state": 100, "dhcp4": {"wpad": "http://10.1.2.3/proxy.pac", "subnet_mask": "255.0.0.0"}}]})");
  ASSERT_EQ(networks.size(), 3u);
  INetworkListManager* list = list_.get();
  // Old text in the output shows that a failed lookup clears it instead of leaving a value the
  // caller could take for an answer.
  std::string value = "left over";
  EXPECT_EQ(list->GetDhcpOption(networks[0], "wpad", &value), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));  // no lease
  EXPECT_EQ(value, "");
  // A lease that lacks the option gives the same result as a device with no lease.
  EXPECT_EQ(list->GetDhcpOption(networks[1], "wpad", &value), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(list->GetDhcpOption(networks[1], "domain_name", &value), S_OK);
  EXPECT_EQ(value, "corp.test");
  EXPECT_EQ(list->GetDhcpOption(networks[2], "wpad", &value), S_OK);
  EXPECT_EQ(value, "http://10.1.2.3/proxy.pac");
  EXPECT_TRUE(FAILED(list->GetDhcpOption("/org/freedesktop/NetworkManager/Devices/99", "wpad", &value)));
}

TEST_F(NetList, AFailingDeviceListIsAFailure) {
  q9test::SystemdStandIn bus;
  bus.SetNetwork(R"({"devices": [{"state": 100}], "fail": true})");
  ASSERT_TRUE(bus.Start(dir_.path(), "{}"));
  auto list = CreateNetworkListManager();
  // Availability and a working device list are separate: the service is there, yet GetNetworks
  // below fails and empties the vector it was given.
  ASSERT_TRUE(list->IsAvailable());
  std::vector<std::string> networks{"left over"};
  EXPECT_TRUE(FAILED(list->GetNetworks(&networks)));
  EXPECT_TRUE(networks.empty());
}

TEST_F(NetList, WithoutTheServiceOrABusItIsNotAvailable) {
  q9test::SystemdStandIn bus;
  ASSERT_TRUE(bus.Start(dir_.path(), "{}"));  // a bus, but nobody owns the service's name
  auto list = CreateNetworkListManager();
  EXPECT_FALSE(list->IsAvailable());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ / "nobus").c_str(), 1);
  // The same object is asked again after the address has changed to a socket that does not exist.
  // The answer must stay false, and GetNetworks must fail rather than report success with no
  // networks.
  EXPECT_FALSE(list->IsAvailable());
  std::vector<std::string> networks;
  EXPECT_TRUE(FAILED(list->GetNetworks(&networks)));
}

}  // namespace
