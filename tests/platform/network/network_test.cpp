// The network layer: the route-netlink reader on hand-made messages, the
// fixture source, and the kernel's source in a namespace of the test's own,
// compared with what iproute2 (`ip -j`) reads from the same kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "netns.h"
#include "network/network.h"
#include "network/rtnetlink.h"

namespace {

using namespace q9net;

// Checks three ways of getting the same adapter data: the netlink reader on bytes from
// MessageBuilder, a FixtureSource described in JSON, and NetlinkSource on a live kernel. ReadAll
// runs bytes through ForEachMessage into links and addresses, for built messages and for a real
// kernel answer alike. Text turns socket addresses into strings, which is how the parts compare
// them. The kernel scenario reports trouble by a nonzero return number, which its test compares
// with 0.
std::string Text(const sockaddr_storage& a) {
  // Zeroed, so an address of neither family comes out as an empty string instead of stray bytes.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

// --- hand-made messages ---------------------------------------------------------

class MessageBuilder {
 public:
  // Remembers where the message starts and writes its header with a length of 0, which End fills
  // in later. Each message must be ended before the next Begin, because that moves start_.
  MessageBuilder& Begin(std::uint16_t type, const void* header, std::size_t size) {
    start_ = bytes_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    Append(&h, sizeof h);
    Append(header, size);
    Pad();
    return *this;
  }
  MessageBuilder& Attr(std::uint16_t type, const void* data, std::size_t size) {
    rtattr a{};
    a.rta_type = type;
    // The length counts the 4-byte attribute header and the data but not the padding: a 7-byte
    // name gives 11, and Pad then adds one byte to reach 12.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    Append(&a, sizeof a);
    Append(data, size);
    Pad();
    return *this;
  }
  MessageBuilder& End() {
    // Counts everything since Begin, padding included. It is copied over the first 4 bytes of the
    // message because nlmsg_len is the first field of nlmsghdr.
    std::uint32_t len = static_cast<std::uint32_t>(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_, &len, 4);
    return *this;
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  void Append(const void* p, std::size_t n) {
    auto* c = static_cast<const unsigned char*>(p);
    bytes_.insert(bytes_.end(), c, c + n);
  }
  // Aligns the size of the whole buffer. That also aligns within the current message, since the
  // earlier ones ended on a multiple of 4 and so this one started on one.
  void Pad() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  std::vector<unsigned char> bytes_;
  std::size_t start_ = 0;
};

struct Read {
  std::vector<Link> links;
  std::vector<UnicastAddress> addresses;
  // What ForEachMessage returned: false when the bytes end inside a message. It says nothing about
  // whether the messages held usable links or addresses.
  bool whole;
};

// Messages that ReadLink or ReadAddress refuses are dropped without a trace, so a test has to
// check the sizes of the vectors as well as whole.
Read ReadAll(const std::vector<unsigned char>& bytes) {
  Read r;
  r.whole = ForEachMessage(bytes.data(), bytes.size(), [&](std::uint16_t type, const void* p, std::size_t n) {
    // Fresh objects for each message, so a field that one message leaves out cannot keep the value
    // of the message before.
    Link l;
    UnicastAddress a;
    if (type == RTM_NEWLINK && ReadLink(p, n, &l)) r.links.push_back(l);
    if (type == RTM_NEWADDR && ReadAddress(p, n, &a)) r.addresses.push_back(a);
    return true;
  });
  return r;
}

TEST(RouteNetlink, ReadsLinksAndAddresses) {
  MessageBuilder b;
  ifinfomsg link{};
  link.ifi_index = 7;
  link.ifi_type = ARPHRD_ETHER;
  link.ifi_flags = IFF_UP | IFF_RUNNING;
  // Size 7 is the six letters and the terminating zero; the name is expected back without the
  // zero.
  b.Begin(RTM_NEWLINK, &link, sizeof link).Attr(IFLA_IFNAME, "dummy7", 7).End();
  ifaddrmsg v4{};
  v4.ifa_family = AF_INET;
  v4.ifa_index = 7;
  v4.ifa_prefixlen = 24;
  unsigned char local[4] = {10, 1, 2, 3}, peer[4] = {10, 1, 2, 254};
  // Point-to-point: the own address is IFA_LOCAL, not IFA_ADDRESS.
  b.Begin(RTM_NEWADDR, &v4, sizeof v4).Attr(IFA_ADDRESS, peer, 4).Attr(IFA_LOCAL, local, 4).End();
  ifaddrmsg v6{};
  v6.ifa_family = AF_INET6;
  v6.ifa_index = 7;
  v6.ifa_prefixlen = 64;
  v6.ifa_flags = 0;  // the 32-bit flags attribute counts over the 8-bit field
  in6_addr ll{};
  inet_pton(AF_INET6, "fe80::1", &ll);
  // Both flags together must read as a duplicate, not as tentative. The value sits in the 32-bit
  // attribute while the header's own field is 0, so a reader that ignored the attribute would
  // answer preferred.
  std::uint32_t flags = IFA_F_TENTATIVE | IFA_F_DADFAILED;
  b.Begin(RTM_NEWADDR, &v6, sizeof v6).Attr(IFA_ADDRESS, &ll, 16).Attr(IFA_FLAGS, &flags, 4).End();

  Read r = ReadAll(b.bytes());
  EXPECT_TRUE(r.whole);
  ASSERT_EQ(r.links.size(), 1u);
  EXPECT_EQ(r.links[0].index, 7u);
  EXPECT_EQ(r.links[0].name, "dummy7");
  EXPECT_TRUE(r.links[0].Up());
  ASSERT_EQ(r.addresses.size(), 2u);
  EXPECT_EQ(Text(r.addresses[0].address), "10.1.2.3");
  EXPECT_EQ(r.addresses[0].prefixLength, 24);
  // No flag in the header and no flags attribute: an address about which nothing special is said
  // counts as preferred.
  EXPECT_EQ(r.addresses[0].dadState, kDadPreferred);
  EXPECT_EQ(Text(r.addresses[1].address), "fe80::1");
  // The scope is taken from ifa_index, 7. A link-local address is ambiguous without the link it
  // belongs to.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(r.addresses[1].address).sin6_scope_id, 7u);
  EXPECT_EQ(r.addresses[1].dadState, kDadDuplicate);
}

TEST(RouteNetlink, StatesFromFlags) {
  // The rows fix the precedence when several flags are set: failed detection wins over tentative,
  // and tentative wins over deprecated. With none of these the state is 4, whether or not the
  // address is permanent.
  struct Case {
    std::uint32_t flags;
    std::uint32_t state;
  } cases[] = {
      {0, 4},
      {IFA_F_PERMANENT, 4},
      {IFA_F_TENTATIVE, 1},
      {IFA_F_TENTATIVE | IFA_F_DADFAILED, 2},
      {IFA_F_DADFAILED, 2},
      {IFA_F_DEPRECATED, 3},
      {IFA_F_DEPRECATED | IFA_F_TENTATIVE, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DadStateFromFlags(c.flags), c.state) << std::hex << c.flags;
}

TEST(RouteNetlink, CutMessagesAndAttributesAreNotRead) {
  MessageBuilder b;
  ifaddrmsg v4{};
  v4.ifa_family = AF_INET;
  unsigned char a[4] = {1, 2, 3, 4};
  b.Begin(RTM_NEWADDR, &v4, sizeof v4).Attr(IFA_LOCAL, a, 4).End();
  // 32 bytes in all: 16 of netlink header, 8 of ifaddrmsg and 8 of one attribute. The loop
  // therefore tries the lengths 0 to 31.
  std::vector<unsigned char> bytes = b.bytes();
  // Every shorter cut: never a read past the end; whole messages only.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Copied into a vector of its own, so a read past n would leave the vector instead of landing
    // on the valid rest of the message.
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    Read r = ReadAll(cut);
    EXPECT_TRUE(r.addresses.empty()) << n;
    // Zero bytes are a complete, empty sequence; with 1 to 31 bytes the only message is cut short.
    EXPECT_EQ(r.whole, n == 0) << n;
  }
  // An attribute that claims more than its message holds ends the reading of attributes.
  std::vector<unsigned char> bad = bytes;
  // Offset 16 + 8 = 24 is the first byte of the attribute's length. On a little-endian machine the
  // 8 there becomes 255, although only 8 bytes of the message are left.
  bad[sizeof(nlmsghdr) + sizeof(ifaddrmsg)] = 0xFF;
  EXPECT_TRUE(ReadAll(bad).addresses.empty());
  // A family other than IPv4 and IPv6 is not an address of this layer.
  v4.ifa_family = AF_PACKET;
  MessageBuilder other;
  other.Begin(RTM_NEWADDR, &v4, sizeof v4).Attr(IFA_LOCAL, a, 4).End();
  EXPECT_TRUE(ReadAll(other.bytes()).addresses.empty());
}

TEST(RouteNetlink, DefaultRouteOfTheMainTable) {
  // The first row is a default route, and each of the others differs from it in one field: a
  // destination prefix of 24, the local table, or no outgoing link. One difference is enough to be
  // refused.
  struct Case {
    unsigned char dstLen;
    unsigned char table;
    std::uint32_t oif;
    bool isDefault;
  } cases[] = {{0, RT_TABLE_MAIN, 3, true}, {24, RT_TABLE_MAIN, 3, false}, {0, RT_TABLE_LOCAL, 3, false},
               {0, RT_TABLE_MAIN, 0, false}};
  for (const auto& c : cases) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = c.dstLen;
    rt.rtm_table = c.table;
    rt.rtm_type = RTN_UNICAST;
    std::uint32_t metric = 5;
    MessageBuilder b;
    b.Begin(RTM_NEWROUTE, &rt, sizeof rt).Attr(RTA_PRIORITY, &metric, 4);
    // An oif of 0 means the attribute is left out altogether, not that it is present with the
    // value 0.
    if (c.oif) b.Attr(RTA_OIF, &c.oif, 4);
    b.End();
    std::uint32_t link = 0, m = 0;
    bool found = false;
    ForEachMessage(b.bytes().data(), b.bytes().size(), [&](std::uint16_t, const void* p, std::size_t n) {
      found = ReadDefaultRoute(p, n, &link, &m);
      return true;
    });
    EXPECT_EQ(found, c.isDefault) << int(c.dstLen) << " " << int(c.table) << " " << c.oif;
    // The outputs are compared only for an accepted route; for the refused rows the test expects
    // nothing of them.
    if (c.isDefault) {
      EXPECT_EQ(link, c.oif);
      EXPECT_EQ(m, 5u);
    }
  }
}

// --- the fixture ------------------------------------------------------------------------

constexpr const char* kFixture = R"({
  "links": [
    {"index": 3, "name": "tun0", "type": "none", "up": false},
    {"index": 1, "name": "lo", "type": "loopback", "addresses": [{"address": "127.0.0.1", "prefix": 8}]},
    {"index": 2, "name": "eth0", "addresses": [{"address": "10.0.0.5", "prefix": 24},
                                                {"address": "fe80::5", "prefix": 64, "dad": 1}],
     "dns": ["10.0.0.2", "fd00::53"]}
  ],
  "defaultRoute": 2
})";

