// Accounts and the identity of processes, in the security-identifier (SID)
// texts the rest of the client speaks.
//
// How accounts of this system map onto SIDs:
//   S-1-5-18                  LocalSystem: root (uid 0), a well-known group
//   <machine SID>-<uid>       an account listed in the machine's own account
//                             file (/etc/passwd): a local account, domain the
//                             computer's name
//   S-1-22-1-<uid>            an account known from elsewhere (a directory
//                             service through the name service), domain "Unix User"
// The machine SID is S-1-5-21 followed by three numbers taken from the
// machine's identity (/etc/machine-id), so it stays the same across starts and
// differs between machines. A "token" is the identity of a process, named by
// its process id (0: this process).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "m_strings.h"
#include "win/types.h"

constexpr int SidTypeUser = 1;
constexpr int SidTypeWellKnownGroup = 5;
constexpr int SidTypeUnknown = 8;

// A SID: its identifier authority and its sub-authorities.
struct USid {
  std::uint64_t authority = 0;
  std::vector<std::uint32_t> subAuthorities;

  // "S-1-<authority>-<sub>..." (at most 15 sub-authorities); false for anything else.
  static bool Parse(const char* text, USid* sid);
  CString ToString() const;
  bool operator==(const USid& other) const = default;
};

// The token summary: logon session "high.low", the user's SID, domain and name.
struct UserTokenInfo {
  CString logonSession;
  CString sid;
  CString domain;
  CString userName;
};

// Owns the machine's account-domain SID; empty until GetLocalMachineSid fills it.
class UMachineSidHolder {
 public:
  const USid* get() const { return m_pSid.get(); }
  void reset(std::unique_ptr<USid> sid = nullptr) { m_pSid = std::move(sid); }

 private:
  std::unique_ptr<USid> m_pSid;
};

// "domain\name" of LocalSystem (the name alone when the domain is empty);
// empty when the lookup fails. Kept after the first success.
CString GetLocalSystemAccountName();
// 0 with the account's domain, name and SID type; -1 with the texts emptied
// and SidTypeUnknown when the SID is not valid or names no account.
int GetAccountNameBySid(const char* sidText, CString& domain, CString& name, int& sidType);
// 0 with the holder filled; -1 with it empty.
int GetLocalMachineSid(UMachineSidHolder& holder);
// 0 with the flag set when the account is a local account of this computer
// (the machine SID followed by one relative identifier); -1 with the flag false on failure.
int IsLocalUserAccount(const char* sidText, bool& isLocal);
// The summary of a process's identity; false (the record unchanged) when the
// process cannot be examined.
bool GetTokenInfo(DWORD processId, UserTokenInfo& info);

namespace q9account {
// The SID of an account by its user id (the mapping above); empty when the account is unknown.
CString SidOfUid(std::uint32_t uid);
}  // namespace q9account
