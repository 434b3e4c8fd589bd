// Two q9vpn processes on pages of one session, on a private X server with
// openbox and a tray host, against the simulated gateway over TLS: each page
// holds the access control, and the control of the second page hands its
// parameters to the first over the single-instance channel. The first
// installs the network-access component and shows the UI page, whose script
// reports each call it gets to the gateway; each resource page reports the
// control's OnClose the same way.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "zrKelphost/component_package.h"
#include "own_hosts.h"
#include "registry/registry.h"
#include "road_fixture.h"
#include "wait_until.h"
#include "wm_close.h"
#include "xdo.h"
// X's headers last: their macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace q9roadtest;
using namespace std::chrono_literals;

constexpr char kControlClass[] = "{309D6B79-965E-4A32-9AE4-45508201E2BD}";
constexpr int kControlWidth = 400, kControlHeight = 120;

void Key(HKEY root, const std::string& path, const char* value = nullptr) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  if (value) {
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>(std::string(value).size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// A grab of a screen area: which of its pixels are dark.
struct Grab {
  int width = 0, height = 0;
  std::vector<char> dark;
  bool Dark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)] != 0; }
};
Grab GrabScreen(int x, int y, int width, int height) {
  Grab grab;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return grab;
  x = std::max(0, x);
  y = std::max(0, y);
  width = std::min(width, DisplayWidth(display, DefaultScreen(display)) - x);
  height = std::min(height, DisplayHeight(display, DefaultScreen(display)) - y);
  XImage* image = width > 0 && height > 0
                      ? XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap)
                      : nullptr;
  if (image) {
    grab.width = width;
    grab.height = height;
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) {
        const unsigned long p = XGetPixel(image, col, row);
        grab.dark.push_back(((p >> 16) & 0xFF) < 100 && ((p >> 8) & 0xFF) < 100 && (p & 0xFF) < 100);
      }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return grab;
}

// Where a drawn frame of that size is in the grab: a dark line of its width
// with another its height below; false when there is none.
bool FindFrame(const Grab& g, int width, int height, int* left, int* top) {
  for (int y = 0; y + height <= g.height; ++y)
    for (int x = 0; x + width <= g.width; ++x) {
      int run = 0;
      while (run < width && g.Dark(x + run, y) && g.Dark(x + run, y + height - 1)) ++run;
      if (run == width) {
        *left = x;
        *top = y;
        return true;
      }
      x += run;
    }
  return false;
}

// Where the dark pixels inside the frame lie, a margin in from its line.
struct Ink {
  int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
  bool Any() const { return right >= 0; }
};
Ink InkInside(const Grab& g, int left, int top, int width, int height, int margin) {
  Ink ink;
  for (int y = margin; y < height - margin; ++y)
    for (int x = margin; x < width - margin; ++x)
      if (g.Dark(left + x, top + y)) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
  return ink;
}

