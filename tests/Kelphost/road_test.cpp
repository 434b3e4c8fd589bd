// The launch road inside the test process: the second instance's steps from
// its input to the exchange, with the message box of a failed exchange
// answered through the scripted dialog backend.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "HostResources.h"
#include "NAContainer.h"
#include "UTaskDialog.h"
#include "capture_log.h"
#include "dlg/backend.h"
#include "m_wide.h"
#include "road_fixture.h"

namespace {

using namespace q9roadtest;
namespace host = q9::NAContainer;

// Runs the host's entry point inside this process against the simulated gateway and checks the
// result code, the log and the requests the gateway recorded. The scripted backend plays the user:
// it notes each dialog's template id in shown_, copies the message box's texts and presses its OK,
// and presses answer_ in the task dialog. Trust, the gateway's replies and answer_ have to be set
// before Run, because the dialogs are answered while Run is still under way.
class Road : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      shown_.push_back(id);
      if (id == host::IDD_MESSAGE_BOX) {
        char text[1024] = {}, caption[256] = {};
        GetDlgItemTextA(dialog, host::IDC_MESSAGE_TEXT, text, sizeof text);
        GetWindowTextA(dialog, caption, sizeof caption);
        boxText_ = text;
        for (char& c : boxText_)
          if (c == '\n') c = ' ';
        boxCaption_ = caption;
        q9dlg::ClickButton(dialog, IDOK);
      } else if (id == UTaskDialog::kTemplateId) {
        q9dlg::ClickButton(dialog, answer_);
      }
    });
  }
  // The backend's callback holds this fixture's address, so it is removed before the fixture is
  // destroyed.
  void TearDown() override { q9dlg::SetBackend(nullptr); }

  CaptureLog log_;
  std::vector<int> shown_;
  // Refusal is the default, so a launch to a gateway outside the zone stops at the alert unless a
  // test changes this.
  int answer_ = host::IDS_DENY;
  std::string boxText_, boxCaption_;
};

TEST_F(Road, AFailedExchangeShowsBox106AndEndsWithItsResult) {
  TrustTheGateway();
  struct Case {
    std::string headers;
    int result;
  } cases[] = {{"[]", 12150}, {R"([["X-ACCESS-Session-ID", "not-a-session-id"]])", 13}};
  for (const auto& c : cases) {
    gw_->configure(R"({"routes": {"GET /vdesk/get_sessid_for_token.php3": [{"headers": )" + c.headers + "}]}}");
    // Emptied so that the second case cannot pass on the first one's text.
    boxText_.clear();
    EXPECT_EQ(Run(Launch(kPlaceholder, "&otc=c0de42")), c.result);
    // The log spans both cases; the result number in the line tells them apart.
    EXPECT_TRUE(log_.Contains("Failed to exchange one time code with session ID, " + std::to_string(c.result) + "\n"));
    EXPECT_EQ(boxText_, ToUtf8String(host::loadStringFromResources(host::IDS_REQUEST_DENIED)));
    EXPECT_EQ(boxCaption_, "Q9 VPN - Failed to establish VPN connection");
  }
  // The exchange's own return: no "exit" line.
  EXPECT_FALSE(log_.Contains("0,,,, exit\n"));
}

TEST_F(Road, TheCodeIsExchangedForTheSessionIdentifier) {
  TrustTheGateway();
  gw_->configure(R"({"host": {"codes": {"c0de42": ")" + kSid + R"("}}})");
  // The exchange succeeds here; the -1 comes from the window that cannot run. The log shortens the
  // token to its last eight characters, tok1234567890 to 34567890.
  EXPECT_EQ(Run(Launch(kPlaceholder, "&otc=c0de42&token=tok1234567890")), -1);
  EXPECT_TRUE(log_.Contains("input params:\nserver=localhost\nprotocol=https\nport=" + std::to_string(gw_->httpsPort()) +
                            "\nsid=nnnnnnnn\notc=c0de42\ntoken=34567890\n"));
  EXPECT_TRUE(log_.Contains("new input params:\nserver=localhost\nprotocol=https\nport=" +
                            std::to_string(gw_->httpsPort()) + "\nsid=23456789\n"));
  // No display here: the window cannot run, box 109 says so and the host ends.
  EXPECT_TRUE(log_.Contains("CoCreateInstance failed"));
  EXPECT_TRUE(log_.Contains("EXCEPTION - Failed to run the browser window"));
  EXPECT_TRUE(log_.Contains("0,,,, exit\n"));
  // One dialog in all: the zone entry spares the alert, so only the message box appears.
  EXPECT_EQ(shown_, std::vector<int>{host::IDD_MESSAGE_BOX});
  EXPECT_EQ(boxText_, "Failed to establish VPN connection");
  EXPECT_EQ(boxCaption_, "Q9 VPN");
  auto records = gw_->recorded();
  // Must hold before records[0] is read.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rawHeaderLines("X-ACCESS-Session-Token"),
            std::vector<std::string>{"X-ACCESS-Session-Token:c0de42"});
  // These are the identifier's first 22 characters; its logged tail, 23456789, starts after them.
  EXPECT_FALSE(log_.Contains("0123456789abcdefABCDEF"));
}

// An exchange takes both the placeholder identifier and a code. Each run lacks one of the two, and
// the record checked at the end covers both runs.
TEST_F(Road, NoExchangeWithoutACodeOrWithARealIdentifier) {
  TrustTheGateway();
  EXPECT_EQ(Run(Launch(kPlaceholder)), -1);
  EXPECT_TRUE(log_.Contains("new input params:\nserver=localhost\nprotocol=https\nport=" +
                            std::to_string(gw_->httpsPort()) + "\nsid=nnnnnnnn\n"));
  EXPECT_EQ(Run(Launch(kSid, "&otc=c0de42")), -1);
  EXPECT_TRUE(gw_->recorded().empty());
}

TEST_F(Road, RefusalsAndEmptyInputEndWithMinusOne) {
  EXPECT_EQ(Run(Launch(kSid)), -1);
  // A refusal ends the road without a message box on top of the alert.
  EXPECT_EQ(shown_, std::vector<int>{UTaskDialog::kTemplateId});
  EXPECT_TRUE(log_.Contains("0,,,, user denied access to this server\n"));
  EXPECT_TRUE(log_.Contains("EXCEPTION - server is not trusted - exit"));
  EXPECT_EQ(Run(""), -1);
  EXPECT_TRUE(log_.Contains("0,,,, Reading parameters from stdin\n"));
  EXPECT_TRUE(log_.Contains("EXCEPTION - parameters not found"));
  // Allowed for this session: the road goes on to the window.
  answer_ = host::IDS_ALLOW_SESSION;
  EXPECT_EQ(Run(Launch(kSid)), -1);
  EXPECT_TRUE(gw_->recorded().empty());  // nothing is sent to a gateway before it is trusted
}

// A process status keeps only the low byte, so 12150 would arrive as 118 and -2147467263 as 1.
// Such codes become 254 and the log keeps the full number, while -1 maps to 255.
TEST(ExitStatus, CodesThatDoNotFitAByte) {
  CaptureLog log;
  EXPECT_EQ(host::ExitStatus(0), 0);
  EXPECT_EQ(host::ExitStatus(254), 254);
  EXPECT_EQ(host::ExitStatus(-1), 255);
  EXPECT_EQ(host::ExitStatus(12150), 254);
  EXPECT_EQ(host::ExitStatus(-2147467263), 254);
  EXPECT_TRUE(log.Contains("0,,,, exit code 12150"));
  EXPECT_TRUE(log.Contains("0,,,, exit code -2147467263"));
}

}  // namespace
