// The launch road of q9vpn: the log, the instance count, the hand-over to the
// second instance, the launch parameters, the gateway's trust, the exchange of
// a one-time code, the launch-time update with its relaunch, and the browser
// window until it ends the host.
#include "NAContainer.h"

#include "HostResources.h"
#include "NAContainerBrowser.h"
#include "InputParams.h"
#include "OOBCommunication.h"
#include "Process.h"
#include "ServerWhiteList.h"
#include "Updater.h"
#include "com/ccombstr.h"
#include "com/runtime.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_wide.h"
#include "msg/window.h"

namespace q9 {
namespace NAContainer {

namespace {

constexpr const char* kFunction = "wWinMain";

}  // namespace

// The host's loop pumps the GUI until this flag is up.
void CExeModule::EndLoop() { m_loopEnded = true; }

CExeModule& Module() {
  static CExeModule module;
  return module;
}

LONG CExeModule::Unlock() {
  LONG left = --m_nLockCount;
  if (left == 0) {
    EndLoop();
    if (m_dwThreadID) PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
  }
  return left;
}

int wWinMain(const CStringW& commandArguments, int inputFd) {
  if (HasLaunchText(commandArguments)) return FirstInstance(commandArguments);
  OpenHostLog();
  int result = 0;
  try {
    CountInstances();
    CoInitializer com;

    CStringW launchText = system::ReadParametersFromStdin(inputFd);
    Always("Reading parameters from stdin");
    if (launchText.IsEmpty()) Q9_THROW(-1, kFunction, "parameters not found");

    Module().Init(GetCurrentThreadId());

    InputParams params(launchText);
    Q9LOG_DETAIL(kFunction, Narrow(u"input params:\n" + params.toString(u'\n', false)));

    if (!security::ServerWhiteList::promptAddServerToWhiteList(params.server, params.sid, u"q9session"))
      Q9_THROW(-1, kFunction, "server is not trusted - exit");

    CStringW base = params.baseAddress();

    if (!params.otc.IsEmpty() && params.sid == kPlaceholderSid) {
      CStringW sid;
      int exchanged = browsers::retrieveSidfromVRQ(base, params.otc, sid);
      if (exchanged != 0 || sid.IsEmpty()) {
        Q9LOG_ERROR(kFunction, "Failed to exchange one time code with session ID", exchanged);
        HostMessageBox(loadStringFromResources(IDS_REQUEST_DENIED),
                       loadStringFromResources(IDS_PROJNAME) + u" - " + loadStringFromResources(IDS_VPN_FAILED));
        // A failed exchange never ends as a success.
        return exchanged != 0 ? exchanged : -1;
      }
      params.sid = sid;
    }
    Q9LOG_DETAIL(kFunction, Narrow(u"new input params:\n" + params.toString(u'\n', false)));

    // The session this launch has: a failed relaunch goes on with it, not
    // with the placeholder that asked the new program to exchange a new code.
    const CStringW sessionId = params.sid;
    try {
      bool updated = false;
      for (const UpdateEntry& entry : params.updates) {
        try {
          if (PerformUpdate(Narrow(entry.id), Narrow(base + entry.package), Narrow(entry.version))) updated = true;
        } catch (...) {
          Q9LOG_CAUGHT(kFunction, "Failed to perform update.");
        }
      }
      if (updated) {
        params.updates.clear();
        if (!params.otc.IsEmpty()) {
          CStringW otc;
          int renewed = browsers::retrieveOtcFromSid(base, params.sid, otc);
          if (renewed != 0 || otc.IsEmpty()) {
            Q9LOG_ERROR(kFunction, "Failed to get one-time passcode from session ID.");
            HostMessageBox(loadStringFromResources(IDS_OTC_AFTER_UPGRADE_FAILED),
                           loadStringFromResources(IDS_PROJNAME) + u"-" + loadStringFromResources(IDS_VPN_AFTER_UPGRADE_FAILED));
            return -1;
          }
          params.sid = kPlaceholderSid;
          params.otc = otc;
        }
        StartNewInstance(kKelphostControlClsid, Narrow(base + u"/?" + params.toString(u'&', true)));
        Q9LOG_DETAIL(kFunction, "Successfully updated. Exiting");
        return 0;
      }
    } catch (...) {
      Q9LOG_CAUGHT(kFunction, "Failed to perform update. Fallback to old version...");
      params.sid = sessionId;
    }

    CStringW page = base + u"/vdesk/resource_all_info.eui?resourcename=" + params.resourcename +
                    u"&resourcetype=" + params.resourcetype;
    CComPtr<INAContainerBrowser> browser;
    HRESULT created = CreateNAContainerBrowser([] { Module().EndLoop(); }, &browser);
    if (FAILED(created))
      Q9_THROW(created, kFunction, "Failed to create CNAContainerBrowser object", SFormat("%d", static_cast<int>(created)));
    if (!browser)
      Q9_THROW(E_NOINTERFACE, kFunction, "QuieryInterface(INAContainerBrowser) failed", SFormat("%d", static_cast<int>(created)));

    CComBSTR server(base.GetString()), sidText(params.sid.GetString()), resource(params.resourcename.GetString());
    browser->SetSID(server, sidText);
    if (FAILED(browser->Run(resource, server))) {
      // A window without its browser could never end the loop: the host ends here.
      HostMessageBox(loadStringFromResources(IDS_VPN_FAILED), loadStringFromResources(IDS_PROJNAME));
      browser->Stop();
      Q9_THROW(-1, kFunction, "Failed to run the browser window");
    }
    if (!params.token.IsEmpty()) browsers::reportToken(base, params.token, nullptr);
    browser->Navigate(CComBSTR(page.GetString()));

    while (!Module().LoopEnded()) q9web::PumpUntil([](void*) { return Module().LoopEnded(); }, nullptr, 1000);
    browser->Stop();
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(kFunction, "EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(kFunction, "EXCEPTION");
  }
  Always("exit");
  return result;
}

}  // namespace NAContainer
}  // namespace q9
