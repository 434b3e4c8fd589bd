// Whether the current user holds stated rights on a file, a folder or a
// settings key.
#pragma once

#include "win/types.h"

// Object types of CheckAccess.
constexpr int SE_FILE_OBJECT = 1;
constexpr int SE_REGISTRY_KEY = 4;

class UAccessCheck {
 public:
  UAccessCheck() = delete;

  // True when the current user is granted the whole desired access (generic
  // rights are mapped for the type). Files and folders are named by path;
  // keys as "MACHINE\SOFTWARE\...", "CURRENT_USER\...", "CLASSES_ROOT\...".
  static bool CheckAccess(const char* objectName, int objectType, DWORD desiredAccess);
  // The calling process's credentials as a token handle (close with
  // CloseHandle); null on failure.
  static HANDLE GetCurrentToken();
};
