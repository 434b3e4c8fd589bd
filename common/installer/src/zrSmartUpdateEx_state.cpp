// Installed component state: where a component's module lives, where it is
// registered, whether its signature, distribution unit and registration hold.
#include <strings.h>

#include <vector>

#include "RemoveControl.h"
#include "certinfo.h"
#include "m_exception.h"
#include "m_log.h"
#include "zrSmartUpdateEx.h"
#include "m_io.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_uac_helpers.h"

namespace {

// The known class: the first inspection-bridge control and its type library.
struct KnownClassEntry {
  const char* szName;
  const char* szClsid;
  // Used with the version to find a type library left behind when the class key itself is missing.
  const char* szTypeLib;
  const char* szVersion;
};
// The class identifier is the component table's (row 75), read when used.
const KnownClassEntry kKnownClass = {"OesisInspectorCom Class", nullptr, "{5C0E8A41-7B2D-4E19-A6F3-90D4C1B7E258}",
                                     "1.0"};
// The index ties this to the order of the table: a row inserted ahead of it would make
// CheckKnownClassID() test another component.
const char* KnownClsid() { return g_ComponentTable[75].szClsid; }

// Ends with a backslash, so the class id is appended directly. The same path is used under the
// user's and the machine's root.
const char* const kClassesClsid = "SOFTWARE\\Classes\\CLSID\\";

bool StartsWithService(const CString& id) { return id.GetLength() >= 8 && ::strncasecmp(id, "service:", 8) == 0; }

// A value that cannot be read comes back as empty text, which the callers test for.
CString Value(HKEY root, const CString& key, const char* name = nullptr) {
  return SGetRegistryAsString(root, key, name, "");
}

bool Exists(const CString& path) { return !path.IsEmpty() && ::FileExists(path); }

// Tells a missing key from one that is present but incomplete; the checks below answer 0 for the
// first and 2 for the second.
bool CanOpen(HKEY root, const CString& key) {
  HKEY h = nullptr;
  if (!root || RegOpenKeyExA(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

}  // namespace

// Tries the given folder, the system directory and then the Windows directory, and returns the
// first file that exists. Without a folder only the last two are tried. Empty text means not
// found, also after an exception.
CString USmartUpdateEx::LookupCommonPath(const CString& a_csFileName, const CString& a_csFolder) {
  try {
    std::vector<CString> candidates;
    if (!a_csFolder.IsEmpty()) candidates.push_back(SAddBackslash(a_csFolder) + a_csFileName);
    candidates.push_back(SAddBackslash(SGetSystemDirectory()) + a_csFileName);
    candidates.push_back(SAddBackslash(SGetSystemWindowsDirectory()) + a_csFileName);
    for (const CString& c : candidates)
      if (Exists(c)) return c;
  } catch (...) {
    Q9LOG_CAUGHT("USmartUpdateEx::LookupCommonPath", "USmartUpdateEx::LookupCommonPath - EXCEPTION");
  }
  return CString();
}

// Finds the module by the kind of id: a service by its image path, a class by its in-process
// server and then its local server, and anything unregistered as a file name in the common
// folders. Errors are not passed on; an empty path is the sign of failure.
void USmartUpdateEx::ReadInstalledPathEx(CString& a_csPath, bool a_bElevated, const CString& a_csId,
                                         const CString& a_csFolder) {
  const char* kWhere = "USmartUpdateEx::ReadInstalledPath";
  a_csPath.Empty();
  try {
    if (a_csId.IsEmpty()) Q9_THROW(-1, kWhere, "invalid CLSID");
    if (StartsWithService(a_csId)) {
      // Keeps what follows the first colon: "Service:Halbrook Component Installer" gives "Halbrook
      // Component Installer".
      CString service = a_csId.Mid(a_csId.Find(':') + 1);
      CString image = Value(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service, "ImagePath");
      if (!image.IsEmpty()) a_csPath = SExpandEnvironmentStrings(image);
      else Q9LOG_DETAIL(kWhere, "no entry in registry found for Installer Service");
    } else {
      // An elevated caller looks at the machine's registrations only.
      HKEY root = a_bElevated ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT;
      // HKEY_CLASSES_ROOT already stands at the classes level, so only the machine root needs the
      // longer prefix.
      CString base = (a_bElevated ? CString("SOFTWARE\\Classes\\") : CString()) + "CLSID\\" + a_csId;
      CString inproc = Value(root, base + "\\InprocServer32");
      if (!inproc.IsEmpty()) {
        a_csPath = SExpandEnvironmentStrings(inproc);
      } else if (CString local = Value(root, base + "\\LocalServer32"); !local.IsEmpty()) {
        CString path = SExpandEnvironmentStrings(local);
        // The whole text is tried as a file first, so a path with blanks and no arguments is kept
        // as it is.
        if (!Exists(path)) {
          if (path[0] == '"') {
            // With "C:\a b\x.exe" /s the closing quote is at index 13, so the 12 characters
            // between the quotes remain. Without a closing quote everything after the first one is
            // taken.
            int close = path.Find('"', 1);
            path = close > 0 ? path.Mid(1, close - 1) : path.Mid(1);
          } else {
            // An unquoted command line: cut arguments off at blanks until a file remains.
            while (!Exists(path)) {
              // C:\a b\x.exe /s loses "/s" and is then found. If no shorter text names a file, the
              // loop ends at the part before the first blank.
              int blank = path.ReverseFind(' ');
              if (blank < 0) break;
              path = path.Left(blank);
            }
          }
        }
        a_csPath = path;
      } else {
        a_csPath = LookupCommonPath(a_csId, a_csFolder);
      }
    }
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "USmartUpdateEx::ReadInstalledPath - EXCEPTION");
  }
  if (a_csPath.IsEmpty()) Q9LOG_DETAILF(kWhere, "expanded path not found for %1", a_csId);
}

void USmartUpdateEx::ReadInstalledPath(CString& a_csPath, const CString& a_csId, const CString& a_csFolder) {
  ReadInstalledPathEx(a_csPath, false, a_csId, a_csFolder);
}

// Reads one scope only; if both bits are given, the user's wins. The path is filled from the
// in-process server alone: with just a local server the answer is true and the caller's path stays
// unchanged.
bool USmartUpdateEx::ReadClassServerPath(const CString& a_csClsid, CString* a_pcsPath, int a_nScope) {
  if (a_csClsid.IsEmpty() || !(a_nScope & 3)) return false;
  HKEY root = (a_nScope & 2) ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  CString key = kClassesClsid + a_csClsid;
  CString inproc = Value(root, key + "\\InprocServer32");
  CString local = Value(root, key + "\\LocalServer32");
  if (!inproc.IsEmpty() && a_pcsPath) *a_pcsPath = SExpandEnvironmentStrings(inproc);
  return !inproc.IsEmpty() || !local.IsEmpty();
}

// Bit 2 stands for the user and bit 1 for the machine, so 3 means both. An exception keeps the
// bits found so far.
int USmartUpdateEx::ReadInstalledScopeMask(const CString& a_csClsid) {
  int flags = 0;
  if (a_csClsid.IsEmpty()) return 0;
  try {
    CString key = kClassesClsid + a_csClsid;
    auto registered = [&](HKEY root) {
      return !Value(root, key + "\\InprocServer32").IsEmpty() || !Value(root, key + "\\LocalServer32").IsEmpty();
    };
    if (registered(HKEY_CURRENT_USER)) flags |= 2;
    if (registered(HKEY_LOCAL_MACHINE)) flags |= 1;
    // A broken registration of the known class still counts as installed there.
    if (!(flags & 1) && CheckKnownClassID(HKEY_LOCAL_MACHINE, a_csClsid) != 0) flags |= 1;
    if (!(flags & 2) && CheckKnownClassID(HKEY_CURRENT_USER, a_csClsid) != 0) flags |= 2;
  } catch (...) {
    Q9LOG_CAUGHT("USmartUpdateEx::ReadInstalledScopeMask", "USmartUpdateEx::ReadInstalledScopeMask - EXCEPTION");
  }
  return flags;
}

// Only a file whose component has sign kind 1 is examined; any other passes as true. An examined
// file must be read, have a valid signature and have a trusted signer.
bool USmartUpdateEx::CheckModuleSignature(const CString& a_csPath) {
  if (FindComponentSignKindByFile(SGetFileName(a_csPath)) != 1) return true;
  CCertInfo info;
  return info.ProcessFile(a_csPath) == 1 && info.IsSignatureValid() == 1 && info.IsSignerTrusted() == 1;
}

// Answers 0 when there is no distribution unit to read, 1 when the listed files hold and 2 at the
// first one that is missing or fails its signature check. A unit that lists no files counts as 1.
int USmartUpdateEx::CheckCodeStoreDatabase(HKEY a_hRoot, const CString& a_csClsid) {
  const char* kWhere = "USmartUpdateEx::CheckCodeStoreDatabase";
  CString keyPath = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\" + a_csClsid + "\\Contains\\Files";
  HKEY key = nullptr;
  if (!a_hRoot || RegOpenKeyExA(a_hRoot, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  int result = 1;
  for (DWORD index = 0;; ++index) {
    char name[2600];
    // Set anew on each pass, because the enumeration overwrites it with the length of the name it
    // returned.
    DWORD nameChars = sizeof name;
    LSTATUS rc = RegEnumValueA(key, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;  // a name longer than any path: not a file of ours
    if (rc != ERROR_SUCCESS) break;
    CString file(name);
    if (!Exists(file)) {
      Q9LOG_DETAIL(kWhere, "registry scope", a_hRoot == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE");
      Q9LOG_DETAIL(kWhere, "required component is missing (clsid, dep_file)", a_csClsid, file);
      result = 2;
      break;
    }
    if (!CheckModuleSignature(file)) {
      result = 2;
      break;
    }
  }
  RegCloseKey(key);
  return result;
}

// Answers 0 when the library version is not registered, 1 when its file exists and 2 when the key
// is there but the path is empty or leads nowhere.
int USmartUpdateEx::CheckTypeLib(HKEY a_hRoot, const CString& a_csTypeLib, const CString& a_csVersion) {
  CString key = "SOFTWARE\\Classes\\TypeLib\\" + a_csTypeLib + "\\" + a_csVersion;
  if (!CanOpen(a_hRoot, key)) return 0;
  CString win32 = Value(a_hRoot, key + "\\0\\win32");
  if (win32.IsEmpty()) return 2;
  CString expanded = SExpandEnvironmentStrings(win32);
  if (Exists(expanded)) return 1;
  Q9LOG_ERROR("USmartUpdateEx::CheckTypeLib", "Type library file does not exist (registry, path, expanded path)",
              SGetHKeyName(a_hRoot) + "\\" + key + "\\0\\win32", win32, expanded);
  return 2;
}

// Answers 0 without a class key, 1 when the registration is whole and 2 when it is broken. Whole
// means at least one server entry, a type library and version, and a library that passes
// CheckTypeLib() under the same root.
int USmartUpdateEx::CheckClassID(HKEY a_hRoot, const CString& a_csClsid) {
  const char* kWhere = "USmartUpdateEx::CheckClassID";
  CString key = kClassesClsid + a_csClsid;
  if (!CanOpen(a_hRoot, key)) return 0;
  CString typeLib = Value(a_hRoot, key + "\\TypeLib");
  CString version = Value(a_hRoot, key + "\\Version");
  CString inproc = Value(a_hRoot, key + "\\InprocServer32");
  CString local = Value(a_hRoot, key + "\\LocalServer32");
  CString where = SGetHKeyName(a_hRoot) + "\\" + key;
  if (inproc.IsEmpty() && local.IsEmpty()) {
    Q9LOG_ERROR(kWhere, "InprocServer32 and LocalServer32 keys are missing for CLSID", where);
    return 2;
  }
  if (!typeLib.IsEmpty() && !version.IsEmpty()) {
    if (CheckTypeLib(a_hRoot, typeLib, version) == 1) return 1;
    Q9LOG_ERROR(kWhere, "Type library registration is broken (HKEY: CLSID, TypeLib, Version)",
                SGetHKeyName(a_hRoot) + ": " + key, typeLib, version);
    return 2;
  }
  Q9LOG_ERROR(kWhere,
              "CLSID regisrtation is broken: 'TypeLib' or 'Version' key is mising or empty. (Registry CLSID)", where);
  return 2;
}

// Answers 0 for any class but the known one. For that one it goes beyond CheckClassID(): with the
// class key gone, a type library that is still registered, whole or not, makes the answer 2. Only
// when both are gone is it 0.
int USmartUpdateEx::CheckKnownClassID(HKEY a_hRoot, const CString& a_csClsid) {
  const char* kWhere = "USmartUpdateEx::CheckKnownClassID";
  if (a_csClsid.CompareNoCase(KnownClsid()) != 0) return 0;
  int cls = CheckClassID(a_hRoot, a_csClsid);
  if (cls == 1) return 1;
  if (cls == 2) {
    Q9LOG_ERROR(kWhere, "Class ID registration is broken (hKey, CLSID)", SGetHKeyName(a_hRoot), a_csClsid);
    return 2;
  }
  int lib = CheckTypeLib(a_hRoot, kKnownClass.szTypeLib, kKnownClass.szVersion);
  if (lib == 1) {
    Q9LOG_ERROR(kWhere, "No Class ID, but type library is registered (hKey, CLSID, TypeLib ID)",
                SGetHKeyName(a_hRoot), a_csClsid, kKnownClass.szTypeLib);
    return 2;
  }
  if (lib == 2) {
    Q9LOG_ERROR(kWhere, "No Class ID and type library regisrtration is broken (hKey, CLSID, TypeLib ID)",
                SGetHKeyName(a_hRoot), a_csClsid, kKnownClass.szTypeLib);
    return 2;
  }
  return 0;
}

// Removes the user's copy only when the component is registered in both scopes and the user's is
// older or its version cannot be read. True comes only from the remover; every case with nothing
// to do returns false.
bool USmartUpdateEx::RemoveOldUserComponent(const CString& a_csClsid) {
  const char* kWhere = "USmartUpdateEx::RemoveOldUserComponent";
  if (a_csClsid.IsEmpty()) return false;
  CString userPath, machinePath;
  bool user = ReadClassServerPath(a_csClsid, &userPath, 2);
  bool machine = ReadClassServerPath(a_csClsid, &machinePath, 1);
  if (!user || !machine) {
    Q9LOG_DETAILF(kWhere, "Component %1 is installed only in one scope or ins't installed. Nothing to do.", a_csClsid);
    return false;
  }
  Q9LOG_DETAILF(kWhere, "Component %1 installed in both and machine scope.", a_csClsid);
  DWORD machineMS = 0, machineLS = 0, userMS = 0, userLS = 0;
  // Without a machine version there is nothing to compare with, so the user's copy stays.
  if (getVersion(machinePath, machineMS, machineLS) != 0) {
    Q9LOG_WARN(kWhere, "Failed to get versions of installed components. Returning");
    return false;
  }
  bool userUnreadable = getVersion(userPath, userMS, userLS) != 0;
  // The low part counts only when the high parts are equal: 5 and 900 is older than 6 and 1. Equal
  // versions are not older, so the user's copy is kept.
  bool older = userMS != machineMS ? userMS < machineMS : userLS < machineLS;
  if (userUnreadable || older) {
    Q9LOG_DETAILF(kWhere, "User scope component %1 is older than machine scope. Removing", a_csClsid);
    CControlRemover remover;
    return remover.RemoveUserControl(a_csClsid);
  }
  Q9LOG_DETAILF(kWhere, "User scope component %1 is newer than machine scope. Returning", a_csClsid);
  return false;
}

// Looks in the given folder, the system directory and its drivers folder, in that order, and
// returns the first existing file.
CString ResolveInstalledFilePath(const CString& a_csFolder, const CString& a_csFileName) {
  CString first = SAddBackslash(a_csFolder) + a_csFileName;
  CString system = SAddBackslash(SGetSystemDirectory());
  for (const CString& c : {first, system + a_csFileName, system + "drivers/" + a_csFileName})
    if (Exists(c)) return c;
  // When nothing exists, a name with a dot still gets its path in the given folder, so a non-empty
  // answer does not prove that the file is there. A name without a dot gives empty text.
  return a_csFileName.Find('.') >= 0 ? first : CString();
}
