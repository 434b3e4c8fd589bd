// A stand-in of the credential-manager service "Q9CredMgrSrv": serves its
// local RPC interface, records each call ("RpcQueryCredentials", or
// "SetCredentials" with its five texts) and answers the scripted status and
// texts.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "m_crypted.h"
#include "m_strings.h"
#include "rpc/rpc.h"

namespace q9test {

class CredMgrServiceStandin {
 public:
  struct Answer {
    std::uint32_t status = 0;
    std::optional<std::u16string> optional, user, password;  // none: a null pointer
  };
  CredMgrServiceStandin();
  ~CredMgrServiceStandin();

  long Start(const std::string& endpoint);
  void Stop();
  void SetAnswer(Answer answer);
  std::vector<std::string> Calls();

  // The password as the service sends it: protected across processes, that
  // text's UTF-16 form sealed with the shared entropy (or the one given),
  // then Base64. Empty when protection failed.
  // The inner protection's option may be changed to show a client that
  // refuses a block protected for one process only.
  static CString ProtectPassword(const CString& plain, const std::vector<BYTE>& entropy = {},
                                 DWORD option = CRYPTPROTECTMEMORY_CROSS_PROCESS);

 private:
  q9rpc::Server server_;
  std::mutex lock_;
  Answer answer_;
  std::vector<std::string> calls_;
};

}  // namespace q9test
