#include "standalone_app.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <wx/display.h>
#include <wx/fontenum.h>
#include <gtk/gtk.h>
#include <wx/msgdlg.h>

#include "client_resources.h"
#include "client_update.h"
#include "cmdline.h"
#include "com/runtime.h"
#include "crash_handler.h"
#include "dlg/wx.h"
#include "m_exception.h"
#include "m_filelog.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_toolkitlog.h"
#include "m_wxassert.h"
#include "main_frame.h"
#include "secure_desktop.h"
#include "shell_helpers.h"
#include "sysinfo.h"
#include "u_processinit.h"
#include "url_action_hook.h"
#include "webview/webview.h"

wxIMPLEMENT_APP_NO_MAIN(CStandaloneApp);

UDialogFont g_dialogFont;

namespace {

// The process-wide logger of the client program.
UModuleFileLog g_clientLog;

constexpr const char* kStartBanner = "================ Starting Zorvane Vardle Client (TM) ================";
constexpr const char* kExitBanner = "================ Exiting Zorvane Vardle Client (TM) ================";
constexpr const char* kShortcutName = "Zorvane Vardle Client.desktop";
constexpr const char* kShortcutDescription = "Zorvane Vardle Client";

// A plain line "0,,,, TEXT", written whatever the level.
void Always(const char* text) {
  if (g_pErrorLog) g_pErrorLog->Write(SFormat("0,,,, %s\n", text));
}

}  // namespace

int CStandaloneApp::s_argc = 0;
char** CStandaloneApp::s_argv = nullptr;
int CStandaloneApp::s_exitCode = 0;
bool CStandaloneApp::s_bStarted = false;

void CStandaloneApp::CreateProgramShortcut(CClientCustomization& customization) {
  CString programs = SGetSpecialFolderPath(CSIDL_COMMON_PROGRAMS, true);
  CString program;
  try {
    program = SGetModuleFileName();
  } catch (const UException&) {
    program = s_argc > 0 && s_argv[0] ? s_argv[0] : "";
  }
  // The program's own icon for the shortcut, or the generic one when the customization asks.
  const int icon = customization.UseGenericShortcutIcon(false) ? 0 : 4;
  CreateLink(program, SAddBackslash(programs) + kShortcutName, kShortcutDescription, icon);
}

bool CStandaloneApp::IsShortcutStart(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && (std::strcmp(argv[i], "/createshortcut") == 0 || std::strcmp(argv[i], "-createshortcut") == 0))
      return true;
  return false;
}

int CStandaloneApp::RunShortcutStart() {
  // The installer makes the shortcut where no display may exist: the start
  // takes only what the shortcut needs (the log, the setup profile and its
  // customization), no window.
  g_clientLog.log().Open("Standalone", "w");
  Always(kStartBanner);
  IProfileHost host;  // no window, no control program: the defaults
  CStandaloneProfile profile;
  profile.SetHost(&host);
  if (!profile.Init(nullptr, true)) {
    Q9LOG_ERRORF("CStandaloneApp::InitInstance", "Failed to initialize profile (file: %1)", "");
    return 1;
  }
  CClientCustomization customization;
  customization.SetProfile(&profile);
  CreateProgramShortcut(customization);
  return 0;
}

void CStandaloneApp::SetCommandLine(int argc, char** argv) {
  s_argc = argc;
  s_argv = argv;
}

int CStandaloneApp::ExitCode() { return s_bStarted ? s_exitCode : 1; }

bool CStandaloneApp::OnInit() {
  q9log::RouteWxAssertions();
  q9log::RouteWxLog();
  s_bStarted = true;
  switch (InitInstance()) {
    case StartResult::Run:
      return true;
    case StartResult::EndProcess:
      s_exitCode = 0;
      return false;
    case StartResult::HandedOver:
      s_exitCode = ExitInstance();
      return false;
    case StartResult::Failed:
    default:
      ExitInstance();
      s_exitCode = 1;
      return false;
  }
}

int CStandaloneApp::OnExit() {
  s_exitCode = ExitInstance();
  return s_exitCode;
}

CString CStandaloneApp::GetAppTitle() {
  if (m_csAppTitle.IsEmpty()) m_csAppTitle = LoadClientString(IDS_PRODUCT_NAME);
  return m_csAppTitle;
}

