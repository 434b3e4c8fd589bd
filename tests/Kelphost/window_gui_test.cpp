// The host's browser window with real windows (WebKitGTK under Xvfb) against
// the simulated gateway over TLS: the road runs in this process up to its
// loop; the page reports what its script sees by requests the gateway
// records, and the message boxes are answered through the scripted backend.
#include <unistd.h>

#include <wx/dialog.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "HostResources.h"
#include "NAContainer.h"
#include "capture_log.h"
#include "dlg/backend.h"
#include "dlg/wx.h"
#include "host_frame.h"
#include "road_fixture.h"
#include "webview/webview.h"
#include "window_manager.h"
#include "xdo.h"

// Xlib last: its macros would reach the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace q9roadtest;

// The window's icons, each as a PNG in the screenshot folder.
void SaveIcons(wxFrame* frame) {
  const wxIconBundle icons = frame->GetIcons();
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
  for (size_t i = 0; i < icons.GetIconCount(); ++i) {
    wxBitmap b;
    b.CopyFromIcon(icons.GetIconByIndex(i));
    b.ConvertToImage().Rescale(b.GetWidth() * 4, b.GetHeight() * 4).SaveFile(
        std::string(Q9_TEST_SCREENSHOT_DIR "/host_icon_") + std::to_string(b.GetWidth()) + ".png", wxBITMAP_TYPE_PNG);
  }
}
// The icons a window carries on the X server (_NET_WM_ICON: width, height,
// then a row-major ARGB pixel per item, which GDK hands back as longs).
std::vector<wxImage> ServerIcons(GdkWindow* window) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const gboolean got = gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_ICON"),
                                        gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type,
                                        &format, &length, &data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::vector<wxImage> icons;
  if (!got || format != 32 || !data) return icons;
  const long* item = reinterpret_cast<const long*>(data);
  const std::size_t n = static_cast<std::size_t>(length) / sizeof(long);
  for (std::size_t at = 0; at + 2 <= n;) {
    const int w = static_cast<int>(item[at]), h = static_cast<int>(item[at + 1]);
    if (w <= 0 || h <= 0 || at + 2 + static_cast<std::size_t>(w) * h > n) break;
    wxImage icon(w, h);
    icon.InitAlpha();
    for (int i = 0; i < w * h; ++i) {
      const unsigned long argb = static_cast<unsigned long>(item[at + 2 + i]) & 0xffffffffUL;
      icon.SetRGB(i % w, i / w, (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff);
      icon.SetAlpha(i % w, i / w, (argb >> 24) & 0xff);
    }
    icons.push_back(icon);
    at += 2 + static_cast<std::size_t>(w) * h;
  }
  g_free(data);
  return icons;
}

// Pixels of two pictures of one size whose alpha, or colour where not clear, is more than 2 apart.
long IconPixelsApart(const wxImage& a, const wxImage& b) {
  long apart = 0;
  for (int y = 0; y < a.GetHeight(); ++y)
    for (int x = 0; x < a.GetWidth(); ++x) {
      auto far = [](int p, int q) { return std::abs(p - q) > 2; };
      if (far(a.GetAlpha(x, y), b.GetAlpha(x, y)) ||
          (a.GetAlpha(x, y) && (far(a.GetRed(x, y), b.GetRed(x, y)) || far(a.GetGreen(x, y), b.GetGreen(x, y)) ||
                                far(a.GetBlue(x, y), b.GetBlue(x, y)))))
        ++apart;
    }
  return apart;
}

namespace host = q9::NAContainer;

