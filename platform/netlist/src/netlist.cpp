// The system's networks as NetworkManager knows them, over the system bus.
#include "netlist/netlist.h"

#include "netlist/dhcp_options.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Asks NetworkManager over D-Bus for its devices, their state and connectivity, and the options of
// their IPv4 leases. IsAvailable opens the bus connection that the other calls share, so it has to
// come first; until then they return E_UNEXPECTED. A path from GetNetworks is what the per-network
// calls take as the object to query. Negative sd-bus results become HRESULTs in FromBus.
// ReadDhcpOption stands outside the class and walks the option dictionary of the message handed to
// it.
constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kDhcp4 = "org.freedesktop.NetworkManager.DHCP4Config";
// A device whose connection is up.
constexpr std::uint32_t kActivated = 100;
// Each question's bound: the detector blocks the user-interface thread.
constexpr std::uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;

// sd-bus reports failure as a negative errno, so -ETIMEDOUT is passed on as ETIMEDOUT; a result
// that is not negative has no errno to give and becomes EIO.
HRESULT FromBus(int r) { return HRESULT_FROM_WIN32(Win32FromErrno(r < 0 ? -r : EIO)); }

class NetworkManagerList : public INetworkListManager {
 public:
  ~NetworkManagerList() override { Drop(); }

  bool IsAvailable() override {
    // A fresh connection for each test: the bus may have come or gone since.
    Drop();
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    // Set on the connection, so it also bounds the property reads, which take no timeout of their
    // own; GetDhcpOption asks twice and can wait for both.
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", kService);
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0 && owned;
  }

  HRESULT GetNetworks(std::vector<std::string>* networks) override {
    networks->clear();
    if (HRESULT hr = Bus()) return hr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kService, kPath, kService, "GetDevices", &error, &reply, "");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "o");
    // The path points into the reply, so each one is copied into the list before the reply is
    // released. A read returns 0 at the end of the array, which ends the loop without an error.
    const char* path = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(reply, "o", &path)) > 0) networks->emplace_back(path);
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) networks->clear();
    return r < 0 ? FromBus(r) : S_OK;
  }

  HRESULT IsConnected(const std::string& network, bool* connected) override {
    std::uint32_t state = 0;
    HRESULT hr = Property(network, "State", &state);
    if (SUCCEEDED(hr)) *connected = state == kActivated;
    return hr;
  }

  HRESULT GetProperty(const std::string& network, const char* name, DWORD* value) override {
    const char* property = std::strcmp(name, "NA_InternetConnectivityV4") == 0   ? "Ip4Connectivity"
                           : std::strcmp(name, "NA_InternetConnectivityV6") == 0 ? "Ip6Connectivity"
                                                                                  : nullptr;
    if (!property) return E_INVALIDARG;
    std::uint32_t v = 0;
    HRESULT hr = Property(network, property, &v);
    if (SUCCEEDED(hr)) *value = v;
    return hr;
  }

  HRESULT GetDhcpOption(const std::string& network, const char* name, std::string* value) override {
    value->clear();
    if (HRESULT hr = Bus()) return hr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, kService, network.c_str(), kDevice, "Dhcp4Config", &error, &reply, "o");
    // Freeing also resets the error to its null state, which lets the second query use it again.
    sd_bus_error_free(&error);
    const char* lease = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &lease);
    // Copied before the reply that owns the text is released. "/" is the D-Bus path for no object,
    // so a device without a lease ends in ERROR_NOT_FOUND below.
    std::string path = r >= 0 && lease ? lease : "/";
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (r < 0) return FromBus(r);
    if (path == "/") return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);  // no lease on this network
    r = sd_bus_get_property(bus_, kService, path.c_str(), kDhcp4, "Options", &error, &reply, "a{sv}");
    sd_bus_error_free(&error);
    HRESULT hr = r < 0 ? FromBus(r) : q9netlist::ReadDhcpOption(reply, name, value);
    sd_bus_message_unref(reply);
    return hr;
  }

 private:
  HRESULT Bus() { return bus_ ? S_OK : E_UNEXPECTED; }

  HRESULT Property(const std::string& network, const char* name, std::uint32_t* value) {
    if (HRESULT hr = Bus()) return hr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The type 'u' has sd-bus refuse a property that is not a 32-bit unsigned number, which is
    // what *value has room for.
    int r = sd_bus_get_property_trivial(bus_, kService, network.c_str(), kDevice, name, &error, 'u', value);
    sd_bus_error_free(&error);
    return r < 0 ? FromBus(r) : S_OK;
  }

  void Drop() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  sd_bus* bus_ = nullptr;
};

}  // namespace

namespace q9netlist {

HRESULT ReadDhcpOption(sd_bus_message* options, const char* name, std::string* value) {
  value->clear();
  if (!options || !name) return E_INVALIDARG;
  bool found = false;
  int r = sd_bus_message_enter_container(options, 'a', "{sv}");
  while (r >= 0 && !found && (r = sd_bus_message_enter_container(options, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(options, "s", &key);
    if (r >= 0 && key && std::strcmp(key, name) == 0) {
      const char* text = nullptr;
      // A matching key whose value is not a string makes this read fail, so the caller gets that
      // error and not ERROR_NOT_FOUND.
      r = sd_bus_message_read(options, "v", "s", &text);
      if (r >= 0 && text) {
        *value = text;
        found = true;
      }
    } else if (r >= 0) {
      // The value has to be consumed even when unwanted: an entry can be left only once all of it
      // has been read.
      r = sd_bus_message_skip(options, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(options);
  }
  if (r < 0) return FromBus(r);
  return found ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

}  // namespace q9netlist

std::unique_ptr<INetworkListManager> CreateNetworkListManager() { return std::make_unique<NetworkManagerList>(); }
