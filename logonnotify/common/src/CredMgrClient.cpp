#include "CredMgrClient.h"

#include <cstring>
#include <string>
#include <vector>

#include "DRClient.h"
#include "crypt/dpapi.h"
#include "m_crypted.h"
#include "m_digest.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "registry/registry.h"
#include "rpc/rpc.h"
#include "scm/scm.h"
#include "win/codepage.h"

namespace {

// The entropy the service uses unless the machine names another.
constexpr std::array<BYTE, kCredMgrEntropyBytes> kBuiltInEntropy = {0x51, 0x39, 0x43, 0x72, 0x65, 0x64,
                                                                  0x4D, 0x67, 0x72, 0x2E, 0x76, 0x31};

constexpr std::uint16_t kQueryCredentials = 1;

// The system's message for an error number.
CString ErrorText(DWORD error) {
  CString text(std::strerror(error == ERROR_INVALID_DATA ? EINVAL : error == ERROR_ACCESS_DENIED ? EACCES : EIO));
  return SFormat("%s (%lu)", text.GetString(), static_cast<unsigned long>(error));
}

}  // namespace

std::array<BYTE, kCredMgrEntropyBytes> GetCredMgrEntropy() {
  std::array<BYTE, kCredMgrEntropyBytes> e{};
  DWORD size = static_cast<DWORD>(e.size()), type = 0;
  LSTATUS r = RegGetValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "CredMgrEntropy", RRF_RT_REG_BINARY, &type, e.data(),
                           &size);
  if (r == ERROR_SUCCESS && size == e.size()) return e;
  if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)
    Q9LOG_WARNF("GetCredMgrEntropy", "Setting %1 is not %2 bytes long: the built-in value is used", "CredMgrEntropy",
                static_cast<unsigned long>(kCredMgrEntropyBytes));
  return kBuiltInEntropy;
}

bool IsCredMgrServiceRunning() { return QueryServiceState(kCredMgrServiceName) == SERVICE_RUNNING; }

long UCredMgrService::RpcConnect(std::unique_ptr<q9rpc::Binding>& binding) {
  binding.reset();
  int code = 0;
  try {
    std::string path;
    if (!q9rpc::EndpointPath(kCredMgrEndpoint, &path))
      throw UException("Failed to compose string binding (RPC_STATUS: %ld)", q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT);
    q9rpc::InterfaceId id;
    q9rpc::InterfaceId::Parse(kCredMgrInterface, 1, 0, &id);
    q9rpc::Binding::Options options;
    options.checkServer = true;  // mutual authentication: the service runs as root (or as this user)
    binding = std::make_unique<q9rpc::Binding>(kCredMgrEndpoint, id, options);
    return 0;
  }
  Q9_CATCH_BOUNDARY("UCredMgrService::RpcConnect", "UCredMgrService::RpcConnect - EXCEPTION", code)
  (void)code;
  binding.reset();
  return -1;
}

long UCredMgrService::QueryCredentials(CString& optional, CString& user, CString& password) {
  optional.Empty();
  user.Empty();
  WipeString(password);
  int code = 0;
  std::vector<std::uint8_t> answer;
  try {
    if (!IsCredMgrServiceRunning()) throw UException("Service not running");
    std::unique_ptr<q9rpc::Binding> binding;
    if (RpcConnect(binding) != 0) throw UException("Failed to connect to service");
    long status = binding->Call(kQueryCredentials, 0, q9rpc::Writer(), &answer);
    if (status != q9rpc::RPC_S_OK) {
      Q9LOG_ERROR("UCredMgrService::QueryCredentials",
                  SFormat("RpcQueryCredentials fatal error: 0x%x\n", static_cast<unsigned>(status)));
      return status;
    }
    q9rpc::Reader r(answer.data(), answer.size());
    std::u16string texts[3];
    for (auto& t : texts) {
      std::uint8_t present = 0;
      if (r.U8(&present) && present) r.WString(&t);
    }
    std::uint32_t result = 0;
    r.U32(&result);
    if (!r.Done()) {
      status = q9rpc::RPC_X_BAD_STUB_DATA;
      Q9LOG_ERROR("UCredMgrService::QueryCredentials",
                  SFormat("RpcQueryCredentials fatal error: 0x%x\n", static_cast<unsigned>(status)));
    } else if (result == 0) {
      optional = WideToUtf8(texts[0].c_str()).c_str();
      user = WideToUtf8(texts[1].c_str()).c_str();
      password = WideToUtf8(texts[2].c_str()).c_str();
    }
    WipeBuffer(answer.data(), answer.size());
    for (auto& t : texts) WipeBuffer(t.data(), t.size() * sizeof(char16_t));
    return r.Done() ? static_cast<long>(static_cast<std::int32_t>(result)) : status;
  }
  Q9_CATCH_BOUNDARY("UCredMgrService::QueryCredentials", "UCredMgrService::QueryCredentials - EXCEPTION", code)
  (void)code;
  WipeBuffer(answer.data(), answer.size());
  return -1;
}

