/*
 * Puts DNS servers and search suffixes in front of those in the Windows TCP/IP registry settings,
 * and takes them out again. The server lists belong to the single interfaces, while the suffix
 * list is one value for the machine. Both kinds of change end in PatchValue, which saves the old
 * value under a second name, and in RestoreBackupRegValue, which copies it back; each holds a
 * named mutex while it works. The object remembers which interfaces and suffixes it changed, and
 * its destructor undoes what is still in place. A separate repair resets a search list of the
 * wrong registry type.
 */
#include "DNSRegistry.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "m_log.h"
#include "m_paths.h"

namespace {

constexpr DWORD kPatchMutexWaitMs = 10000;
constexpr DWORD kValueBuffer = 511;
constexpr DWORD kAddressBuffer = 255;
constexpr DWORD kSubKeyChars = 260;
constexpr DWORD ERROR_BAD_NETPATH_ = 52;  // the interface's address is the excluded one
constexpr REGSAM kEditAccess = KEY_READ | KEY_SET_VALUE;

using q9resolver::Key;

// A value read into a buffer of the given size, as the fixed buffers read it.
struct Value {
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  DWORD size = 0;
  std::vector<BYTE> data;
};

// On failure data is empty but size keeps whatever the query left there, so callers test status
// before size.
Value ReadValue(Key* key, const char16_t* name, DWORD capacity) {
  Value v;
  v.data.assign(capacity, 0);
  v.size = capacity;
  v.status = key->QueryValue(name, &v.type, v.data.data(), &v.size);
  if (v.status != ERROR_SUCCESS) v.data.clear();
  else v.data.resize(v.size);
  return v;
}

// The result includes the terminating null that REG_SZ data should carry: an empty text gives 2
// bytes and "a" gives 4.
std::vector<BYTE> BytesOf(const std::u16string& text) {
  std::vector<BYTE> out((text.size() + 1) * 2, 0);
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size() * 2);
  return out;
}

bool IsTokenEdge(char16_t c) { return c == u' ' || c == u','; }

// The first whole occurrence of the token at or after `from`: at the start or
// behind " " or ",", and followed by " ", "," or the end.
std::size_t FindWhole(const std::u16string& text, const std::u16string& token, std::size_t from = 0) {
  if (token.empty()) return std::u16string::npos;
  for (std::size_t pos = text.find(token, from); pos != std::u16string::npos; pos = text.find(token, pos + 1)) {
    std::size_t end = pos + token.size();
    if ((pos == 0 || IsTokenEdge(text[pos - 1])) && (end == text.size() || IsTokenEdge(text[end]))) return pos;
  }
  return std::u16string::npos;
}

// Order, duplicates, empty pieces and surrounding whitespace are all lost: "a, b,,a" gives a and
// b.
std::set<std::u16string> TokenSet(const std::u16string& text, char16_t separator) {
  std::set<std::u16string> tokens;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string t = text.substr(start, end - start);
    std::size_t a = 0, b = t.size();
    while (a < b && (t[a] == u' ' || t[a] == u'\t' || t[a] == u'\r' || t[a] == u'\n')) ++a;
    while (b > a && (t[b - 1] == u' ' || t[b - 1] == u'\t' || t[b - 1] == u'\r' || t[b - 1] == u'\n')) --b;
    if (b > a) tokens.insert(t.substr(a, b - a));
    // When no separator is left, end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return tokens;
}

unsigned U(LSTATUS v) { return static_cast<unsigned>(v); }

}  // namespace

// Stops at the first null or at the end of the data, so unterminated values can be read too; an
// odd last byte is ignored. The copy by memcpy avoids reading a char16_t through a byte pointer.
std::u16string RegistryText(const std::vector<BYTE>& data) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c;
    std::memcpy(&c, data.data() + i, 2);
    if (!c) break;
    text += c;
  }
  return text;
}

// --- the object -----------------------------------------------------------------------