CStandaloneApp::StartResult CStandaloneApp::InitInstance() {
  const char* kWhere = "CStandaloneApp::InitInstance";

  // 1. The log, and the start banner whatever the level.
  g_clientLog.log().Open("Standalone", "w");
  Always(kStartBanner);

  // 2. The crash filter, and the brush of the client's dialogs and message boxes.
  SetUnhandledExceptionFilter(SEH_Filter);
  m_brushWhite = wxBrush(*wxWHITE);

  // 3. Single instance.
  bool anotherInstance = false;
  try {
    anotherInstance = !m_singleInstance.AmISingle();
  } catch (const UException& e) {
    Q9LOG_CAUGHT(kWhere, "Failed to initialize singletone");
    if (e.m_iCode == static_cast<int>(ERROR_ACCESS_DENIED)) {
      Always("Another instance of the application is already running in a different user session...Exiting.");
      ShowAppMessageBox(nullptr, LoadClientString(IDS_ANOTHER_SESSION), nullptr, MB_ICONWARNING);
    } else {
      Q9LOG_ERROR(kWhere, "Failed to create/open single instance mutex...Exiting", SGetErrorText(e.m_iCode));
    }
    return StartResult::Failed;
  }

  // 4. The initialisation event, which the updater instance sets for its
  // parent: an updater joins its parent's event, never replaces it.
  m_pInitEvent = std::make_unique<CInitEvent>();
  if (!m_pInitEvent->valid()) {
    Q9LOG_ERROR(kWhere, "Failed to create initialization event...Exiting", SGetLastErrorText());
    return StartResult::Failed;
  }

  // 5. The client that started this process, and this process for those it starts.
  m_dwParentProcessId = TakeParentProcessId();

  // 6. The object layer of this thread, the windowing glue of the message
  // layer, and the process's event handler (proxy discovery, proxy
  // credentials, certificate decisions) for every connection the client makes.
  if (FAILED(CoInitialize(nullptr))) {
    ShowAppMessageBox(nullptr, LoadClientString(IDS_OLE_INIT_FAILED), nullptr, MB_ICONERROR);
    Q9LOG_ERROR(kWhere, "AfxOleInit failure. Abort.");
    return StartResult::Failed;
  }
  m_bOleInitialized = true;
  q9dlg::UseWxWidgets();
  q9dlg::WxAvailable();
  InitProcessEventHandler();

  // 7. The zones' URL-action hook, for a web logon in this process.
  if (IsArm64Machine() || !InstallClientUrlActionHook()) Q9LOG_WARN(kWhere, "Unable to initialize detour");

  // 9. The dialog font.
  if (wxFontEnumerator::IsValidFacename("Calibri")) {
    g_dialogFont = {"Calibri", 11};
  } else {
    g_dialogFont = {"MS Shell Dlg 2", 9};
  }

  // 11. The command line.
  CCommandLineInfoEx cmdInfo;
  cmdInfo.ParseCommandLine(s_argc, s_argv);

  // 12. The control program's options, when its window is there.
  if (IsControlProgramRunning()) ApplyControlOptions(cmdInfo);

  // 13.
  bool createShortcut = cmdInfo.HasKey("createshortcut");

  // 14. The profile: the control program's profile file when it gave no server.
  m_pProfile = std::make_unique<CStandaloneProfile>();
  m_pProfile->SetHost(&m_profileHost);
  m_pProfile->m_bSilent = m_bQuiet != FALSE;
  CString profileFile = g_bControlProgramOptions && m_csHost.IsEmpty() ? m_csProfileFile : CString();
  // The control program's profile file is loaded as a start that launched itself.
  if (!profileFile.IsEmpty()) g_bAutoLaunch = true;
  if (!m_pProfile->Init(profileFile.IsEmpty() ? nullptr : profileFile.GetString(), createShortcut)) {
    Q9LOG_ERRORF(kWhere, "Failed to initialize profile (file: %1)", profileFile);
    return StartResult::Failed;
  }
  m_pProfile->LoadSettings();

  // 15. The firewall-service client. Outside locked mode the service is told
  // to stand aside; in locked mode the control program's options are not taken.
  m_pFirewall = std::make_unique<UFirewallRequests>(std::make_shared<DRClient>());
  if (m_pProfile->m_bLockedMode) {
    g_bControlProgramOptions = false;
  } else if (IsFirewallServiceRunning()) {
    DWORD disabled = m_pFirewall->Client()->DisableDrosmere();
    if (disabled != DRSERVICE_OK)
      Q9LOG_ERRORF(kWhere, "DisableDrosmere() failed: %1 error", static_cast<unsigned int>(disabled));
  }

  // 16. The customization, and the title it may rename.
  m_pCustomization = std::make_unique<CClientCustomization>();
  m_pCustomization->SetProfile(m_pProfile.get());
  m_csAppTitle = m_pCustomization->GetText(CUSTOMIZE_APPNAME, LoadClientString(IDS_PRODUCT_NAME));

  // 17.
  CleanupDefaultUserProfile();

  // 18. The shortcut start: the shortcut, and the process ends.
  if (createShortcut) {
    CreateProgramShortcut(*m_pCustomization);
    return StartResult::EndProcess;
  }

  // 19. The update manager, which the updater mode runs.
  try {
    m_pUpdateMgr = std::make_unique<UpdateMgr>(GetAppTitle());
  } catch (const std::exception&) {
    Q9LOG_ERROR(kWhere, "Failed to create auto-update manager instance");
    return StartResult::Failed;
  }

  // 20. Keys.
  if (cmdInfo.HasKeys()) {
    if (cmdInfo.HasKey("autolaunch")) {
      g_bAutoLaunch = true;
      m_bStartHidden = TRUE;
    }
    cmdInfo.Lookup("s", m_csConnectionMode);
    cmdInfo.Lookup("resume_session", m_csResumeSession);
    if (cmdInfo.HasKey("URL") && cmdInfo.HasKey("ID")) return RunUpdaterMode(cmdInfo, anotherInstance);
    cmdInfo.Lookup("h", m_csHost);
    if (cmdInfo.HasKey("x")) {
      g_bNormalStart = false;
      m_bCredMgrUpdated = cmdInfo.HasKey("credmgrupdated");
      // The updater's copy and its folder go.
      wxMilliSleep(500);
      RemoveUpdateFolder();
      cmdInfo.m_nShellCommand = CCommandLineInfo::FileNew;
    }
  }
  if (cmdInfo.HasKey("resume_session") || IsRunningOnSecureDesktop()) g_bNormalStart = false;

  // 21. Another instance: hand over to it, or take over from it.
  if (anotherInstance) {
    if (g_bNormalStart) {
      Always("Another instance of the application is already running... Exiting.");
      BringFirstInstanceToFront();
      return StartResult::HandedOver;
    }
    if (m_dwParentProcessId != 0 && !WaitForParentProcessToExit(SFormat("%u", m_dwParentProcessId))) {
      Always("Failed to terminate updater...Exiting...");
      return StartResult::Failed;
    }
    if (m_singleInstance.WaitForMutex(5000) != WAIT_OBJECT_0) {
      Q9LOG_ERROR(kWhere,
                  "Failed to restart application. Another instance of the application is already running...Old Client?");
      return StartResult::Failed;
    }
  }

  // 22. The session object.
  bool apiReady = false;
  try {
    apiReady = InitIZadEzorirEx();
  } catch (const UException&) {
    Q9LOG_CAUGHT(kWhere, "InitIZadEzorirEx - EXCEPTION");
  }
  if (!apiReady) {
    Q9LOG_ERROR(kWhere, "Failed to initialize application. Abort");
    return StartResult::Failed;
  }

  // 23. The policy downloader and the connection start over it (the server
  // picker and the about box belong to the main window, made with it).
  m_pPolicyDownloader = std::make_unique<CSPolicyDownloader>([this]() -> IUnknown* { return m_pZadEzorir; }, this);
  m_pConnectServer = std::make_unique<CConnectServer>(m_connectHost, *m_pPolicyDownloader);

  // 24. The profile and the command line applied to the running client.
  ApplyStartupSettings();
  // 25. A locked machine's firewall service learns the location settings.
  if (m_pProfile->m_bLockedMode) m_pConnectServer->SendNLAInfotoService();
  // A first session that starts at once shows the gateway's logon pages: the
  // browser's page process starts beside the windows made meanwhile.
  if (!m_currentServer.m_strServer.IsEmpty() && m_pProfile->m_iConnectionMode != ALWAYS_DISCONNECTED)
    q9web::PrepareBrowser();

  // 28. The main window; shown unless the start is hidden.
  m_pMainDlg = new CMainFrame(wxString::FromUTF8(GetAppTitle().GetString()));
  m_bMainWindowMade = true;
  auto colour = [](std::uint32_t c) { return wxColour(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); };
  const wxColour banner = colour(m_pCustomization->GetColor(CUSTOMIZE_BANNERCOLOR, 115 | (132 << 8) | (149 << 16)));
  const wxColour bannerText = colour(m_pCustomization->GetColor(CUSTOMIZE_BANNERTEXTCOLOR, 0xFFFFFF));
  {
    CString logo = m_pCustomization->GetIcon(CUSTOMIZE_ICON, "");
    const CString logoType = m_pCustomization->GetIconType(CUSTOMIZE_ICON, "");
    m_pMainDlg->SetBannerLook(banner, bannerText, wxString::FromUTF8(logo.GetString()),
                              wxString::FromUTF8(logoType.GetString()));
    if (!logo.IsEmpty()) std::remove(logo.GetString());
    m_pMainDlg->UseGenericTrayIcons(m_pCustomization->UseGenericTrayIcon(false));
  }
  SetTopWindow(m_pMainDlg);
  // Centred on the monitor at its first show.
  m_pMainDlg->Centre(wxBOTH);
  if (!m_bStartHidden) {
    m_pMainDlg->Show(true);
    m_pMainDlg->BringToTop();
  }

  // The session document of the main window; a known server is connected
  // once the message loop runs.
  m_pNLAController = std::make_unique<CNLAController>();
  CNLAController::SetInstance(m_pNLAController.get());
  m_pDoc = std::make_unique<CStandaloneDoc>(m_docHost);
  m_pMainDlg->Attach(m_pDoc.get(), m_pProfile.get());
  m_pMainDlg->CreateAuxiliaryWindows(banner, bannerText);
  m_pMainDlg->SetInitialFocus();
  CallAfter([this] { StartFirstSession(); });
  return StartResult::Run;
}

