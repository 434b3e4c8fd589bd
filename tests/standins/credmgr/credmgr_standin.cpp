/*
 * Plays the credential service over RPC for tests. The constructor registers two procedures on one
 * interface, Start and Stop control listening, and handlers log to calls_ and read answer_ while a
 * test reads or replaces them, so lock_ guards both. ProtectPassword is independent of the server
 * and builds a sealed password text.
 */
#include "credmgr_standin.h"

#include <cstring>

#include "CredMgrClient.h"
#include "crypt/dpapi.h"
#include "m_crypted.h"
#include "m_digest.h"
#include "win/codepage.h"

namespace q9test {

CredMgrServiceStandin::CredMgrServiceStandin() {
  q9rpc::Interface iface;
  q9rpc::InterfaceId::Parse(kCredMgrInterface, 1, 0, &iface.id);
  iface.procedures.push_back({q9rpc::ContextUse::kNone, [this](q9rpc::Call& c) {
                                std::string line = "SetCredentials";
                                // The line is built locally and logged only after all five strings
                                // parse and nothing is left over, so a malformed request leaves no
                                // record.
                                for (int i = 0; i < 5; ++i) {
                                  std::u16string s;
                                  if (!c.in().WString(&s)) return q9rpc::RPC_X_BAD_STUB_DATA;
                                  line += " " + WideToUtf8(s.c_str());
                                }
                                if (!c.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
                                std::lock_guard<std::mutex> lock(lock_);
                                calls_.push_back(line);
                                c.out().U32(0);
                                return q9rpc::RPC_S_OK;
                              }});
  iface.procedures.push_back({q9rpc::ContextUse::kNone, [this](q9rpc::Call& c) {
                                if (!c.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
                                std::lock_guard<std::mutex> lock(lock_);
                                calls_.push_back("RpcQueryCredentials");
                                // Each text is preceded by a flag byte. With only user set, the
                                // reply is 0, 1, the user text, 0, then the status; a present but
                                // empty text still gets flag 1.
                                for (const auto* t : {&answer_.optional, &answer_.user, &answer_.password}) {
                                  c.out().U8(t->has_value() ? 1 : 0);
                                  if (t->has_value()) c.out().WString(**t);
                                }
                                c.out().U32(answer_.status);
                                return q9rpc::RPC_S_OK;
                              }});
  server_.Register(std::move(iface));
}

// The handlers use lock_ and the data through this, and server_, declared first, is destroyed
// last, so serving must stop before the members go.
CredMgrServiceStandin::~CredMgrServiceStandin() { Stop(); }

long CredMgrServiceStandin::Start(const std::string& endpoint) { return server_.Listen(endpoint); }

void CredMgrServiceStandin::Stop() {
  if (server_.Listening()) server_.Stop();
}

void CredMgrServiceStandin::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_ = std::move(answer);
}

std::vector<std::string> CredMgrServiceStandin::Calls() {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

CString CredMgrServiceStandin::ProtectPassword(const CString& plain, const std::vector<BYTE>& entropy, DWORD option) {
  CString block = plain;
  DWORD previous = q9protect::SetMemoryProtectionOption(option);
  int ok = UCryptedString::EncryptString(block);
  // Restored before the result is checked, so a failed encryption doesn't leave the changed option
  // behind.
  q9protect::SetMemoryProtectionOption(previous);
  if (!ok) return CString();
  std::u16string inner = Utf8ToWide(block.GetString());
  std::vector<BYTE> sealed;
  auto shared = GetCredMgrEntropy();
  // Empty entropy selects the shared one, so a caller can't request sealing without any.
  const BYTE* e = entropy.empty() ? shared.data() : entropy.data();
  std::size_t n = entropy.empty() ? shared.size() : entropy.size();
  // The size is in bytes without a terminator: 10 UTF-16 units give 20.
  if (!q9crypt::CryptProtectData(reinterpret_cast<const BYTE*>(inner.data()), inner.size() * 2, u"", e, n, 0, sealed))
    return CString();
  CString text;
  Base64Encode(sealed.data(), static_cast<int>(sealed.size()), text);
  return text;
}

}  // namespace q9test
