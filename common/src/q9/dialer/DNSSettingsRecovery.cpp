// The recovery of backup values left behind, the DNS client's notification
// and the search list's log lines.
#include <cstring>
#include <vector>

#include "DNSRegistry.h"
#include "m_log.h"
#include "m_paths.h"
#include "scm/scm.h"

namespace {

using q9resolver::Key;

// Writes registry values back from the backup copies kept beside them, then tells the DNS client
// service that its parameters changed. The recovery goes through the parameters key and each
// interface subkey; in a key the value names are enumerated, and a name carrying the backup suffix
// leads to one restore of the value it belongs to. A backup is deleted after its content has been
// written back, so a restore that failed can be tried again. The search list is logged before and
// after, and the service is notified when at least one value came back.
constexpr DWORD kValueNameChars = 32766;
constexpr DWORD kSubKeyChars = 260;
constexpr const char* kDnsClientService = "Dnscache";

// The table is indexed by the state itself, so slot 0 is a null filler and the range test starts
// at 1. State 4 gives SERVICE_RUNNING; 0 and 9 fall through to the numbered text, for 9
// SERVICE_STATE_UNKNOWN(9).
CString ServiceStateText(DWORD state) {
  static const char* const kNames[] = {nullptr,
                                       "SERVICE_STOPPED",
                                       "SERVICE_START_PENDING",
                                       "SERVICE_STOP_PENDING",
                                       "SERVICE_RUNNING",
                                       "SERVICE_CONTINUE_PENDING",
                                       "SERVICE_PAUSE_PENDING",
                                       "SERVICE_PAUSED"};
  if (state >= 1 && state <= 7) return CString(kNames[state]);
  return FormatArgs("SERVICE_STATE_UNKNOWN(%1)", static_cast<int>(state)).str();
}

}  // namespace

// An entry's position is the type's number, so entries must not be moved or left out. Type 1 gives
// REG_SZ; type 12, one past the last entry, gives REG_UNKNOWN(0xc).
CString SGetRegTypeName(DWORD type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  if (type < sizeof kNames / sizeof kNames[0]) return CString(kNames[type]);
  char buf[32];
  std::snprintf(buf, sizeof buf, "REG_UNKNOWN(0x%x)", static_cast<unsigned>(type));
  return CString(buf);
}

// A constant answer: the system's version is not queried.
bool IsWindows10OrLater() { return true; }

// Reads the value without changing it; a type or length that may upset name resolution is reported
// as a warning and left as it is.
void LogSearchListKey(const char16_t* valueName) {
  const char* F = "UDNSRegistry::LogSearchListKey";
  const std::u16string path = std::u16string(u"HKEY_LOCAL_MACHINE\\") + q9resolver::kParametersKey;
  std::unique_ptr<Key> key;
  LSTATUS status = q9resolver::OpenParametersKey(KEY_READ, &key);
  if (status != ERROR_SUCCESS || !key) {
    Q9LOG_ERRORF(F, "Failed to open \"%1\" - status: %2, error: %3", path.c_str(), static_cast<unsigned>(status),
                 SGetLastErrorText());
    return;
  }
  DWORD type = REG_NONE, size = 0;
  // Asks for type and size alone, with no buffer, so that the buffer below can be made to measure.
  if (key->QueryValue(valueName, &type, nullptr, &size) != ERROR_SUCCESS) {
    Q9LOG_DETAILF(F, "Path: \"%1\", Name: \"%2\" - not found.", path.c_str(), valueName);
    return;
  }
  std::vector<BYTE> data(size, 0);
  DWORD got = size;
  if (key->QueryValue(valueName, &type, data.data(), &got) == ERROR_SUCCESS) data.resize(got);
  // Other types are logged with an empty text, since their bytes need not be characters.
  std::u16string text = type == REG_SZ || type == REG_EXPAND_SZ ? RegistryText(data) : std::u16string();
  Q9LOG_DETAILF(F, "Path: \"%1\", Name: \"%2\", Type: %3, Size: %4, Value: \"%5\"", path.c_str(), valueName,
                SGetRegTypeName(type), static_cast<unsigned>(size), text.c_str());
  if (type != REG_SZ) {
    Q9LOG_WARNF(F,
                "Registry value type %1 at \"%2\\%3\" may break DNS resolution on Windows 10 20H1+. (type REG_SZ is "
                "exepected)",
                SGetRegTypeName(type), path.c_str(), valueName);
  } else if (size != (text.size() + 1) * 2) {
    // The expected size counts two bytes for each character and for the terminator: a text of 3
    // characters needs 8 bytes, so 6 stored bytes end up here. Bytes after the first terminator
    // also cause a mismatch, because the text stops there.
    std::u16string where = path + u"\\" + valueName;
    Q9LOG_WARNF(F,
                "REG_SZ registry value at \"%1\" is not null-terminated (size in registry (bytes): %2, exepected "
                "(bytes): %3, string length(characters): %4, character size: %5). This registry value may break DNS "
                "resolution on Windows 10 20H1+. (REG_SZ value must include the terminating null character)",
                where.c_str(), static_cast<unsigned>(size), static_cast<unsigned>((text.size() + 1) * 2),
                static_cast<unsigned>(text.size()), 2);
  }
}

