/*
 * Turns user ids into SID texts and SIDs back into account names, reading the account file, the
 * name service, the machine id and /proc. SidOfUid chooses the form of the SID and LookupSid
 * undoes that choice, so the two must change together. The inner helpers report failure by setting
 * the thread's last error and throwing; the public functions that return a status catch this at
 * their boundary and turn it into -1 or false. Apart from the cached LocalSystem name nothing is
 * kept between calls, so the sources are read again each time.
 */
#include "account_helpers.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

constexpr DWORD kErrorInvalidSid = 1337;
constexpr DWORD kErrorNoneMapped = 1332;
constexpr const char* kLocalSystemSid = "S-1-5-18";
constexpr const char* kMachineIdFile = "/etc/machine-id";
constexpr const char* kLocalAccountsFile = "/etc/passwd";

// The account named in the machine's own account file, when it is there.
bool LocalAccount(std::uint32_t uid, std::string* name) {
  FILE* f = std::fopen(kLocalAccountsFile, "re");
  if (!f) return false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  bool ok = false;
  while (fgetpwent_r(f, &pw, buf, sizeof buf, &found) == 0 && found) {
    if (found->pw_uid == uid) {
      // The entry's strings lie in buf, so the name is copied out before the buffer goes away.
      if (name) *name = found->pw_name;
      ok = true;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

// Any account the system knows, through the name service.
bool KnownAccount(std::uint32_t uid, std::string* name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[16384];
  // getpwuid_r also returns 0 when no entry matches; only the null result pointer tells an unknown
  // uid.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  if (name) *name = found->pw_name;
  return true;
}

CString ComputerName() {
  char host[256] = {};
  // The last byte of the zeroed buffer is never offered, so the text stays terminated even when
  // the name is cut short. The domain part goes next: "pc7.lan" becomes "pc7".
  if (::gethostname(host, sizeof host - 1) != 0) return CString();
  if (char* dot = std::strchr(host, '.')) *dot = 0;
  return CString(host);
}

// The machine SID, read afresh; throws with the texts of the policy lookup.
USid ReadMachineSid() {
  const char* kWhere = "GetLocalMachineSid";
  std::ifstream in(kMachineIdFile);
  if (!in.is_open()) {
    SetLastErrorFromErrno();
    Q9_THROW(-1, kWhere, FormatArgs("LsaOpenPolicy() failed, error = %1", SGetLastErrorText()).str());
  }
  std::string id;
  // An empty file also fails getline but sets end-of-file, so it passes here and is rejected by
  // the length check below.
  if (!std::getline(in, id) && !in.eof()) {
    SetLastError(ERROR_INVALID_DATA);
    Q9_THROW(-1, kWhere, FormatArgs("LsaQueryInformationPolicy() failed, error = %1", SGetLastErrorText()).str());
  }
  // Only the first 24 characters must be hexadecimal. When the whole text is, the search gives
  // npos, which is not below 24.
  if (id.size() < 24 || id.find_first_not_of("0123456789abcdefABCDEF") < 24)
    Q9_THROW(-1, kWhere, "Empty account domain policy");
  USid sid;
  sid.authority = 5;
  sid.subAuthorities.push_back(21);
  // Eight hex digits always fit 32 bits, and the check above keeps stoul from throwing. An id
  // beginning "0000000a000000ff00000100" gives S-1-5-21-10-255-256.
  for (int i = 0; i < 3; ++i)
    sid.subAuthorities.push_back(static_cast<std::uint32_t>(std::stoul(id.substr(8 * i, 8), nullptr, 16)));
  return sid;
}

// The account of a SID; throws with the lookup's texts.
void LookupSid(const USid& sid, const char* where, const char* failureText, CString& domain,
               CString& name, int& type) {
  std::string account;
  if (sid.ToString() == kLocalSystemSid) {
    // LocalSystem must always resolve, so a failed name lookup falls back to "root".
    if (!KnownAccount(0, &account)) account = "root";
    domain.Empty();
    name = account.c_str();
    type = SidTypeWellKnownGroup;
    return;
  }
  const auto& subs = sid.subAuthorities;
  // Any account the name service knows is accepted in this form, also one listed locally. SidOfUid
  // relies on that when it cannot read the machine's identity.
  if (sid.authority == 22 && subs.size() == 2 && subs[0] == 1 && KnownAccount(subs[1], &account)) {
    domain = "Unix User";
    name = account.c_str();
    type = SidTypeUser;
    return;
  }
  // Five sub-authorities: 21, the three machine numbers and the uid.
  if (sid.authority == 5 && subs.size() == 5 && subs[0] == 21) {
    USid machine;
    try {
      machine = ReadMachineSid();
    } catch (const UException&) {
      // An empty USid has authority 0 and no sub-authorities, so it cannot equal the prefix; an
      // unreadable identity thus ends as "none mapped" below.
      machine = USid();
    }
    USid prefix = sid;
    prefix.subAuthorities.pop_back();
    if (prefix == machine && LocalAccount(subs.back(), &account)) {
      domain = ComputerName();
      name = account.c_str();
      type = SidTypeUser;
      return;
    }
  }
  // Set just before the text is built, since the failed attempts above may have left another error
  // code.
  SetLastError(kErrorNoneMapped);
  Q9_THROW(-1, where, FormatArgs(failureText, SGetLastErrorText()).str());
}

USid ConvertSid(const char* sidText, const char* where) {
  USid sid;
  if (!USid::Parse(sidText, &sid)) {
    SetLastError(kErrorInvalidSid);
    Q9_THROW(-1, where, FormatArgs("Failed to convert sid for %1 (Error: %2", sidText, SGetLastErrorText()).str());
  }
  return sid;
}

bool ReadProcFile(DWORD processId, const char* name, std::string* content) {
  std::string path = processId ? "/proc/" + std::to_string(processId) + "/" + name : std::string("/proc/self/") + name;
  std::ifstream in(path);
  if (!in.is_open()) {
    SetLastErrorFromErrno();
    return false;
  }
  // Files in /proc report a size of 0, so the content is read to the end of the stream instead of
  // by size.
  std::ostringstream s;
  s << in.rdbuf();
  *content = s.str();
  return true;
}

}  // namespace

bool USid::Parse(const char* text, USid* sid) {
  if (!text || std::strncmp(text, "S-1-", 4) != 0) return false;
  USid out;
  const char* p = text + 4;
  bool first = true;
  for (;;) {
    // strtoull would accept leading spaces and signs, so each part must start with a digit. This
    // also rejects a trailing "-", as in "S-1-5-".
    if (*p < '0' || *p > '9') return false;
    // strtoull never clears errno, so an old value would look like an overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (errno || end == p) return false;
    if (first) {
      // The identifier authority is a 48-bit number, while each sub-authority has 32 bits.
      if (v >= (1ull << 48)) return false;
      out.authority = v;
      first = false;
    } else {
      if (v > 0xFFFFFFFFull || out.subAuthorities.size() == 15) return false;
      out.subAuthorities.push_back(static_cast<std::uint32_t>(v));
    }
    p = end;
    // "S-1-5-18" ends here with authority 5 and the single sub-authority 18. The caller's record
    // is written only after the whole text has passed.
    if (*p == 0) break;
    if (*p != '-') return false;
    ++p;
  }
  if (sid) *sid = out;
  return true;
}

CString USid::ToString() const {
  CString s = SFormat("S-1-%llu", static_cast<unsigned long long>(authority));
  for (std::uint32_t sub : subAuthorities) s += SFormat("-%u", sub);
  return s;
}

namespace q9account {

CString SidOfUid(std::uint32_t uid) {
  // Tested first because root is normally in the account file too and would otherwise get a
  // machine SID ending in 0.
  if (uid == 0) return kLocalSystemSid;
  if (LocalAccount(uid, nullptr)) {
    try {
      USid sid = ReadMachineSid();
      sid.subAuthorities.push_back(uid);
      return sid.ToString();
    } catch (const UException&) {
      // Without the machine's identity the account is named as any other.
    }
  }
  return SFormat("S-1-22-1-%u", uid);
}

}  // namespace q9account

int GetAccountNameBySid(const char* sidText, CString& domain, CString& name, int& sidType) {
  const char* kWhere = "GetAccountNameBySid";
  int code = 0;
  try {
    // A null text becomes an empty one, which Parse rejects, so it takes the ordinary failure
    // path.
    USid sid = ConvertSid(sidText ? sidText : "", kWhere);
    LookupSid(sid, kWhere, "Failed to lookup account sid (Error: %2", domain, name, sidType);
    return 0;
  }
  Q9_CATCH_BOUNDARY(kWhere, "GetAccountNameBySid - EXCEPTION", code)
  (void)code;
  domain.Empty();
  name.Empty();
  sidType = SidTypeUnknown;
  return -1;
}

CString GetLocalSystemAccountName() {
  static std::mutex lock;
  static CString cached;
  std::lock_guard<std::mutex> g(lock);
  // The lock is held through the lookup, so concurrent first callers do it once. A failure is not
  // stored, and the next call tries again.
  if (!cached.IsEmpty()) return cached;
  CString domain, name;
  int type = SidTypeUnknown;
  if (GetAccountNameBySid(kLocalSystemSid, domain, name, type) != 0) return CString();
  if (type != SidTypeUser && type != SidTypeWellKnownGroup)
    Q9LOG_WARNF("GetLocalSystemAccountName", "Unexpected sid type for LocalSystem: %1", type);
  cached = domain.IsEmpty() ? name : domain + "\\" + name;
  return cached;
}

int GetLocalMachineSid(UMachineSidHolder& holder) {
  int code = 0;
  try {
    // The SID is read before reset runs, so a throw leaves the old content in place until the
    // failure path empties the holder.
    holder.reset(std::make_unique<USid>(ReadMachineSid()));
    return 0;
  }
  Q9_CATCH_BOUNDARY("GetLocalMachineSid", "GetLocalMachineSid() - EXCEPTION", code)
  (void)code;
  holder.reset();
  return -1;
}

int IsLocalUserAccount(const char* sidText, bool& isLocal) {
  const char* kWhere = "IsLocalUserAccount";
  isLocal = false;
  int code = 0;
  try {
    if (!sidText) Q9_THROW(-1, kWhere, "Invalid parameter");
    USid account = ConvertSid(sidText, kWhere);
    UMachineSidHolder machine;
    if (GetLocalMachineSid(machine) != 0 || !machine.get())
      Q9_THROW(-1, kWhere, "Failed to obtain local computer's security identifier");
    const USid& m = *machine.get();
    // The machine SID has four sub-authorities, so shorter SIDs such as S-1-5-18 or S-1-22-1-1000
    // give -1, not "not local".
    if (account.subAuthorities.size() <= m.subAuthorities.size())
      Q9_THROW(-1, kWhere, FormatArgs("Unexpected security identifier (%1)", sidText).str());
    // The template: the machine SID and one more relative identifier. A prefix
    // comparison takes every sub-authority but the last.
    USid templ = m;
    // The 0 only fills the last place and is never compared. The account itself is not looked up,
    // so any last number counts as local when the rest matches.
    templ.subAuthorities.push_back(0);
    isLocal = templ.authority == account.authority &&
              templ.subAuthorities.size() == account.subAuthorities.size() &&
              std::equal(templ.subAuthorities.begin(), templ.subAuthorities.end() - 1,
                         account.subAuthorities.begin());
    return 0;
  }
  Q9_CATCH_BOUNDARY(kWhere, "IsLocalUserAccount - EXCEPTION", code)
  (void)code;
  isLocal = false;
  return -1;
}

bool GetTokenInfo(DWORD processId, UserTokenInfo& info) {
  const char* kWhere = "GetTokenInfo";
  int code = 0;
  try {
    std::string status;
    if (!ReadProcFile(processId, "status", &status))
      Q9_THROW(-1, kWhere, FormatArgs("Failed to retrieve token information (%1)", SGetLastErrorText()).str());
    // "Uid:\treal\teffective\tsaved\tfilesystem": the token is the effective identity.
    std::size_t at = status.find("\nUid:");
    unsigned real = 0, effective = 0;
    if (at == std::string::npos || std::sscanf(status.c_str() + at + 5, "%u %u", &real, &effective) != 2) {
      SetLastError(ERROR_INVALID_DATA);
      Q9_THROW(-1, kWhere, FormatArgs("Failed to retrieve token information (%1)", SGetLastErrorText()).str());
    }
    CString sidText = q9account::SidOfUid(effective);
    USid sid;
    if (!USid::Parse(sidText, &sid)) {
      SetLastError(kErrorInvalidSid);
      Q9_THROW(-1, kWhere, FormatArgs("Failed to convert sid to string format (%1)", SGetLastErrorText()).str());
    }
    CString domain, name;
    int type = SidTypeUnknown;
    LookupSid(sid, kWhere, "Failed to lookup account sid (%1)", domain, name, type);
    // A process running as root has the type of a well-known group, so it is logged here and still
    // reported.
    if (type != SidTypeUser) Q9LOG_WARNF(kWhere, "%1, %2", "Unexpected SID type", type);
    // The logon session is the audit session of the process (high part 0).
    std::string session;
    unsigned long low = 0;
    // An unreadable session file is no failure: the low part stays 0.
    if (ReadProcFile(processId, "sessionid", &session)) low = std::strtoul(session.c_str(), nullptr, 10);
    // The record is filled only after every lookup has succeeded, which keeps it unchanged when
    // one of them throws.
    info.logonSession = FormatArgs("%1.%2", 0, static_cast<unsigned>(low)).str();
    info.sid = sidText;
    info.domain = domain;
    info.userName = name;
    return true;
  }
  Q9_CATCH_BOUNDARY(kWhere, "GetTokenInfo - EXCEPTION", code)
  (void)code;
  return false;
}