int CStandaloneApp::ExitInstance() {
  // The main window is gone with the message loop; the objects made at
  // start-up go in the reverse order as they come.
  m_pMainDlg.Release();
  m_pClientSettings.reset();
  if (m_pDoc) {
    m_pDoc->DeleteContents();
    m_pDoc.reset();
  }
  // Its monitor stopped (a 5000 ms wait for its worker at most).
  CNLAController::SetInstance(nullptr);
  m_pNLAController.reset();
  m_pConnectServer.reset();
  m_pPolicyDownloader.reset();
  if (m_pZadEzorir) {
    CComPtr<IZadEzorirLoginEx> login;
    if (SUCCEEDED(m_pZadEzorir.QueryInterface(&login)) && login) login->Stop();
    m_pZadEzorir.Release();
  }
  if (m_pProfile) {
    m_pProfile->SaveSettings(false);
    m_pProfile.reset();
  }
  m_pInitEvent.reset();
  m_pUpdateMgr.reset();
  RemoveClientUrlActionHook();
  if (m_bOleInitialized) {
    CoUninitialize();
    m_bOleInitialized = false;
  }
  Always(kExitBanner);
  return wxApp::OnExit();
}

void CStandaloneApp::ForgetMainFrame() { m_pMainDlg.Release(); }

