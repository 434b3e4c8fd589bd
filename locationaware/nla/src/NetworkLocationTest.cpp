#include "NetworkLocationTest.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "DnsSrv.h"
#include "FnMatch.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "resolver/resolv_conf.h"
#include "resolver/resolver.h"
#include "win/codepage.h"

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string SysClassNetFolder() {
  CString folder = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "SysClassNetFolder", "/sys/class/net");
  return folder.IsEmpty() ? std::string("/sys/class/net") : std::string(folder.GetString());
}

}  // namespace

// ---- the pattern checks ------------------------------------------------------------

// The language of "^[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*(\.[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*)*$",
// read in one pass: a backtracking engine takes exponential time on that
// expression's nested repetitions (a long label followed by a bad character).
bool IsValidDnsSuffix(const char* text) {
  if (!text) return false;
  const std::size_t length = std::strlen(text);
  if (length == 0 || length > 256) return false;
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*';
  };
  std::size_t label = 0;
  char previous = '.';  // the text starts as a label does
  for (std::size_t i = 0; i <= length; ++i) {
    const char c = text[i];
    if (c == '.' || c == 0) {
      if (label > 63 || !word(previous)) return false;  // an empty label, or one ending in "-" or "_"
      label = 0;
    } else {
      ++label;
      if ((c == '-' || c == '_') ? !word(previous) : !word(c)) return false;
    }
    previous = c;
  }
  return true;
}

std::vector<std::string> SplitSuffixList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

int WildcardMatch(const char16_t* pattern, const char16_t* text, int flags) { return q9::wfnmatch(pattern, text, flags); }

// ---- adapters ------------------------------------------------------------------------

std::vector<LocationAdapter> ListLocationAdapters() {
  std::vector<LocationAdapter> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    throw UException(errno, "CDNSSuffixTester() - Error calling GetAdaptersAddresses(): code %d", errno);
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> hold(list, ::freeifaddrs);
  // One entry per link, in the order of the links' indexes.
  std::vector<std::pair<unsigned, ifaddrs*>> links;
  std::set<std::string> seen;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !seen.insert(i->ifa_name).second) continue;
    links.emplace_back(::if_nametoindex(i->ifa_name), i);
  }
  std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string root = SysClassNetFolder();
  for (const auto& [index, entry] : links) {
    (void)index;
    LocationAdapter a;
    a.name = entry->ifa_name;
    const std::string folder = root + "/" + a.name;
    a.ppp = ReadFirstLine(folder + "/type") == std::to_string(ARPHRD_PPP);
    const std::string state = ReadFirstLine(folder + "/operstate");
    a.connected = state == "up" || (state == "unknown" && (entry->ifa_flags & IFF_RUNNING));
    adapters.push_back(std::move(a));
  }
  return adapters;
}

std::string ReadInterfaceRegistryValue(const std::string& adapter, const char16_t* value) {
  std::unique_ptr<q9resolver::Key> interfaces, link;
  if (q9resolver::OpenInterfacesKey(KEY_READ, &interfaces) != ERROR_SUCCESS || !interfaces) return std::string();
  std::u16string name = Utf8ToWide(adapter.c_str());
  if (interfaces->OpenSubKey(name.c_str(), KEY_QUERY_VALUE, &link) != ERROR_SUCCESS || !link) return std::string();
  char16_t buffer[512] = {};
  DWORD type = 0, bytes = sizeof buffer - sizeof(char16_t);
  if (link->QueryValue(value, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS) return std::string();
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
  buffer[511] = 0;
  return WideToUtf8(buffer);
}

// ---- the suffix probe ------------------------------------------------------------------

CDNSSuffixTester::CDNSSuffixTester(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) m_patterns.push_back(Utf8ToWide(p.c_str()));
}

bool CDNSSuffixTester::MatchesConfiguredSuffix(const std::u16string& suffix) const {
  if (suffix.empty()) return false;
  for (const std::u16string& pattern : m_patterns)
    if (WildcardMatch(pattern.c_str(), suffix.c_str(), kWildcardCaseFold) == 0) return true;
  return false;
}

bool CDNSSuffixTester::IsNetworkAvailable() {
  static const char* kWhere = "CDNSSuffixTester::IsNetworkAvailable";
  try {
    Q9LOG_DETAIL(kWhere, "[NLA] Testing DNS suffixes");
    m_matched.clear();
    for (const LocationAdapter& adapter : ListLocationAdapters()) {
      if (adapter.ppp || !adapter.connected) continue;
      std::string suffix = ReadInterfaceRegistryValue(adapter.name, u"Domain");
      if (suffix.empty()) suffix = ReadInterfaceRegistryValue(adapter.name, u"DhcpDomain");
      if (suffix.empty()) continue;
      if (MatchesConfiguredSuffix(Utf8ToWide(suffix.c_str()))) {
        Q9LOG_DETAILF(kWhere, "[NLA] Detected DNS suffix '%1' adapter '%2' with Device ID '%3'", suffix, adapter.name,
                      adapter.name);
        m_matched = suffix;
        return true;
      }
    }
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "CDNSSuffixTester::IsNetworkAvailable() - exception");
  }
  return false;
}

// ---- the domain-controller probe ---------------------------------------------------------

bool CADDCTester::IsNetworkAvailable() {
  if (m_domain.empty()) return false;
  // A failing probe is a domain not found; the test goes on with the next one.
  try {
    return IsDCAvailableDNS();
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("CADDCTester::IsNetworkAvailable", "CADDCTester::IsNetworkAvailable() - exception");
  }
  return false;
}

