// q9LogViewer: the log view as a program of its own. Its whole window is the
// log view, with the shared log checked in every folder where it exists.
// Arguments are ignored.
#include <wx/app.h>
#include <wx/artprov.h>

#include "ViewLogs.h"
#include "m_filelog.h"
#include "m_log.h"

namespace {

// The program's log: lines carry the module name "Q9LOGVIEWER".
UModuleFileLog& ProgramLog() {
  static UModuleFileLog log;
  return log;
}

class CLogViewerApp : public wxApp {
 public:
  bool OnInit() override {
    ProgramLog().log().Open("Q9LOGVIEWER", "w");
    return true;
  }

  int OnRun() override {
    wxIcon icon = wxArtProvider::GetIcon(wxART_REPORT_VIEW, wxART_FRAME_ICON, wxSize(32, 32));
    {
      CViewLogs view(nullptr, {"logterminal.txt"}, &icon);
      SetTopWindow(&view);
      view.ShowModal();
      SetTopWindow(nullptr);
    }
    return 0;
  }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CLogViewerApp);

int main(int argc, char** argv) {
  // Whatever is passed is ignored.
  int one = 1;
  char* name[] = {argv[0], nullptr};
  (void)argc;
  return wxEntry(one, name);
}
