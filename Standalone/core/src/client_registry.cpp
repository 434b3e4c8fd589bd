/*
 * Reads and writes the client's registry settings. The getters near the top turn a missing value
 * into a built-in default. The writers share one path: each opens its keys through
 * openKeyForWriteW and runs inside WriterBoundary, so an ordinary registry error is logged and
 * comes back as -1, while an exception reaches the caller as a UException.
 * ULogSettings::setLogLevel is built on the DWORD writer and catches those exceptions itself.
 */
#include "client_registry.h"

#include <string>

#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "sysinfo.h"
#include "win/codepage.h"

namespace {

constexpr const char* kDefaultProbePath = "product/avail.txt";
constexpr const char* kDefaultProbeContent = "avail\n";

unsigned RootNumber(HKEY root) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(root)); }
CString RootHex(HKEY root) { return SFormat("0x%08x", RootNumber(root)); }
// Turns null into an empty string, so the log calls and the string writer get a real pointer.
const char16_t* Text(const char16_t* s) { return s ? s : u""; }

std::size_t Units(const char16_t* s) {
  std::size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

// Closes a key when it goes.
struct KeyHolder {
  // Owned by the holder. A copy would close the same key twice, so keep it a plain local.
  HKEY key = nullptr;
  ~KeyHolder() {
    if (key) RegCloseKey(key);
  }
};

// The writers' shared boundary: an unexpected failure is logged under the
// writer's text and thrown on as a UException.
template <typename Body>
int WriterBoundary(const char* function, const char* caughtText, Body body) {
  try {
    return body();
  } catch (const UException&) {
    // Caught ahead of std::exception so that the bare throw passes the original object on
    // unchanged.
    Q9LOG_CAUGHT(function, caughtText);
    throw;
  } catch (const std::exception& e) {
    Q9LOG_CAUGHT(function, caughtText);
    UException wrapped;
    wrapped = e.what();
    throw wrapped;
  } catch (...) {
    Q9LOG_CAUGHT(function, caughtText);
    UException wrapped;
    wrapped = caughtText;
    throw wrapped;
  }
}

}  // namespace

// Tries the current user's value first when userFirst is set, then the local machine's, then falls
// back to defaultValue. v is used only after a read that returned true.
DWORD GetRemoteAccessDWORD(const char* valueName, DWORD defaultValue, bool userFirst) {
  DWORD v;
  if (userFirst && ReadRemoteAccessSetting(HKEY_CURRENT_USER, valueName, &v)) return v;
  return ReadRemoteAccessSetting(HKEY_LOCAL_MACHINE, valueName, &v) ? v : defaultValue;
}

// Shares its value with GetSessionChecksInterval: a stored 0 turns the checks off, and with
// nothing stored the default 1 leaves them on.
bool IsSessionChecksEnabled() { return GetRemoteAccessDWORD("SessionChecksInterval", 1, true) != 0; }

DWORD GetSessionChecksInterval() {
  DWORD v = GetRemoteAccessDWORD("SessionChecksInterval", 10000, true);
  // Zero passes through because it means off. Other values below 5000 are raised, so 1200 gives
  // 5000 and 7000 stays. The signed comparison also turns values from 0x80000000 up into 5000.
  if (v != 0 && static_cast<std::int32_t>(v) < 5000) v = 5000;
  return v;
}

// The stored value is a disable switch, hence the inverted test: 0 or nothing stored means
// detection is on.
bool IsCaptivePortalDetectionEnabled() { return GetRemoteAccessDWORD("DisableCaptivePortalDetection", 0, true) == 0; }

CString GetActiveWebProbeHost() {
  CString host =
      SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "ActiveWebProbeHost", "", KEY_WOW64_64KEY);
  return host.IsEmpty() ? CString(Q9_ACTIVE_WEB_PROBE_HOST) : host;
}

