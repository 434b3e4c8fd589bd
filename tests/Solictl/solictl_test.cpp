// The control program: exit statuses, hexadecimal values and the reply
// reader in-process; then the program as a process, on a runtime folder and
// registry of the test's own: golden output without a client, and the
// requests and printed tables against a recording peer published as a
// client's main window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClientProcess.h"
#include "ControlProgram.h"
#include "SolictlIpc.h"
#include "m_registry.h"
#include "message_pump.h"
#include "msg/remote.h"
#include "msg/window.h"
#include "process/process.h"
#include "process/processes.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A record from 32-bit words and a tail of bytes, as a peer lays it out.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words, const std::string& tail = std::string()) {
  // The low byte of a word goes first, so 28 becomes the bytes 1C 00 00 00 whatever the byte order
  // of the machine running the test.
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  // The tail is added as given, without a terminator. A text that needs its NUL must bring it
  // along, as std::string("/vpn", 5) does by counting the literal's own end byte.
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// ---- in-process --------------------------------------------------------------------------

TEST(SolictlExitStatus, ResultWordsMapToEightBits) {
  // Results below 256 pass through unchanged. The multiples of 256 would all become 0 in an
  // eight-bit exit status, so 256 times k maps to 250 plus k: 768 is 3 times 256 and gives 253.
  // The process tests below expect these mapped values.
  const std::pair<std::uint32_t, int> cases[] = {{0, 0},     {16, 16},   {255, 255}, {256, 251},
                                                 {512, 252}, {768, 253}, {1024, 254}, {1280, 255}};
  for (const auto& c : cases) EXPECT_EQ(solictl::ExitStatus(c.first), c.second) << c.first;
}

// The function takes two hexadecimal digits for each byte: 62 6f 62 gives the three letters of
// "bob".
TEST(SolictlHex, DecodesPairsAndRefusesBadDigits) {
  std::string out;
  ASSERT_TRUE(solictl::HexToBytes("626f62", &out));
  EXPECT_EQ(out, "bob");
  ASSERT_TRUE(solictl::HexToBytes("%62%6F%627", &out));  // '%' dropped, odd last digit ignored
  EXPECT_EQ(out, "bob");
  // A refused input must leave the caller's string as it was, even though the first digit of "6g"
  // is a good one.
  out = "kept";
  EXPECT_FALSE(solictl::HexToBytes("6g", &out));
  EXPECT_EQ(out, "kept");
}

TEST(SolictlProcessMatcher, EqualityWithoutCaseAndTheWildcardMethod) {
  using solictl::ProcessRecord;
  // The entries differ in one respect each: 11 in letter case, 12 by a suffix, 13 has no readable
  // path, 14 carries the name in a folder and not in the file name, and 15 holds a real asterisk.
  const std::vector<ProcessRecord> list = {{11, "/opt/halbrook/Q9QNCLIENTW"},
                                           {12, "/usr/bin/q9qnclientw.old"},
                                           {13, solictl::kUnknownProcessPath},
                                           {14, "/opt/q9qnclientW/bin/other"},
                                           {15, "/tmp/a*b"}};
  // Results are compared as vectors of ids, so the matcher must also keep the order of the list it
  // was given.
  auto ids = [](const std::vector<ProcessRecord>& r) {
    std::vector<pid_t> out;
    for (const auto& p : r) out.push_back(p.id);
    return out;
  };
  // Method bit 1 asks for equality and bit 2 for the wildcard match. In 5 both 1 and 4 are set and
  // equality still applies. With fileNameOnly false the pattern is held against the whole path,
  // which is how "*q9qnclientw*" also finds 14.
  struct Case {
    const char* pattern;
    unsigned method;
    bool fileNameOnly;
    std::vector<pid_t> ids;
  } cases[] = {
      {"q9qnclientW", 1, true, {11}},
      {"q9qnclientW", 5, true, {11}},  // the equality bit decides
      {"q9qnclientW", 1, false, {}},   // the whole path then
      {"/opt/halbrook/q9qnclientw", 1, false, {11}},
      {"q9qnclient*", 2, true, {11, 12}},
      {"*q9qnclientw*", 2, false, {11, 12, 14}},
      {"q9qnclientw.???", 2, true, {12}},
      {"a\\*b", 2, true, {}},  // no escape character: the backslash is itself
      {"a[*]b", 2, true, {15}},
      {"<unknown>", 1, false, {}},  // an unreadable program never matches
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(solictl::FindProcessesByPath(list, c.pattern, c.method, c.fileNameOnly)), c.ids) << c.pattern;
  // Method 4 has neither the equality nor the wildcard bit. That is an error the caller gets as an
  // exception, not an empty result.
  solictl::ProcessMatcher none;
  none.pattern = "x";
  none.method = 4;
  EXPECT_THROW(solictl::MatchProcesses(list, none), std::runtime_error);
  // The system's own list: this process by its program's file name.
  std::string self;
  ASSERT_TRUE(q9proc::ExecutablePath(::getpid(), self));
  // The wildcard method is used here with a plain name, and just the presence of the test's own id
  // is checked, since other processes may run a program of the same file name.
  auto found = solictl::FindProcessesByPath(solictl::GetAllProcesses(), std::filesystem::path(self).filename().string(),
                                            2, true);
  const std::vector<pid_t> foundIds = ids(found);
  EXPECT_NE(std::find(foundIds.begin(), foundIds.end(), ::getpid()), foundIds.end());
}

// Each reply is copied into a buffer of exactly its size, so a read outside is caught.
bool Decode(std::uint32_t code, const std::vector<std::uint8_t>& bytes, solictl::DecodedReply* r) {
  // An empty reply still gets one byte, so the decoder receives a real pointer together with a
  // size of 0. The null pointer has its own check in the malformed cases.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() ? bytes.size() : 1]);
  // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
  // for a length of 0.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return solictl::DecodeReply(code, copy.get(), bytes.size(), r);
}

