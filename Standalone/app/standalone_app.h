// The client program's application object: start-up and shutdown on the
// wxWidgets application of the GUI thread.
#pragma once

#include <wx/app.h>
#include <wx/brush.h>
#include <wx/weakref.h>

#include <memory>

#include "ConnectServer.h"
#include "NLAController.h"
#include "RozUdev.h"
#include "StandaloneDoc.h"
#include "ClientCustomization.h"
#include "ClientSettings.h"
#include "StandaloneProfile.h"
#include "UpdateMgr.h"
#include "client_update.h"
#include "firewall_requests.h"
#include "m_strings.h"
#include "standalone_app_core.h"
#include "zrSmartUpdateEx.h"

class CMainFrame;
class CStandaloneApp;

// What the profile needs of the application.
class CClientProfileHost : public IProfileHost {
 public:
  explicit CClientProfileHost(CStandaloneApp& app) : m_app(app) {}
  bool IsNormalStart() const override;
  bool HasControlProgramOptions() const override;
  CString GetControlProgramUser() const override;
  CString GetControlProgramPassword() const override;
  bool IsAutoLaunch() const override;
  int ShowAppMessageBox(const char* text, UINT type) override;

 private:
  CStandaloneApp& m_app;
};

// What the session document needs of the application and its main window.
class CClientDocHost : public IStandaloneDocHost {
 public:
  explicit CClientDocHost(CStandaloneApp& app) : m_app(app) {}
  IUnknown* GetApiObject() override;
  CStandaloneProfile* GetProfile() override;
  CString GetCurrentServer() override;
  int ConnectCurrentServer() override;
  HWND GetMainWindow() override;
  HWND GetWebLogonLoadingCtrl() override;
  void UpdateCurrentServerEntry() override;
  void ClearControlProgramLogon() override;
  CString TakeResumeSession() override;
  bool IsControlProgramRunning() override;
  CString GetAppTitle() override;
  CString GetServerInUse() override;
  bool GetContactedGateway(CString& host, CString& address) override;
  void ShowWaitBox(const int* state) override;
  void UpdateStatus() override;
  void NotifyUser(const char* text) override;
  void SetConnectionMode(int mode) override;
  void OnConnected() override;
  bool StartClientUpdate() override;
  void QueueNotification(const NotificationInfo& info) override;
  bool TakeSkipServerCheck() override;
  bool IsChangeServerActive() override;
  void OnCaptivePortalDetected(bool show) override;
  void OnCaptivePortalClosed() override;
  IDRService* GetFirewallClient() override;
  void StopPolicyDownload() override;
  bool IsCaptivePortalDialogShown() override;
  void ReportNoApiObject() override;
  void MinimizeToTray() override;
  int GetDisplayState() override;
  bool IsSessionConnected() override;

 private:
  CStandaloneApp& m_app;
  bool m_bNoApiReported = false;
};

// What the connection start needs of the application and its main window.
class CClientConnectHost : public IConnectServerHost {
 public:
  explicit CClientConnectHost(CStandaloneApp& app) : m_app(app) {}
  CStandaloneProfile* GetProfile() override;
  IZadEzorirEx* GetApiObject() override;
  UFirewallRequests* GetFirewall() override;
  ULastInfo& CurrentServer() override;
  CStandaloneDoc* GetDocument() override;
  bool HasControlProgramOptions() override;
  CString GetControlProgramUser() override;
  CString GetControlProgramPassword() override;
  void ApplyApiSettings() override;
  bool DetectCaptivePortal(bool& found) override;
  void OnCaptivePortalDetected() override;
  bool IsCaptivePortalFlagged() override;
  void HideCaptivePortalDlg() override;
  void ResumeReconnectMonitoring() override;

 private:
  CStandaloneApp& m_app;
};

// The face and point size of the client's dialogs, chosen at start-up.
struct UDialogFont {
  CString face;
  int points = 0;
};
extern UDialogFont g_dialogFont;

class CStandaloneApp : public wxApp, public CStandaloneAppCore {
 public:
  CStandaloneApp() = default;

  // The program's arguments, kept for the start-up's parser (which also
  // overwrites a password in them); wxWidgets is given none of them.
  static void SetCommandLine(int argc, char** argv);
  // The shortcut start ("createshortcut"), which needs no display: the
  // program's shortcut, made with the setup profile's customization; the exit code.
  static bool IsShortcutStart(int argc, char** argv);
  static int RunShortcutStart();
  static void CreateProgramShortcut(CClientCustomization& customization);
  // The process's exit code once the application has ended; 1 when the
  // windowing system could not be started at all.
  static int ExitCode();

  bool OnInit() override;
  int OnExit() override;

  // The application title: string 57344 (the customised name once the
  // customization is there), loaded on first use and kept.
  CString GetAppTitle();
  CMainFrame* GetMainFrame() const { return m_pMainDlg; }
  // Whether the main window was made and is gone or on its way out: the
  // program is ending.
  bool MainWindowClosing() const;
  // Called by the main window as it is destroyed.
  void ForgetMainFrame();

