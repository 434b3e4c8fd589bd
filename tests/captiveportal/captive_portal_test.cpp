// The captive-portal detector: the web probe against a loopback HTTP peer
// standing as the probe host (what it sends, how each answer is read, the
// cache), the network list's stand-in on a private system bus, and the dialer
// library's stand-ins loaded into this process.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "CaptivePortalDetector.h"
#include "capture_log.h"
#include "free_port.h"
#include "loopback_server.h"
#include "probe_run.h"
#include "registry/registry.h"
#include "systemd_standin.h"
#include "temp_dir.h"
#include "wininet/wininet.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Halbrook\\RemoteAccess";

// The probe host: answers each request with the scripted bytes and keeps the requests.
class ProbePeer {
 public:
  // The callback holds this, so the peer has to stay at one address while the server runs.
  explicit ProbePeer(std::string answer)
      : answer_(std::move(answer)), server_([this](int c) { Serve(c); }) {}
  int port() const { return server_.port(); }
  // Returns a copy made under the lock, so a test can read it while Serve may still append.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  // Records the request before the answer goes out, so once a client has read its answer the
  // request is already counted. A connection that ends before a full request head is neither
  // recorded nor answered.
  void Serve(int c) {
    std::string request;
    if (!q9doctest::ReadRequestHead(c, &request)) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(request);
    }
    // write may take only part of the bytes, so the loop goes on from the offset reached.
    for (std::size_t off = 0; off < answer_.size();) {
      ssize_t w = ::write(c, answer_.data() + off, answer_.size() - off);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }
  std::string answer_;
  std::mutex lock_;
  std::vector<std::string> requests_;
  // Declared last so that it is built after the answer, lock and list that Serve uses, and
  // destroyed before them.
  q9doctest::LoopbackServer server_;
};

// Builds a whole response with the length taken from the body, so "avail\n" gives Content-Length:
// 6. Text passed as extra has to end each header line with its own \r\n, since the Connection
// header follows directly.
std::string Answer(const std::string& statusLine, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

const std::string kClean = Answer("200 OK", "avail\n");

class Detector : public ::testing::Test {
 protected:
  // The fixture's members are built before this runs, so dir_ already has its path, while
  // detector_ was constructed before these variables were set for this test.
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("Q9_COOKIE_FILE", (dir_ / "cookies.txt").c_str(), 1);
    ::mkdir((dir_ / "tmp").c_str(), 0700);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  // Only TMPDIR is removed, as it would otherwise name this test's folder for later code in the
  // process; the other two are overwritten by the next SetUp.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // The size handed over counts the terminating zero, as REG_SZ data does. A second call replaces
  // the host.
  void ProbeHost(int port) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbeHost", REG_SZ, host.c_str(),
                    static_cast<DWORD>(host.size() + 1));
  }
  // Files of the probe left in the temporary folder.
  int ProbeFilesLeft() {
    // rfind from position 0 can match only at the start of a name, so "q9cpd7" adds 1 and "xq9cpd"
    // adds 0.
    int n = 0;
    if (DIR* d = ::opendir((dir_ / "tmp").c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("q9cpd", 0) == 0;
      ::closedir(d);
    }
    return n;
  }

  q9test::TempDir dir_;
  // Declared before detector_, so the log is in place while the detector is constructed and until
  // after it is destroyed.
  CaptureLog log_;
  CCaptivePortalDetector detector_;
};