CString GetActiveWebProbePath() {
  return SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "ActiveWebProbePath", kDefaultProbePath,
                              KEY_WOW64_64KEY);
}

CString GetActiveWebProbeContent() {
  return SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "ActiveWebProbeContent", kDefaultProbeContent,
                              KEY_WOW64_64KEY);
}

// The slash is added here, so a stored path should come without a leading one, as the default
// does.
CString GetActiveWebProbeURL() { return "http://" + GetActiveWebProbeHost() + "/" + GetActiveWebProbePath(); }

CString GetProductName() { return "Zorvane Vardle Client"; }

// Uses separate try blocks so that an exception in one place doesn't keep the next from being
// tried. A -1 from the writer isn't checked, as the writer has already logged it.
void ULogSettings::setLogLevel(DWORD level, DWORD viewFlags) {
  const char* kWhere = "ULogSettings::setLogLevel";
  try {
    AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halbrook\\Component Installer", u"LogLevel", level,
                           viewFlags);
  } catch (...) {
    Q9LOG_ERROR(kWhere, "ULogSettings::setLogLevel() - component installer EXCEPTION");
  }
  try {
    AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halbrook\\RemoteAccess\\Logging", u"LogLevel", level,
                           viewFlags);
  } catch (...) {
    Q9LOG_ERROR(kWhere, "ULogSettings::setLogLevel() - per-machine log level EXCEPTION");
  }
  try {
    AddRegistryDWORDValueW(HKEY_CURRENT_USER, u"SOFTWARE\\Halbrook\\RemoteAccess\\Logging", u"LogLevel", level,
                           viewFlags);
    // A level of 31 gives 1 and 32 gives 2. This write shares the try block, so it is skipped if
    // the one before it throws.
    AddRegistryDWORDValueW(HKEY_CURRENT_USER, u"SOFTWARE\\Halbrook\\Tarnwick", u"DebugLevel", level > 31 ? 2 : 1,
                           viewFlags);
  } catch (...) {
    Q9LOG_ERROR(kWhere, "ULogSettings::setLogLevel() - EXCEPTION");
  }
  // Under WOW64 the same values go to the 64-bit view as well. The repeat passes a non-zero
  // viewFlags, which ends the recursion after one round.
  if (viewFlags == 0 && IsWow64()) setLogLevel(level, KEY_WOW64_64KEY);
}

// Returns an open key that the caller must close, or null once both attempts have failed and been
// logged.
HKEY openKeyForWriteW(HKEY root, const char16_t* subKey, REGSAM extraAccess) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | extraAccess, nullptr, &key,
                            &disposition);
  if (rc == ERROR_SUCCESS && key) return key;
  Q9LOG_WARNF("openKeyForWriteW", "openKeyForWriteW(%1, %2) - RegCreateKeyExW() error = %3", RootNumber(root),
              Text(subKey), static_cast<int>(rc));
  rc = RegOpenKeyExW(root, subKey, 0, KEY_READ | KEY_WRITE | extraAccess, &key);
  if (rc == ERROR_SUCCESS && key) return key;
  Q9LOG_WARNF("openKeyForWriteW", "Failed to open registry key (RegOpenKeyExW() key: %1, subkey: %2, result: %3)",
              RootHex(root), Text(subKey), static_cast<int>(rc));
  return nullptr;
}

