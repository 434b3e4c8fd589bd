// The helper functions of proxy auto-configuration scripts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "FnMatch.h"
#include "PACParser.h"
#include "m_log.h"

namespace {

// The system's clock and resolver.
class SystemPacEnvironment : public IPacEnvironment {
 public:
  // The reentrant gmtime_r and localtime_r write into the caller's struct, so calls on several
  // threads share no buffer. A failed conversion comes back as false, and the range tests then
  // answer false.
  bool CurrentTime(bool utc, std::tm* out) override {
    std::time_t now = std::time(nullptr);
    return utc ? gmtime_r(&now, out) != nullptr : localtime_r(&now, out) != nullptr;
  }

  // An empty name asks for this machine's own addresses, which is how myIpAddress calls it.
  // Results are appended in network byte order without clearing the vector, so callers pass an
  // empty one.
  bool ResolveName(const std::string& name, std::vector<std::uint32_t>* addresses) override {
    std::string target = name;
    if (target.empty()) {
      // The zero fill together with the size reduced by one keeps the name terminated even if
      // gethostname cuts it off.
      char host[256] = {};
      if (gethostname(host, sizeof host - 1) != 0) return false;
      target = host;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With one socket type fixed, getaddrinfo does not repeat the same address for stream,
    // datagram and raw sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(target.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
        addresses->push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(list);
    return !addresses->empty();
  }
};

SystemPacEnvironment g_systemEnvironment;
// Null selects g_systemEnvironment; see GetPacEnvironment.
std::atomic<IPacEnvironment*> g_environment{nullptr};

// A dotted IPv4 address (four decimal parts), in network byte order.
bool ParseDottedIPv4(const char* text, std::uint32_t* out) {
  in_addr a{};
  // inet_pton accepts only the full four-part form, so a short form such as "10.1" is not an
  // address here and Resolve passes it on as a name.
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

std::string FormatIPv4(std::uint32_t address) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The addresses of a host: a dotted address stands for itself, as with the
// classic resolver; anything else goes to the environment's resolver.
bool Resolve(const char* host, std::vector<std::uint32_t>* addresses) {
  std::uint32_t a = 0;
  if (ParseDottedIPv4(host, &a)) {
    addresses->push_back(a);
    return true;
  }
  // The host must not be null here, because it is converted to a std::string; isResolvable and
  // dnsResolve check that first.
  return GetPacEnvironment().ResolveName(host, addresses);
}

// A whole decimal number, optionally signed and surrounded by blanks.
bool ParseInt(const std::string& text, long* out) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return false;
  // strtol reports overflow only through errno and leaves it alone on success, so an old ERANGE
  // would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  // end == p means that no digit was read, as with "abc" or a lone sign.
  if (end == p || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// Compares without regard to case and returns the position in the table, or -1 for an unknown
// name.
int IndexOfName(const std::string& text, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (strcasecmp(text.c_str(), names[i]) == 0) return i;
  return -1;
}

// The order of both tables carries meaning: positions are compared directly with tm_wday (Sunday
// is 0) and tm_mon (January is 0).
const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

int DayIndex(const std::string& t) { return IndexOfName(t, kDays, 7); }
int MonthIndex(const std::string& t) { return IndexOfName(t, kMonths, 12); }

// The arguments without a final "GMT", and whether it was there.
std::vector<std::string> StripGmt(const std::vector<std::string>& args, bool* gmt) {
  // Only an exact upper-case "GMT" in last place counts. A lone "GMT" leaves an empty list, which
  // timeRange and dateRange both answer with false.
  std::vector<std::string> a = args;
  *gmt = !a.empty() && a.back() == "GMT";
  if (*gmt) a.pop_back();
  return a;
}

bool Now(bool utc, std::tm* now) { return GetPacEnvironment().CurrentTime(utc, now); }

struct FunctionInfo {
  const char* name;
  unsigned minArgs;
};

// The position in this table is the function's id, so the order must agree with the id constants
// that Invoke switches on. The first entry only fills the place below the valid ids; its null name
// must not reach strcmp. minArgs is both the least argument count and, for the text helpers, the
// number of arguments that must be text.
const FunctionInfo kFunctions[] = {
    {nullptr, 0},
    {"alert", 0},
    {"dnsDomainIs", 2},
    {"localHostOrDomainIs", 2},
    {"isResolvable", 1},
    {"isInNet", 3},
    {"dnsResolve", 1},
    {"myIpAddress", 0},
    {"dnsDomainLevels", 1},
    {"shExpMatch", 2},
    {"weekdayRange", 1},
    {"timeRange", 1},
    {"dateRange", 1},
    {"isPlainHostName", 1},
};

// Numbers reach the date and time tests as decimal texts.
std::string AsDateText(const PacValue& v) {
  if (v.kind == PacValue::Kind::Text) return v.text;
  if (v.kind == PacValue::Kind::Number) {
    if (v.number == static_cast<double>(static_cast<long long>(v.number))) return std::to_string(static_cast<long long>(v.number));
    char buf[64];
    // A fraction keeps its point, so 8.5 becomes "8.5", which ParseInt rejects, and the range test
    // answers false.
    std::snprintf(buf, sizeof buf, "%.17g", v.number);
    return buf;
  }
  // Other kinds become an empty text. ParseInt refuses it, while weekdayRange treats an empty
  // second argument as absent.
  return std::string();
}

}  // namespace

// Returns the previous environment so that a caller can put it back; null returns to the system's.
// Ownership is not taken, and GetPacEnvironment hands out a bare reference, so the object must
// outlive every call that may still use it.
IPacEnvironment* SetPacEnvironment(IPacEnvironment* environment) { return g_environment.exchange(environment); }

IPacEnvironment& GetPacEnvironment() {
  IPacEnvironment* e = g_environment.load();
  return e ? *e : g_systemEnvironment;
}

const char* CObjectFrame::NameOf(int id) { return id >= kFirstId && id <= kLastId ? kFunctions[id].name : nullptr; }

// The count does not drop below zero, and a Release at zero deletes as well, so an object without
// any AddRef is destroyed by its first Release.
ULONG CObjectFrame::Release() {
  ULONG n = m_nRefs ? --m_nRefs : 0;
  if (n == 0) delete this;
  return n;
}

// Looks up all names even after a miss: unknown or null ones get -1 and turn the overall result
// into DISP_E_UNKNOWNNAME, while the others still receive their ids. The comparison is
// case-sensitive.
HRESULT CObjectFrame::GetIDsOfNames(const char* const* names, unsigned count, int* ids) {
  if (!names || !ids) return E_INVALIDARG;
  HRESULT hr = S_OK;
  for (unsigned i = 0; i < count; ++i) {
    ids[i] = -1;
    for (int id = kFirstId; id <= kLastId; ++id) {
      if (names[i] && std::strcmp(names[i], kFunctions[id].name) == 0) {
        ids[i] = id;
        break;
      }
    }
    if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// There are two kinds of refusal. A failing HRESULT (wrong flags, bad id, too few arguments) is
// raised by CallHelper as a script error. Arguments of the wrong type return S_OK and leave the
// preset false in the result, so the script carries on.
HRESULT CObjectFrame::Invoke(int id, WORD flags, const std::vector<PacValue>& args, PacValue* result) {
  if (!(flags & DISPATCH_METHOD)) return E_INVALIDARG;
  if (result) *result = PacValue::Bool(false);
  if (id < kFirstId || id > kLastId) return E_FAIL;
  if (args.size() < kFunctions[id].minArgs) return E_INVALIDARG;

  switch (id) {
    case kAlert:
      return S_OK;
    case kMyIpAddress: {
      if (!result) return S_OK;
      std::string address;
      // Without an address the script receives the boolean false, not an empty text.
      if (myIpAddress(&address)) *result = PacValue::Text(address);
      return S_OK;
    }
    // The table demands at least one argument for these three, which makes args.back() valid
    // below.
    case kWeekdayRange:
    case kTimeRange:
    case kDateRange: {
      // The last argument must be a value the tests can read; numbers count,
      // as scripts written for every browser pass them.
      const PacValue& last = args.back();
      if (!result || (last.kind != PacValue::Kind::Text && last.kind != PacValue::Kind::Number)) return S_OK;
      std::vector<std::string> texts;
      texts.reserve(args.size());
      for (const PacValue& v : args) texts.push_back(AsDateText(v));
      bool r = id == kWeekdayRange ? weekdayRange(texts) : id == kTimeRange ? timeRange(texts) : dateRange(texts);
      *result = PacValue::Bool(r);
      return S_OK;
    }
    default:
      break;
  }

  // A surplus argument to dnsResolve gives false without any lookup.
  if (id == kDnsResolve && args.size() > 1) return S_OK;
  // Only the required arguments must be text; extra ones are ignored.
  for (unsigned i = 0; i < kFunctions[id].minArgs; ++i)
    if (args[i].kind != PacValue::Kind::Text) return S_OK;
  if (!result) return S_OK;

  // The functions that take no arguments have returned above, so args[0] exists for every id that
  // gets here.
  const char* a0 = args[0].text.c_str();
  switch (id) {
    case kDnsDomainIs:
      *result = PacValue::Bool(dnsDomainIs(a0, args[1].text.c_str()));
      break;
    case kLocalHostOrDomainIs:
      *result = PacValue::Bool(localHostOrDomainIs(a0, args[1].text.c_str()));
      break;
    case kIsResolvable:
      *result = PacValue::Bool(isResolvable(a0));
      break;
    case kIsInNet:
      *result = PacValue::Bool(isInNet(a0, args[1].text.c_str(), args[2].text.c_str()));
      break;
    case kDnsResolve: {
      std::string address;
      if (dnsResolve(a0, &address)) *result = PacValue::Text(address);
      break;
    }
    case kDnsDomainLevels:
      *result = PacValue::Number(dnsDomainLevels(a0));
      break;
    case kShExpMatch:
      *result = PacValue::Bool(shExpMatch(a0, args[1].text.c_str()));
      break;
    case kIsPlainHostName:
      *result = PacValue::Bool(isPlainHostName(a0));
      break;
    default:
      break;
  }
  return S_OK;
}

bool CObjectFrame::isPlainHostName(const char* host) { return !host || !std::strchr(host, '.'); }

bool CObjectFrame::dnsDomainIs(const char* host, const char* domain) {
  if (!host || !domain || !*domain) return false;
  std::size_t h = std::strlen(host), d = std::strlen(domain);
  return h >= d && std::memcmp(host + h - d, domain, d) == 0;
}

bool CObjectFrame::localHostOrDomainIs(const char* host, const char* hostdom) {
  if (!host || !hostdom) return false;
  if (std::strcmp(host, hostdom) == 0) return true;
  std::size_t h = std::strlen(host);
  return std::strncmp(hostdom, host, h) == 0 && hostdom[h] == '.';
}

bool CObjectFrame::isResolvable(const char* host) {
  if (!host) return false;
  std::vector<std::uint32_t> addresses;
  return Resolve(host, &addresses);
}

bool CObjectFrame::isInNet(const char* host, const char* pattern, const char* mask) {
  if (!host || !pattern || !mask) return false;
  std::uint32_t pat = 0, msk = 0, addr = 0;
  // Pattern and mask are parsed before the host, so a malformed one costs no name lookup.
  if (!ParseDottedIPv4(pattern, &pat) || !ParseDottedIPv4(mask, &msk)) return false;
  if (!ParseDottedIPv4(host, &addr)) {
    std::vector<std::uint32_t> addresses;
    if (!GetPacEnvironment().ResolveName(host, &addresses) || addresses.empty()) return false;
    // Only the first address counts, even if a later one would lie in the network.
    addr = addresses.front();
  }
  // The pattern is compared as given, not masked.
  return pat == (addr & msk);
}

// Reports the first address only and leaves *address untouched on failure.
bool CObjectFrame::dnsResolve(const char* host, std::string* address) {
  std::vector<std::uint32_t> addresses;
  if (host && Resolve(host, &addresses) && !addresses.empty()) {
    *address = FormatIPv4(addresses.front());
    Q9LOG_DETAILF("CObjectFrame::dnsResolve", "PACFile:Resolving hostname \"%1\"... resolved to %2", host,
                  address->c_str());
    return true;
  }
  Q9LOG_DETAILF("CObjectFrame::dnsResolve", "PACFile:Resolving hostname \"%1\"... failed!", host ? host : "");
  return false;
}

bool CObjectFrame::myIpAddress(std::string* address) {
  std::vector<std::uint32_t> addresses;
  if (GetPacEnvironment().ResolveName(std::string(), &addresses) && !addresses.empty()) {
    *address = FormatIPv4(addresses.front());
    Q9LOG_DETAILF("CObjectFrame::myIpAddress", "PACFile:get myIpAddress - %1", address->c_str());
    return true;
  }
  Q9LOG_WARN("CObjectFrame::myIpAddress", "PACFile:Failed to get my ip");
  return false;
}

ULONG CObjectFrame::dnsDomainLevels(const char* host) {
  ULONG n = 0;
  for (const char* p = host; p && *p; ++p)
    if (*p == '.') ++n;
  return n;
}

bool CObjectFrame::shExpMatch(const char* str, const char* shexp) {
  return str && shexp && q9::fnmatch(shexp, str, 0) == 0;
}

bool CObjectFrame::weekdayRange(const std::vector<std::string>& args) {
  const std::string empty;
  const std::string& wd1 = args.size() > 0 ? args[0] : empty;
  const std::string& wd2 = args.size() > 1 ? args[1] : empty;
  const std::string& gmt = args.size() > 2 ? args[2] : empty;
  int d1 = DayIndex(wd1);
  if (d1 < 0) return false;
  // "GMT" may stand in second place after a single day or in third place after a range.
  bool utc = wd2 == "GMT" || gmt == "GMT";
  std::tm now{};
  if (!Now(utc, &now)) return false;
  int w = now.tm_wday;
  if (wd2.empty() || wd2 == "GMT") return w == d1;
  int d2 = DayIndex(wd2);
  if (d2 < 0) return false;
  // Days in order form a plain range. FRI to MON is 5 to 1 and takes the wrapped test instead:
  // Saturday (6) passes as >= 5, Sunday (0) as <= 1, and Wednesday (3) fails both.
  if (d1 <= d2) return d1 <= w && w <= d2;
  return w >= d1 || w <= d2;  // the range wraps over Saturday
}

// timeRange(hour) / (h1, h2) / (h1, m1, h2, m2) / (h1, m1, s1, h2, m2, s2) [, "GMT"].
// Times are compared as wholes: (8, 0, 17, 30) holds from 08:00:00 to 17:30:59.
bool CObjectFrame::timeRange(const std::vector<std::string>& args) {
  bool gmt = false;
  std::vector<std::string> a = StripGmt(args, &gmt);
  std::vector<long> v;
  for (const std::string& t : a) {
    long n = 0;
    if (!ParseInt(t, &n) || n < 0) return false;
    v.push_back(n);
  }
  if (v.empty() || v[0] > 23) return false;
  std::tm now{};
  if (!Now(gmt, &now)) return false;
  long hour = now.tm_hour;
  long second = hour * 3600L + now.tm_min * 60L + now.tm_sec;
  switch (v.size()) {
    case 1:
      return hour == v[0];
    case 2:
      // Only hours are compared, so (9, 17) holds until 17:59:59. There is no wrap over midnight
      // as weekdayRange has over the week.
      return v[0] <= hour && hour <= v[1];
    case 4:
      // The added 59 seconds include the whole closing minute: 17:30 is 63000, and the range ends
      // at 63059.
      return v[0] * 3600 + v[1] * 60 <= second && second <= v[2] * 3600 + v[3] * 60 + 59;
    case 6:
      return v[0] * 3600 + v[1] * 60 + v[2] <= second && second <= v[3] * 3600 + v[4] * 60 + v[5];
    default:
      return false;
  }
}

// dateRange(value) / (d1, d2) / (m1, m2) / (y1, y2) / (d1, m1, d2, m2) /
// (m1, y1, m2, y2) / (d1, m1, y1, d2, m2, y2) [, "GMT"]. Dates are compared as
// wholes, without wrapping.
bool CObjectFrame::dateRange(const std::vector<std::string>& args) {
  enum Kind { Day, Month, Year };
  struct Item {
    Kind kind;
    long value;
  };
  bool gmt = false;
  std::vector<std::string> a = StripGmt(args, &gmt);
  if (a.empty()) return false;
  std::vector<Item> items;
  for (const std::string& t : a) {
    // Month names are tried first and stored zero-based, matching tm_mon.
    int m = MonthIndex(t);
    if (m >= 0) {
      items.push_back({Month, m});
      continue;
    }
    long n = 0;
    if (!ParseInt(t, &n) || n <= 0) return false;
    // The size alone tells days from years: 31 is a day, 32 already a year. Years are taken
    // literally, so 98 means the year 98.
    items.push_back({n <= 31 ? Day : Year, n});
  }
  std::tm now{};
  if (!Now(gmt, &now)) return false;
  const long year = now.tm_year + 1900L, month = now.tm_mon, day = now.tm_mday;

  // Number, kinds and order must all agree, so a month followed by a day fits no form and ends in
  // the final false.
  auto kinds = [&](std::initializer_list<Kind> expected) {
    if (items.size() != expected.size()) return false;
    std::size_t i = 0;
    for (Kind k : expected)
      if (items[i++].kind != k) return false;
    return true;
  };
  auto val = [&](std::size_t i) { return items[i].value; };
  using T3 = std::tuple<long, long, long>;

  if (items.size() == 1) {
    switch (items[0].kind) {
      case Day: return day == val(0);
      case Month: return month == val(0);
      case Year: return year == val(0);
    }
  }
  // Holds for these days in every month, as the month is not looked at.
  if (kinds({Day, Day})) return val(0) <= day && day <= val(1);
  if (kinds({Month, Month})) return val(0) <= month && month <= val(1);
  if (kinds({Year, Year})) return val(0) <= year && year <= val(1);
  // Tuples compare from the left, so the most significant part goes first. For (15, "JUN", 20,
  // "AUG") on 3 July, {0,5,15} <= {0,6,3} <= {0,7,20} holds: the month decides although day 3 is
  // below 15. The year slot is 0 throughout and has no effect.
  if (kinds({Day, Month, Day, Month}))
    return T3{0, val(1), val(0)} <= T3{0, month, day} && T3{0, month, day} <= T3{0, val(3), val(2)};
  // The day slot is 0 on all sides, so the first and last months count in full.
  if (kinds({Month, Year, Month, Year}))
    return T3{val(1), val(0), 0} <= T3{year, month, 0} && T3{year, month, 0} <= T3{val(3), val(2), 0};
  if (kinds({Day, Month, Year, Day, Month, Year}))
    return T3{val(2), val(1), val(0)} <= T3{year, month, day} && T3{year, month, day} <= T3{val(5), val(4), val(3)};
  return false;
}
