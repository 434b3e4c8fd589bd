// The logon in the logon-UI process, under Xvfb against the simulated gateway:
// the session object of this program starts the launcher beside the API
// library, the child runs the pages and hands the session back (its id, the
// address, typed credentials, cookies); denials, an access denial's retry on
// the page, Stop, a child that ignores the cancel, and nothing left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "PropertyBag.h"
#include "UWebBrowserParser.h"
#include "capture_log.h"
#include "gui_pump.h"
#include "logon_fixture.h"
#include "tls_peer.h"
#include "u_processinit.h"
#include "urlzone/security_manager.h"
#include "webview/webview_wx.h"
#include "window_manager.h"
#include "xdo.h"

// Xlib last: its macros would reach the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using q9logontest::LogonTest;
using Clock = std::chrono::steady_clock;

// The children of this process that have not been reaped (zombies included).
int ChildCount() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // The test's own helpers (the X server, the gateway) are not the logon's.
    std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    if (ppid == self && (comm == "rundll32" || state == "Z")) ++n;
  }
  return n;
}

// Handle-section names whose process is gone (other programs' running logons aside).
bool DeadSectionNames() {
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("{6B1E29C4-", 0) != 0) continue;
    if (!std::filesystem::exists("/proc/" + name.substr(name.rfind('-') + 1))) return true;
  }
  return false;
}

// A name left for good. Tests running beside this one end logon processes too,
// and their starter removes the name only once it has reaped the process: a
// moment's leftover of theirs is no leak of ours.
bool SectionNamesLeft() {
  return !q9test::GuiPumpUntil([] { return !DeadSectionNames(); }, 3000);
}

class LogonUITest : public LogonTest {
 protected:
  static void SetUpTestSuite() {
    LogonTest::SetUpTestSuite();
    InitProcessEventHandler();
  }
  void SetUp() override {
    ASSERT_TRUE(q9web::DisplayAvailable());
    LogonTest::SetUp();
    q9logontest::SetSingleProcessLogon(0);
    LogonUIThread::SetLibraryPath(Q9QNAPI_LIBRARY);
    AdviseLoginCallback();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_.path() + "/logterminal.txt");
      if (log) std::cerr << log.rdbuf();
      std::cerr.clear();
      for (const auto& r : gw_->recorded()) std::cerr << r.method << " " << r.target << "\n";
    }
    if (api_) static_cast<IZadEzorirLoginEx*>(self_)->Stop();
    LogonTest::TearDown();
    LogonUIThread::SetLibraryPath("");
    q9test::GuiPumpFor(50);
    EXPECT_EQ(ChildCount(), 0) << "a logon-UI process outlived its run";
    EXPECT_FALSE(SectionNamesLeft());
  }
  HRESULT WebOpen(const std::u16string& user, const std::u16string& password, DWORD more = 0, HWND browser = nullptr) {
    CComBSTR h(u"localhost"), u(user.c_str()), p(password.c_str());
    DWORD flags = (password.empty() ? 0x2 : 0x6) | more;
    return static_cast<IZadEzorirLoginEx*>(self_)->OpenSessionEx(h, Port(), u, password.empty() ? nullptr : p.m_str,
                                                                 nullptr, flags, FALSE, browser, 0);
  }
  bool Events(std::size_t n, int ms = 30000) {
    bool ok = q9test::GuiPumpUntil([&] { return journal_.size() >= n; }, ms);
    q9test::GuiPumpFor(300);
    return ok;
  }
  std::vector<q9gw::RecordedRequest> Requests(const std::string& path) {
    std::vector<q9gw::RecordedRequest> out;
    for (auto& r : gw_->recorded())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::string Bare() { return "VOnOpenSession(" + Base() + ")"; }
  void Page(const std::string& settings) { gw_->configure(R"({"gateway": )" + settings + "}"); }
  // A web logon opened inside the caller's area once it is on the screen: the
  // handle bound to the area, the area's X window, the logon window's id.
  struct Inside {
    HWND handle = nullptr;
    unsigned long callerId = 0;
    std::string window;
  };
  void OpenInside(wxWindow* area, Inside& inside);
  // The logon stopped, its process gone, then the caller's window.
  void CloseInside(Inside& inside, wxWindow* caller) {
    EXPECT_EQ(static_cast<IZadEzorirLoginEx*>(self_)->Stop(), S_OK);
    EXPECT_TRUE(q9test::GuiPumpUntil([] { return ChildCount() == 0; }, 5000));
    q9web::BindWindow(inside.handle, nullptr);
    DestroyWindow(inside.handle);
    caller->Destroy();
    q9test::GuiPumpFor(100);
  }
};