// Whether the window manager lets the user resize the window: GTK gives it
// equal smallest and largest sizes while it is not resizable.
bool WindowManagerMayResize(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return true;
  XSizeHints hints{};
  long supplied = 0;
  const bool read = XGetWMNormalHints(display, std::stoul(window), &hints, &supplied) != 0;
  XCloseDisplay(display);
  return !(read && (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
           hints.min_height == hints.max_height);
}

class Handover : public RoadTest {
 protected:
  static void SetUpTestSuite() {
    RoadTest::SetUpTestSuite();
    q9test::ComponentPackage::Get();
  }
  void SetUp() override {
    RoadTest::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The channel's endpoints live in the user's runtime folder.
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    fs::create_directories(home_);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    TrustTheGateway();
    Key(HKEY_CURRENT_USER, std::string("Software\\Classes\\CLSID\\") + kControlClass + "\\InprocServer32",
        Q9_KELPHOST_LIBRARY);
    Key(HKEY_CURRENT_USER, std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\") +
                               kControlClass);
    q9proc::StartOptions o;
    o.searchPath = true;
    o.discardOutput = o.discardErrors = true;
    ASSERT_EQ(wm_.Start({"openbox", "--sm-disable"}, o), 0);
    ASSERT_TRUE(q9test::WaitUntil([] { return !q9test::XDo({"get_num_desktops"}).empty(); }, 60s));
    ASSERT_EQ(trayer_.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "60",
                             "--heighttype", "pixel", "--height", "24"},
                            o),
              0);
  }
  void TearDown() override {
    for (const OwnHost& h : OwnHosts()) ::kill(h.pid, SIGKILL);
    for (const OwnHost& h : OwnHosts()) Reaped(h.pid, 5s);
    for (q9proc::Process* p : {&trayer_, &wm_}) {
      p->Signal(SIGTERM);
      p->Wait(5s);
    }
  }

  std::string Base() const { return "https://localhost:" + std::to_string(gw_->httpsPort()); }
  // A resource page of the session: the control's element with the
  // session's hash, its OnClose reported; 'page' names the page in its UI
  // address and in its report.
  std::string ResourcePage(int page, const std::string& hash) const {
    auto param = [](const std::string& name, const std::string& value) {
      return "<param name=\\\"" + name + "\\\" value=\\\"" + value + "\\\">";
    };
    return std::string("{\"headers\": {\"Content-Type\": \"text/html\"}, \"body\": \"") +
           "<html><body style=\\\"margin:0\\\"><object id=\\\"na\\\" classid=\\\"clsid:" +
           std::string(kControlClass + 1, 36) + "\\\" style=\\\"display:block;width:" +
           std::to_string(kControlWidth) + "px;height:" + std::to_string(kControlHeight) + "px\\\">" +
           param("Session_ID", kSid) + param("zr_SIDHASH", hash) + param("zr_CLSID_ZRHOST", q9test::kComponent) +
           param("zr_CODEBASE_ZRHOST", Base() + q9test::kComponentPackagePath + "#version=1,0,0,1") +
           param("zr_UI_URL", Base() + "/vdesk/na_ui.html?p=" + std::to_string(page)) +
           param("zr_TRAY_ICON", "1") + "</object><script>document.getElementById('na').addEventListener('OnClose', " +
           "function() { fetch('/vdesk/report?p=" + std::to_string(page) + "&OnClose'); });</script></body></html>\"}";
  }
  // The gateway: the resource pages in the order the launches ask for them,
  // the UI page, whose functions report their calls, and the package. With
  // holdFirstUi the first UI page waits for the gateway's release of "ui".
  void Serve(const std::vector<std::string>& pages, bool holdFirstUi = false) {
    std::string list;
    for (const std::string& p : pages) list += (list.empty() ? "" : ", ") + p;
    const std::string ui =
        "<html><body><script>var n = 0;"
        "function report(what) { fetch('/vdesk/report' + location.search + '&' + what); }"
        "function OnInitialized() { report('OnInitialized'); }"
        "function CreateObject(d) { n++; report('CreateObject=' + n); }"
        "function CreateProgressBar() {} function SetDeltaProgressBar() {} function DestroyProgressBar() {}"
        "function DisplayError(t) { report('DisplayError'); }"
        "</script></body></html>";
    const std::string uiPage = "{\"headers\": {\"Content-Type\": \"text/html\"}, \"body\": \"" + ui + "\"";
    gw_->configure(
        "{\"routes\": {\"GET /vdesk/resource_all_info.eui\": [" + list + "], \"GET /vdesk/na_ui.html\": [" +
        (holdFirstUi ? uiPage + ", \"hold\": \"ui\"}, " : "") + uiPage + "}], \"GET " +
        q9test::kComponentPackagePath + "\": [{\"body_b64\": \"" +
        q9test::Base64(q9test::Slurp(q9test::ComponentPackage::Get().cab)) + "\"}]}}");
  }
  // The targets of the gateway's requests to that path so far.
  std::vector<std::string> Targets(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : gw_->recorded())
      if (r.path == path) out.push_back(r.target);
    return out;
  }
  // Waits for the UI page's report, looked at every 100 ms.
  bool Reported(const std::string& target, std::chrono::seconds most = 90s) {
    return q9test::WaitUntil(
        [&] {
          std::this_thread::sleep_for(100ms);
          auto t = Targets("/vdesk/report");
          return std::find(t.begin(), t.end(), target) != t.end();
        },
        most);
  }
  // Launches q9vpn on the session: the new instance's process id, once its window shows.
  pid_t Launch() {
    std::vector<OwnHost> before = OwnHosts();
    if (Program({Q9VPN_PATH, RoadTest::Launch(kSid)}) != 0) return 0;
    pid_t host = 0;
    q9test::WaitUntil(
        [&] {
          for (const OwnHost& h : OwnHosts())
            if (h.bare && std::none_of(before.begin(), before.end(), [&](const OwnHost& b) { return b.pid == h.pid; }))
              host = h.pid;
          return host != 0 && !Window(host).empty();
        },
        60s);
    return host;
  }
  static std::string Window(pid_t host) {
    std::string found =
        q9test::XDo({"search", "--all", "--onlyvisible", "--pid", std::to_string(host), "--name", "Q9 VPN$"});
    return found.substr(0, found.find('\n'));
  }
  static std::string Shown(pid_t host) { return q9test::XDo({"search", "--onlyvisible", "--pid", std::to_string(host)}); }
  // The host's icon in the tray host: its small window there; empty without one.
  static std::string TrayIcon(pid_t host) {
    std::istringstream windows(Shown(host));
    for (std::string w; std::getline(windows, w);) {
      const std::string g = q9test::XDo({"getwindowgeometry", "--shell", w});
      int width = 0, height = 0;
      if (g.find("WIDTH=") != std::string::npos)
        std::sscanf(g.c_str() + g.find("WIDTH="), "WIDTH=%d\nHEIGHT=%d", &width, &height);
      if (width > 0 && width <= 32 && height > 0 && height <= 32) return w;
    }
    return {};
  }
  // The lines of the control library's log that the host wrote with that text.
  long Logged(pid_t host, const std::string& text) const {
    std::istringstream log(ReadAll(dir_.path() + "/" + kLogFile));
    const std::string by = ", " + std::to_string(host) + ",";
    long n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find(by) != std::string::npos && line.find(text) != std::string::npos;
    return n;
  }
  // Terminate Connections from the host's tray menu, as the user chooses it:
  // a right click on the icon, then a click on the menu's last item. True
  // once the control went through it.
  bool TerminateFromTray(pid_t host) {
    const long before = Logged(host, kTerminated);
    const std::string icon = TrayIcon(host), windows = "\n" + Shown(host) + "\n";
    if (icon.empty()) return false;
    q9test::XDo({"mousemove", "--sync", "--window", icon, "4", "4"});
    q9test::XDo({"click", "3"});
    std::string menu;
    q9test::WaitUntil(
        [&] {
          std::istringstream now(Shown(host));
          for (std::string w; std::getline(now, w);)
            if (windows.find("\n" + w + "\n") == std::string::npos) menu = w;
          return !menu.empty();
        },
        20s);
    if (menu.empty()) return false;
    int width = 0, height = 0;
    const std::string g = q9test::XDo({"getwindowgeometry", "--shell", menu});
    std::sscanf(g.c_str() + g.find("WIDTH="), "WIDTH=%d\nHEIGHT=%d", &width, &height);
    q9test::XDo({"mousemove", "--sync", "--window", menu, std::to_string(width / 2), std::to_string(height - 12)});
    q9test::XDo({"click", "1"});
    return q9test::WaitUntil([&] { return Logged(host, kTerminated) > before; }, 20s);
  }
  static constexpr char kLogFile[] = "logterminal.txt";  // the control library's
  static constexpr char kTerminated[] = "CZRKelphost::OnHostClose(), Exit";

  std::string runtime_ = dir_.path() + "/run";
  std::string home_ = dir_.path() + "/home";
  q9proc::Process wm_, trayer_;
};

