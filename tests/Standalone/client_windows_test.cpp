// The client program's windows as the X server shows them (Xvfb with openbox
// and trayer): the web-logon window that message 1073 brings up only over a
// main window in sight, minimised with the main window through the window
// manager and left back while the main window is minimised or in the tray;
// the tray panel opened by clicks on the icon docked in trayer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process_fixture.h"
#include "gateway_process.h"
#include "machine_settings.h"
#include "msg/remote.h"
#include "wait_until.h"
#include "xdo.h"
// Last: Xlib's macros (None, Status, Bool) would meet names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace q9clienttest;

constexpr UINT kShowWebLogon = 1073;
constexpr UINT kSetWebLogonTitle = 1074;
constexpr UINT kCommand = 0x0111;
constexpr WPARAM kToggleVisibility = 32795;

// The display of the test, and what the X server tells of its windows.
class XView {
 public:
  XView() : d_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (d_) XCloseDisplay(d_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;
  Display* display() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  // The window's name (_NET_WM_NAME, else WM_NAME); empty when it has none.
  std::string Name(Window w) const {
    std::string name = Text(w, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"));
    return name.empty() ? Text(w, XA_WM_NAME, XA_STRING) : name;
  }
  // A top-level client window whose name begins with the text, mapped or
  // not (0: none); the window manager's frames are looked through.
  Window Named(const std::string& prefix) const {
    std::vector<Window> todo{root()};
    while (!todo.empty()) {
      Window w = todo.back();
      todo.pop_back();
      if (w != root() && Name(w).rfind(prefix, 0) == 0 && HasProperty(w, Intern("WM_STATE"))) return w;
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(d_, w, &r, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) todo.push_back(children[i]);
        if (children) XFree(children);
      }
    }
    return 0;
  }
  bool Viewable(Window w) const {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // Minimised: the window manager's iconic state and its hidden mark.
  bool Iconic(Window w) const {
    bool hidden = false;
    for (Atom a : Atoms(w, Intern("_NET_WM_STATE")))
      if (a == Intern("_NET_WM_STATE_HIDDEN")) hidden = true;
    return hidden && WmState(w) == IconicState;
  }
  long WmState(Window w) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long state = -1;
    const Atom wmState = Intern("WM_STATE");
    if (XGetWindowProperty(d_, w, wmState, 0, 2, False, wmState, &type, &format, &n, &after, &data) == Success &&
        data && n >= 1 && format == 32)
      state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return state;
  }
  // Iconified through the window manager, as its minimise button does.
  void Minimise(Window w) {
    XIconifyWindow(d_, w, DefaultScreen(d_));
    XFlush(d_);
  }
  // Activated through the window manager (a click on it in a task list).
  void Activate(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = Intern("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager, as a user's choice
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }
  // Returns once the window manager has handled what reached the X server
  // before: it manages a window of the test's own (a dock, never focused)
  // that is mapped after it.
  bool WindowManagerRoundTrip() {
    Window w = XCreateSimpleWindow(d_, root(), 0, 0, 1, 1, 0, 0, 0);
    Atom dock = Intern("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(d_, w, Intern("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(d_, w, &hints);
    XMapWindow(d_, w);
    XFlush(d_);
    // The map is redirected to the window manager: viewable once it took the window.
    const bool answered = q9test::WaitUntil([&] { return Viewable(w); }, 30s);
    XDestroyWindow(d_, w);
    XFlush(d_);
    return answered;
  }

  // The window's place and size on the screen (its own, without a frame).
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Box Place(Window w) const {
    Box b;
    XWindowAttributes a{};
    Window child = 0;
    if (!w || !XGetWindowAttributes(d_, w, &a)) return b;
    XTranslateCoordinates(d_, w, root(), 0, 0, &b.x, &b.y, &child);
    b.width = a.width;
    b.height = a.height;
    return b;
  }
  Box Screen() const { return Place(root()); }
  // The process's top-level windows that the window manager shows.
  std::vector<Window> ShownOf(pid_t pid) const {
    std::vector<Window> shown;
    for (Window w : All())
      if (HasProperty(w, Intern("WM_STATE")) && Viewable(w) && Pid(w) == pid) shown.push_back(w);
    return shown;
  }
  // The icon the process docked in the notification area: its embedded
  // window (XEmbed) inside the tray host's panel; 0 while there is none.
  Window DockedIcon(pid_t pid) const {
    for (Window w : All())
      if (HasProperty(w, Intern("_XEMBED_INFO")) && Pid(w) == pid && Viewable(w)) return w;
    return 0;
  }
  // A click of the button (1 left, 3 right) at the point, through the input
  // simulator; the pointer stays where the click put it.
  void Click(int x, int y, unsigned int button = 1) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, button, True, CurrentTime);
    XTestFakeButtonEvent(d_, button, False, CurrentTime);
    XFlush(d_);
  }
  void Key(const char* name) {
    const KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(name));
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    XFlush(d_);
  }

