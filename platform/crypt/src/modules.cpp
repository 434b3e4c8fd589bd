/*
 * Answers library and function lookups by name from a built-in table of this program's own
 * functions, without loading anything. A module handle is the address of a table entry, which the
 * function lookup then searches. Switches and replacements, kept in separate sets under one lock,
 * can hide a module or function or swap a function, and leave the table itself unchanged.
 */
#include "crypt/modules.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "crypt/wincrypt.h"
#include "crypt/wintrust.h"

namespace q9crypt {
namespace {

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

struct Module {
  const char* name;
  std::map<std::string, FARPROC> procs;
};

// Erases the function's type so that one map can hold them all; a caller must cast back to the
// exact type before calling.
template <class F>
FARPROC P(F f) {
  return reinterpret_cast<FARPROC>(f);
}

// Built on first use and not changed afterwards. Entries of a std::map keep their address, so the
// handles stay valid.
std::map<std::string, Module>& Table() {
  static std::map<std::string, Module> t = [] {
    std::map<std::string, Module> m;
    m["crypt32.dll"] = {"crypt32.dll",
                        {{"CryptMsgGetParam", P(&CryptMsgGetParam)},
                         {"CryptMsgClose", P(&CryptMsgClose)},
                         {"CertOpenStore", P(&CertOpenStore)},
                         {"CertCloseStore", P(&CertCloseStore)},
                         {"CertFreeCertificateContext", P(&CertFreeCertificateContext)},
                         {"CryptQueryObject", P(&CryptQueryObject)},
                         {"CryptDecodeObject", P(&CryptDecodeObject)},
                         {"CertFindCertificateInStore", P(&CertFindCertificateInStore)},
                         {"CertGetNameStringA", P(&CertGetNameStringA)},
                         {"CertEnumCertificatesInStore", P(&CertEnumCertificatesInStore)},
                         {"CertGetCertificateContextProperty", P(&CertGetCertificateContextProperty)},
                         {"CertGetEnhancedKeyUsage", P(&CertGetEnhancedKeyUsage)},
                         {"CertDuplicateCertificateContext", P(&CertDuplicateCertificateContext)}}};
    m["wintrust.dll"] = {"Wintrust.dll", {{"WinVerifyTrust", P(&WinVerifyTrust)}}};
    return m;
  }();
  return t;
}

// Guards the three containers below, whose module names are stored in lower case through Key.
// Function names are stored as given and compare exactly.
std::mutex g_lock;
std::set<std::string> g_disabledModules;
std::set<std::pair<std::string, std::string>> g_disabledProcs;
std::map<std::pair<std::string, std::string>, FARPROC> g_overrides;

// Module names compare without regard to letter case, as the system's do.
std::string Key(const std::string& name) {
  std::string k = name;
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto it = Table().find(Key(name));
  // Hiding a module is checked only here, so a handle obtained earlier keeps working.
  if (it == Table().end() || g_disabledModules.count(it->first)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &it->second;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto* m = static_cast<Module*>(module);
  if (!m || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The entry's display name may have capitals, as "Wintrust.dll" does, so it is lowered to match
  // the stored keys.
  std::string key = Key(m->name);
  if (g_disabledProcs.count({key, name})) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // The order matters: a disabled function stays hidden even when it has a replacement, and a
  // replacement is found even for a name the table lacks.
  auto o = g_overrides.find({key, name});
  if (o != g_overrides.end()) return o->second;
  auto it = m->procs.find(name);
  if (it == m->procs.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

// Handles are not counted and point into the static table, so there is nothing to release.
BOOL FreeLibrary(HMODULE module) { return module ? TRUE : FALSE; }

void SetModuleAvailable(const std::string& module, bool available) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (available) g_disabledModules.erase(Key(module));
  else g_disabledModules.insert(Key(module));
}

void SetProcAvailable(const std::string& module, const std::string& proc, bool available) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (available) g_disabledProcs.erase({Key(module), proc});
  else g_disabledProcs.insert({Key(module), proc});
}

// A null replacement removes the override, and lookups fall back to the table.
void OverrideProc(const std::string& module, const std::string& proc, FARPROC replacement) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (replacement) g_overrides[{Key(module), proc}] = replacement;
  else g_overrides.erase({Key(module), proc});
}

// Affects later lookups only; function pointers already handed out, replacements included, stay
// with their holders.
void ResetModules() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_disabledModules.clear();
  g_disabledProcs.clear();
  g_overrides.clear();
}

}  // namespace q9crypt
