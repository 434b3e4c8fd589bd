// The web-logon window, the wait box and the about box as real windows under
// Xvfb with openbox: the web-logon window's title, smallest size, the main
// window disabled while it shows and enabled on every way out, its cancel
// question; the wait box ending once the watched value moves; the about box's
// versions, texts, logo and link; the tray icon's picture; the server
// picker's autocomplete list and remove button.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/button.h>
#include <wx/dcscreen.h>

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <wx/combobox.h>
#include <wx/uiaction.h>

#include "ACEditWnd.h"
#include "AboutDlg.h"
#include "ButtonVE2.h"
#include "ServerDlgWnd.h"
#include "UserResponse.h"
#include "WaitDlg.h"
#include "WebLogOnDlg.h"
#include "WxTrayShell.h"
#include "XColorStatic.h"
#include "process/process.h"
#include "scoped_env.h"
#include "screen_compare.h"
#include "capture_log.h"
#include "idle_server_host.h"
#include "temp_dir.h"
#include "msg/window.h"
#include "webview/webview_wx.h"
#include "wx_pump.h"

namespace {

bool PumpUntil(const std::function<bool()>& done, int ms = 5000) { return q9test::WxPumpUntil(done, ms); }

const std::string kReferences = Q9_TEST_REFERENCE_DIR "/small_dialogs";

// The pixels of a picture within TOLERANCE of a colour in every channel.
long PixelsNear(const wxImage& image, const wxColour& c, int tolerance = 40) {
  long n = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (std::abs(image.GetRed(x, y) - c.Red()) <= tolerance && std::abs(image.GetGreen(x, y) - c.Green()) <= tolerance &&
          std::abs(image.GetBlue(x, y) - c.Blue()) <= tolerance)
        ++n;
  return n;
}

// A window's picture once the screen shows it the same twice in a row.
wxImage Settled(wxWindow* w) {
  wxImage last, now;
  PumpUntil([&] {
    now = q9uitest::Capture(w);
    const bool same = last.IsOk() && q9uitest::DifferentPixels(now, last) == 0;
    last = now;
    if (!same) PumpUntil([] { return false; }, 50);
    return same;
  });
  return now;
}

// Moves the pointer through the X server and waits until it is there.
void PointerTo(const wxPoint& p) {
  wxUIActionSimulator().MouseMove(p);
  PumpUntil([&] { return wxGetMousePosition() == p; });
}

wxPoint CentreOf(wxWindow* w) {
  const wxRect r = w->GetScreenRect();
  return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
}

class WebLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = new wxFrame(nullptr, wxID_ANY, "Vardle Client", wxPoint(200, 300), wxSize(400, 300));
    main_->Show();
    PumpUntil([&] { return main_->IsShownOnScreen(); });
  }
  void TearDown() override {
    if (dlg_) dlg_->Destroy();
    main_->Destroy();
    PumpUntil([] { return false; }, 100);
  }
  void Make() {
    WebLogonHost host;
    host.appTitle = [] { return CString("Vardle Client"); };
    host.alwaysConnected = [this] { return always_; };
    host.askYesNo = [this](const char* text) {
      questions_.push_back(text);
      return yes_;
    };
    host.onCancelled = [this] { calls_.push_back("cancelled"); };
    host.minimizeMainToTray = [this] { calls_.push_back("tray"); };
    host.stopWebLogon = [this] { calls_.push_back("stop"); };
    dlg_ = new CWebLogOnDlg(main_, host);
  }

  wxFrame* main_ = nullptr;
  CWebLogOnDlg* dlg_ = nullptr;
  bool always_ = false, yes_ = false;
  std::vector<std::string> questions_, calls_;
  CaptureLog log_;
};

TEST_F(WebLogon, TitledWithSchemeHostAndAliasAndNeverSmallerThan300) {
  Make();
  dlg_->SetTitle("https://gw.example.test", "Corp");
  EXPECT_EQ(dlg_->GetTitle(), "Corp (https://gw.example.test) - Vardle Client");
  dlg_->Show();
  ASSERT_TRUE(PumpUntil([&] { return dlg_->IsShownOnScreen(); }));
  dlg_->SetSize(120, 100);
  PumpUntil([] { return false; }, 200);
  EXPECT_GE(dlg_->GetSize().x, 300);
  EXPECT_GE(dlg_->GetSize().y, 300);
}

