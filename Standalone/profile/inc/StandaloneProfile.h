// The client's settings as its profile files give them: user-interface
// switches, the session's password policy, the server list, proxy values,
// update packages, corporate DNS suffixes and the connection mode; the merge
// of a gateway's dynamic profile; remembered credentials; trusted sites.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Profile.h"
#include "ULastInfo.h"

// One update package of a dynamic profile.
class CPackageItem {
 public:
  virtual ~CPackageItem() = default;
  CString m_strVersion;
  CString m_strSource;
  CString m_strClsid;
  CString m_strFile;
  CString m_strDestinationDir;
  int m_iNeedInstall = 0;
};

enum ConnectionMode : int {
  CONNECTION_MODE_UNKNOWN = 0,
  ALWAYS_CONNECTED = 1,
  ALWAYS_DISCONNECTED = 2,
  NLA_AUTO_CONNECT = 3,
};
// "ALWAYS_CONNECTED", "ALWAYS_DISCONNECTED", "NLA_AUTO_CONNECT", else "UNKNOWN".
const char* GetConnectionModeName(int mode);
// Exactly those three texts (letter case respected) give 1, 2, 3; anything else 0.
int ParseConnectionMode(const char* text);

enum UpdateMode : int { UPDATE_INSTALL = 0, UPDATE_PROMPT = 1, UPDATE_NEVER = 2 };

class CStandaloneProfile : public CProfile {
 public:
  // Reads every setting (the lock rule applies); always true.
  bool LoadSettings();
  // Writes the settings back to the per-user document (never into a locked
  // section) and, when asked, saves it (signed in locked mode); the save's result.
  bool SaveSettings(bool saveToFile);
  // Loads a gateway's dynamic profile as the administrator profile and merges
  // its servers, current session, labels and DNS suffixes into the per-user document.
  bool LoadDynamicProfile(const char* file, const char* gatewayAddress, bool trusted);
  bool MergeServerList(const char* gatewayAddress);
  bool ReadServerEntries(const char* entryPath, ULastInfo& entry);
  bool WriteServerEntries(const char* entryPath, const ULastInfo& entry);
  void UpdateServerEntry(const char* address);

  CString GetOAuthClientId();
  CString GetOAuthClientSecret();
  CString GetOAuthScopes();
  CString GetOAuthAuthorizationEndpoint();
  CString GetOAuthTokenEndpoint();
  CString GetOAuthDoneURI();
  bool IsPasswordProxyEnabled();
  bool IsWinlogonSessionReuseEnabled();

  // Remembered credentials. Passwords come and go protected for the process
  // (UCryptedString), as they are kept in memory.
  bool IsSavePasswordChecked(const char* server);
  bool IsSavePasswordEnabled(const char* server);
  bool AreCachedCredentialsValid();
  bool GetCredentials(const char* server, bool force, CString& user, CString& password, CString& optionalField,
                      int& sslCertAutoLogin, bool& autoLogonPossible);
  bool SetCredentials(const char* server, bool save, const char* user, const CString& password,
                      const CString& optionalField);
  bool ClearOnDiskCredentials(const char* server);
  bool ClearCachedCredentials();

  // Adds the setup profile's servers to the Trusted Sites zone when it marks
  // them TRUSTED, once for each version of the setup file.
  bool AddServerListToTrustedSites();

  // Settings (start values until the first LoadSettings).
  bool m_bAdvancedMode = false;
  bool m_bMinimizeToTray = false;
  bool m_bToolTips = true;
  bool m_bToaster = true;
  bool m_bBigIcons = false;
  bool m_bToolbarLabels = true;
  bool m_bToolbarVisible = true;
  bool m_bStatusbarVisible = true;
  bool m_bKeepHistory = true;
  bool m_bStayConnected = false;
  int m_iUpdateMode = UPDATE_INSTALL;
  int m_iReconnections = 5;
  bool m_bWebtopLogon = false;
  int m_iProxyType = 0;
  int m_iProxyAutodetect = 0;
  int m_iProxyAutoConfigScript = 0;
  CString m_strProxyAutoConfigScriptUrl;
  int m_iProxyServer = 0;
  CString m_strProxyServerAddress;
  int m_iProxyServerPort = 0;
  ULastInfoList m_serverList;
  CString m_strUserNameLabel = q9profile::ProfileString(q9profile::IDS_USERNAME_LABEL);
  CString m_strPasswordLabel = q9profile::ProfileString(q9profile::IDS_PASSWORD_LABEL);
  std::vector<CPackageItem> m_packages;
  // Written by the loader under m_dnsSuffixLock; read elsewhere on the
  // loader's thread, or through CorporateDnsSuffixes.
  std::vector<CString> m_dnsSuffixes;
  // A copy of the corporate suffixes, safe beside a reload on another thread
  // (the location test reads it on the availability monitor's worker).
  std::vector<CString> CorporateDnsSuffixes() const;
  int m_iConnectionMode = NLA_AUTO_CONNECT;
  bool m_bUiLimited = false;
  bool m_bSessionLimited = false;
  bool m_bServersLimited = false;
  bool m_bProxyLimited = false;
  bool m_bSavePasswordsAllowed = false;
  bool m_bPasswordsOnDisk = true;
  DWORD m_dwCredentialLifetime = 0;  // minutes; 0 = no limit
  BYTE m_bLogoffDoNotWarnUser = 1;
  BYTE m_bLogoffEnabled = 0;
  ULastInfo m_credentialCache;  // m_iReserved: tick count when cached; 0 = nothing cached

 private:
  bool ReadFlag(const char* path);
  void LoadConnectionMode();
  void SaveServerList();
  CString DynamicValue(const char* path);
  bool DynamicSetting(const char* path);

 private:
  // Shared by copies of the profile, which only the tests make.
  std::shared_ptr<std::mutex> m_dnsSuffixLock = std::make_shared<std::mutex>();
};