void LogSearchListValues() {
  LogSearchListKey(u"SearchList");
  // This name is spelled out and has to stay equal to "SearchList" followed by kBackupValueSuffix.
  LogSearchListKey(u"SearchList_Q9_BACKUP_VALUE");
}

// Takes the name of the value itself, without the suffix. True means that the content was written
// back and the backup is gone, which RestoreBackupValuesInKey relies on to come to an end.
bool RestoreBackupValue(Key* key, const char16_t* name) {
  const std::u16string backupName = std::u16string(name) + kBackupValueSuffix;
  DWORD type = REG_BINARY, size = 0;
  LSTATUS status = key->QueryValue(backupName.c_str(), &type, nullptr, &size);
  bool written = false;
  if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && size != 0) {
    std::vector<BYTE> data(size, 0);
    DWORD got = size;
    if (key->QueryValue(backupName.c_str(), &type, data.data(), &got) == ERROR_SUCCESS) {
      data.resize(got);
      if (std::u16string(name) == u"DefaultConnectionSettings" && data.size() > 7) {
        // The counter at bytes 4 to 7 must grow past the one in use.
        DWORD currentType = 0, currentSize = 0;
        // The result needs no test: when there is no current value the size stays 0 and the
        // backup's own counter is kept.
        key->QueryValue(name, &currentType, nullptr, &currentSize);
        std::vector<BYTE> current(currentSize, 0);
        if (currentSize > 7 &&
            key->QueryValue(name, &currentType, current.data(), &currentSize) == ERROR_SUCCESS && currentSize > 7) {
          // The counter is little-endian. Current bytes FF 00 00 00 read as 255, become 256 and
          // are stored in the restored data as 00 01 00 00; the rest of the data comes from the
          // backup.
          std::uint32_t counter = static_cast<std::uint32_t>(current[4]) | static_cast<std::uint32_t>(current[5]) << 8 |
                                  static_cast<std::uint32_t>(current[6]) << 16 |
                                  static_cast<std::uint32_t>(current[7]) << 24;
          counter += 1;
          for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<BYTE>(counter >> (8 * i));
        }
      }
      // The type read from the backup is written too, so the value gets back its former type along
      // with its content.
      written = key->SetValue(name, type, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
    }
  } else if (status == ERROR_SUCCESS && size == 0) {
    // An empty backup stands for an empty value, which is written back with no data as REG_BINARY.
    written = key->SetValue(name, REG_BINARY, nullptr, 0) == ERROR_SUCCESS;
  }
  // A backup that was not written back stays for a later recovery.
  if (!written) return false;
  return key->DeleteValue(backupName.c_str()) == ERROR_SUCCESS;
}