UDNSRegistry::UDNSRegistry() {
  try {
    m_hPatchMutex = std::make_unique<UMutex>(kDnsPatchMutexName);
  } catch (const std::exception&) {
    // The object stays usable without the mutex, but AcquirePatchMutex then fails, and with it
    // every patch and restore.
    m_hPatchMutex.reset();
    Q9LOG_ERRORF("UDNSRegistry::UDNSRegistry", "CreateMutex failed (error %1)", SGetLastErrorText());
  }
}

UDNSRegistry::~UDNSRegistry() {
  try {
    DWORD a = 0;
    bool anyPatched = std::any_of(m_interfaces.begin(), m_interfaces.end(),
                                  [](const std::unique_ptr<PatchedInterface>& i) { return i->bPatched != 0; });
    // Goes through the interfaces again but touches only those whose record is marked. The server
    // text is needed where a backup cannot be restored and the entry has to be cut out instead.
    if (anyPatched) a = InsertDNSWin2k(m_szDNSServers.c_str(), nullptr, FALSE);
    m_interfaces.clear();
    if (m_bPatched) {
      // On a restore the suffix text is only logged; the old list comes from the backup value. The
      // call clears the very string passed in, so it must not read that argument later on.
      InsertDNSSuffixWin2k(nullptr, m_szInsertedSuffixes.c_str(), FALSE);
      FlushDNS(false);
    } else if (a) {
      FlushDNS(false);
    }
  } catch (...) {
    // An exception leaving a destructor would end the process, so it is logged and dropped here.
    Q9LOG_CAUGHT("UDNSRegistry::~UDNSRegistry", "UDNSRegistry::~UDNSRegistry - EXCEPTION");
  }
}

LSTATUS UDNSRegistry::OpenInterfacesKey(REGSAM access, std::unique_ptr<Key>* key) {
  return q9resolver::OpenInterfacesKey(access, key);
}

LSTATUS UDNSRegistry::OpenParametersKey(REGSAM access, std::unique_ptr<Key>* key) {
  return q9resolver::OpenParametersKey(access, key);
}

// An interface the system does not list counts as down, while a failure to get the list counts as
// up.
bool UDNSRegistry::IsInterfaceOperational(const char16_t* name) {
  if (!name) {
    Q9LOG_WARN("UDNSRegistry::IsInterfaceOperational", "Invalid argument");
    return false;
  }
  bool up = false;
  DWORD r = q9resolver::InterfaceOperational(name, &up);
  if (r == ERROR_NOT_FOUND) {
    Q9LOG_DETAIL("UDNSRegistry::IsInterfaceOperational", "Interface not found in GetAdapterIndex()", name);
    return false;
  }
  if (r != ERROR_SUCCESS) {
    // Without the system's list an interface counts as connected.
    Q9LOG_ERROR("UDNSRegistry::IsInterfaceOperational", "Cannot load library", SGetErrorText(r));
    return true;
  }
  return up;
}

bool UDNSRegistry::AcquirePatchMutex(const char* function, bool textForm) {
  int r = m_hPatchMutex ? m_hPatchMutex->Acquire(kPatchMutexWaitMs) : -1;
  // An abandoned mutex is owned by this thread as well: its last holder ended without releasing
  // it. A timeout or a missing mutex gives false, and the caller must then leave the registry
  // alone and not release.
  if (r == 0 || r == static_cast<int>(WAIT_ABANDONED)) return true;
  DWORD wait = r == -1 ? WAIT_FAILED : static_cast<DWORD>(r);
  if (textForm) {
    Q9LOG_ERRORF(function, "WaitForSingleObject failed (return value: %1, error: %2)", wait, SGetLastErrorText());
  } else {
    Q9LOG_ERRORF(function, "WaitForSingleObject failed (error %1/%2)", wait, static_cast<unsigned>(GetLastError()));
  }
  return false;
}

void UDNSRegistry::ReleasePatchMutex() {
  if (m_hPatchMutex) m_hPatchMutex->Release();
}

