// The client of the credential-manager service "Q9CredMgrSrv", an outside
// service that hands out the user's logon credentials over local RPC.
//
// Interface 4c1f0a7e-93d2-4b65-8e3a-71c6d2b05f18, version 1.0, on the endpoint
// "Q9CredMgrSrv". Procedure 1, RpcQueryCredentials, takes no argument and
// answers three optional W strings (each a byte 0 for none, or 1 and the
// string), the optional logon field, the user name and the protected
// password, then a 32-bit status (0 = success). Procedure 0 (five W strings
// in, a status out) belongs to the service's own callers.
//
// The protected password is the Base64 text of a data-protection blob made
// with a 12-byte entropy that the client and the service share (the machine
// value "CredMgrEntropy" under SOFTWARE\Halbrook\RemoteAccess, a built-in
// value when unset); the blob's content is a UTF-16 text which is the Base64
// form of a block that UCryptedString protected across processes.
#pragma once

#include <array>
#include <memory>

#include "com/ccombstr.h"
#include "m_strings.h"
#include "win/types.h"

namespace q9rpc {
class Binding;
}

constexpr const char* kCredMgrServiceName = "Q9CredMgrSrv";
constexpr const char* kCredMgrEndpoint = "Q9CredMgrSrv";
constexpr const char* kCredMgrInterface = "4c1f0a7e-93d2-4b65-8e3a-71c6d2b05f18";
constexpr std::size_t kCredMgrEntropyBytes = 12;

// The shared entropy of the protected password.
std::array<BYTE, kCredMgrEntropyBytes> GetCredMgrEntropy();

// True when the service manager reports the service running.
bool IsCredMgrServiceRunning();

class UCredMgrService {
 public:
  // A binding to the service that accepts only a service running as root (or
  // as this user); 0, or -1 after a logged failure with no binding left.
  static long RpcConnect(std::unique_ptr<q9rpc::Binding>& binding);
  // The status of RpcQueryCredentials (0 = success), the RPC status of a call
  // that failed, or -1 (service not running, no binding); the outputs are
  // filled only on 0.
  static long QueryCredentials(CString& optional, CString& user, CString& password);
};

class UCredMgrCrypt {
 public:
  // The plain password of a protected password; false (output empty) after a
  // logged failure.
  static bool DecryptString(const CString& text, CString& plain);
};

// Sets the target to the plain password; true when it received it. Plain
// temporaries are wiped.
bool DecryptCredMgrPassword(const CString& text, CComBSTR& target);

// The session's use of the service when the password proxy is on: the
// credentials when the service runs and hands out a user and a password
// (logging "Logon credentials available"), else false with the reason logged
// ("Service not running", "Failed to query credentials from service. Error: %1",
// "Obtained empty username or password"). The password stays protected as the
// service sent it.
bool QueryCredMgrLogon(const char* where, CString& user, CString& protectedPassword, CString& optional);