class HostWindow : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    ASSERT_TRUE(q9web::DisplayAvailable());
    TrustTheGateway();
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      if (id == host::IDD_MESSAGE_BOX || id == host::IDD_CONFIRM_BOX || id == host::IDD_PROMPT_BOX) {
        char text[1024] = {}, caption[256] = {}, edit[256] = {};
        GetDlgItemTextA(dialog, host::IDC_MESSAGE_TEXT, text, sizeof text);
        GetWindowTextA(dialog, caption, sizeof caption);
        boxText_ = text;
        boxCaption_ = caption;
        boxes_.push_back(std::to_string(id) + " " + text);
        if (id == host::IDD_PROMPT_BOX) {
          GetDlgItemTextA(dialog, host::IDC_PROMPT_EDIT, edit, sizeof edit);
          boxes_.push_back(std::string("default ") + edit);
          SetDlgItemTextA(dialog, host::IDC_PROMPT_EDIT, "alice");
        }
        if (id == host::IDD_CONFIRM_BOX) {
          // The first confirm is cancelled, the second accepted.
          q9dlg::ClickButton(dialog, ++confirms_ == 1 ? IDCANCEL : IDOK);
          return;
        }
      }
      q9dlg::ClickButton(dialog, IDOK);
    });
  }
  void TearDown() override {
    q9dlg::SetBackend(nullptr);
    // A failed road says why in the lines the host logged.
    if (HasFailure())
      for (const std::string& line : log_.Lines()) std::cerr << line;
  }

  const q9gw::RecordedRequest* Find(const std::vector<q9gw::RecordedRequest>& records, const std::string& path) {
    for (const auto& r : records)
      if (r.path == path) return &r;
    return nullptr;
  }

  // Runs the host on its page until the gateway saw a request for the path,
  // then closes the host's window; a host that never gets there ends after 600 ticks.
  int RunUntilRequested(const std::string& path) {
    HostPoller poller([&] {
      wxFrame* frame = HostFrame();
      if (!frame || !Find(gw_->recorded(), path)) return false;
      frame->Close();
      return true;
    });
    return Run(Launch(kSid));
  }

  // A frame of the page completes with 'frame' (about:blank or a path on the
  // gateway): the host ends by itself, after the session reference box when
  // 'box' is given.
  void FrameEndsTheHost(const std::string& frame, const std::string& box) {
    gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
      "<html><body>page<iframe src=\")" + frame + R"(\"></iframe></body></html>"}],
      "GET /vdesk/hangup.php3": [{"headers": {"Content-Type": "text/html"}, "body": "<html><body>bye</body></html>"}]}})");
    int ticks = 0;
    HostPoller poller([&] {
      ++ticks;
      return false;
    });
    EXPECT_EQ(Run(Launch(kSid)), 0);
    EXPECT_LT(ticks, 600);  // it ended by itself, not by the poller giving up
    EXPECT_EQ(boxText_, box);
    const std::string url = frame[0] == '/' ? "https://localhost:" + std::to_string(gw_->httpsPort()) + frame : frame;
    EXPECT_TRUE(log_.Contains("url: " + url));
  }

  CaptureLog log_;
  std::string boxText_, boxCaption_;
  std::vector<std::string> boxes_;
  int confirms_ = 0;
};

