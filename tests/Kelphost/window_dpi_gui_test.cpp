// The host's window on a screen of 144 dots per inch (an X server started
// with -dpi 144: its screen's size in millimetres says so): its size of 800
// by 600 at 96 dots per inch grows by half each way.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/frame.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "hang_report.h"
#include "host_frame.h"
#include "road_fixture.h"
#include "webview/webview.h"
#include "xvfb.h"

namespace {

using namespace q9roadtest;

class HostWindowDpi : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    ASSERT_TRUE(q9web::DisplayAvailable());
    TrustTheGateway();
  }
};

TEST_F(HostWindowDpi, TheWindowIsItsSizeAt96ScaledByTheScreensDotsPerInch) {
  wxSize size;
  HostPoller poller([&] {
    wxFrame* frame = HostFrame();
    if (!frame) return false;
    size = frame->GetSize();
    frame->Close();
    return true;
  });
  Run(Launch(kSid));
  EXPECT_EQ(size, wxSize(1200, 900));
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing && !std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return q9test::RunOnPrivateDisplay(argv, {"-screen", "0", "1600x1200x24", "-dpi", "144"});
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  q9test::FailAnExitThatHangs(std::chrono::seconds(60));
  return rc;
}
