// Launch-road tests whose installs go to a private environment of their own
// (registry, temporary, runtime and data folders) beside the road's, with a
// display and the simulated gateway's certificate trusted.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "installer_fixture.h"
#include "road_fixture.h"
#include "webview/webview.h"

namespace q9roadtest {

class InstallRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    savedTmp_ = tmp ? tmp : "";
    RoadTest::SetUp();
    ASSERT_TRUE(q9web::DisplayAvailable());
    env_ = std::make_unique<q9test::PrivateEnvironment>();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
  }
  void TearDown() override {
    env_.reset();
    // The next test's folders go where this one's did not: its own are gone.
    if (savedTmp_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", savedTmp_.c_str(), 1);
  }

  std::unique_ptr<q9test::PrivateEnvironment> env_;
  std::string savedTmp_;
};

}  // namespace q9roadtest