TEST_F(WebLogon, TheMainWindowIsDisabledWhileItShowsAndEnabledOnEveryWayOut) {
  Make();
  dlg_->Show();
  EXPECT_FALSE(main_->IsEnabled());
  dlg_->Show(false);
  EXPECT_TRUE(main_->IsEnabled());
  // Cancel answered Yes.
  yes_ = true;
  dlg_->Show();
  dlg_->OnCancel();
  EXPECT_TRUE(main_->IsEnabled());
  EXPECT_FALSE(dlg_->IsShown());
  // Destroyed while shown.
  dlg_->Show();
  EXPECT_FALSE(main_->IsEnabled());
  dlg_->Destroy();
  dlg_ = nullptr;
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(main_->IsEnabled());
  EXPECT_EQ(calls_.back(), "stop");
}

TEST_F(WebLogon, ThePlaceholdersHandleHostsAChildThatFillsItAndGoesWithTheWindow) {
  Make();
  const HWND handle = dlg_->LoadingHandle();
  ASSERT_TRUE(IsWindow(handle));
  wxWindow* place = wxWindow::FindWindowById(IDC_WEBLOGON_LOADING, dlg_);
  ASSERT_NE(place, nullptr);
  EXPECT_EQ(q9web::BoundWindow(handle), place);
  // What the browser makes in the handle's window follows its size.
  auto* browser = new wxWindow(q9web::BoundWindow(handle), wxID_ANY, wxPoint(0, 0), wxSize(10, 10));
  dlg_->Show();
  ASSERT_TRUE(PumpUntil([&] { return dlg_->IsShownOnScreen(); }));
  ASSERT_TRUE(PumpUntil(
      [&] { return place->GetClientSize().x > 100 && browser->GetSize() == place->GetClientSize(); }));
  const wxSize before = place->GetClientSize();
  dlg_->SetSize(dlg_->GetSize() + wxSize(60, 40));
  EXPECT_TRUE(PumpUntil([&] {
    const wxSize now = place->GetClientSize();
    return now.x > before.x && now.y > before.y && browser->GetSize() == now;
  }));
  dlg_->Destroy();
  dlg_ = nullptr;
  PumpUntil([] { return false; }, 100);
  EXPECT_FALSE(IsWindow(handle));
}

TEST_F(WebLogon, CancelAsksUnlessAlwaysConnectedModeIsEnforced) {
  Make();
  // Hidden: only an error.
  dlg_->OnCancel();
  EXPECT_TRUE(log_.Contains("OnCancel() call when window is not visible"));
  EXPECT_TRUE(questions_.empty());
  dlg_->Show();
  dlg_->OnCancel();  // No: nothing changes
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0],
            "Closing this window will cause the Vardle Client to operate in 'Disconnected' mode.  Do you want to "
            "continue?");
  EXPECT_TRUE(dlg_->IsShown());
  EXPECT_FALSE(main_->IsEnabled());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(log_.Contains("Prompt for Cancelling"));
  // Enforced: cancelled without a question.
  dlg_->Destroy();
  calls_.clear();
  always_ = true;
  Make();
  EXPECT_FALSE(wxWindow::FindWindowById(IDC_WEBLOGON_CANCEL, dlg_)->IsShown());
  dlg_->Show();
  dlg_->OnCancel();
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_EQ(calls_, std::vector<std::string>{"cancelled"});
  EXPECT_FALSE(dlg_->IsShown());
  EXPECT_TRUE(main_->IsEnabled());
}

TEST(WaitBox, EndsAtTheFirstLookAfterTheValueLeaves5) {
  volatile int state = 5;
  auto* parent = new wxFrame(nullptr, wxID_ANY, "main", wxPoint(100, 100), wxSize(400, 300));
  parent->Show();
  int stepsAtChange = -1;
  {
    CWaitDlg box(&state, parent);
    // The state moves while the box runs.
    wxTimer change;
    change.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      stepsAtChange = box.Steps();
      state = 2;
    });
    change.StartOnce(300);
    EXPECT_EQ(box.ShowModal(), wxID_OK);
    // Ended at the look after the change, with no step between.
    EXPECT_EQ(box.Steps(), stepsAtChange);
    EXPECT_GE(stepsAtChange, 3);
  }
  {
    // A null value ends it at once.
    CWaitDlg box(nullptr, parent);
    EXPECT_EQ(box.ShowModal(), wxID_OK);
    EXPECT_EQ(box.Steps(), 0);
  }
  // The run with its limit: a moved value ends it as before; one that never moves, the limit.
  EXPECT_EQ(RunWaitBox(&state, parent, std::chrono::seconds(60)), wxID_OK);
  state = 5;
  EXPECT_EQ(RunWaitBox(&state, parent, std::chrono::milliseconds(200)), wxID_CANCEL);
  parent->Destroy();
}

