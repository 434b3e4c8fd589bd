// The connection start of the client: before a session logs on, the server
// to contact is chosen, the firewall opened for it in locked mode, the
// gateway's dynamic profile downloaded through the policy downloader and
// merged, and the server made the current, most recent entry of the list.
// The application object owns one and runs its server checks through it.
#pragma once

#include "PolicyDownloader.h"
#include "StandaloneProfile.h"
#include "m_strings.h"

class CStandaloneDoc;
class UFirewallRequests;

// What the connection start needs of the application and its main window.
class IConnectServerHost {
 public:
  virtual ~IConnectServerHost() = default;
  virtual CStandaloneProfile* GetProfile() = 0;
  // The session object (not referenced); null when there is none.
  virtual IZadEzorirEx* GetApiObject() = 0;
  // The firewall service's requests; null when there is no client.
  virtual UFirewallRequests* GetFirewall() = 0;
  // The application's current server.
  virtual ULastInfo& CurrentServer() = 0;
  // The session document of the main dialog; null without either.
  virtual CStandaloneDoc* GetDocument() { return nullptr; }
  // The document's captive-portal detection: false when there is none to run;
  // else `found` tells whether a portal answered.
  virtual bool DetectCaptivePortal(bool& found) {
    found = false;
    return false;
  }
  // The main dialog told of a portal; its portal flag, its portal window and
  // the connection manager's paused reconnect monitoring.
  virtual void OnCaptivePortalDetected() {}
  virtual bool IsCaptivePortalFlagged() { return false; }
  virtual void HideCaptivePortalDlg() {}
  virtual void ResumeReconnectMonitoring() {}
  // The control program's user and password (protected) when its options were taken.
  virtual bool HasControlProgramOptions() { return false; }
  virtual CString GetControlProgramUser() { return CString(); }
  virtual CString GetControlProgramPassword() { return CString(); }
  // The session object's Silent and UpdateFlags from the profile.
  virtual void ApplyApiSettings() {}
};

class CConnectServer {
 public:
  // The failure of a server check without profile or behind a captive portal.
  static constexpr int kCannotConnect = 12029;  // ERROR_INTERNET_CANNOT_CONNECT
  // The server check of an empty server text.
  static constexpr int kInvalidServer = 87;  // ERROR_INVALID_PARAMETER
  // A dynamic profile that could not be merged.
  static constexpr int kMergeFailed = 13;  // ERROR_INVALID_DATA

  CConnectServer(IConnectServerHost& host, CSPolicyDownloader& downloader);

  // Contacts the server: 0 (or, probe only, the download's 1) on success, else
  // the failure code; probe only leaves the profile and the list as they are.
  int ConnectServer(HWND owner, const CString& server, bool probeOnly);
  // Merges the downloaded dynamic profile and makes the server current.
  int FinishConnectServer(const CString& dynamicFile, const CString& server);
  // The server text the policy downloader holds (empty without one).
  CString GetPolicyServerURL() const { return m_downloader.m_strServer; }
  // The gateway the last session start reached and the address it reached it
  // at: after a redirect the target, whose address is known only when it is
  // written as one. Server checks of the server picker leave it alone.
  struct ContactedGateway {
    CString host;
    CString address;  // empty: not known
  };
  const ContactedGateway& GetContactedGateway() const { return m_contacted; }
  // The profile's location settings to the firewall service (locked mode).
  void SendNLAInfotoService();

 private:
  // The detection after a failed download or merge, with its lines; true
  // when a portal was found (the main dialog has been told).
  bool RunCaptivePortalDetection();
  void ResetApiProxy();
  void RecordContactedGateway();

  IConnectServerHost& m_host;
  CSPolicyDownloader& m_downloader;
  ContactedGateway m_contacted;
};
