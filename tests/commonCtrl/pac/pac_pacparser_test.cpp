// The same scripts give the same answers as pacparser (python3-pacparser) for
// the helper functions that do not depend on the time. Only address literals
// and local names are used, so neither side looks up an outside name.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "pac_fixture.h"

namespace {

// Returns every helper's answer joined by commas, then the chosen proxy, so a difference in one
// helper shows even where the proxy comes out the same. The network and resolver helpers run only
// for hosts in dotted form, which keeps names away from the resolver.
const char* const kScript = R"PAC(
function FindProxyForURL(url, host) {
  var r = [];
  r.push(isPlainHostName(host));
  r.push(dnsDomainIs(host, ".example.com"));
  r.push(dnsDomainIs(host, "corp.test"));
  r.push(localHostOrDomainIs(host, "www.example.com"));
  r.push(dnsDomainLevels(host));
  r.push(shExpMatch(url, "*/secret/*"));
  r.push(shExpMatch(host, "*.example.???"));
  r.push(shExpMatch(host, "[a-m]*"));
  r.push(shExpMatch(url, "http://*"));
  if (/^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/.test(host)) {
    r.push(isInNet(host, "10.0.0.0", "255.0.0.0"));
    r.push(isInNet(host, "192.168.1.0", "255.255.255.0"));
    r.push(isInNet(host, "172.16.0.0", "255.240.0.0"));
    r.push(dnsResolve(host));
    r.push(isResolvable(host));
  }
  var proxy;
  if (isPlainHostName(host) || dnsDomainIs(host, ".corp.test") || localHostOrDomainIs(host, "intranet.corp.test"))
    proxy = "DIRECT";
  else if (shExpMatch(url, "https://*.example.com/*"))
    proxy = "PROXY secure.example.net:8443; DIRECT";
  else if (/^[0-9.]+$/.test(host) && isInNet(host, "10.0.0.0", "255.0.0.0"))
    proxy = "DIRECT";
  else if (dnsDomainLevels(host) > 2)
    proxy = "PROXY deep.example.net:3128; PROXY backup.example.net:3128";
  else
    proxy = "PROXY proxy.example.net:8080";
  return r.join(",") + " | " + proxy;
}
)PAC";

const char* const kUrls[][2] = {
    {"http://intranet/", "intranet"},
    {"http://www.example.com/index.html", "www.example.com"},
    {"https://www.example.com/secret/plan.txt", "www.example.com"},
    {"https://login.example.com/a", "login.example.com"},
    {"http://www.example.org/", "www.example.org"},
    {"http://a.b.c.example.com/", "a.b.c.example.com"},
    {"http://x.corp.test/", "x.corp.test"},
    {"http://corp.test/", "corp.test"},
    {"http://intranet.corp.test/", "intranet.corp.test"},
    {"http://www/", "www"},
    {"http://10.1.2.3/", "10.1.2.3"},
    {"http://192.168.1.77:8080/x", "192.168.1.77"},
    {"http://192.168.2.77/", "192.168.2.77"},
    {"http://172.31.255.1/", "172.31.255.1"},
    {"http://172.32.0.1/", "172.32.0.1"},
    {"ftp://files.example.com/pub/", "files.example.com"},
    {"http://nosuch.example.net/secret/", "nosuch.example.net"},
    {"http://Mixed.Example.COM/", "Mixed.Example.COM"},
};

// Returns one answer per line in the order of the URL file, or an empty text if the command cannot
// start. Error output is merged in, so a Python failure appears in the test's message.
std::string RunPacparser(const std::string& scriptPath, const std::string& urlsPath) {
  // The Python code stands inside double quotes for the shell, so it uses none itself. The paths
  // are not quoted and must hold no spaces.
  std::string cmd =
      "/usr/bin/python3 -c \"import sys, pacparser\n"
      "pacparser.init()\n"
      "pacparser.parse_pac_file(sys.argv[1])\n"
      "for line in open(sys.argv[2]):\n"
      "    url, host = line.split()\n"
      "    print(pacparser.find_proxy(url, host))\n"
      "pacparser.cleanup()\" " +
      scriptPath + " " + urlsPath + " 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Waits for Python to end, so the caller can delete the input files afterwards.
  pclose(f);
  return out;
}

TEST(PacAgainstPacparser, SameAnswersForTimeIndependentFunctions) {
  // A writable array, because mkdtemp puts the real name over the X characters.
  char dir[] = "/tmp/q9pacXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string scriptPath = std::string(dir) + "/proxy.pac", urlsPath = std::string(dir) + "/urls.txt";
  // The temporary stream closes at the end of the statement, so the script is on disk before
  // Python reads it.
  std::ofstream(scriptPath) << kScript;
  {
    // The inner block closes this file for the same reason.
    std::ofstream urls(urlsPath);
    for (const auto& u : kUrls) urls << u[0] << " " << u[1] << "\n";
  }
  std::string theirs = RunPacparser(scriptPath, urlsPath);
  std::remove(scriptPath.c_str());
  std::remove(urlsPath.c_str());
  // Works only on an empty directory, so both files go first.
  rmdir(dir);

  std::istringstream lines(theirs);
  ParserPtr p = LoadPac(kScript);  // the system's resolver: only address literals reach it
  ASSERT_TRUE(p);
  std::size_t compared = 0;
  for (const auto& u : kUrls) {
    std::string expected;
    // Stops at the first missing line, since later answers would have nothing to compare with.
    ASSERT_TRUE(std::getline(lines, expected)) << "pacparser output:\n" << theirs;
    // A failed call gives an empty optional, which equals no text and so counts as a difference.
    EXPECT_EQ(FindProxy(*p, u[0], u[1]), expected) << u[0];
    ++compared;
  }
  EXPECT_EQ(compared, std::size(kUrls));
}

}  // namespace
