// The client's main window: from its construction to its first paint (the
// frame built in code, the decisions attached, the tray icon tried, shown),
// beside a bare wxFrame with one text as the peer; the tray panel's first show;
// and one status refresh with its tray update. Goals: first paint under 150 ms
// (median of 20), the panel's first show under 100 ms, a refresh under 0.5 ms. Needs a display: without one the program runs itself
// again under xvfb-run.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/wx.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SimpleModeFrame.h"
#include "TrayMenuWnd.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"

namespace {

using Clock = std::chrono::steady_clock;

void Pump(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto end = Clock::now() + within;
  while (!done() && Clock::now() < end) {
    wxTheApp->ProcessPendingEvents();
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop && loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessIdle();
    q9msg::WaitDispatching(0, nullptr, 0);
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class DocHost : public IStandaloneDocHost {
 public:
  IUnknown* GetApiObject() override { return nullptr; }
  CStandaloneProfile* GetProfile() override { return &profile; }
  CString GetCurrentServer() override { return "gw.example.test"; }
  int ConnectCurrentServer() override { return 12029; }
  void ShowWaitBox(const int*) override {}
  CStandaloneProfile profile;
};

class BenchFrame : public CSimpleModeFrame {
 public:
  BenchFrame() : CSimpleModeFrame("Vardle Client") {}
  CString GetAppTitle() override { return "Vardle Client"; }
  CString GetServerAddress() override { return "gw.example.test"; }
  CString GetServerAlias() override { return "Corp"; }
  bool IsNormalStart() override { return true; }
  int CountNetworkAdapters() override { return 1; }
};

// Time from the start of make() to the first paint of the window it returns.
template <class Make>
void FirstPaint(benchmark::State& state, Make make) {
  for (auto _ : state) {
    bool painted = false;
    auto start = Clock::now();
    wxWindow* w = make();
    w->Bind(wxEVT_PAINT, [&painted](wxPaintEvent& e) {
      painted = true;
      e.Skip();
    });
    w->Show();
    Pump([&] { return painted; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    w->Destroy();
    Pump([w] { return !wxTheApp->IsScheduledForDestruction(w); });
  }
}

void BM_MainWindowFirstPaint(benchmark::State& state) {
  DocHost host;
  CStandaloneDoc doc(host);
  FirstPaint(state, [&] {
    auto* f = new BenchFrame();
    f->Attach(&doc, &host.profile);
    return f;
  });
}
BENCHMARK(BM_MainWindowFirstPaint)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The tray panel from its construction (which opens it at the click point) to its first paint.
class PanelHost : public ITrayPanelHost {
 public:
  CString StatusText() override { return "Connected"; }
  CString ServerAlias() override { return "Corp"; }
  CString ServerAddress() override { return "gw.example.test"; }
  bool HasDocument() override { return true; }
  int SessionState() override { return 2; }
  bool HasCorporateDnsSuffixes() override { return true; }
  bool AlwaysConnectedMode() override { return false; }
  int ConnectionMode() override { return 1; }
  void PostCommand(UINT) override {}
  void OnAlwaysConnected() override {}
  void OnAlwaysDisconnected() override {}
  void OnAutoConnect() override {}
  void RunNetworkDiagnostics() override {}
};

void BM_TrayPanelFirstShow(benchmark::State& state) {
  PanelHost host;
  FirstPaint(state, [&] { return new CTrayMenuWnd(host, POINT{200, 200}, wxColour(115, 132, 149), *wxWHITE); });
}
BENCHMARK(BM_TrayPanelFirstShow)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PlainFrameFirstPaint(benchmark::State& state) {
  FirstPaint(state, [] {
    auto* f = new wxFrame(nullptr, wxID_ANY, "Vardle Client");
    new wxStaticText(f, wxID_ANY, "Not Connected");
    return f;
  });
}
BENCHMARK(BM_PlainFrameFirstPaint)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_StatusRefresh(benchmark::State& state) {
  DocHost host;
  CStandaloneDoc doc(host);
  auto* f = new BenchFrame();
  f->Attach(&doc, &host.profile);
  f->Show();
  Pump([] { return false; }, std::chrono::milliseconds(200));
  CFavoriteItem& vpn = doc.m_favorites.emplace_back();
  vpn.m_iType = ITEM_TYPE_VPN;
  vpn.m_strName = "/Common/na";
  int i = 0;
  for (auto _ : state) {
    // Each refresh changes the state, so the lines and the tray key change too.
    bool connected = (i++ & 1) != 0;
    doc.m_session.m_iState = connected ? SESSION_ESTABLISHED : SESSION_LOGGED_OUT;
    vpn.m_iState = connected ? FAV_CONNECTED : FAV_DISCONNECTED;
    f->Logic()->UpdateStatus();
  }
  f->Destroy();
  Pump([f] { return !wxTheApp->IsScheduledForDestruction(f); });
}
BENCHMARK(BM_StatusRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-nolisten tcp -screen 0 1024x768x24 -dpi 96")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    perror("xvfb-run");
    return 1;
  }
  // Settings and folders of its own: nothing of the user's is read or written.
  char folder[] = "/tmp/q9benchXXXXXX";
  if (mkdtemp(folder)) {
    for (const char* name : {"Q9_REGISTRY_ROOT", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "Q9_COMMON_APPDATA", "TMPDIR",
                             "XDG_RUNTIME_DIR"})
      setenv(name, folder, 1);
  }
  int wxArgc = 1;
  char name[] = "bench_main_window";
  char* wxArgv[] = {name, nullptr};
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) return 1;
  int rc = 0;
  {
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  wxEntryCleanup();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return rc;
}
