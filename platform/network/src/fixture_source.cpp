// A described machine read from JSON.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>

#include "network/network.h"

namespace q9net {

namespace pt = boost::property_tree;

// Keeps a machine described in JSON in memory and answers the network queries from it. FromJson
// reads the text into a tree, Parse checks it and fills the State, and FromFile goes through
// FromJson. The State is shared between the source and its registrations, so a registration may
// outlive the source. Queries take only lock, while Deliver and a registration's end take delivery
// first and lock second; that order must be kept or two threads can block each other. Deliver runs
// the callbacks with lock released, so they may query the source.
struct FixtureSource::State {
  std::mutex lock;  // the tables
  // Held while notifying; recursive, so a callback may cancel its own registration.
  std::recursive_mutex delivery;
  // Kept sorted by link index with no index twice; the queries hand the links out in this order
  // and Deliver inserts by binary search.
  std::vector<Adapter> adapters;
  // 0 stands for no default route, which is free for this because Parse refuses a link index of 0.
  std::uint32_t defaultRoute = 0;
  DWORD failure = ERROR_SUCCESS;
  struct Watch {
    int family;
    AddressCallback callback;
  };
  // A list, because each registration keeps an iterator to its entry, and list iterators stay
  // valid while other entries come and go.
  std::list<Watch> watches;
};

namespace {

// Tries IPv4 first, then IPv6. inet_pton takes numeric text only, so a host name fails here and is
// not looked up; *out is then all zero.
bool ParseAddress(const std::string& text, std::uint32_t index, sockaddr_storage* out) {
  *out = {};
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    std::memcpy(out, &v4, sizeof v4);
    return true;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    // fe80::/10 is tested on its first ten bits: fe80 and febf match, since 0x80 and 0xBF both
    // leave 0x80 under the mask, while fec0 leaves 0xC0 and gets no scope.
    if (v6.sin6_addr.s6_addr[0] == 0xFE && (v6.sin6_addr.s6_addr[1] & 0xC0) == 0x80) v6.sin6_scope_id = index;
    std::memcpy(out, &v6, sizeof v6);
    return true;
  }
  return false;
}

bool ParseType(const std::string& text, std::uint16_t* type) {
  static const std::pair<const char*, std::uint16_t> kNames[] = {
      {"ether", ARPHRD_ETHER}, {"loopback", ARPHRD_LOOPBACK}, {"ppp", ARPHRD_PPP}, {"none", ARPHRD_NONE}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      *type = value;
      return true;
    }
  }
  // At most five digits, so stoul cannot overflow; 65536 still passes here and is refused by the
  // range test.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(text);
  if (v > 0xFFFF) return false;
  *type = static_cast<std::uint16_t>(v);
  return true;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  // Digits only, so a sign, a blank or a decimal point is refused, and ten digits fit stoull.
  // *value is written only on success, which lets callers preset it with their default.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::stoull(text);
  if (v > max) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

// Property trees hold each JSON scalar as text, so 2 and "2" read the same, and so do true and
// "true"; values are therefore checked as strings. The first problem ends the parse with the state
// partly filled, and FromJson then drops the whole source.
bool Parse(const pt::ptree& root, FixtureSource::State& state, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  auto links = root.get_child_optional("links");
  if (!links) return fail("no \"links\" list");
  for (const auto& [key, node] : *links) {
    Adapter a;
    unsigned long index = 0;
    if (!ParseNumber(node.get<std::string>("index", ""), 0x7FFFFFFF, &index) || index == 0)
      return fail("a link without a valid \"index\"");
    a.link.index = static_cast<std::uint32_t>(index);
    a.link.name = node.get<std::string>("name", "");
    if (a.link.name.empty() || a.link.name.size() >= IF_NAMESIZE) return fail("a link without a valid \"name\"");
    a.link.type = ARPHRD_ETHER;
    if (auto t = node.get_optional<std::string>("type"); t && !ParseType(*t, &a.link.type))
      return fail("link " + a.link.name + ": unknown \"type\"");
    std::string up = node.get<std::string>("up", "true");
    if (up != "true" && up != "false") return fail("link " + a.link.name + ": \"up\" is not true or false");
    std::string carrier = node.get<std::string>("carrier", "true");
    if (carrier != "true" && carrier != "false")
      return fail("link " + a.link.name + ": \"carrier\" is not true or false");
    // A link that is down gets neither flag, whatever its carrier says.
    if (up == "true") a.link.flags |= IFF_UP | (carrier == "true" ? IFF_RUNNING : 0);
    if (a.link.type == ARPHRD_LOOPBACK) a.link.flags |= IFF_LOOPBACK;
    if (auto list = node.get_child_optional("addresses")) {
      for (const auto& [k, item] : *list) {
        UnicastAddress u;
        u.index = a.link.index;
        if (!ParseAddress(item.get<std::string>("address", ""), u.index, &u.address))
          return fail("link " + a.link.name + ": an address that is not numeric");
        unsigned long prefix = u.address.ss_family == AF_INET ? 32 : 128;
        // The family's full length is both the default and the upper limit. It is passed by value
        // before the result overwrites it, so 33 fails for an IPv4 address and 24 replaces the 32.
        if (auto p = item.get_optional<std::string>("prefix"); p && !ParseNumber(*p, prefix, &prefix))
          return fail("link " + a.link.name + ": a bad \"prefix\"");
        u.prefixLength = static_cast<std::uint8_t>(prefix);
        unsigned long dad = kDadPreferred;
        if (auto d = item.get_optional<std::string>("dad"); d && !ParseNumber(*d, kDadPreferred, &dad))
          return fail("link " + a.link.name + ": a \"dad\" state outside 0 to 4");
        u.dadState = static_cast<std::uint32_t>(dad);
        a.addresses.push_back(u);
      }
    }
    if (auto list = node.get_child_optional("dns")) {
      for (const auto& [k, item] : *list) {
        sockaddr_storage s;
        if (!ParseAddress(item.get_value<std::string>(), a.link.index, &s))
          return fail("link " + a.link.name + ": a DNS server that is not numeric");
        a.dnsServers.push_back(s);
      }
    }
    for (const auto& other : state.adapters)
      if (other.link.index == a.link.index) return fail("two links with index " + std::to_string(index));
    state.adapters.push_back(std::move(a));
  }
  std::sort(state.adapters.begin(), state.adapters.end(),
            [](const Adapter& x, const Adapter& y) { return x.link.index < y.link.index; });
  unsigned long route = 0;
  if (auto r = root.get_optional<std::string>("defaultRoute"); r && !ParseNumber(*r, 0x7FFFFFFF, &route))
    return fail("a bad \"defaultRoute\"");
  state.defaultRoute = static_cast<std::uint32_t>(route);
  return true;
}

class FixtureRegistration : public Source::Registration {
 public:
  FixtureRegistration(std::shared_ptr<FixtureSource::State> state, std::list<FixtureSource::State::Watch>::iterator it)
      : state_(std::move(state)), it_(it) {}
  // Taking delivery first waits for a Deliver running on another thread to finish. On the
  // delivering thread itself the recursive mutex lets this through, so a callback can end its own
  // registration.
  ~FixtureRegistration() override {
    std::lock_guard<std::recursive_mutex> delivery(state_->delivery);
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->watches.erase(it_);
  }

