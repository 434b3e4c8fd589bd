// The machine settings of the client under SOFTWARE\Halbrook\RemoteAccess, as
// tests of the API library write them into their private registry.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "registry/registry.h"

namespace q9apitest {

inline void SetMachineValue(const char* name, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void SetSingleProcessLogon(DWORD on) { SetMachineValue("SingleProcessLogon", REG_DWORD, &on, sizeof on); }

inline std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {k[bytes[i] >> 4], k[bytes[i] & 15]};
  return out;
}

}  // namespace q9apitest
