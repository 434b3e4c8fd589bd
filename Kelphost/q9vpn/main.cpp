// q9vpn: the browser-launched access host. The browser runs it with a q9-vpn
// address; see NAContainer.h for the road it takes.
#include <unistd.h>

#include <string>

#include "NAContainer.h"
#include "dlg/wx.h"
#include "m_wide.h"

int main(int argc, char** argv) {
  InitGlobalLog(&q9::NAContainer::HostLog());
  // Dialogs are drawn with wxWidgets once one is shown; without a display
  // they cannot be, and the security alert then counts as refused.
  q9dlg::UseWxWidgets();
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments += ' ';
    arguments += argv[i];
  }
  int code = q9::NAContainer::wWinMain(FromUtf8String(arguments), STDIN_FILENO);
  int status = q9::NAContainer::ExitStatus(code);
  q9::NAContainer::HostLog().Close();
  DestroyGlobalLog();
  return status;
}
