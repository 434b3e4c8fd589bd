// A Debian package of the actions, installed and removed by dpkg into a
// private root (its maintainer scripts run as written, without a chroot):
// postinst configure installs the control, trusts the servers and sets the
// file times; prerm remove closes and ends the suite's programs and removes
// the control. The log names the three modules and its head no browser.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "m_io.h"
#include "msi_fixture.h"
#include "wait_until.h"

namespace fs = std::filesystem;
using q9test::ActionTest;
using q9test::DumpKey;

namespace {

class DpkgPackageTest : public ActionTest {
 protected:
  // The package: the runner, the three libraries, the programs, a signed
  // control package and a server list under /opt/q9, and the two scripts.
  std::string Build() {
    const std::string tree = env_->tmp.path() + "/tree", dir = tree + "/opt/q9";
    fs::create_directories(tree + "/DEBIAN");
    fs::create_directories(dir + "/packages");
    q9test::WriteFile(tree + "/DEBIAN/control",
                      "Package: q9-actions-test\nVersion: 1.0\nArchitecture: all\n"
                      "Maintainer: Q9 Tests <tests@example.invalid>\nDescription: the installer actions under dpkg\n");
    for (const char* script : {"postinst", "prerm"})
      fs::copy_file(std::string(Q9_PACKAGE_SCRIPTS) + "/" + script, tree + "/DEBIAN/" + script);
    const std::pair<const char*, const char*> files[] = {
        {Q9_MSIRUN, "q9msirun"},           {Q9_MSI_INSTALL, "libinstall.so"},  {Q9_MSI_REMOVE, "libremove.so"},
        {Q9_MSI_OCCACHE, "libOCCACHE.so"}, {Q9_CLOSE_HELPER, "q9qnclientW"},  {Q9_CLOSE_HELPER, "q9closehelper"},
        {Q9_CLOSE_HELPER, "q9stubborn"}};
    for (const auto& [from, to] : files) fs::copy_file(from, dir + "/" + to);
    fs::copy_file(q9test::SignedControlPackage(env_->tmp.path() + "/cab"), dir + "/packages/ctl.cab");
    q9test::WriteFile(dir + "/servers.xml", "<PROFILE><SERVERS><SITEM><ADDRESS>gw.example.test</ADDRESS></SITEM>"
                                            "</SERVERS></PROFILE>\n");
    const std::string deb = env_->tmp.path() + "/q9-actions-test.deb";
    EXPECT_EQ(q9test::RunProgram({"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "--build", tree, deb}).exitCode, 0);
    // The root dpkg installs into, with an empty database.
    root_ = env_->tmp.path() + "/root";
    fs::create_directories(root_ + "/var/lib/dpkg/info");
    fs::create_directories(root_ + "/var/lib/dpkg/updates");
    q9test::WriteFile(root_ + "/var/lib/dpkg/status", "");
    return deb;
  }
  q9test::ActionRun Dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/dpkg", "--root=" + root_, "--force-script-chrootless",
                                  "--log=" + env_->tmp.path() + "/dpkg.log"};
    argv.insert(argv.end(), args.begin(), args.end());
    return q9test::RunProgram(argv);
  }
  std::string Installed(const std::string& name) const { return root_ + "/opt/q9/" + name; }
  std::string Ready(const std::string& name) const { return env_->tmp.path() + "/" + name + ".ready"; }

  std::string root_;
};

TEST_F(DpkgPackageTest, PostinstConfigureAndPrermRemoveRunTheActions) {
  // With the browser's version recorded, only the actions' log head leaves it out.
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", REG_SZ, "11.0.1", 7),
            ERROR_SUCCESS);
  const std::string deb = Build();
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  q9test::ActionRun install = Dpkg({"--install", deb});
  ASSERT_EQ(install.exitCode, 0) << install.output;
  EXPECT_NE(install.output.find("Setting up q9-actions-test (1.0) ..."), std::string::npos) << install.output;
  EXPECT_EQ(install.output.find("result 1603"), std::string::npos) << install.output;

  // The control's unit records, the trusted server, the creation and last-write times.
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)),
            q9test::ControlUnitRecords(Installed("packages/ctl.cab"), env_->machineDpf));
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Zones\\Map"),
            ": https://gw.example.test = DWORD 2\n");
  struct stat list {}, cab {};
  ASSERT_EQ(::stat(Installed("servers.xml").c_str(), &list), 0);
  unsigned char raw[8];
  ASSERT_EQ(::getxattr(Installed("servers.xml").c_str(), "user.q9.crtime", raw, sizeof raw), 8);
  unsigned long long created = 0;
  for (int i = 7; i >= 0; --i) created = (created << 8) | raw[i];
  FILETIME written = ToFileTime(list.st_mtim);
  EXPECT_EQ(created, ((static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime) -
                         100000000ULL);
  ASSERT_EQ(::stat(Installed("packages/ctl.cab").c_str(), &cab), 0);
  EXPECT_GE(cab.st_mtim.tv_sec, before.tv_sec);

  // The suite's programs run from their installed place.
  q9test::Child client, helper, stubborn;
  ASSERT_TRUE(client.Start(Installed("q9qnclientW"), "window", Ready("client")));
  ASSERT_TRUE(helper.Start(Installed("q9closehelper"), "obey", Ready("helper")));
  ASSERT_TRUE(stubborn.Start(Installed("q9stubborn"), "ignore", Ready("stubborn")));

  q9test::ActionRun remove = Dpkg({"--remove", "q9-actions-test"});
  ASSERT_EQ(remove.exitCode, 0) << remove.output;
  EXPECT_EQ(remove.output.find("result 1603"), std::string::npos) << remove.output;
  ASSERT_TRUE(client.Ended(std::chrono::seconds(2)));
  EXPECT_TRUE(WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == 0);
  EXPECT_EQ(q9test::Slurp(Ready("client") + ".exit"), "exit request\n");
  ASSERT_TRUE(helper.Ended(std::chrono::seconds(2)));
  EXPECT_TRUE(WIFSIGNALED(helper.status()) && WTERMSIG(helper.status()) == SIGTERM);
  ASSERT_TRUE(stubborn.Ended(std::chrono::seconds(2)));
  EXPECT_TRUE(WIFSIGNALED(stubborn.status()) && WTERMSIG(stubborn.status()) == SIGKILL);
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)), "(missing)\n");
  EXPECT_EQ(q9test::Listing(env_->machineDpf), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Installed("q9msirun")));

  const std::string log = Log();
  for (const char* module : {",SETUP, ", ",SETUP:CloseApp:, ", ",SETUP:TerminateApp:, "})
    EXPECT_NE(log.find(module), std::string::npos) << module;
  const std::string head = log.substr(0, log.find(",SETUP"));
  EXPECT_NE(head.find("OS Name: "), std::string::npos) << head;
  EXPECT_EQ(log.find("InternetExplorer"), std::string::npos);
  EXPECT_TRUE(Logged(", ::RemoveControl, RemoveControlByName " + std::string(kTestControl) + " (result: 0x0"));
}

}  // namespace