TEST(SolictlReplies, WellFormedRepliesAreRead) {
  // One object takes the results of all the decodes below, so a successful decode has to replace
  // what an earlier one left: the text is "/vpn" after the first and must be empty after the
  // second.
  solictl::DecodedReply r;
  // Code 2 has a header of ten words, 40 bytes, and its first word is the offset of the text. Word
  // 1 is the status, word 3 the state, word 4 the session id and word 9 the text length, which
  // counts the NUL: "/vpn" gives 5.
  ASSERT_TRUE(Decode(2, Words({40, 1, 0, 2, 12345678, 0, 0, 0, 0, 5}, std::string("/vpn", 5)), &r));
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.state, 2u);
  EXPECT_EQ(r.sessionId, 12345678u);
  EXPECT_EQ(r.text, "/vpn");
  // Code 8 has seven words, so its text starts at 28, and the length is the last of them. A length
  // of 0 is valid and needs no terminator.
  ASSERT_TRUE(Decode(8, Words({28, 16, 0, 0, 0, 0, 0}), &r));
  EXPECT_EQ(r.status, 16u);
  EXPECT_EQ(r.text, "");
  // Word 4 of code 32 packs two values: the low half is the favourite's status, 2, and the high
  // half the detail, 4. The session id therefore sits in word 5, the line kind in word 6 and the
  // text length in word 7.
  ASSERT_TRUE(Decode(32, Words({32, 3, 0, 2, (4u << 16) | 2u, 77, 5, 3}, std::string("/a", 3)), &r));
  EXPECT_EQ(r.favoriteId, 3u);
  EXPECT_EQ(r.favoriteStatus, 2u);
  EXPECT_EQ(r.statusDetail, 4u);
  EXPECT_EQ(r.sessionId, 77u);
  EXPECT_EQ(r.lineKind, 5u);
  EXPECT_EQ(r.text, "/a");
  // Code 33 is a fixed record of eight words without a text, with the state in word 3 and the
  // session id in word 5.
  ASSERT_TRUE(Decode(33, Words({0, 0, 0, 101, 0, 99, 0, 0}), &r));
  EXPECT_EQ(r.state, 101u);
  EXPECT_EQ(r.sessionId, 99u);
  // A text longer than the reply buffer is cut at 259 bytes.
  std::string longName(400, 'x');
  // The declared length of 401 agrees with the bytes that follow, so the record is valid and is
  // shortened, not refused.
  ASSERT_TRUE(Decode(8, Words({28, 0, 0, 0, 0, 0, 401}, longName + std::string(1, '\0')), &r));
  EXPECT_EQ(r.text.size(), 259u);
  // A text offset beyond the header is honoured.
  ASSERT_TRUE(Decode(8, Words({32, 0, 0, 0, 0, 0, 3, 0xEEEEEEEE}, std::string("/b", 3)), &r));
  EXPECT_EQ(r.text, "/b");
}

TEST(SolictlReplies, MalformedRepliesAreDropped) {
  const std::string name("/vpn", 5);
  // With a header of 28 bytes and a name of 5 the record ends at 33, so a length of 6 reaches one
  // byte too far. A length of 0xFFFFFFFF added to 28 in 32 bits gives 27, which a check of the sum
  // alone would let through.
  const struct {
    std::uint32_t code;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {2, Words({40, 1, 0, 2, 9})},                                   // header cut short
      {33, Words({0, 0, 0, 2, 0, 9, 0})},                             // 28 of 32 bytes
      {2, Words({36, 1, 0, 2, 9, 0, 0, 0, 0, 5}, name)},              // text offset inside the header
      {8, Words({28, 0, 0, 0, 0, 0, 6}, name)},                       // length one past the bytes
      {8, Words({28, 0, 0, 0, 0, 0, 0xFFFFFFFF}, name)},              // length that wraps
      {8, Words({0xFFFFFFF0, 0, 0, 0, 0, 0, 5}, name)},               // offset far outside
      {32, Words({32, 1, 0, 2, 2, 9, 5, 4}, std::string("/vpn!"))},  // no terminator
      {7, Words({28, 0, 0, 0, 0, 0, 0})},                             // unknown code
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh object for each case, and the index in the message, tell which row was wrongly
    // accepted.
    solictl::DecodedReply r;
    EXPECT_FALSE(Decode(cases[i].code, cases[i].bytes, &r)) << i;
  }
  solictl::DecodedReply r;
  // No bytes at all must be refused before the pointer is read.
  EXPECT_FALSE(solictl::DecodeReply(2, nullptr, 0, &r));
}

// ---- the program as a process --------------------------------------------------------------

struct RunOutput {
  // The status stays -1 when the program had to be killed, a value that none of the tests expects.
  int status = -1;
  std::string out;
  std::chrono::milliseconds took{};
};

