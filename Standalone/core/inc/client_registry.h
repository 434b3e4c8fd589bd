// The client's registry settings, the writer of the log level and the
// wide-character registry functions the client carries.
//
// The getters read the registry at every call and never fail: a missing or
// unreadable value gives its default. The 64-bit view flags are passed as the
// original does; the registry layer has one view and ignores them.
#pragma once

#include "m_strings.h"
#include "registry/registry.h"

// The built-in host of the active web probe (a build setting).
#ifndef Q9_ACTIVE_WEB_PROBE_HOST
#define Q9_ACTIVE_WEB_PROBE_HOST "avail.halbrook.example"
#endif

// "SessionChecksInterval" (user, then machine; default 10000): false when it reads 0.
bool IsSessionChecksEnabled();
// The interval in milliseconds: 0 stays 0 (off); a value below 5000, as a
// signed number, becomes 5000.
DWORD GetSessionChecksInterval();
// True unless "DisableCaptivePortalDetection" (user, then machine) is non-zero.
bool IsCaptivePortalDetectionEnabled();
// "ActiveWebProbeHost" (machine); the built-in host when missing or empty.
CString GetActiveWebProbeHost();
// "ActiveWebProbePath" (machine), default "product/avail.txt"; an empty value stays empty.
CString GetActiveWebProbePath();
// "ActiveWebProbeContent" (machine), default "avail\n"; an empty value stays empty.
CString GetActiveWebProbeContent();
// "http://" + host + "/" + path, joined as they are.
CString GetActiveWebProbeURL();
// The fixed display name "Zorvane Vardle Client".
CString GetProductName();
// A DWORD setting under SOFTWARE\Halbrook\RemoteAccess: the user's value first
// when userFirst is set, then the machine's; at most four bytes of any type
// (a longer value counts as missing); the default when neither is readable.
DWORD GetRemoteAccessDWORD(const char* valueName, DWORD defaultValue, bool userFirst);

class ULogSettings {
 public:
  // Writes the level for the component installer (machine), the machine and
  // the user, and the user's legacy "DebugLevel" (2 above 31, else 1). A
  // failed write is logged and the next one still runs. A process that sees
  // both registry views (a 32-bit process on a 64-bit system) repeats the
  // writes in the 64-bit view when the flags are 0.
  static void setLogLevel(DWORD level, DWORD viewFlags);
};

// An open key with read and write access (created when missing), or null
// after a warning.
HKEY openKeyForWriteW(HKEY root, const char16_t* subKey, REGSAM extraAccess);
// The stored DWORD, or the default (after a warning) when the key or value cannot be read.
DWORD GetRegistryAsDWORDW(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD defaultValue);
// 0, or -1 after a warning. An unexpected failure inside is logged and thrown
// on to the caller as a UException.
int AddRegistryStringValueW(HKEY root, const char16_t* subKey, const char16_t* valueName, const char16_t* text);
int AddRegistryDWORDValueW(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD value,
                           REGSAM extraAccess);
// Creates every missing level of the key path; 0, or -1 after a warning
// (also for a path of more than 519 characters).
int AddRegistryKeyW(HKEY root, const char16_t* keyPath);
