/*
 * Answers questions about Windows integrity levels and administrator tokens from Linux user and
 * group data. A process is rated by its effective user in /proc, and ClassifyIntegrityLevel maps
 * that rating to one of four levels. The token questions concern the calling process: the
 * effective user is tested for root first, and only then is the account's group membership looked
 * up.
 */
#include "m_uac_helpers.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "m_log.h"
#include "m_paths.h"

namespace {

// The mandatory label a process would carry: root is high, others medium.
bool ReadProcessLabel(DWORD processId, DWORD& rid, DWORD& error) {
  std::ifstream in("/proc/" + std::to_string(processId) + "/status");
  if (!in) {
    // A missing status file means there is no such process, which Windows reports as an invalid
    // parameter.
    error = errno == ENOENT ? ERROR_INVALID_PARAMETER : Win32FromErrno(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    // The line lists the real user before the effective one, so "Uid: 1000 0" is rated high.
    if (!(fields >> real >> effective)) break;
    rid = effective == 0 ? SECURITY_MANDATORY_HIGH_RID : SECURITY_MANDATORY_MEDIUM_RID;
    return true;
  }
  error = ERROR_INVALID_DATA;
  return false;
}

// Whether the real user may become root: a member of an administrators' group.
bool IsAdministratorAccount(bool& known) {
  known = true;
  uid_t uid = ::getuid();
  struct passwd pw {};
  struct passwd* res = nullptr;
  // The name in pw points into this buffer, which must therefore outlive the getgrouplist calls.
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    known = false;
    return false;
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, the call fails and stores the needed number in count, which sizes
  // the second attempt.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      known = false;
      return false;
    }
  }
  // Drops the unused zero entries, which would otherwise look like membership in group 0.
  groups.resize(static_cast<std::size_t>(count));
  for (const char* name : {"sudo", "wheel", "admin"}) {
    struct group gr {};
    struct group* g = nullptr;
    std::vector<char> gbuf(16384);
    if (::getgrnam_r(name, &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g) continue;
    for (gid_t id : groups)
      if (id == g->gr_gid) return true;
  }
  return false;
}

}  // namespace

// Rounds down to the nearest named level, testing from the top: medium plus, 0x2100, becomes
// medium, 0x2000.
DWORD ClassifyIntegrityLevel(DWORD rid) {
  if (rid >= SECURITY_MANDATORY_SYSTEM_RID) return SECURITY_MANDATORY_SYSTEM_RID;
  if (rid >= SECURITY_MANDATORY_HIGH_RID) return SECURITY_MANDATORY_HIGH_RID;
  if (rid >= SECURITY_MANDATORY_MEDIUM_RID) return SECURITY_MANDATORY_MEDIUM_RID;
  return SECURITY_MANDATORY_LOW_RID;
}

// A process that cannot be read is logged and counts as low.
DWORD uGetProcessIntegrityLevel(DWORD processId) {
  DWORD rid = SECURITY_MANDATORY_LOW_RID;
  DWORD error = 0;
  if (!ReadProcessLabel(processId, rid, error)) {
    rid = SECURITY_MANDATORY_LOW_RID;
    Q9LOG_WARN("::uGetProcessIntegrityLevel", "Failed to open process token, error", SGetErrorText(error));
  }
  DWORD level = ClassifyIntegrityLevel(rid);
  const char* text = level == SECURITY_MANDATORY_SYSTEM_RID   ? "Running on System integrity level"
                     : level == SECURITY_MANDATORY_HIGH_RID   ? "Running on high integrity level"
                     : level == SECURITY_MANDATORY_MEDIUM_RID ? "Running on medium integrity level"
                                                              : "Running on low integrity level";
  Q9LOG_DETAIL("uGetProcessIntegrityLevel()", text);
  return level;
}

DWORD GetCurrentProcessIntegrityLevel() { return uGetProcessIntegrityLevel(GetCurrentProcessId()); }

// When the account lookup fails, the user counts as a possible administrator.
bool IsLimitedToken() {
  if (::geteuid() == 0) return false;  // running with the rights: a full token
  bool known = false;
  bool admin = IsAdministratorAccount(known);
  return !known || admin;
}

bool IsStandardUser() {
  if (::geteuid() == 0) return false;  // a member of the administrators
  return !IsLimitedToken();
}