TEST_F(LogonUITest, TheChildLogsOnAndTheSessionIsAdoptedWithItsCookies) {
  // A check timer would send its first check within a tenth of a second.
  self_->m_bAutoCheckSession = 1;
  self_->m_uSessionCheckMs = 100;
  ASSERT_EQ(WebOpen(u"alice", u"secret"), S_OK);
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0x20u);
  EXPECT_EQ(self_->m_pWebParser, nullptr) << "no browser in the caller's process";
  ASSERT_TRUE(Events(2)) << ::testing::PrintToString(journal_);
  ASSERT_EQ(journal_.size(), 2u) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_[0].rfind("VOnCredentialsAvailable(alice,secret,", 0), 0u) << journal_[0];
  EXPECT_EQ(journal_[1], Bare());
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0u);
  ExpectLogonEnded();
  auto logon = Requests("/my.weblogon.php3");
  ASSERT_EQ(logon.size(), 1u);
  std::string sid = logon[0].cookies["DUROdiredo"];
  EXPECT_EQ(SessionId(), sid);
  // The timeouts came with the handed-over Q9_ST cookie; no check timer runs.
  EXPECT_EQ(self_->m_llInactivityTimeout, 900000);
  EXPECT_EQ(self_->m_llMaxSessionTimeout, 36000000);
  q9test::GuiPumpFor(500);
  EXPECT_TRUE(Requests("/vdesk/timeoutagent-i.php").empty()) << "the adoption started the check timer";
  // The next request of this process carries the adopted cookies.
  ASSERT_EQ(api_->CheckSession(), S_OK);
  ASSERT_TRUE(Events(3));
  auto checks = gw_->recorded();
  const auto& check = checks.back();
  EXPECT_EQ(check.cookies.at("DUROdiredo"), sid) << check.raw;
  EXPECT_EQ(check.cookies.count("Q9_ST"), 1u) << check.raw;
}

std::vector<UINT>* g_heard = nullptr;
LRESULT HearPages(HWND, UINT message, WPARAM, LPARAM) {
  if (g_heard && (message == WM_USER + 48 || message == WM_USER + 49)) g_heard->push_back(message);
  return 0;
}

TEST_F(LogonUITest, TheCallersWindowHearsThePagesOfTheProcess) {
  std::vector<UINT> heard;
  g_heard = &heard;
  HWND window = CreateMessageWindow(&HearPages, nullptr);
  ASSERT_NE(window, nullptr);
  CComPtr<IZadEzorirEx2> two;
  ASSERT_EQ(api_.QueryInterface(&two), S_OK);
  ASSERT_EQ(two->SetWindow(window), S_OK);
  // 0x40: the caller presents the logon, and hears its pages.
  ASSERT_EQ(WebOpen(u"alice", u"secret", 0x40), S_OK);
  ASSERT_TRUE(Events(2)) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_.back(), Bare());
  EXPECT_NE(std::find(heard.begin(), heard.end(), WM_USER + 49), heard.end()) << "no page load was heard";
  g_heard = nullptr;
  DestroyWindow(window);
}

// xprop's answer for some properties of a window; empty when it fails.
std::string XProp(const std::string& window, const std::vector<std::string>& names) {
  std::vector<std::string> cmd{"xprop", "-id", window};
  cmd.insert(cmd.end(), names.begin(), names.end());
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  q9proc::RunResult r = q9proc::Run(cmd, std::chrono::seconds(10), o);
  return r.result == q9proc::WaitResult::Exited && r.exitCode == 0 ? r.output : std::string();
}

// A manager an earlier test started takes a moment to leave the screen.
bool NoWindowManager() {
  return q9test::GuiPumpUntil([] { return !q9test::WindowManagerRuns(); }, 10000);
}

// Whether the keyboard focus is on the window or inside it, as the server has it.
bool FocusWithin(Window top) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (Window w = focus; w != None && w != PointerRoot;) {
    if (w == top) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    w = parent == root ? None : parent;
  }
  return false;
}

// A window's X, Y, WIDTH and HEIGHT as xdotool gives them.
std::map<std::string, int> Geometry(const std::string& window) {
  std::istringstream geometry(q9test::XDo({"getwindowgeometry", "--shell", window}));
  std::map<std::string, int> g;
  for (std::string line; std::getline(geometry, line);)
    if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  return g;
}