class SolictlProgram : public ::testing::Test {
 protected:
  // The variables are set in the test's own process, so the started program inherits them and the
  // test's registry calls and peers work on the same folders. They must be in place before a peer
  // is created or a program is started.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("Q9_COMMON_APPDATA", (dir_ / "common").c_str(), 1);
    std::filesystem::create_directories(dir_ / "registry");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "common");
  }

  // Runs the program (its standard input the file 'input' when given); the
  // test's thread answers its window's messages meanwhile unless 'pump' is false.
  RunOutput Run(const std::vector<std::string>& args, bool pump = true, const std::string& input = {}) {
    std::vector<std::string> argv{Q9_SOLICTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    q9proc::StartOptions options;
    options.captureOutput = true;
    if (!input.empty()) options.inputFile = input;
    q9proc::Process p;
    auto start = std::chrono::steady_clock::now();
    // The failure is recorded without leaving the function, because the fatal ASSERT forms can't
    // be used in a function that returns a value.
    EXPECT_EQ(p.Start(argv, options), 0);
    RunOutput r;
    // With pumping, a short round of message dispatch alternates with a look at the process that
    // does not block, so the peers can answer while the program waits for them. Without pumping,
    // the wait itself blocks for 50 ms, which keeps the loop from spinning.
    for (;;) {
      if (pump) q9msg::WaitDispatching(0, nullptr, 5);
      q9proc::WaitResult w = p.Wait(pump ? 0ms : 50ms);
      if (w == q9proc::WaitResult::Exited) break;
      // The limit of 60 seconds has to stay well above the longest regular run, a start with a
      // silent peer, which takes at least 14 seconds.
      if (w == q9proc::WaitResult::Failed || std::chrono::steady_clock::now() - start > 60s) {
        ADD_FAILURE() << "the program did not end";
        // SIGKILL can't be caught, so the bounded wait after it collects the process and no
        // program is left behind to disturb the next test.
        p.Signal(SIGKILL);
        p.Wait(5s);
        return r;
      }
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.status = p.ExitCode();
    r.out = p.Output();
    return r;
  }

  q9test::TempDir dir_;
};

// The program prints this heading before it handles the command. The help texts of the commands
// print it a second time, so it appears twice in those expectations.
const char* const kArgs = "\n Command arguments:\n\n";

TEST_F(SolictlProgram, GoldenOutputWithoutAClient) {
  std::string usage =
      "Usage: q9qnc <command> [arguments]\nValid commands are:\n  -start\n  -info\n  -stop\n  -profile\n  -help\n\n"
      "For help on a specific command, enter \"q9qnc <command> /?\"\n";
  // A parameter error found while reading the arguments of -start comes after two of these titles,
  // a wrong session id or a client that can't be started after one.
  std::string startTitle = "\n START result:\n\n";
  std::string stopHelp =
      "/s [session ID] required \n/f [favorite ID] optional - favorite to terminate\n"
      "/n [favorite name] optional, no default - name[:{vpn|zadezorir|terminal}]\n";
  // The statuses are the mapped ones: 252 for an unknown or absent parameter, 253 for a wrong
  // value, 254 for a wrong session id, 251 for a client that did not start. "-stop" alone and
  // "-stop /?" print the same text and differ in status, 252 against 16.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{}, 252, usage},
      {{"-help"}, 252, kArgs + usage},
      {{"-bogus"}, 252, kArgs + usage},
      {{"-stop"}, 252, kArgs + std::string(kArgs) + stopHelp},
      {{"-stop", "/?"}, 16, kArgs + std::string(kArgs) + stopHelp},
      {{"-start", "/x"}, 252, kArgs + startTitle + startTitle + "Error: Unknown parameter!\n"},
      {{"-start", "/f", "0"}, 253, kArgs + startTitle + startTitle + "Error: Wrong value!\n"},
      // The command word in any case.
      {{"-START", "/f", "0"}, 253, kArgs + startTitle + startTitle + "Error: Wrong value!\n"},
      {{"-Info"}, 0, kArgs + std::string("\n INFO result:\n\n\nThere is no active session!\n")},
      {{"-sToP"}, 252, kArgs + std::string(kArgs) + stopHelp},
      {{"-start", "/f", "123456"}, 253, kArgs + startTitle + startTitle + "Error: Wrong value!\n"},
      {{"-start", "/v", "on"}, 253, kArgs + startTitle + startTitle + "Error: Wrong value!\n"},
      {{"-start", "/m", "other"}, 253, kArgs + startTitle + startTitle + "Error: Wrong value!\n"},
      {{"-start", "/n", "vpnres"}, 253, kArgs + startTitle + startTitle + "Error: Wrong value!\n"},
      {{"-info", "/?"}, 255,
       kArgs + std::string(kArgs) + "/s [session ID] optional \n/f [favorite ID] optional \n/n [favorite name] optional\n"},
      {{"-info"}, 0, kArgs + std::string("\n INFO result:\n\n\nThere is no active session!\n")},
      {{"-info", "/f", "2"}, 255, kArgs},
      {{"-profile", "/?"}, 252,
       kArgs + std::string(kArgs) +
           " /c configuration profile file name,if not specified,\ndefault current program profile is used \n"},
      {{"-start", "/s", "1234"}, 254, kArgs + startTitle + "Error: Wrong session ID!\n"},
      {{"-info", "/s", "1234"}, 254, kArgs + std::string("\n INFO result:\n\nError: Wrong session ID!\n")},
      {{"-start", "/h", "gw", "/u", "bob"}, 251, kArgs + startTitle + "\n Start Vardle Client failed.\n"},
  };
  // No peer is published and no start command is registered in this fixture, so "-info" finds no
  // session and the last row has no client to start.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RunOutput r = Run(cases[i].args);
    EXPECT_EQ(r.status, cases[i].status) << i;
    EXPECT_EQ(r.out, cases[i].out) << i;
  }
}

TEST_F(SolictlProgram, StartHelpPrintsTheHeaderTwiceAndFifteenLines) {
  RunOutput r = Run({"-start", "/?"});
  EXPECT_EQ(r.status, 16);
  // Searching backwards from position 0 can match nowhere but at the start, so this is a test for
  // the prefix. It is fatal because the next line cuts off that many characters.
  ASSERT_EQ(r.out.rfind(std::string(kArgs) + kArgs, 0), 0u) << r.out;
  std::string rest = r.out.substr(2 * std::strlen(kArgs));
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 15);
  EXPECT_EQ(rest.rfind("/c [config profile path] optional, default current program profile\n", 0), 0u);
  EXPECT_NE(rest.find("/q [quiet] optional, in quiet mode all pop-ups and message from application will be "
                      "suppressed, assuming /t\n"),
            std::string::npos);
}

// A client's main window in the test: it records the requests and answers
// with what the test scripts for each one (and for the registered messages).
class Peer {
 public:
  using Script = std::function<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>(
      std::uint32_t code, const std::vector<std::uint8_t>& record)>;

  Peer() {
    // The messages are registered by name, which gives the program and this process the same
    // numbers for them. The numbers are not constants, so the window procedure compares against
    // the stored ones.
    info_ = RegisterWindowMessageA(solictl::kMsgVpnInfo);
    start_ = RegisterWindowMessageA(solictl::kMsgVpnStart);
    // The object's address travels as the window's user data, and the static window procedure gets
    // it back from there. The peer must therefore stay at one address while the window lives.
    hwnd_ = CreateMessageWindow(Proc, this);
    // The id that comes back is what the tests pass as the session id after /s and expect in word
    // 4 of the requests.
    id_ = published_.Publish(hwnd_, "Vardle Client");
  }
  ~Peer() {
    // Unpublishing comes first, so that a program looking for a client is not led to a window that
    // has already been destroyed.
    published_.Unpublish();
    DestroyWindow(hwnd_);
  }
  DWORD id() const { return id_; }
  // Answers a direct request, which comes as WM_COPYDATA with its code and bytes. The other two
  // scripts answer the registered messages and are called with code 0 and an empty record. A
  // script left unset makes the peer stay silent.
  Script onRequest;
  Script onInfo;
  Script onStart;
  // Answers a registered message from its own loop a while after releasing
  // the sender, as a busy client does.
  bool answerLater = false;
  // Holds the direct requests in their order of arrival, recorded whether or not they are
  // answered. The registered broadcast messages are not entered, so a size of 1 means one direct
  // request.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> requests;

