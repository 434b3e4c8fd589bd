// A test suite that shares one simulated gateway among its tests, trusted
// through SSL_CERT_FILE while the suite runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "gateway_process.h"

namespace q9gw {

class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw_ = std::make_unique<GatewayProcess>();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    gw_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  static inline std::unique_ptr<GatewayProcess> gw_;
};

}  // namespace q9gw