TEST(UserResponse, TheQuestionOnWhiteYesByDefaultAndNoWhenClosed) {
  auto* parent = new wxFrame(nullptr, wxID_ANY, "main", wxPoint(100, 100), wxSize(400, 300));
  parent->Show();
  const CString question = "Do you wish to remove 'R&D gateway' from your list of servers?";
  for (int answer : {CUserResponse::kYes, CUserResponse::kNo}) {
    CUserResponse box(parent, question);
    EXPECT_EQ(box.GetTitle().utf8_string(), "Zorvane Vardle Client\xe2\x84\xa2");
    EXPECT_EQ(box.GetId(), 2138);
    wxStaticText* text = box.QuestionStatic();
    EXPECT_EQ(text->GetId(), 2140);
    EXPECT_EQ(text->GetLabelText().utf8_string(), question.GetString());  // the "&" shown as it is
    EXPECT_EQ(text->GetFont().GetPointSize(), 11);
    EXPECT_EQ(box.GetBackgroundColour(), *wxWHITE);
    EXPECT_EQ(box.GetDefaultItem(), box.FindWindow(CUserResponse::kYes));
    if (answer == CUserResponse::kYes) {
      // Its picture, shown as it will be asked.
      box.CentreOnParent();
      parent->Hide();
      box.Show();
      box.Raise();
      EXPECT_TRUE(q9test::WxPumpUntil([&] { return box.IsShownOnScreen(); }));
      // A picture for people to look at, not a check: a moment to draw.
      box.Update();
      q9test::WxPumpUntil([] { return false; }, 300);
      const wxSize size = box.GetClientSize();
      const wxPoint origin = box.ClientToScreen(wxPoint(0, 0));
      wxBitmap picture(size.x, size.y, 24);
      {
        wxMemoryDC to(picture);
        wxScreenDC from;
        to.Blit(0, 0, size.x, size.y, &from, origin.x, origin.y);
      }
      picture.SaveFile(Q9_TEST_SCREENSHOT_DIR "/user_response.png", wxBITMAP_TYPE_PNG);
      box.Hide();
      parent->Show();
    }
    // Yes with Return (the default button), No with Escape, pressed as a user
    // presses them: once the question is modal and on the screen.
    wxTimer press;
    int presses = 0;
    press.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (presses || !box.IsModal() || !box.IsShownOnScreen()) return;
      ++presses;
      press.Stop();
      wxCommandEvent click(wxEVT_BUTTON, answer == CUserResponse::kYes ? box.GetAffirmativeId() : box.GetEscapeId());
      box.FindWindow(click.GetId())->GetEventHandler()->ProcessEvent(click);
    });
    press.Start(20);
    EXPECT_EQ(box.Ask(), answer);
    EXPECT_EQ(presses, 1);
  }
  parent->Destroy();
}

class About : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  }
  wxString Text(CAboutDlg* dlg, int id) { return wxWindow::FindWindowById(id, dlg)->GetLabel(); }
  wxString Value(CAboutDlg* dlg, int id) { return static_cast<wxTextCtrl*>(wxWindow::FindWindowById(id, dlg))->GetValue(); }
  q9test::TempDir dir_;
};

TEST_F(About, VersionsNoticeLinkAndIcon226WithoutCustomization) {
  AboutInfo info;
  info.appTitle = "Vardle Client";
  // Read from the note the build stamped into a module (7.22.1.0); a missing module gives nothing.
  info.clientVersion = ModuleVersionText(Q9_CLIENT_VERSION_FIXTURE);
  info.apiVersion = ModuleVersionText((dir_ / "missing.so").c_str());
  auto* dlg = new CAboutDlg(nullptr, info);
  EXPECT_EQ(dlg->GetTitle(), "About Vardle Client");
  EXPECT_EQ(Value(dlg, IDC_ABOUT_BUILD_VERSION), "7,22,1,0");
  EXPECT_EQ(Value(dlg, IDC_ABOUT_API_VERSION), "");
  EXPECT_EQ(Text(dlg, IDC_ABOUT_NOTICE), wxString::FromUTF8(CAboutDlg::DefaultNotice().GetString()));
  EXPECT_EQ(dlg->Link()->m_address, CAboutDlg::DefaultLink());
  EXPECT_EQ(dlg->Link(), wxWindow::FindWindowById(IDC_ABOUT_LINK, dlg));
  EXPECT_EQ(dlg->Logo()->GetBitmap().GetWidth(), 48);
  EXPECT_EQ(dlg->Logo()->GetName(), "icon");
  dlg->Destroy();
}

