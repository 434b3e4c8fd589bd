// q9LogViewer: the log view as a program of its own, one per user. Its whole
// window is the log view, with the shared log checked in every folder where
// it exists. A second start brings the first one's window to the front,
// writes one line to the log and ends. Arguments are ignored.
#include <wx/app.h>
#include <wx/artprov.h>

#include "ViewLogs.h"
#include "dlg/wx.h"
#include "m_exception.h"
#include "m_filelog.h"
#include "m_io.h"
#include "m_log.h"
#include "m_toolkitlog.h"
#include "m_wxassert.h"
#include "msg/remote.h"
#include "msg/window.h"
#include "singletone_app.h"

namespace {

constexpr const char* kMutexName = "{D12A50F6-DF14-44D3-9073-2E66486ADE19}_Mutex_LogViewer";
constexpr const char* kFirstInstanceMsg = "{D12A50F6-DF14-44D3-9073-2E66486ADE19}_FirstInstanceMsg_LogViewer";
constexpr const char* kBringToFrontMsg = "{D12A50F6-DF14-44D3-9073-2E66486ADE19}_BringToFrontMsg_LogViewer";
constexpr const char* kAnotherInstance = "Another instance of the application is already running... Exiting.";

// The program's log: lines carry the module name "Q9LOGVIEWER".
UModuleFileLog& ProgramLog() {
  static UModuleFileLog log;
  return log;
}

CViewLogs* g_view = nullptr;

// The view's answers to a second instance: the first-instance message is
// answered with its own number; the bring-to-front message shows the window
// (restored when minimised) in front.
LRESULT InstanceWindowProc(HWND, UINT message, WPARAM, LPARAM) {
  if (message != 0 && message == q9::system::g_uLocateFirstMessage) return static_cast<LRESULT>(message);
  if (message != 0 && message == q9::system::g_uMultipleInstanceMessage && g_view) {
    if (g_view->IsIconized()) g_view->Iconize(false);
    g_view->Show();
    g_view->Raise();
    g_view->SetFocus();
  }
  return 0;
}

class CLogViewerApp : public wxApp {
 public:
  bool OnInit() override {
    q9log::RouteWxAssertions();
    q9log::RouteWxLog();
    ProgramLog().log().Open("Q9LOGVIEWER", "w");
    ReplayPendingDeletes();
    return true;
  }

  int OnRun() override {
    bool single = false;
    try {
      single = m_singleton.AmISingle();
    } catch (const UException& e) {
      Q9LOG_ERROR("CLogViewerApp::InitInstance", "Failed to initilize singletone");
      Q9LOG_CAUGHT("CLogViewerApp::InitInstance", e.GetMessage());
      return 1;
    }
    if (!single) {
      std::string line = std::string("0,,,, ") + kAnotherInstance + "\n";
      ProgramLog().log().Write(line.c_str());
      BringFirstInstanceToFront();
      return 0;
    }
    // The message layer's windows run in this program's loop.
    q9dlg::UseWxWidgets();
    q9dlg::WxAvailable();
    wxIcon icon = wxArtProvider::GetIcon(wxART_REPORT_VIEW, wxART_FRAME_ICON, wxSize(32, 32));
    {
      CViewLogs view(nullptr, {"logterminal.txt"}, &icon);
      g_view = &view;
      SetTopWindow(&view);
      HWND answering = CreateMessageWindow(InstanceWindowProc, nullptr);
      q9msg::PublishedWindow published;
      if (!answering || !published.Publish(answering, "Log Viewer"))
        Q9LOG_WARN("CLogViewerApp::InitInstance", "A second start cannot find this window", GetLastError());
      view.ShowModal();
      published.Unpublish();
      if (answering) DestroyWindow(answering);
      SetTopWindow(nullptr);
      g_view = nullptr;
    }
    return 0;
  }

 private:
  q9::system::SingletoneApp m_singleton{kMutexName, kFirstInstanceMsg, kBringToFrontMsg};
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CLogViewerApp);

int main(int, char** argv) {
  // Whatever is passed is ignored.
  q9log::RouteToolkitLog();
  int one = 1;
  char* name[] = {argv[0], nullptr};
  return wxEntry(one, name);
}