 private:
  std::shared_ptr<FixtureSource::State> state_;
  std::list<FixtureSource::State::Watch>::iterator it_;
};

}  // namespace

FixtureSource::FixtureSource() : state_(std::make_shared<State>()) {}

std::shared_ptr<FixtureSource> FixtureSource::FromJson(const std::string& text, std::string* error) {
  pt::ptree root;
  try {
    std::istringstream in(text);
    pt::read_json(in, root);
  } catch (const pt::json_parser_error& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  std::shared_ptr<FixtureSource> source(new FixtureSource());
  if (!Parse(root, *source->state_, error)) return nullptr;
  return source;
}

std::shared_ptr<FixtureSource> FixtureSource::FromFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return FromJson(text.str(), error);
}

DWORD FixtureSource::GetLinks(std::vector<Link>* links) {
  std::lock_guard<std::mutex> lock(state_->lock);
  // The failure is tested before the output is touched, here and in the other queries, so a failed
  // query leaves the caller's list as it was.
  if (state_->failure) return state_->failure;
  links->clear();
  for (const auto& a : state_->adapters) links->push_back(a.link);
  return ERROR_SUCCESS;
}

DWORD FixtureSource::GetAddresses(std::vector<UnicastAddress>* addresses) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (state_->failure) return state_->failure;
  addresses->clear();
  for (const auto& a : state_->adapters) addresses->insert(addresses->end(), a.addresses.begin(), a.addresses.end());
  return ERROR_SUCCESS;
}