TEST_F(About, CustomTextLinkAndALogoCutOrCentredOnWhite) {
  // A logo larger than 96 by 48 is cut; a smaller one is centred on white.
  struct Case {
    int w, h;
    bool centred;
  } cases[] = {{200, 100, false}, {20, 10, true}};
  for (const Case& c : cases) {
    wxImage red(c.w, c.h);
    red.SetRGB(wxRect(0, 0, c.w, c.h), 255, 0, 0);
    const std::string file = dir_ / ("logo" + std::to_string(c.w) + ".png");
    ASSERT_TRUE(red.SaveFile(file, wxBITMAP_TYPE_PNG));
    AboutInfo info;
    info.appTitle = "Branded";
    info.aboutText = "Custom notice";
    info.aboutLink = "https://custom.example.test/";
    info.logoFile = file.c_str();
    info.logoType = "png";
    auto* dlg = new CAboutDlg(nullptr, info);
    EXPECT_EQ(Text(dlg, IDC_ABOUT_NOTICE), "Custom notice");
    EXPECT_EQ(dlg->Link()->m_address, "https://custom.example.test/");
    const wxImage logo = dlg->Logo()->GetBitmap().ConvertToImage();
    ASSERT_EQ(logo.GetWidth(), 96);
    ASSERT_EQ(logo.GetHeight(), 48);
    EXPECT_EQ(logo.GetRed(0, 0), 255);
    EXPECT_EQ(logo.GetGreen(0, 0), c.centred ? 255 : 0);  // white corner when centred
    EXPECT_EQ(logo.GetGreen(48, 24), 0);                   // red in the middle either way
    dlg->Destroy();
  }
  // A file that cannot be drawn: icon 226 and the logged failure.
  CaptureLog log;
  AboutInfo info;
  info.logoFile = (dir_ / "missing.png").c_str();
  info.logoType = "png";
  auto* dlg = new CAboutDlg(nullptr, info);
  EXPECT_EQ(dlg->Logo()->GetBitmap().GetWidth(), 48);
  EXPECT_TRUE(log.Contains("Failed to draw customized bitmap. GDIPlus error:"));
  dlg->Destroy();
}

TEST(ServerPickerWindow, TheAutocompleteListOpensUnderTheBoxAndEnterWithItOpenStaysThere) {
  IdleHost host;
  for (const char* name : {"Berlin", "bonn", "Aachen"}) {
    ULastInfo entry;
    entry.SetServer(name);
    host.profile.m_serverList.push_back(entry);
  }
  auto* dlg = new CServerDlgWnd(nullptr, host, false, "Vardle Client");
  dlg->Logic().OnInitDialog();
  dlg->Show();
  ASSERT_TRUE(PumpUntil([&] { return dlg->IsShownOnScreen(); }));
  // The pointer rests away from the list: a list that opens under it takes
  // the row there as a move of the pointer. (Moved once a window is on the
  // screen: the input simulator takes its scale from one.)
  wxUIActionSimulator().MouseMove(0, 0);
  ASSERT_TRUE(PumpUntil([] { return wxGetMousePosition() == wxPoint(0, 0); }));
  auto* box = static_cast<wxComboBox*>(dlg->Control(IDC_SERVER_BOX));
  box->SetFocus();
  box->SetValue("b");
  CACEditWnd* ac = dlg->AutoComplete();
  ASSERT_TRUE(PumpUntil([&] { return ac->ListVisible(); }));
  ASSERT_EQ(ac->List()->GetCount(), 2u);
  EXPECT_EQ(ac->List()->GetString(0), "Berlin");
  EXPECT_EQ(ac->List()->GetString(1), "bonn");
  // Down copies the first entry into the box; no new search follows.
  EXPECT_TRUE(ac->OnKey(WXK_DOWN));
  EXPECT_EQ(box->GetValue(), "Berlin");
  EXPECT_EQ(ac->List()->GetCount(), 2u);
  // Enter closes the list and presses nothing.
  wxKeyEvent enter(wxEVT_CHAR_HOOK);
  enter.m_keyCode = WXK_RETURN;
  enter.SetEventObject(box);
  dlg->GetEventHandler()->ProcessEvent(enter);
  EXPECT_FALSE(ac->ListVisible());
  PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(dlg->Logic().ContactText().IsEmpty());
  EXPECT_EQ(host.contacts, 0);
  dlg->Destroy();
}

