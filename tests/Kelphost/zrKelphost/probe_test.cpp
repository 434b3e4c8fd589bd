// q9probe kelphost load: the control's answer to a page's parameters.
#include <gtest/gtest.h>

#include <string>

#include "probe_run.h"
#include "temp_dir.h"

namespace {

const std::string kClass = "zr_CLSID_ZRHOST={4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}";

TEST(KelphostProbe, LoadPrintsTheStateWordAndTheRefusalsLogLine) {
  q9test::TempDir dir;
  std::string env = "TMPDIR=" + dir.path() + " Q9_REGISTRY_ROOT=" + dir.path();
  // Starting at -1 keeps a run that never sets the code from passing as a success.
  int rc = -1;
  // The UI address differs from the page's only in case and in spelling out port 443, the https
  // default, so it counts as the same server and the load succeeds.
  std::string out = q9test::RunProbe({"kelphost", "load", "--page", "https://gw.test/vdesk/webtop.eui",
                                      "Session_ID=s1", "zr_SIDHASH=h1", kClass, "zr_UI_URL=https://GW.test:443/ui.html"},
                                     &rc, env);
  EXPECT_EQ(rc, 0) << out;
  // The trust decision's own lines, then the answer.
  EXPECT_NE(out.find("log q9::security::ServerWhiteList::isServerOnWhiteList, gw.test\n"), std::string::npos) << out;
  const std::string answer = "trusted 0\nstate 0x020\npending 1\n";
  // Without this check a shorter output would make the unsigned subtraction below wrap round, and
  // substr would throw.
  ASSERT_GE(out.size(), answer.size());
  EXPECT_EQ(out.substr(out.size() - answer.size()), answer);

  // Port 444 against the page's implied 443 is another server, so the parameters are refused and
  // nothing stays pending.
  out = q9test::RunProbe({"kelphost", "load", "--page", "https://gw.test/vdesk/webtop.eui", "Session_ID=s1",
                          "zr_SIDHASH=h1", kClass, "zr_UI_URL=https://gw.test:444/ui.html"},
                         &rc, env);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("log CZRKelphost::LoadProperties, zr_UI_URL should point to the same server (ui_url), "
                     "https://gw.test:444/ui.html\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("log CZRKelphost::Load, Failed to load parameters\n"), std::string::npos) << out;
  EXPECT_NE(out.find("state 0x040\npending 0\nfailed 64 Failed to load parameters\n"), std::string::npos) << out;

  // An argument without "=" ends the run early: the whole output is this one line, with no trust
  // or state lines before it.
  out = q9test::RunProbe({"kelphost", "load", "novalue"}, &rc, env);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "failed 87 NAME=VALUE expected: novalue\n");
}

}  // namespace
