// The system libraries that callers load by name at run time ("crypt32.dll",
// "Wintrust.dll"), resolved here from the built-in layer. Callers keep their
// run-time loading and their handling of a missing library or entry point.
#pragma once

#include <string>

#include "win/types.h"

namespace q9crypt {

using HMODULE = void*;
using FARPROC = void (*)();

// Null (last error ERROR_MOD_NOT_FOUND, 126) for an unknown or disabled module.
HMODULE LoadLibraryA(const char* name);
// Null (last error ERROR_PROC_NOT_FOUND, 127) for an unknown or disabled entry.
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// For tests of the callers' failure paths: makes a module or one of its entry
// points unavailable, or replaces an entry point; ResetModules undoes all.
void SetModuleAvailable(const std::string& module, bool available);
void SetProcAvailable(const std::string& module, const std::string& proc, bool available);
void OverrideProc(const std::string& module, const std::string& proc, FARPROC replacement);
void ResetModules();

}  // namespace q9crypt