void LogonUITest::OpenInside(wxWindow* area, Inside& inside) {
  inside.handle = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  q9web::BindWindow(inside.handle, area);
  inside.callerId = q9web::NativeWindowId(inside.handle);
  ASSERT_NE(inside.callerId, 0u);
  // The process reads the size from the server: it must be there first.
  const wxSize want = area->GetClientSize();
  ASSERT_TRUE(q9test::GuiPumpUntil(
      [&] {
        auto c = Geometry(std::to_string(inside.callerId));
        return c["WIDTH"] == want.GetWidth() && c["HEIGHT"] == want.GetHeight();
      },
      10000));
  ASSERT_EQ(WebOpen(u"", u"", 0, inside.handle), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil(
      [&] {
        inside.window = q9test::XDo({"search", "--onlyvisible", "--class", "^Halbrook Logon UI$"});
        return !inside.window.empty();
      },
      30000));
}

// A window's size as xwininfo reads it from the server; 0x0 when it fails.
wxSize XWinInfoSize(const std::string& window) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  q9proc::RunResult r = q9proc::Run({"xwininfo", "-id", window}, std::chrono::seconds(10), o);
  const auto field = [&](const std::string& name) {
    const std::size_t at = r.output.find(name);
    return at == std::string::npos ? 0 : std::atoi(r.output.c_str() + at + name.size());
  };
  return wxSize(field("Width: "), field("Height: "));
}

// The screen's pixels of a rectangle, as a PNG in the screenshot folder.
void SaveScreen(int x, int y, int width, int height, const std::string& name) {
  wxBitmap shot(width, height, 24);
  {
    wxMemoryDC target(shot);
    wxScreenDC screen;
    target.Blit(0, 0, width, height, &screen, x, y);
  }
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
  EXPECT_TRUE(shot.ConvertToImage().SaveFile(std::string(Q9_TEST_SCREENSHOT_DIR "/") + name, wxBITMAP_TYPE_PNG));
}