DWORD RestoreBackupValuesInKey(Key* key) {
  if (!key) return 0;
  DWORD result = 0;
  const std::u16string suffix(kBackupValueSuffix);
  // One character more than the longest name accepted, for the terminator.
  std::vector<char16_t> name(kValueNameChars + 1);
  for (DWORD index = 0;;) {
    // Reset for each call, because EnumValue replaces the buffer's size with the length of the
    // name found.
    DWORD chars = kValueNameChars + 1;
    if (key->EnumValue(index, name.data(), &chars, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::u16string n(name.data(), chars);
    // For "SearchList_Q9_BACKUP_VALUE" the suffix is found at 10, so the value to restore is
    // "SearchList".
    std::size_t at = n.find(suffix);
    if (at != std::u16string::npos && RestoreBackupValue(key, n.substr(0, at).c_str())) {
      result = 1;
      // Starting over cannot go on for ever: each restart follows the deletion of one backup, and
      // a backup that could not be restored is passed over by the increment below.
      index = 0;  // the values moved: from the start again
      continue;
    }
    ++index;
  }
  return result;
}

DWORD RestoreBackupValuesInSubkeys(Key* key) {
  if (!key) return 0;
  DWORD result = 0;
  // Restoring values adds and removes no subkeys, so the index can simply advance here.
  for (DWORD index = 0;; ++index) {
    char16_t name[kSubKeyChars + 1] = {};
    DWORD chars = kSubKeyChars + 1;
    if (key->EnumKey(index, name, &chars) != ERROR_SUCCESS) break;
    std::unique_ptr<Key> sub;
    // A subkey that cannot be opened for writing is skipped, and the others are still handled.
    if (key->OpenSubKey(name, KEY_READ | KEY_SET_VALUE, &sub) == ERROR_SUCCESS && sub)
      result |= RestoreBackupValuesInKey(sub.get());
  }
  return result;
}

// The two keys are handled independently: a failure to open one does not keep the other from being
// restored.
bool RestoreDNSRegistryBackups() {
  LogSearchListValues();
  bool a = false, b = false;
  std::unique_ptr<Key> parameters;
  if (q9resolver::OpenParametersKey(KEY_READ | KEY_SET_VALUE, &parameters) == ERROR_SUCCESS)
    a = RestoreBackupValuesInKey(parameters.get()) == 1;
  parameters.reset();
  std::unique_ptr<Key> interfaces;
  // Read access is enough here, since each subkey is opened with its own right to set values.
  if (q9resolver::OpenInterfacesKey(KEY_READ, &interfaces) == ERROR_SUCCESS)
    b = RestoreBackupValuesInSubkeys(interfaces.get()) == 1;
  interfaces.reset();
  LogSearchListValues();
  // Notified after all the writes, so one notification covers both keys.
  if (a || b) FlushDNS(false);
  return a || b;
}

void FlushDNS(bool bQuiet) {
  const char* F = "::FlushDNS";
  try {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
      Q9LOG_WARNF(F, "Failed to connect to service manager (error: %1)", SGetLastErrorText());
      return;
    }
    // SERVICE_PAUSE_CONTINUE is the access right that the parameter-change control requires.
    SC_HANDLE service = OpenServiceA(manager, kDnsClientService, SERVICE_PAUSE_CONTINUE);
    if (!service) {
      Q9LOG_WARNF(F, "Failed to open 'DNS Client' service (error: %1)", SGetLastErrorText());
    } else {
      SERVICE_STATUS status{};
      if (!ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status)) {
        // The quiet flag does not hold back failures. It drops the success line when the service
        // reports that it is running with exit code 0.
        Q9LOG_ERROR(F, "ControlService('DNS Client', SERVICE_CONTROL_PARAMCHANGE) failed (error)", SGetLastErrorText());
      } else if (!bQuiet || status.dwCurrentState != SERVICE_RUNNING || status.dwWin32ExitCode != 0) {
        Q9LOG_DETAILF(F, "%1, %2, %3", "'DNS Client' service notified on configuration change. (state, exit code)",
                      ServiceStateText(status.dwCurrentState), SGetErrorText(status.dwWin32ExitCode));
      }
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  } catch (...) {
    // Swallowed here because callers are promised that these operations do not throw.
    Q9LOG_CAUGHT("FlushDNS", "FlushDNS() - EXCEPTION");
  }
}
