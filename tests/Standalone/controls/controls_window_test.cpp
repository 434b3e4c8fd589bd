// The controls as real windows (wxWidgets on GTK 3 under Xvfb with openbox):
// screenshots of the gallery compared with committed references, clicks and
// keys reaching the owners, links starting a stand-in xdg-open, the window
// classes made by name, and the activity animations decoded like wxWidgets' own
// GIF reader decodes them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/wx.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "ButtonVE2.h"
#include "ControlEvents.h"
#include "GdiHelper.h"
#include "GifPlayer.h"
#include "XColorStatic.h"
#include "XHTMLStatic.h"
#include "gallery.h"
#include "screen_compare.h"
#include "temp_dir.h"

using namespace q9ctl;

namespace {

// Handles pending events until the condition holds (bounded).
bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    wxTheApp->ProcessPendingEvents();
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop && loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessIdle();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// As the X server shows it (a screen device context keeps showing a window's
// first picture under GTK 3).
wxImage Capture(wxWindow* w) { return q9uitest::CaptureScreen(w->GetScreenRect()); }

// The window's pixels once they stayed the same for 300 ms after a repaint was asked for.
wxImage SettledCapture(wxWindow* w) {
  w->Refresh(false);
  wxImage last;
  auto since = std::chrono::steady_clock::now();
  PumpUntil([&] {
    wxImage now = Capture(w);
    const bool same = last.IsOk() && now.GetSize() == last.GetSize() &&
                      std::memcmp(now.GetData(), last.GetData(), static_cast<std::size_t>(now.GetWidth()) * now.GetHeight() * 3) == 0;
    if (!same) since = std::chrono::steady_clock::now();
    last = now;
    return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
  }, 4000);
  return last;
}

void ExpectLooksLike(const wxImage& actual, const std::string& name) {
  q9uitest::ExpectLooksLike(actual, Q9_TEST_REFERENCE_DIR, name);
}

// A checked button shows the pressed look.
const q9uitest::Alike kAlike = {{"face_checked", "face_pressed"}};

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    RegisterControlClasses();
    frame_ = new wxFrame(nullptr, wxID_ANY, "controls", wxPoint(20, 20), wxSize(420, 340));
    panel_ = new wxPanel(frame_);
    panel_->SetBackgroundColour(*wxWHITE);
    panel_->Bind(Q9EVT_COMMAND, [this](wxCommandEvent& e) { commands_.push_back({e.GetId(), e.GetInt()}); });
    frame_->Show();
    frame_->Raise();
  }
  void TearDown() override {
    frame_->Destroy();
    PumpUntil([] { return wxTopLevelWindows.IsEmpty(); }, 2000);
  }
  void ShowAll() {
    frame_->Layout();
    ASSERT_TRUE(PumpUntil([this] { return frame_->IsShownOnScreen() && panel_->GetScreenRect().width > 0; }));
    // Mapped and drawn: the white panel shows on the screen.
    wxImage img;
    ASSERT_TRUE(PumpUntil([&] {
      img = Capture(panel_);
      return img.IsOk() && img.GetRed(img.GetWidth() - 2, img.GetHeight() - 2) == 255;
    })) << "panel at " << panel_->GetScreenRect().x << "," << panel_->GetScreenRect().y << " "
        << panel_->GetScreenRect().width << "x" << panel_->GetScreenRect().height << " shows "
        << int(img.GetRed(img.GetWidth() - 2, img.GetHeight() - 2));
  }
  wxFrame* frame_ = nullptr;
  wxPanel* panel_ = nullptr;
  std::vector<std::pair<int, int>> commands_;
};

wxWindow* Find(const std::vector<q9test::GalleryItem>& items, const std::string& name) {
  for (const auto& i : items)
    if (i.name == name) return i.window;
  return nullptr;
}

