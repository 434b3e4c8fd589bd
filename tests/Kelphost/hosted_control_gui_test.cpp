// The access control hosted in q9vpn's window, end to end against the
// simulated gateway over TLS: the resource page leads to the hosting page,
// whose <object> becomes the control library's control; the control installs
// the network-access component the page names (downloaded, verified and
// installed by the updater), its UI page hears the download and then the
// page's parameters, and its events reach the element as DOM events. Both
// pages report what they hear to the gateway, each report numbered.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "capture_log.h"
#include "zrKelphost/component_package.h"
#include "control_registration.h"
#include "host_frame.h"
#include "install_road_fixture.h"
#include "zrSmartUpdateEx.h"

namespace {

namespace fs = std::filesystem;
using namespace q9roadtest;
namespace host = q9::NAContainer;

constexpr char kControl[] = "{309D6B79-965E-4A32-9AE4-45508201E2BD}";
// A page reports without waiting, each report numbered: a call of the control
// into its page returns at once however slow the gateway is.
std::string ReportScript(const std::string& page) {
  return "var seq = 0;\nfunction report(t) { fetch('/report', {method: 'POST', body: '" + page +
         " ' + seq++ + ' ' + t}); }\n";
}

std::string Page(const std::string& html) {
  return "[{\"headers\": {\"Content-Type\": \"text/html; charset=utf-8\"}, \"body_b64\": \"" + q9test::Base64(html) +
         "\"}]";
}

class HostedControl : public InstallRoadTest {
 protected:
  static void SetUpTestSuite() {
    InstallRoadTest::SetUpTestSuite();
    q9test::ComponentPackage::Get();
  }
  void SetUp() override {
    InstallRoadTest::SetUp();
    if (HasFatalFailure()) return;
    TrustTheGateway();
    // The control library registered for the user and pre-approved.
    q9test::RegisterForUser(kControl, Q9_KELPHOST_LIBRARY);
    q9test::PreApprove(kControl);
  }

  std::string Base(const std::string& name) const { return "https://" + name + ":" + std::to_string(gw_->httpsPort()); }
  // The page parameters as the hosting page on that host names them, in order.
  std::vector<std::pair<std::string, std::string>> Parameters(const std::string& name) const {
    return {{"Session_ID", "0123456789abcdef0123456789abcdef"},
            {"zr_SIDHASH", "hash-1"},
            {"zr_CLSID_ZRHOST", q9test::kComponent},
            {"zr_CODEBASE_ZRHOST", Base(name) + q9test::kComponentPackagePath + "#version=1,0,0,1"},
            {"zr_UI_URL", Base(name) + "/vdesk/na_ui.html"},
            {"zr_TRAY_ICON", "0"}};
  }
  // The resource page sends the window on to the hosting page on that host.
  void Serve(const std::string& name, const std::string& cab) {
    std::string object = "<object id=\"na\" classid=\"clsid:" + std::string(kControl).substr(1, 36) +
                         "\" style=\"display:block;width:400px;height:300px\">";
    for (const auto& [param, value] : Parameters(name))
      object += "<param name=\"" + param + "\" value=\"" + value + "\">";
    object += "</object>";
    const std::string hosting =
        "<html><body>" + object + "<script>\n" + ReportScript("event") +
        "for (const n of ['OnClose', 'OnError', 'OnConnected', 'OnEnterModalUI'])\n"
        "  document.getElementById('na').addEventListener(n, e => report(n + '(' + e.detail.join(',') + ')'));\n"
        "</script></body></html>";
    const std::string ui =
        "<html><body><script>\n" + ReportScript("ui") +
        "function call(name, args) { report(name + '(' + Array.prototype.join.call(args, ',') + ')'); }\n"
        "function CreateProgressBar() { call('CreateProgressBar', arguments); }\n"
        "function SetDeltaProgressBar() { call('SetDeltaProgressBar', arguments); }\n"
        "function DestroyProgressBar() { call('DestroyProgressBar', arguments); }\n"
        "function OnInitialized() { call('OnInitialized', arguments); }\n"
        "function DisplayError() { call('DisplayError', arguments); }\n"
        "function CreateObject(d) {\n"
        "  var s = ''; for (var i = 0; i < d.Length; ++i) s += d.Name(i) + '=' + d.Value(i) + ';';\n"
        "  report('CreateObject(' + s + ')');\n"
        "}\n"
        "</script></body></html>";
    gw_->configure(
        "{\"routes\": {\"GET /vdesk/resource_all_info.eui\": " +
        Page("<html><body><script>location.replace('" + Base(name) + "/vdesk/webtop.eui');</script></body></html>") +
        ", \"GET /vdesk/webtop.eui\": " + Page(hosting) + ", \"GET /vdesk/na_ui.html\": " + Page(ui) +
        ", \"POST /report\": [{\"body\": \"\"}], \"GET " + q9test::kComponentPackagePath + "\": [{\"body_b64\": \"" +
        q9test::Base64(q9test::Slurp(cab)) + "\"}]}}");
  }
  // What each page reported, in its order, as far as its reports have all arrived.
  struct Heard {
    std::vector<std::string> ui, events;
  };
  Heard Reports() {
    std::map<long, std::string> ui, events;
    for (const auto& r : gw_->recorded()) {
      if (r.method != "POST" || r.path != "/report") continue;
      std::size_t first = r.body.find(' '), second = r.body.find(' ', first + 1);
      if (second == std::string::npos) continue;
      auto& page = r.body.compare(0, first, "ui") == 0 ? ui : events;
      page[std::stol(r.body.substr(first + 1, second - first - 1))] = r.body.substr(second + 1);
    }
    auto inOrder = [](const std::map<long, std::string>& reports) {
      std::vector<std::string> out;
      for (const auto& [seq, text] : reports) {
        if (seq != static_cast<long>(out.size())) break;
        out.push_back(text);
      }
      return out;
    };
    return {inOrder(ui), inOrder(events)};
  }
  // The log and the gateway's requests, for a failure's message: which page
  // or download a stuck road never asked for.
  std::string Story() {
    std::string out = log_.Text() + "requests:\n";
    for (const auto& r : gw_->recorded()) out += r.method + " " + r.path + "\n";
    return out;
  }
  bool Requested(const std::string& path) {
    for (const auto& r : gw_->recorded())
      if (r.path == path) return true;
    return false;
  }
  static bool Has(const std::vector<std::string>& reports, const std::string& start) {
    for (const auto& r : reports)
      if (r.rfind(start, 0) == 0) return true;
    return false;
  }
  // Runs q9vpn on the resource page until the UI page heard the call and, when
  // one is named, the element the event (at most 90 s).
  void RunUntil(const std::string& call, const std::string& event = "") {
    int ticks = 0;
    Poller poller([&] {
      if (++ticks % 5 != 0) return false;
      Heard heard = Reports();
      bool done = (Has(heard.ui, call) && (event.empty() || Has(heard.events, event))) || ticks > 1800;
      if (done) host::Module().EndLoop();
      return done;
    });
    Run(Launch(kSid));
  }
  std::string Installed() {
    CString path;
    USmartUpdateEx::ReadInstalledPath(path, q9test::kComponent.c_str(), CString());
    return path.GetString();
  }

