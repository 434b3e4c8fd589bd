// The location test: is this machine on the trusted corporate network? First
// a connected adapter whose DNS suffix matches one of the suffix patterns;
// failing that, and while the client's own virtual network link is down, a
// DNS query for the domain controllers (SRV "_ldap._tcp.dc._msdcs.DOMAIN") of
// each pattern that names a plain domain. Runs on the availability monitor's
// worker; the result is replaced whole under a lock and read as a copy.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NetworkLocation.h"

// The machine settings of the test.
constexpr const char* kNLAConfigurationKey = "SOFTWARE\\Halbrook\\RemoteAccess\\AlwaysConnected\\NLAConfiguration";

// Whether the text may be a suffix pattern: at most 256 characters, labels of
// at most 63, letters, digits and "*" with single "-" or "_" between them.
bool IsValidDnsSuffix(const char* text);
// The text cut at every comma; empty pieces stay, nothing is trimmed.
std::vector<std::string> SplitSuffixList(const std::string& text);
// 0 when the text matches the pattern (shell wildcards, the suite's flags), 1 otherwise.
int WildcardMatch(const char16_t* pattern, const char16_t* text, int flags);
constexpr int kWildcardCaseFold = 16;

class INetworkAvailabilityTest {
 public:
  virtual ~INetworkAvailabilityTest() = default;
  virtual bool IsNetworkAvailable() = 0;
};

// One adapter as the suffix probe sees it.
struct LocationAdapter {
  std::string name;  // the link's name, also its key in the interfaces key
  bool ppp = false;
  bool connected = false;
};
// The links in index order with their kind and state (getifaddrs and the
// sysfs folder of the links, machine value "SysClassNetFolder", default /sys/class/net).
std::vector<LocationAdapter> ListLocationAdapters();
// "Domain", else "DhcpDomain" of the link's interface key; empty when neither.
std::string ReadInterfaceRegistryValue(const std::string& adapter, const char16_t* value);

class CDNSSuffixTester : public INetworkAvailabilityTest {
 public:
  explicit CDNSSuffixTester(const std::vector<std::string>& patterns);
  bool IsNetworkAvailable() override;
  bool MatchesConfiguredSuffix(const std::u16string& suffix) const;
  const std::string& MatchedSuffix() const { return m_matched; }

 private:
  std::vector<std::u16string> m_patterns;
  std::string m_matched;
};

class CADDCTester : public INetworkAvailabilityTest {
 public:
  explicit CADDCTester(const std::string& domain) : m_domain(domain) {}
  bool IsNetworkAvailable() override;
  // The SRV query on the resolver file's servers, IPv4 and IPv6 (1.5 s, one retry).
  bool IsDCAvailableDNS();

 private:
  std::string m_domain;
};

class CNetworkLocationTestImpl : public INetworkLocationTest {
 public:
  static constexpr unsigned kTrafficOptionUnread = 3;

  NetworkLocation TestNetworkLocation() override;
  // The patterns of the machine's DNSSuffixes value.
  void RefreshSettings() override { PrepareSuffixes(); }

  void PrepareSuffixes();
  NetworkLocation TestDNSSuffixesAndADDC();
  bool TestDNSSuffixes();
  bool TestADDC();

  // The patterns the last RefreshSettings gave (on the test's thread).
  const std::vector<std::string>& Patterns() const { return m_patterns; }
  NetworkLocationResult GetResult() const;
  void SetResult(const NetworkLocationResult& result);

  // Whether the client's own virtual network link is up (the domain
  // controller query is then skipped); set by the client.
  std::function<bool()> m_isVpnConnected;

 protected:
  // True when the test's runner is being stopped: the domain probe ends before its next domain.
  virtual bool StopRequested() { return false; }

  std::vector<std::string> m_patterns;
  unsigned m_trafficOption = kTrafficOptionUnread;

 private:
  void SetFound(int method, const std::string& name);
  mutable std::mutex m_resultLock;
  NetworkLocationResult m_result;
};