TEST_F(HostWindow, ThePageSeesTheHostAndTheCloseButtonEndsItThroughABlankPage) {
  // window.external has IsNAContainer and nothing else, not even the host's own
  // report channel; the page's frame is classified as it completes.
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body><script>function report() { var e = window.external; new Image().src = '/seen?' + [e.IsNAContainer, typeof e.Other, typeof e.ReportObject].join(','); }</script><iframe src=\"/vdesk/frame.html\" onload=\"report()\"></iframe></body></html>"}],
    "GET /vdesk/frame.html": [{"headers": {"Content-Type": "text/html"}, "body": "<html><body>frame</body></html>"}],
    "GET /seen": [{"body": "ok"}]}})");
  const std::string token = "0123456789abcdef0123";
  std::string caption;
  std::vector<std::string> icons;
  std::vector<wxImage> onServer, drawn;
  bool closed = false;
  HostPoller poller([&] {
    wxFrame* frame = HostFrame();
    if (!frame || !Find(gw_->recorded(), "/seen")) return false;
    caption = frame->GetTitle().ToStdString();
    icons = q9test::WindowIconSizes(gdk_x11_window_get_xid(gtk_widget_get_window(frame->GetHandle())));
    onServer = ServerIcons(gtk_widget_get_window(frame->GetHandle()));
    const wxIconBundle bundle = frame->GetIcons();
    for (size_t i = 0; i < bundle.GetIconCount(); ++i) {
      wxBitmap b;
      b.CopyFromIcon(bundle.GetIconByIndex(i));
      drawn.push_back(b.ConvertToImage());
    }
    SaveIcons(frame);
    closed = true;
    frame->Close();  // as the close button does: the host may refuse
    return true;
  });
  EXPECT_EQ(Run(Launch(kSid, "&token=" + token)), 0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(caption, "Corporate network - https://localhost:" + std::to_string(gw_->httpsPort()) + " - Q9 VPN");
  // Icon 203, big and small, on the window as the server has it.
  EXPECT_EQ(icons, (std::vector<std::string>{"32x32", "16x16"}));
  // Their pixels as drawn: the globe, opaque and blue in the middle, clear in the corners.
  ASSERT_EQ(onServer.size(), 2u);
  for (const wxImage& icon : onServer) {
    const int s = icon.GetWidth(), c = s / 2 - s / 8;
    bool found = false;
    for (const wxImage& d : drawn)
      if (d.GetSize() == icon.GetSize() && d.HasAlpha()) {
        found = true;
        EXPECT_EQ(IconPixelsApart(icon, d), 0) << s;
      }
    EXPECT_TRUE(found) << s;
    for (const wxPoint& corner : {wxPoint(0, 0), wxPoint(s - 1, 0), wxPoint(0, s - 1), wxPoint(s - 1, s - 1)})
      EXPECT_EQ(icon.GetAlpha(corner.x, corner.y), 0) << s;
    EXPECT_EQ(icon.GetAlpha(c, c), 255) << s;
    EXPECT_GT(icon.GetBlue(c, c), icon.GetRed(c, c) + 60) << s;
  }

  auto records = gw_->recorded();
  const auto* page = Find(records, "/vdesk/resource_all_info.eui");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->target, "/vdesk/resource_all_info.eui?resourcename=Corporate%20network&resourcetype=network_access");
  EXPECT_EQ(page->cookies.count("DUROdiredo") ? page->cookies.at("DUROdiredo") : "", kSid);
  const auto* seen = Find(records, "/seen");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->target, "/seen?true,undefined,undefined");
  EXPECT_TRUE(log_.Contains("url: https://localhost:" + std::to_string(gw_->httpsPort()) + "/vdesk/frame.html"));
  const auto* report = Find(records, "/my.report.na");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->cookies.count("NAToken") ? report->cookies.at("NAToken") : "", token);
  EXPECT_TRUE(log_.Contains("url: about:blank"));
  EXPECT_TRUE(log_.Contains("0,,,, exit\n"));

  // Host-only on the gateway's host and Secure on https.
  std::vector<q9web::WebCookie> cookies;
  ASSERT_EQ(q9web::GetCookies("https://localhost:" + std::to_string(gw_->httpsPort()) + "/", &cookies), S_OK);
  bool found = false;
  for (const auto& c : cookies)
    if (c.name == "DUROdiredo") {
      found = true;
      EXPECT_EQ(c.domain, "localhost");
      EXPECT_TRUE(c.secure);
    }
  EXPECT_TRUE(found);
  cookies.clear();
  ASSERT_EQ(q9web::GetCookies("http://localhost:" + std::to_string(gw_->httpPort()) + "/", &cookies), S_OK);
  for (const auto& c : cookies) EXPECT_NE(c.name, "DUROdiredo");
}