  CaptureLog log_;
};

TEST_F(HostedControl, TheControlInstallsTheComponentThenHandsTheUiPageEveryParameter) {
  Serve("localhost", q9test::ComponentPackage::Get().cab);
  RunUntil("CreateObject(");
  std::vector<std::string> calls = Reports().ui;
  ASSERT_FALSE(calls.empty()) << Story();
  // The download in 1/100 units of its length, then the page's initialisation.
  std::size_t i = q9test::ExpectDownloadProgress(calls, q9test::ComponentPackage::Get().cab, "");
  ASSERT_EQ(calls.size(), i + 2) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[i], "OnInitialized()");
  std::string all;
  for (const auto& [name, value] : Parameters("localhost")) all += name + "=" + value + ";";
  EXPECT_EQ(calls[i + 1], "CreateObject(" + all + ")");
  EXPECT_TRUE(Reports().events.empty());
  // The component is installed.
  std::string installed = Installed();
  EXPECT_FALSE(installed.empty());
  EXPECT_TRUE(fs::exists(installed)) << installed;
}

TEST_F(HostedControl, ARestartResultFailsWithoutCreateObjectAndTheElementHearsOnError) {
  Serve("localhost", q9test::ComponentPackage::Get().rebootCab);
  RunUntil("DisplayError(", "OnError(");
  Heard heard = Reports();
  const std::string text = "Error downloading required components (0xbc2)";  // 3010
  ASSERT_FALSE(heard.ui.empty()) << Story();
  EXPECT_EQ(heard.ui.back(), "DisplayError(" + text + ")");
  EXPECT_FALSE(Has(heard.ui, "OnInitialized("));
  EXPECT_FALSE(Has(heard.ui, "CreateObject("));
  EXPECT_EQ(heard.events, std::vector<std::string>{"OnError(" + text + ")"});
}

TEST_F(HostedControl, AHostingPageOnAnUntrustedSecondHostNameInstallsNothing) {
  Serve("127.0.0.1", q9test::ComponentPackage::Get().cab);
  RunUntil("DisplayError(", "OnError(");
  Heard heard = Reports();
  EXPECT_EQ(heard.ui, std::vector<std::string>{"DisplayError(Not a trusted site, do nothing)"}) << Story();
  EXPECT_EQ(heard.events, std::vector<std::string>{"OnError(Not a trusted site, do nothing)"});
  EXPECT_FALSE(Requested(q9test::kComponentPackagePath));
  EXPECT_TRUE(Installed().empty());
}

}  // namespace