struct ProbeCase {
  const char* name;
  std::string answer;
  // The value isCaptive has to return: 1 for a portal, 0 for none or no verdict.
  int captive;
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's namespace;
// failures then show the case name.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public Detector, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, AnswerAndStatusFollowTheProbeFile) {
  const ProbeCase& c = GetParam();
  ProbePeer peer(c.answer);
  ProbeHost(peer.port());
  // A cookie the user's store holds for the probe host is not sent.
  std::string site = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  // The expiry date makes this a persistent cookie rather than one of the session, and the null
  // name leaves name and value to be read from the data. The call has to succeed, or the Cookie
  // check below would prove nothing.
  ASSERT_TRUE(InternetSetCookieA(site.c_str(), nullptr, "visit=1; expires=Fri, 01 Jan 2100 00:00:00 GMT"));
  // Starts at 0, which no case expects, so the call has to write the status itself.
  int status = 0;
  EXPECT_EQ(detector_.isCaptive(&status, FALSE), c.captive);
  EXPECT_EQ(status, c.status);
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);  // no redirect is followed
  const std::string& r = requests[0];
  EXPECT_EQ(r.rfind("GET /product/avail.txt HTTP/1.1\r\n", 0), 0u) << r;
  // The leading \r\n ties the match to the start of a header line, and the port has to be part of
  // the Host value.
  EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("Cookie"), std::string::npos) << r;
  EXPECT_EQ(r.find("Authorization"), std::string::npos) << r;
  EXPECT_EQ(ProbeFilesLeft(), 0);
}

