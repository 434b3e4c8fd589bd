// The network-access component as the simulated gateway serves it to the
// control: the network-access stand-in, version 1,0,0,1, in a package signed
// by the installer tests' maker; and the same package with a setup step whose
// exit asks for a restart, which the install reports as 3010.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer_fixture.h"

namespace q9test {

inline const std::string kComponent = "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}";
inline const std::string kComponentPackagePath = "/public/download/nactl.cab";

struct ComponentPackage {
  static ComponentPackage& Get() {
    static ComponentPackage p;
    return p;
  }
  TempDir tmp;
  std::string cab, rebootCab;

 private:
  ComponentPackage() {
    cab = Make("nactl", "");
    rebootCab = Make("nactl-reboot", "[Setup Hooks]\nsetup=setup\n[setup]\nrun=/bin/sh %EXTRACT_DIR%/zrsetvpn.exe\n");
  }
  std::string Make(const std::string& name, const std::string& hooks) {
    namespace fs = std::filesystem;
    auto& pki = InstallerEnv::Get();
    std::string src = tmp.path() + "/" + name;
    fs::create_directories(src);
    fs::copy_file(Q9_NETACCESS_STANDIN, src + "/libq9nactl.so");
    std::vector<std::string> files = {"nactl.inf", "libq9nactl.so"};
    if (!hooks.empty()) {
      WriteFile(src + "/zrsetvpn.exe", "exit 1\n");  // the setup program's "restart needed"
      files.push_back("zrsetvpn.exe");
    }
    WriteFile(src + "/nactl.inf", "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                                  "libq9nactl.so=libq9nactl.so\n[libq9nactl.so]\nfile-win32-x86=thiscab\nclsid=" +
                                      kComponent + "\nFileVersion=1,0,0,1\n" + hooks);
    std::string plain = tmp.path() + "/" + name + "-plain.cab";
    EXPECT_TRUE(MakeCabinet(plain, src, files));
    std::string signedCab = tmp.path() + "/" + name + ".cab";
    EXPECT_TRUE(SignCabinet(plain, signedCab, pki.maker, "-n 'Q9 Component'"));
    return signedCab;
  }
};

// What a UI page heard of the download of the package at 'cab': the bar
// created with the package's length in 1/100 units, deltas that add up to it
// (each step rounded down), the bar destroyed; 'number' ends a number as the
// page's record writes it. Answers the position after the bar's destruction.
inline std::size_t ExpectDownloadProgress(const std::vector<std::string>& calls, const std::string& cab,
                                          const std::string& number) {
  const long hundredths = static_cast<long>(std::filesystem::file_size(cab)) / 100;
  const std::string delta = "SetDeltaProgressBar(HOST_DOWNLOAD,";
  EXPECT_FALSE(calls.empty());
  if (calls.empty()) return 0;
  EXPECT_EQ(calls.front(), "CreateProgressBar(HOST_DOWNLOAD," + std::to_string(hundredths) + number + ")");
  long sum = 0;
  std::size_t i = 1;
  for (; i < calls.size() && calls[i].rfind(delta, 0) == 0; ++i) sum += std::stol(calls[i].substr(delta.size()));
  EXPECT_GT(i, 1u);
  EXPECT_LE(sum, hundredths);
  EXPECT_GE(sum, hundredths - static_cast<long>(i));
  EXPECT_TRUE(i < calls.size() && calls[i] == "DestroyProgressBar(HOST_DOWNLOAD)") << ::testing::PrintToString(calls);
  return i + 1;
}

}  // namespace q9test
