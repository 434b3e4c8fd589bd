/*
 * Keeps a table of the machine's unicast addresses, by interface, with the
 * duplicate-address-detection (DAD) state of each, and decides from it whether an address can be
 * used. StartIPMonitoring fills the table before it starts the base class's monitor, notifications
 * then update it, and StopIPMonitoring empties it. An empty table means that nothing was loaded:
 * notifications are then ignored and checks fail. The table is read and changed under m_pMutex,
 * which the helpers expect their caller to hold.
 */
#include "UnicastIPMonitoring.h"

#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "IpAddressToString.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_INITIALIZED = 1247;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;

const sockaddr* Address(const q9net::UnicastAddress* row) { return reinterpret_cast<const sockaddr*>(&row->address); }

// The key is the bare address without port or scope; the caller has checked that the family is
// IPv6.
std::array<std::uint8_t, 16> V6Key(const sockaddr* address) {
  std::array<std::uint8_t, 16> key;
  std::memcpy(key.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  return key;
}

}  // namespace

CUnicastIPMonitoring::~CUnicastIPMonitoring() {
  // No notification may reach the table while it goes.
  CancelRegistration();
}

// emplace leaves an existing entry alone, so an address already present keeps its old state; a new
// state is stored by ChangeIPEntry. Families other than IPv4 and IPv6 are ignored.
void CUnicastIPMonitoring::InsertAddress(InterfaceAddresses& record, const sockaddr* address, DWORD state) {
  if (!address) return;
  if (address->sa_family == AF_INET) {
    record.ipv4.emplace(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr, state);
  } else if (address->sa_family == AF_INET6) {
    record.ipv6.emplace(V6Key(address), state);
  }
}

DWORD CUnicastIPMonitoring::PopulateInterfaceIPMap() {
  std::vector<q9net::Adapter> adapters;
  DWORD r = ERROR_BUFFER_OVERFLOW;
  // Asks again only while the source reports ERROR_BUFFER_OVERFLOW, three times at most; the
  // starting value of r just lets the loop begin. Without a source the result is
  // ERROR_INVALID_PARAMETER.
  for (int attempt = 0; attempt < 3 && r == ERROR_BUFFER_OVERFLOW; ++attempt)
    r = m_source ? m_source->GetAdapters(&adapters) : ERROR_INVALID_PARAMETER;
  if (r != ERROR_SUCCESS) return r;
  for (const auto& adapter : adapters) {
    Q9LOG_DETAIL("CUnicastIPMonitoring::PopulateInterfaceIPMap", "Processing Adapter", adapter.link.name.c_str());
    InterfaceAddresses record;
    for (const auto& a : adapter.addresses) {
      InsertAddress(record, Address(&a), a.dadState);
      Q9LOG_DETAIL("CUnicastIPMonitoring::PopulateInterfaceIPMap", "Added", IpAddressToString(Address(&a)), "State",
                   static_cast<unsigned>(a.dadState));
    }
    // The key is the same interface index that notifications carry. An adapter without addresses
    // gets a record too, so its first address later joins a known interface.
    m_interfaceIPMap.emplace(adapter.link.index, std::move(record));
  }
  return ERROR_SUCCESS;
}