DWORD GetRegistryAsDWORDW(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD defaultValue) {
  const char* kWhere = "GetRegistryAsDWORDW()";
  KeyHolder k;
  LONG rc = RegOpenKeyExW(root, subKey, 0, KEY_READ, &k.key);
  if (rc != ERROR_SUCCESS) {
    Q9LOG_WARNF(kWhere, "error opening key \"%1\" error=%2\n", Text(subKey), static_cast<int>(rc));
    return defaultValue;
  }
  DWORD value = defaultValue;
  DWORD size = sizeof value;
  rc = RegQueryValueExW(k.key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  if (rc != ERROR_SUCCESS) {
    // Registry calls return their error instead of setting it, so it is stored here for
    // SGetLastErrorText to describe.
    SetLastError(static_cast<DWORD>(rc));
    Q9LOG_WARNF(kWhere, "error reading value=\"%1\" from key=\"%2\" error=%3\n", Text(valueName), Text(subKey),
                SGetLastErrorText());
    return defaultValue;
  }
  return value;
}

int AddRegistryStringValueW(HKEY root, const char16_t* subKey, const char16_t* valueName, const char16_t* text) {
  const char* kWhere = "AddRegistryStringValueW";
  return WriterBoundary(kWhere, "AddRegistryStringValue - EXCEPTION", [&] {
    KeyHolder k;
    k.key = openKeyForWriteW(root, subKey, 0);
    if (!k.key) {
      Q9LOG_WARNF(kWhere, "Failed to open key for writing (key: %1, subkey: %2)", RootHex(root), Text(subKey));
      return -1;
    }
    const char16_t* t = Text(text);
    // The size is in bytes and includes the terminating zero: "ab" gives (2 + 1) * 2 = 6.
    LONG rc = RegSetValueExW(k.key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(t),
                             static_cast<DWORD>((Units(t) + 1) * sizeof(char16_t)));
    if (rc != ERROR_SUCCESS) {
      Q9LOG_WARNF(kWhere,
                  "Failed to set registry key value (key: %1, subkey: %2, value: %3, RegSetValueExW result: %4)",
                  RootHex(root), Text(subKey), t, static_cast<int>(rc));
      return -1;
    }
    return 0;
  });
}

int AddRegistryDWORDValueW(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD value,
                           REGSAM extraAccess) {
  const char* kWhere = "AddRegistryDWORDValueW";
  return WriterBoundary(kWhere, "AddRegistryDWORDValue - EXCEPTION", [&] {
    KeyHolder k;
    k.key = openKeyForWriteW(root, subKey, extraAccess);
    if (!k.key) {
      Q9LOG_WARNF(kWhere, "Failed to open key for writing (key: %1, subkey: %2)", RootHex(root), Text(subKey));
      return -1;
    }
    LONG rc = RegSetValueExW(k.key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (rc != ERROR_SUCCESS) {
      Q9LOG_WARNF(kWhere,
                  "Failed to set registry key value (key: %1, subkey: %2, value: %3, RegSetValueExW result: %4)",
                  RootHex(root), Text(subKey), static_cast<unsigned>(value), static_cast<int>(rc));
      return -1;
    }
    return 0;
  });
}

// Creates the path level by level: for A\B\C it opens A, then A\B, then A\B\C. A failure stops the
// walk and leaves the levels made so far in place. A null or empty path opens nothing and returns
// 0.
int AddRegistryKeyW(HKEY root, const char16_t* keyPath) {
  const char* kWhere = "AddRegistryKeyW";
  return WriterBoundary(kWhere, "AddRegistryKeyW - EXCEPTION", [&] {
    std::u16string path = Text(keyPath);
    if (path.size() > 519) {
      Q9LOG_WARNF(kWhere, "Failed to open key for writing (key: %1, subkey: %2)", RootHex(root), path.c_str());
      return -1;
    }
    // Runs up to and including path.size(), because the last component has no backslash after it
    // to mark its end.
    for (std::size_t end = 0; end <= path.size(); ++end) {
      if (end < path.size() && path[end] != u'\\') continue;
      if (end == 0 || (end < path.size() && path[end - 1] == u'\\')) continue;  // empty component: same key
      HKEY key = openKeyForWriteW(root, path.substr(0, end).c_str(), 0);
      if (!key) {
        Q9LOG_WARNF(kWhere, "Failed to open key for writing (key: %1, subkey: %2)", RootHex(root), path.c_str());
        return -1;
      }
      RegCloseKey(key);
    }
    return 0;
  });
}
