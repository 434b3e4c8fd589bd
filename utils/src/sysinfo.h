// What the machine is: the system's version and names, the processor
// architecture, the computer name. Nothing is cached; every call reads afresh.
//
// Here the system is Linux: the version record holds the kernel's version
// (platform VER_PLATFORM_LINUX), the product name is the distribution's
// PRETTY_NAME from os-release, and the short name is built from it (the
// distribution's first word and version: "Debian12"). The tables of the
// original system's versions still apply to records of that platform.
#pragma once

#include <cstdint>

#include "m_strings.h"
#include "win/types.h"

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr DWORD VER_PLATFORM_LINUX = 0x100;
constexpr BYTE VER_NT_WORKSTATION = 1;

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

bool IsVistaOrLater();
// A 32-bit process on a 64-bit system.
bool IsWow64();
bool IsWow64ByProcess2();
// The machine's own processor is ARM64.
bool IsArm64Machine();
// "wow64" or "x86".
CString GetProcessArchitectureName();

bool GetOSVersionInfo(OSVERSIONINFOEXA* info);
// The short name for a version record and a product name; empty when none applies.
CString GetOSNames(const OSVERSIONINFOEXA& info, const char* productName);
// The running system's short name; "Unknown" when its version cannot be read.
CString GetOSShortName();
// 0, -3 when the hot-fix key cannot be opened (the rest is filled), -1 on failure.
int GetOSInfo(CString& osName, CString& version, CString& build, CString& type, CString& servicePack,
              CString& hotFixes, CString& shortName, CString& uiLanguage, DWORD& processors);
// The multi-line description written at the head of the log file; the
// browser's version lines only when asked (the installer actions leave them out).
CString GetOSInfoText(bool a_bBrowserLines = true);
int GetIEVersion(CString& version, CString& build, CString& minorVersion);
int GetIEServiceVersion(CString& version, CString& build, CString& minorVersion, CString& serviceVersion,
                        CString& serviceUpdateVersion);
// The computer name in UTF-8 (not terminated); *size is set to its length;
// true when it fitted into the buffer.
bool GetUTF8HostName(BYTE* buffer, DWORD* size);

// The hot-fix list of a service-pack text ("Service Pack 3, v.3311" gives "SP3;").
CString ServicePackHotFix(const CString& servicePack);
// The primary language number of a locale name ("de_DE.UTF-8" gives 0x07); 0 when unknown.
DWORD PrimaryLanguageOfLocale(const char* locale);
