// q9qnclientW: the client program. wxWidgets gets the program's name only, so
// no copy of the command line's values (a password among them) is made
// outside the start-up's own parser.
#include <wx/app.h>

#include <cstdlib>

#include "m_io.h"
#include "standalone_app.h"
#include "m_toolkitlog.h"

int main(int argc, char** argv) {
  CStandaloneApp::SetCommandLine(argc, argv);
  ReplayPendingDeletes();
  // Without a display the windowing system cannot start; the shortcut start needs none.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland) && CStandaloneApp::IsShortcutStart(argc, argv))
    return CStandaloneApp::RunShortcutStart();
  q9log::RouteToolkitLog();
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxEntry(wxArgc, wxArgv);
  return CStandaloneApp::ExitCode();
}