TEST_F(LogonUITest, TheLogonWindowOfTheProcessHasItsClassAndTitleOnTheServer) {
  // No credentials: the page waits for the user, in the process's window.
  ASSERT_EQ(WebOpen(u"", u""), S_OK);
  std::string window;
  ASSERT_TRUE(q9test::GuiPumpUntil(
      [&] {
        window = q9test::XDo({"search", "--onlyvisible", "--class", "^Halbrook Logon UI$"});
        return !window.empty();
      },
      30000))
      << "no visible window of the class";
  ASSERT_EQ(window.find('\n'), std::string::npos) << "more than one window: " << window;
  const std::string props = XProp(window, {"WM_CLASS", "_NET_WM_NAME", "WM_NAME", "_NET_WM_PID"});
  EXPECT_NE(props.find(R"(WM_CLASS(STRING) = "Halbrook Logon UI", "Halbrook Logon UI")"), std::string::npos) << props;
  EXPECT_NE(props.find(R"(_NET_WM_NAME(UTF8_STRING) = "Halbrook VPN Client")"), std::string::npos) << props;
  // The logon-UI process's window, not one of this program.
  const std::size_t pid = props.find("_NET_WM_PID(CARDINAL) = ");
  ASSERT_NE(pid, std::string::npos) << props;
  EXPECT_NE(std::stol(props.substr(pid + 24)), static_cast<long>(::getpid())) << props;
  // The page inside it, as the screen shows it.
  q9test::GuiPumpFor(1000);
  std::map<std::string, int> g = Geometry(window);
  ASSERT_GT(g["WIDTH"], 100);
  ASSERT_GT(g["HEIGHT"], 100);
  SaveScreen(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"], "logonui_window.png");
  EXPECT_EQ(static_cast<IZadEzorirLoginEx*>(self_)->Stop(), S_OK);
  EXPECT_TRUE(q9test::GuiPumpUntil([] { return ChildCount() == 0; }, 5000));
  EXPECT_TRUE(q9test::XDo({"search", "--class", "^Halbrook Logon UI$"}).empty()) << "the window outlived its process";
}

// The logon window of the process inside the caller's window, under a window
// manager: at the caller's origin with its size, shown at once, and the page in
// it; it keeps the caller's size as that changes, and takes the keyboard when
// the caller's window gets the focus or the user clicks into it, so the user
// can type the logon.
TEST_F(LogonUITest, TheLogonWindowGoesInsideTheCallersWindow) {
  q9proc::Process wm;
  ASSERT_TRUE(q9test::WindowManagerRuns() || q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  auto* caller = new wxFrame(nullptr, wxID_ANY, "Caller", wxPoint(40, 40), wxSize(700, 500));
  auto* area = new wxPanel(caller);
  caller->Show();
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return area->IsShownOnScreen() && area->GetClientSize().GetWidth() > 600; }, 10000));
  const wxSize want = area->GetClientSize();
  Inside inside;
  ASSERT_NO_FATAL_FAILURE(OpenInside(area, inside));
  const unsigned long callerId = inside.callerId;
  const std::string window = inside.window;
  // Its parent on the server is the caller's window, and it has that window's size.
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  q9proc::RunResult tree = q9proc::Run({"xwininfo", "-children", "-id", window}, std::chrono::seconds(10), o);
  char parent[32];
  std::snprintf(parent, sizeof parent, "Parent window id: 0x%lx", callerId);
  EXPECT_NE(tree.output.find(parent), std::string::npos) << tree.output;
  // Its size comes with the toplevel's next layout pass.
  std::map<std::string, int> g;
  EXPECT_TRUE(q9test::GuiPumpUntil(
      [&] {
        g = Geometry(window);
        return g["WIDTH"] == want.GetWidth() && g["HEIGHT"] == want.GetHeight();
      },
      10000))
      << g["WIDTH"] << "x" << g["HEIGHT"] << " in " << want.GetWidth() << "x" << want.GetHeight();
  // The caller's window changes its size: the logon window follows, as the
  // server has it.
  const std::string callerText = std::to_string(callerId);
  for (const wxSize frameSize : {wxSize(820, 580), wxSize(560, 420)}) {
    caller->SetSize(frameSize);
    wxSize now;
    ASSERT_TRUE(q9test::GuiPumpUntil(
        [&] {
          now = XWinInfoSize(callerText);
          return now.GetWidth() > 0 && now == area->GetClientSize() &&
                 std::abs(now.GetWidth() - want.GetWidth()) > 50;
        },
        10000))
        << "the caller's window kept its size";
    wxSize logon;
    EXPECT_TRUE(q9test::GuiPumpUntil([&] { return (logon = XWinInfoSize(window)) == now; }, 10000))
        << logon.GetWidth() << "x" << logon.GetHeight() << " in " << now.GetWidth() << "x" << now.GetHeight();
  }
  // The caller's window gets the keyboard focus: the logon window has it.
  const Window frame = gdk_x11_window_get_xid(gtk_widget_get_window(caller->GetHandle()));
  const auto focused = [&] { return q9test::XDo({"getwindowfocus", "-f"}) == window; };
  ASSERT_FALSE(focused());
  q9test::XDo({"windowfocus", callerText});
  EXPECT_TRUE(q9test::GuiPumpUntil(focused, 10000)) << "focus on " << q9test::XDo({"getwindowfocus", "-f"});
  // Given back to the caller's frame, then a click into the logon window.
  q9test::XDo({"windowfocus", "--sync", std::to_string(frame)});
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !focused(); }, 10000));
  // The click lands in the page's user name field; what is typed then reaches the page.
  q9test::XDo({"mousemove", "--sync", "--window", window, "60", "18"});
  q9test::XDo({"click", "1"});
  ASSERT_TRUE(q9test::GuiPumpUntil(focused, 10000)) << "focus on " << q9test::XDo({"getwindowfocus", "-f"});
  // The page may not have been laid out for the first click: clicked again
  // until its field says it has the focus.
  const auto fieldFocused = [&] { return !Requests("/weblogon/focused").empty(); };
  for (int click = 0; click < 30 && !q9test::GuiPumpUntil(fieldFocused, 1000); ++click) q9test::XDo({"click", "1"});
  ASSERT_TRUE(fieldFocused());
  ASSERT_TRUE(focused());
  q9test::XDo({"type", "--delay", "30", "alice"});
  q9test::XDo({"key", "Tab"});
  q9test::XDo({"type", "--delay", "30", "secret"});
  q9test::GuiPumpFor(1500);
  const wxRect screen = caller->GetScreenRect();
  SaveScreen(screen.x, screen.y, screen.width, screen.height, "logonui_embedded.png");
  q9test::XDo({"key", "Return"});
  ASSERT_TRUE(Events(2)) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_[0].rfind("VOnCredentialsAvailable(alice,secret,", 0), 0u) << journal_[0];
  EXPECT_EQ(journal_.back(), Bare());
  CloseInside(inside, caller);
}