// Icon 226 in the about box's logo area as the screen shows it: the ring and
// keyhole (reference/small_dialogs/about_icon_226.png), not a blank square.
TEST_F(About, Icon226IsDrawnInTheLogoArea) {
  AboutInfo info;
  info.appTitle = "Vardle Client";
  auto* dlg = new CAboutDlg(nullptr, info);
  dlg->Show();
  ASSERT_TRUE(PumpUntil([&] { return dlg->Logo()->IsShownOnScreen(); }));
  const wxImage icon = Settled(dlg->Logo());
  ASSERT_EQ(icon.GetSize(), wxSize(48, 48));
  EXPECT_GT(48 * 48 - PixelsNear(icon, *wxWHITE, 16), 800);
  q9uitest::ExpectLooksLike(icon, kReferences, "about_icon_226");
  dlg->Destroy();
}

// The about box's link: blue at rest, lighter blue under the pointer, and a
// click hands its address to the desktop's opener (xdg-open, here the
// test's own, which notes what it got) and turns it purple.
TEST_F(About, TheLinkIsBlueLighterUnderThePointerAndItsClickOpensTheAddress) {
  const std::string bin = dir_ / "bin", opened = dir_ / "opened";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened << "'\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  q9test::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  AboutInfo info;
  info.appTitle = "Vardle Client";
  auto* dlg = new CAboutDlg(nullptr, info);
  dlg->Show();
  CXColorStaticLink* link = dlg->Link();
  ASSERT_TRUE(PumpUntil([&] { return link->IsShownOnScreen(); }));
  // The input simulator takes its scale from a window on the screen.
  PointerTo(wxPoint(0, 0));
  const wxColour blue(0, 0, 255), light(9, 120, 255), purple(128, 0, 128);
  wxImage seen = Settled(link);
  EXPECT_GT(PixelsNear(seen, blue), 20);
  EXPECT_EQ(PixelsNear(seen, light), 0);
  PointerTo(CentreOf(link));
  ASSERT_TRUE(PumpUntil([&] {
    seen = q9uitest::Capture(link);
    return PixelsNear(seen, light) > 20 && PixelsNear(seen, blue) == 0;
  })) << PixelsNear(seen, light) << " " << PixelsNear(seen, blue);
  wxUIActionSimulator().MouseClick();
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    std::ifstream in(opened);
    std::stringstream text;
    text << in.rdbuf();
    got = text.str();
    return !got.empty();
  }, 10000));
  EXPECT_EQ(got, std::string(CAboutDlg::DefaultLink()) + "\n");
  // Purple, the pointer still over it.
  EXPECT_TRUE(PumpUntil([&] {
    seen = q9uitest::Capture(link);
    return PixelsNear(seen, purple) > 20 && PixelsNear(seen, light) == 0;
  }));
  dlg->Destroy();
}