TEST_F(HostWindow, TheHangUpPageShowsTheSessionReferenceAndEndsTheHost) {
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body><script>location.href = '/vdesk/hangup.php3';</script></body></html>"}],
    "GET /vdesk/hangup.php3": [{"headers": {"Content-Type": "text/html"}, "body": "<html><body>bye</body></html>"}]}})");
  EXPECT_EQ(Run(Launch(kSid)), 0);
  EXPECT_EQ(boxText_,
            "Your session could not be established.\nThe session reference number:  23456789\n\nApplication will be closed");
  EXPECT_EQ(boxCaption_, "Q9 VPN - Your session could not be established");
  EXPECT_NE(Find(gw_->recorded(), "/vdesk/hangup.php3"), nullptr);
}

TEST_F(HostWindow, AFrameThatCompletesWithABlankPageEndsTheHost) { FrameEndsTheHost("about:blank", ""); }

TEST_F(HostWindow, AFrameThatCompletesWithTheHangUpPageShowsTheSessionReferenceAndEndsTheHost) {
  FrameEndsTheHost("/vdesk/hangup.php3",
                   "Your session could not be established.\nThe session reference number:  23456789\n\nApplication will be "
                   "closed");
}

TEST_F(HostWindow, TheLinkUnderThePointerIsTheStatusText) {
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body style='margin:0'><a href='/vdesk/help.html' style='display:block;height:300px'>help</a><div style='height:300px'>plain</div></body></html>"}]}})");
  std::string overLink, offLink;
  int ticks = 0, step = 0;
  Poller poller([&] {
    if (++ticks > 600) {
      host::Module().EndLoop();
      return true;
    }
    wxFrame* frame = HostFrame();
    if (!frame || !frame->GetStatusBar()) return false;
    const std::string text = frame->GetStatusBar()->GetStatusText().utf8_string();
    wxPoint origin = frame->GetClientAreaOrigin() + frame->GetScreenPosition();
    wxRect client = frame->GetClientRect();
    auto move = [&](int y) {
      q9test::XDo({"mousemove", "--sync", std::to_string(origin.x + client.width / 2),
                   std::to_string(origin.y + y)});
    };
    if (step == 0 && Find(gw_->recorded(), "/vdesk/resource_all_info.eui") && ticks > 20) {
      move(150);
      step = 1;
    } else if (step == 1 && text.find("/vdesk/help.html") != std::string::npos) {
      overLink = text;
      move(450);
      step = 2;
    } else if (step == 2 && text.empty()) {
      offLink = "empty";
      frame->Close();
      return true;
    } else if (step > 0 && ticks % 10 == 0) {
      // A pointer that arrived before the page was laid out is seen only
      // when it moves: it moves again, one pixel, until the page answers.
      move((step == 1 ? 150 : 450) + (ticks / 10) % 2);
    }
    return false;
  });
  EXPECT_EQ(Run(Launch(kSid)), 0);
  EXPECT_NE(overLink.find("/vdesk/help.html"), std::string::npos) << overLink;
  EXPECT_EQ(offLink, "empty");
}

TEST_F(HostWindow, ScriptConfirmAndPromptAreTheHostsOwnBoxes) {
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body><script>var a = confirm('Leave?'); var b = confirm('Really?'); var p = prompt('Your name?', 'bob'); new Image().src = '/answers?a=' + a + '&b=' + b + '&p=' + encodeURIComponent(p);</script></body></html>"}],
    "GET /answers": [{"body": "ok"}]}})");
  EXPECT_EQ(RunUntilRequested("/answers"), 0);
  const std::vector<q9gw::RecordedRequest> recorded = gw_->recorded();
  const q9gw::RecordedRequest* answers = Find(recorded, "/answers");
  ASSERT_NE(answers, nullptr);
  EXPECT_EQ(answers->target, "/answers?a=false&b=true&p=alice");
  EXPECT_EQ(boxes_, (std::vector<std::string>{std::to_string(host::IDD_CONFIRM_BOX) + " Leave?",
                                               std::to_string(host::IDD_CONFIRM_BOX) + " Really?",
                                               std::to_string(host::IDD_PROMPT_BOX) + " Your name?", "default bob"}));
  EXPECT_EQ(boxCaption_, "Network Access");
}