// Loads the table without starting the monitor. The mutex is held throughout, so no reader sees it
// half filled.
DWORD CUnicastIPMonitoring::Initialize() {
  UAutoSync lock(m_pMutex.get(), INFINITE);
  if (m_bStopInProgress) {
    Q9LOG_ERROR("CUnicastIPMonitoring::Initialize", "Stop IP monitoring is in progress.");
    return ERROR_BUSY;
  }
  if (m_bRunning) {
    Q9LOG_ERROR("CUnicastIPMonitoring::Initialize", "IP monitoring was already intialized.");
    return ERROR_ALREADY_INITIALIZED;
  }
  DWORD r = PopulateInterfaceIPMap();
  if (r != ERROR_SUCCESS) {
    Q9LOG_ERROR("CUnicastIPMonitoring::Initialize", "Failed to populate Interface-IP map. Error", SGetErrorText(r));
    return r;
  }
  // An empty table is refused, since every later notification would be dropped and every check
  // would fail.
  if (m_interfaceIPMap.empty()) {
    Q9LOG_ERROR("CUnicastIPMonitoring::Initialize", "Interface-IP map is empty");
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

// The table is loaded first because a notification that finds it empty is discarded.
DWORD CUnicastIPMonitoring::StartIPMonitoring(Callback callback, void* context) {
  DWORD r = Initialize();
  if (r != ERROR_SUCCESS) return r;
  r = UnicastIPChangeMonitorBase::StartIPMonitoring(callback, context);
  // A base class that is already initialised counts as success and the table stays. After any
  // other error it is emptied again, so that no addresses remain that nothing keeps up to date.
  if (r != ERROR_SUCCESS && r != ERROR_ALREADY_INITIALIZED) {
    UAutoSync lock(m_pMutex.get(), INFINITE);
    m_interfaceIPMap.clear();
    return r;
  }
  return ERROR_SUCCESS;
}

void CUnicastIPMonitoring::StopIPMonitoring() {
  // The base class stops before the mutex is taken, so a notification being handled meanwhile can
  // still get the mutex and finds the table filled.
  UnicastIPChangeMonitorBase::StopIPMonitoring();
  UAutoSync lock(m_pMutex.get(), INFINITE);
  m_interfaceIPMap.clear();
}

// Handles one notification: takes the current state of the address, updates the table and then
// tells the owner when the state is one it acts on.
void CUnicastIPMonitoring::UnicastIPAddrChangeCbk(const q9net::UnicastAddress* delivered, DWORD notificationType) {
  if (!delivered) {
    Q9LOG_ERROR("CUnicastIPMonitoring::UnicastIPAddrChangeCbk", "Empty Unicast row received");
    return;
  }
  // The current entry of that address; a deleted one stays as delivered.
  q9net::UnicastAddress row = *delivered;
  // The lookup runs before the mutex is taken, so it does not hold up readers. If it fails, the
  // delivered row is copied again, so that nothing a failed lookup may have written is used.
  if (!m_source || m_source->GetAddress(&row) != ERROR_SUCCESS) row = *delivered;
  Q9LOG_DETAIL("CUnicastIPMonitoring::UnicastIPAddrChangeCbk", "Notification received",
               static_cast<unsigned>(notificationType));
  Q9LOG_DETAIL("CUnicastIPMonitoring::UnicastIPAddrChangeCbk", "Ip Address", IpAddressToString(Address(&row)),
               "Ip address Dad State", static_cast<unsigned>(row.dadState));
  UAutoSync lock(m_pMutex.get(), INFINITE);
  // Without this check an add notification arriving before the load or after a stop would create a
  // table of one address that looks like a loaded one.
  if (m_interfaceIPMap.empty()) {
    Q9LOG_ERROR("CUnicastIPMonitoring::UnicastIPAddrChangeCbk", "Interface map is empty");
    return;
  }
  // Despite its name this is the interface index, matching the keys PopulateInterfaceIPMap uses.
  const std::uint64_t luid = row.index;
  switch (notificationType) {
    case q9net::kParameterNotification:
      ChangeIPEntry(&row, luid, row.dadState);
      break;
    case q9net::kAddNotification:
      AddIPEntry(&row, luid, row.dadState);
      break;
    case q9net::kDeleteNotification:
      RemoveIPEntry(&row, luid);
      break;
    default:
      break;
  }
  // Depends on the state alone, not on whether the table changed: a parameter notification for an
  // unknown address in the preferred state still reaches the callback. Other states update the
  // table quietly.
  if (row.dadState == q9net::kDadInvalid || row.dadState == q9net::kDadDeprecated ||
      row.dadState == q9net::kDadPreferred) {
    Q9LOG_DETAIL("CUnicastIPMonitoring::UnicastIPAddrChangeCbk", "IP monitoring event triggered");
    // Called with the mutex held: the owner's callback only signals.
    if (m_pCallback) m_pCallback(m_pContext);
  }
}

// Shared by the add and change paths for an interface not in the table yet; function names the
// caller in the log.
void CUnicastIPMonitoring::AddInterface(const q9net::UnicastAddress* row, std::uint64_t luid, DWORD state,
                                        const char* function) {
  InterfaceAddresses record;
  InsertAddress(record, Address(row), state);
  m_interfaceIPMap.emplace(luid, std::move(record));
  Q9LOG_DETAILF(function, "Interface did not exist. Added with IP %1", IpAddressToString(Address(row)));
}

void CUnicastIPMonitoring::AddIPEntry(const q9net::UnicastAddress* row, std::uint64_t luid, DWORD state) {
  auto it = m_interfaceIPMap.find(luid);
  if (it == m_interfaceIPMap.end()) return AddInterface(row, luid, state, "CUnicastIPMonitoring::AddIPEntry");
  InsertAddress(it->second, Address(row), state);
  Q9LOG_DETAILF("CUnicastIPMonitoring::AddIPEntry", "Added %1 IP address to existing interface",
                IpAddressToString(Address(row)));
}

// An unknown interface is added together with its address, but an unknown address on a known
// interface is only logged and not inserted.
void CUnicastIPMonitoring::ChangeIPEntry(const q9net::UnicastAddress* row, std::uint64_t luid, DWORD state) {
  auto it = m_interfaceIPMap.find(luid);
  if (it == m_interfaceIPMap.end()) return AddInterface(row, luid, state, "CUnicastIPMonitoring::ChangeIPEntry");
  const sockaddr* address = Address(row);
  // Will point at the state inside the map, which stays valid for the write because the
  // notification handler holds the mutex.
  DWORD* stored = nullptr;
  if (address->sa_family == AF_INET) {
    auto found = it->second.ipv4.find(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    if (found == it->second.ipv4.end()) {
      Q9LOG_ERRORF("CUnicastIPMonitoring::ChangeIPEntry", "Could not find the %1 in the Ipv4 table",
                   IpAddressToString(address));
      return;
    }
    stored = &found->second;
  } else if (address->sa_family == AF_INET6) {
    auto found = it->second.ipv6.find(V6Key(address));
    if (found == it->second.ipv6.end()) {
      Q9LOG_ERRORF("CUnicastIPMonitoring::ChangeIPEntry", "Could not find the %1 in the Ipv6 table",
                   IpAddressToString(address));
      return;
    }
    stored = &found->second;
  } else {
    return;
  }
  *stored = state;
  Q9LOG_DETAILF("CUnicastIPMonitoring::ChangeIPEntry", "Changed IPDad state for %1 to %2", IpAddressToString(address),
                static_cast<unsigned>(state));
}

// The interface's record stays even when its last address goes. Removals therefore never empty the
// table, and later notifications are still accepted. Erasing an address that is not there does
// nothing.
void CUnicastIPMonitoring::RemoveIPEntry(const q9net::UnicastAddress* row, std::uint64_t luid) {
  auto it = m_interfaceIPMap.find(luid);
  if (it == m_interfaceIPMap.end()) {
    Q9LOG_WARN("CUnicastIPMonitoring::RemoveIPEntry", "Could not find Interface id",
               static_cast<unsigned long>(luid));
    return;
  }
  const sockaddr* address = Address(row);
  if (address->sa_family == AF_INET) {
    it->second.ipv4.erase(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  } else if (address->sa_family == AF_INET6) {
    it->second.ipv6.erase(V6Key(address));
  }
  Q9LOG_DETAIL("CUnicastIPMonitoring::RemoveIPEntry", "Removed Ip address", IpAddressToString(address));
}

// True only while the monitor runs and the table holds the address in the preferred state.
bool CUnicastIPMonitoring::IsUnicastIPValid(const sockaddr* address) {
  UAutoSync lock(m_pMutex.get(), INFINITE);
  if (!m_bRunning) {
    Q9LOG_ERROR("CUnicastIPMonitoring::IsUnicastIPValid", "IP monitoring is not running.");
    return false;
  }
  if (m_interfaceIPMap.empty()) {
    Q9LOG_ERROR("CUnicastIPMonitoring::IsUnicastIPValid", "IP monitoring table is empty");
    return false;
  }
  // The first interface that holds the address decides.
  for (const auto& [luid, record] : m_interfaceIPMap) {
    // A null address or another family leaves the loop at the first interface and gives false.
    if (!address) break;
    if (address->sa_family == AF_INET) {
      auto found = record.ipv4.find(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
      // Not on this interface, so the next one is tried; an address found in another state ends
      // the search instead. With fe80::1 deprecated on interface 2 and preferred on interface 5
      // the answer is false, because the map runs in ascending index order.
      if (found == record.ipv4.end()) continue;
      if (found->second == q9net::kDadPreferred) return true;
      break;
    }
    if (address->sa_family == AF_INET6) {
      auto found = record.ipv6.find(V6Key(address));
      if (found == record.ipv6.end()) continue;
      if (found->second == q9net::kDadPreferred) return true;
      break;
    }
    break;
  }
  Q9LOG_ERRORF("CUnicastIPMonitoring::IsUnicastIPValid", "%1, %2", IpAddressToString(address),
               " is not a valid IP address");
  return false;
}

// Returns a copy made under the mutex, so the caller can walk it without locking, but it does not
// follow later changes.
std::map<std::uint64_t, CUnicastIPMonitoring::InterfaceAddresses> CUnicastIPMonitoring::Table() {
  UAutoSync lock(m_pMutex.get(), INFINITE);
  return m_interfaceIPMap;
}