// The tray icon's picture is clear around its disc, and docked in the
// desktop's notification area (trayer) it shows no white square around it.
TEST(TrayIcon, ClearAroundItsDiscInTheBitmapAndInTheNotificationArea) {
  const wxImage bitmap = TrayIconBitmap(2088).ConvertToImage();
  ASSERT_TRUE(bitmap.HasAlpha());
  for (int y = 0; y < bitmap.GetHeight(); ++y)
    for (int x = 0; x < bitmap.GetWidth(); ++x) {
      const double d = std::hypot(x + 0.5 - 11, y + 0.5 - 11);
      if (d > 10.5) {
        EXPECT_EQ(bitmap.GetAlpha(x, y), 0) << x << "," << y;
      } else if (d < 8) {
        EXPECT_EQ(bitmap.GetAlpha(x, y), 255) << x << "," << y;
      }
    }
  EXPECT_EQ(wxColour(bitmap.GetRed(11, 11), bitmap.GetGreen(11, 11), bitmap.GetBlue(11, 11)), wxColour(40, 170, 60));

  q9proc::Process trayer;
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  ASSERT_EQ(trayer.Start({"trayer", "--edge", "top", "--align", "center", "--SetDockType", "true", "--widthtype",
                          "pixel", "--width", "60", "--heighttype", "pixel", "--height", "24"},
                         o),
            0);
  ASSERT_TRUE(PumpUntil([] { return CWxTrayShell::HostPresent(); }, 10000));
  HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  {
    CWxTrayShell shell(owner, 0x8000 + 1, 1, TrayIconPainter());
    ASSERT_TRUE(shell.Add(2088, "Vardle Client"));
    // The disc where the host docked it, in the strip along the top edge.
    const wxRect strip(0, 0, wxGetDisplaySize().x, 30);
    const wxColour green(40, 170, 60);
    wxImage top;
    ASSERT_TRUE(PumpUntil([&] {
      top = q9uitest::CaptureScreen(strip);
      return PixelsNear(top, green, 10) > 100;
    }, 10000));
    PumpUntil([] { return false; }, 200);
    top = q9uitest::CaptureScreen(strip);
    wxRect disc;
    for (int y = 0; y < top.GetHeight(); ++y)
      for (int x = 0; x < top.GetWidth(); ++x)
        if (std::abs(top.GetRed(x, y) - 40) <= 10 && std::abs(top.GetGreen(x, y) - 170) <= 10 &&
            std::abs(top.GetBlue(x, y) - 60) <= 10)
          disc = disc.IsEmpty() ? wxRect(x, y, 1, 1) : disc.Union(wxRect(x, y, 1, 1));
    const wxRect around = disc.Inflate(6).Intersect(wxRect(top.GetSize()));
    const wxImage icon = top.GetSubImage(around);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
    icon.Scale(icon.GetWidth() * 4, icon.GetHeight() * 4).SaveFile(Q9_TEST_SCREENSHOT_DIR "/tray_icon_docked.png",
                                                                   wxBITMAP_TYPE_PNG);
    EXPECT_EQ(PixelsNear(icon, *wxWHITE, 4), 0) << "white around the disc";
    shell.Delete();
  }
  DestroyWindow(owner);
  trayer.Signal(SIGTERM);
  trayer.Wait(std::chrono::seconds(5));
}

// The picker's remove button is the suite's image button with bitmap 161
// (reference/small_dialogs/server_remove_button.png) level with the top of
// the server box; a real click on it (the pointer then left where it is)
// asks, and removes the entry from the box and the profile.
TEST(ServerPickerWindow, TheRemoveButtonShowsBitmap161AndARealClickRemovesTheEntry) {
  IdleHost host;
  for (const char* name : {"Berlin", "Aachen"}) {
    ULastInfo entry;
    entry.SetServer(name);
    host.profile.m_serverList.push_back(entry);
  }
  std::vector<std::string> asked;
  auto* dlg = new CServerDlgWnd(nullptr, host, false, "Vardle Client", [&](const char* question) {
    asked.push_back(question);
    return true;
  });
  dlg->Logic().OnInitDialog();
  dlg->Show();
  wxWindow* remove = dlg->Control(IDC_REMOVE_SERVER);
  auto* box = static_cast<wxComboBox*>(dlg->Control(IDC_SERVER_BOX));
  ASSERT_NE(dynamic_cast<CButtonVE2_Image*>(remove), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return remove->IsShownOnScreen(); }));
  PointerTo(wxPoint(0, 0));
  EXPECT_EQ(remove->GetPosition().y, box->GetPosition().y);
  const wxImage face = Settled(remove);
  EXPECT_GT(PixelsNear(face, wxColour(200, 36, 36)), 20);
  q9uitest::ExpectLooksLike(face, kReferences, "server_remove_button");
  ASSERT_EQ(box->GetValue(), "Berlin");
  PointerTo(CentreOf(remove));
  wxUIActionSimulator().MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return box->GetCount() == 1; }));
  EXPECT_EQ(asked, (std::vector<std::string>{"Do you wish to remove 'Berlin' from your list of servers?"}));
  EXPECT_EQ(box->GetString(0), "Aachen");
  ASSERT_EQ(host.profile.m_serverList.size(), 1u);
  EXPECT_EQ(host.profile.m_serverList.front().m_strServer, "Aachen");
  dlg->Destroy();
}

}  // namespace