 private:
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
    auto* self = static_cast<Peer*>(GetWindowUserData(hwnd));
    Script* script = nullptr;
    std::uint32_t code = 0;
    std::vector<std::uint8_t> record;
    if (message == WM_COPYDATA) {
      // The sender's buffer is valid only while this message is handled, so the bytes are copied
      // into the record before anything else happens.
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      code = static_cast<std::uint32_t>(data->dwData);
      const auto* p = static_cast<const std::uint8_t*>(data->lpData);
      record.assign(p, p + data->cbData);
      self->requests.emplace_back(code, record);
      script = &self->onRequest;
    } else if (message == self->info_ || message == self->start_ || (message == WM_TIMER && self->later_)) {
      // A timer message stands for the one put off earlier. The timer would repeat, so it is
      // stopped, and the exchange both restores the message number and empties the slot. Taking
      // this branch also skips the answerLater check, which would put the message off again
      // without end.
      if (message == WM_TIMER) {
        KillTimer(hwnd, 1);
        message = std::exchange(self->later_, 0);
      } else if (self->answerLater) {
        // There is one slot, so a second message within the 300 ms would replace the first.
        // Returning at once releases the sender, and the answer then arrives from the timer.
        self->later_ = message;
        SetTimer(hwnd, 1, 300, nullptr);
        return 1;
      }
      script = message == self->info_ ? &self->onInfo : &self->onStart;
    }
    // Calling an empty std::function throws, so an unset script ends here, as do the messages that
    // the peer does not handle.
    if (!script || !*script) return 1;
    // The control window is looked up for each answer, because every run of the program is a new
    // process with a window of its own.
    DWORD control = q9msg::FindPublishedWindow(solictl::kControlWindowTitle, 1000);
    // Replies go out in the script's order and before this handler returns. For a direct request
    // that means they reach the program while its own send is still waiting, so it has to take
    // messages during that send.
    for (const auto& [replyCode, bytes] : (*script)(code, record))
      q9msg::SendCopyDataTo(control, 0, replyCode, bytes.data(), static_cast<DWORD>(bytes.size()), 3000, nullptr);
    return 1;
  }

  // later_ is the number of the message that was put off, or 0 when there is none. Because of that
  // a stray timer message is ignored.
  UINT info_ = 0, start_ = 0, later_ = 0;
  HWND hwnd_ = nullptr;
  q9msg::PublishedWindow published_;
  DWORD id_ = 0;
};

using Replies = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

TEST_F(SolictlProgram, StopRequestsAreByteExact) {
  Peer peer;
  ASSERT_NE(peer.id(), 0u);
  const std::string id = std::to_string(peer.id());
  peer.onRequest = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{8, solictl::EncodeStopReply(0, "/Common/vpnres")}};
  };
  // The order of the options shows in the flags: /f before /s gives 3, /s before /f gives 1, with
  // the same favourite in both. A log-out sends 16 and no favourite.
  const struct {
    std::vector<std::string> args;
    std::uint32_t flags;
    std::uint32_t favorite;
  } cases[] = {
      {{"-stop", "/f", "1", "/s", id}, 3, 1},
      {{"-stop", "/s", id, "/f", "1"}, 1, 1},
      {{"-stop", "/s", id, "/l"}, 16, 0},
  };
  for (const auto& c : cases) {
    // The list is emptied before each run so that the count and the first entry belong to that
    // run.
    peer.requests.clear();
    RunOutput r = Run(c.args);
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(peer.requests[0].first, 4u);
    // Without a name the text is a lone NUL with length 1, so the request has 28 + 1 = 29 bytes.
    // The name printed below can therefore come only from the reply.
    EXPECT_EQ(peer.requests[0].second, Words({28, c.flags, c.favorite, 0, peer.id(), 0, 1}, std::string(1, '\0')));
    EXPECT_EQ(r.out, std::string(kArgs) + "\n STOP result:\n\nFavorite /Common/vpnres closed!\n");
    EXPECT_EQ(r.status, 0);
  }
  // The replies of a log-out and an exit.
  peer.onRequest = [](std::uint32_t, const std::vector<std::uint8_t>& record) {
    // Byte 4 is the lowest byte of the second word, the flags, which is enough to tell 16 from the
    // smaller values.
    std::uint32_t flags = record[4];
    return Replies{{8, solictl::EncodeStopReply(flags == 16 ? 16 : 4, "")}};
  };
  RunOutput r = Run({"-stop", "/s", id, "/l"});
  EXPECT_EQ(r.out, std::string(kArgs) + "\n STOP result:\n\nVardle Client logout!\n");
  r = Run({"-stop", "/s", id});
  EXPECT_EQ(r.out, std::string(kArgs) + "\n STOP result:\n\nVardle Client closed!\n");
  // A stop naming a favourite that does not exist.
  peer.onRequest = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{8, solictl::EncodeStopReply(2, "")}};
  };
  r = Run({"-stop", "/s", id, "/n", "/nothing"});
  // The earlier requests were not cleared, so the newest one is taken. "/nothing" has 8 characters
  // and travels with its NUL, which makes the length 9.
  EXPECT_EQ(peer.requests.back().second, Words({28, 1, 0, 0, peer.id(), 0, 9}, std::string("/nothing", 9)));
  EXPECT_EQ(r.out, std::string(kArgs) + "\n STOP result:\n\nError: Wrong favorite name or ID!\n");
  EXPECT_EQ(r.status, 255);
}