  Atom Intern(const char* name) const { return XInternAtom(d_, name, False); }
  bool HasProperty(Window w, Atom property) const {
    int n = 0;
    Atom* list = XListProperties(d_, w, &n);
    bool has = false;
    for (int i = 0; i < n; ++i) has = has || list[i] == property;
    if (list) XFree(list);
    return has;
  }

 private:
  std::vector<Window> All() const {
    std::vector<Window> all, todo{root()};
    while (!todo.empty()) {
      Window w = todo.back();
      todo.pop_back();
      all.push_back(w);
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(d_, w, &r, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) todo.push_back(children[i]);
        if (children) XFree(children);
      }
    }
    return all;
  }
  pid_t Pid(Window w) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(d_, w, Intern("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1 && format == 32)
      pid = static_cast<pid_t>(reinterpret_cast<long*>(data)[0]);
    if (data) XFree(data);
    return pid;
  }
  std::string Text(Window w, Atom property, Atom kind) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(d_, w, property, 0, 1024, False, kind, &type, &format, &n, &after, &data) == Success &&
        data && format == 8)
      text.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return text;
  }
  std::vector<Atom> Atoms(Window w, Atom property) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> atoms;
    if (XGetWindowProperty(d_, w, property, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data && format == 32)
      for (unsigned long i = 0; i < n; ++i) atoms.push_back(static_cast<Atom>(reinterpret_cast<long*>(data)[i]));
    if (data) XFree(data);
    return atoms;
  }

  Display* d_;
};

