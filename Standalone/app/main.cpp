// q9qnclientW: the client program. wxWidgets gets the program's name only, so
// no copy of the command line's values (a password among them) is made
// outside the start-up's own parser.
#include <wx/app.h>

#include "standalone_app.h"
#include "m_io.h"

int main(int argc, char** argv) {
  CStandaloneApp::SetCommandLine(argc, argv);
  ReplayPendingDeletes();
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxEntry(wxArgc, wxArgv);
  return CStandaloneApp::ExitCode();
}
