// A class registered as the browser would find a control: its in-process
// server in the user's classes and its entry in the user's pre-approved list.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "registry/registry.h"

namespace q9test {

// Makes the key (and its default text value when given).
inline void MakeKey(HKEY root, const std::string& path, const char* value = nullptr) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  if (value) {
    EXPECT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>(std::string(value).size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// 'clsid' in braces.
inline void RegisterForUser(const std::string& clsid, const char* library) {
  MakeKey(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + clsid + "\\InprocServer32", library);
}
inline void PreApprove(const std::string& clsid, HKEY root = HKEY_CURRENT_USER) {
  MakeKey(root, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\" + clsid);
}

}  // namespace q9test
