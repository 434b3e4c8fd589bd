// The hand-over to the updater as the client makes it, in a small program of
// its own: started plainly it is the client at a session's start (the update
// check over the packages of the folder Q9_HANDOVER_APP, then the copy of
// itself in q9update started as the updater) and ends with 0 when the updater
// was started; started with "/URL" it is that updater: it sets the
// initialisation event, waits for its parent and writes into the file
// Q9_HANDOVER_RECORD its program file, whether the parent had gone, and its
// arguments, one a line.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client_update.h"
#include "m_filelog.h"
#include "standalone_app_core.h"

namespace {

class HandOver : public CClientUpdate {
 protected:
  bool IfPerMachineInstallationAllowed() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  UModuleFileLog log;
  log.log().Open("Standalone", "w");
  // Each start keeps the initialisation event, as the client does.
  CInitEvent initialisation;
  DWORD parent = CStandaloneAppCore::TakeParentProcessId();
  bool updater = false;
  for (int i = 1; i < argc; ++i) updater = updater || std::strcmp(argv[i], "/URL") == 0;
  if (updater) {
    SetInitEvent();
    bool waited = parent != 0 && WaitForParentProcessToExit(SFormat("%u", static_cast<unsigned>(parent)));
    // Ended: no longer there, or only its exit status is left for its own parent.
    std::ifstream stat("/proc/" + std::to_string(parent) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    bool gone = waited && (line.empty() || (close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0));
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::ofstream out(std::getenv("Q9_HANDOVER_RECORD"));
    out << (n > 0 ? self : "") << "\nparent-gone=" << gone << "\n";
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  std::string app = std::getenv("Q9_HANDOVER_APP") ? std::getenv("Q9_HANDOVER_APP") : "";
  std::vector<CPackageItem> packages(2);
  packages[0].m_strSource = "/pkg/vf.cab";
  packages[0].m_strVersion = "7,2,10,1235";
  packages[0].m_strFile = "vf.so";
  packages[0].m_strDestinationDir = app.c_str();
  packages[1].m_strSource = "/pkg/svc.cab";
  packages[1].m_strVersion = "2,0,0,0";
  packages[1].m_strClsid = "service:Q9CredMgrSrv";
  packages[1].m_iNeedInstall = 1;
  std::vector<CString> forced;
  HandOver update;
  update.m_pPackages = &packages;
  update.m_pForcedUpdates = &forced;
  update.m_csServer = "gw.test:8443";
  update.m_csServerInUse = "https://gw.test:8443";
  update.m_csAppTitle = "Zorvane Vardle Client";
  return update.Updating(false) ? 0 : 1;
}