// The records are held by unique_ptr, so the returned pointer stays good when m_interfaces grows.
UDNSRegistry::PatchedInterface* UDNSRegistry::FindInterface(const char16_t* name) {
  if (!name) return nullptr;
  for (auto& i : m_interfaces)
    if (i->szName == name) return i.get();
  return nullptr;
}

// True means that the value was written. A server already in front gives false, just as a failure
// does; callers that need the difference use PatchValue.
bool UDNSRegistry::PatchRegValue(Key* hKey, const char16_t* szValueName, const char16_t* szServerName, BOOL bPatch,
                                 BOOL bSpaceSeparated, BOOL bUpdateBackup) {
  return PatchValue(hKey, szValueName, szServerName, bPatch, bSpaceSeparated, bUpdateBackup) == Patch::kWritten;
}

// With bPatch the token goes to the front and the old value is backed up; without it the token is
// cut out. bUpdateBackup allows an existing backup to be replaced.
UDNSRegistry::Patch UDNSRegistry::PatchValue(Key* hKey, const char16_t* szValueName, const char16_t* szServerName,
                                             BOOL bPatch, BOOL bSpaceSeparated, BOOL bUpdateBackup) {
  const char* F = "UDNSRegistry::PatchRegValue";
  if (!szServerName || !*szServerName) {
    Q9LOG_ERROR(F, "Invalid argument: szServerName");
    return Patch::kFailed;
  }
  if (!szValueName || !*szValueName) {
    Q9LOG_ERROR(F, "Invalid argument: szValueName");
    return Patch::kFailed;
  }
  if (!hKey) {
    Q9LOG_ERROR(F, "Invalid argument: hKey");
    return Patch::kFailed;
  }
  // Held from the first read to the last write, so another holder of the mutex cannot change the
  // list in between. Release gives it back on every return and on an exception.
  if (!AcquirePatchMutex(F, false)) return Patch::kFailed;
  struct Release {
    UDNSRegistry* self;
    ~Release() { self->ReleasePatchMutex(); }
  } release{this};

  const char16_t separator = bSpaceSeparated ? u' ' : u',';
  const std::u16string server(szServerName);
  DWORD type = REG_NONE, size = 0;
  LSTATUS ret = hKey->QueryValue(szValueName, &type, nullptr, &size);
  // Only a non-empty REG_SZ is taken over. When patching, anything else counts as an empty list;
  // when removing, there is nothing to cut and the call fails.
  bool usable = ret == ERROR_SUCCESS && type == REG_SZ && size != 0;
  if (!usable) {
    Q9LOG_DETAILF(F, "could not query %1 value dwRet = %2 dwType=%3 dwSize=%4", szValueName, U(ret),
                  static_cast<unsigned>(type), static_cast<unsigned>(size));
    if (!bPatch) return Patch::kFailed;
  }
  // The old content, as its bytes (for the backup) and its text.
  std::vector<BYTE> oldBytes;
  if (usable) {
    oldBytes.assign(size, 0);
    DWORD got = size;
    // The value may have changed since its size was read, so got, and not size, decides how many
    // bytes are kept.
    ret = hKey->QueryValue(szValueName, &type, oldBytes.data(), &got);
    if (ret != ERROR_SUCCESS) {
      if (!bPatch) {
        Q9LOG_DETAILF(F, "%1, %2, %3", "2 - could not query value", szValueName, U(ret));
        return Patch::kFailed;
      }
      usable = false;
      oldBytes.clear();
    } else {
      oldBytes.resize(got);
    }
  }
  std::u16string content = RegistryText(oldBytes);

  if (!bPatch) {
    std::size_t pos = FindWhole(content, server);
    if (pos != std::u16string::npos) {
      std::size_t cut = server.size();
      // One separator goes along with the token: cutting s out of "a,s,b" removes two characters
      // at 2 and leaves "a,b".
      if (pos + cut < content.size() && IsTokenEdge(content[pos + cut])) ++cut;
      content.erase(pos, cut);
    }
  } else {
    // Already in front: nothing to write, and no backup either, so that
    // nothing is left behind that a later recovery would put back.
    if (FindWhole(content, server) == 0) return Patch::kAlreadyInFront;

    const std::u16string backupName = std::u16string(szValueName) + kBackupValueSuffix;
    DWORD backupType = REG_NONE, backupSize = 0;
    bool backupExists = hKey->QueryValue(backupName.c_str(), &backupType, nullptr, &backupSize) == ERROR_SUCCESS;
    std::u16string backupText;
    if (backupExists && (backupType == REG_SZ || backupType == REG_EXPAND_SZ)) {
      std::vector<BYTE> b(backupSize, 0);
      DWORD got = backupSize;
      if (hKey->QueryValue(backupName.c_str(), &backupType, b.data(), &got) == ERROR_SUCCESS) {
        b.resize(got);
        backupText = RegistryText(b);
      }
    }
    bool update = bUpdateBackup != 0;
    std::u16string current = content;
    bool shortened = false;
    // Without a readable backup text there is nothing to compare, so bUpdateBackup alone decides.
    if (update && !backupText.empty()) {
      update = NeedToUpdateBackupValue(backupText, server, current, separator == u' ');
      shortened = current != content;
    }
    // The backup is written before the value itself, so the old list is already stored if the
    // process ends between the two.
    if (!backupExists || update) {
      // An unusable old value is backed up as an empty string of 2 bytes, which
      // RestoreBackupRegValue accepts. Otherwise the original bytes are kept unless the text was
      // shortened.
      std::vector<BYTE> backup = !usable ? BytesOf(u"") : shortened ? BytesOf(current) : oldBytes;
      hKey->SetValue(backupName.c_str(), REG_SZ, backup.data(), static_cast<DWORD>(backup.size()));
    }

    // The token first; a whole occurrence further on goes, with the separator in front of it.
    std::size_t further = FindWhole(content, server);
    // A hit at 0 has already returned above, so further is at least 1 and the separator before it
    // exists. For s in "a,s,b" this leaves "a,b", and the next line makes it "s,a,b".
    if (further != std::u16string::npos) content.erase(further - 1, server.size() + 1);
    content = content.empty() ? server : server + separator + content;
  }
  std::vector<BYTE> bytes = BytesOf(content);
  ret = hKey->SetValue(szValueName, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
  return ret == ERROR_SUCCESS ? Patch::kWritten : Patch::kFailed;
}

bool UDNSRegistry::NeedToUpdateBackupValue(const std::u16string& backup, const std::u16string& server,
                                           std::u16string& current, BOOL bSpaceSeparated) {
  const char* F = "UDNSRegistry::NeedToUpdateBackupValue";
  // An empty current list gives false, so a backup with content is not replaced by nothing.
  if (backup.empty() || server.empty() || current.empty()) {
    Q9LOG_ERROR(F, "Empty arguments");
    return false;
  }
  Q9LOG_DETAILF(F, "backup dns:%1, server dns:%2, current dns:%3", backup.c_str(), server.c_str(), current.c_str());
  const char16_t separator = bSpaceSeparated ? u' ' : u',';
  std::set<std::u16string> currentTokens = TokenSet(current, separator);
  std::set<std::u16string> backupTokens = TokenSet(backup, separator);
  if (!backupTokens.count(server) && currentTokens.count(server) && separator == u',' &&
      current.compare(0, server.size(), server) == 0 && current.size() > server.size())
    current = current.substr(server.size() + 1);
  // Sets are compared, so the same entries in another order do not replace the backup: "a,b" and
  // "b,a" are equal here.
  if (currentTokens != backupTokens) {
    Q9LOG_DETAILF(F, "Update backup value from %1 to %2", backup.c_str(), current.c_str());
    return true;
  }
  return false;
}

// Copies the saved bytes back unchanged. False means that the old value was not put back, and
// InsertDNSWin2k then cuts out its own entry instead.
bool UDNSRegistry::RestoreBackupRegValue(Key* hKey, const char16_t* szValueName) {
  const char* F = "UDNSRegistry::RestoreBackupRegValue";
  if (!hKey || !szValueName) return false;
  if (!AcquirePatchMutex(F, false)) return false;
  struct Release {
    UDNSRegistry* self;
    ~Release() { self->ReleasePatchMutex(); }
  } release{this};
  const std::u16string backupName = std::u16string(szValueName) + kBackupValueSuffix;
  DWORD type = REG_NONE, size = 0;
  LSTATUS ret = hKey->QueryValue(backupName.c_str(), &type, nullptr, &size);
  if (ret != ERROR_SUCCESS || type != REG_SZ || size == 0) {
    Q9LOG_ERRORF(F, "could not query %1 value dwRet = %2 dwType=%3 dwSize=%4", backupName.c_str(), U(ret),
                 static_cast<unsigned>(type), static_cast<unsigned>(size));
    return false;
  }
  std::vector<BYTE> data(size, 0);
  DWORD got = size;
  ret = hKey->QueryValue(backupName.c_str(), &type, data.data(), &got);
  if (ret != ERROR_SUCCESS) {
    Q9LOG_ERRORF(F, "could not query %1 value dwRet = %2 dwType=%3 dwSize=%4", backupName.c_str(), U(ret),
                 static_cast<unsigned>(type), static_cast<unsigned>(size));
    return false;
  }
  ret = hKey->SetValue(szValueName, REG_SZ, data.data(), got);
  if (ret != ERROR_SUCCESS) {
    Q9LOG_WARNF(F, "%1, %2, %3", "could not set value ", backupName.c_str(), U(ret));
    return false;
  }
  // Deleted only once the value is written, so a failed write keeps the backup for another try.
  hKey->DeleteValue(backupName.c_str());
  return true;
}

DWORD UDNSRegistry::GetInterfaceIPAddress(Key* hKey, const char16_t* address) {
  for (const char16_t* name : {u"IPAddress", u"DhcpIPAddress"}) {
    Value v = ReadValue(hKey, name, kAddressBuffer);
    if (v.status != ERROR_SUCCESS) continue;
    std::u16string text = RegistryText(v.data);  // the first string of a multi-string
    if (address && text == address) return ERROR_BAD_NETPATH_;
    if (text != u"0.0.0.0") return ERROR_SUCCESS;
  }
  return ERROR_PATH_NOT_FOUND;
}

DWORD UDNSRegistry::InsertDNSSuffix(const char16_t* reserved, const char16_t* szDNSSuffix, BOOL bPatch,
                                    BOOL bAddSuffixesFromNICs) {
  const char* F = "UDNSRegistry::InsertDNSSuffix";
  if (bPatch && !szDNSSuffix) {
    Q9LOG_WARN(F, "called with empty string. Nothing to do");
    return 0;
  }
  // With nothing patched there is nothing to undo, which counts as success.
  if (!bPatch && !m_bPatched) {
    Q9LOG_DETAIL(F, "called to restore but not patched. Nothing to do.");
    return 1;
  }
  // Kept in a member because InsertDNSSuffixWin2k reads it from there.
  if (bPatch) m_bAddSuffixesFromNICs = bAddSuffixesFromNICs ? 1 : 0;
  // A copy, since a restore clears m_szInsertedSuffixes while it runs.
  std::u16string suffixes = bPatch ? std::u16string(szDNSSuffix) : m_szInsertedSuffixes;
  DWORD r = InsertDNSSuffixWin2k(reserved, suffixes.c_str(), bPatch);
  if (r) {
    FlushDNS(false);
    return r;
  }
  // Every suffix already in front: the list is as asked, and nothing is held to restore.
  return bPatch && m_bAllInFront ? 1 : 0;
}

// Returns 1 when the registry was changed. Zero covers both a failure and a list already in order,
// and m_bAllInFront tells the two apart for InsertDNSSuffix.
DWORD UDNSRegistry::InsertDNSSuffixWin2k(const char16_t* reserved, const char16_t* szDNSSuffix, BOOL bPatch) {
  const char* F = "UDNSRegistry::InsertDNSSuffixWin2k";
  const char* L = "DNSRegistry::InsertDNSSuffixWin2k";
  const char16_t* suffixText = szDNSSuffix ? szDNSSuffix : u"";
  Q9LOG_DETAILF(F, "%1, %2, %3, %4", "ENTER - (szDNSSuffix, bPatch, m_bAddSuffixesFromNICs):", suffixText,
                bPatch ? "modify" : "restore", static_cast<unsigned>(m_bAddSuffixesFromNICs));
  LogSearchListValues();
  m_bAllInFront = false;
  std::unique_ptr<Key> key;
  LSTATUS status = OpenParametersKey(kEditAccess, &key);
  if (status != ERROR_SUCCESS || !key) {
    Q9LOG_ERRORF(F, "Failed to open registry key %1 (result:%2)", q9resolver::kParametersKey, U(status));
    return 0;
  }
  if (!bPatch) {
    bool r = RestoreBackupRegValue(key.get(), u"SearchList");
    key.reset();
    // The marks are cleared even if the backup was missing, so a restore is tried once and not
    // repeated by the destructor.
    m_bPatched = 0;
    m_szInsertedSuffixes.clear();
    LogSearchListValues();
    if (!r) Q9LOG_WARN(L, "Backup redistry keys is missing. SearchList was not restored.");
    Q9LOG_DETAILF(L, "%1, %2", "LEAVE (bPatch):", "restore");
    return r ? 1 : 0;
  }

  DWORD changed = 0;
  int attempted = 0, failed = 0;
  // Each token goes to the very front, so the calls below run from the lowest priority to the
  // highest.
  auto insert = [&](const std::u16string& token) {
    ++attempted;
    // bUpdateBackup is FALSE here: the first token creates the backup if there is none, and the
    // following ones must not replace it with a list that is already half patched.
    Patch p = PatchValue(key.get(), u"SearchList", token.c_str(), TRUE, FALSE, FALSE);
    if (p == Patch::kWritten) {
      changed = 1;
      if (!m_szInsertedSuffixes.empty()) m_szInsertedSuffixes += u' ';
      m_szInsertedSuffixes += token;
    } else if (p == Patch::kFailed) {
      ++failed;
    }
  };

  if (m_bAddSuffixesFromNICs) {
    Value list = ReadValue(key.get(), u"SearchList", kValueBuffer);
    // More than 2 bytes means more than the terminating null. Windows uses an explicit list in
    // place of the primary and connection domains, so if there was none, these must be added or
    // names under them would stop resolving.
    if (list.status == ERROR_SUCCESS && list.size > 2) {
      Q9LOG_DETAILF(F, "%1, %2, %3", "system configured with explicit suffixes (SearchList, size)",
                    RegistryText(list.data).c_str(), static_cast<unsigned>(list.size));
    } else {
      Q9LOG_DETAILF(F, "%1, %2, %3", "System is NOT configured with explicit suffixes (dwRet,dwSize)", U(list.status),
                    static_cast<unsigned>(list.size));
      std::u16string primary;
      Value nv = ReadValue(key.get(), u"NV Domain", kValueBuffer);
      // Domain is read only when NV Domain cannot be.
      Value candidate = nv.status == ERROR_SUCCESS && nv.size >= 1 ? nv : ReadValue(key.get(), u"Domain", kValueBuffer);
      if (candidate.status == ERROR_SUCCESS && candidate.size > 2) primary = RegistryText(candidate.data);
      if (!primary.empty()) {
        DWORD devolution = 0;
        DWORD devolutionSize = sizeof devolution, devolutionType = 0;
        bool devolve = key->QueryValue(u"UseDomainNameDevolution", &devolutionType,
                                       reinterpret_cast<BYTE*>(&devolution), &devolutionSize) == ERROR_SUCCESS &&
                       devolutionType == REG_DWORD && devolution != 0;
        if (devolve) {
          // The parent domains, longest last: a.b.corp.com gives corp.com, then b.corp.com.
          std::u16string rest = primary;
          std::size_t dot = rest.rfind(u'.');
          if (dot != std::u16string::npos) {
            // built starts as the last label alone and is inserted only after another label is put
            // before it, so "com" never goes in. For corp.com the loop does not run at all, and
            // the full name is added further down.
            std::u16string built = rest.substr(dot + 1);
            rest.resize(dot);
            for (dot = rest.rfind(u'.'); dot != std::u16string::npos; dot = rest.rfind(u'.')) {
              built = rest.substr(dot + 1) + u"." + built;
              rest.resize(dot);
              insert(built);
            }
          }
        } else {
          insert(primary);
        }
      }
      ForEachInterface(KEY_READ, nullptr, true, F, [&](const char16_t*, Key* sub) {
        Value domain = ReadValue(sub, u"Domain", kValueBuffer);
        // Fewer than 3 bytes hold no text beyond the null, so the domain from DHCP is used when
        // the static one is empty or missing.
        if (domain.status != ERROR_SUCCESS || domain.size < 3) domain = ReadValue(sub, u"DhcpDomain", kValueBuffer);
        if (domain.status == ERROR_SUCCESS && domain.size >= 3) {
          std::u16string text = RegistryText(domain.data);
          if (!text.empty()) insert(text);
        }
      });
      // Comes after the interfaces' domains so that the primary domain ends up before them. If it
      // is already in the list, PatchValue moves it.
      if (!primary.empty()) insert(primary);
    }
  }

  // The suffix text's pieces, the last first, so that the first ends up first.
  std::vector<std::u16string> pieces;
  std::u16string piece;
  // The terminating null also closes the last piece, and empty pieces are dropped: "a, b;c" gives
  // a, b and c.
  for (const char16_t* p = suffixText;; ++p) {
    if (!*p || *p == u' ' || *p == u',' || *p == u';') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
      if (!*p) break;
    } else {
      piece += *p;
    }
  }
  // With a, b and c and an existing list "x", the value grows to "c,x", then "b,c,x", then
  // "a,b,c,x".
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) insert(*it);

  key.reset();
  // Added to the mark and not assigned, so a later call that changes nothing does not forget that
  // an earlier change still needs a restore.
  m_bPatched |= changed;
  m_bAllInFront = !changed && attempted > 0 && failed == 0;
  LogSearchListValues();
  Q9LOG_DETAILF(L, "%1, %2", "LEAVE (bPatch):", "modify");
  return changed;
}

