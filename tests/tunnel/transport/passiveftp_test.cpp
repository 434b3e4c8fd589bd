/*
 * Tests UPassiveFTPChannel, which replaces the server address in FTP passive-mode answers (227 and
 * 229) so that the client's data connection goes to the near end of a tunnel. The tests go from
 * the inside out: a subclass with a scripted tunnel answer checks the text rewriting alone, a test
 * transport checks how a written command marks the next read, a scripted line server checks how
 * failed tunnel requests are handled, and Python peers run the path over sockets. The properties
 * must be set before an answer is rewritten, because they name the tunnel server and the remote
 * and local hosts.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "loopback.h"
#include "peer_process.h"
#include "test_channel.h"
#include "u_passiveftpchannel.h"
#include "u_socket.h"
#include "u_socketchannel.h"
#include "../../support/temp_dir.h"

namespace {


// The rewriting with the tunnel server's answer scripted: records what was asked.
class ScriptedTunnelFTP : public UPassiveFTPChannel {
 public:
  // The host values are needed even when rewrite227 and rewrite229 are called directly:
  // ftp.internal is the host asked for when an answer carries no usable address of its own. With a
  // null transport setProperties answers -1 but still takes the values, so its result is not
  // checked here.
  explicit ScriptedTunnelFTP(IUChannel* transport = nullptr) : UPassiveFTPChannel(transport) {
    UPropertyList list;
    list.setValue("RemoteHost", "ftp.internal");
    list.setValue("LocalHost", "127.0.0.1");
    setProperties(list);
  }
  // False plays a tunnel server that refuses; localHost and localPort are then not handed out.
  bool ok = true;
  std::string localHost = "127.0.0.1";
  std::uint16_t localPort = 3021;
  std::vector<std::string> asked;  // "host:port offered"

 protected:
  // Stands in for the request to the tunnel server. The question is recorded before ok is looked
  // at, so a refused tunnel still shows up in asked, and lh and lp stay untouched on refusal.
  bool _openNewTunnel(const CString& host, std::uint16_t port, std::uint16_t offered, CString& lh,
                      std::uint16_t& lp) override {
    asked.push_back(std::string(host.GetString()) + ":" + std::to_string(port) + " " + std::to_string(offered));
    if (!ok) return false;
    lh = localHost.c_str();
    lp = localPort;
    return true;
  }
};

// One row of the rewriting table: the answer as the FTP server sent it, what the tunnel server
// says, and the text the client must see.
struct RewriteCase {
  const char* name;
  // Chooses rewrite229 when true, rewrite227 when false.
  bool epsv;
  std::string answer;
  int room;  // buffer size beyond the answer
  bool tunnelOk;
  std::string localHost;
  std::uint16_t localPort;
  // Equal to answer in the rows where the rewriting has to leave the text alone.
  std::string expected;
  const char* asked;   // null: the tunnel server is not asked
  const char* logged;  // null: not checked
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of the
// bytes of the struct.
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class PassiveRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(PassiveRewrite, Answer) {
  const RewriteCase& c = GetParam();
  CaptureLog log;
  ScriptedTunnelFTP ftp;
  ftp.ok = c.tunnelOk;
  ftp.localHost = c.localHost;
  ftp.localPort = c.localPort;
  // There is no terminating zero after the answer, so the rewriting has to go by count. The '#'
  // filler makes stray bytes visible if the returned length is too large.
  std::vector<char> buffer(c.answer.size() + static_cast<std::size_t>(c.room), '#');
  std::copy(c.answer.begin(), c.answer.end(), buffer.begin());
  int size = static_cast<int>(buffer.size());
  int count = static_cast<int>(c.answer.size());
  // The result is the length of the text now in the buffer, and just that many bytes are compared
  // below. It may exceed count when the new address or port is longer.
  int n = c.epsv ? ftp.rewrite229(buffer.data(), count, size) : ftp.rewrite227(buffer.data(), count, size);
  EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(n)), c.expected);
  if (c.asked) {
    // Comparing the whole vector also fails when the tunnel server is asked twice for one answer.
    EXPECT_EQ(ftp.asked, std::vector<std::string>{c.asked});
  } else {
    EXPECT_TRUE(ftp.asked.empty());
  }
  if (c.logged) {
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  }
}

const std::string k227 = "227 Entering Passive Mode (10,1,2,3,19,137).\r\n";
// This form names a port and no address, so the host asked for comes from the RemoteHost property.
const std::string k229 = "229 Entering Extended Passive Mode (|||6446|)\r\n";

// Ports are written back as two bytes: 3021 = 11 * 256 + 205. In PasvPortBytesModulo256, 300
// becomes 44, and 44 * 256 + 1 = 11265. "127,100,100,100,255,255" is 23 characters against 15 in
// k227, so 8 spare bytes fit and 7 do not. For 227 that check follows the tunnel request, so the
// server has been asked; for 229 it comes first, and EpsvNoRoom fails with 3 spare bytes although
// 7000 is no longer than 6446.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassiveRewrite,
    ::testing::Values(
        RewriteCase{"Pasv", false, k227, 32, true, "127.0.0.1", 3021,
                    "227 Entering Passive Mode (127,0,0,1,11,205).\r\n", "10.1.2.3:5001 5001", nullptr},
        RewriteCase{"PasvRemoteHostPlaceholder", false, "227 Entering Passive Mode (127,555,555,555,4,1)\r\n", 32, true,
                    "127.0.0.1", 1025, "227 Entering Passive Mode (127,0,0,1,4,1)\r\n", "ftp.internal:1025 1025",
                    nullptr},
        RewriteCase{"PasvPortBytesModulo256", false, "227 ok 10,1,2,3,300,1)\r\n", 32, true, "10.9.8.7", 80,
                    "227 ok 10,9,8,7,0,80)\r\n", "10.1.2.3:11265 11265", nullptr},
        RewriteCase{"PasvOtherCode", false, "226 Entering Passive Mode (10,1,2,3,19,137).\r\n", 32, true, "127.0.0.1",
                    3021, "226 Entering Passive Mode (10,1,2,3,19,137).\r\n", nullptr, nullptr},
        RewriteCase{"PasvTooShort", false, "227 (1,2,3,4)\r\n", 32, true, "127.0.0.1", 3021, "227 (1,2,3,4)\r\n",
                    nullptr, nullptr},
        RewriteCase{"PasvNothingAfterPort", false, "227 Entering Passive (10,1,2,3,19,137", 32, true, "127.0.0.1",
                    3021, "227 Entering Passive (10,1,2,3,19,137", nullptr, nullptr},
        RewriteCase{"PasvTunnelRefused", false, k227, 32, false, "", 0, k227, "10.1.2.3:5001 5001", nullptr},
        RewriteCase{"PasvTunnelHostNotIPv4", false, k227, 32, true, "tunnel.local", 3021, k227, "10.1.2.3:5001 5001",
                    "not an IPv4 address"},
        RewriteCase{"PasvNoRoomForTheNewText", false, k227, 7, true, "127.100.100.100", 65535, k227,
                    "10.1.2.3:5001 5001", "no room to rewrite"},
        RewriteCase{"PasvJustFits", false, k227, 8, true, "127.100.100.100", 65535,
                    "227 Entering Passive Mode (127,100,100,100,255,255).\r\n", "10.1.2.3:5001 5001", nullptr},
        RewriteCase{"EpsvSamePort", true, k229, 32, true, "127.0.0.1", 6446, k229, "ftp.internal:6446 6446",
                    "Entering extended passive mode EPSV [ftp.internal]:6446 -> [127.0.0.1]:6446"},
        RewriteCase{"EpsvLongerPort", true, k229, 32, true, "127.0.0.1", 50000,
                    "229 Entering Extended Passive Mode (|||50000|)\r\n", "ftp.internal:6446 6446", nullptr},
        RewriteCase{"EpsvOtherDelimiter", true, "229 Entering Extended Passive Mode (!!!6446!)\r\n", 32, true,
                    "127.0.0.1", 7000, "229 Entering Extended Passive Mode (!!!7000!)\r\n", "ftp.internal:6446 6446",
                    nullptr},
        RewriteCase{"EpsvOneDigitPort", true, "229 Entering Extended Passive Mode (|||5|)\r\n", 32, true, "127.0.0.1",
                    7000, "229 Entering Extended Passive Mode (|||5|)\r\n", nullptr, "cannot parse port information"},
        RewriteCase{"EpsvMixedDelimiters", true, "229 Entering Extended Passive Mode (||!6446|)\r\n", 32, true,
                    "127.0.0.1", 7000, "229 Entering Extended Passive Mode (||!6446|)\r\n", nullptr,
                    "cannot parse port information"},
        RewriteCase{"EpsvPortOver65535", true, "229 Entering Extended Passive Mode (|||70000|)\r\n", 32, true,
                    "127.0.0.1", 7000, "229 Entering Extended Passive Mode (|||70000|)\r\n", nullptr,
                    "cannot parse port information"},
        RewriteCase{"EpsvOtherCode", true, "200 Entering Extended Passive Mode (|||6446|)\r\n", 32, true, "127.0.0.1",
                    7000, "200 Entering Extended Passive Mode (|||6446|)\r\n", nullptr, "status code rejected (code), 200"},
        RewriteCase{"EpsvAllDigits", true, "22912345678", 32, true, "127.0.0.1", 7000, "22912345678", nullptr,
                    "failed to read status code"},
        RewriteCase{"EpsvNoRoom", true, k229, 3, true, "127.0.0.1", 7000, k229, nullptr, "Not enough space"},
        RewriteCase{"EpsvTunnelRefused", true, k229, 32, false, "", 0, k229, "ftp.internal:6446 6446",
                    "fail to open tunnel (dst host, dst port), ftp.internal, 6446"}),
    [](const ::testing::TestParamInfo<RewriteCase>& i) { return std::string(i.param.name); });

// A write marks the request when it holds the command in capitals together with its line end. The
// following read uses the mark up, whether or not it rewrites anything.
TEST(PassiveFtpChannel, PassiveRequestIsSetByWritesAndUsedByTheNextRead) {
  struct Case {
    std::string command;
    // The size of the reader's buffer decides as well: with 63 bytes the answer stays as it is,
    // although both the 46-byte original and its 47-byte replacement would fit.
    int readSize;
    bool rewritten;
  };
  const Case cases[] = {
      {"PASV\r\n", 512, true},  {"PASV\r\n", 63, false}, {"pasv\r\n", 512, false},
      {"PASV", 512, false},     {"LIST\r\n", 512, false},
  };
  for (const Case& c : cases) {
    TestChannel transport;
    ScriptedTunnelFTP ftp(&transport);
    ASSERT_EQ(ftp.Open(), 0);
    EXPECT_EQ(ftp.Write(c.command.data(), 0, static_cast<int>(c.command.size())),
              static_cast<int>(c.command.size()));
    transport.reads.push_back(k227);
    std::vector<char> buf(static_cast<std::size_t>(c.readSize));
    int n = ftp.Read(buf.data(), c.readSize);
    std::string got(buf.data(), static_cast<std::size_t>(n > 0 ? n : 0));
    EXPECT_EQ(got != k227.substr(0, got.size()), c.rewritten) << c.command << " " << c.readSize;
    EXPECT_EQ(ftp.passiveRequest(), UPassiveFTPChannel::PASSIVE_NONE);
  }
}

// The first read after the command clears the request, even if it brings just part of the answer.
// The channel does not collect pieces, so a split answer reaches the client with the server's own
// port.
TEST(PassiveFtpChannel, PassiveAnswerMustArriveInOneRead) {
  TestChannel transport;
  ScriptedTunnelFTP ftp(&transport);
  ASSERT_EQ(ftp.Open(), 0);
  ftp.Write("EPSV\r\n", 0, 6);
  EXPECT_EQ(ftp.passiveRequest(), UPassiveFTPChannel::PASSIVE_EPSV);
  // The first 20 bytes end inside the word "Extended", well before the port, so neither piece can
  // be rewritten by itself.
  transport.reads.push_back(k229.substr(0, 20));
  transport.reads.push_back(k229.substr(20));
  char buf[256];
  std::string got;
  for (int i = 0; i < 2; ++i) {
    int n = ftp.Read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, k229);
  EXPECT_EQ(ftp.passiveRequest(), UPassiveFTPChannel::PASSIVE_NONE);
  std::uint64_t read = 0, written = 0;
  ftp.getStats(&read, &written);
  // The byte counts cover both pieces of the answer, and the 6 bytes of "EPSV\r\n" on the writing
  // side.
  EXPECT_EQ(read, k229.size());
  EXPECT_EQ(written, 6u);
}

TEST(PassiveFtpChannel, OpenCloseAndFailedWrites) {
  // Without a transport the channel can be constructed, but opening, closing and setting
  // properties answer -1.
  UPassiveFTPChannel orphan(nullptr);
  EXPECT_EQ(orphan.Open(), -1);
  EXPECT_EQ(orphan.Close(), -1);
  UPropertyList list;
  EXPECT_EQ(orphan.setProperties(list), -1);

  TestChannel transport;
  UPassiveFTPChannel ftp(&transport);
  ASSERT_EQ(ftp.Open(), 0);
  EXPECT_TRUE(ftp.isOpened());
  EXPECT_EQ(ftp.Open(), 0);
  EXPECT_EQ(transport.opens, 1);  // the transport is open already
  // A failing transport write must undo two things: the channel no longer counts as open, and the
  // PASV mark is gone, since no answer to that command will come. Close() afterwards still answers
  // 0.
  transport.writeResult = -1;
  EXPECT_EQ(ftp.Write("PASV\r\n", 0, 6), -1);
  EXPECT_FALSE(ftp.isOpened());
  EXPECT_EQ(ftp.passiveRequest(), UPassiveFTPChannel::PASSIVE_NONE);
  EXPECT_EQ(ftp.Close(), 0);
  EXPECT_EQ(ftp.getType(), 5);
}

// A tunnel server that answers every request with one scripted line (or nothing).
class ScriptedTunnelServer {
 public:
  // The handler reads one request line, drops it and sends the scripted answer. With an empty
  // answer it sends nothing and returns, which plays a server that hangs up.
  explicit ScriptedTunnelServer(std::string answer, bool silent = false)
      : answer_(std::move(answer)), silent_(silent), server_([this](int fd) {
          // Five seconds at most per receive, so a client that sends no line end cannot hold the
          // handler for good.
          timeval tv{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char c;
          std::string line;
          while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
          if (silent_) {
            ::recv(fd, &c, 1, 0);  // holds the connection until the client gives up
            return;
          }
          loopback::SendAll(fd, answer_);
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  // The handler uses answer_ and silent_ through this, so both stand before server_: they are
  // constructed before it starts and destroyed after it is gone.
  std::string answer_;
  bool silent_;
  loopback::Server server_;
};

// Fills in what the tunnel request is built from. The distinct values for Params,
// CompressionString, NtfyWndHandle and iSessionResourceID let the recorded request line show where
// each one ends up.
void TunnelProperties(UPropertyList& list, std::uint16_t serverPort) {
  list.setValue("TunnelServerHost", "127.0.0.1");
  list.setValue("TunnelServerPort", std::to_string(serverPort).c_str());
  list.setValue("RemoteHost", "127.0.0.1");
  list.setValue("LocalHost", "127.0.0.1");
  list.setValue("Params", "a=1&b=2");
  list.setValue("CompressionString", "gz");
  list.setValue("NtfyWndHandle", "77");
  list.setValue("iSessionResourceID", "res9");
}

// Runs one answer through rewrite227 in a buffer with 32 spare bytes. The six numbers take between
// 11 and 23 characters, so the text can grow by 12 at most and room is not what these tests depend
// on.
std::string Rewrite227(UPassiveFTPChannel& ftp, const std::string& answer) {
  std::vector<char> buf(answer.size() + 32);
  std::copy(answer.begin(), answer.end(), buf.begin());
  int n = ftp.rewrite227(buf.data(), static_cast<int>(answer.size()), static_cast<int>(buf.size()));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Whatever goes wrong with the tunnel request, the client must get the server's answer byte for
// byte, and the failure must appear in the log.
TEST(PassiveFtpTunnelServer, FailingServersLeaveTheAnswerAsItCame) {
  struct Case {
    const char* name;
    std::string answer;
    bool silent;
  };
  // The rows break the exchange at different points: a refusal, a missing item, a bad number, no
  // answer, no reaction. "result=zero" comes with a valid host and port, so it would pass for a
  // success if text that is no number were read as 0.
  const Case cases[] = {
      {"refused", "result=1&error=no\r\n", false},
      {"noResultItem", "local_host=127.0.0.1&local_port=4000\r\n", false},
      {"resultNotANumber", "result=zero&local_host=127.0.0.1&local_port=4000\r\n", false},
      {"noLocalPort", "result=0&local_host=127.0.0.1\r\n", false},
      {"closesWithoutAnswer", "", false},
      {"silent", "", true},
  };
  for (const Case& c : cases) {
    CaptureLog log;
    ScriptedTunnelServer server(c.answer, c.silent);
    // No transport is needed, because rewrite227 is called directly and the tunnel request opens
    // its own connection.
    UPassiveFTPChannel ftp(nullptr);
    UPropertyList list;
    TunnelProperties(list, server.port());
    ftp.setProperties(list);
    ftp.m_nTunnelServerTimeoutMs = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Rewrite227(ftp, k227), k227) << c.name;
    // The limit lies above the 300 ms timeout and below the 5 s after which the silent server lets
    // go by itself, so it is the client's timeout that must end the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    EXPECT_TRUE(log.Contains("UPassiveFTPChannel::_openNewTunnel() - EXCEPTION!")) << c.name;
  }
  CaptureLog log;
  UPassiveFTPChannel ftp(nullptr);
  UPropertyList list;
  // Nothing listens on this port, so the attempt ends at the connect, before a request line is
  // sent, and the log names that step.
  TunnelProperties(list, loopback::RefusingPort());
  ftp.setProperties(list);
  EXPECT_EQ(Rewrite227(ftp, k227), k227);
  EXPECT_TRUE(log.Contains("skt.connect error()"));
}

// Gives the whole file as one string, or an empty string if it cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(PassiveFtpTunnelServer, StandInOpensTheTunnelAndHearsTheRequest) {
  q9test::TempDir dir;
  std::string record = dir.path() + "/requests.jsonl";
  PeerProcess ostrivel({SourcePath("tests/standins/ostrivel/ostrivel.py"), "--record", record, "--lifetime", "60"});
  loopback::Server data([](int fd) { loopback::SendAll(fd, "data through the tunnel"); });
  UPassiveFTPChannel ftp(nullptr);
  UPropertyList list;
  TunnelProperties(list, static_cast<std::uint16_t>(ostrivel.port()));
  ftp.setProperties(list);
  unsigned p = data.port();
  // Splits the port into its two bytes, so 40000 would be written as 156,64 (156 * 256 + 64).
  std::string answer = "227 Entering Passive Mode (127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 0xFF) + ")\r\n";
  std::string rewritten = Rewrite227(ftp, answer);
  // An unchanged answer would still lead to the data server, and the text read below would arrive
  // without a tunnel. The port comparison further down rules out the same mistake.
  ASSERT_NE(rewritten, answer);
  // The answer now names the stand-in's end of the tunnel; the data server's own port was taken, so the next one.
  unsigned a, b, c, d, p1, p2;
  ASSERT_EQ(std::sscanf(rewritten.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2), 6);
  // Packs the four numbers into one for a single comparison: 127 * 1000000 + 0 + 0 + 1 =
  // 127000001.
  EXPECT_EQ(a * 1000000 + b * 10000 + c * 100 + d, 127000001u);
  EXPECT_NE(p1 * 256 + p2, p);
  USocketEx client;
  client.setHost("127.0.0.1");
  client.setPort(static_cast<std::uint16_t>(p1 * 256 + p2));
  ASSERT_EQ(client.connect(10), 0);
  char buf[64] = {};
  std::string got;
  // The expected text has 23 bytes. It may come in pieces, so the loop collects until that length,
  // a closed connection, or 5 s of silence.
  while (got.size() < 23 && client.isAvailable(5000) > 0) {
    int n = client.receive(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "data through the tunnel");
  // The data server's port appears twice, as the target and as the wished local port, and
  // port_auto_increment permits another. The '&' inside Params has become '|', since '&' separates
  // the items of the line.
  std::string expectedLine = "cmd=open&type=3&host=127.0.0.1&port=" + std::to_string(p) + "&local_host=127.0.0.1&local_port=" +
                             std::to_string(p) + "&port_auto_increment=1&params=a=1|b=2&compression=gz&ntfy_wnd=77" +
                             "&iSessionResourceID=res9";
  // The quotes on both sides make this a match of the whole recorded line, not of a part.
  EXPECT_NE(ReadFile(record).find("\"line\": \"" + expectedLine + "\""), std::string::npos) << ReadFile(record);
}

// An FTP client of the test: the control connection runs through the passive-FTP channel.
class FtpControl {
 public:
  // Keeps a reference, so the channel must outlive this object.
  explicit FtpControl(UPassiveFTPChannel& channel) : ftp_(channel) {}
  // The next whole reply (its last line), waiting up to 10 s.
  std::string reply() {
    // Looks through the bytes already held before waiting for more, because one read can bring
    // several replies and the later ones must be kept for the next call.
    for (;;) {
      auto eol = pending_.find("\r\n");
      while (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 2);
        // A space after the three-digit code marks the last line of a reply. Lines such as
        // "220-text" are continuations and are dropped.
        if (line.size() >= 4 && line[3] == ' ') return line;
        eol = pending_.find("\r\n");
      }
      // Trouble is returned as text in angle brackets, so a comparison with a reply code fails and
      // shows what happened.
      if (ftp_.isAvailable(10000) <= 0) return "<no reply>";
      // Large enough for the channel to rewrite a passive answer; a 63-byte buffer would get it
      // unchanged.
      char buf[512];
      int n = ftp_.Read(buf, sizeof buf);
      if (n <= 0) return "<closed>";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string command(const std::string& text) {
    // The line end has to travel in the same write as the command, or the channel does not
    // recognise PASV and EPSV.
    std::string line = text + "\r\n";
    ftp_.Write(line.data(), 0, static_cast<int>(line.size()));
    return reply();
  }

 private:
  UPassiveFTPChannel& ftp_;
  std::string pending_;
};

// Reads one data connection to its end. FTP marks the end of a listing by closing the connection,
// so the loop runs until receive() gives nothing more or 10 s pass in silence.
std::string ReadAll(std::uint16_t port) {
  USocketEx data;
  data.setHost("127.0.0.1");
  data.setPort(port);
  if (data.connect(10) != 0) return "<no data connection>";
  std::string got;
  char buf[1024];
  while (data.isAvailable(10000) > 0) {
    int n = data.receive(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(PassiveFtpEndToEnd, ListsADirectoryThroughTheTunnelServer) {
  q9test::TempDir dir;
  std::string root = dir.path() + "/root";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // The unnamed streams close at the end of their statements, so both files are complete on disk
  // before the FTP server starts.
  std::ofstream(root + "/alpha.txt") << "a";
  std::ofstream(root + "/beta.bin") << "bb";
  PeerProcess server({SourcePath("tests/tunnel/transport/ftp_server.py"), "--root", root, "--lifetime", "60"});
  std::string record = dir.path() + "/requests.jsonl";
  PeerProcess ostrivel({SourcePath("tests/standins/ostrivel/ostrivel.py"), "--record", record, "--lifetime", "60"});

  // The stack is built from the socket upwards, and each layer holds a pointer to the one below,
  // so the declaration order also gives a valid order of destruction.
  USocketEx socket;
  USocketChannel socketChannel(&socket);
  UPassiveFTPChannel ftp(&socketChannel);
  UPropertyList list;
  TunnelProperties(list, static_cast<std::uint16_t>(ostrivel.port()));
  // These two lead the control connection to the FTP server, while TunnelServerHost and
  // TunnelServerPort name the peer that opens the data tunnels.
  list.setValue("TunnelHost", "127.0.0.1");
  list.setValue("TunnelPort", std::to_string(server.port()).c_str());
  ASSERT_EQ(ftp.setProperties(list), 0);
  ASSERT_EQ(ftp.Open(), 0);
  FtpControl control(ftp);
  // The greeting comes unasked. It has to be taken first, or each later command would be matched
  // with the reply before it.
  EXPECT_EQ(control.reply().substr(0, 3), "220");
  EXPECT_EQ(control.command("USER tester").substr(0, 3), "331");
  EXPECT_EQ(control.command("PASS tester").substr(0, 3), "230");

  // PASV: the 227 answer is rewritten to the tunnel's local end.
  std::string pasv = control.command("PASV");
  unsigned a, b, c, d, p1, p2;
  // "%*[^(]" skips the wording up to the bracket without storing it, so just the six numbers
  // count.
  ASSERT_EQ(std::sscanf(pasv.c_str(), "227 %*[^(](%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2), 6) << pasv;
  std::string line = "LIST\r\n";
  // Written directly because command() would wait for a reply first, and the server may hold that
  // back until the data connection made by ReadAll() exists.
  ftp.Write(line.data(), 0, static_cast<int>(line.size()));
  std::string listing = ReadAll(static_cast<std::uint16_t>(p1 * 256 + p2));
  EXPECT_NE(listing.find("alpha.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("beta.bin"), std::string::npos) << listing;
  std::string status = control.reply();
  // A preliminary 150 or 125 may come before the final reply, so one such line is passed over.
  if (status.substr(0, 3) == "150" || status.substr(0, 3) == "125") status = control.reply();
  EXPECT_EQ(status.substr(0, 3), "226") << status;

  // EPSV: the 229 answer names the tunnel's port.
  std::string epsv = control.command("EPSV");
  unsigned port = 0;
  // The port read here belongs to a new tunnel; the one opened for PASV is not used again.
  ASSERT_EQ(std::sscanf(epsv.c_str(), "229 %*[^(](|||%u|)", &port), 1) << epsv;
  line = "NLST\r\n";
  ftp.Write(line.data(), 0, static_cast<int>(line.size()));
  std::string names = ReadAll(static_cast<std::uint16_t>(port));
  EXPECT_NE(names.find("alpha.txt"), std::string::npos) << names;
  status = control.reply();
  if (status.substr(0, 3) == "150" || status.substr(0, 3) == "125") status = control.reply();
  EXPECT_EQ(status.substr(0, 3), "226") << status;
  EXPECT_EQ(control.command("QUIT").substr(0, 3), "221");

  // Both data connections went through tunnels the stand-in opened.
  std::string requests = ReadFile(record);
  std::size_t opens = 0;
  // Counts the open requests in the record. Two are expected, one for PASV and one for EPSV; a
  // listing fetched directly from the FTP server would leave the count short.
  for (std::size_t at = requests.find("cmd=open"); at != std::string::npos; at = requests.find("cmd=open", at + 1)) ++opens;
  EXPECT_EQ(opens, 2u) << requests;
}

}  // namespace
