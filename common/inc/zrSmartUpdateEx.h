// The component updater: package verification.
#pragma once

#include <functional>

#include "m_strings.h"
#include "win/types.h"

using HWND = void*;

// The download record: where the package came from and where it lies.
struct UPackageInfo {
  CString m_csURL;
  CString m_csFilePath;
};

struct VerifyCABInfo {
  HWND hwndOwner = nullptr;
  const char* szServerHost = nullptr;
  int bSilent = 0;
  int lUpdateFlags = 0;
};

// WM_USER + 48: wParam 0 when an interactive trust check begins, 1 when it ended.
constexpr UINT WM_PACKAGE_TRUST_UI = 0x0400 + 48;

// Posts a window message; the session's window layer installs the real one.
using PostMessageFn = std::function<void(HWND, UINT, WPARAM, LPARAM)>;
void SetUpdaterPostMessage(PostMessageFn post);

class USmartUpdateEx {
 public:
  USmartUpdateEx() = default;
  virtual ~USmartUpdateEx() = default;

  int VerifyCAB(UPackageInfo* a_pPackage);
  static int VerifyCABEx(UPackageInfo* a_pCABInfo, VerifyCABInfo* a_pInfo);

  HWND m_hWnd = nullptr;
  CString m_strServerHost;
  bool m_bSilent = false;
  int m_nUpdateFlags = 0;
  bool m_bInService = false;
};

// The publisher names of the maker that the package check accepts.
extern const char* const g_AcceptedPublisherNames[3];
