#include "m_registry.h"

#include <cstdio>
#include <cstring>

#include "m_exception.h"
#include "m_object.h"

namespace {

unsigned HexOf(HKEY key) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(key)); }

const char* Text(const char* s) { return s ? s : ""; }

// Key paths of AddRegistryKeyA are held in dynamic strings; this keeps the
// old contract that a path stays below 520 characters.
constexpr std::size_t kMaxKeyPath = 519;

class KeyCloser {
 public:
  explicit KeyCloser(HKEY& key) : key_(key) {}
  ~KeyCloser() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY& key_;
};

}  // namespace

CString SGetRegistryAsString(HKEY root, const char* subKey, const char* valueName, const char* defaultText,
                             REGSAM extraAccess) {
  CString result(defaultText ? defaultText : "");
  HKEY key = nullptr;
  [[maybe_unused]] int code = 0;
  try {
    KeyCloser closer(key);
    if (!root) throw UException("SGetRegistryAsString() - a_hKey parameter can not be NULL");
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ | extraAccess, &key) != ERROR_SUCCESS || !key)
      throw UBreakException();
    AutoMemory buffer(1000);
    DWORD type = 0;
    DWORD size = buffer.size() - 1;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, buffer.bytes(), &size);
    if (rc == ERROR_MORE_DATA) {
      buffer.malloc(static_cast<std::int64_t>(size) + 10);
      size = buffer.size() - 1;
      rc = RegQueryValueExA(key, valueName, nullptr, &type, buffer.bytes(), &size);
    }
    if (rc == ERROR_SUCCESS) {
      switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ:
          if (size != 0) {
            buffer.bytes()[size] = 0;
            result = reinterpret_cast<const char*>(buffer.bytes());
          }
          break;
        case REG_DWORD:
          if (size >= 4) {
            DWORD v;
            std::memcpy(&v, buffer.bytes(), 4);
            result = SFormat("%u", v);
          }
          break;
        case REG_DWORD_BIG_ENDIAN:
          if (size >= 4) {
            const unsigned char* b = buffer.bytes();
            DWORD v = static_cast<DWORD>(b[0]) << 24 | static_cast<DWORD>(b[1]) << 16 |
                      static_cast<DWORD>(b[2]) << 8 | b[3];
            result = SFormat("%u", v);
          }
          break;
        default:
          break;
      }
    }
  }
  Q9_CATCH_BOUNDARY("SGetRegistryAsString", "SGetRegistryAsString - EXCEPTION", code)
  return result;
}

DWORD GetRegistryAsDWORDA(HKEY root, const char* subKey, const char* valueName, DWORD defaultValue) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, subKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    ERRORLOGLEVEL48("GetRegistryAsDWORDA() error opening key %s error=%d\n", Text(subKey), static_cast<int>(rc));
    return defaultValue;
  }
  DWORD value = defaultValue;
  DWORD size = sizeof value;
  rc = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    ERRORLOGLEVEL48("GetRegistryAsDWORDA() error reading value=%s from key=%s error=%d\n", Text(valueName),
                    Text(subKey), static_cast<int>(GetLastError()));
    return defaultValue;
  }
  return value;
}

HKEY openKeyForWriteA(HKEY root, const char* subKey) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition);
  if (rc == ERROR_SUCCESS && key) {
    if (disposition != REG_CREATED_NEW_KEY) return key;
    RegCloseKey(key);
    key = nullptr;
    ERRORLOGLEVEL48("openKeyForWriteA(%x, %s) - key was created\n", HexOf(root), Text(subKey));
  } else {
    ERRORLOGLEVEL48("openKeyForWriteA(%x, %s) - RegCreateKeyExA() error = %d, let's open it instead\n", HexOf(root),
                    Text(subKey), static_cast<int>(rc));
  }
  rc = RegOpenKeyExA(root, subKey, 0, KEY_READ | KEY_WRITE, &key);
  if (rc == ERROR_SUCCESS && key) return key;
  Q9LOG_WARNF("openKeyForWriteA", "Failed to open registry key (RegOpenKeyExA() key: %1, subkey: %2, result: %3)",
              SFormat("0x%08x", HexOf(root)), Text(subKey), static_cast<int>(rc));
  return nullptr;
}

int AddRegistryKeyA(HKEY root, const char* keyPath) {
  std::string path = Text(keyPath);
  if (path.size() > kMaxKeyPath)
    throw UException("AddRegistryKeyA(%x, %s) - key path is too long (%zu characters)", HexOf(root), path.c_str(),
                     path.size());
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t sep = path.find('\\', pos);
    if (sep == std::string::npos) sep = path.size();
    std::string prefix = path.substr(0, sep);
    pos = sep + 1;
    if (sep < path.size() && sep > 0 && path[sep - 1] == '\\') continue;  // doubled separator: same key
    ERRORLOGLEVEL48("AddRegistryKeyA - CreateSubKey(%s)\n", prefix.c_str());
    HKEY key = openKeyForWriteA(root, prefix.c_str());
    if (!key) throw UException("AddRegistryKeyA(%x, %s) - failed to create/open key", HexOf(root), path.c_str());
    RegCloseKey(key);
  }
  return 0;
}

