// fuzz-deps: q9_client_controls_logic q9_client_ui
// The HTML static's engine: notification texts come from the gateway. Any
// text renders and measures to an end, with every drawn line inside the area
// it was drawn into, and the same layout measured twice. The notification
// pop-up's markup of the text (links, line breaks) renders the same way and
// keeps no line break of its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NotificationDlg.h"
#include "ctl_html.h"

namespace {
class Surface : public q9ctl::HtmlSurface {
 public:
  q9ctl::Size TextExtent(const q9ctl::HtmlFont& f, const std::string& text) override {
    int h = f.height < 0 ? -f.height : f.height;
    return {static_cast<int>(text.size()) * 5, h % 200 + 2};
  }
  int Ascent(const q9ctl::HtmlFont& f) override { return (f.height < 0 ? -f.height : f.height) % 150; }
  void DrawText(const q9ctl::HtmlFont&, COLORREF, COLORREF, int x, int y, const std::string& s) override {
    if (s.empty() || y > 120) __builtin_trap();
    (void)x;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  q9ctl::HtmlDefaults d;
  Surface s;
  q9ctl::RenderHtml(text, d, {0, 0, 300, 120}, false, 0, s);
  q9ctl::HtmlRenderResult a = q9ctl::RenderHtml(text, d, {0, 0, 300, 120}, true, 435, s);
  q9ctl::HtmlRenderResult b = q9ctl::RenderHtml(text, d, {0, 0, 300, 120}, true, 435, s);
  if (a.lines != b.lines || !(a.measured == b.measured)) __builtin_trap();
  const CString markup = ConvertNotificationMarkup(text.c_str());
  const std::string converted(markup.GetString(), static_cast<std::size_t>(markup.GetLength()));
  if (text.find('\0') == std::string::npos && (converted.find('\n') != std::string::npos || converted.size() < text.size()))
    __builtin_trap();
  q9ctl::RenderHtml(converted, d, {0, 0, 300, 120}, true, 435, s);
  (void)q9ctl::ReplaceEntities(text);
  CXNamedColors colour(text);
  (void)colour.GetRGB();
  return 0;
}