DWORD UDNSRegistry::InsertDNSWin2k(const char16_t* servers, const char16_t* excludedAddress, BOOL bPatch) {
  DWORD r = 0;
  // Patching takes only interfaces that are up. A restore also takes those that are down, since
  // one may have lost its connection after it was patched.
  ForEachInterface(kEditAccess, excludedAddress, bPatch != 0, "UDNSRegistry::InsertDNSWin2k",
                   [&](const char16_t* name, Key* sub) {
    PatchedInterface* record = FindInterface(name);
    if (!record) {
      auto made = std::make_unique<PatchedInterface>();
      made->szName = name;
      record = made.get();
      m_interfaces.push_back(std::move(made));
    }
    const char16_t* value = u"NameServer";
    BOOL spaced = FALSE;
    DWORD dhcp = 0, dhcpSize = sizeof dhcp, dhcpType = 0;
    if (sub->QueryValue(u"EnableDHCP", &dhcpType, reinterpret_cast<BYTE*>(&dhcp), &dhcpSize) == ERROR_SUCCESS &&
        dhcp != 0) {
      DWORD type = 0, size = 0;
      LSTATUS s = sub->QueryValue(u"NameServer", &type, nullptr, &size);
      if (s != ERROR_SUCCESS || size <= 4) {
        value = u"DhcpNameServer";
        spaced = TRUE;
      }
    }
    if (bPatch) {
      // The backup may be renewed here, unlike for the suffixes, so servers that changed since the
      // last patch are the ones put back later.
      r = PatchRegValue(sub, value, servers, TRUE, spaced, TRUE) ? 1 : 0;
      // The mark is only ever added here, as a server already in front gives 0 although an earlier
      // patch is still in place.
      record->bPatched |= r;
    } else if (record->bPatched) {
      r = RestoreBackupRegValue(sub, value) ? 1 : 0;
      // Without a usable backup, only the given servers are cut from the list and the rest stays.
      if (!r) r = PatchRegValue(sub, value, servers, FALSE, spaced, FALSE) ? 1 : 0;
      record->bPatched = 0;
    }
  });
  return r;
}