  // The API library's session object: created at start-up only from a
  // library installed and signed by a trusted signer.
  bool CreateZadEzorirInstance(bool showErrors, int attempts, DWORD pauseMs);
  bool InitIZadEzorirEx();
  bool AddForcedUpdate(const char* name);
  // For the class identifier's text: a module is registered for it (and readable); that module is signed.
  static bool IsComponentInstalled(const char* clsid);
  static bool IsInstalledComponentSigned(const char* clsid);
  static bool IsModuleSigned(const char* path);

  // The server check of a new session; 0 or the failure code.
  int ConnectCurrentServer();
  // The server picker, modal (its result); with IDOK the chosen server becomes
  // the current one and is contacted (the contact's result).
  int RunServerDialog();
  int RunServerDialogAndConnect();
  // The address of the server-list entry whose address or alias is the text, else the text.
  CString ResolveServerAddress(const CString& text) const;
  // Contacts the server (firewall, configuration download, dynamic profile
  // merge): 0, probe only 1, or the failure code.
  int ConnectServer(HWND owner, const CString& server, bool probeOnly);
  int FinishConnectServer(const CString& dynamicFile, const CString& server);
  // The server the policy downloader holds; empty without one.
  CString GetPolicyServerURL() const;
  // The profile and the command line applied at start-up: trusted sites, the
  // settings, the connection mode of "s", the current server (the list's
  // head, or the control program's "h"). Always true.
  bool ApplyStartupSettings();
  // The session object's Silent from the profile's quiet flag, its UpdateFlags from the profile's update mode.
  void ApplyApiSettings();
  // The check for newer client packages at a session's start (once per run
  // of a normal start, as the profile's update mode allows); true when the
  // updater was started.
  bool CheckClientUpdate();
  CStandaloneDoc* GetDocument() const { return m_pDoc.get(); }
  // A session for the server the client knows, unless the mode is always disconnected.
  void StartFirstSession();

  CComPtr<IZadEzorirEx> m_pZadEzorir;
  std::unique_ptr<CStandaloneProfile> m_pProfile;
  // The client's look as the setup profile brands it.
  std::unique_ptr<CClientCustomization> m_pCustomization;
  // The firewall service's client and the requests made through it (locked mode).
  std::unique_ptr<UFirewallRequests> m_pFirewall;
  ULastInfo m_currentServer;
  // The gateway's dynamic profile download, and the connection start over it.
  std::unique_ptr<CSPolicyDownloader> m_pPolicyDownloader;
  std::unique_ptr<CConnectServer> m_pConnectServer;
  // The one location controller, made before the document (whose connection manager hands it its window).
  std::unique_ptr<CNLAController> m_pNLAController;
  // The initialisation event, kept from the start to the end.
  std::unique_ptr<CInitEvent> m_pInitEvent;
  // The client settings dialog, made with the session object.
  std::unique_ptr<CClientSettings> m_pClientSettings;
  CClientSettings* ClientSettings() const { return m_pClientSettings.get(); }
  // The process's one update manager (the updater mode runs it).
  std::unique_ptr<UpdateMgr> m_pUpdateMgr;

 private:
  enum class StartResult {
    Run,          // the main window is up; the message loop runs
    Failed,       // start-up failed; the shutdown runs
    HandedOver,   // another instance runs and was brought forward; the shutdown runs
    EndProcess,   // the work is done (the shortcut); the process ends at once
  };
  StartResult InitInstance();
  // The updater mode: installs the command line's packages, then starts the
  // installed client (or restarts the machine when that is wanted and agreed).
  StartResult RunUpdaterMode(const CCommandLineInfoEx& cmdInfo, bool anotherInstance);
  int ExitInstance();
  bool UnsignedLibrary(bool showErrors);

  static int s_argc;
  static char** s_argv;
  static int s_exitCode;
  static bool s_bStarted;

  // Owned by wxWidgets as a top-level window; forgotten when it is destroyed
  // (the program can end while a modal window of it still waits).
  wxWeakRef<CMainFrame> m_pMainDlg;
  bool m_bMainWindowMade = false;
  wxBrush m_brushWhite;
  CString m_csAppTitle;
  bool m_bOleInitialized = false;
  CClientProfileHost m_profileHost{*this};
  CClientDocHost m_docHost{*this};
  CClientConnectHost m_connectHost{*this};
  std::unique_ptr<CStandaloneDoc> m_pDoc;
  // The updater was started: the program ends for it and starts no other session.
  bool m_bEndingForUpdate = false;
};

// The API library's record of the component table: its first row of group 1,
// else an empty record.
ComponentTableRow GetApiComponentRecord();

// The one way the client shows a message box: it tells the main window that
// the user's attention is wanted (message 1072, wParam 0 before and 1 after)
// and shows the box with the caption given, else the application title.
int ShowAppMessageBox(HWND owner, const char* text, const char* caption, UINT style);
// Answers every open message box with Cancel (their loops then return); how many there were.
int EndOpenAppMessageBoxes();


wxDECLARE_APP(CStandaloneApp);
