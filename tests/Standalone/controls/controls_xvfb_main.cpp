// The main of the controls' window tests: the program runs itself again on a
// private X server (tests/support/xvfb.h; 96 dots per inch), with the test fonts only
// (tests/Standalone/controls/fonts.conf) and the Adwaita theme. Q9_TEST_WM
// names a window manager (openbox) to start on the private X server, for a
// look at the windows as on a desktop; the screenshots are taken without one,
// where nothing but the program decides where windows go and when they show.
// A program built with Q9_TEST_TRAY (a notification-area host: trayer) gets
// that host too, docked at the bottom edge, once it owns the tray selection.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/wx.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "process/process.h"
#include "window_manager.h"
#include "xvfb.h"

#ifdef Q9_TEST_TRAY
#include <X11/Xlib.h>

#include <thread>

namespace {

// Starts the notification-area host; true once it owns the screen's tray selection.
bool StartTrayHost(q9proc::Process& tray) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  if (tray.Start({Q9_TEST_TRAY, "--edge", "bottom", "--align", "right", "--SetDockType", "true", "--SetPartialStrut",
                  "true", "--widthtype", "pixel", "--width", "120", "--heighttype", "pixel", "--height", "24"},
                 o) != 0)
    return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool owned = false;
  while (!(owned = XGetSelectionOwner(display, selection) != 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  XCloseDisplay(display);
  return owned;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (listing) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  if (!std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK's caches live as long as the process
    setenv("FONTCONFIG_FILE", Q9_TEST_FONTS_CONF, 1);
    setenv("GTK_THEME", "Adwaita", 1);
    setenv("Q9_DISPLAY_DPI", "96", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("GDK_SCALE");
    return q9test::RunOnPrivateDisplay(argv, {"-screen", "0", "1024x768x24", "-dpi", "96"});
  }
  q9proc::Process wm;
  if (std::getenv("Q9_TEST_WM") && !q9test::StartWindowManager(wm, {std::getenv("Q9_TEST_WM"), "--sm-disable"})) {
    std::fprintf(stderr, "the window manager %s did not start\n", std::getenv("Q9_TEST_WM"));
    return 1;
  }
  q9proc::Process tray;
#ifdef Q9_TEST_TRAY
  if (!StartTrayHost(tray)) {
    std::fprintf(stderr, "the notification-area host %s did not start\n", Q9_TEST_TRAY);
    return 1;
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  int wxArgc = 1;
  char name[] = "q9_controls_window_tests";
  char* wxArgv[] = {name, nullptr};
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  int rc = 0;
  {
    // The tests pump the GUI events of this loop.
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    rc = RUN_ALL_TESTS();
  }
  wxEntryCleanup();
  if (tray.Running()) {
    tray.Signal(SIGTERM);
    tray.Wait(std::chrono::seconds(5));
  }
  if (wm.Running()) {
    wm.Signal(SIGTERM);
    wm.Wait(std::chrono::seconds(5));
  }
  return rc;
}
