// q9probe config URL FILE [--v1]
// The session object's configuration download (LoadConfiguration2, with --v1
// LoadConfiguration) of URL's pre-configuration into FILE. Prints the
// callbacks in order ("OnServerResolved TARGET", "OnProgress A B C"), then
// "result 0xHRESULT" and "server ADDRESS" (GetConfigServerName; "(null)" when
// it has none). Exit 0 when the download succeeded, else 1.
//
// q9probe resolve URL (an address with a scheme; see cmd_client.cpp for a host)
// The session object's ResolveRedirect: "OnServerResolved TARGET" for a
// redirect, "OnServerResolved (null)" for none. Exit 0 when it was answered.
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

class PrintingCallback : public IZadEzorirCfgManagerCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IZadEzorirCfgManagerCallback) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  LONG OnProgress(LONG a, LONG b, LONG c) override {
    std::printf("OnProgress %ld %ld %ld\n", static_cast<long>(a), static_cast<long>(b), static_cast<long>(c));
    std::fflush(stdout);
    ++answers;
    return 1;
  }
  HRESULT OnServerResolved(BSTR url) override {
    std::printf("OnServerResolved %s\n", url ? WideToUtf8(url).c_str() : "(null)");
    std::fflush(stdout);
    ++answers;
    return 1;
  }
  int answers = 0;
};

// Runs `use` with the session object as the client creates it, as its
// configuration manager, between the object layer's start and end; 0, else
// the command's failure.
template <class Use>
int WithManager(Use use) {
  CoInitialize(nullptr);
  int rc = 0;
  {
    CComPtr<IZadEzorirCfgManagerEx2> manager;
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(u"RozUdev.ZadEzorirEx", &clsid);
    if (FAILED(hr)) {
      rc = q9probe::Fail(static_cast<unsigned>(hr), "no class for RozUdev.ZadEzorirEx");
    } else if (FAILED(hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZadEzorirCfgManagerEx2,
                                            reinterpret_cast<void**>(&manager)))) {
      rc = q9probe::Fail(static_cast<unsigned>(hr), "cannot create RozUdev.ZadEzorirEx");
    } else {
      rc = use(manager.p);
    }
  }
  CoFreeUnusedLibraries();
  CoUninitialize();
  return rc;
}

int ConfigCommand(const q9probe::Args& args) {
  const bool v1 = args.size() == 3 && args[2] == "--v1";
  if (args.size() != 2 && !v1) return q9probe::Fail(87, "usage: config URL FILE [--v1]");
  return WithManager([&](IZadEzorirCfgManagerEx2* manager) {
    PrintingCallback callback;
    std::u16string url = Utf8ToWide(args[0].c_str()), file = Utf8ToWide(args[1].c_str());
    CComBSTR u(url.c_str()), f(file.c_str());
    // The download runs the thread's messages while it waits.
    HRESULT hr = v1 ? manager->LoadConfiguration(u, f, &callback) : manager->LoadConfiguration2(u, f, &callback);
    std::printf("result 0x%08X\n", static_cast<unsigned>(hr));
    CComBSTR server;
    manager->GetConfigServerName(&server.m_str);
    std::printf("server %s\n", server.m_str ? WideToUtf8(server.m_str).c_str() : "(null)");
    return FAILED(hr) ? 1 : 0;
  });
}

}  // namespace

namespace q9probe {

int ResolveRedirectCommand(const std::string& url) {
  return WithManager([&](IZadEzorirCfgManagerEx2* manager) {
    PrintingCallback callback;
    std::u16string wide = Utf8ToWide(url.c_str());
    HRESULT hr = manager->ResolveRedirect(CComBSTR(wide.c_str()), &callback);
    if (FAILED(hr)) return Fail(static_cast<unsigned>(hr), "ResolveRedirect failed");
    // The answer comes through the thread's messages.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!callback.answers && std::chrono::steady_clock::now() < end) q9msg::WaitDispatching(0, nullptr, 50);
    return callback.answers ? 0 : Fail(1460, "no answer to ResolveRedirect");
  });
}

}  // namespace q9probe

Q9PROBE_COMMAND("config", "URL FILE [--v1]", ConfigCommand);