// Passes each interface that has an address other than the excluded one to the callback, with its
// key opened for the given access. True says that the list of interfaces could be opened, not that
// one was visited.
bool UDNSRegistry::ForEachInterface(REGSAM access, const char16_t* excludedAddress, bool operationalOnly,
                                    const char* function, const std::function<void(const char16_t*, Key*)>& each) {
  std::unique_ptr<Key> interfaces;
  if (OpenInterfacesKey(KEY_READ, &interfaces) != ERROR_SUCCESS || !interfaces) return false;
  for (DWORD index = 0;; ++index) {
    char16_t name[kSubKeyChars + 1] = {};
    DWORD chars = kSubKeyChars + 1;
    LSTATUS e = interfaces->EnumKey(index, name, &chars);
    // A name too long for the buffer is skipped, and the index still moves on.
    if (e == ERROR_MORE_DATA) continue;
    if (e != ERROR_SUCCESS) break;
    std::unique_ptr<Key> sub;
    if (interfaces->OpenSubKey(name, access, &sub) != ERROR_SUCCESS || !sub) continue;
    if (GetInterfaceIPAddress(sub.get(), excludedAddress) != ERROR_SUCCESS) continue;
    if (operationalOnly && !IsInterfaceOperational(name)) {
      Q9LOG_WARNF(function, "IsInterfaceOperational failed. Skip %1. (szSubKeyName: %2",
                  static_cast<unsigned>(index + 1), name);
      continue;
    }
    // The key belongs to this loop and closes after the call, so the callback must not keep it.
    // Adding or deleting subkeys from there would shift the index.
    each(name, sub.get());
  }
  return true;
}