TEST_F(Handover, TheSecondHostsControlHandsItsParametersToTheFirstPage) {
  Serve({ResourcePage(1, "hash-a"), ResourcePage(2, "hash-a"), ResourcePage(3, "hash-b"), ResourcePage(4, "hash-a")});
  const pid_t first = Launch();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(Reported("/vdesk/report?p=1&CreateObject=1")) << ::testing::PrintToString(Targets("/vdesk/report"));
  // With its tray icon the control took the frame's resize border away.
  EXPECT_TRUE(q9test::WaitUntil([&] { return !WindowManagerMayResize(Window(first)); }, 20s));

  // The second page's control probes, hands its parameters over and shows
  // that its window may go; the first page gets them.
  const pid_t second = Launch();
  ASSERT_NE(second, 0);
  ASSERT_TRUE(Reported("/vdesk/report?p=1&CreateObject=2")) << ::testing::PrintToString(Targets("/vdesk/report"));
  // Its page heard OnClose; its status text, as its log has it.
  EXPECT_TRUE(Reported("/vdesk/report?p=2&OnClose", 20s));
  EXPECT_TRUE(q9test::WaitUntil(
      [&] { return Logged(second, "Status text: Now it's safe to close this window") == 1; }, 20s));
  // The second control made no UI page, no tray icon, and left its frame alone.
  EXPECT_TRUE(WindowManagerMayResize(Window(second)));
  auto uiPages = Targets("/vdesk/na_ui.html");
  EXPECT_EQ(uiPages, std::vector<std::string>{"/vdesk/na_ui.html?p=1"});
  // The second control's window in its page, found on the screen by its
  // frame: the text centred on the middle line, one line, far wider than the
  // first text ("Initializing...") would be.
  const std::string geometry = q9test::XDo({"getwindowgeometry", "--shell", Window(second)});
  int x = -1, y = -1;
  std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d\nY=%d", &x, &y);
  ASSERT_GE(x, 0) << geometry;
  Ink ink;
  EXPECT_TRUE(q9test::WaitUntil(
      [&] {
        const Grab grab = GrabScreen(x - 40, y - 60, kControlWidth + 80, kControlHeight + 120);
        int left = 0, top = 0;
        if (!FindFrame(grab, kControlWidth, kControlHeight, &left, &top)) return false;
        ink = InkInside(grab, left, top, kControlWidth, kControlHeight, 3);
        return ink.Any() && ink.right - ink.left > 150;
      },
      20s));
  EXPECT_NEAR((ink.left + ink.right) / 2.0, kControlWidth / 2.0, 4);
  EXPECT_LE(ink.bottom - ink.top, 24);
  EXPECT_GE(ink.bottom, kControlHeight / 2 - 1);
  EXPECT_LE(ink.bottom, kControlHeight / 2 + 6);

  // A page of another session's hash goes on alone.
  const pid_t third = Launch();
  ASSERT_NE(third, 0);
  ASSERT_TRUE(Reported("/vdesk/report?p=3&CreateObject=1"));

  // Once the first host is gone, the next control of its hash goes first.
  ASSERT_TRUE(q9test::AskWindowToClose(std::stoul(Window(first))));
  EXPECT_EQ(Reaped(first, 60s), 0);
  const pid_t fourth = Launch();
  ASSERT_NE(fourth, 0);
  ASSERT_TRUE(Reported("/vdesk/report?p=4&CreateObject=1"));
  const auto reports = Targets("/vdesk/report");
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "/vdesk/report?p=1&CreateObject=3"), 0);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "/vdesk/report?p=3&CreateObject=2"), 0);
}

