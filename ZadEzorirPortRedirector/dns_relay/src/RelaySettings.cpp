/*
 * Reads the relay's time-outs and answer TTL from the registry settings, falling back to built-in
 * defaults.
 */
#include "RelaySettings.h"

#include "m_registry.h"

namespace {

constexpr std::int32_t kLeastTimeout = 50;

// The user's value wins over the machine's. A stored 10 is raised to 50, and a value above
// 0x7FFFFFFF turns negative in the cast and so becomes 50 too.
std::int32_t ReadTimeout(const char* valueName, std::int32_t defaultValue) {
  DWORD value = 0;
  if (!ReadRemoteAccessSetting(HKEY_CURRENT_USER, valueName, &value) &&
      !ReadRemoteAccessSetting(HKEY_LOCAL_MACHINE, valueName, &value))
    return defaultValue;
  auto timeout = static_cast<std::int32_t>(value);
  return timeout < kLeastTimeout ? kLeastTimeout : timeout;
}

}  // namespace

std::uint32_t GetDnsAnswersTTLSeconds() {
  DWORD value = 0;
  return ReadRemoteAccessSetting(HKEY_LOCAL_MACHINE, "DnsAnswersTTLSeconds", &value) ? value : 0;
}

std::int32_t GetDnsServiceRequestTimeout() { return ReadTimeout("DnsServiceRequestTimeout", 1000); }

std::int32_t GetDnsServiceTcpRequestTimeout() { return ReadTimeout("DnsServiceTcpRequestTimeout", 3000); }

std::int32_t GetDnsServiceDialerTimeout() {
  // The default is the effective request time-out, so changing that setting moves this one as
  // well.
  return ReadTimeout("DnsServiceDialerTimeout", GetDnsServiceRequestTimeout());
}