// Inside a caller's window that has a field of its own beside the logon
// window: a press on that field takes the keyboard back from the logon
// window, and what is typed then reaches the field; Tab or Shift+Tab out of
// the page gives it back as well.
TEST_F(LogonUITest, APressOnTheCallersOwnFieldOrATabOutGivesTheKeyboardBack) {
  // No window manager: a manager that focuses whatever is clicked would give
  // the keyboard back by itself, and not every manager does.
  ASSERT_TRUE(NoWindowManager());
  auto* caller = new wxFrame(nullptr, wxID_ANY, "Caller", wxPoint(40, 40), wxSize(700, 500));
  auto* content = new wxPanel(caller);
  auto* field = new wxTextCtrl(content, wxID_ANY, "", wxDefaultPosition, wxSize(300, -1));
  auto* area = new wxPanel(content);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(field, 0, wxALL, 10);
  column->Add(area, 1, wxEXPAND);
  content->SetSizer(column);
  caller->Show();
  ASSERT_TRUE(q9test::GuiPumpUntil(
      [&] { return area->IsShownOnScreen() && field->IsShownOnScreen() && area->GetClientSize().GetHeight() > 300; },
      10000));
  Inside inside;
  ASSERT_NO_FATAL_FAILURE(OpenInside(area, inside));
  const unsigned long callerId = inside.callerId;
  const std::string window = inside.window;
  const auto focused = [&] { return q9test::XDo({"getwindowfocus", "-f"}) == window; };
  // The caller's window gets the keyboard: the logon window takes it on.
  q9test::XDo({"windowfocus", std::to_string(callerId)});
  ASSERT_TRUE(q9test::GuiPumpUntil(focused, 10000)) << "focus on " << q9test::XDo({"getwindowfocus", "-f"});
  // The press on the caller's field takes it back.
  const wxPoint at = field->GetScreenRect().GetPosition() + wxPoint(20, 17);
  q9test::XDo({"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y)});
  q9test::XDo({"click", "1"});
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !focused(); }, 10000)) << "the logon window kept the keyboard";
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return field->HasFocus(); }, 10000));
  q9test::XDo({"type", "--delay", "30", "bob"});
  EXPECT_TRUE(q9test::GuiPumpUntil([&] { return field->GetValue() == "bob"; }, 10000))
      << "the field has \"" << field->GetValue().utf8_string() << "\"";
  // A click into the page's field, and the hand rests there: Tab past the
  // page's last element, or Shift+Tab past its first, gives the keyboard back
  // to the caller's window, and what is typed next reaches the caller's field
  // although the pointer is over the logon window.
  const Window callerTop = gdk_x11_window_get_xid(gtk_widget_get_window(caller->GetHandle()));
  std::string typed = "bob";
  for (const auto& [key, more] : {std::pair{"Tab", "ann"}, std::pair{"shift+Tab", "eve"}}) {
    q9test::XDo({"mousemove", "--sync", "--window", window, "60", "18"});
    q9test::XDo({"click", "1"});
    ASSERT_TRUE(q9test::GuiPumpUntil(focused, 10000)) << "focus on " << q9test::XDo({"getwindowfocus", "-f"});
    q9test::XDo({"type", "--delay", "30", "x"});
    bool left = false;
    for (int press = 0; press < 12 && !left; ++press) {
      q9test::XDo({"key", key});
      left = q9test::GuiPumpUntil([&] { return !focused(); }, 1000);
    }
    EXPECT_TRUE(left) << key << " never left the logon window";
    EXPECT_TRUE(FocusWithin(callerTop)) << key << ": focus on " << q9test::XDo({"getwindowfocus", "-f"});
    ASSERT_TRUE(q9test::GuiPumpUntil([&] { return field->HasFocus(); }, 10000)) << key;
    q9test::XDo({"type", "--delay", "30", more});
    typed += more;
    EXPECT_TRUE(q9test::GuiPumpUntil([&] { return field->GetValue() == typed; }, 10000))
        << key << ": the field has \"" << field->GetValue().utf8_string() << "\"";
  }
  CloseInside(inside, caller);
}

// The caller's window goes while the logon window is inside it, without a
// window manager and with one: the logon ends as a cancelled one, which the
// caller hears once, its process ends, and the next open is taken.
class LogonUICallerGoneTest : public LogonUITest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogonUICallerGoneTest, TheCallersWindowGoingEndsTheLogonOnce) {
  q9proc::Process wm;
  if (GetParam())
    ASSERT_TRUE(q9test::WindowManagerRuns() || q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  else
    ASSERT_TRUE(NoWindowManager());
  auto* caller = new wxFrame(nullptr, wxID_ANY, "Caller", wxPoint(40, 40), wxSize(700, 500));
  auto* area = new wxPanel(caller);
  caller->Show();
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return area->IsShownOnScreen() && area->GetClientSize().GetWidth() > 600; }, 10000));
  Inside inside;
  ASSERT_NO_FATAL_FAILURE(OpenInside(area, inside));
  // The page waits for the user; a hand rests on it.
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !Requests("/my.policy").empty(); }, 30000));
  q9test::XDo({"mousemove", "--sync", "--window", inside.window, "60", "18"});
  // At once, as its program ends it (Destroy would wait for an idle time).
  delete caller;
  ASSERT_TRUE(Events(1, 15000)) << "the caller heard nothing";
  EXPECT_TRUE(q9test::GuiPumpUntil([] { return ChildCount() == 0; }, 10000)) << "the logon-UI process runs on";
  q9test::GuiPumpFor(1500);  // a late message of the run would show here
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("", static_cast<HRESULT>(0x800704C7))});
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0u);
  ExpectLogonEnded();
  DestroyWindow(inside.handle);
  journal_.clear();
  ASSERT_EQ(WebOpen(u"alice", u"secret"), S_OK);
  ASSERT_TRUE(Events(2)) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_.back(), Bare()) << ::testing::PrintToString(journal_);
}

