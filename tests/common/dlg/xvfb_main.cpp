// The main of tests that need a display: the program runs itself again on a
// private X server that ends with it (tests/support/xvfb.h). Listing the
// tests needs no display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hang_report.h"
#include "xvfb.h"

// A program may ask for another screen (its size, its dots per inch).
#ifndef Q9_XVFB_SERVER_ARGS
#define Q9_XVFB_SERVER_ARGS "-screen", "0", "1024x768x24"
#endif

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing && !std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    // GTK keeps caches for the life of the process; they are not leaks of ours.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return q9test::RunOnPrivateDisplay(argv, {Q9_XVFB_SERVER_ARGS});
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  q9test::FailAnExitThatHangs(std::chrono::seconds(60));
  return rc;
}
