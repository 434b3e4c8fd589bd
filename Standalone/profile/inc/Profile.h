// The client's profile files: the setup profile (read only), the per-user
// profile (signed in locked mode) and a dynamic profile pushed by a gateway,
// and the lock rule by which a section that the administrator profile marks
// LIMITED="YES" is read from it and never written.
//
// Locations: the setup profile is "Halbrook/Halvern Client/config.q9c" in the
// machine's application-data folder (SGetSpecialFolderPath(CSIDL_COMMON_APPDATA):
// /etc, or $Q9_COMMON_APPDATA), else "config.q9c" beside the program; the
// per-user profile is "Halbrook/VPN/client.q9c" in the user's (CSIDL_APPDATA:
// $XDG_CONFIG_HOME or ~/.config), or the file the caller names.
#pragma once

#include "UXMLFileData.h"
#include "m_strings.h"

namespace q9profile {

// Message-box types and answers the profile uses.
constexpr UINT kMbOk = 0x0;
constexpr UINT kMbYesNo = 0x4;
constexpr UINT kMbIconError = 0x10;
constexpr UINT kMbIconQuestion = 0x20;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// Texts of the client's string table that the profile shows or defaults to.
constexpr UINT IDS_PASSWORD_LABEL = 65214;
constexpr UINT IDS_USERNAME_LABEL = 65215;
constexpr UINT IDS_CONFIG_CORRUPTED = 65526;
constexpr UINT IDS_CONFIG_RESET_FAILED = 65527;
const char* ProfileString(UINT id);

}  // namespace q9profile

// What the profile needs of the application: its process-wide flags, the
// control program's credentials, its message box and its clock. The
// application implements it over its own state; the defaults are those of a
// normal interactive start.
class IProfileHost {
 public:
  virtual ~IProfileHost() = default;
  // Clear after a restart that follows an update, for a resumed session, on
  // the secure desktop and after a declined update.
  virtual bool IsNormalStart() const { return true; }
  virtual bool HasControlProgramOptions() const { return false; }
  virtual CString GetControlProgramUser() const { return CString(); }
  // Kept protected for the process (UCryptedString), as every password in memory.
  virtual CString GetControlProgramPassword() const { return CString(); }
  virtual bool IsAutoLaunch() const { return false; }
  // The client's one message box (q9profile::kMb* types); the answer (kIdYes, kIdNo, ...).
  virtual int ShowAppMessageBox(const char* text, UINT type) { return type & q9profile::kMbYesNo ? q9profile::kIdNo : 1; }
  // Milliseconds since start-up, wrapping at 2^32.
  virtual DWORD GetTickCount() const;
};

// The process-wide folders the profile finds: where the program's own setup
// profile lies (empty until used) and the per-user profile's folder (ends with "/").
CString GetProgramProfileFolder();
CString GetUserProfileFolder();

class CProfile {
 public:
  enum : DWORD { kDynamicIsAdministrator = 0x1, kDynamicIsTrusted = 0x2 };

  CProfile();
  virtual ~CProfile();
  CProfile(const CProfile&) = delete;
  CProfile& operator=(const CProfile&) = delete;

  // The application's side; null means the defaults of IProfileHost. Not owned.
  void SetHost(IProfileHost* host) { m_pHost = host; }
  IProfileHost& Host() { return m_pHost ? *m_pHost : m_defaultHost; }

  // Finds and loads the setup profile (locked mode comes from it), then,
  // unless setup-only, the per-user profile: the named file, or the user's,
  // which is refreshed from a newer setup profile. A per-user profile that does
  // not load (or fails its signature in locked mode) is replaced by a copy of
  // the setup profile: at once in locked mode, else when the user agrees.
  bool Init(const char* profileFile, bool setupOnly);
  bool LoadClientProfile(const char* profileFile);
  bool ResetClientProfile();

  // The lock rule: whether the path's section is LIMITED="YES" in the administrator profile.
  bool IsLimited(const char* path);
  // Reads follow the lock rule and succeed only with a non-empty value.
  bool GetValue(const char* path, CString& value);
  bool GetIntValue(const char* path, int& value);
  bool GetProtectedValue(const char* path, CString& value);
  bool GetLimitedAttribute(const char* path, CString& value);
  // Writes go to the per-user profile and fail for a locked path.
  bool SetValue(const char* path, const char* text);
  bool SetIntValue(const char* path, int value);
  bool SetProtectedValue(const char* path, const CString& text);
  bool RemoveValue(const char* path);

  UXMLFileData& AdministratorDocument() { return (m_dwFlags & kDynamicIsAdministrator) ? m_dynamicDoc : m_setupDoc; }

  DWORD m_dwFlags = 0;
  CString m_strSetupPath;
  CString m_strClientPath;
  UXMLSignedFileData m_clientDoc;
  UXMLFileData m_setupDoc;
  UXMLFileData m_dynamicDoc;

  bool m_bLockedMode = false;
  bool m_bAlwaysConnectedMode = false;
  int m_iDisconnectedTrafficOption = 0;
  bool m_bSilent = false;  // set by start-up: protected values are written without user interface

 private:
  bool InitBody(const char* profileFile, bool setupOnly);
  void FindSetupProfile();
  bool WriteSetupAsClientProfile();

  IProfileHost* m_pHost = nullptr;
  IProfileHost m_defaultHost;
};
