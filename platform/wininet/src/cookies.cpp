// The per-user cookie store. Persistent cookies are kept in one file (Netscape
// cookie-file lines, mode 0600) that every process of the user shares: each
// request reads it under a shared lock and writes back only what it changed
// under an exclusive lock, so two processes never lose each other's cookies.
// Session cookies live in the process until the browser session ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <strings.h>

#include "internal.h"
#include "win/codepage.h"

namespace q9inet {
namespace {

// Guards the map behind SessionCookies() against other threads of this process. The cookie file
// has its own lock, FileLock, and the two are not held at the same time.
std::mutex g_sessionMu;
// Maps Key(line) to the full cookie line. The map is allocated once and not deleted, so it stays
// usable while static objects are destroyed at exit. Callers hold g_sessionMu for as long as they
// use the reference.
std::map<std::string, std::string>& SessionCookies() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

// Splits at each tab and keeps empty fields, so "a\t\tb" gives three and a trailing tab gives an
// empty last one. That matters for a cookie with an empty value, which must still count seven
// fields. The order is domain, subdomain flag, path, secure flag, expiry, name, value.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t pos = 0;
  while (true) {
    size_t tab = line.find('\t', pos);
    f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  return f;
}

// The mark is a ten-character prefix on the domain field: "#HttpOnly_.example.com" becomes
// ".example.com".
std::string StripHttpOnly(const std::string& d) { return d.rfind("#HttpOnly_", 0) == 0 ? d.substr(10) : d; }

// domain, path and name identify a cookie.
std::string Key(const std::string& line) {
  // The HttpOnly mark is left out of the key, so setting a cookie with the mark replaces the same
  // cookie without it, and the reverse. An empty key means that the line has fewer than seven
  // fields; callers skip such lines.
  auto f = Fields(line);
  if (f.size() < 7) return {};
  return StripHttpOnly(f[0]) + '\t' + f[2] + '\t' + f[5];
}

// Unix seconds; 0 stands for a session cookie, and is also the result for a short line or an
// expiry that is not a number.
long long Expiry(const std::string& line) {
  auto f = Fields(line);
  return f.size() < 7 ? 0 : std::atoll(f[4].c_str());
}

// A cookie whose expiry equals the current second is already expired. Session cookies, with expiry
// 0, do not expire here.
bool Expired(const std::string& line, time_t now) {
  long long e = Expiry(line);
  return e != 0 && e <= now;
}

// The cookie file: the one $Q9_COOKIE_FILE names, else cookies.txt in the
// user's data folder of the suite.
std::string CookieFile() {
  // Both variables count only when they hold an absolute path, so the store does not depend on the
  // current directory of the process.
  if (const char* f = getenv("Q9_COOKIE_FILE"); f && *f == '/') return f;
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x == '/') return std::string(x) + "/q9/cookies.txt";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/q9/cookies.txt";
}

// The folder of the cookie file, which holds its lock too.
std::string Folder() {
  const std::string file = CookieFile();
  const std::size_t slash = file.rfind('/');
  // Each result of CookieFile() contains a slash, so rfind finds one. For a file directly under
  // the root the slash is at 0, and the folder must be "/" and not an empty string.
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Works from the top down: "/a/b" makes "/a", then "/a/b". In the last round find returns npos,
// substr takes the whole path, and the loop ends. A level that already exists is accepted, which
// also covers another process making it first.
bool MakeFolder(const std::string& dir) {
  // Each missing level is made private to the user.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Holds a flock on cookies.lock for the life of the object. The lock is on a file of its own
// because WriteFile replaces the cookie file by rename; a lock on the cookie file would stay with
// the replaced inode and no longer shut out processes that open the new one.
class FileLock {
 public:
  // The folder must exist, since open creates only the file. LOCK_SH and LOCK_EX, as passed here,
  // wait until the lock is free. O_CLOEXEC keeps a program started by exec from inheriting the
  // descriptor and holding the lock on.
  FileLock(const std::string& dir, int op) {
    fd_ = ::open((dir + "/cookies.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, op);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A file that cannot be opened gives an empty list. Call it with the lock held.
std::vector<std::string> ReadFile(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string l;
  while (std::getline(in, l)) {
    // Lines starting with '#' are comments, except those where it begins the HttpOnly mark.
    // Skipped lines are not in the result, so the next rewrite by CookiesStore does not carry them
    // over.
    if (l.empty() || (l[0] == '#' && l.rfind("#HttpOnly_", 0) != 0)) continue;
    if (Key(l).empty()) continue;
    lines.push_back(l);
  }
  return lines;
}

// Writes a temporary file beside the target and renames it over the old one, so the path names
// either the complete old file or the complete new one. On failure the temporary file is removed
// and the old store stays as it was.
bool WriteFile(const std::string& path, const std::vector<std::string>& lines) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = "# Netscape HTTP Cookie File\n";
  for (auto& l : lines) text += l + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data is synced before the rename; otherwise a crash could leave the new name pointing at
  // contents that had not reached the disk. The sync comes first in the expression so that it runs
  // whatever the write returned.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Returns the unexpired lines of the file in file order, then the session lines in key order. The
// result is a copy, so callers work on it without a lock, and it can serve as the "before" list of
// CookiesStore.
std::vector<std::string> CookiesLoad() {
  const std::string dir = Folder(), path = CookieFile();
  std::vector<std::string> out;
  time_t now = time(nullptr);
  // Checked before the lock is taken, because FileLock would create cookies.lock even where there
  // is no store to read. The lock ends with this block, before the session mutex is taken.
  if (access(path.c_str(), F_OK) == 0) {
    FileLock lock(dir, LOCK_SH);
    for (auto& l : ReadFile(path))
      if (!Expired(l, now)) out.push_back(l);
  }
  std::lock_guard<std::mutex> l(g_sessionMu);
  for (auto& [k, line] : SessionCookies()) out.push_back(line);
  return out;
}

// Applies the difference between two lists and not the whole "after" list. A line of "after" that
// is not in "before" word for word is new or changed; a key found only in "before" is removed.
// Cookies in neither list are left alone, so a caller can pass a single line: ({}, {line}) sets it
// and ({line}, {}) deletes it.
void CookiesStore(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::set<std::string> beforeLines(before.begin(), before.end());
  std::set<std::string> afterKeys;
  std::vector<std::string> changed;
  for (auto& l : after) {
    std::string k = Key(l);
    if (k.empty()) continue;
    afterKeys.insert(k);
    if (!beforeLines.count(l)) changed.push_back(l);
  }
  std::vector<std::string> removed;
  for (auto& l : before) {
    std::string k = Key(l);
    if (!k.empty() && !afterKeys.count(k)) removed.push_back(k);
  }
  if (changed.empty() && removed.empty()) return;

  std::vector<std::string> persistent;
  {
    std::lock_guard<std::mutex> l(g_sessionMu);
    auto& s = SessionCookies();
    for (auto& k : removed) s.erase(k);
    for (auto& line : changed) {
      // Erased first in either case, so a session cookie that now has an expiry leaves the map and
      // lives only in the file.
      s.erase(Key(line));
      if (Expiry(line) == 0) s[Key(line)] = line;
      else persistent.push_back(line);
    }
  }
  // A cookie that became a session cookie, or went away, leaves the file too.
  std::set<std::string> dropKeys(removed.begin(), removed.end());
  // The stored versions of changed cookies are dropped too; persistent ones are appended again
  // below with their new line, so the old and new versions do not stand side by side.
  for (auto& line : changed) dropKeys.insert(Key(line));
  const std::string dir = Folder(), path = CookieFile();
  // Only session cookies changed, and there is no file or it holds none of
  // their names: nothing to write (the common case of a reply; a write costs
  // a sync).
  if (persistent.empty() && access(path.c_str(), F_OK) != 0) return;
  // The folder has to be there before FileLock can create its lock file in it.
  if (!MakeFolder(dir)) return;
  FileLock lock(dir, LOCK_EX);
  if (!lock.ok()) return;
  time_t now = time(nullptr);
  // Read again under the exclusive lock, because another process may have written since the caller
  // loaded its "before" list. The lock is held until WriteFile is done.
  const std::vector<std::string> stored = ReadFile(path);
  std::vector<std::string> merged;
  for (auto& l : stored)
    if (!dropKeys.count(Key(l)) && !Expired(l, now)) merged.push_back(l);
  // At this point merged is stored minus some lines, so equal sizes mean that nothing was dropped.
  // A purge of expired lines alone makes the sizes differ and leads to a write.
  if (persistent.empty() && merged.size() == stored.size()) return;
  for (auto& l : persistent)
    if (!Expired(l, now)) merged.push_back(l);
  WriteFile(path, merged);
}

// Empties only the in-memory cookies; the file is not touched.
void CookiesEndSession() {
  std::lock_guard<std::mutex> l(g_sessionMu);
  SessionCookies().clear();
}

namespace {

// The tail argument tells whether subdomains match as well; a leading dot in the field turns it on
// regardless. Letter case is ignored.
bool DomainMatch(const std::string& host, const std::string& domainField, bool tail) {
  std::string d = StripHttpOnly(domainField);
  if (!d.empty() && d[0] == '.') {
    d.erase(0, 1);
    tail = true;
  }
  if (strcasecmp(host.c_str(), d.c_str()) == 0) return true;
  return tail && host.size() > d.size() && host[host.size() - d.size() - 1] == '.' &&
         strcasecmp(host.c_str() + host.size() - d.size(), d.c_str()) == 0;
}

// A prefix counts only at a segment border: "/docs" covers "/docs" and "/docs/a" but not
// "/docsets". A cookie path that ends in a slash, such as "/docs/", already ends at a border.
bool PathMatch(const std::string& reqPath, const std::string& cpath) {
  if (reqPath.compare(0, cpath.size(), cpath) != 0) return false;
  return reqPath.size() == cpath.size() || cpath.back() == '/' || reqPath[cpath.size()] == '/';
}

// The parts of a URL that decide which cookies apply; the path is without query and fragment.
struct Target {
  std::string host, path;
  bool https = false;
};

bool CrackTarget(LPCSTR url, Target& t) {
  URL_COMPONENTSA uc{};
  uc.dwStructSize = sizeof(uc);
  // A null pointer with a nonzero length asks InternetCrackUrlA for a pointer into the URL instead
  // of a copy. Those pointers are not terminated at the end of the part, so they are used with
  // their lengths and copied before the URL goes away.
  uc.dwHostNameLength = 1;
  uc.dwUrlPathLength = 1;
  if (!InternetCrackUrlA(url, 0, 0, &uc)) return false;
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
    SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    return false;
  }
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  // An IPv6 host comes with its brackets; "[::1]" is kept as "::1".
  if (t.host.size() > 2 && t.host[0] == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.path = uc.dwUrlPathLength ? std::string(uc.lpszUrlPath, uc.dwUrlPathLength) : "/";
  t.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  return true;
}

// Trims spaces and tabs only; text made of nothing else becomes empty.
std::string TrimWs(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The fields of every living cookie a request to the target would carry (of
// that name only when one is given; HttpOnly ones only when asked for).
std::vector<std::vector<std::string>> Matching(const Target& t, const std::string& name, bool withHttpOnly) {
  // Calls CookiesLoad each time, so changes by other processes show up. The fields are returned
  // unchanged, with the HttpOnly mark still on the domain.
  std::vector<std::vector<std::string>> found;
  time_t now = time(nullptr);
  for (auto& line : CookiesLoad()) {
    auto f = Fields(line);
    if (f.size() < 7 || Expired(line, now)) continue;
    if (!withHttpOnly && f[0].rfind("#HttpOnly_", 0) == 0) continue;
    // The second field decides whether a domain without a leading dot also covers subdomains.
    if (!DomainMatch(t.host, f[0], f[1] == "TRUE") || !PathMatch(t.path, f[2])) continue;
    if (f[3] == "TRUE" && !t.https) continue;
    if (!name.empty() && f[5] != name) continue;
    found.push_back(std::move(f));
  }
  return found;
}

}  // namespace
}  // namespace q9inet

using namespace q9inet;

namespace {

// allowHttpOnly false: a cookie marked HttpOnly is refused (ERROR_INVALID_OPERATION).
BOOL SetCookie(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPCSTR lpszCookieData, bool allowHttpOnly) {
  Target t;
  if (!lpszUrl || !lpszCookieData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!CrackTarget(lpszUrl, t)) return FALSE;
  std::string data = lpszCookieData;
  std::vector<std::string> parts;
  // The bound is inclusive, so empty data still yields one empty part and parts[0] exists. "a=1;"
  // yields "a=1" and an empty part, which matches no attribute below.
  for (size_t pos = 0; pos <= data.size();) {
    size_t semi = data.find(';', pos);
    parts.push_back(TrimWs(data.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos)));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  std::string name, value;
  // With a name given, the whole first part is the value, even if it contains '='. Otherwise it is
  // split at the first '=', so "a=b=c" is cookie "a" with value "b=c".
  if (lpszCookieName && *lpszCookieName) {
    name = lpszCookieName;
    value = parts[0];
  } else {
    size_t eq = parts[0].find('=');
    if (eq == std::string::npos || eq == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    name = TrimWs(parts[0].substr(0, eq));
    value = TrimWs(parts[0].substr(eq + 1));
  }
  // Tabs separate the fields of a stored line and newlines separate the lines, so either one in a
  // name or value would change how the line is read back.
  if (name.find_first_of("\t\r\n") != std::string::npos || value.find_first_of("\t\r\n") != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string domain = t.host, path;
  bool tail = false, secure = false, httpOnly = false;
  long long expiry = 0;
  bool hasExpiry = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t eq = parts[i].find('=');
    std::string an = TrimWs(parts[i].substr(0, eq)), av = eq == std::string::npos ? "" : TrimWs(parts[i].substr(eq + 1));
    if (strcasecmp(an.c_str(), "expires") == 0) {
      time_t e = curl_getdate(av.c_str(), nullptr);
      // hasExpiry is set only by Max-Age, which therefore wins over Expires in whichever order
      // they come. A date that curl_getdate cannot parse (-1) is ignored. Times at or before the
      // epoch become 1, because 0 would make a session cookie.
      if (e != -1 && !hasExpiry) expiry = e <= 0 ? 1 : e;
    } else if (strcasecmp(an.c_str(), "max-age") == 0) {
      // Zero, a negative number or text without a number gives 1, a time long past, which turns
      // the call into a deletion.
      long long s = std::atoll(av.c_str());
      expiry = s <= 0 ? 1 : time(nullptr) + s;
      hasExpiry = true;
    } else if (strcasecmp(an.c_str(), "domain") == 0 && !av.empty()) {
      if (av[0] == '.') av.erase(0, 1);
      // A cookie may only be set for the URL's own host or a domain above it.
      if (!DomainMatch(t.host, av, true)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      domain = "." + av;
      tail = true;
    } else if (strcasecmp(an.c_str(), "path") == 0 && !av.empty() && av[0] == '/') {
      path = av;
    } else if (strcasecmp(an.c_str(), "secure") == 0) {
      secure = true;
    } else if (strcasecmp(an.c_str(), "httponly") == 0) {
      httpOnly = true;
    }
  }
  if (httpOnly && !allowHttpOnly) {
    SetLastError(ERROR_INTERNET_INVALID_OPERATION);
    return FALSE;
  }
  if (path.empty()) {
    size_t slash = t.path.rfind('/');
    // The default path is the folder of the URL path: "/docs/a.html" gives "/docs", and "/a" gives
    // "/".
    path = slash == 0 || slash == std::string::npos ? "/" : t.path.substr(0, slash);
  }
  std::string line = (httpOnly ? "#HttpOnly_" : "") + domain + "\t" + (tail ? "TRUE" : "FALSE") + "\t" + path +
                     "\t" + (secure ? "TRUE" : "FALSE") + "\t" + std::to_string(expiry) + "\t" + name + "\t" + value;
  // For a deletion only the key of the line matters, so domain, path and name must equal those of
  // the stored cookie; its value does not.
  if (expiry != 0 && expiry <= time(nullptr))
    CookiesStore({line}, {});  // an expiry in the past deletes the cookie
  else
    CookiesStore({}, {line});
  SetLastError(0);
  return TRUE;
}

// withHttpOnly false: the cookies marked HttpOnly are left out.
BOOL GetCookie(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPSTR lpszCookieData, DWORD* lpdwSize, bool withHttpOnly) {
  Target t;
  if (!lpszUrl || !lpdwSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!CrackTarget(lpszUrl, t)) return FALSE;
  std::string out;
  // A null name is passed on as an empty one, which selects cookies of every name.
  for (const auto& f : Matching(t, lpszCookieName ? lpszCookieName : "", withHttpOnly)) {
    if (!out.empty()) out += "; ";
    out += f[5] + "=" + f[6];
  }
  if (out.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  if (!lpszCookieData) {
    *lpdwSize = static_cast<DWORD>(out.size() + 1);
    SetLastError(0);
    return TRUE;
  }
  // Sizes asked for include the terminator, while the size reported on success does not: "a=1;
  // b=2" needs 9 and then reports 8.
  if (*lpdwSize < out.size() + 1) {
    *lpdwSize = static_cast<DWORD>(out.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpszCookieData, out.c_str(), out.size() + 1);
  *lpdwSize = static_cast<DWORD>(out.size());
  SetLastError(0);
  return TRUE;
}

}  // namespace

// This plain form accepts the HttpOnly attribute without a flag; the Ex form below needs
// INTERNET_COOKIE_HTTPONLY for it.
BOOL InternetSetCookieA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPCSTR lpszCookieData) {
  return SetCookie(lpszUrl, lpszCookieName, lpszCookieData, true);
}

BOOL InternetGetCookieA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPSTR lpszCookieData, DWORD* lpdwSize) {
  return GetCookie(lpszUrl, lpszCookieName, lpszCookieData, lpdwSize, true);
}

BOOL InternetSetCookieExA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPCSTR lpszCookieData, DWORD dwFlags, DWORD_PTR) {
  return SetCookie(lpszUrl, lpszCookieName, lpszCookieData, (dwFlags & INTERNET_COOKIE_HTTPONLY) != 0);
}

BOOL InternetGetCookieExA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPSTR lpszCookieData, DWORD* lpdwSize,
                          DWORD dwFlags, LPVOID) {
  return GetCookie(lpszUrl, lpszCookieName, lpszCookieData, lpdwSize, (dwFlags & INTERNET_COOKIE_HTTPONLY) != 0);
}

// ---- cookies as records ----------------------------------------------------------------

namespace {

// Seconds between the file-time epoch (1601) and the Unix epoch.
constexpr unsigned long long kEpochGap = 11644473600ull;

FILETIME ToFileTime(long long unixSeconds) {
  // A FILETIME counts 100-nanosecond steps, ten million to the second, split into two 32-bit
  // halves. Unix time 1 becomes 116444736010000000.
  unsigned long long t = (static_cast<unsigned long long>(unixSeconds) + kEpochGap) * 10000000ull;
  return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

// Whole seconds, rounded up so that a cookie never outlives its expiry by a
// fraction; a time before 1970 is in the past (1).
long long FromFileTime(const FILETIME& ft) {
  unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Adding one step less than a second before dividing rounds up: 116444736010000001 steps become
  // Unix time 2. A result of exactly 0 is also turned into 1, since 0 would mean a session cookie.
  unsigned long long seconds = (t + 9999999ull) / 10000000ull;
  return seconds <= kEpochGap ? 1 : static_cast<long long>(seconds - kEpochGap);
}

// The caller owns the array, terminator included; InternetFreeCookies releases it with delete[].
LPWSTR CopyText(const std::string& utf8) {
  std::u16string w = Utf8ToWide(utf8.c_str());
  auto* out = new char16_t[w.size() + 1];
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  return out;
}

std::string Utf8(LPCWSTR text) { return text ? WideToUtf8(text) : std::string(); }

}  // namespace

// Returns the error code itself, unlike the BOOL functions above. No match is a success with a
// null array and count 0. Otherwise the caller passes the array and its count to
// InternetFreeCookies.
DWORD InternetGetCookieEx2(LPCWSTR pcwszUrl, LPCWSTR pcwszCookieName, DWORD dwFlags, INTERNET_COOKIE2** ppCookies,
                           DWORD* pdwCookieCount) {
  if (!pcwszUrl || !ppCookies || !pdwCookieCount) return ERROR_INVALID_PARAMETER;
  *ppCookies = nullptr;
  *pdwCookieCount = 0;
  std::string url = Utf8(pcwszUrl), name = Utf8(pcwszCookieName);
  Target t;
  if (!CrackTarget(url.c_str(), t)) return GetLastError() ? GetLastError() : ERROR_INTERNET_INVALID_URL;
  std::vector<std::vector<std::string>> found = Matching(t, name, (dwFlags & INTERNET_COOKIE_NON_SCRIPT) != 0);
  if (found.empty()) return 0;
  // The trailing parentheses zero the records, so ftExpires stays zero for a session cookie.
  auto* cookies = new INTERNET_COOKIE2[found.size()]();
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& f = found[i];
    INTERNET_COOKIE2& c = cookies[i];
    bool httpOnly = f[0].rfind("#HttpOnly_", 0) == 0;
    long long expiry = std::atoll(f[4].c_str());
    c.pwszName = CopyText(f[5]);
    c.pwszValue = CopyText(f[6]);
    c.pwszDomain = CopyText(StripHttpOnly(f[0]));
    c.pwszPath = CopyText(f[2]);
    c.dwFlags = (f[3] == "TRUE" ? INTERNET_COOKIE_IS_SECURE : 0) | (expiry == 0 ? INTERNET_COOKIE_IS_SESSION : 0) |
                (httpOnly ? INTERNET_COOKIE_HTTPONLY : 0) | (f[1] == "TRUE" ? 0 : INTERNET_COOKIE_HOST_ONLY);
    c.fExpiresSet = expiry != 0;
    if (expiry != 0) c.ftExpires = ToFileTime(expiry);
  }
  *ppCookies = cookies;
  *pdwCookieCount = static_cast<DWORD>(found.size());
  return 0;
}

DWORD InternetSetCookieEx2(LPCWSTR pcwszUrl, const INTERNET_COOKIE2* pCookie, LPCWSTR, DWORD dwFlags,
                           DWORD* pdwCookieState) {
  if (pdwCookieState) *pdwCookieState = 0;
  if (!pcwszUrl || !pCookie || !pCookie->pwszName || !*pCookie->pwszName) return ERROR_INVALID_PARAMETER;
  std::string url = Utf8(pcwszUrl);
  Target t;
  if (!CrackTarget(url.c_str(), t)) return GetLastError() ? GetLastError() : ERROR_INTERNET_INVALID_URL;
  // "https://.example.com" names the domain's own cookies.
  if (!t.host.empty() && t.host[0] == '.') t.host.erase(0, 1);
  std::string name = Utf8(pCookie->pwszName), value = Utf8(pCookie->pwszValue);
  std::string domain = Utf8(pCookie->pwszDomain), path = Utf8(pCookie->pwszPath);
  const std::string kForbidden("\t\r\n", 3);
  // These texts become fields of one tab-separated line, so separators and embedded zero
  // characters are refused in all four.
  for (const std::string* text : {&name, &value, &domain, &path})
    if (text->find_first_of(kForbidden) != std::string::npos || text->find('\0') != std::string::npos)
      return ERROR_INVALID_PARAMETER;
  if (name.find_first_of("=; ") != std::string::npos || value.find(';') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  const bool httpOnly = (pCookie->dwFlags & INTERNET_COOKIE_HTTPONLY) != 0;
  if (httpOnly && !(dwFlags & INTERNET_COOKIE_NON_SCRIPT)) return ERROR_INTERNET_INVALID_OPERATION;
  bool tail = false;
  if (domain.empty()) {
    domain = t.host;
  } else {
    if (domain[0] == '.') {
      domain.erase(0, 1);
      // Only a leading dot without the host-only flag opens the cookie to subdomains. A domain
      // given without a dot is stored with FALSE and matches that exact host.
      tail = !(pCookie->dwFlags & INTERNET_COOKIE_HOST_ONLY);
    }
    // A cookie may only be set for the URL's own host or a domain above it.
    if (domain.empty() || !DomainMatch(t.host, domain, true)) return ERROR_INVALID_PARAMETER;
    if (tail) domain = "." + domain;
  }
  // The default here is "/", not the folder of the URL path as in SetCookie.
  if (path.empty() || path[0] != '/') path = "/";
  long long expiry = pCookie->fExpiresSet ? FromFileTime(pCookie->ftExpires) : 0;
  const bool secure = (pCookie->dwFlags & INTERNET_COOKIE_IS_SECURE) != 0;
  std::string line = (httpOnly ? "#HttpOnly_" : "") + domain + "\t" + (tail ? "TRUE" : "FALSE") + "\t" + path + "\t" +
                     (secure ? "TRUE" : "FALSE") + "\t" + std::to_string(expiry) + "\t" + name + "\t" + value;
  // The state stays 0 for a deletion and becomes 1 only when a cookie was handed to the store,
  // though both return 0.
  if (expiry != 0 && expiry <= time(nullptr)) {
    CookiesStore({line}, {});  // an expiry in the past deletes the cookie
    return 0;
  }
  CookiesStore({}, {line});
  if (pdwCookieState) *pdwCookieState = 1;
  return 0;
}

// Takes an array from InternetGetCookieEx2 with the count it reported; the four texts of each
// record go first, since their pointers live in the array.
void InternetFreeCookies(INTERNET_COOKIE2* pCookies, DWORD dwCookieCount) {
  if (!pCookies) return;
  for (DWORD i = 0; i < dwCookieCount; ++i) {
    delete[] pCookies[i].pwszName;
    delete[] pCookies[i].pwszValue;
    delete[] pCookies[i].pwszDomain;
    delete[] pCookies[i].pwszPath;
  }
  delete[] pCookies;
}