// The shown box whose text holds the words, with the window that has its
// keyboard focus; null when there is none.
wxDialog* ShownBox(const std::string& words, wxWindow** focus) {
  for (wxWindow* w : wxTopLevelWindows) {
    auto* box = dynamic_cast<wxDialog*>(w);
    if (!box || !box->IsShown()) continue;
    for (wxWindow* child : box->GetChildren()) {
      auto* text = dynamic_cast<wxStaticText*>(child);
      if (!text || text->GetLabel().utf8_string().find(words) == std::string::npos) continue;
      *focus = wxWindow::FindFocus();
      return box;
    }
  }
  return nullptr;
}

// The title of the window the window manager reports active (_NET_ACTIVE_WINDOW).
std::string ActiveWindowName() { return q9test::XDo({"getactivewindow", "getwindowname"}); }

TEST_F(HostWindow, ScriptConfirmAndPromptAnswerTheKeyboard) {
  // Real boxes, under a window manager that gives the focus as a desktop does.
  q9dlg::UseWxWidgets();
  q9proc::Process wm;
  ASSERT_TRUE(q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body><input id='field' autofocus><script>var a = confirm('Leave?'); var b = confirm('Really?'); var p = prompt('Your name?', 'bob'); new Image().src = '/answers?a=' + a + '&b=' + b + '&p=' + encodeURIComponent(p);</script></body></html>"}],
    "GET /answers": [{"body": "ok"}]}})");
  // Each box in turn: its words, then the keys once it is mapped, active and
  // holds the keyboard focus inside it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps{
      {"Leave?", {"key", "Escape"}},
      {"Really?", {"key", "Return"}},
      {"Your name?", {"key", "ctrl+a", "type", "alice", "key", "Return"}}};
  std::size_t step = 0;
  std::vector<std::string> focusOnEntry;
  HostPoller poller([&] {
    wxFrame* frame = HostFrame();
    if (step == steps.size()) {
      if (!frame || !Find(gw_->recorded(), "/answers")) return false;
      frame->Close();
      return true;
    }
    wxWindow* focus = nullptr;
    wxDialog* box = ShownBox(steps[step].first, &focus);
    // The box before it may still show a moment: its words are not these.
    if (!box || !box->IsActive() || !focus || wxGetTopLevelParent(focus) != box) return false;
    if (ActiveWindowName() != "Network Access") return false;
    focusOnEntry.push_back(dynamic_cast<wxTextCtrl*>(focus) ? "edit" : "button");
    std::vector<std::string> keys = steps[step].second;
    for (std::size_t i = 0; i < keys.size(); i += 2) q9test::XDo({keys[i], "--clearmodifiers", keys[i + 1]});
    ++step;
    return false;
  });
  EXPECT_EQ(Run(Launch(kSid)), 0);
  wm.Signal(SIGTERM);
  wm.Wait(std::chrono::seconds(5));
  EXPECT_EQ(step, steps.size());
  const std::vector<q9gw::RecordedRequest> recorded = gw_->recorded();
  const q9gw::RecordedRequest* answers = Find(recorded, "/answers");
  ASSERT_NE(answers, nullptr);
  EXPECT_EQ(answers->target, "/answers?a=false&b=true&p=alice");
  EXPECT_EQ(focusOnEntry, (std::vector<std::string>{"button", "button", "edit"}));
}

TEST_F(HostWindow, AScriptAlertIsTheHostsMessageBox) {
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body><script>alert('The gateway says hello'); new Image().src = '/after-alert';</script></body></html>"}],
    "GET /after-alert": [{"body": "ok"}]}})");
  EXPECT_EQ(RunUntilRequested("/after-alert"), 0);
  // The page went on only once the box was answered.
  EXPECT_NE(Find(gw_->recorded(), "/after-alert"), nullptr);
  EXPECT_EQ(boxCaption_, "Network Access");
  EXPECT_EQ(boxText_, "The gateway says hello");
}

}  // namespace