TEST_F(Window, GalleryScreenshots) {
  CGdiHelper::InitGdiPlus();
  auto items = q9test::BuildGallery(panel_);
  auto* hot = static_cast<CButtonVE2*>(Find(items, "face_hot"));
  auto* pressed = static_cast<CButtonVE2*>(Find(items, "face_pressed"));
  auto* checked = static_cast<CButtonVE2*>(Find(items, "face_checked"));
  auto* disabled = static_cast<CButtonVE2*>(Find(items, "face_disabled"));
  checked->SetCheck(1);
  disabled->Enable(false);
  ASSERT_NO_FATAL_FAILURE(ShowAll());
  pressed->pressState = 1;
  pressed->pushedLook = 1;
  hot->WarpPointer(60, 16);
  ASSERT_TRUE(PumpUntil([&] { return hot->GetScreenRect().Contains(wxGetMousePosition()); }));
  std::map<std::string, wxImage> seen;
  for (const auto& item : items) {
    SCOPED_TRACE(item.name);
    seen[item.name] = SettledCapture(item.window);
    ExpectLooksLike(seen[item.name], item.name);
  }
  // A button in one state does not pass for another state's picture; a
  // checked one shows the pressed look.
  q9uitest::ExpectToldApart(seen, Q9_TEST_REFERENCE_DIR, kAlike);
  EXPECT_TRUE(q9uitest::LooksLike(seen["face_checked"], seen["face_pressed"]));
  panel_->WarpPointer(400, 320);
}

// No reference picture passes for another of its size.
TEST(ControlPictures, NoReferencePassesForAnother) {
  q9uitest::ExpectReferencesToldApart(Q9_TEST_REFERENCE_DIR, kAlike);
}

TEST_F(Window, ClicksAndKeysReachTheOwner) {
  auto* b = new CButtonVE2(panel_, 2001, "OK", wxPoint(20, 20), wxSize(100, 30), BS_NOTIFY);
  ASSERT_NO_FATAL_FAILURE(ShowAll());
  wxUIActionSimulator sim;
  const wxPoint centre = b->GetScreenRect().GetPosition() + wxPoint(50, 15);
  sim.MouseMove(centre);
  sim.MouseClick();
  ASSERT_TRUE(PumpUntil([&] {
    for (auto [id, code] : commands_)
      if (id == 2001 && code == BN_CLICKED) return true;
    return false;
  })) << commands_.size();
  // Pressed and released outside: no click. So soon after the click the press
  // is a double-click (press state 2).
  commands_.clear();
  sim.MouseDown();
  ASSERT_TRUE(PumpUntil([&] { return b->pressState != 0; }));
  sim.MouseMove(centre + wxPoint(300, 200));
  ASSERT_TRUE(PumpUntil([&] { return b->pushedLook == 0; }));
  sim.MouseUp();
  ASSERT_TRUE(PumpUntil([&] { return b->pressState == 0; }));
  for (auto [id, code] : commands_) EXPECT_TRUE(code != BN_CLICKED && code != BN_DOUBLECLICKED) << code;
  // Space from the keyboard, with the focus on the button (without a window
  // manager the X server gives the keyboard to the window under the pointer).
  sim.MouseMove(centre);
  b->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return b->hasFocus; }));
  commands_.clear();
  auto clicked = [&] {
    for (auto [id, code] : commands_)
      if (code == BN_CLICKED) return true;
    return false;
  };
  // The key is held until the button shows the press: a timer tick that finds
  // Space up on the server ends a keyboard press without a click, and the
  // server knows a key is up before its key-up event reaches us. A key that
  // did not arrive (the pointer's crossing may reach the server after it) or a
  // press that a tick ended before the key-up arrived is tried again.
  for (int i = 0; i < 5 && !clicked(); ++i) {
    sim.KeyDown(WXK_SPACE);
    const bool pressed = PumpUntil([&] { return b->pressState == 3; }, 1000);
    sim.KeyUp(WXK_SPACE);
    if (pressed) PumpUntil([&] { return clicked() || b->pressState == 0; });
  }
  EXPECT_TRUE(clicked());
}

