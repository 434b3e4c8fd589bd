// AddToTrustedSites through the runner: the servers of a list go into the
// Trusted sites zone (the machine's map when run as root, the user's
// otherwise), "https://" in front of addresses without a scheme; the walk
// ends at a server without an address; a list that cannot be read gives its
// three lines and still 0.
#include <sys/stat.h>

#include <filesystem>

#include "msi_fixture.h"
#include "probe_run.h"

namespace fs = std::filesystem;
using q9test::ActionTest;
using q9test::DumpKey;
using q9test::RunAction;

namespace {

// The same relative path is dumped under both root keys, so a test can tell which of the two maps
// the action wrote.
const char* kMap = "SOFTWARE\\Halbrook\\RemoteAccess\\Zones\\Map";

// Each item is pasted unescaped as the inner XML of one SITEM. That lets a caller leave out
// ADDRESS altogether, leave it empty or put an entity reference in it.
std::string ServerList(const std::vector<std::string>& items) {
  std::string xml = "<?xml version=\"1.0\"?>\n<PROFILE>\n <VERSION>2</VERSION>\n <SERVERS TRUSTED=\"YES\">\n";
  for (const std::string& item : items) xml += "  <SITEM>" + item + "</SITEM>\n";
  return xml + " </SERVERS>\n</PROFILE>\n";
}

class AddToTrustedSitesTest : public ActionTest {
 protected:
  std::string List(const std::string& name, const std::string& content) {
    std::string path = env_->tmp.path() + "/" + name;
    q9test::WriteFile(path, content);
    return path;
  }
  // The answer keeps the probe's line end: "2\n" is the Trusted sites zone, "3\n" the Internet
  // zone.
  std::string Zone(const std::string& url) { return q9test::RunProbe({"zone", url}); }
};

TEST_F(AddToTrustedSitesTest, HostHostWithPortAndUrlGoToTheMachineMap) {
  // The three items cover a bare host, a host with a port and blanks around it, and a full URL.
  // The blanks must not reach the stored name, and the URL must not get a second scheme.
  const std::string list = List("servers.xml", ServerList({"<ALIAS>one</ALIAS><ADDRESS>gw1.example.test</ADDRESS>",
                                                          "<ADDRESS> gw2.example.test:8443 </ADDRESS>",
                                                          "<ADDRESS>https://gw3.example.test/portal</ADDRESS>"}));
  // Asked before the action runs, so that the "2\n" expected for the same URL further down can
  // only come from what the action wrote.
  EXPECT_EQ(Zone("https://gw2.example.test:8443/"), "3\n");
  q9test::ActionRun run = RunAction(Q9_MSI_INSTALL, "AddToTrustedSites", {"CustomActionData=" + list});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "result 0\n");
  // The dump is compared whole, so one value too many fails as well as one missing. The data, 2,
  // is the number of the zone.
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kMap),
            ": https://gw1.example.test = DWORD 2\n"
            ": https://gw2.example.test:8443 = DWORD 2\n"
            ": https://gw3.example.test/portal = DWORD 2\n");
  EXPECT_EQ(DumpKey(HKEY_CURRENT_USER, kMap), "(missing)\n");
  // gw3 was stored with /portal but is asked for at its root: the path of a stored address does
  // not narrow the match, while a port does.
  for (const char* url : {"https://gw1.example.test/", "https://gw2.example.test:8443/x", "https://gw3.example.test/"})
    EXPECT_EQ(Zone(url), "2\n") << url;
  EXPECT_EQ(Zone("https://gw2.example.test/"), "3\n");  // the pattern's port limits it
  for (const char* url : {"https://gw1.example.test", "https://gw2.example.test:8443", "https://gw3.example.test/portal"})
    EXPECT_TRUE(Logged(std::string(", AddServerListToTrustedSites, Added \"") + url + "\" to Trusted Site List")) << url;

  // Already trusted: nothing is added and nothing is said.
  ::unlink(LogPath().c_str());
  EXPECT_EQ(RunAction(Q9_MSI_INSTALL, "AddToTrustedSites", {"CustomActionData=file://" + list}).output, "result 0\n");
  EXPECT_FALSE(Logged("Trusted Site List")) << Log();
}