TEST_F(SolictlProgram, NamedStartIsByteExactAndItsReplyEndsTheWait) {
  Peer peer;
  const std::string id = std::to_string(peer.id());
  // Both replies are printed: status 0 as connecting, status 1 as the warning. The second one
  // carries state 2, and that becomes the exit status.
  peer.onRequest = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{2, solictl::EncodeSessionReply(0, 0, 0, "/Common/vpnres")},
                   {2, solictl::EncodeSessionReply(1, 2, 0, "/Common/vpnres")}};
  };
  RunOutput r = Run({"-start", "/s", id, "/n", "/Common/vpnres:vpn"});
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].first, 1u);
  EXPECT_EQ(peer.requests[0].second,
            Words({40, 0x10, 0, 0, peer.id(), 0, 0, 0, 0, 19}, std::string("/Common/vpnres:vpn", 19)));
  EXPECT_EQ(r.out, std::string(kArgs) +
                       "\n START result:\n\nFavorite /Common/vpnres connecting!\n"
                       "Warning: Favorite /Common/vpnres already exists!\n");
  EXPECT_EQ(r.status, 2);  // the session state the reply carried
  // A start without an answer takes 14 seconds or more, so a short run shows that the reply ended
  // the wait.
  EXPECT_LT(r.took, 5s);

  // By id, and a start naming nothing that the client refuses.
  peer.requests.clear();
  // With status 2 the text of the reply is not a favourite's name but the message to print after
  // "Error: ".
  peer.onRequest = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{2, solictl::EncodeSessionReply(2, 0, 0, "Wrong favorite name or ID")}};
  };
  r = Run({"-start", "/s", id, "/f", "3"});
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].second, Words({40, 1, 3, 0, peer.id(), 0, 0, 0, 0, 1}, std::string(1, '\0')));
  EXPECT_EQ(r.out, std::string(kArgs) + "\n START result:\n\nError: Wrong favorite name or ID!\n");
  EXPECT_EQ(r.status, 255);
  peer.requests.clear();
  r = Run({"-start", "/s", id});
  ASSERT_EQ(peer.requests.size(), 1u);
  // With neither /f nor /n the length is 0 and no byte follows the header, 40 bytes in all. The
  // request by id above has length 1 and a NUL, 41 bytes.
  EXPECT_EQ(peer.requests[0].second, Words({40, 1, 0, 0, peer.id(), 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.status, 255);
}

TEST_F(SolictlProgram, ASilentPeerEndsTheStartAfterItsPolls) {
  Peer peer;
  const std::string id = std::to_string(peer.id());
  // The peer has no script, so the request is taken and nothing comes back. With /nb the program
  // does not stay for the polls and ends soon, with the same status 16 as the long wait below.
  RunOutput r = Run({"-start", "/s", id, "/nb"});
  EXPECT_EQ(r.status, 16);
  EXPECT_LT(r.took, 5s);
  EXPECT_EQ(peer.requests.size(), 1u);
  r = Run({"-start", "/s", id});
  EXPECT_EQ(r.status, 16);
  EXPECT_GE(r.took, 14s);
  EXPECT_EQ(r.out, std::string(kArgs) + "\n START result:\n\n");
}

TEST_F(SolictlProgram, AFaultLeavesACrashDumpAndEndsAsTheFaultWould) {
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  Peer peer;
  // The process is started directly and not through Run, because the test has to act on it while
  // it is still running.
  q9proc::StartOptions options;
  options.captureOutput = true;
  q9proc::Process p;
  ASSERT_EQ(p.Start({Q9_SOLICTL_PROGRAM, "-start", "/s", std::to_string(peer.id())}, options), 0);
  // Its start request came: it now waits for the reply.
  ASSERT_TRUE(q9test::PumpUntil([&] { return peer.requests.size() == 1; }, 10000));
  // The id is kept now because the name of the dump has to contain it after the process has gone.
  const pid_t pid = p.Pid();
  ASSERT_TRUE(p.Signal(SIGSEGV));
  ASSERT_EQ(p.Wait(30s), q9proc::WaitResult::Exited);
  ::unsetenv("TMPDIR");
  // A process ended by a signal is reported as 128 plus the signal's number. The program must thus
  // still die of the fault after writing its dump, not exit normally.
  EXPECT_EQ(p.ExitCode(), 128 + SIGSEGV);
  std::vector<std::string> dumps;
  // The folder also holds the registry and the other folders of the fixture, so the dump is picked
  // out by the start of its name.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind("Q9CORE-", 0) == 0) dumps.push_back(e.path().filename().string());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("-" + std::to_string(pid) + "-"), std::string::npos) << dumps[0];
}

TEST_F(SolictlProgram, APeerThatDoesNotAnswerGivesNotReached) {
  Peer peer;
  // The test's thread does not run the peer's messages while the program runs.
  RunOutput r = Run({"-info", "/s", std::to_string(peer.id())}, false);
  EXPECT_EQ(r.status, 251);
  EXPECT_EQ(r.out, std::string(kArgs) + "\n INFO result:\n\n");
  // The program finds the published window but gets no answer to its message. The lower bound
  // shows that it waited for one before it gave up, unlike a session id that is wrong, which ends
  // with 254.
  EXPECT_GE(r.took, 2900ms);
}

TEST_F(SolictlProgram, SessionTableOfTheInfoBroadcast) {
  Peer first, second;
  // The printed code is not the state in the record: state 2 is shown as 1 and state 101 as 17.
  first.onInfo = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{33, solictl::EncodeStatusRecord(2, 12345678)}};
  };
  second.onInfo = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{33, solictl::EncodeStatusRecord(101, 1234567)}};
  };
  second.answerLater = true;  // its line comes after the broadcast's send returned
  RunOutput r = Run({"-info"});
  EXPECT_EQ(r.status, 0);
  // The two answers come in either order; each line is whole.
  const std::string head = std::string(kArgs) + "\n INFO result:\n\nsession:\tcode:\tstatus:\n\n";
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  std::string lines = r.out.substr(head.size());
  // An id of eight digits fills a tab stop and is followed by one tab, the seven-digit one below
  // needs two to reach the same column.
  EXPECT_NE(lines.find("12345678\t1\tsession established\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("1234567\t\t17\tLAN detected\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nThere is 2 active session(s)!\n"), std::string::npos) << lines;
}

TEST_F(SolictlProgram, FavoriteListingOfAnEstablishedSession) {
  Peer peer;
  const std::string id = std::to_string(peer.id());
  // Each line has index 0, so the numbers 1 to 4 in the output are counted by the program. The
  // kinds 4, 5 and 6 print as zadezorir, vpn and terminal. In the third line the detail 4 in the
  // high half decides: status 2 alone prints as 1, established, but here it becomes 256,
  // reconnecting.
  peer.onRequest = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{
        {32, solictl::EncodeInfoLine(0, 2, 2, 12345678, 5, "/vpnres")},                     // 7 characters
        {32, solictl::EncodeInfoLine(0, 2, 0, 12345678, 4, "/zadrest")},                    // 8
        {32, solictl::EncodeInfoLine(0, 2, (4u << 16) | 2u, 12345678, 6, "/terminal/remote1")},  // 17
        {32, solictl::EncodeInfoLine(0, 2, 6, 12345678, 5, "/Common/vpnres-two")},          // 18
    };
  };
  RunOutput r = Run({"-info", "/s", id});
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].second, Words({28, 1, 0, 0, peer.id(), 0, 0}));
  // The tabs after a name depend on its length: three after 7 characters, two after 8 and after
  // 17, one after 18. The names above sit on both sides of those limits.
  EXPECT_EQ(r.out, std::string(kArgs) +
                       "\n INFO result:\n\n"
                       "session:\tcode:\tstatus:\n12345678\t1\tsession established\n"
                       "\nfavorite: type:\t\tname:\t\t\tcode:\tstatus:\n\n"
                       "1\t  vpn\t\t/vpnres\t\t\t1\testablished\n"
                       "2\t  zadezorir\t/zadrest\t\t0\tavailable\n"
                       "3\t  terminal\t/terminal/remote1\t\t256\treconnecting\n"
                       "4\t  vpn\t\t/Common/vpnres-two\t80\tretrieving info\n");
  // Every reply starts from 16; lines of a full listing (index 0) leave it there
  // unless the favourite is available.
  EXPECT_EQ(r.status, 16);
}

