// The control remover: takes a downloaded control off the computer for one
// registry scope (the machine or the current user). It undoes what the package
// installer recorded: the distribution unit in the Code Store Database, the
// module-usage records and shared-DLL counts of its files, the files in the
// scope's Downloaded Program Files folder, the modules' own registrations and
// the control's class registrations.
//
// Paths are native here. A module-usage record is named by the module's path
// with every "\" turned into "/", which leaves a native path as it is, so the
// record's name is the path again.
//
// A file counts as locked (the remover then changes nothing) when another
// process has it open or mapped (a loaded module), when another holds an flock
// or a POSIX lock on it, when it cannot be opened, or when its folder does not
// let this process remove it.
#pragma once

#include <vector>

#include "m_strings.h"
#include "registry/registry.h"
#include "win/types.h"

// One file of an .inf's "Add.Code" section: its name and how it registers
// (0 not said, 1 "RegisterServer=YES", 2 "RegisterServer=NO").
struct INFFileEntry {
  CString csName;
  int nRegister = 0;
};

using RemoverPathList = std::vector<CString>;

class CControlRemover {
 public:
  CControlRemover() = default;
  ~CControlRemover();
  CControlRemover(const CControlRemover&) = delete;
  CControlRemover& operator=(const CControlRemover&) = delete;

  // --- the removal road ---
  // True only when the user's unit was removed (status 0 and no file locked).
  bool RemoveUserControl(const CString& a_csCLSID);
  // 0 when the road ran through, also when a file was locked and nothing was
  // done (WasUnitLocked then tells); else the failure's code.
  int RemoveControl(HKEY a_hBaseKey, const CString& a_csCLSID);
  int RemoveDistributionUnit(HKEY a_hBaseKey, const CString& a_csCLSID);
  int UnregisterControl(const RemoverPathList& a_lstModules);
  int UnregisterModule(const CString& a_csModulePath);
  // True when no failure was caught while deleting.
  bool DeleteFiles(const RemoverPathList& a_lstFiles);
  // Whether the last RemoveControl stopped at a locked file.
  bool WasUnitLocked() const { return m_bUnitLocked; }

  // --- records and tests ---
  static CString GetDistibutionUnitKeyName(const CString& a_csCLSID);
  bool IsDistributionUnitValid(const CString& a_csUnitID);
  int GetDistributionUnitFiles(RemoverPathList& a_lstFiles);
  int UpdateModuleUsage();
  int UpdateModuleUsageElement(HKEY a_hModuleUsageKey, const CString& a_csModuleEntry);
  bool IsModuleInUse(const CString& a_csModulePath);
  // Whether the file lies below the scope's Downloaded Program Files folder,
  // both taken as canonical paths (links and ".." resolved).
  bool IsFileInDPF(const CString& a_csFilePath);
  int GetModulesToBeUnregistered(const CString& a_csInfPath, const RemoverPathList& a_lstFiles,
                                 RemoverPathList& a_lstModules);
  static bool GetFileDataFromINF(const CString& a_csInfPath, std::vector<INFFileEntry>& a_lstEntries);
  static bool IsSelfRegistrationModule(const CString& a_csModulePath);
  static bool IsValidLibraryFile(const CString& a_csModulePath);

  // --- registry clean-up and reference counts ---
  DWORD GetReferenceCount(const CString& a_csModulePath);
  DWORD DecreaseReferenceCount(const CString& a_csModulePath);
  bool IsDistributionUnitLocked(HKEY a_hBaseKey, const CString& a_csCLSID, RemoverPathList& a_lstLockedFiles);
  bool IsDistributionUnitLocked(const RemoverPathList& a_lstFiles, RemoverPathList& a_lstLockedFiles);
  bool IsFileLocked(const CString& a_csFilePath);
  static int EnumerateRegSubkeys(HKEY a_hKey, RemoverPathList& a_lstNames);
  static int EnumerateRegValues(HKEY a_hKey, RemoverPathList& a_lstNames);
  // 0 when the whole key was searched, 8 otherwise; matches go to the front.
  static int EnumRegistrySubkeysWithKnownValue(HKEY a_hKey, const CString& a_csValueName, const CString& a_csDataValue,
                                               RemoverPathList& a_lstMatches);
  static CString GetBaseKeyName(HKEY a_hBaseKey);
  CString GetInfPath();
  int RemoveCLSID(HKEY a_hBaseKey, const CString& a_csCLSID);
  HRESULT RemoveCLSIDImpl(const CString& a_csCLSID);
  LONG RemoveAppID(const CString& a_csAppID);
  LONG RemoveProgID(const CString& a_csProgID);
  void RemoveClassKey(const CString& a_csCLSID);
  void RemoveProxyStubInterfaces(const CString& a_csCLSID);
  void RemoveTypeLibInterfaces(const CString& a_csTypeLibID);

  // The scope and unit of the current removal (for tests and the probe).
  HKEY GetBaseKey() const { return m_hBaseKey; }
  const CString& GetUnitID() const { return m_csUnitID; }
  const RemoverPathList& GetFilesToDelete() const { return m_lstFilesToDelete; }

 private:
  CString m_csUnitID;
  HKEY m_hBaseKey = nullptr;
  RemoverPathList m_lstFilesToDelete;
  bool m_bUnitLocked = false;
};

// Deletes a key with all its sub-keys and values: the registry's error code,
// 160 (bad arguments) for a null root or an empty path.
LONG SDeleteKey(HKEY a_hBaseKey, const char* a_pszSubKey);
// Deletes parent\name for every name.
void SDeleteKeyList(HKEY a_hBaseKey, const char* a_pszParentKey, const RemoverPathList& a_lstNames);
// Deletes every sub-key of the parent that names the known text under the value name.
void SDeleteSubkeysWithKnownValue(HKEY a_hBaseKey, const char* a_pszParentKey, const char* a_pszValueName,
                                  const char* a_pszKnownValue);
