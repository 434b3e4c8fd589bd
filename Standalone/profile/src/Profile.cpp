// Loading the profile files and the lock rule.
#include "Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "m_crypted.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "win/codepage.h"

namespace {

// Finds the setup and per-user profile files, loads them, and routes reads and writes of values
// between the documents. Init leads through InitBody and FindSetupProfile to LoadClientProfile and
// ResetClientProfile; the setup profile comes first because locked mode, and with it whether the
// per-user document is signed, is read from it. Afterwards the value accessors ask IsLimited,
// which looks in the administrator document: the dynamic profile once one is loaded, the setup
// profile until then. The two folder names found on the way are process-wide and guarded by
// g_foldersLock.
constexpr const char* kSetupProfileTail = "Halbrook/Halvern Client/config.q9c";
constexpr const char* kUserProfileFolder = "Halbrook/VPN";
constexpr const char* kUserProfileName = "client.q9c";
// Takes the place of a setup profile that does not load, so that m_setupDoc still has a root to
// read from and to copy.
constexpr const char* kEmptyProfile = "<PROFILE/>";

std::mutex g_foldersLock;
CString g_programProfileFolder;
CString g_userProfileFolder;

bool FileExists(const CString& path) {
  struct stat st {};
  return !path.IsEmpty() && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The file's last write as the two halves of a FILETIME (100 ns since 1601).
bool LastWriteTime(const CString& path, DWORD& low, DWORD& high) {
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return false;
  FILETIME t = ToFileTime(st.st_mtim);
  low = t.dwLowDateTime;
  high = t.dwHighDateTime;
  return true;
}

CString FolderOf(const CString& path) {
  CString folder, name;
  SplitPath(path, folder, name);
  return folder;
}

void WriteAlways(const CString& text) {
  // Without a current log the text is dropped.
  if (IUErrorLog* log = q9log::Current()) log->WriteLogStringAlways(text);
}

}  // namespace

namespace q9profile {

const char* ProfileString(UINT id) {
  switch (id) {
    case IDS_PASSWORD_LABEL: return "Password:";
    case IDS_USERNAME_LABEL: return "Username:";
    case IDS_CONFIG_CORRUPTED:
      return "Your configuration data appears to be corrupted.  Would you like to reset them to their default values?";
    case IDS_CONFIG_RESET_FAILED: return "Error reseting configuration values back to default.";
    default: return "";
  }
}

}  // namespace q9profile

DWORD IProfileHost::GetTickCount() const { return ::GetTickCount(); }

CString GetProgramProfileFolder() {
  std::lock_guard<std::mutex> lock(g_foldersLock);
  return g_programProfileFolder;
}

CString GetUserProfileFolder() {
  std::lock_guard<std::mutex> lock(g_foldersLock);
  return g_userProfileFolder;
}

CProfile::CProfile() = default;
CProfile::~CProfile() = default;

void CProfile::FindSetupProfile() {
  CString common = SGetSpecialFolderPath(CSIDL_COMMON_APPDATA);
  if (common.IsEmpty()) {
    Q9LOG_ERROR("CProfile::Init", "Failed to get special folder path CSIDL_COMMON_APPDATA");
  } else {
    m_strSetupPath = SAddBackslash(common) + kSetupProfileTail;
    // The fallback beside the program is taken without a second check; if that file is missing
    // too, the load in InitBody fails and deals with it.
    if (!FileExists(m_strSetupPath)) {
      Q9LOG_DETAIL("CProfile::Init", "Setup profile not found in directory", m_strSetupPath);
      CString folder = SGetModuleFolder();
      m_strSetupPath = folder + "config.q9c";
      std::lock_guard<std::mutex> lock(g_foldersLock);
      g_programProfileFolder = folder;
    }
  }
  WriteAlways(CString("MSI Profile Path: ") + m_strSetupPath);
}

bool CProfile::Init(const char* profileFile, bool setupOnly) {
  int code = 0;
  try {
    return InitBody(profileFile, setupOnly);
  }
  Q9_CATCH_BOUNDARY("CProfile::Init", "CProfile::Init - EXCEPTION", code)
  (void)code;
  return false;
}

bool CProfile::InitBody(const char* profileFile, bool setupOnly) {
  // A path found by an earlier call is used again.
  if (m_strSetupPath.IsEmpty()) FindSetupProfile();

  if (m_setupDoc.LoadUXML(m_strSetupPath)) {
    m_bLockedMode = false;
    CString always;
    if (m_setupDoc.GetValue("PROFILE\\ALWAYS_CONNECTED_MODE", always) && !always.IsEmpty())
      m_bAlwaysConnectedMode = always.CompareNoCase("YES") == 0;
    if (m_bAlwaysConnectedMode) {
      int option = 0;
      m_setupDoc.GetIntValue("PROFILE\\DISCONNECTED_VPN_TRAFFIC_OPTION", option);
      // Options 0 and 2 lock the client. Option 1 keeps always-connected mode without the lock, a
      // case LoadConnectionMode treats on its own.
      if (option == 0 || option == 2) m_bLockedMode = true;
      m_iDisconnectedTrafficOption = option;
    }
  } else {
    Q9LOG_WARN("CProfile::Init", "Unable to load setup profile", m_strSetupPath);
    // An empty path makes the next Init search again, and it keeps ResetClientProfile from
    // comparing timestamps with a file that did not load.
    m_strSetupPath.Empty();
    m_setupDoc.LoadBuffer(kEmptyProfile, std::char_traits<char>::length(kEmptyProfile));
  }
  if (setupOnly) return true;

  // Has to be set before LoadClientProfile, which passes the flag on to the load.
  m_clientDoc.m_bSigned = m_bLockedMode;
  bool result = LoadClientProfile(profileFile);
  // The client path is empty when no per-user folder was found; there is then no file to repair
  // and the user is not asked.
  if (!result && !m_strClientPath.IsEmpty() && m_setupDoc.m_pRoot) {
    bool copy = m_bLockedMode;
    if (!copy)
      copy = Host().ShowAppMessageBox(q9profile::ProfileString(q9profile::IDS_CONFIG_CORRUPTED),
                                      q9profile::kMbIconQuestion | q9profile::kMbYesNo) == q9profile::kIdYes;
    if (copy) {
      result = m_clientDoc.CopyFrom(m_setupDoc);
      if (!result)
        Host().ShowAppMessageBox(q9profile::ProfileString(q9profile::IDS_CONFIG_RESET_FAILED),
                                 q9profile::kMbIconError | q9profile::kMbOk);
    }
  }
  return result;
}

// A file named by the caller is loaded as it stands. The default file goes through
// ResetClientProfile first, which may replace it with the setup profile.
bool CProfile::LoadClientProfile(const char* profileFile) {
  bool result = false;
  if (profileFile && *profileFile) {
    m_strClientPath = profileFile;
    result = m_clientDoc.LoadUXMLEx(m_strClientPath, m_clientDoc.m_bSigned);
  } else {
    CString appData = SGetSpecialFolderPath(CSIDL_APPDATA, true);
    if (!appData.IsEmpty()) {
      CString folder = SAddBackslash(appData) + kUserProfileFolder;
      // The parent comes first because mkdir creates one level at a time. EEXIST is the usual
      // result after the first start; other failures are logged and show up again when the file
      // cannot be loaded.
      for (const CString& f : {SAddBackslash(appData) + "Halbrook", folder})
        if (::mkdir(f, 0700) != 0 && errno != EEXIST)
          Q9LOG_WARNF("CProfile::LoadClientProfile", "Failed to create folder %1: %2", f, std::strerror(errno));
      m_strClientPath = SAddBackslash(folder) + kUserProfileName;
      result = ResetClientProfile();
    }
  }
  std::lock_guard<std::mutex> lock(g_foldersLock);
  // Recorded whether or not the load succeeded.
  g_userProfileFolder = FolderOf(m_strClientPath);
  return result;
}

// Writes the setup document over the per-user file and then resets the per-user document. The
// reset matters to ResetClientProfile, which returns early while m_clientDoc has a root and would
// otherwise keep the old contents.
bool CProfile::WriteSetupAsClientProfile() {
  Q9LOG_DETAIL("CProfile::ResetClientProfile", "CProfile::ResetClientProfile: Overwrite client profile with setup profile.");
  bool written = m_setupDoc.SaveUXML(m_strClientPath);
  m_clientDoc.Reset();
  return written;
}

bool CProfile::ResetClientProfile() {
  if (!FileExists(m_strClientPath)) {
    Q9LOG_DETAIL("CProfile::ResetClientProfile", "Client per-user profile not found");
    // The result of the write is not looked at here; the load at the end of the method decides.
    WriteSetupAsClientProfile();
  } else if (Host().IsNormalStart() && !m_strSetupPath.IsEmpty()) {
    DWORD setupLow = 0, setupHigh = 0, clientLow = 0, clientHigh = 0;
    if (LastWriteTime(m_strSetupPath, setupLow, setupHigh) && LastWriteTime(m_strClientPath, clientLow, clientHigh)) {
      Q9LOG_DETAILF("CProfile::ResetClientProfile",
                    "CProfile::ResetClientProfile: Setup profile timestamp:%1:%2. Client profile: %3:%4", setupLow,
                    setupHigh, clientLow, clientHigh);
      // The halves are joined so that one comparison orders the times: high 1 and low 5 give
      // 4294967301. The setup profile has to be strictly newer; equal times keep the user's file.
      // A refresh replaces the whole file, the user's own settings included.
      unsigned long long setup = (static_cast<unsigned long long>(setupHigh) << 32) | setupLow;
      unsigned long long client = (static_cast<unsigned long long>(clientHigh) << 32) | clientLow;
      if (setup > client) {
        Q9LOG_DETAIL("CProfile::ResetClientProfile", "CProfile::ResetClientProfile: Setup profile is newer.");
        WriteSetupAsClientProfile();
      }
    }
  } else if (!Host().IsNormalStart()) {
    Q9LOG_DETAIL("CProfile::ResetClientProfile", "First start after update - don't overwrite profile");
  }
  // A document already in memory and not reset above is kept without reading the file again.
  if (m_clientDoc.m_pRoot) return true;
  return m_clientDoc.LoadUXMLEx(m_strClientPath, m_clientDoc.m_bSigned) &&
         m_clientDoc.m_iLoadState == UXMLSignedFileData::kLoaded;
}

// ---------------------------------------------------------------------------
// The lock rule

bool CProfile::IsLimited(const char* path) {
  if (!path) return false;
  // The path is cut before its second backslash: in "PROFILE\UI\FORMS\LOGIN" the backslashes found
  // are at 7 and 10, which leaves "PROFILE\UI". A path with fewer than two, such as
  // "PROFILE\SESSION", is used whole. LIMITED therefore counts on the second level, and a mark
  // placed deeper has no effect on the lock.
  std::string section(path);
  std::size_t first = section.find('\\');
  std::size_t second = first == std::string::npos ? first : section.find('\\', first + 1);
  if (second != std::string::npos) section.resize(second);
  CString limited;
  AdministratorDocument().GetAttribute(section.c_str(), "LIMITED", limited);
  return limited.CompareNoCase("YES") == 0;
}

bool CProfile::GetValue(const char* path, CString& value) {
  UXMLFile& doc = IsLimited(path) ? static_cast<UXMLFile&>(AdministratorDocument()) : m_clientDoc;
  return doc.GetValue(path, value) && !value.IsEmpty();
}

bool CProfile::GetIntValue(const char* path, int& value) {
  // Cleared first, so a caller that ignores the result does not go on with its earlier number.
  value = 0;
  UXMLFile& doc = IsLimited(path) ? static_cast<UXMLFile&>(AdministratorDocument()) : m_clientDoc;
  return doc.GetIntValue(path, value);
}

bool CProfile::GetProtectedValue(const char* path, CString& value) {
  UXMLFileData& doc = IsLimited(path) ? AdministratorDocument() : m_clientDoc;
  return doc.GetProtectedString(path, value) && !value.IsEmpty();
}

bool CProfile::GetLimitedAttribute(const char* path, CString& value) {
  // A mark in the per-user file is reported as well, provided the administrator profile does not
  // lock the section. Such a mark informs the caller but does not stop the setters, which go by
  // IsLimited.
  if (!IsLimited(path) && m_clientDoc.GetAttribute(path, "LIMITED", value) && !value.IsEmpty()) return true;
  AdministratorDocument().GetAttribute(path, "LIMITED", value);
  return !value.IsEmpty();
}

bool CProfile::SetValue(const char* path, const char* text) {
  if (IsLimited(path)) return false;
  return m_clientDoc.SetValue(path, text);
}

bool CProfile::SetIntValue(const char* path, int value) {
  if (IsLimited(path)) return false;
  return m_clientDoc.SetIntValue(path, value);
}

bool CProfile::SetProtectedValue(const char* path, const CString& text) {
  if (IsLimited(path)) return false;
  // The text's UTF-16LE characters and their terminating zero character.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.GetString(), -1, nullptr, 0);
  if (n <= 0) return false;
  // The length -1 makes the count include the terminating zero: "abc" gives 4 characters and 8
  // bytes.
  std::vector<char16_t> wide(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, text.GetString(), -1, wide.data(), n);
  std::vector<BYTE> bytes(wide.size() * 2);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    // Low byte first, whatever the byte order of the machine.
    bytes[2 * i] = static_cast<BYTE>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<BYTE>(wide[i] >> 8);
  }
  bool ok = m_clientDoc.SetProtectedString(path, m_bSilent ? q9crypt::CRYPTPROTECT_UI_FORBIDDEN : 0, bytes.data(),
                                           bytes.size());
  // Both buffers hold the text in the clear, and a vector releases its memory without erasing it.
  // They are wiped whether or not the store succeeded.
  WipeBuffer(wide.data(), wide.size() * sizeof(char16_t));
  WipeBuffer(bytes.data(), bytes.size());
  return ok;
}

// False means a locked path; whether the element was there is not reported.
bool CProfile::RemoveValue(const char* path) {
  if (IsLimited(path)) return false;
  m_clientDoc.DeleteElement(path);
  return true;
}