TEST_F(SolictlProgram, FirstLinesThatEndTheListing) {
  Peer peer;
  const std::string id = std::to_string(peer.id());
  // The state and the favourite's status work together. Status 10 means no configured favourite
  // and gives the warning in state 2, but in state 0 the session line stands alone. State 0 with
  // status 0 is the failure to connect and the one row that ends with 251.
  const struct {
    std::uint32_t state, status;
    std::string tail;
    int exit;
  } cases[] = {
      {2, 10, "1234567\t\t1\tsession established\n\nWarning: No configured favorite!\n", 16},
      {0, 0, "1234567\t\t3\tidle\n\nError: Cannot connect\n", 251},
      {9, 0, "1234567\t\t32\tauthentication failure\n\nError: Authentication failed\n", 16},
      {0, 10, "1234567\t\t3\tidle\n", 16},
  };
  for (const auto& c : cases) {
    peer.onRequest = [&c](std::uint32_t, const std::vector<std::uint8_t>&) {
      return Replies{{32, solictl::EncodeInfoLine(0, c.state, c.status, 1234567, 0, "")}};
    };
    RunOutput r = Run({"-info", "/s", id});
    // What the peer sends has no text and kind 0, so the listing must stop after the session line
    // and not print a favourite's row.
    EXPECT_EQ(r.out, std::string(kArgs) + "\n INFO result:\n\nsession:\tcode:\tstatus:\n" + c.tail);
    EXPECT_EQ(r.status, c.exit);
  }
}

