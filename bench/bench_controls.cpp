// The custom controls' paints into a memory device context: a graph with a
// full series (plain and smooth lines), and the layout of a 300-character
// notification at 435 pixels, beside wxWidgets' own HTML renderer laying out
// the same text at the same width. Goal: under 2 ms each. Needs a display:
// without one the program runs itself again under xvfb-run.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/html/htmprint.h>
#include <wx/init.h>
#include <wx/wx.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ControlEvents.h"
#include "GdiHelper.h"
#include "GraphStatic.h"
#include "XHTMLStatic.h"

namespace {

// The opening is 81 characters and each filler sentence 50, so four of them give 281; the cut to
// 280 takes just the last space and no tag. The link adds 37, making 317 with markup.
std::string Notice() {
  std::string t = "<b>Your session</b> with the gateway ends in <font color=\"red\">5 minutes</font>. ";
  while (t.size() < 280) t += "Save your work and sign in again to keep working. ";
  t.resize(280);
  return t + " <a href=\"http://gw.test/r\">Renew</a>";
}

// First called after wxEntryStart, as a window needs the toolkit. The pointer is not reset, so
// nothing may use it after main destroys the frame.
wxFrame* Frame() {
  static wxFrame* f = new wxFrame(nullptr, wxID_ANY, "bench");
  return f;
}

void BM_GraphPaint(benchmark::State& state) {
  // Each case sets its mode itself, so neither depends on which ran before.
  const bool smooth = state.range(0) != 0;
  if (smooth) CGdiHelper::InitGdiPlus();
  else CGdiHelper::ShutdownGdiPlus();
  auto* g = new CGraphStatic(Frame(), wxID_ANY, wxPoint(0, 0), wxSize(240, 110));
  g->m_labels = {"100", "1K", "10K", "100K", "1M", "10M", "100M"};
  g->RecalcLayout();
  g->AddLine(q9ctl::RGB(0, 102, 204), q9ctl::RGB(204, 229, 255), 100, 1e8);
  // The values climb from 100 (i = 0) through 5,100 (i = 1) to 34,295,100 (i = 19), inside the 100
  // to 1e8 given to AddLine.
  for (int i = 0; i < 20; ++i) g->AddValue(0, 100.0 * (1 + i * i * i * 50));
  wxBitmap b(240, 110, 24);
  wxMemoryDC dc(b);
  for (auto _ : state) g->PaintTo(dc);
  dc.SelectObject(wxNullBitmap);
  g->Destroy();
}
BENCHMARK(BM_GraphPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_HtmlLayout(benchmark::State& state) {
  auto* h = new CXHTMLStatic(Frame(), wxID_ANY, "", wxPoint(0, 0), wxSize(435, 200));
  // Set before the loop, so only MeasureText is timed.
  h->SetWindowText(Notice());
  int lines = 0;
  for (auto _ : state) lines = h->MeasureText(435, nullptr);
  state.counters["lines"] = lines;
  h->Destroy();
}
BENCHMARK(BM_HtmlLayout)->Unit(benchmark::kMicrosecond);

void BM_HtmlLayout_wxHtmlDCRenderer(benchmark::State& state) {
  wxBitmap b(435, 200, 24);
  wxMemoryDC dc(b);
  wxHtmlDCRenderer r;
  r.SetDC(&dc);
  // The height is far more than the notice needs; only the width shapes the layout.
  r.SetSize(435, 10000);
  const wxString text = wxString::FromUTF8(Notice().c_str());
  for (auto _ : state) {
    // The text is set on each pass, so parsing it is timed along with the layout.
    r.SetHtmlText(text);
    benchmark::DoNotOptimize(r.GetTotalHeight());
  }
}
BENCHMARK(BM_HtmlLayout_wxHtmlDCRenderer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The variable marks the second start: if there is still no display, the program goes on and
  // fails at wxEntryStart instead of starting itself forever.
  if (!std::getenv("DISPLAY") && !std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-nolisten tcp -screen 0 1024x768x24 -dpi 96")};
    // From argv[0] on, so the benchmark's own options reach the second start.
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    // Reached only when execvp fails, as on success it does not return.
    perror("xvfb-run");
    return 1;
  }
  // The toolkit gets a made-up command line, which keeps the benchmark options away from its
  // parser.
  int wxArgc = 1;
  char name[] = "bench_controls";
  char* wxArgv[] = {name, nullptr};
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) return 1;
  q9ctl::RegisterControlClasses();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Must come before wxEntryCleanup. If no benchmark asked for the frame, it is made here and
  // destroyed at once.
  Frame()->Destroy();
  wxEntryCleanup();
  return 0;
}
