// `q9probe fltdrv` against the driver's device stand-in in a network namespace
// of the test's own, the stand-in applying the rules as nftables DNAT: the
// rule reaches the driver laid out as the driver reads it, UDP traffic for
// the server goes to the relay, the traffic of the rule's own process does not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "FltDriver.h"
#include "device/device.h"
#include "netns.h"
#include "probe_run.h"
#include "registry/registry.h"
#include "temp_dir.h"
#include "win/event.h"

namespace {

int UdpSocket(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(const char* address, int port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
}

// Waits for a datagram with that payload on the socket (others are dropped).
bool Receives(int fd, const std::string& payload, int timeoutMs) {
  return q9test::WaitUntil([&] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == payload) return true;
    }
    return false;
  }, timeoutMs);
}

std::string Hex(const void* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

int Scenario() {
  q9test::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  if (q9test::RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return 1;
  const std::string socket = dir / "fltdrv.sock", journal = dir / "fltdrv.log";
  const char* source = std::getenv("Q9_SOURCE_DIR");
  q9test::Program driver({"python3", std::string(source ? source : ".") + "/tests/standins/fltdrv/fltdrv_standin.py",
                          "--socket", socket, "--log", journal, "--nft", "--lifetime", "60"});
  if (!q9test::WaitUntil([&] { return driver.Output().find("\"ready\"") != std::string::npos; }, 10000)) return 2;
  const bool spare = driver.Output().find("\"spare\": true") != std::string::npos;
  if (RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Devices", "Q9TdiFltDrv", REG_SZ,
                      socket.c_str(), static_cast<DWORD>(socket.size() + 1)) != ERROR_SUCCESS)
    return 3;
  int server = UdpSocket("127.0.0.2", 53), relay = UdpSocket("127.77.77.1", 7777), other = UdpSocket("127.0.0.3", 53);
  if (server < 0 || relay < 0 || other < 0) return 4;

  // A redirection rule added through the probe: the bytes the driver gets.
  std::string out;
  if (q9test::RunProgram({q9test::ToolPath("q9probe"), "fltdrv", "add", "127.0.0.2:53", "127.77.77.1:7777", "udp"},
                         &out) != 0)
    return 5;
  const std::string zeros(24, '0');
  const std::string layout = "0200110000357f000002" + zeros + "1e617f4d4d01" + zeros;
  std::size_t at = out.find("rule ");
  if (at == std::string::npos || out.compare(at + 5, layout.size(), layout) != 0 ||
      out.find("result 0\n") == std::string::npos) {
    std::fprintf(stderr, "%s", out.c_str());
    return 6;
  }
  std::string rule = out.substr(at + 5, 88);
  if (q9test::ReadText(journal).find("call 1 97010000 " + rule) == std::string::npos) return 7;
  // The probe has ended: this process's traffic is diverted.
  Send("127.0.0.2", 53, "diverted");
  if (!Receives(relay, "diverted", 3000)) return 8;
  // Another process's rule record is not this one: nothing removed.
  if (q9test::RunProgram({q9test::ToolPath("q9probe"), "fltdrv", "remove", "127.0.0.2:53", "127.77.77.1:7777", "udp"},
                         &out) != 0 ||
      out.find("result 1168\n") == std::string::npos)
    return 9;

  // A rule of this process: its own traffic goes to the server, another's to the relay.
  // (A socket a time: the kernel keeps a flow's first translation, so only new flows turn.)
  q9test::Program sender({"python3", "-c",
                          "import socket, time\n"
                          "while True:\n"
                          "  with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:\n"
                          "    s.sendto(b'other', ('127.0.0.3', 53))\n"
                          "  time.sleep(0.05)\n"});
  if (!Receives(other, "other", 5000)) return 10;
  HANDLE device = CreateFileA(kFltDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 11;
  FLT_MAPPING_RULE own{};
  own.protocol = 17;
  own.processId = static_cast<std::uint32_t>(::getpid());
  sockaddr_in s{}, r{};
  s.sin_family = r.sin_family = AF_INET;
  s.sin_port = htons(53);
  r.sin_port = htons(7777);
  inet_pton(AF_INET, "127.0.0.3", &s.sin_addr);
  inet_pton(AF_INET, "127.77.77.1", &r.sin_addr);
  BuildMappingRule(&own, reinterpret_cast<sockaddr*>(&s), reinterpret_cast<sockaddr*>(&r));
  DWORD returned = 0;
  if (!DeviceIoControl(device, FLT_ADD_MAPPING_RULE, &own, sizeof own, nullptr, 0, &returned, nullptr)) return 12;
  if (!Receives(relay, "other", 3000)) return 13;
  if (spare) {
    Send("127.0.0.3", 53, "own");
    if (!Receives(other, "own", 3000)) return 14;
  }
  // Taken back: the other process reaches its server again.
  if (!DeviceIoControl(device, FLT_REMOVE_MAPPING_RULE, &own, sizeof own, nullptr, 0, &returned, nullptr)) return 15;
  if (!Receives(other, "other", 3000)) return 16;
  CloseHandle(device);
  sender.Stop();
  driver.Stop();
  if (q9test::ReadText(journal).find("call 2 97010004 " + Hex(&own, sizeof own)) == std::string::npos &&
      q9test::ReadText(journal).find(" 97010004 " + Hex(&own, sizeof own)) == std::string::npos)
    return 17;
  return 0;
}

TEST(FltDrvProbe, RuleReachesTheDriverAndDivertsOthersTraffic) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  if (q9test::RunProgram({"nft", "--version"}) != 0) GTEST_SKIP() << "needs nftables";
  EXPECT_EQ(q9test::InNetworkNamespace(Scenario, false, 60), 0);
}

}  // namespace
