// The installer helper: an outside program of the installer package that
// starts the user-mode installer processes. Its class is registered as a local
// server (the LocalServer32 value of its class identifier); each call of one of
// its interfaces runs the program once with the call's name and arguments
//   HELPER StartOnAltPipe             start the high-integrity installer process
//   HELPER StartAsUser MODE WINDOW    start the process of that integrity (1 high,
//                                     2 medium) as the current user
// and its exit status is the call's answer (0 success).
//
// The elevated interface is created only from the machine's registration and
// runs the helper with root rights: directly when the caller has them, else
// through the machine's elevation command (setting "ElevationCommand" under
// SOFTWARE\Halbrook\RemoteAccess, default /usr/bin/pkexec), which asks the
// user. Its answers 126 (the prompt was dismissed) and 127 (not authorised)
// mean the user declined.
#pragma once

#include <memory>

#include "m_strings.h"
#include "win/types.h"

// The helper's class (a row of the component table).
constexpr const char* kInstallerHelperClsid = "{73F778AA-F6FA-4DB8-A56A-BD72FB710734}";
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT HRESULT_CANCELLED = static_cast<HRESULT>(0x800704C7u);

class IInstallerHelperElevated {
 public:
  virtual ~IInstallerHelperElevated() = default;
  virtual HRESULT StartOnAltPipe() = 0;
};

class IInstallerHelperUser {
 public:
  virtual ~IInstallerHelperUser() = default;
  virtual HRESULT StartAsUser(HWND a_hWnd, LONG a_nMode) = 0;
};

// The elevated interface (the elevation moniker's object); its HRESULT.
HRESULT CreateElevatedInstallerHelper(HWND a_hWnd, std::unique_ptr<IInstallerHelperElevated>* a_ppHelper);
// The per-user interface of the local server; its HRESULT.
HRESULT CreateInstallerHelper(std::unique_ptr<IInstallerHelperUser>* a_ppHelper);