INSTANTIATE_TEST_SUITE_P(Table, LogonUICallerGoneTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WindowManager" : "NoWindowManager";
                         });

TEST_F(LogonUITest, AnOAuthTokenGoesToTheProcessWhichSendsItAsBearer) {
  CComPtr<IPropertyBagX> bag;
  ASSERT_EQ(q9com::CreateObject<CPropertyBagXImpl>(nullptr, IID_IPropertyBagX, reinterpret_cast<void**>(&bag)), S_OK);
  const std::pair<const char16_t*, std::string> settings[] = {
      {u"hostname", "localhost"}, {u"port", std::to_string(Port())}, {u"username", "alice"},
      {u"password", "secret"},    {u"loginType", "1"},               {u"oauthAccessToken", "tok-ui"}};
  for (const auto& s : settings) {
    CComVariant v(CComBSTR(Utf8ToWide(s.second.c_str()).c_str()));
    ASSERT_EQ(bag->Add(CComBSTR(s.first), v), S_OK);
  }
  CComPtr<IZadEzorirExWithOAuthLogin> oauth;
  ASSERT_EQ(api_.QueryInterface(&oauth), S_OK);
  ASSERT_EQ(oauth->OpenSessionExWithOAuth(bag), S_OK);
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0x20u) << "the logon runs in the process";
  ASSERT_TRUE(Events(1)) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_.back(), Bare());
  auto requests = gw_->recorded();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("Authorization"), "Bearer tok-ui") << requests.front().raw;
  ExpectLogonEnded();
}

TEST_F(LogonUITest, AClassicLogonTakesTheSameRoad) {
  ASSERT_EQ(Open(), S_OK);
  ASSERT_TRUE(Events(1)) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_, std::vector<std::string>{Bare()});
  EXPECT_EQ(self_->m_bOlderGateway, 1);
  EXPECT_EQ(SessionId().size(), 32u);
}

TEST_F(LogonUITest, ADenialIsOneFailureAndTheChildEnds) {
  Page(R"({"web_page": "denied", "web_denial": "Not today"})");
  ASSERT_EQ(WebOpen(u"alice", u"secret"), S_OK);
  ASSERT_TRUE(Events(1));
  q9test::GuiPumpFor(1500);  // a late message of the run would show here
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("Not today", static_cast<HRESULT>(0x8009030C))});
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0u);
  ExpectLogonEnded();
  EXPECT_TRUE(q9test::GuiPumpUntil([] { return ChildCount() == 0; }, 5000));
}

TEST_F(LogonUITest, AnAccessDenialKeepsThePageForARetryThatSucceeds) {
  Page(R"({"web_typed": {"username": "alice", "password": "secret"}})");
  ASSERT_EQ(WebOpen(u"alice", u"wrong"), S_OK);
  ASSERT_TRUE(Events(3)) << ::testing::PrintToString(journal_);
  ASSERT_EQ(journal_.size(), 3u) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_[0], Failed("Authentication failed", E_ACCESSDENIED));
  EXPECT_EQ(journal_[1].rfind("VOnCredentialsAvailable(alice,secret,", 0), 0u) << journal_[1];
  EXPECT_EQ(journal_[2], Bare());
  EXPECT_EQ(Requests("/my.weblogon.php3").size(), 2u);
}