class StandInOpener {
 public:
  StandInOpener() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string script = dir_ / "xdg-open";
    std::ofstream f(script);
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << (dir_ / "argv.log") << "'\n";
    f.close();
    chmod(script.c_str(), 0700);
    setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~StandInOpener() { setenv("PATH", old_.c_str(), 1); }
  std::string Log() {
    std::ifstream f(dir_ / "argv.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  q9test::TempDir dir_;
  std::string old_;
};

TEST_F(Window, LinksStartTheOpenerAndSendCommands) {
  StandInOpener opener;
  auto items = q9test::BuildGallery(panel_);
  auto* link = static_cast<CXColorStaticLink*>(Find(items, "link"));
  auto* html = static_cast<CXHTMLStatic*>(Find(items, "html"));
  int appCommands = 0;
  long appParam = 0;
  frame_->Bind(Q9EVT_APP_COMMAND, [&](wxCommandEvent& e) {
    if (e.GetId() == 0x8123) {
      ++appCommands;
      appParam = e.GetExtraLong();
    }
  });
  XHTMLSTATIC_APP_COMMAND entry{frame_, 0x8123, 42, "retry"};
  ASSERT_NO_FATAL_FAILURE(ShowAll());
  wxUIActionSimulator sim;
  sim.MouseMove(link->GetScreenRect().GetPosition() + wxPoint(10, 8));
  sim.MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return opener.Log().find("portal") != std::string::npos; }));
  EXPECT_EQ(opener.Log(), "https://gw.test/portal?a=1&b=2\n");
  EXPECT_TRUE(PumpUntil([&] { return link->m_crText == CXColorStaticLink::kVisited; }));
  // The HTML static's link: a click on its hot area.
  ASSERT_TRUE(PumpUntil([&] { return !html->HotAreas().empty(); }));
  const Rect hot = html->HotAreas()[0].rect;
  sim.MouseMove(html->GetScreenRect().GetPosition() + wxPoint(hot.left + 3, hot.top + 3));
  sim.MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return opener.Log().find("renew") != std::string::npos; }));
  EXPECT_EQ(opener.Log(), "https://gw.test/portal?a=1&b=2\nhttp://gw.test/renew\n");
  // An APP: link sends the registered command to its window.
  html->SetAppCommands(&entry, 1);
  html->SetWindowText("<a href=\"APP:Retry\">Try again</a>");
  ASSERT_TRUE(PumpUntil([&] { return !html->HotAreas().empty(); }));
  const Rect app = html->HotAreas()[0].rect;
  sim.MouseMove(html->GetScreenRect().GetPosition() + wxPoint(app.left + 3, app.top + 3));
  sim.MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return appCommands == 1; }));
  EXPECT_EQ(appParam, 42);
  EXPECT_EQ(opener.Log().find("Retry"), std::string::npos);
}

TEST_F(Window, ClassesByNameAndTheActivityAnimations) {
  for (const char* name : {"CButtonVE2", "CButtonVE2_BackgroundImage", "CButtonVE2_Image", "CButtonVE2_Menu",
                           "CButtonVE2_Task"}) {
    wxWindow* w = CreateControlByName(name, panel_, 3000, "x", wxPoint(0, 0), wxSize(80, 24), 0);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_NE(dynamic_cast<CButtonVE2*>(w), nullptr) << name;
  }
  EXPECT_EQ(CreateControlByName("NoSuchClass", panel_, 1, "", wxDefaultPosition, wxDefaultSize, 0), nullptr);
  for (const char* gif : {"ACTIVITY_BOTH", "ACTIVITY_LEFT", "ACTIVITY_NOWHERE", "ACTIVITY_RIGHT"}) {
    SCOPED_TRACE(gif);
    auto* player = static_cast<CGifPlayerWindow*>(
        CreateControlByName("Tavrel_GifPlayerWindow", panel_, 3100, gif, wxPoint(200, 200), wxSize(5, 5), 0));
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->GetClientSize(), wxSize(32, 16));
    CGifDisplay* d = player->Display();
    ASSERT_EQ(d->Frames().size(), 4u);
    EXPECT_EQ(d->LoopCount(), 0);
    // Each frame as wxWidgets' own GIF reader decodes the same resource.
    const std::vector<std::uint8_t>* bytes = ResourceModule::Program().Find("GIF", gif);
    ASSERT_NE(bytes, nullptr);
    for (int k = 0; k < 4; ++k) {
      wxMemoryInputStream in(bytes->data(), bytes->size());
      wxImage peer;
      ASSERT_TRUE(peer.LoadFile(in, wxBITMAP_TYPE_GIF, k));
      if (k > 0) player->Display()->OnTimer();
      ASSERT_EQ(d->CurrentFrame(), k);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
          COLORREF c = d->ColourOf(d->Canvas()[static_cast<std::size_t>(y) * 32 + x]);
          COLORREF expected = RGB(peer.GetRed(x, y), peer.GetGreen(x, y), peer.GetBlue(x, y));
          if (expected == RGB(0xF0, 0xF0, 0xF0)) continue;  // the entry that stands for the dialog colour
          ASSERT_EQ(c, expected) << "frame " << k << " at " << x << "," << y;
        }
    }
    player->Destroy();
  }
}

}  // namespace