class ClientWindows : public ClientProcess {
 protected:
  void SetUp() override {
    ClientProcess::SetUp();
    ASSERT_NE(x_.display(), nullptr);
    SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 63);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    ClientProcess::TearDown();
  }

  // A gateway whose logon page the web-logon window shows: its certificate
  // trusted, the logon run in the client's own process, the machine's agent key.
  void ServeAWebLogon() {
    setenv("SSL_CERT_FILE", gw_.caFile().c_str(), 1);
    q9apitest::SetSingleProcessLogon(1);
    unsigned char key[64];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<unsigned char>(i * 11 + 5);
    q9apitest::SetMachineValue("AgentSignatureKey", REG_BINARY, key, sizeof key);
    gw_.configure(R"({"gateway": {"agent_key": ")" + q9apitest::Hex(key, sizeof key) + R"(", "older": true}})");
    WriteSetupProfile(ListedServer(Server()));
  }
  // The program as a desktop starts it, its standard output and error to a file.
  q9proc::Process& StartWithErrorsTo(const std::string& file, std::vector<std::string> args) {
    args.insert(args.begin(), Q9_CLIENT_PROGRAM);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    q9proc::StartOptions options;
    options.outputFd = fd;
    running_.push_back(std::make_unique<q9proc::Process>());
    EXPECT_EQ(running_.back()->Start(args, options), 0);
    ::close(fd);
    return *running_.back();
  }
  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string Server() const { return "localhost:" + std::to_string(gw_.httpsPort()); }
  // The web-logon window's name once another process titled it (1074).
  std::string WebLogonName() const { return "https://" + Server() + " - " + kTitle; }
  void TitleTheWebLogon(DWORD main) {
    const std::string url = "https://" + Server() + "/my.policy";
    const std::u16string text(url.begin(), url.end());
    LRESULT answer = -1;
    ASSERT_TRUE(q9msg::SendCopyDataTo(main, 0, kSetWebLogonTitle, text.c_str(),
                                      static_cast<DWORD>((text.size() + 1) * 2), 5000, &answer));
  }
  // Message 1073 from another process: the main window's answer, then a
  // round trip through the client's loop (its requests to the X server sent)
  // and one through the window manager (their maps done).
  LRESULT ShowWebLogon(DWORD main) {
    LRESULT answer = -1;
    EXPECT_TRUE(q9msg::SendMessageTimeoutTo(main, kShowWebLogon, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
    EXPECT_GE(Hidden(main), 0);
    EXPECT_TRUE(x_.WindowManagerRoundTrip());
    return answer;
  }
  static std::string Tree() {
    q9proc::StartOptions o;
    o.searchPath = true;
    o.captureOutput = true;
    return q9proc::Run({"xwininfo", "-root", "-tree"}, 10s, o).output;
  }
  bool Within(const std::function<bool()>& done, std::chrono::milliseconds most = 60s) {
    return q9test::WaitUntil(done, most);
  }

  q9gw::GatewayProcess gw_;
  XView x_;
};

// Shown, the main window lets 1073 bring the logon window up; minimised
// through the window manager it takes the logon window along, keeps it back
// on 1073 and stays minimised (no trip to the tray); restored, both are back.
TEST_F(ClientWindows, MessageShowWebLogonMapsTheWindowOnlyOverAMainWindowInSight) {
  ServeAWebLogon();
  q9proc::Process& client = Start({});
  const DWORD main = WaitForWindow();
  ASSERT_NE(main, 0u);
  Window logon = 0, frame = 0;
  // The page's load asks for the window with 1073 itself. Titled by another
  // process (again until the window is there to take it), it has a name of its own.
  ASSERT_TRUE(Within([&] {
    TitleTheWebLogon(main);
    return x_.Viewable(logon = x_.Named(WebLogonName()));
  })) << "no web-logon window" << Tree();
  ASSERT_TRUE(Within([&] { return x_.Viewable(frame = x_.Named(kTitle)); })) << "no main window";
  EXPECT_EQ(ShowWebLogon(main), 1);
  EXPECT_TRUE(x_.Viewable(logon));

  // Minimised once the window manager is done with the logon window's map
  // (its placing and focus, which would restore a minimised group).
  ASSERT_TRUE(x_.WindowManagerRoundTrip());
  EXPECT_EQ(Hidden(main), 0);
  x_.Minimise(frame);
  ASSERT_TRUE(Within([&] { return x_.Iconic(frame) && !x_.Viewable(logon); }, 30s))
      << "main iconic " << x_.Iconic(frame) << ", logon viewable " << x_.Viewable(logon);
  // The client has had the window manager's news: two turns of its loop.
  EXPECT_EQ(Hidden(main), 0);
  EXPECT_EQ(Hidden(main), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ShowWebLogon(main), 0);
    EXPECT_FALSE(x_.Viewable(logon));
    EXPECT_TRUE(x_.Iconic(frame));
    EXPECT_EQ(Hidden(main), 0) << "the minimised main window went to the tray";
  }

  x_.Activate(frame);
  EXPECT_TRUE(Within([&] { return x_.Viewable(frame) && x_.Viewable(logon); }, 30s))
      << "main viewable " << x_.Viewable(frame) << ", logon viewable " << x_.Viewable(logon);
  EXPECT_TRUE(q9msg::PostMessageTo(main, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
}

// Started to the tray, the main window keeps the logon window back on 1073,
// the page's own and another process's; shown from the tray, both come up.
TEST_F(ClientWindows, MessageShowWebLogonLeavesTheWindowBackWhileTheMainWindowIsInTheTray) {
  ServeAWebLogon();
  q9proc::Process& client = Start({"/autolaunch"});
  // Hidden, it loads the logon page from its start: on a loaded machine its
  // answers may wait on that.
  const DWORD main = WaitForWindow(180s);
  ASSERT_NE(main, 0u);
  // The page loaded in the hidden window: the logon waits for the user.
  ASSERT_TRUE(Within([&] { return LogCount("UWebBrowserParser::DocumentComplete, URL: ") > 0; }));
  EXPECT_EQ(Hidden(main), 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TitleTheWebLogon(main);
    EXPECT_EQ(ShowWebLogon(main), 0);
    EXPECT_FALSE(x_.Viewable(x_.Named(WebLogonName())));
    EXPECT_EQ(Hidden(main), 1);
  }
  ASSERT_TRUE(q9msg::PostMessageTo(main, kCommand, kToggleVisibility, 0));
  EXPECT_TRUE(Within([&] { return x_.Viewable(x_.Named(WebLogonName())); }, 30s));
  EXPECT_EQ(Hidden(main), 0);
  EXPECT_TRUE(q9msg::PostMessageTo(main, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
}

// The tray panel as a user opens it: a click on the client's icon docked in
// trayer opens it after the double-click time, at the icon (the pointer's
// place: it opens above and left of it at the screen's lower right corner,
// all of it on the screen); Esc closes it, and a second click on the icon
// closes it again; the right button opens it at once. The main window stays as it was (a single click is no
// double click), and nothing reaches the program's standard error, the
// exit with the panel open included.
TEST_F(ClientWindows, AClickOnTheDockedIconOpensThePanelAtTheIcon) {
  WriteSetupProfile("<STATE><LAST_CONNECTION_MODE>ALWAYS_DISCONNECTED</LAST_CONNECTION_MODE></STATE>" +
                    ListedServer("127.0.0.1:" + std::to_string(probeHost_.port())));
  const std::string errors = dir_.path() + "/stderr.txt";
  q9proc::Process& client = StartWithErrorsTo(errors, {});
  const DWORD main = WaitForWindow();
  ASSERT_NE(main, 0u);
  Window icon = 0;
  ASSERT_TRUE(Within([&] { return (icon = x_.DockedIcon(client.Pid())) != 0; })) << "no icon in the tray" << Tree();
  ASSERT_TRUE(Within([&] { return !x_.ShownOf(client.Pid()).empty(); })) << "no main window";
  const std::vector<Window> before = x_.ShownOf(client.Pid());
  auto panel = [&]() -> Window {
    for (Window w : x_.ShownOf(client.Pid()))
      if (std::find(before.begin(), before.end(), w) == before.end()) return w;
    return 0;
  };
  const XView::Box at = x_.Place(icon), screen = x_.Screen();
  const int cx = at.x + at.width / 2, cy = at.y + at.height / 2;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    x_.Click(cx, cy);
    Window opened = 0;
    ASSERT_TRUE(Within([&] { return (opened = panel()) != 0; }, 30s)) << "no panel" << Tree();
    const XView::Box p = x_.Place(opened);
    // Opened above and left of the point, whole on the screen: its right
    // edge at the point, its lower edge at the point or, where the window
    // manager keeps windows off the tray's strip, on the strip's top.
    EXPECT_LE(std::abs(p.x + p.width - cx), 2) << p.x << "+" << p.width << " at " << cx;
    EXPECT_LE(p.y + p.height, cy + 2) << p.y << "+" << p.height << " at " << cy;
    EXPECT_GE(p.y + p.height, at.y - 2) << p.y << "+" << p.height << " above the tray at " << at.y;
    EXPECT_GE(p.x, screen.x);
    EXPECT_GE(p.y, screen.y);
    EXPECT_GT(p.width, 100);
    EXPECT_GT(p.height, 100);
    if (round == 0) {
      // Esc, once the panel has the keyboard.
      ASSERT_TRUE(Within([&] { return q9test::XDo({"getwindowfocus"}) == std::to_string(opened); }, 30s));
      x_.Key("Escape");
    } else {
      x_.Click(cx, cy);
    }
    EXPECT_TRUE(Within([&] { return !x_.Viewable(opened); }, 30s)) << "the panel stays";
    EXPECT_EQ(x_.ShownOf(client.Pid()), before);
  }
  // Open at the exit: the right button's click opens it at once (a left
  // click this soon after the last would make a double click with it).
  x_.Click(cx, cy, 3);
  ASSERT_TRUE(Within([&] { return panel() != 0; }, 30s)) << "no panel";
  EXPECT_TRUE(q9msg::PostMessageTo(main, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  EXPECT_EQ(Read(errors), "");
}

}  // namespace