TEST_F(LogonUITest, StopEndsTheChildAndTheCallerHearsTheCancellation) {
  // No credentials: the page waits for the user.
  ASSERT_EQ(WebOpen(u"", u""), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !Requests("/my.policy").empty(); }, 30000));
  q9test::GuiPumpFor(300);
  // The child is told to end and has gone when Stop returns: on its own
  // within its grace time, or, on a machine too loaded for that, killed after
  // it (the kill itself is the next test's).
  CaptureLog log;
  EXPECT_EQ(static_cast<IZadEzorirLoginEx*>(self_)->Stop(), S_OK);
  EXPECT_TRUE(q9test::GuiPumpUntil(
      [&] { return log.Contains("is done.") || log.Contains("Terminating process PID"); }, 30000))
      << log.Text();
  EXPECT_TRUE(log.Contains("Canceled.")) << log.Text();
  EXPECT_EQ(ChildCount(), 0);
  ASSERT_TRUE(Events(1));
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("", static_cast<HRESULT>(0x800704C7))});
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0u);
}

TEST_F(LogonUITest, AChildThatIgnoresTheCancelIsKilledAfterThreeSeconds) {
  LogonUIThread::SetLibraryPath(Q9_STALL_LIBRARY);
  ASSERT_EQ(WebOpen(u"alice", u"secret"), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([] { return ChildCount() == 1; }, 10000));
  q9test::GuiPumpFor(300);
  auto begin = Clock::now();
  static_cast<IZadEzorirLoginEx*>(self_)->Stop();
  auto took = Clock::now() - begin;
  // Killed after its three seconds of grace, not left running.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(ChildCount(), 0);
  ASSERT_TRUE(Events(1));
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("Cannot connect", E_FAIL)});
}

// A gateway that asks every TLS client for a certificate of the test PKI (a
// client may send none): with ClientCertificateHash naming one in the user's
// store, the process's warm-up download presents it before the pages load,
// the browser presents it for the pages and the session's later requests
// present it too; "NULL" presents none on each road.
struct LogonCertCase {
  const char* name;
  bool null;              // the hash is "NULL", else client 2's thumbprint in lower case
  const char* presented;  // the common name each request presents, empty for none
};

class LogonUIClientCertTest : public LogonUITest, public ::testing::WithParamInterface<LogonCertCase> {
 protected:
  static void SetUpTestSuite() {
    gw_ = std::make_unique<q9gw::GatewayProcess>(300, "127.0.0.1", q9tlstest::Certificates().ca.cert);
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    InitProcessEventHandler();
  }
  void SetUp() override {
    LogonUITest::SetUp();
    const std::string store = dir_.path() + "/stores/user/MY/";
    std::filesystem::create_directories(store);
    const auto& pki = q9tlstest::Certificates();
    for (const auto& [name, files] : {std::pair{"client1", pki.client}, std::pair{"client2", pki.client2}}) {
      std::filesystem::copy_file(files.cert, store + name + ".pem");
      std::filesystem::copy_file(files.key, store + name + ".key");
    }
    ::setenv("Q9_CERTSTORE_ROOT", (dir_.path() + "/stores").c_str(), 1);
  }
  void TearDown() override {
    LogonUITest::TearDown();
    ::unsetenv("Q9_CERTSTORE_ROOT");
  }
};

TEST_P(LogonUIClientCertTest, TheWarmUpAndTheBrowserPresentWhatTheHashNames) {
  const LogonCertCase& c = GetParam();
  std::string hash = q9tlstest::Thumbprint(q9tlstest::Certificates().client2.cert);
  ASSERT_FALSE(hash.empty());
  std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (c.null) hash = "NULL";
  CComPtr<IZadEzorirExConnectionSettingsEx> settings;
  ASSERT_EQ(api_.QueryInterface(&settings), S_OK);
  ASSERT_EQ(settings->put_ClientCertificateHash(CComBSTR(Utf8ToWide(hash.c_str()).c_str())), S_OK);
  ASSERT_EQ(WebOpen(u"alice", u"secret"), S_OK);
  ASSERT_TRUE(Events(2)) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_.back(), Bare());
  const auto all = gw_->recorded();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().path, "/pre/config.php") << "the warm-up comes first";
  EXPECT_EQ(all.front().clientCert, c.presented);
  // The logon page, which the process's browser loads.
  const auto pages = Requests("/my.weblogon.php3");
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) EXPECT_EQ(page.clientCert, c.presented) << page.raw;
  const auto token = std::find_if(all.begin(), all.end(), [](const q9gw::RecordedRequest& r) {
    return r.target.find("get_token=") != std::string::npos;
  });
  ASSERT_NE(token, all.end());
  EXPECT_EQ(token->clientCert, c.presented);
  // Downloaded for its connection only: the file went at once.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("q9config", 0), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Table, LogonUIClientCertTest,
                         ::testing::Values(LogonCertCase{"HashInLowerCase", false, "Q9 Test Client 2"},
                                           LogonCertCase{"NullPresentsNone", true, ""}),
                         [](const ::testing::TestParamInfo<LogonCertCase>& info) { return info.param.name; });

