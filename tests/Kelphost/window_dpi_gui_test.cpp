// The host's window on a screen of 144 dots per inch (an X server started
// with -dpi 144: its screen's size in millimetres says so): its size of 800
// by 600 at 96 dots per inch grows by half each way.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/frame.h>

#include <chrono>

#include "host_frame.h"
#include "road_fixture.h"
#include "webview/webview.h"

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
