// The first start of a client that knows no server, as a user meets it on a
// desktop (openbox on the test's own X server): the server picker is on the
// screen and drawn, takes a server typed on the keyboard, and Enter takes the
// client to that server (the simulated gateway on loopback).
//
// The screen is read from the X server's root window, one request for the
// picker's area: that is what the display shows. (xwd -root composes its
// picture window by window when the windows use another visual than the
// root's, as GTK's windows do where GL is available, and paints a transient
// dialog over its parent black although the screen shows it drawn.)
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process_fixture.h"
#include "gateway_process.h"
#include "window_manager.h"
#include "xdo.h"

namespace {

using namespace q9clienttest;

// The shown windows of the client under its title (their X ids).
std::vector<std::string> ShownClientWindows() {
  std::vector<std::string> out;
  std::istringstream ids(q9test::XDo({"search", "--onlyvisible", "--class", "q9qnclientW"}));
  for (std::string id; std::getline(ids, id);)
    if (!id.empty() && q9test::XDo({"getwindowname", id}) == kTitle) out.push_back(id);
  return out;
}

// The screen's pixels over a window: how many of them are the picker's white
// and how many are black, read from the root window as the display shows them.
struct ScreenLook {
  long white = 0, black = 0, all = 0;
};

ScreenLook LookAtScreenOver(unsigned long window) {
  ScreenLook look;
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return look;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display.get(), window, &attributes) || attributes.map_state != IsViewable) return look;
  const Window root = DefaultRootWindow(display.get());
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display.get(), window, root, 0, 0, &x, &y, &child);
  const int w = attributes.width, h = attributes.height;
  XImage* image = XGetImage(display.get(), root, x, y, w, h, AllPlanes, ZPixmap);
  if (!image) return look;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(image, i, j);
      const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      look.white += r > 240 && g > 240 && b > 240;
      look.black += r < 16 && g < 16 && b < 16;
      ++look.all;
    }
  XDestroyImage(image);
  return look;
}

TEST_F(ClientProcess, TheFirstStartsServerPickerIsDrawnAndTakesTheServerTypedIntoIt) {
  q9proc::Process wm;
  ASSERT_TRUE(q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  q9gw::GatewayProcess gw;
  setenv("SSL_CERT_FILE", gw.caFile().c_str(), 1);
  const std::string server = "localhost:" + std::to_string(gw.httpsPort());

  q9proc::Process& client = Start({});
  const DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  // The main window and, over it, the picker under the same title (X ids grow: the picker is the newer).
  std::vector<std::string> shown = ShownClientWindows();
  for (auto deadline = Clock::now() + 60s; shown.size() != 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    shown = ShownClientWindows();
  }
  ASSERT_EQ(shown.size(), 2u);
  const std::string picker = std::stoul(shown[0]) > std::stoul(shown[1]) ? shown[0] : shown[1];

  // Drawn on the screen: mostly the picker's white, not an undrawn black area.
  ScreenLook look;
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    look = LookAtScreenOver(std::stoul(picker));
    if (look.all > 0 && look.white * 2 > look.all) break;
  }
  EXPECT_GT(look.all, 0);
  EXPECT_GT(look.white * 2, look.all) << look.white << " white and " << look.black << " black of " << look.all;
  EXPECT_LT(look.black * 4, look.all) << look.black << " black of " << look.all;

  // A hand clicks into the server box (the picker's upper left part), types the
  // server and presses Enter; the pointer stays where it was.
  q9test::XDo({"mousemove", "--sync", "--window", picker, "60", "50"});
  q9test::XDo({"click", "1"});
  const auto focused = [&] { return q9test::XDo({"getwindowfocus"}) == picker; };
  for (auto deadline = Clock::now() + 30s; !focused() && Clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(focused()) << "the keyboard's window is " << q9test::XDo({"getwindowfocus"});
  q9test::XDo({"type", "--delay", "20", server});
  q9test::XDo({"key", "Return"});

  // The picker contacts the gateway and, reached, closes; the client goes
  // on to that server: the server check and the logon.
  for (auto deadline = Clock::now() + 90s;
       Clock::now() < deadline && LogCount("0,,,, Now connecting to: localhost/") == 0;)
    std::this_thread::sleep_for(100ms);
  // (A refused logon may be tried again; the first attempt is what counts here.)
  EXPECT_GE(LogCount("0,,,, Now connecting to: localhost/"), 1);
  const auto requests = gw.recorded();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "/pre/config.php?version=2.0");
  EXPECT_GE(LogCount("Server is: " + server), 1);

  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  unsetenv("SSL_CERT_FILE");
  wm.Signal(SIGTERM);
  wm.Wait(5s);
}

}  // namespace