TEST_F(AddToTrustedSitesTest, AServerWithoutAnAddressEndsTheWalk) {
  // A missing ADDRESS and an empty one count alike. The map is not cleared between the two passes,
  // so in the second one first.example.test is already trusted.
  for (const std::string& gap : {std::string("<ALIAS>no address</ALIAS>"), std::string("<ADDRESS></ADDRESS>")}) {
    const std::string list = List("gap.xml", ServerList({"<ADDRESS>first.example.test</ADDRESS>", gap,
                                                        "<ADDRESS>third.example.test</ADDRESS>"}));
    EXPECT_EQ(RunAction(Q9_MSI_INSTALL, "AddToTrustedSites", {"CustomActionData=file://localhost" + list}).exitCode, 0);
    // third.example.test stands behind the gap and must be absent, although its own entry is in
    // order.
    EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kMap), ": https://first.example.test = DWORD 2\n") << gap;
    EXPECT_FALSE(Logged("Failed to add"));
  }
}

TEST_F(AddToTrustedSitesTest, AListThatCannotBeReadGivesThreeLinesAndZero) {
  const std::string missing = env_->tmp.path() + "/missing.xml";
  struct Case {
    const char* what;
    std::string location;
  } cases[] = {
      {"missing file", missing},
      {"not well-formed", List("broken.xml", "<PROFILE><SERVERS><SITEM><ADDRESS>gw</ADDRESS></SITEM></PROFILE>")},
      {"document type", List("dtd.xml", "<!DOCTYPE PROFILE [<!ENTITY e \"gw.example.test\">]>\n" +
                                            ServerList({"<ADDRESS>&e;</ADDRESS>"}))},
      {"a folder", env_->tmp.path()},
      {"another server's URL", "http://127.0.0.1:9/servers.xml"},
      {"too long", "/" + std::string(10240, 'x')},
  };
  // The log is removed before each case, so the count of three lines belongs to that case alone.
  for (const Case& c : cases) {
    ::unlink(LogPath().c_str());
    q9test::ActionRun run = RunAction(Q9_MSI_INSTALL, "AddToTrustedSites", {"CustomActionData=" + c.location});
    EXPECT_EQ(run.output, "result 0\n") << c.what;
    // Lines with 0 or 48 in front of ",,,, " are dropped and the rest cut behind ",SETUP, ". If
    // that text starts at p, the next comma followed by a blank is at p + 6, and 2 more skips it.
    std::vector<std::string> lines;
    for (const std::string& line : LogLines("\\"))
      if (line.find(", 0,,,, ") == std::string::npos && line.find(", 48,,,, ") == std::string::npos)
        lines.push_back(line.substr(line.find(", ", line.find(",SETUP, ")) + 2));
    ASSERT_EQ(lines.size(), 3u) << c.what << "\n" << Log();
    // The three lines follow the error outwards: the XML loader, then the walk over the servers,
    // then the action itself, which turns it into result 0.
    EXPECT_NE(lines[0].find("1, \\UXML_MSXML.cpp, "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(", UXML_MSXML::LoadXML, EXCEPTION caught: UXML_MSXML::LoadXML - EXCEPTION"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(", AddServerListToTrustedSites, EXCEPTION caught: AddServerListToTrustedSites - EXCEPTION"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("2, \\install.cpp, "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(", ::AddToTrustedSites, Failed to add servers to trusted site list"), std::string::npos)
        << lines[2];
  }
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kMap), "(missing)\n");
}

TEST_F(AddToTrustedSitesTest, AUsersRunWritesTheUsersMap) {
  // The user's own folders: the runner is that user and keeps to them.
  q9test::OtherUserHome user;
  if (!user.Make(env_->tmp.path())) GTEST_SKIP() << "no user nobody";
  ::chmod(env_->tmp.path().c_str(), 0755);
  // The test's own account creates the list, so the folder gets mode 0755 and the file 0644;
  // otherwise the other user might fail to read it and the run would test the wrong thing.
  const std::string list = List("servers.xml", ServerList({"<ADDRESS>gw.example.test</ADDRESS>"}));
  ::chmod(list.c_str(), 0644);
  q9test::ActionRun run = q9test::RunAsUser(
      user.uid, user.gid, q9test::ActionArgs(Q9_MSI_INSTALL, "AddToTrustedSites", {"CustomActionData=" + list}),
      user.environment);
  EXPECT_EQ(run.output, "result 0\n");
  // This user's registry lies below its own home, so the hive file is read directly; there the
  // DWORD 2 appears as eight hex digits.
  const std::string hive = q9test::Slurp(user.home + "/registry/HKEY_CURRENT_USER.reg");
  EXPECT_NE(hive.find("\"https://gw.example.test\"=dword:00000002"), std::string::npos) << hive;
  // Not even an empty machine hive may appear: a run without root must not try the machine's map
  // first.
  EXPECT_FALSE(fs::exists(user.home + "/registry/HKEY_LOCAL_MACHINE.reg"));
  EXPECT_NE(user.Log().find("Added \"https://gw.example.test\""), std::string::npos);
}

}  // namespace
