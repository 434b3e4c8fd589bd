// The table of the interfaces' unicast addresses with their address-detection
// states, filled when monitoring starts and kept current from change
// notifications; the owner is called back when a change makes an address
// valid, deprecated or invalid, and asks whether an address is preferred.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "UnicastIPChangeMonitorBase.h"

class CUnicastIPMonitoring : public UnicastIPChangeMonitorBase {
 public:
  struct InterfaceAddresses {
    std::map<std::uint32_t, DWORD> ipv4;               // by the address as stored (network order)
    std::map<std::array<std::uint8_t, 16>, DWORD> ipv6;  // by its bytes
  };

  using UnicastIPChangeMonitorBase::UnicastIPChangeMonitorBase;
  ~CUnicastIPMonitoring() override;

  // 0 (also when it already ran at the registration step), the error of
  // Initialize, or the base's error after the table was emptied again.
  DWORD StartIPMonitoring(Callback callback, void* context) override;
  void StopIPMonitoring() override;
  void UnicastIPAddrChangeCbk(const q9net::UnicastAddress* row, DWORD notificationType) override;

  // True when the address is in the table with the state preferred (4).
  bool IsUnicastIPValid(const sockaddr* address);

  DWORD Initialize();
  DWORD PopulateInterfaceIPMap();
  // The edits of one notification; called with the mutex held.
  void AddIPEntry(const q9net::UnicastAddress* row, std::uint64_t luid, DWORD state);
  void ChangeIPEntry(const q9net::UnicastAddress* row, std::uint64_t luid, DWORD state);
  void RemoveIPEntry(const q9net::UnicastAddress* row, std::uint64_t luid);
  // Puts the address into the map of its family; other families are ignored.
  static void InsertAddress(InterfaceAddresses& record, const sockaddr* address, DWORD state);

  // For tests: a copy of the table, taken under the mutex.
  std::map<std::uint64_t, InterfaceAddresses> Table();

 private:
  // A new interface record holding the row's address.
  void AddInterface(const q9net::UnicastAddress* row, std::uint64_t luid, DWORD state, const char* function);

  std::map<std::uint64_t, InterfaceAddresses> m_interfaceIPMap;
};