bool CADDCTester::IsDCAvailableDNS() {
  static const char* kWhere = "CADDCTester::IsDCAvailableDNS";
  const std::string name = "_ldap._tcp.dc._msdcs." + m_domain;
  Q9LOG_DETAILF(kWhere, "[NLA] Testing domain access '%1'", m_domain);
  // The servers of the resolver file the settings name.
  std::string text;
  {
    std::ifstream in(q9resolver::ResolverFilePath());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int srv = 0;
  const unsigned status = QuerySrvRecords(name, q9resolver::ReadResolverConf(text).nameServers, &srv);
  if (status != 0) {
    Q9LOG_DETAILF(kWhere, "[NLA] DNS request failed status: 0x%1", SFormat("%x", status));
    return false;
  }
  if (srv <= 0) return false;
  Q9LOG_DETAIL(kWhere, "[NLA] DNS response OK");
  return true;
}

// ---- the test ----------------------------------------------------------------------------

NetworkLocationResult CNetworkLocationTestImpl::GetResult() const {
  std::lock_guard<std::mutex> hold(m_resultLock);
  return m_result;
}

void CNetworkLocationTestImpl::SetResult(const NetworkLocationResult& result) {
  std::lock_guard<std::mutex> hold(m_resultLock);
  m_result = result;
}

void CNetworkLocationTestImpl::SetFound(int method, const std::string& name) {
  std::lock_guard<std::mutex> hold(m_resultLock);
  m_result.method = method;
  m_result.name = name;
}

NetworkLocation CNetworkLocationTestImpl::TestNetworkLocation() {
  if (m_trafficOption == kTrafficOptionUnread)
    m_trafficOption = GetRegistryAsDWORDA(HKEY_LOCAL_MACHINE, kNLAConfigurationKey, "DisconnectedVPNTrafficOption",
                                          kTrafficOptionUnread);
  if (m_trafficOption == 0) {
    Q9LOG_DETAIL("CNetworkLocationTestImpl::TestNetworkLocation",
                 "[NLA] Disconnected VPN traffic option is to block traffic", "No need to test location");
    return LOCAL_NETWORK_UNKNOWN;
  }
  RefreshSettings();
  return TestDNSSuffixesAndADDC();
}

NetworkLocation CNetworkLocationTestImpl::TestDNSSuffixesAndADDC() {
  static const char* kWhere = "CNetworkLocationTestImpl::TestDNSSuffixesAndADDC";
  Q9LOG_DETAIL(kWhere, "[NLA] Test started");
  bool found = TestDNSSuffixes();
  if (!found) {
    bool vpn = false;
    try {
      vpn = m_isVpnConnected && m_isVpnConnected();
    } catch (...) {
      Q9LOG_CAUGHT(kWhere, "CNetworkLocationTestImpl::TestDNSSuffixesAndADDC - exception");
    }
    if (!vpn) found = TestADDC();
  }
  const char* where = found ? "LOCAL" : "REMOTE";
  Q9LOG_DETAIL(kWhere, "[NLA] Network location:", where);
  Q9LOG_DETAIL(kWhere, "[NLA] Network location changed to", where);
  return found ? LOCAL_NETWORK_AVAILABLE : LOCAL_NETWORK_UNAVAILABLE;
}

bool CNetworkLocationTestImpl::TestDNSSuffixes() {
  static const char* kWhere = "CNetworkLocationTestImpl::TestDNSSuffixes";
  if (m_patterns.empty()) {
    Q9LOG_WARN(kWhere, "No suffixes found");
    return false;
  }
  CDNSSuffixTester tester(m_patterns);
  if (tester.IsNetworkAvailable()) {
    Q9LOG_DETAIL(kWhere, "[NLA] Corporate network detected - matching DNS suffix:", tester.MatchedSuffix());
    SetFound(1, tester.MatchedSuffix());
    return true;
  }
  Q9LOG_DETAIL(kWhere, "[NLA] Matching DNS suffix not found");
  return false;
}

bool CNetworkLocationTestImpl::TestADDC() {
  static const char* kWhere = "CNetworkLocationTestImpl::TestADDC";
  Q9LOG_DETAIL(kWhere, "[NLA] Starting domain controller access test");
  for (const std::string& domain : m_patterns) {
    if (domain.empty() || domain.find('*') != std::string::npos) continue;
    if (StopRequested()) return false;
    Q9LOG_DETAIL(kWhere, "[NLA] Testing domain:", domain);
    CADDCTester tester(domain);
    if (tester.IsNetworkAvailable()) {
      Q9LOG_DETAIL(kWhere, "[NLA] Domain detected", domain);
      SetFound(2, domain);
      return true;
    }
    Q9LOG_DETAIL(kWhere, "[NLA] Domain not detected", domain);
  }
  return false;
}

void CNetworkLocationTestImpl::PrepareSuffixes() {
  CString text = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kNLAConfigurationKey, "DNSSuffixes", "");
  m_patterns.clear();
  if (text.IsEmpty()) {
    Q9LOG_DETAILF("CNetworkLocationTestImpl::PrepareSuffixes", "Failed to get %1 from %2", "DNSSuffixes",
                  kNLAConfigurationKey);
    return;
  }
  // Empty pieces are refused by the check.
  for (const std::string& piece : SplitSuffixList(text.GetString()))
    if (IsValidDnsSuffix(piece.c_str())) m_patterns.push_back(piece);
}
