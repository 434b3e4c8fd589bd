// The worker's relay account. The worker thread alone takes it, with the raw
// system calls: the C library's setresuid, setresgid and setgroups change
// every thread of the process, and the control interface's threads stay the
// service's own. The saved user id stays 0, so that the worker can return to
// the service's account around a reconfiguration (the relays' sockets and the
// driver's rules are made as the service).
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "DNSRelayProxy.h"
#include "m_exception.h"
#include "m_log.h"

namespace {

constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_NONE_MAPPED = 1332;

long SetGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

DWORD LastError() { return Win32FromErrno(errno); }

}  // namespace

void DNSRelayProxy::SetRelayAccount(const CString& account) {
  std::lock_guard<std::mutex> lock(m_configLock);
  m_relayAccount = account;
  m_account = RelayAccount{};
}

bool DNSRelayProxy::TakesRelayAccount() {
  std::lock_guard<std::mutex> lock(m_configLock);
  return m_relayAccount.has_value();
}

DWORD DNSRelayProxy::ThreadImpersonate() {
  const char* F = "DNSRelayProxy::ThreadImpersonate";
  CString name;
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    if (m_relayAccount) name = *m_relayAccount;
  }
  if (!m_account.found) {
    // The account is looked up once and kept; a failed look-up is tried again next time.
    DWORD error = ERROR_NONE_MAPPED;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    int r = name.IsEmpty() ? 0 : ::getpwnam_r(name.GetString(), &pw, buffer.data(), buffer.size(), &found);
    if (r != 0) error = Win32FromErrno(r);
    if (found && found->pw_uid != 0) {
      int count = 64;
      std::vector<gid_t> groups(static_cast<std::size_t>(count));
      if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count);
      }
      groups.resize(static_cast<std::size_t>(std::max(count, 0)));
      m_account.uid = pw.pw_uid;
      m_account.gid = pw.pw_gid;
      m_account.groups = groups;
      m_account.found = true;
    } else {
      Q9LOG_ERRORF(F, "Failed to create impersonation token (error: %1)", static_cast<unsigned>(error));
    }
  }
  bool ok = false;
  if (m_account.found) {
    // What the thread returns to.
    ::getresuid(&m_own.ruid, &m_own.euid, &m_own.suid);
    ::getresgid(&m_own.rgid, &m_own.egid, &m_own.sgid);
    int n = ::getgroups(0, nullptr);
    m_own.groups.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
    if (n > 0) ::getgroups(n, m_own.groups.data());
    ok = SetGroups(m_account.groups) == 0 &&
         ::syscall(SYS_setresgid, m_account.gid, m_account.gid, static_cast<gid_t>(m_own.sgid)) == 0 &&
         ::syscall(SYS_setresuid, m_account.uid, m_account.uid, static_cast<uid_t>(0)) == 0;
    if (!ok) {
      DWORD error = LastError();
      // Nothing of the account is kept when it could not be taken whole.
      ::syscall(SYS_setresgid, m_own.rgid, m_own.egid, m_own.sgid);
      SetGroups(m_own.groups);
      Q9LOG_ERRORF(F, "User impersonation failed (error: %1)", static_cast<unsigned>(error));
    }
  } else {
    Q9LOG_ERRORF(F, "User impersonation failed (error: %1)", static_cast<unsigned>(ERROR_NO_TOKEN));
  }
  if (ok) Q9LOG_DETAIL(F, "Thread impersonated.");
  return ok ? 1 : 0;
}

DWORD DNSRelayProxy::ThreadRevertToSelf() {
  if (!m_impersonating) return 1;
  const char* F = "DNSRelayProxy::ThreadRevertToSelf";
  bool ok = ::syscall(SYS_setresuid, m_own.ruid, m_own.euid, m_own.suid) == 0 &&
            ::syscall(SYS_setresgid, m_own.rgid, m_own.egid, m_own.sgid) == 0 && SetGroups(m_own.groups) == 0;
  if (ok) Q9LOG_DETAIL(F, "Impersonatation reverted.");
  else Q9LOG_ERRORF(F, "Failed to revert user impersonation (error: %1)", static_cast<unsigned>(LastError()));
  return ok ? 1 : 0;
}

void DNSRelayProxy::ReconfigureAsService() {
  if (m_impersonating) ThreadRevertToSelf();
  ReconfigureRelays();
  if (!m_impersonating) return;
  m_impersonating = ThreadImpersonate();
  if (!m_impersonating) {
    // Never relayed as the service: the relays and their rules go, and the
    // worker ends; DNS traffic goes to its servers unrelayed.
    Q9LOG_ERROR("DNSRelayProxy::DNSRelayProxyThread", "The relay account could not be taken again; the worker ends");
    while (!m_relays.empty()) RemoveRelay(0);
    throw UBreakException();
  }
}
