// q9probe logon HOST PORT USER PASSWORD [--landing URI]: the API library's
// session object, created through the object layer as the client creates it,
// opens a session; the thread's messages run until it answers, and the answer
// is printed: "OnOpenSession WEBTOP_URL" (exit 0) or "OnOpenSessionFailed
// 0xHRESULT TEXT" (exit 1).
#include <chrono>
#include <cstdio>
#include <string>

#include "RozUdev.h"
#include "com/ccombstr.h"
#include "com/runtime.h"
#include "msg/window.h"
#include "probe.h"
#include "win/codepage.h"

namespace {

constexpr int kAnswerSeconds = 120;

std::string Text(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? WideToUtf8(v.bstrVal) : ""; }
LONG Number(const VARIANT& v) { return v.vt == VT_I4 ? v.lVal : 0; }

// The dispatch sink of the session's events: prints what the command waits for.
class Events : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IZadEzorirEventsEx) *p = this;
    if (!*p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // Arguments come last first.
    auto arg = [&](UINT i) -> const VARIANT& { return params->rgvarg[params->cArgs - 1 - i]; };
    switch (id) {
      case DISPID_OnOpenSession:
        std::printf("OnOpenSession %s\n", Text(arg(0)).c_str());
        opened = true;
        done = true;
        break;
      case DISPID_OnOpenSessionFailed:
        std::printf("OnOpenSessionFailed 0x%08X %s\n", static_cast<unsigned>(Number(arg(1))), Text(arg(0)).c_str());
        done = true;
        break;
      default:
        break;
    }
    std::fflush(stdout);
    return S_OK;
  }

  bool done = false;
  bool opened = false;

 private:
  ULONG refs_ = 1;
};

bool RunUntil(const bool& flag, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!flag) {
    if (std::chrono::steady_clock::now() > end) return false;
    q9msg::WaitDispatching(0, nullptr, 50);
  }
  return true;
}

int LogonCommand(const q9probe::Args& args) {
  if (args.size() != 4 && args.size() != 6)
    return q9probe::Fail(87, "usage: logon HOST PORT USER PASSWORD [--landing URI]");
  std::string host = args[0];
  if (args.size() == 6) {
    if (args[4] != "--landing") return q9probe::Fail(87, "unknown option " + args[4]);
    std::string landing = args[5];
    host += landing.empty() || landing[0] == '/' ? landing : "/" + landing;
  }
  char* end = nullptr;
  long port = std::strtol(args[1].c_str(), &end, 10);
  if (!*args[1].c_str() || *end || port < 1 || port > 65535) return q9probe::Fail(87, "bad port " + args[1]);

  CoInitialize(nullptr);
  int rc = 1;
  {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(u"RozUdev.ZadEzorirEx", &clsid);
    if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "no class for RozUdev.ZadEzorirEx");
    CComPtr<IZadEzorirEx> session;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZadEzorirEx, reinterpret_cast<void**>(&session));
    if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "cannot create RozUdev.ZadEzorirEx");
    CComPtr<IConnectionPointContainer> container;
    CComPtr<IConnectionPoint> point;
    Events events;
    DWORD cookie = 0;
    if (FAILED(session.QueryInterface(&container)) ||
        FAILED(container->FindConnectionPoint(DIID__IZadEzorirEventsEx, &point)) ||
        FAILED(point->Advise(&events, &cookie)))
      return q9probe::Fail(static_cast<unsigned>(E_FAIL), "cannot hear the session's events");

    std::u16string wideHost = Utf8ToWide(host.c_str());
    std::u16string user = Utf8ToWide(args[2].c_str()), password = Utf8ToWide(args[3].c_str());
    CComBSTR h(wideHost.c_str()), u(user.c_str()), p(password.c_str());
    hr = session->OpenSession(h, port, u, p);
    if (FAILED(hr)) {
      rc = q9probe::Fail(static_cast<unsigned>(hr), "OpenSession failed");
    } else if (!RunUntil(events.done, kAnswerSeconds)) {
      rc = q9probe::Fail(1460, "no answer to the logon");
    } else {
      rc = events.opened ? 0 : 1;
    }
    point->Unadvise(cookie);
  }
  CoFreeUnusedLibraries();
  CoUninitialize();
  return rc;
}

}  // namespace

Q9PROBE_COMMAND("logon", "HOST PORT USER PASSWORD [--landing URI]", LogonCommand);
