// The q9probe commands over digests, Base64, protection, addresses, URLs and XML.
#include <cstdio>
#include <string>
#include <vector>

#include "private_folder_fixture.h"
#include "m_digest.h"
#include "probe_run.h"

namespace {

std::string Probe(const std::vector<std::string>& args, int* rc = nullptr) { return q9test::RunProbe(args, rc); }

}  // namespace

class ProbeTest : public PrivateFolderTest {};

TEST_F(ProbeTest, Commands) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    int rc;
  } cases[] = {
      {{"md5", "abc"}, "900150983cd24fb0d6963f7d28e17f72\n", 0},
      {{"b64", "enc", "foobar"}, "Zm9vYmFy\n", 0},
      {{"b64", "dec", "Zm9vYg=="}, "foob\n", 0},
      {{"hosttype", "10.1.2.300"}, "1\n", 0},
      {{"hosttype", "[::1]"}, "3\n", 0},
      {{"hosttype", "-host"}, "0\n", 0},
      {{"uri", "https://GW1/a/../b?q=%41"}, "scheme: 2\nhost: gw1\nport: 443\npath: /b?q=A\n", 0},
      {{"uri", "http://h/a%0d%0a"}, "failed 12005 the URL cannot be split\n", 1},
      {{"hmac", "x"}, "failed 2 no usable AgentSignatureKey under HKLM\\SOFTWARE\\Halbrook\\RemoteAccess\n", 1},
      {{"b64", "x", "y"}, "failed 87 usage: b64 enc|dec TEXT\n", 1},
  };
  for (const auto& c : cases) {
    int rc = -1;
    EXPECT_EQ(Probe(c.args, &rc), c.out) << c.args[0];
    EXPECT_EQ(rc, c.rc) << c.args[0];
  }
  int rc = -1;
  std::string protectedText = Probe({"protect", "sixteen chars!!!"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(protectedText.size(), 45u);  // 44 Base64 characters and the line break
}

TEST_F(ProbeTest, HmacUsesTheSetting) {
  SetMachineValue(kAgentKeyPath, kAgentSignatureKeyValue, REG_BINARY, "Jefe", 4);
  EXPECT_EQ(Probe({"hmac", "what do ya want for nothing?"}), "dQx4PmqwtQPqqG4xCl23OA==\n");
}

TEST_F(ProbeTest, XmlGetAndSet) {
  WriteFile("p.xml", "<PROFILE><SERVERS><SITEM><NAME>gw1</NAME></SITEM></SERVERS></PROFILE>");
  const std::string file = PathOf("p.xml");
  EXPECT_EQ(Probe({"xml", "get", file, "PROFILE\\SERVERS\\SITEM\\NAME"}), "gw1\n");
  int rc = -1;
  EXPECT_EQ(Probe({"xml", "set", file, "PROFILE\\SERVERS\\SITEM[1]\\NAME", "gw2 & co"}, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Probe({"xml", "get", file, "PROFILE\\SERVERS\\SITEM[1]\\NAME"}), "gw2 & co\n");
  EXPECT_EQ(std::system(("xmllint --noout " + file).c_str()), 0);
  EXPECT_EQ(Probe({"xml", "get", file, "PROFILE\\MISSING"}, &rc), "failed 1168 no value at PROFILE\\MISSING\n");
  EXPECT_EQ(rc, 1);
}
