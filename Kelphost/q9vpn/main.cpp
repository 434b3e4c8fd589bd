// q9vpn: the browser-launched access host. The browser runs it with a q9-vpn
// address; see NAContainer.h for the road it takes. The instance the browser
// starts (and a registration switch) runs here with the few layers it needs;
// the second instance, started without arguments, runs the rest of the road
// from the host module beside the program, which alone brings the toolkit
// and the browser engine: the first instance hands its text on without
// loading them.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "NAContainer.h"
#include "crash_handler.h"
#include "m_io.h"
#include "m_log.h"
#include "m_wide.h"

namespace {

constexpr const char* kHostModule = "libq9vpnhost.so";

// The filter the host's own replaced; kept, as the host never calls it.
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// A fault nothing handles leaves a dump and nothing else: the host's log is
// its own file, and the system's default action then ends the process.
LONG HostExceptionFilter(EXCEPTION_POINTERS* pointers) {
  WriteCrashDump(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The second instance: the module's run, or 255 (its reason in the log) when
// the module cannot be loaded.
int RunHostModule(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string path = (self.parent_path() / kHostModule).string();
  void* module = ec ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* run = module ? reinterpret_cast<int (*)(int, char**)>(::dlsym(module, "q9vpn_host_main")) : nullptr;
  if (run) return run(argc, argv);
  const char* reason = module ? "no entry" : ::dlerror();
  InitGlobalLog(&q9::NAContainer::HostLog());
  q9::NAContainer::OpenHostLog();
  Q9LOG_ERROR("wWinMain", "host module not loaded", path.c_str(), reason ? reason : "");
  q9::NAContainer::Always("exit");
  q9::NAContainer::HostLog().Close();
  DestroyGlobalLog();
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments += ' ';
    arguments += argv[i];
  }
  if (!q9::NAContainer::HasLaunchText(FromUtf8String(arguments))) return RunHostModule(argc, argv);
  g_previousFilter = SetUnhandledExceptionFilter(HostExceptionFilter);
  InitGlobalLog(&q9::NAContainer::HostLog());
  ReplayPendingDeletes();
  int code = q9::NAContainer::FirstInstance(FromUtf8String(arguments));
  int status = q9::NAContainer::ExitStatus(code);
  q9::NAContainer::HostLog().Close();
  DestroyGlobalLog();
  return status;
}
