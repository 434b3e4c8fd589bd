// The control's install road against the simulated gateway over TLS: a trusted
// hosting page names the network-access component, which the gateway serves
// as a package signed by the test maker; the updater downloads, verifies and
// installs it, the UI page hears the download in 1/100 units, then
// OnInitialized, then CreateObject with every page parameter.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HostingSite.h"
#include "ZRKelphost.h"
#include "base64.h"
#include "component_package.h"
#include "gateway_process.h"
#include "installer_fixture.h"
#include "m_wide.h"
#include "message_pump.h"
#include "page_script.h"
#include "urlzone/security_manager.h"
#include "zrSmartUpdateEx.h"

namespace {

namespace fs = std::filesystem;

using q9test::ComponentPackage;
using q9test::kComponent;
const std::string& kPackagePath = q9test::kComponentPackagePath;

class InstallRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw_ = std::make_unique<q9gw::GatewayProcess>();
    ComponentPackage::Get();
  }
  static void TearDownTestSuite() { gw_.reset(); }
  void SetUp() override {
    gw_->reset();
    env_ = std::make_unique<q9test::PrivateEnvironment>();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    // The user trusts the gateway by its name "localhost".
    q9zone::InternetSecurityManager zones;
    ASSERT_EQ(zones.SetZoneMapping(q9zone::URLZONE_TRUSTED, u"https://localhost", q9zone::SZM_CREATE), S_OK);
    ASSERT_EQ(CreateKelphostControl(nullptr, IID_IZRKelphost, reinterpret_cast<void**>(&itf_)), S_OK);
    control_ = static_cast<CZRKelphost*>(itf_.get());
    script_.Attach(q9test::NewPageScript());
  }
  // The hosting page on the gateway under that host name.
  void Site(const std::u16string& host) {
    base_ = u"https://" + host + u":" + Utf8ToWide(std::to_string(gw_->httpsPort()).c_str());
    CComPtr<IOleClientSite> site;
    ASSERT_EQ(CreateHostingSite((base_ + u"/vdesk/webtop.eui").c_str(), &site), S_OK);
    control_->SetClientSite(site);
  }
  void TearDown() override {
    control_->SetClientSite(nullptr);
    itf_.Release();
    env_.reset();
  }
  void ServePackage() {
    gw_->configure("{\"routes\": {\"GET " + kPackagePath + "\": [{\"body_b64\": \"" +
                   q9test::Base64(q9test::Slurp(ComponentPackage::Get().cab)) + "\"}]}}");
  }
  HRESULT Load() {
    std::vector<std::pair<std::u16string, std::u16string>> params = {
        {u"Session_ID", u"0123456789abcdef0123456789abcdef"},
        {u"zr_SIDHASH", u"hash-1"},
        {u"zr_CLSID_ZRHOST", Utf8ToWide(kComponent.c_str())},
        {u"zr_CODEBASE_ZRHOST", base_ + Utf8ToWide(kPackagePath.c_str()) + u"#version=1,0,0,1"},
        {u"zr_UI_URL", base_ + u"/vdesk/na_ui.html"},
        {u"zr_TRAY_ICON", u"1"}};
    CPropertyBag2Ex* made = nullptr;
    if (FAILED(CreateParameterBag(params, &made))) return E_FAIL;
    CComPtr<IPropertyBag2> bag;
    bag.Attach(made);
    return control_->Load(bag, nullptr);
  }
  // The page completes in the control's window.
  void PageReady() {
    control_->CreateControlWindow();
    control_->SetPageScript(script_);
    control_->OnHostInitialized(CZRKelphost::PageReady, 0);
  }
  std::vector<std::string> Calls() { return q9test::PageCalls(script_); }

  static std::unique_ptr<q9gw::GatewayProcess> gw_;
  std::unique_ptr<q9test::PrivateEnvironment> env_;
  std::u16string base_;
  CComPtr<IZRKelphost> itf_;
  CZRKelphost* control_ = nullptr;
  CComPtr<IDispatch> script_;
};
std::unique_ptr<q9gw::GatewayProcess> InstallRoad::gw_;

TEST_F(InstallRoad, TrustedPageInstallsTheComponentThenHandsThePageItsParameters) {
  Site(u"localhost");
  ServePackage();
  ASSERT_EQ(Load(), S_OK);
  ASSERT_TRUE(control_->Trusted());
  PageReady();
  ASSERT_TRUE(q9test::PumpUntil([&] {
    auto c = Calls();
    return !c.empty() && c.back().rfind("CreateObject(", 0) == 0;
  }, 60000)) << ::testing::PrintToString(Calls());

  // The download in 1/100 units of its length, then the page's initialisation.
  std::vector<std::string> calls = Calls();
  std::size_t i = q9test::ExpectDownloadProgress(calls, ComponentPackage::Get().cab, "i");
  ASSERT_EQ(calls.size(), i + 2) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[i], "OnInitialized()");
  EXPECT_EQ(calls[i + 1], "CreateObject(Session_ID=0123456789abcdef0123456789abcdef;zr_SIDHASH=hash-1;zr_CLSID_ZRHOST=" +
                              kComponent + ";zr_CODEBASE_ZRHOST=" + WideToUtf8(base_.c_str()) + kPackagePath +
                              "#version=1,0,0,1;zr_UI_URL=" + WideToUtf8(base_.c_str()) +
                              "/vdesk/na_ui.html;zr_TRAY_ICON=1;)");
  // The component is installed and registered.
  CString installed;
  USmartUpdateEx::ReadInstalledPath(installed, kComponent.c_str(), CString());
  EXPECT_FALSE(installed.IsEmpty());
  EXPECT_TRUE(fs::exists(installed.GetString())) << installed.GetString();
  EXPECT_TRUE(control_->State() & CZRKelphost::HostInstalled);
}

TEST_F(InstallRoad, UntrustedSecondHostNameInstallsNothing) {
  Site(u"127.0.0.1");
  ServePackage();
  ASSERT_EQ(Load(), S_OK);
  EXPECT_FALSE(control_->Trusted());
  PageReady();
  q9test::PumpFor(500);
  EXPECT_EQ(Calls(), std::vector<std::string>{"DisplayError(Not a trusted site, do nothing)"});
  CString installed;
  USmartUpdateEx::ReadInstalledPath(installed, kComponent.c_str(), CString());
  EXPECT_TRUE(installed.IsEmpty());
}

}  // namespace