TEST(FixtureSource, DescribesTheMachine) {
  std::string error;
  auto source = FixtureSource::FromJson(kFixture, &error);
  ASSERT_TRUE(source) << error;
  std::vector<Adapter> adapters;
  ASSERT_EQ(source->GetAdapters(&adapters), 0u);
  ASSERT_EQ(adapters.size(), 3u);
  // The description lists the links as 3, 1, 2, but the adapters come back by index, so lo is
  // first and tun0 last.
  EXPECT_EQ(adapters[0].link.name, "lo");
  EXPECT_TRUE(adapters[0].link.Loopback());
  EXPECT_EQ(adapters[1].link.name, "eth0");
  // The description says nothing about eth0 being up, so a link counts as up unless it is marked
  // false, as tun0 is.
  EXPECT_TRUE(adapters[1].link.Up());
  EXPECT_FALSE(adapters[2].link.Up());
  ASSERT_EQ(adapters[1].addresses.size(), 2u);
  EXPECT_EQ(adapters[1].addresses[1].dadState, kDadTentative);
  // As with kernel messages, the link-local address gets its link's index as scope, here 2, though
  // the description does not give one.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(adapters[1].addresses[1].address).sin6_scope_id, 2u);
  ASSERT_EQ(adapters[1].dnsServers.size(), 2u);
  EXPECT_EQ(Text(adapters[1].dnsServers[1]), "fd00::53");
  std::uint32_t route = 0;
  EXPECT_EQ(source->GetDefaultRouteLink(&route), 0u);
  EXPECT_EQ(route, 2u);

  UnicastAddress row = adapters[1].addresses[1];
  // GetAddress finds the row by its other fields and fills in the state. Clearing it first shows
  // that the tentative state was read back and not just left over from the copy.
  row.dadState = 0;
  EXPECT_EQ(source->GetAddress(&row), 0u);
  EXPECT_EQ(row.dadState, kDadTentative);
  // After this call the query returns the given error instead of the adapters, which lets a test
  // exercise a caller's failure path.
  source->FailQueries(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(source->GetAdapters(&adapters), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(FixtureSource, RefusesBadDescriptions) {
  // Refused for values as well as for structure: an index of 0 or one used twice, a name of 19
  // characters where Linux allows 15, an IPv4 prefix of 33, a state of 5 when the highest is 4,
  // and host names where numeric addresses are needed.
  const char* bad[] = {
      "", "[]", "{}", R"({"links": [{"name": "x"}]})", R"({"links": [{"index": 0, "name": "x"}]})",
      R"({"links": [{"index": 1, "name": ""}]})", R"({"links": [{"index": 1, "name": "a_name_far_too_long"}]})",
      R"({"links": [{"index": 1, "name": "x", "type": "radio"}]})", R"({"links": [{"index": 1, "name": "x", "up": "1"}]})",
      R"({"links": [{"index": 1, "name": "x", "addresses": [{"address": "host.example"}]}]})",
      R"({"links": [{"index": 1, "name": "x", "addresses": [{"address": "10.0.0.1", "prefix": 33}]}]})",
      R"({"links": [{"index": 1, "name": "x", "addresses": [{"address": "10.0.0.1", "dad": 5}]}]})",
      R"({"links": [{"index": 1, "name": "x", "dns": ["resolver"]}]})",
      R"({"links": [{"index": 1, "name": "x"}, {"index": 1, "name": "y"}]})",
      R"({"links": [], "defaultRoute": -1})"};
  for (const char* text : bad) {
    std::string error;
    // A refusal has two parts, a null source and a reason in error; a null source alone would
    // leave the user of a fixture guessing.
    EXPECT_FALSE(FixtureSource::FromJson(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(FixtureSource, DeliversChangesToItsRegistrations) {
  auto source = FixtureSource::FromJson(kFixture, nullptr);
  ASSERT_TRUE(source);
  std::vector<std::pair<std::string, std::uint32_t>> v4, all;
  // Declared after the vectors, so the registrations are destroyed first and no callback can
  // outlive the vectors it appends to.
  std::unique_ptr<Source::Registration> r4, rAll;
  ASSERT_EQ(source->NotifyAddressChanges(AF_INET, [&](const UnicastAddress& a, std::uint32_t t) {
    v4.emplace_back(Text(a.address), t);
  }, &r4), 0u);
  // AF_UNSPEC asks for both families, while the registration above gets IPv4 rows only.
  ASSERT_EQ(source->NotifyAddressChanges(AF_UNSPEC, [&](const UnicastAddress& a, std::uint32_t t) {
    all.emplace_back(Text(a.address), t);
    rAll.reset();  // a callback may end its own registration
  }, &rAll), 0u);
  UnicastAddress row;
  row.index = 2;
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::9", &six.sin6_addr);
  std::memcpy(&row.address, &six, sizeof six);
  source->Deliver(row, kAddNotification);
  sockaddr_in four{};
  four.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.5", &four.sin_addr);
  // Cleared before the shorter form goes in: sockaddr_in6 has 28 bytes and sockaddr_in 16, so the
  // end of the IPv6 address would otherwise stay in the row.
  row.address = {};
  std::memcpy(&row.address, &four, sizeof four);
  row.dadState = kDadInvalid;
  source->Deliver(row, kDeleteNotification);
  // The second delivery is absent because this callback ended its registration during the first.
  // The IPv4 list in turn holds only the deletion, as the added row was IPv6.
  EXPECT_EQ(all, (std::vector<std::pair<std::string, std::uint32_t>>{{"fd00::9", 1}}));
  EXPECT_EQ(v4, (std::vector<std::pair<std::string, std::uint32_t>>{{"10.0.0.5", 2}}));
  std::vector<UnicastAddress> addresses;
  // Deliver changes the table as well as calling the callbacks: the added IPv6 address is now
  // listed and the deleted IPv4 one is gone.
  source->GetAddresses(&addresses);
  std::set<std::string> texts;
  for (const auto& a : addresses) texts.insert(Text(a.address));
  EXPECT_EQ(texts, (std::set<std::string>{"127.0.0.1", "fe80::5", "fd00::9"}));
}

// --- the kernel's source, in a namespace ------------------------------------------------------

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return q9test::RunProgram(argv) == 0;
}

// iproute2's reading of the same addresses: "index address/prefix state".
std::set<std::string> IpAddresses() {
  std::string out;
  std::set<std::string> rows;
  if (q9test::RunProgram({"ip", "-j", "addr", "show"}, &out) != 0) return rows;
  boost::property_tree::ptree root;
  std::istringstream in(out);
  boost::property_tree::read_json(in, root);
  // The output is a JSON array, which property_tree stores as children with empty keys; that is
  // why k and k2 are not used.
  for (const auto& [k, link] : root) {
    for (const auto& [k2, a] : link.get_child("addr_info")) {
      std::string family = a.get<std::string>("family");
      if (family != "inet" && family != "inet6") continue;
      // Starts as preferred, and each later check overrides the one before, so the order of these
      // lines gives the same precedence as DadStateFromFlags. The presence of a key is what
      // counts, since iproute2 leaves out flags that are not set.
      int state = 4;
      if (a.get_optional<std::string>("deprecated")) state = 3;
      if (a.get_optional<std::string>("tentative")) state = 1;
      if (a.get_optional<std::string>("dadfailed")) state = 2;
      rows.insert(link.get<std::string>("ifindex") + " " + a.get<std::string>("local") + "/" +
                  a.get<std::string>("prefixlen") + " " + std::to_string(state));
    }
  }
  return rows;
}

std::set<std::string> OurAddresses() {
  std::vector<UnicastAddress> addresses;
  std::set<std::string> rows;
  // A failed read gives a marker row, while a failed ip run gives an empty set. Two failures thus
  // never compare as equal readings.
  if (NetlinkSource()->GetAddresses(&addresses) != 0) return {"failed"};
  for (const auto& a : addresses)
    rows.insert(std::to_string(a.index) + " " + Text(a.address) + "/" + std::to_string(a.prefixLength) + " " +
                std::to_string(a.dadState));
  return rows;
}

// The number returned tells which step failed, and 0 means that all passed; 2 covers both listing
// the links and waiting for the carrier.
int KernelScenario() {
  auto source = NetlinkSource();
  // No duplicate-address detection here, so no state changes while the two readings are compared.
  if (FILE* f = std::fopen("/proc/sys/net/ipv6/conf/default/accept_dad", "w")) {
    // Written to the default settings, which an interface copies when it is created, so this has
    // to come before d0 is added.
    std::fputs("0", f);
    std::fclose(f);
  }
  if (!Ip({"link", "set", "lo", "up"}) || !q9test::AddTestLink("d0")) return 1;
  std::vector<Link> links;
  if (source->GetLinks(&links) != 0) return 2;
  unsigned d0 = 0;
  for (const auto& l : links)
    if (l.name == "d0") d0 = l.index;
  // The carrier comes a moment after the link is set up.
  if (!q9test::WaitUntil([&] {
        source->GetLinks(&links);
        for (const auto& l : links)
          if (l.index == d0) return l.Up();
        return false;
      }, 5000))
    return 2;

  // Many addresses of both families and several states: read as iproute2 reads them.
  for (int i = 1; i <= 60; ++i) {
    // The prefix lengths run through 8 to 31: i = 1 gives 9, i = 23 gives 31 and i = 24 starts
    // again at 8.
    if (!Ip({"addr", "add", "10.20." + std::to_string(i) + ".1/" + std::to_string(8 + i % 24), "dev", "d0"})) return 3;
    std::vector<std::string> six{"-6", "addr", "add", "fd00:" + std::to_string(i) + "::1/" + std::to_string(48 + i),
                                 "dev", "d0", "nodad"};
    // Odd numbers get a preferred lifetime of 0 and so become deprecated but stay valid, which
    // mixes states 3 and 4 among the IPv6 addresses. With nodad none of them is tentative.
    if (i % 2) six.insert(six.end(), {"preferred_lft", "0", "valid_lft", "forever"});
    if (!Ip(six))
      return 4;
  }
  // Makes one IPv4 address deprecated too. The prefix has to be the one it was added with: i = 7
  // gave 8 + 7 = 15.
  Ip({"addr", "change", "10.20.7.1/15", "dev", "d0", "preferred_lft", "0"});
  // Both sides are sets of rows, so the order in which the kernel or iproute2 lists addresses does
  // not matter, but a single differing prefix or state does.
  if (OurAddresses() != IpAddresses()) return 5;

  std::uint32_t route = 0;
  // Adding addresses makes routes to their own networks only, so there is no default route until
  // the next step adds one.
  if (source->GetDefaultRouteLink(&route) != ERROR_NOT_FOUND) return 6;
  if (!Ip({"route", "add", "default", "dev", "d0", "metric", "20"}) || source->GetDefaultRouteLink(&route) != 0 ||
      route != d0)
    return 7;

  // Notifications: add, change, delete, in order, classified by the layer.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::unique_ptr<Source::Registration> reg;
  if (source->NotifyAddressChanges(AF_UNSPEC, [&](const UnicastAddress& a, std::uint32_t type) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(Text(a.address) + " " + std::to_string(type) + " " + std::to_string(a.dadState));
        cv.notify_all();
      }, &reg) != 0)
    return 8;
  Ip({"addr", "add", "10.99.0.1/24", "dev", "d0"});
  Ip({"addr", "change", "10.99.0.1/24", "dev", "d0", "preferred_lft", "0"});
  Ip({"addr", "del", "10.99.0.1/24", "dev", "d0"});
  Ip({"-6", "addr", "add", "fd99::1/64", "dev", "d0", "nodad"});
  // Declared after reg, so on an early return the mutex is unlocked before reg is destroyed and
  // waits for a callback that may need it.
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 4; })) return 9;
  // Each row is the address, the notification type and the state. Type 1 is an addition, 0 a
  // change and 2 a deletion; the change reads as 3 because a preferred lifetime of 0 deprecates
  // the address, and the deleted row carries state 0.
  std::vector<std::string> want{"10.99.0.1 1 4", "10.99.0.1 0 3", "10.99.0.1 2 0", "fd99::1 1 4"};
  if (seen != want) {
    for (const auto& s : seen) std::fprintf(stderr, "seen: %s\n", s.c_str());
    return 10;
  }
  // Must come before the reset: that waits for the watching thread, and a callback blocked on this
  // mutex would never let the thread finish.
  lock.unlock();
  reg.reset();  // waits for the thread; later changes reach nobody
  Ip({"addr", "add", "10.98.0.1/24", "dev", "d0"});
  return 0;
}

TEST(NetlinkSource, ReadsAndWatchesTheKernel) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  EXPECT_EQ(q9test::InNetworkNamespace(KernelScenario), 0);
}

TEST(NetlinkSource, UnknownLinkIsNotFound) {
  std::vector<unsigned char> answer;
  // An index that no link is expected to have; the kernel's refusal has to arrive as
  // ERROR_NOT_FOUND, not as an empty answer with success.
  EXPECT_EQ(RouteRequest(RTM_GETLINK, AF_UNSPEC, false, 0x7FFFFFF0, &answer), ERROR_NOT_FOUND);
  EXPECT_EQ(RouteRequest(RTM_GETLINK, AF_UNSPEC, false, 1, &answer), 0u);  // loopback
  Read r = ReadAll(answer);
  // Exactly one link shows that the request named a single index and did not list all links.
  ASSERT_EQ(r.links.size(), 1u);
  EXPECT_EQ(r.links[0].index, 1u);
}

}  // namespace
