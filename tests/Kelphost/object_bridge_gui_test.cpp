// q9vpn's hosting bridge with real windows against the simulated gateway: the
// resource page's <object> element for the access control becomes the control
// library's control, in place over the element, following its position; a
// class that is not pre-approved is never created.
#include <wx/frame.h>

#include <string>

#include "capture_log.h"
#include "control_registration.h"
#include "host_frame.h"
#include "road_fixture.h"
#include "webview/webview.h"

namespace {

using namespace q9roadtest;
namespace host = q9::NAContainer;

constexpr char kClass[] = "{309D6B79-965E-4A32-9AE4-45508201E2BD}";

class ObjectBridge : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    ASSERT_TRUE(q9web::DisplayAvailable());
    TrustTheGateway();
    q9test::RegisterForUser(kClass, Q9_KELPHOST_LIBRARY);
  }
  void Approve() { q9test::PreApprove(kClass); }
  // The page: the element 40 pixels below the top, its left edge at the
  // middle of the view, so that a narrower window moves it.
  void ServeThePage() {
    gw_->configure(std::string(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"}, "body":
      "<html><body style=\"margin:0\"><div style=\"height:40px\"></div><object id=\"na\" classid=\"clsid:)") +
                   std::string(kClass).substr(1, 36) + std::string(R"(\" style=\"display:block;margin-left:50%;width:200px;height:30px\"><param name=\"Session_ID\" value=\"abc\"><param name=\"Caption\" value=\"a b&amp;c\"></object></body></html>"}]}})"));
  }
  // The control's window: the frame's child that is neither the browser's
  // view nor the status bar, placed by the host.
  static wxWindow* ControlWindow(wxFrame* frame) {
    for (wxWindow* child : frame->GetChildren())
      if (child->GetClassInfo() == wxCLASSINFO(wxWindow) && child->GetSize() == wxSize(200, 30)) return child;
    return nullptr;
  }
  CaptureLog log_;
};

TEST_F(ObjectBridge, TheResourcePagesObjectBecomesTheControlOverTheElementAndFollowsIt) {
  Approve();
  ServeThePage();
  wxPoint first, moved;
  int ticks = 0, step = 0;
  Poller poller([&] {
    if (++ticks > 600) {
      host::Module().EndLoop();
      return true;
    }
    wxFrame* frame = HostFrame();
    wxWindow* control = frame ? ControlWindow(frame) : nullptr;
    if (!control) return false;
    if (step == 0) {
      first = control->GetPosition();
      frame->SetClientSize(frame->GetClientSize() - wxSize(200, 0));
      step = 1;
      return false;
    }
    if (control->GetPosition() == first) return false;
    moved = control->GetPosition();
    host::Module().EndLoop();
    return true;
  });
  Run(Launch(kSid));
  EXPECT_TRUE(log_.Contains(std::string("control created")));
  EXPECT_TRUE(log_.Contains(kClass));
  EXPECT_EQ(first.y, 40);
  EXPECT_GT(first.x, 0);
  EXPECT_EQ(moved.y, 40);
  EXPECT_EQ(moved.x, first.x - 100);  // half the width taken off
}

TEST_F(ObjectBridge, AClassThatIsNotPreApprovedIsNotCreated) {
  ServeThePage();
  int ticks = 0;
  Poller poller([&] {
    if (++ticks > 600 || log_.Contains("not registered and pre-approved")) {
      host::Module().EndLoop();
      return true;
    }
    return false;
  });
  Run(Launch(kSid));
  EXPECT_TRUE(log_.Contains("not registered and pre-approved")) << log_.Text();
  EXPECT_FALSE(log_.Contains("control created"));
  wxFrame* frame = HostFrame();
  EXPECT_TRUE(!frame || !ControlWindow(frame));
}

}  // namespace
