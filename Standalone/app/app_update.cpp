// The application's side of the client's self-update: the check at a
// session's start, and the updater mode of start-up (the packages installed
// through the update manager, then the installed client started again, or
// the machine restarted when the installation wants that and the user agrees).
#include <wx/utils.h>

#include "RozUdev.h"
#include "ServerUrl.h"
#include "client_resources.h"
#include "client_update.h"
#include "com/guid.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "main_frame.h"
#include "standalone_app.h"
#include "zrSmartUpdateEx.h"

namespace {

constexpr const char* kRebootQuestion =
    "Vardle Client was updated successfully but changes will not be effective until the system is rebooted. Do you "
    "want to reboot the system now?";

// The check as the program runs it: the question is the application's message box.
class CAppClientUpdate : public CClientUpdate {
 public:
  explicit CAppClientUpdate(CStandaloneApp& app) : m_app(app) {}

 protected:
  int Ask(const CString& text) override {
    HWND owner = m_app.GetMainFrame() ? m_app.GetMainFrame()->GetSafeHwnd() : nullptr;
    return ShowAppMessageBox(owner, text, nullptr, MB_YESNO | MB_ICONQUESTION);
  }

 private:
  CStandaloneApp& m_app;
};

}  // namespace

bool CClientDocHost::StartClientUpdate() { return m_app.CheckClientUpdate(); }

bool CStandaloneApp::CheckClientUpdate() {
  // The updater is started already and the program ends for it: a later
  // session start (the connection manager's first location, say) starts no
  // second updater.
  if (m_bEndingForUpdate) return true;
  // A declined update, a restart after an update, a resumed session: no check.
  if (!g_bNormalStart || !m_pProfile) return false;
  if (m_pProfile->m_iUpdateMode >= UPDATE_NEVER) {
    Q9LOG_DETAIL("CStandaloneDoc::OnNewSession", "Client AutoUpdate Disabled...");
    return false;
  }
  CAppClientUpdate update(*this);
  update.m_pPackages = &m_pProfile->m_packages;
  update.m_pForcedUpdates = &m_forcedUpdates;
  update.m_csServer = m_currentServer.m_strServer;
  update.m_csServerInUse = m_currentServer.m_strServerInUse;
  const char* apiClsid = GetApiComponentRecord().szClsid;
  update.m_csApiClsid = apiClsid ? apiClsid : "";
  update.m_csAppTitle = GetAppTitle();
  update.m_bQuiet = m_pProfile->m_bSilent;
  if (update.Updating(m_pProfile->m_iUpdateMode == UPDATE_PROMPT)) m_bEndingForUpdate = true;
  return m_bEndingForUpdate;
}

CStandaloneApp::StartResult CStandaloneApp::RunUpdaterMode(const CCommandLineInfoEx& cmdInfo, bool anotherInstance) {
  static const char* kWhere = "CStandaloneApp::InitInstance";
  // The parent learns that this updater runs, then ends; it is waited for.
  SetInitEvent();
  if (anotherInstance) {
    if (m_dwParentProcessId != 0) {
      if (!WaitForParentProcessToExit(SFormat("%u", static_cast<unsigned>(m_dwParentProcessId))))
        Q9LOG_WARN(kWhere, "Parent process cannot be killed. Proceed with caution",
                   static_cast<unsigned>(m_dwParentProcessId));
    } else {
      Q9LOG_WARN(kWhere, "Updater started with no parent process...Old Client?");
    }
  }
  UpdaterRun run;
  run.urls = cmdInfo.m_packageUrls;
  run.ids = cmdInfo.m_packageIds;
  run.returnServers = cmdInfo.m_returnServers;
  run.quiet = cmdInfo.HasKey("q");
  // The firewall service lets the packages' host through while they download.
  bool firewall = !run.urls.empty() && m_pFirewall && IsFirewallServiceRunning();
  if (firewall) {
    CString host, scheme, path;
    std::uint32_t port = 0;
    if (SplitURL(run.urls.front(), host, port, scheme, path)) m_pFirewall->AllowTrafficToHost(host);
    else Q9LOG_WARN(kWhere, "Updater install can not parse host: ", run.urls.front());
  }
  RunUpdater(run, *m_pUpdateMgr);
  if (firewall && m_pFirewall->Client()) m_pFirewall->Client()->BlockInternetTraffic();

  if (run.lastResult == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED)) {
    if (ShowAppMessageBox(nullptr, kRebootQuestion, GetAppTitle(), MB_YESNO | MB_ICONWARNING) == IDYES)
      RebootMachine();
    return StartResult::EndProcess;
  }
  if (run.lastResult != 0) {
    CString self;
    try {
      self = SGetModuleFileName();
    } catch (const UException&) {
    }
    DWORD ms = 0, ls = 0;
    USmartUpdateEx::getVersion(self, ms, ls);
    Q9LOG_WARNF(kWhere, "Failed to update %1; starting older version: %2", self,
                SFormat("%u.%u.%u.%u", static_cast<unsigned>(ms >> 16), static_cast<unsigned>(ms & 0xFFFF),
                        static_cast<unsigned>(ls >> 16), static_cast<unsigned>(ls & 0xFFFF)));
  }
  m_pFirewall.reset();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartStandalone(run.restartArgs)) break;
    wxMilliSleep(1000);
  }
  return StartResult::EndProcess;
}
