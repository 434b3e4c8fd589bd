// The second instance of q9vpn, in a module the program loads only for that
// instance (libq9vpnhost.so beside it): the launch text on its input, the
// checks, the exchange and the browser window, with the toolkit and the
// browser engine that the first instance never loads. See NAContainer.h.
#include <unistd.h>

#include "NAContainer.h"
#include "crash_handler.h"
#include "dlg/wx.h"
#include "m_io.h"
#include "m_toolkitlog.h"
#include "m_wide.h"
#include "m_wxassert.h"

namespace {

// The filter the host's own replaced; kept, as the host never calls it.
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// A fault nothing handles leaves a dump and nothing else: the host's log is
// its own file, and the system's default action then ends the process.
LONG HostExceptionFilter(EXCEPTION_POINTERS* pointers) {
  WriteCrashDump(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int q9vpn_host_main(int argc, char** argv) {
  g_previousFilter = SetUnhandledExceptionFilter(HostExceptionFilter);
  InitGlobalLog(&q9::NAContainer::HostLog());
  ReplayPendingDeletes();
  // Dialogs are drawn with wxWidgets once one is shown; without a display
  // they cannot be, and the security alert then counts as refused.
  q9dlg::UseWxWidgets();
  q9log::RouteWxAssertions();
  // The toolkit's lines to the host's log, not to the browser's standard error.
  q9log::RouteToolkitLog();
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