TEST_F(SolictlProgram, MalformedRepliesAreDroppedAndTheGoodOneCounts) {
  Peer peer;
  const std::string id = std::to_string(peer.id());
  peer.onRequest = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{
        {8, Words({28, 0, 0, 0, 0, 0, 60}, std::string("/bad", 5))},  // length past the bytes
        {8, Words({20, 0, 0, 0, 0, 0, 5}, std::string("/bad", 5))},   // offset inside the header
        {8, Words({28, 0, 0, 0, 0, 0, 4}, std::string("/bad"))},       // no terminator
        {8, Words({28, 0, 0})},                                        // short
        {8, solictl::EncodeStopReply(0, "/good")},
    };
  };
  // The four bad replies arrive first. If one of them were accepted, "/bad" would be printed or
  // the wait would end before the fifth reply is read.
  RunOutput r = Run({"-stop", "/s", id, "/f", "2"});
  EXPECT_EQ(r.out, std::string(kArgs) + "\n STOP result:\n\nFavorite /good closed!\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(SolictlProgram, StartOfTheClientAndTheStartBroadcast) {
  // A stand-in client: a shell script that records its arguments and its
  // standard input (the password comes through a pipe, never in argv).
  std::string client = dir_ / "fakeclient";
  std::string record = dir_ / "record";
  {
    // The inner block closes the stream before the script is used. Its text must be on disk, and a
    // file still open for writing can't be executed.
    std::ofstream s(client);
    // The script writes to a temporary name and renames it at the end, so once the record exists
    // it is complete and can be read without a further wait.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record
      << ".tmp'\nread -r pw; printf 'stdin:%s\\n' \"$pw\" >> '" << record << ".tmp'\nmv '" << record << ".tmp' '"
      << record << "'\n";
  }
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  ASSERT_EQ(AddRegistryKeyA(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command"), 0);
  // The null name sets the key's default value, the place of the start command: the quoted path of
  // the program followed by a "%1" argument.
  ASSERT_EQ(AddRegistryStringValueA(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command",
                                    nullptr, ("\"" + client + "\" \"%1\"").c_str()),
            0);
  Peer peer;
  // Status 34 answers the start while the session is still in state 1, and status 35 then brings
  // the state that is printed as Session.State.
  peer.onStart = [](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{2, solictl::EncodeSessionReply(34, 1, 87654321, "")},
                   {2, solictl::EncodeSessionReply(35, 2, 87654321, "")}};
  };
  // The password on the command line, or as "-" with the password the first
  // line of the program's own standard input.
  struct Case {
    const char* password;
    const char* input;
  };
  // The second input has a carriage return before the line end and a second line. Both rows must
  // hand the client the same password, so the return is dropped and the rest of the input is not
  // passed on.
  const Case cases[] = {{"se cret", nullptr}, {"-", "se cret\r\nnot this\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The record of the previous round would satisfy the wait below at once and be read in place
    // of the new one.
    std::filesystem::remove(record);
    std::string input;
    if (c.input) {
      input = dir_ / "input";
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the program reads it.
      std::ofstream(input, std::ios::binary) << c.input;
    }
    // The value of /uh decodes to x, slash, h and a space. It looks like an option inside a value,
    // so it shows whether the program passes its arguments on as separate elements or joins and
    // splits them.
    RunOutput r = Run({"-start", "/h", "gw.test:8443", "/uh", "782f6820", "/p", c.password, "/m", "Advanced", "/nb"},
                      true, input);
    EXPECT_EQ(r.out, std::string(kArgs) +
                         "\n START result:\n\nVardle Client started!\n\nsession id: 87654321\n"
                         "Session.State = connected");
    EXPECT_EQ(r.status, 0);
    // With /nb the program may end before the script has written its record, so the test waits for
    // the file.
    ASSERT_TRUE(q9test::PumpUntil([&] { return std::filesystem::exists(record); }, 10000));
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // One element per option word and per value; a decoded user name stays one value.
    EXPECT_EQ(text, "/h\ngw.test:8443\n/u\nx/h \n/p\n-\n/m\nAdvanced\n/nb\nstdin:se cret\n");
  }
  // An empty line is no password: a wrong value, and no client is started.
  std::string empty = dir_ / "empty";
  std::ofstream(empty) << "\n";
  std::filesystem::remove(record);
  RunOutput r = Run({"-start", "/h", "gw.test:8443", "/p", "-"}, true, empty);
  EXPECT_EQ(r.out, std::string(kArgs) + "\n START result:\n\n\n START result:\n\nError: Wrong value!\n");
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A start waits for the logon's outcome: the session id comes with a session
// that came up, a refused logon tells why and gives no id.
TEST_F(SolictlProgram, TheStartTellsTheLogonsOutcome) {
  std::string client = dir_ / "fakeclient";
  {
    std::ofstream s(client);
    // The script just has to be startable. The peer plays the running client and gives the
    // answers.
    s << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  ASSERT_EQ(AddRegistryKeyA(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command"), 0);
  ASSERT_EQ(AddRegistryStringValueA(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command",
                                    nullptr, ("\"" + client + "\" \"%1\"").c_str()),
            0);
  // A connected session ends with 0 here, while a start of a favourite in a running session
  // returns the state itself. The two refused logons print neither the started line nor an id, and
  // have statuses of their own, 32 and 48.
  const struct {
    std::uint32_t state;  // the session's, when its opening is told
    int status;
    const char* told;
  } cases[] = {
      {2, 0, "Vardle Client started!\n\nsession id: 87654321\nSession.State = connected"},
      {3, 1, "Vardle Client started!\n\nsession id: 87654321\nSession.State = disconnected by user"},
      {10, 32, "Error: Authentication failed\n"},
      {11, 48, "Error: Logon denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A new peer for each row, gone at the end of it, so that the start broadcast meets a single
    // client.
    Peer peer;
    // The logon still runs when the start is answered.
    peer.onStart = [&c](std::uint32_t, const std::vector<std::uint8_t>&) {
      return Replies{{2, solictl::EncodeSessionReply(34, 1, 87654321, "")},
                     {2, solictl::EncodeSessionReply(35, c.state, 87654321, "")}};
    };
    RunOutput r = Run({"-start", "/h", "gw.test"});
    EXPECT_EQ(r.out, std::string(kArgs) + "\n START result:\n\n" + c.told);
    EXPECT_EQ(r.status, c.status);
  }
}

// ---- the profile listing -----------------------------------------------------------------

void WriteFile(const std::string& path, const std::string& text) {
  // The profiles lie several folders deep under the test's folder, and opening a stream for
  // writing does not create those folders.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The third item has no address and a complete one follows it, which shows what an incomplete item
// does to the rest of the list.
const char* const kServers =
    "<?xml version=\"1.0\"?>\n<PROFILE>\n <SERVERS>\n"
    "  <SITEM><ADDRESS>gw.example.test</ADDRESS><ALIAS>Main office</ALIAS></SITEM>\n"
    "  <SITEM><ADDRESS>gw2.example.test:8443</ADDRESS></SITEM>\n"
    "  <SITEM><ALIAS>no address</ALIAS></SITEM>\n"
    "  <SITEM><ADDRESS>after.example.test</ADDRESS></SITEM>\n"
    " </SERVERS>\n</PROFILE>\n";
// The listing ends at the first item without an address, so "after.example.test" does not appear.
// A port not given in the address is shown as 443, and the alias adds a column of its own when
// there is one.
const char* const kServerLines =
    "\nName\tAddress\tPort\tDescription\n"
    "gw.example.test\t443\tMain office\t\n"
    "gw2.example.test\t8443\t\n";

TEST_F(SolictlProgram, ProfileListingOfTheDefaultAndAGivenProfile) {
  const std::string title = std::string(kArgs) + "\n PROFILE result:\n\n";
  // This is the user's default profile, found below the XDG_CONFIG_HOME folder that the fixture
  // sets.
  WriteFile(dir_ / "config/Halbrook/VPN/client.q9c", kServers);
  RunOutput r = Run({"-profile"});
  EXPECT_EQ(r.out, title + "Data from default profile:\n" + kServerLines);
  EXPECT_EQ(r.status, 0);

  WriteFile(dir_ / "other.q9c", "<PROFILE><SERVERS><SITEM><ADDRESS>x.test:10443</ADDRESS></SITEM></SERVERS></PROFILE>");
  r = Run({"-profile", "/c", dir_ / "other.q9c"});
  // A profile named with /c is listed without the line about the default profile.
  EXPECT_EQ(r.out, title + "\nName\tAddress\tPort\tDescription\nx.test\t10443\t\n");
  EXPECT_EQ(r.status, 0);

  // A profile without servers prints the header line alone.
  WriteFile(dir_ / "empty.q9c", "<PROFILE><UI/></PROFILE>");
  r = Run({"-profile", "/c", dir_ / "empty.q9c"});
  EXPECT_EQ(r.out, title + "\nName\tAddress\tPort\tDescription\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(SolictlProgram, ProfileListingFallsBackToTheSetupProfile) {
  const std::string title = std::string(kArgs) + "\n PROFILE result:\n\n";
  const std::string warnings =
      "Data from default profile:\nWarning: Can't read from default profile!\nData from setup profile:\n";
  // No profile of the user's and no start command.
  RunOutput r = Run({"-profile"});
  // Without a registered start command there is no program folder to look in, and the status is
  // 251. Once the command is registered but no profile lies there, the message is longer and the
  // status is 253.
  EXPECT_EQ(r.out, title + warnings + "\nError: Profile wrong path!\n");
  EXPECT_EQ(r.status, 251);

  // The setup profile beside the registered program.
  const char* key = "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command";
  ASSERT_EQ(AddRegistryKeyA(HKEY_LOCAL_MACHINE, key), 0);
  // The program named here is not created at any point in this test. Its path serves to find the
  // folder in which config.q9c is looked for.
  ASSERT_EQ(AddRegistryStringValueA(HKEY_LOCAL_MACHINE, key, nullptr,
                                    ("\"" + (dir_ / "prog/q9qnclientW") + "\" \"%1\"").c_str()),
            0);
  r = Run({"-profile"});
  EXPECT_EQ(r.out, title + warnings + "Error: can not load profile\nError: Profile wrong path!\n");
  EXPECT_EQ(r.status, 253);
  WriteFile(dir_ / "prog/config.q9c", kServers);
  r = Run({"-profile"});
  EXPECT_EQ(r.out, title + warnings + kServerLines);
  EXPECT_EQ(r.status, 0);
  // The machine's setup profile comes first, where the client reads it too.
  WriteFile(dir_ / "common/Halbrook/Halvern Client/config.q9c",
            "<PROFILE><SERVERS><SITEM><ADDRESS>machine.test</ADDRESS></SITEM></SERVERS></PROFILE>");
  // The profile beside the program still exists, so the single line from the machine's profile
  // shows which of the two is taken.
  r = Run({"-profile"});
  EXPECT_EQ(r.out, title + warnings + "\nName\tAddress\tPort\tDescription\nmachine.test\t443\t\n");
  // An unreadable given path is tried, then the setup profile.
  r = Run({"-profile", "/c", dir_ / "missing.q9c"});
  EXPECT_EQ(r.out, title + "Warning: Can't read from default profile!\nData from setup profile:\n" +
                       "\nName\tAddress\tPort\tDescription\nmachine.test\t443\t\n");
  // -start /c checks that the profile can be read.
  r = Run({"-start", "/c", dir_ / "missing.q9c"});
  // The profile is checked while the arguments are read, so an unreadable one counts as a wrong
  // value, with the title printed twice, and there is no fallback to the setup profile.
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.out, std::string(kArgs) + "\n START result:\n\n\n START result:\n\nError: Wrong value!\n");
}

TEST_F(SolictlProgram, ALoggedOutClientIsRestarted) {
  // The running client: a program of a name of its own, so that only this one matches.
  std::string client = dir_ / ("q9client-" + std::to_string(::getpid()));
  std::filesystem::copy_file("/bin/sleep", client);
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  const char* key = "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command";
  ASSERT_EQ(AddRegistryKeyA(HKEY_LOCAL_MACHINE, key), 0);
  ASSERT_EQ(AddRegistryStringValueA(HKEY_LOCAL_MACHINE, key, nullptr, ("\"" + client + "\" \"%1\"").c_str()), 0);
  q9proc::Process running;
  // The argument lets the copied program sleep for 30 seconds, longer than the test needs, and end
  // by itself if it is not signalled.
  ASSERT_EQ(running.Start({client, "30"}), 0);
  pid_t found = 0;
  // Just after the start the new process may not yet show the copied program as its own, so the
  // search is repeated until it is found or the limit is reached.
  ASSERT_TRUE(q9test::PumpUntil([&] { return solictl::FindClientProcessId(solictl::GetClientStartCommand(), &found); },
                                5000));
  EXPECT_EQ(found, running.Pid());

  Peer peer;
  const DWORD id = peer.id();
  // State 3 is shown as code 64, logged out. The record gives the peer's own id as the session id,
  // so the stop request that follows is sent to this peer.
  peer.onInfo = [id](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{33, solictl::EncodeStatusRecord(3, id)}};
  };
  peer.onRequest = [&running](std::uint32_t, const std::vector<std::uint8_t>&) {
    // The peer and the client process are separate here. Signalling the process makes the client
    // disappear after the stop, as the program expects before it starts a new one.
    running.Signal(SIGTERM);  // the client ends after its reply
    return Replies{{8, solictl::EncodeStopReply(4, "")}};
  };
  // The restarted program is again the copy of sleep, which knows nothing of these messages, so
  // the peer answers the start as well. State 2 in the first reply means connected already, and no
  // Session.State line follows.
  peer.onStart = [id](std::uint32_t, const std::vector<std::uint8_t>&) {
    return Replies{{2, solictl::EncodeSessionReply(34, 2, id, "")}};
  };
  RunOutput r = Run({"-start", "/h", "gw.test"});
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].first, 4u);
  EXPECT_EQ(peer.requests[0].second, Words({28, 3, 0, 0, id, 0, 1}, std::string(1, '\0')));  // 29 bytes
  const std::string sid = std::to_string(id);
  // The id is not known beforehand, so the expected number of tabs follows its length: above
  // 9999999 it has at least eight digits and takes one tab.
  EXPECT_EQ(r.out, std::string(kArgs) + "session:\tcode:\tstatus:\n\n" + sid + (id > 9999999 ? "\t" : "\t\t") +
                       "64\tlogged out\nRestarting Vardle Client...\nVardle Client closed!\n\n START result:\n\n"
                       "Vardle Client started!\n\nsession id: " + sid + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.took, 8s);
}

TEST_F(SolictlProgram, ASecondControlProgramOfTheUserFails) {
  // The first one holds the lock in the user's runtime folder.
  std::string lock = dir_ / "q9/Solictl.lock";
  std::filesystem::create_directories(dir_ / "q9");
  std::filesystem::permissions(dir_ / "q9", std::filesystem::perms::owner_all);
  // O_CLOEXEC keeps the descriptor out of the started program. An inherited copy would hold the
  // same lock and keep it alive after the close below.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RunOutput r = Run({"-info"});
  // The lock is tried before any command is handled, so even the heading is not printed.
  EXPECT_EQ(r.out, "Error code - 183");
  EXPECT_EQ(r.status, 251);
  // Once it has gone, the next one runs.
  ::close(fd);
  r = Run({"-info"});
  EXPECT_EQ(r.status, 0);
  // The program uses the existing file and must leave it readable and writable by the owner alone.
  EXPECT_EQ(std::filesystem::status(lock).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
