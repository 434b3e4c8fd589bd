// The network-access component as a gateway serves it to the control: the
// network-access stand-in in a package signed by the installer tests' maker,
// version 1,0,0,1, made once per test program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  std::string cab;

 private:
  ComponentPackage() {
    namespace fs = std::filesystem;
    auto& pki = InstallerEnv::Get();
    std::string src = tmp.path() + "/src";
    fs::create_directories(src);
    fs::copy_file(Q9_NETACCESS_STANDIN, src + "/libq9nactl.so");
    WriteFile(src + "/nactl.inf",
              "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\nlibq9nactl.so=libq9nactl.so\n"
              "[libq9nactl.so]\nfile-win32-x86=thiscab\nclsid=" + kComponent + "\nFileVersion=1,0,0,1\n");
    std::string plain = tmp.path() + "/plain.cab";
    EXPECT_TRUE(MakeCabinet(plain, src, {"nactl.inf", "libq9nactl.so"}));
    cab = tmp.path() + "/nactl.cab";
    EXPECT_TRUE(SignCabinet(plain, cab, pki.maker, "-n 'Q9 Component'"));
  }
};

}  // namespace q9test