// Terminate Connections while a hand-over waits in the first control's queue
// (its UI page not there yet, so its own set waits too): the control stays
// with its icon, its page hears no OnClose and gets both sets once it is
// there. With the queue empty the next Terminate Connections closes it: its
// page hears OnClose, the icon goes and the next control of the session goes
// on as first.
TEST_F(Handover, TerminateConnectionsWithAQueuedHandOverKeepsTheControlAndDeliversIt) {
  Serve({ResourcePage(1, "hash-a"), ResourcePage(2, "hash-a"), ResourcePage(3, "hash-a")}, true);
  const pid_t first = Launch();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(q9test::WaitUntil([&] { return !TrayIcon(first).empty() && !Targets("/vdesk/na_ui.html").empty(); },
                                60s));
  const pid_t second = Launch();
  ASSERT_NE(second, 0);
  ASSERT_TRUE(Reported("/vdesk/report?p=2&OnClose"));

  ASSERT_TRUE(TerminateFromTray(first));
  gw_->release("ui");
  ASSERT_TRUE(Reported("/vdesk/report?p=1&CreateObject=2")) << ::testing::PrintToString(Targets("/vdesk/report"));
  auto reports = Targets("/vdesk/report");
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "/vdesk/report?p=1&OnClose"), 0);
  EXPECT_FALSE(TrayIcon(first).empty());

  ASSERT_TRUE(TerminateFromTray(first));
  ASSERT_TRUE(Reported("/vdesk/report?p=1&OnClose", 20s));
  EXPECT_TRUE(q9test::WaitUntil([&] { return TrayIcon(first).empty(); }, 20s));
  const pid_t third = Launch();
  ASSERT_NE(third, 0);
  ASSERT_TRUE(Reported("/vdesk/report?p=3&CreateObject=1"));
  reports = Targets("/vdesk/report");
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "/vdesk/report?p=1&CreateObject=3"), 0);
}

}  // namespace
