#include "main_frame.h"

#include "client_registry.h"
#include "com/runtime.h"
#include "m_netinfo.h"
#include "secure_desktop.h"
#include "standalone_app.h"
#include "version/version.h"

CString CMainFrame::GetAppTitle() { return wxGetApp().GetAppTitle(); }

CString CMainFrame::GetServerAddress() {
  const ULastInfo& server = wxGetApp().m_currentServer;
  return server.m_strServerInUse.IsEmpty() ? server.m_strServer : server.m_strServerInUse;
}

CString CMainFrame::GetServerAlias() { return wxGetApp().m_currentServer.m_strAlias; }

bool CMainFrame::IsNormalStart() { return g_bNormalStart; }

bool CMainFrame::IsOnSecureDesktop() { return IsRunningOnSecureDesktop(); }

int CMainFrame::CountNetworkAdapters() {
  CNetworkInfo info;
  info.Init();
  return info.GetNumOfAdapters2();
}

bool CMainFrame::TakeCredMgrUpdated() { return std::exchange(wxGetApp().m_bCredMgrUpdated, false); }

void CMainFrame::UpdateCurrentServerEntry() {
  CStandaloneApp& app = wxGetApp();
  if (app.m_pProfile && !app.m_currentServer.m_strServer.IsEmpty())
    app.m_pProfile->UpdateServerEntry(app.m_currentServer.m_strServer);
}

DWORD CMainFrame::SessionChecksInterval() { return GetSessionChecksInterval(); }

void CMainFrame::CheckSession() {
  if (IZadEzorirEx* api = wxGetApp().m_pZadEzorir) api->CheckSession();
}

void CMainFrame::ResetSessionTimeout() {
  if (IZadEzorirEx* api = wxGetApp().m_pZadEzorir) api->ResetSessionTimeout();
}

namespace {

// The four-part file version of a module ("%u,%u,%u,%u"); empty when it has none.
CString FileVersionOf(const std::string& path) {
  q9ver::VersionNote note;
  if (path.empty() || q9ver::ReadVersionNote(path.c_str(), note) != 0) return CString();
  return SFormat("%u,%u,%u,%u", note.fileMS >> 16, note.fileMS & 0xFFFF, note.fileLS >> 16, note.fileLS & 0xFFFF);
}

}  // namespace

bool CMainFrame::GetVersions(CString& build, CString& api) {
  build = FileVersionOf("/proc/self/exe");
  // The library that holds the session object's code.
  IZadEzorirEx* object = wxGetApp().m_pZadEzorir;
  api = object ? FileVersionOf(q9com::ModulePath(*reinterpret_cast<void* const*>(object))) : CString();
  return true;
}
