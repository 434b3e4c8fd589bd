// The DNS client settings while a tunnel is up: the tunnel's suffixes go to
// the front of the search list ("SearchList"), with the suffixes the system
// would derive by itself when it has no explicit list; name servers can go in
// front of each active interface's "NameServer". Before the first change of
// a value its content is kept as a backup value beside it (the value's name
// followed by "_Q9_BACKUP_VALUE"); a restore writes the backup back and
// deletes it; the recovery (RestoreDNSRegistryBackups) puts back every backup
// left behind, by any process. Each edit of one value runs under a named
// mutex shared with every process that patches these values.
//
// The keys are those of the resolver-settings layer (platform/resolver),
// which maps them onto this system's settings. No operation throws; failures
// are logged and reported by the results.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "m_strings.h"
#include "m_sync.h"
#include "resolver/resolver.h"

// The patch mutex's name: fixed, the same in every process that patches these values.
constexpr const char* kDnsPatchMutexName = "8C1F4E2A-6B3D-4A95-9E07-D25B71C3F4A8";
// What a backup value's name adds to the name of the value it keeps.
constexpr const char16_t* kBackupValueSuffix = u"_Q9_BACKUP_VALUE";

class UDNSRegistry {
 public:
  struct PatchedInterface {
    DWORD bPatched = 0;  // nonzero while this object holds the interface's name-server value patched
    std::u16string szName;
  };

  UDNSRegistry();
  // Restores what the object still holds patched.
  virtual ~UDNSRegistry();
  UDNSRegistry(const UDNSRegistry&) = delete;
  UDNSRegistry& operator=(const UDNSRegistry&) = delete;

  // The keys and the interface test: the resolver layer's unless overridden.
  virtual LSTATUS OpenInterfacesKey(REGSAM access, std::unique_ptr<q9resolver::Key>* key);
  virtual LSTATUS OpenParametersKey(REGSAM access, std::unique_ptr<q9resolver::Key>* key);
  virtual bool IsInterfaceOperational(const char16_t* name);

  // Patch (bPatch) or restore the search list. 1 when the list changed or was
  // restored, or when patching found every suffix already in front (nothing
  // written, nothing to restore); 1 for a restore when nothing is patched; 0
  // for a patch without a suffix text and on failure.
  DWORD InsertDNSSuffix(const char16_t* reserved, const char16_t* szDNSSuffix, BOOL bPatch, BOOL bAddSuffixesFromNICs);
  // The search-list patch or restore itself: 1 when something changed or was restored.
  DWORD InsertDNSSuffixWin2k(const char16_t* reserved, const char16_t* szDNSSuffix, BOOL bPatch);
  // The name-server patch or restore of every active interface; the result of the last one handled.
  DWORD InsertDNSWin2k(const char16_t* servers, const char16_t* excludedAddress, BOOL bPatch);
  // Inserts (bPatch) or removes the token in the value; true when the value was written.
  bool PatchRegValue(q9resolver::Key* hKey, const char16_t* szValueName, const char16_t* szServerName, BOOL bPatch,
                     BOOL bSpaceSeparated, BOOL bUpdateBackup);
  // Whether the backup must be replaced by the current text; may shorten the current text.
  bool NeedToUpdateBackupValue(const std::u16string& backup, const std::u16string& server, std::u16string& current,
                               BOOL bSpaceSeparated);
  // Writes the backup back and deletes it; true on success.
  bool RestoreBackupRegValue(q9resolver::Key* hKey, const char16_t* szValueName);
  // Resets a search list of a type other than REG_SZ.
  void FixCorruptedSearchListKey();
  // 0 when the interface has an address, 3 when it has none, 52 when its address is the given one.
  DWORD GetInterfaceIPAddress(q9resolver::Key* hKey, const char16_t* address);
  PatchedInterface* FindInterface(const char16_t* name);

  bool IsPatched() const { return m_bPatched != 0; }
  const std::u16string& InsertedSuffixes() const { return m_szInsertedSuffixes; }

 private:
  enum class Patch { kWritten, kAlreadyInFront, kFailed };
  Patch PatchValue(q9resolver::Key* hKey, const char16_t* szValueName, const char16_t* szServerName, BOOL bPatch,
                   BOOL bSpaceSeparated, BOOL bUpdateBackup);
  // Calls `each` for every interface subkey, in order, that has an address
  // other than the excluded one (and is operational, when asked); false when
  // the interfaces key cannot be opened.
  bool ForEachInterface(REGSAM access, const char16_t* excludedAddress, bool operationalOnly, const char* function,
                        const std::function<void(const char16_t* name, q9resolver::Key* key)>& each);
  // Waits for the patch mutex; false after the error line.
  bool AcquirePatchMutex(const char* function, bool textForm);
  void ReleasePatchMutex();

  std::unique_ptr<UMutex> m_hPatchMutex;
  std::u16string m_szDNSServers;
  std::u16string m_szInsertedSuffixes;
  DWORD m_bAddSuffixesFromNICs = 1;
  DWORD m_bPatched = 0;
  std::vector<std::unique_ptr<PatchedInterface>> m_interfaces;
  // Of the last search-list patch: every insertion found its token in front already.
  bool m_bAllInFront = false;
};

// The text of a REG_SZ value's bytes, up to the first terminator.
std::u16string RegistryText(const std::vector<BYTE>& data);

// A temporary UDNSRegistry's FixCorruptedSearchListKey; run once at service start.
void FixCorruptedSearchList();

// --- recovery and notification ---------------------------------------------------

// Puts back every backup value of the parameters key and of each interface
// key; true when at least one was restored (the DNS client is then notified).
bool RestoreDNSRegistryBackups();
// Every backup value of one key; 1 when at least one was restored.
DWORD RestoreBackupValuesInKey(q9resolver::Key* key);
// RestoreBackupValuesInKey for every direct subkey; the OR of their results.
DWORD RestoreBackupValuesInSubkeys(q9resolver::Key* key);
// One value from its backup; true when the backup was deleted.
bool RestoreBackupValue(q9resolver::Key* key, const char16_t* name);
// Tells the DNS client service that its parameters changed.
void FlushDNS(bool bQuiet);
// The search list's log lines: one value of the parameters key, and both.
void LogSearchListKey(const char16_t* valueName);
void LogSearchListValues();
CString SGetRegTypeName(DWORD type);
// This system has what the relay asks of version 10.0 and later (multi-homed name resolution).
bool IsWindows10OrLater();
