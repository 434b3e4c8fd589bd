// A client's logon to the simulated gateway, for the tests that run the
// client program: the machine's agent-signature key and the gateway's scenario.
#pragma once

#include <string>

#include "registry/registry.h"

namespace q9test {

// 64 bytes written as the binary machine value AgentSignatureKey, with the
// logon run in the client's own process (SingleProcessLogon 1); the key in
// hexadecimal, as a scenario's "agent_key" names it (empty when a write failed).
inline std::string SetAgentKeyForSingleProcessLogon(int factor, int offset) {
  unsigned char key[64];
  std::string hex;
  for (int i = 0; i < 64; ++i) {
    key[i] = static_cast<unsigned char>(i * factor + offset);
    hex += "0123456789abcdef"[key[i] >> 4];
    hex += "0123456789abcdef"[key[i] & 15];
  }
  const char* settings = "SOFTWARE\\Halbrook\\RemoteAccess";
  DWORD one = 1;
  if (RegSetKeyValueA(HKEY_LOCAL_MACHINE, settings, "SingleProcessLogon", REG_DWORD, &one, sizeof one) != ERROR_SUCCESS ||
      RegSetKeyValueA(HKEY_LOCAL_MACHINE, settings, "AgentSignatureKey", REG_BINARY, key, sizeof key) != ERROR_SUCCESS)
    return {};
  return hex;
}

// The scenario of a gateway that takes the one user and offers one favourite,
// named by its path as gateways name them: a network-access favourite whose
// control is the stand-in (connecting, connected, a data report).
inline std::string NetworkAccessScenario(const std::string& agentKey, const std::string& user,
                                         const std::string& password) {
  return R"({"gateway": {"agent_key": ")" + agentKey + R"(", "older": true, "users": {")" + user + R"(": ")" +
         password + R"("},
      "favorites": {"VPN": [
        {"name": "/Common/corp_na", "params": "Z=0,1",
         "attributes": {"type": "VPN", "id": "/Common/corp_na", "name": "/Common/corp_na"},
         "parameters": {"zr_name": "/Common/corp_na", "zr_CLSID_ZRHOST": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                        "zr_CODEBASE_ZRHOST": "_value_of_root_url_/public/download/access.cab#version=1,0,0,1",
                        "session_id": "_value_of_sessionid_"}}],
        "ZADEZORIR": [], "TERMINAL": []}}})";
}

}  // namespace q9test