// Without a chooser of its container the browser asks the zones whether a
// client certificate needs a prompt. The logon-UI process's hook answers no
// for a gateway among the trusted sites (the zone's own setting says yes), so
// the user's one client certificate goes to its pages; a gateway of the
// Internet zone gets none. The hook is installed here in this process, where
// a browser of its own loads the gateway's page.
struct HookCase {
  const char* name;
  const char* host;       // a host of its own: the browser keeps its connections to a host
  DWORD zone;             // the gateway's zone mapping
  HRESULT prompt;         // what the zones answer for the prompt, hooked
  const char* presented;  // the common name the page presents, empty for none
};

class LogonUIUrlActionTest : public LogonUITest, public ::testing::WithParamInterface<HookCase> {
 protected:
  static void SetUpTestSuite() {
    gw_ = std::make_unique<q9gw::GatewayProcess>(300, "127.0.0.1", q9tlstest::Certificates().ca.cert);
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    InitProcessEventHandler();
  }
  void SetUp() override {
    LogonUITest::SetUp();
    const std::string store = dir_.path() + "/stores/user/MY/";
    std::filesystem::create_directories(store);
    const auto& client = q9tlstest::Certificates().client2;
    std::filesystem::copy_file(client.cert, store + "client2.pem");
    std::filesystem::copy_file(client.key, store + "client2.key");
    ::setenv("Q9_CERTSTORE_ROOT", (dir_.path() + "/stores").c_str(), 1);
  }
  void TearDown() override {
    LogonUITest::TearDown();
    ::unsetenv("Q9_CERTSTORE_ROOT");
  }
};

TEST_P(LogonUIUrlActionTest, TheTrustedGatewaysPagesGetTheCertificateWithoutAPrompt) {
  const HookCase& c = GetParam();
  q9zone::InternetSecurityManager zones;
  const std::string base = std::string("https://") + c.host + ":" + std::to_string(Port());
  ASSERT_EQ(zones.SetZoneMapping(c.zone, Utf8ToWide((std::string("https://") + c.host).c_str()).c_str(), q9zone::SZM_CREATE),
            S_OK);
  const std::u16string url = Utf8ToWide((base + "/").c_str());
  DWORD policy = 7;
  const auto ask = [&](DWORD action, DWORD size) {
    return zones.ProcessUrlAction(url.c_str(), action, reinterpret_cast<BYTE*>(&policy), size, nullptr, 0, 0, 0);
  };
  ASSERT_TRUE(InstallProcessUrlActionHook());
  ASSERT_TRUE(InstallProcessUrlActionHook()) << "a second install";
  EXPECT_EQ(ask(q9zone::URLACTION_CLIENT_CERT_PROMPT, 4), c.prompt);
  EXPECT_EQ(policy, c.prompt == S_OK ? q9zone::URLPOLICY_ALLOW : q9zone::URLPOLICY_DISALLOW);
  // Other actions, and a policy buffer of another size, are the zones' own.
  EXPECT_EQ(ask(0x1400, 4), S_FALSE);
  EXPECT_EQ(ask(q9zone::URLACTION_CLIENT_CERT_PROMPT, 8), S_FALSE);

  UWebBrowserParser* parser = nullptr;
  ASSERT_EQ(CreateWebBrowserParser(&parser), S_OK);
  CComPtr<IUnknown> keep(parser->GetUnknown());
  parser->GetUnknown()->AddRef();  // given up by its Stop
  ASSERT_EQ(parser->Init(nullptr, nullptr), S_OK);
  const std::u16string page = Utf8ToWide((base + "/my.weblogon.php3").c_str());
  ASSERT_EQ(parser->Load(page.c_str(), nullptr, FALSE, 0, 0, nullptr, 0, nullptr), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !Requests("/my.weblogon.php3").empty(); }, 30000));
  parser->Stop();
  for (const auto& r : Requests("/my.weblogon.php3")) EXPECT_EQ(r.clientCert, c.presented) << r.raw;
}

INSTANTIATE_TEST_SUITE_P(Table, LogonUIUrlActionTest,
                         ::testing::Values(HookCase{"TrustedSite", "localhost", q9zone::URLZONE_TRUSTED, S_OK, "Q9 Test Client 2"},
                                           HookCase{"InternetSite", "127.0.0.1", q9zone::URLZONE_INTERNET, S_FALSE, ""}),
                         [](const ::testing::TestParamInfo<HookCase>& info) { return info.param.name; });

}  // namespace
