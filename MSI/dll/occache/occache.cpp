// libOCCACHE.so: the control cache's removal entry that the remove library
// loads beside itself. RemoveControlByName takes a downloaded control off the
// computer through the suite's control remover: the machine's copy when the
// caller runs as root, the user's otherwise.
#include <unistd.h>

#include "RemoveControl.h"
#include "win/types.h"

extern "C" __attribute__((visibility("default"))) HRESULT RemoveControlByName(const char* lpszFile, const char* lpszCLSID,
                                                                              const char* lpszTypeLibID,
                                                                              BOOL bForceRemove, DWORD dwIsDistUnit) {
  // The remover finds the unit's files and registrations from its records;
  // the file, type library and the two switches are not needed for that.
  (void)lpszFile;
  (void)lpszTypeLibID;
  (void)bForceRemove;
  (void)dwIsDistUnit;
  if (!lpszCLSID || !*lpszCLSID) return E_INVALIDARG;
  try {
    CControlRemover remover;
    int status = remover.RemoveControl(::geteuid() == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, lpszCLSID);
    if (status == 0 && remover.WasUnitLocked()) return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    if (status == 0) return S_OK;
    return status > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(status)) : E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}