DWORD FixtureSource::GetAdapters(std::vector<Adapter>* adapters) {
  // One lock over the whole copy, so links and addresses come from the same moment, which GetLinks
  // followed by GetAddresses cannot promise.
  std::lock_guard<std::mutex> lock(state_->lock);
  if (state_->failure) return state_->failure;
  *adapters = state_->adapters;
  return ERROR_SUCCESS;
}

DWORD FixtureSource::GetDefaultRouteLink(std::uint32_t* index) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (state_->failure) return state_->failure;
  if (state_->defaultRoute == 0) return ERROR_NOT_FOUND;
  *index = state_->defaultRoute;
  return ERROR_SUCCESS;
}

DWORD FixtureSource::NotifyAddressChanges(int family, AddressCallback callback,
                                          std::unique_ptr<Registration>* registration) {
  if (!callback || !registration || (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC))
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(state_->lock);
  if (state_->failure) return state_->failure;
  auto it = state_->watches.insert(state_->watches.end(), State::Watch{family, std::move(callback)});
  *registration = std::make_unique<FixtureRegistration>(state_, it);
  return ERROR_SUCCESS;
}

void FixtureSource::Deliver(const UnicastAddress& row, std::uint32_t type) {
  std::lock_guard<std::recursive_mutex> delivery(state_->delivery);
  // Copies, because a callback may end its registration and so erase its Watch, function included,
  // while it runs.
  std::vector<AddressCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    auto adapter = std::find_if(state_->adapters.begin(), state_->adapters.end(),
                                [&](const Adapter& a) { return a.link.index == row.index; });
    // An add and a change are stored alike: the row replaces the matching one or is appended. A
    // link not yet described is made up for it, so index 7 becomes "if7", an Ethernet link that is
    // up and running.
    if (type == kAddNotification || type == kParameterNotification) {
      if (adapter == state_->adapters.end()) {
        Adapter a;
        a.link.index = row.index;
        a.link.name = "if" + std::to_string(row.index);
        a.link.type = ARPHRD_ETHER;
        a.link.flags = IFF_UP | IFF_RUNNING;
        adapter = state_->adapters.insert(
            std::upper_bound(state_->adapters.begin(), state_->adapters.end(), row.index,
                             [](std::uint32_t i, const Adapter& x) { return i < x.link.index; }),
            std::move(a));
      }
      auto& list = adapter->addresses;
      auto it = std::find_if(list.begin(), list.end(), [&](const UnicastAddress& a) { return SameAddress(a, row); });
      if (it == list.end()) list.push_back(row);
      else *it = row;
    } else if (type == kDeleteNotification && adapter != state_->adapters.end()) {
      auto& list = adapter->addresses;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const UnicastAddress& a) { return SameAddress(a, row); }),
                 list.end());
    }
    // Watchers are told even when the tables did not change, as on deleting an unknown address.
    // The row goes out as the caller gave it, its state included.
    for (const auto& w : state_->watches)
      if (w.family == AF_UNSPEC || w.family == row.address.ss_family) callbacks.push_back(w.callback);
  }
  for (const auto& c : callbacks) c(row, type);
}

void FixtureSource::FailQueries(DWORD error) {
  std::lock_guard<std::mutex> lock(state_->lock);
  // This also makes NotifyAddressChanges fail. Deliver does not look at it, so registrations
  // already made still get their calls.
  state_->failure = error;
}

}  // namespace q9net