// With status 200 only the exact six bytes "avail\n" give 0: "avail\r\n" differs by size with 7
// bytes, "AVAIL\n" has the right size but other content. 301, 302, 303 and 307 count as a portal,
// while 308, 401 and 404 give 0 and still report their status. A followed "/login" would come back
// to the same peer and raise the request count to 2.
INSTANTIATE_TEST_SUITE_P(
    CaptivePortal, Probe,
    ::testing::Values(
        ProbeCase{"Clean", kClean, 0, 200},
        ProbeCase{"CrLfLineEndBySize", Answer("200 OK", "avail\r\n"), 1, 200},
        ProbeCase{"CapitalsByContent", Answer("200 OK", "AVAIL\n"), 1, 200},
        ProbeCase{"SameSizeOtherText", Answer("200 OK", "avaiL\n"), 1, 200},
        ProbeCase{"EmptyPage", Answer("200 OK", ""), 1, 200},
        ProbeCase{"PortalPage", Answer("200 OK", "<html><body>Sign in to the guest network</body></html>"), 1, 200},
        ProbeCase{"Moved301", Answer("301 Moved Permanently", "", "Location: http://127.0.0.1:1/login\r\n"), 1, 301},
        ProbeCase{"Found302", Answer("302 Found", "", "Location: http://127.0.0.1:1/login\r\n"), 1, 302},
        ProbeCase{"SeeOther303", Answer("303 See Other", "", "Location: /login\r\n"), 1, 303},
        ProbeCase{"Temporary307", Answer("307 Temporary Redirect", "", "Location: /login\r\n"), 1, 307},
        ProbeCase{"Permanent308", Answer("308 Permanent Redirect", "", "Location: /login\r\n"), 0, 308},
        ProbeCase{"NotFound404", Answer("404 Not Found", "gone"), 0, 404},
        ProbeCase{"AuthAsked401", Answer("401 Unauthorized", "", "WWW-Authenticate: Basic realm=\"portal\"\r\n"), 0,
                  401}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused connection also answers 0, so the status is what tells it from a clean page: 0 here,
// 200 there.
TEST_F(Detector, NoAnswerIsZeroWithStatusZero) {
  q9test::RefusingPort closed;
  ProbeHost(closed.port());
  int status = 0;
  EXPECT_EQ(detector_.isCaptive(&status, FALSE), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(log_.Contains("Download failed")) << log_.Text();
  EXPECT_EQ(ProbeFilesLeft(), 0);
}

TEST_F(Detector, ACleanAnswerIsKeptForItsSecondOnly) {
  ProbePeer peer(kClean);
  ProbeHost(peer.port());
  // Two calls in one second: the second answers from the cache, without a
  // request and leaving the status 0. A pair that straddles a second is tried again.
  bool sameSecond = false;
  std::size_t before = 0;
  for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
    // Each attempt starts with an empty cache, so its first call has to probe.
    detector_.ClearCache();
    // Counted anew for each attempt, because earlier attempts have already added requests.
    before = peer.Requests().size();
    int first = 0, second = 0;
    EXPECT_EQ(detector_.isCaptive(&first, FALSE), 0);
    EXPECT_EQ(first, 200);
    int cached = detector_.isCaptive(&second, FALSE);
    // The clock is read after the second call. If it still equals the expiry, both calls fell
    // within that second: expiry 1000 and clock 1000 count, clock 1001 means another attempt.
    sameSecond = std::time(nullptr) == detector_.m_cacheExpiry;
    if (sameSecond) {
      EXPECT_EQ(cached, 0);
      EXPECT_EQ(second, 0);
      EXPECT_EQ(peer.Requests().size(), before + 1);
    }
  }
  // Fails if all five attempts straddled a second, since the cache was then not tested.
  ASSERT_TRUE(sameSecond);
  EXPECT_TRUE(log_.Contains("Using cached captive portal detection status"));
  // Once its second is over the probe runs again.
  detector_.m_cacheExpiry = std::time(nullptr) - 1;
  int status = 0;
  EXPECT_EQ(detector_.isCaptive(&status, FALSE), 0);
  EXPECT_EQ(status, 200);
  // The first call of the last attempt made one request and this one the second, so a count of 0
  // before it ends at 2.
  EXPECT_EQ(peer.Requests().size(), before + 2);
}

// The calls follow each other at once, as in the cache test, yet both reach the peer: only the
// count of 2 shows that the second answer was not a stored one.
TEST_F(Detector, APortalAnswerIsNeverCached) {
  ProbePeer peer(Answer("302 Found", "", "Location: /login\r\n"));
  ProbeHost(peer.port());
  int a = 0, b = 0;
  EXPECT_EQ(detector_.isCaptive(&a, FALSE), 1);
  EXPECT_EQ(detector_.isCaptive(&b, FALSE), 1);
  EXPECT_EQ(b, 302);
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST_F(Detector, SettingsNameThePathAndTheContent) {
  ProbePeer peer(Answer("200 OK", "ok"));
  ProbeHost(peer.port());
  // 14 characters and the terminating zero make 15. The path is stored without a leading slash,
  // and the request line has to show one.
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbePath", REG_SZ, "check/here.txt", 15);
  // With this setting the two-byte body "ok" is the clean page and "avail\n" no longer is.
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbeContent", REG_SZ, "ok", 3);
  int status = 0;
  EXPECT_EQ(detector_.isCaptive(&status, FALSE), 0);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].rfind("GET /check/here.txt HTTP/1.1\r\n", 0), 0u);
}

// The fixture sets no network list manager. Passing TRUE then ends the call with 0 and status 0
// before any probe, although the peer would have answered 200.
TEST_F(Detector, WithoutANetworkListACallThatAllowsItFails) {
  ProbePeer peer(kClean);
  ProbeHost(peer.port());
  int status = 0;
  EXPECT_EQ(detector_.isCaptive(&status, TRUE), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(log_.Contains("Network List Manager is not initialized"));
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(Detector, ProbeCommandPrintsTheAnswerAndTheStatus) {
  ProbePeer peer(Answer("302 Found", "", "Location: /login\r\n"));
  ProbeHost(peer.port());
  // The command prints the answer, a space, the status and a line end.
  EXPECT_EQ(q9test::RunProbe({"captive"}), "1 302\n");
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(ProbeFilesLeft(), 0);
}

// ---- the network list --------------------------------------------------------------

struct ListCase {
  const char* name;
  const char* network;  // the stand-in's --network, or "" for no network service
  // Passed on as the second argument of isCaptive; FALSE keeps the network list out of it.
  BOOL allow;
  int captive;
  int status;
  // Whether the peer has to see exactly one request, or none.
  bool probed;
  int enumerations;  // GetDevices calls
  const char* logged;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class NetworkList : public Detector, public ::testing::WithParamInterface<ListCase> {};

TEST_P(NetworkList, ConnectedNetworkBehindAPortalAnswersWithoutAProbe) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
  const ListCase& c = GetParam();
  // The peer always serves the clean page, so a captive answer of 1 can come only from the network
  // list.
  ProbePeer peer(kClean);
  ProbeHost(peer.port());
  q9test::SystemdStandIn bus;
  // The scripted network has to be set before Start; an empty one is not set at all, which gives a
  // bus without the network service.
  if (*c.network) bus.SetNetwork(c.network);
  ASSERT_TRUE(bus.Start(dir_.path(), "{}"));
  // Created once the bus is running. Without a manager, a call that allows the list would fail
  // without a probe.
  detector_.m_pNetworkListManager = CreateNetworkListManager();
  int status = 0;
  EXPECT_EQ(detector_.isCaptive(&status, c.allow), c.captive);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(peer.Requests().size(), c.probed ? 1u : 0u);
  EXPECT_EQ(bus.Calls("GetDevices"), c.enumerations);
  if (*c.logged) {
    EXPECT_TRUE(log_.Contains(c.logged)) << log_.Text();
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A value of 2 for either IP version on a device in state 100 gives 1 and 200 without a probe,
// even when it is the second device. Values 3 and 4 leave the answer to the probe, and so does a 2
// on a device in state 70. A failing enumeration is different from an absent service: it ends the
// call with 0 and 0 and no request, while the absent service still lets the probe run.
INSTANTIATE_TEST_SUITE_P(
    CaptivePortal, NetworkList,
    ::testing::Values(
        ListCase{"PortalOnIPv4", R"({"devices": [{"state": 100, "ip4": 4}, {"state": 100, "ip4": 2}]})", TRUE, 1, 200,
                 false, 1, "Captive portal detected by Windows in isCaptiveNLM()"},
        ListCase{"PortalOnIPv6", R"({"devices": [{"state": 100, "ip4": 4, "ip6": 2}]})", TRUE, 1, 200, false, 1, ""},
        ListCase{"LimitedLeavesItToTheProbe", R"({"devices": [{"state": 100, "ip4": 3, "ip6": 3}]})", TRUE, 0, 200,
                 true, 1, ""},
        ListCase{"FullLeavesItToTheProbe", R"({"devices": [{"state": 100, "ip4": 4, "ip6": 4}]})", TRUE, 0, 200, true,
                 1, ""},
        ListCase{"NotActivatedIsSkipped", R"({"devices": [{"state": 70, "ip4": 2}]})", TRUE, 0, 200, true, 1, ""},
        ListCase{"UnreadableConnectivityIsAWarning", R"({"devices": [{"state": 100, "broken": true}]})", TRUE, 0, 200,
                 true, 1, "Failed to get NA_InternetConnectivityV6"},
        ListCase{"NotAllowedNeverAsks", R"({"devices": [{"state": 100, "ip4": 2}]})", FALSE, 0, 200, true, 0, ""},
        ListCase{"NoNetworkServiceLeavesItToTheProbe", "", TRUE, 0, 200, true, 0, ""},
        ListCase{"FailingEnumerationEndsTheTest", R"({"devices": [], "fail": true})", TRUE, 0, 0, false, 1,
                 "Failed to enumerate networks"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the dialer library ------------------------------------------------------------

struct DialerCase {
  const char* name;
  const char* library;  // loaded before the test, or null
  int code, result, dialerStatus;  // what its exports answer
  // Chooses which address goes into the registry: the clean peer's or the refusing port's.
  bool probeAnswers;                // else the probe's port refuses
  int captive;
  int status;
  bool probed;
  const char* logged;
};

void PrintTo(const DialerCase& c, std::ostream* os) { *os << c.name; }

class Dialer : public Detector, public ::testing::WithParamInterface<DialerCase> {};

TEST_P(Dialer, ALoadedDialerAnswersUnlessItFails) {
  const DialerCase& c = GetParam();
  void* library = nullptr;
  // The library is loaded here, by the test, so the detector meets it already present in the
  // process. With null this step is skipped and the detector has to find none.
  if (c.library) {
    library = ::dlopen(c.library, RTLD_NOW);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto script = reinterpret_cast<void (*)(int, int, int)>(::dlsym(library, "DialerStandin_Script"));
    ASSERT_NE(script, nullptr);
    // Sets the answers before isCaptive runs, as the exports are called during it.
    script(c.code, c.result, c.dialerStatus);
  }
  ProbePeer peer(kClean);
  q9test::RefusingPort closed;
  ProbeHost(c.probeAnswers ? peer.port() : closed.port());
  int status = 0;
  EXPECT_EQ(detector_.isCaptive(&status, FALSE), c.captive);
  EXPECT_EQ(status, c.status);
  // The && binds tighter than the ?:, so one request is expected only when both flags are true. A
  // probe to the refusing port could not show up in this count.
  EXPECT_EQ(peer.Requests().size(), c.probed && c.probeAnswers ? 1u : 0u);
  if (*c.logged) {
    EXPECT_TRUE(log_.Contains(c.logged)) << log_.Text();
  }
  if (!library) {
    EXPECT_FALSE(log_.Contains("Dialer")) << log_.Text();  // not loaded: not a word
  }
  // The counters are read before dlclose, as the function pointer leads into the library. After
  // that the test's own reference is gone, and RTLD_NOLOAD, which loads nothing, returns non-null
  // only if something still holds the library.
  if (library) {
    // With both exports only the extended one is called.
    auto calls = reinterpret_cast<int (*)(int)>(::dlsym(library, "DialerStandin_Calls"));
    ASSERT_NE(calls, nullptr);
    // Comparing with a std::string compares the characters, not the two pointers.
    if (c.library == std::string(Q9_DIALER_BOTH)) {
      EXPECT_EQ(calls(0), 0);
    }
    ::dlclose(library);
    // The detector gave back the reference it took: the library is gone.
    EXPECT_EQ(::dlopen("libzrxdialer.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
  EXPECT_EQ(ProbeFilesLeft(), 0);
}

// The peer would give 0 and 200, so 1 and 302 in the first case can come only from the dialer. The
// plain export scripted with status 0 still yields 200 for a portal. Failures differ: code 5 from
// the extended export discards its result 1 and status 302, leaving 0 and 0, while code 31 from
// the plain one hands over to the probe.
INSTANTIATE_TEST_SUITE_P(
    CaptivePortal, Dialer,
    ::testing::Values(
        DialerCase{"ExtendedFindsAPortal", Q9_DIALER_BOTH, 0, 1, 302, true, 1, 302, false,
                   "DetectCaptivePortalInDialer (result), Captive portal detected"},
        DialerCase{"ExtendedFindsNone", Q9_DIALER_EX, 0, 0, 204, true, 0, 204, false,
                   "DetectCaptivePortalInDialer (result), No captive portal detected"},
        DialerCase{"PlainAloneGivesStatus200", Q9_DIALER_PLAIN, 0, 1, 0, true, 1, 200, false, ""},
        DialerCase{"NoExportLogsAndTheProbeDecides", Q9_DIALER_NONE, 0, 1, 0, true, 0, 200, true,
                   "GetProcAddress(pfnDialerCaptivePortalDetector_DetectEx) failed (error 127)"},
        DialerCase{"NotLoadedIsASilentProbe", nullptr, 0, 0, 0, true, 0, 200, true, ""},
        DialerCase{"AFailingExportsResultIsNoAnswer", Q9_DIALER_BOTH, 5, 1, 302, false, 0, 0, false,
                   "DetectCaptivePortalInDialer failed (error 5)"},
        DialerCase{"AFailingPlainExportLeavesTheProbe", Q9_DIALER_PLAIN, 31, 1, 0, true, 0, 200, true,
                   "DialerCaptivePortalDetector_Detect failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