namespace {

// The shared pattern of the value writers: a failure is logged under the
// writer's name and thrown again; a UBreakException only ends the writer.
template <typename Body>
int WriteValue(const char* function, const char* caughtText, HKEY root, const char* subKey, Body body) {
  HKEY key = nullptr;
  UException caught;
  [[maybe_unused]] int code = 0;
  try {
    KeyCloser closer(key);
    key = openKeyForWriteA(root, subKey);
    body(key);
    return 0;
  } catch (const UBreakException&) {
    return 0;
  } catch (const UException& e) {
    code = e.m_iCode;
    caught = e;
    Q9LOG_CAUGHT(function, caughtText);
  } catch (...) {
    code = -1;
    caught = caughtText;
    Q9LOG_CAUGHT(function, caughtText);
  }
  (void)code;
  throw caught;
}

}  // namespace

int AddRegistryStringValueA(HKEY root, const char* subKey, const char* valueName, const char* text) {
  return WriteValue("AddRegistryStringValueA", "AddRegistryStringValueA - EXCEPTION", root, subKey, [&](HKEY key) {
    if (!key)
      throw UException("AddRegistryStringValueA(%x, %s, %s, %s) - failed to open key", HexOf(root), Text(subKey),
                       Text(valueName), Text(text));
    const char* t = Text(text);
    LONG rc = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(t),
                             static_cast<DWORD>(std::strlen(t) + 1));
    if (rc != ERROR_SUCCESS)
      throw UException(static_cast<int>(rc), "AddRegistryStringValueA() RegSetValueExA(%x, %s, %s, %s) failed  error = %d",
                       HexOf(root), Text(subKey), Text(valueName), t, static_cast<int>(rc));
  });
}

int AddRegistryDWORDValueA(HKEY root, const char* subKey, const char* valueName, DWORD value) {
  return WriteValue("AddRegistryDWORDValueA", "AddRegistryDWORDValueA - EXCEPTION", root, subKey, [&](HKEY key) {
    if (!key)
      throw UException("AddRegistryDWORDValueA(%x, %s, %s, %d) - failed to open key", HexOf(root), Text(subKey),
                       Text(valueName), static_cast<int>(value));
    LONG rc = RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (rc != ERROR_SUCCESS)
      throw UException(static_cast<int>(rc), "AddRegistryDWORDValueA() RegSetValueExA(%x, %s, %s, %d) failed  error = %d",
                       HexOf(root), Text(subKey), Text(valueName), static_cast<int>(value), static_cast<int>(rc));
  });
}

int DelRegistryValueA(HKEY root, const char* subKey, const char* valueName) {
  return WriteValue("DelRegistryValueA", "DelRegistryValueA - EXCEPTION", root, subKey, [&](HKEY key) {
    if (!key)
      throw UException("DelRegistryValueA(%x, %s, %s) - failed to create/open key", HexOf(root), Text(subKey),
                       Text(valueName));
    LONG rc = RegDeleteValueA(key, valueName);
    if (rc != ERROR_SUCCESS)
      throw UException(static_cast<int>(rc), "DelRegistryValueA(%x, %s, %s) - RegDeleteValueA() failed  error = %d",
                       HexOf(root), Text(subKey), Text(valueName), static_cast<int>(rc));
  });
}

CString SGetHKeyName(HKEY root) {
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_USERS) return "HKEY_USERS";
  return SFormat("Unknown HKEY value: 0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(root)));
}

bool ReadRemoteAccessSetting(HKEY root, const char* valueName, DWORD* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kRemoteAccessKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  DWORD v = 0;
  DWORD size = sizeof v;
  LONG rc = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  if (value) *value = v;
  return true;
}

DWORD GetRemoteAccessDWORD(const char* valueName, DWORD defaultValue) {
  DWORD v;
  return ReadRemoteAccessSetting(HKEY_LOCAL_MACHINE, valueName, &v) ? v : defaultValue;
}

CString GetRemoteAccessString(const char* valueName, const char* defaultText) {
  CString user = SGetRegistryAsString(HKEY_CURRENT_USER, kRemoteAccessKey, valueName, "", KEY_WOW64_64KEY);
  if (!user.IsEmpty()) return user;
  return SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, valueName, defaultText, KEY_WOW64_64KEY);
}

bool IsWebComponentsUpdateEnabled() { return GetRemoteAccessDWORD("EnableWebComponentsUpdate", 1) != 0; }

CString GetUserAgentString() {
  return SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "UserAgentString", kDefaultUserAgent,
                              KEY_WOW64_64KEY);
}

CString GetInternetBrowserSetting() { return GetRemoteAccessString("InternetBrowser", ""); }

bool IsSingleProcessLogon() { return GetRemoteAccessDWORD("SingleProcessLogon", 0) != 0; }
