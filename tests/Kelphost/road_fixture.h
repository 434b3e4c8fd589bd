// What the launch-road tests share: a private temporary folder and settings,
// the simulated gateway (its CA trusted), launch texts for it, and the
// gateway put in the Trusted Sites zone so that no alert is needed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "NAContainer.h"
#include "gateway_process.h"
#include "m_registry.h"
#include "temp_dir.h"
#include "urlzone/security_manager.h"

namespace q9roadtest {

inline const std::string kSid = "0123456789abcdefABCDEF0123456789";
inline const std::string kPlaceholder = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";

class RoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gw_ = std::make_unique<q9gw::GatewayProcess>(); }
  static void TearDownTestSuite() { gw_.reset(); }
  void SetUp() override {
    gw_->reset();
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    // The folder for downloaded controls and the installer service's pipe
    // folder: a host would otherwise use the machine's own.
    const std::string dpf = dir_.path() + "/machine/Downloaded Program Files", pipes = dir_.path() + "/pipes";
    std::filesystem::create_directories(dpf);
    std::filesystem::create_directories(pipes);
    const std::string settings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, settings.c_str(), "ActiveXCache", REG_SZ, dpf.c_str(),
                    static_cast<DWORD>(dpf.size() + 1));
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, (settings + "\\ActiveX Cache").c_str(), "0", REG_SZ, dpf.c_str(),
                    static_cast<DWORD>(dpf.size() + 1));
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", pipes.c_str());
  }
  // The gateway "localhost" in the user's Trusted Sites zone.
  static void TrustTheGateway() {
    q9zone::InternetSecurityManager m;
    ASSERT_EQ(m.SetZoneMapping(q9zone::URLZONE_TRUSTED, u"https://localhost", q9zone::SZM_CREATE), S_OK);
  }
  // A launch text for the simulated gateway with these items added.
  static std::string Launch(const std::string& sid, const std::string& more = "") {
    return "q9-vpn://localhost/?server=localhost&port=" + std::to_string(gw_->httpsPort()) +
           "&protocol=https&sid=" + sid + "&resourcename=Corporate%20network&resourcetype=network_access" + more;
  }

  // The road of a second instance with the text on its input: its result code.
  static int Run(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    int code = q9::NAContainer::wWinMain(CStringW(), fds[0]);
    ::close(fds[0]);
    // A road that failed says why in the host's own log.
    if (code != 0) {
      std::ifstream log(std::string(std::getenv("TMPDIR")) + "/" + q9::NAContainer::kLogFileName);
      const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
      std::cerr << "the host's log:\n" << text << "\n";
    }
    return code;
  }

  q9test::TempDir dir_;
  static std::unique_ptr<q9gw::GatewayProcess> gw_;
};

inline std::unique_ptr<q9gw::GatewayProcess> RoadTest::gw_;

}  // namespace q9roadtest