void UDNSRegistry::FixCorruptedSearchListKey() {
  const char* F = "UDNSRegistry::FixCorruptedSearchListKey";
  if (!AcquirePatchMutex(F, true)) return;
  struct Release {
    UDNSRegistry* self;
    ~Release() { self->ReleasePatchMutex(); }
  } release{this};
  std::unique_ptr<Key> key;
  LSTATUS status = OpenParametersKey(kEditAccess, &key);
  if (status != ERROR_SUCCESS || !key) {
    Q9LOG_ERRORF(F, "Failed to open registry key: \"%1\" (status code: %2, error: %3)", q9resolver::kParametersKey,
                 U(status), SGetErrorText(static_cast<DWORD>(status)));
    return;
  }
  DWORD type = REG_NONE, size = 0;
  // A missing value is treated as REG_NONE and left alone; only one that exists with a type other
  // than REG_SZ is reset.
  if (key->QueryValue(u"SearchList", &type, nullptr, &size) != ERROR_SUCCESS) type = REG_NONE;
  if (type != REG_NONE && type != REG_SZ) {
    LogSearchListValues();
    Q9LOG_WARNF(F,
                "DNS Suffix Search registry key (\"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"
                "\\SearchList\") is corrupted (type is %1 while REG_SZ is exepected). This may break DNS resolution "
                "on Windows 10 20H1. Resetting \"SearchList\" to empty null-terminated REG_SZ.",
                SGetRegTypeName(type));
    // The old content is given up, not converted, and no backup is made.
    std::vector<BYTE> empty = BytesOf(u"");
    key->SetValue(u"SearchList", REG_SZ, empty.data(), static_cast<DWORD>(empty.size()));
    LogSearchListValues();
  }
}

void FixCorruptedSearchList() {
  // The repair sets none of the patch marks, so the destructor of this short-lived object has
  // nothing to undo.
  UDNSRegistry registry;
  registry.FixCorruptedSearchListKey();
}
