// Registry access of the shared library and the client settings under
// "SOFTWARE\Halbrook\RemoteAccess".
//
// Readers never throw and give their defaults; the value writers log a failure
// and throw it again to their callers.
#pragma once

#include "m_strings.h"
#include "registry/registry.h"

// The settings key of the suite (machine and user).
constexpr const char* kRemoteAccessKey = "SOFTWARE\\Halbrook\\RemoteAccess";

// Any value as text: strings up to their first zero (a multi-string gives its
// first string), REG_DWORD and REG_DWORD_BIG_ENDIAN as unsigned decimal; other
// types, missing keys and values give the default (null = empty).
CString SGetRegistryAsString(HKEY root, const char* subKey, const char* valueName, const char* defaultText,
                             REGSAM extraAccess = 0);
// A value of at most four bytes, any type, as a number; the default otherwise.
DWORD GetRegistryAsDWORDA(HKEY root, const char* subKey, const char* valueName, DWORD defaultValue);

// An open key with read and write access, created when missing; null on
// failure. The caller closes it.
HKEY openKeyForWriteA(HKEY root, const char* subKey);
// Creates every key of the path; 0. Throws UException when a key cannot be
// made, or when the path is 520 characters or longer.
int AddRegistryKeyA(HKEY root, const char* keyPath);
// Write a REG_SZ (terminator included) or REG_DWORD value, or delete one;
// 0, or throw UException after logging the failure.
int AddRegistryStringValueA(HKEY root, const char* subKey, const char* valueName, const char* text);
int AddRegistryDWORDValueA(HKEY root, const char* subKey, const char* valueName, DWORD value);
int DelRegistryValueA(HKEY root, const char* subKey, const char* valueName);

// "HKEY_CURRENT_USER" and the other root names; "Unknown HKEY value: 0x..." otherwise.
CString SGetHKeyName(HKEY root);

// A value of at most four bytes under the settings key (64-bit view); false
// when missing, longer or unreadable.
bool ReadRemoteAccessSetting(HKEY root, const char* valueName, DWORD* value);
// The machine's setting, or the default.
DWORD GetRemoteAccessDWORD(const char* valueName, DWORD defaultValue);
// The user's setting when not empty, else the machine's, else the default.
CString GetRemoteAccessString(const char* valueName, const char* defaultText);

// "EnableWebComponentsUpdate" (machine, default 1): whether components may be installed and updated.
bool IsWebComponentsUpdateEnabled();
// "UserAgentString" (machine only): the User-Agent of the client's own requests.
CString GetUserAgentString();
// "InternetBrowser" (user, then machine; default empty).
CString GetInternetBrowserSetting();
// "SingleProcessLogon" (machine, default 0).
bool IsSingleProcessLogon();

// The default User-Agent text.
constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Halbrook Client)";