bool CStandaloneApp::MainWindowClosing() const {
  return m_bMainWindowMade && (!m_pMainDlg || m_pMainDlg->IsDestroying());
}

namespace {
// The message boxes the user has not answered yet, the innermost last.
std::vector<wxMessageDialog*> g_openBoxes;
}  // namespace

int EndOpenAppMessageBoxes() {
  int ended = 0;
  for (wxMessageDialog* box : g_openBoxes) {
    if (!box->GetHandle()) continue;
    gtk_dialog_response(GTK_DIALOG(box->GetHandle()), GTK_RESPONSE_CANCEL);
    ++ended;
  }
  return ended;
}

int ShowAppMessageBox(HWND owner, const char* text, const char* caption, UINT style) {
  auto* app = wxDynamicCast(wxApp::GetInstance(), CStandaloneApp);
  CMainFrame* main = app ? app->GetMainFrame() : nullptr;
  // Once the main window is on its way out (an exit handled while the caller
  // waited) nobody is left to answer a box: its loop would outlive the program.
  if (app && app->MainWindowClosing()) return IDCANCEL;
  if (main) PostMessage(main->GetSafeHwnd(), WM_ATTENTION, 0, 0);
  CString title = caption && *caption ? CString(caption) : (app ? app->GetAppTitle() : CString());
  long wxStyle = wxCENTRE;
  switch (style & 0xF) {
    case MB_OKCANCEL:
      wxStyle |= wxOK | wxCANCEL;
      break;
    case MB_YESNO:
      wxStyle |= wxYES_NO;
      break;
    default:
      wxStyle |= wxOK;
  }
  switch (style & 0xF0) {
    case MB_ICONERROR:
      wxStyle |= wxICON_ERROR;
      break;
    case MB_ICONQUESTION:
      wxStyle |= wxICON_QUESTION;
      break;
    case MB_ICONWARNING:
      wxStyle |= wxICON_WARNING;
      break;
    case MB_ICONINFORMATION:
      wxStyle |= wxICON_INFORMATION;
      break;
    default:
      break;
  }
  (void)owner;
  wxMessageDialog box(main, wxString::FromUTF8(text ? text : ""), wxString::FromUTF8(title.GetString()), wxStyle);
  g_openBoxes.push_back(&box);
  int answer = box.ShowModal();
  g_openBoxes.pop_back();
  main = app ? app->GetMainFrame() : nullptr;  // it may have gone meanwhile
  if (main) {
    PostMessage(main->GetSafeHwnd(), WM_ATTENTION, 1, 0);
    main->OnBoxReturned();
  }
  switch (answer) {
    case wxID_CANCEL:
      return IDCANCEL;
    case wxID_YES:
      return IDYES;
    case wxID_NO:
      return IDNO;
    default:
      return IDOK;
  }
}