bool UCredMgrCrypt::DecryptString(const CString& text, CString& plain) {
  WipeString(plain);
  int code = 0;
  try {
    CByteArray bytes;
    Base64Decode(text.GetString(), bytes);
    auto entropy = GetCredMgrEntropy();
    q9crypt::SecretBytes data;
    if (!q9crypt::CryptUnprotectData(bytes.GetData(), bytes.GetSize(), entropy.data(), entropy.size(),
                                     q9crypt::CRYPTPROTECT_UI_FORBIDDEN, data))
      throw UException("Error decrypting data (CryptUnprotectData error: %s)", ErrorText(GetLastError()).GetString());
    // The content is a UTF-16 text: the protected block's Base64 form.
    std::u16string inner(data.size() / 2, u'\0');
    if (!inner.empty()) std::memcpy(inner.data(), data.data(), inner.size() * 2);
    while (!inner.empty() && inner.back() == u'\0') inner.pop_back();
    CString block(WideToUtf8(inner.c_str()).c_str());
    WipeBuffer(inner.data(), inner.size() * sizeof(char16_t));
    DWORD previous = q9protect::SetMemoryProtectionOption(CRYPTPROTECTMEMORY_CROSS_PROCESS);
    int ok = block.IsEmpty() ? 0 : UCryptedString::DecryptString(block);
    q9protect::SetMemoryProtectionOption(previous);
    if (!ok) {
      WipeString(block);
      WipeString(plain);
      throw UException("Failed to decrypt password.");
    }
    plain = block;
    WipeString(block);
    return true;
  }
  Q9_CATCH_BOUNDARY("UCredMgrCrypt::DecryptString", "UCredMgrCrypt::DecryptString - EXCEPTION", code)
  (void)code;
  WipeString(plain);
  return false;
}

bool DecryptCredMgrPassword(const CString& text, CComBSTR& target) {
  target = CComBSTR(u"");
  CString plain;
  bool ok = UCredMgrCrypt::DecryptString(text, plain);
  if (ok) {
    std::u16string wide = Utf8ToWide(plain.GetString());
    target = CComBSTR(wide.c_str());
    WipeBuffer(wide.data(), wide.size() * sizeof(char16_t));
  }
  WipeString(plain);
  return ok;
}

bool QueryCredMgrLogon(const char* where, CString& user, CString& protectedPassword, CString& optional) {
  if (!IsCredMgrServiceRunning()) {
    Q9LOG_DETAIL(where, "Service not running");
    return false;
  }
  long status = UCredMgrService::QueryCredentials(optional, user, protectedPassword);
  if (status != 0) {
    Q9LOG_WARNF(where, "Failed to query credentials from service. Error: %1", status);
    return false;
  }
  if (user.IsEmpty() || protectedPassword.IsEmpty()) {
    Q9LOG_DETAIL(where, "Obtained empty username or password");
    return false;
  }
  Q9LOG_DETAIL(where, "Logon credentials available");
  return true;
}
