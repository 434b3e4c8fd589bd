// The machine's network links and unicast addresses, in the shape the suite
// asks about them: an adapter list (links with their addresses), one address
// row by interface and address, the link of the default route, and address
// change notifications.
//
// A link's index serves as its interface LUID. An address carries a
// duplicate-address-detection state as the suite numbers it (0 invalid,
// 1 tentative, 2 duplicate, 3 deprecated, 4 preferred); a deleted address is
// reported with state 0.
//
// Two sources exist: the kernel's (route netlink) and a fixture read from
// JSON, for tests and for runs against a described machine. The process uses
// the kernel's unless a fixture was set (SetSystemSource).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

namespace q9net {

// Duplicate-address-detection states.
constexpr std::uint32_t kDadInvalid = 0;
constexpr std::uint32_t kDadTentative = 1;
constexpr std::uint32_t kDadDuplicate = 2;
constexpr std::uint32_t kDadDeprecated = 3;
constexpr std::uint32_t kDadPreferred = 4;

// Notification types.
constexpr std::uint32_t kParameterNotification = 0;
constexpr std::uint32_t kAddNotification = 1;
constexpr std::uint32_t kDeleteNotification = 2;
constexpr std::uint32_t kInitialNotification = 3;

struct Link {
  std::uint32_t index = 0;
  std::string name;
  std::string alias;        // the description its owner gave it (IFLA_IFALIAS), may be empty
  std::uint32_t flags = 0;  // the kernel's link flags (IFF_*, IFF_LOWER_UP ...)
  std::uint16_t type = 0;   // the hardware type (ARPHRD_*)
  // Up: administratively up and running (a carrier).
  bool Up() const;
  bool Loopback() const;
};

struct UnicastAddress {
  std::uint32_t index = 0;     // the link's index
  sockaddr_storage address{};  // AF_INET, or AF_INET6 (link-local ones with the link as scope)
  std::uint8_t prefixLength = 0;
  std::uint32_t dadState = kDadPreferred;
};

struct Adapter {
  Link link;
  std::vector<UnicastAddress> addresses;
  // The DNS servers a fixture names for the link; the kernel's source knows none.
  std::vector<sockaddr_storage> dnsServers;
};

// The same interface and the same IP address (ports and scopes not compared).
bool SameAddress(const UnicastAddress& a, const UnicastAddress& b);

class Source {
 public:
  virtual ~Source() = default;

  // Every link, in index order.
  virtual DWORD GetLinks(std::vector<Link>* links) = 0;
  // Every unicast address of every family.
  virtual DWORD GetAddresses(std::vector<UnicastAddress>* addresses) = 0;
  // The links in index order, each with its addresses.
  virtual DWORD GetAdapters(std::vector<Adapter>* adapters);
  // The current row of the address on that interface; ERROR_NOT_FOUND when it is gone.
  virtual DWORD GetAddress(UnicastAddress* row);
  // The link of the default route (IPv4 first, then IPv6); ERROR_NOT_FOUND without one.
  virtual DWORD GetDefaultRouteLink(std::uint32_t* index) = 0;

  // Ends its notifications when destroyed; a notification in progress is
  // finished first (unless the registration is destroyed by its own callback).
  class Registration {
   public:
    virtual ~Registration() = default;
  };
  // Called on a thread of the source, one notification at a time.
  using AddressCallback = std::function<void(const UnicastAddress& row, std::uint32_t type)>;
  // Notifications of address changes of the family (AF_INET, AF_INET6 or
  // AF_UNSPEC for both): added, changed (the state or lifetime) and deleted.
  virtual DWORD NotifyAddressChanges(int family, AddressCallback callback,
                                     std::unique_ptr<Registration>* registration) = 0;
};

// The kernel's links and addresses, through route netlink.
std::shared_ptr<Source> NetlinkSource();

// A described machine. The JSON text holds
//   {"links": [{"index": 2, "name": "eth0", "type": "ether", "up": true,
//               "addresses": [{"address": "10.0.0.5", "prefix": 24, "dad": 4}, ...],
//               "dns": ["10.0.0.2", ...]}, ...],
//    "defaultRoute": 2}
// "type" is "ether", "loopback", "ppp", "none" (a tunnel) or an ARPHRD number;
// "up" defaults to true, "prefix" to the family's full length, "dad" to 4;
// "carrier": false makes a link that is up without running (no carrier).
// Addresses are numeric; a link-local IPv6 address takes its link as scope.
class FixtureSource : public Source {
 public:
  // Null with *error set when the text is not such a description.
  static std::shared_ptr<FixtureSource> FromJson(const std::string& text, std::string* error);
  static std::shared_ptr<FixtureSource> FromFile(const std::string& path, std::string* error);

  DWORD GetLinks(std::vector<Link>* links) override;
  DWORD GetAddresses(std::vector<UnicastAddress>* addresses) override;
  DWORD GetAdapters(std::vector<Adapter>* adapters) override;
  DWORD GetDefaultRouteLink(std::uint32_t* index) override;
  DWORD NotifyAddressChanges(int family, AddressCallback callback,
                             std::unique_ptr<Registration>* registration) override;

  // Applies a change to the described machine (add or change: the row is
  // stored; delete: removed) and notifies the registrations of its family on
  // the calling thread.
  void Deliver(const UnicastAddress& row, std::uint32_t type);
  // Makes every later query answer this error (0: answer again).
  void FailQueries(DWORD error);

  struct State;

 private:
  FixtureSource();
  std::shared_ptr<State> state_;
};

// The source the suite asks: the kernel's, or the one set here (null: the kernel's again).
std::shared_ptr<Source> SystemSource();
void SetSystemSource(std::shared_ptr<Source> source);

}  // namespace q9net
