// A token logon against the simulated gateway on loopback over TLS, from
// OpenSession to OnOpenSession, beside libcurl doing the same four requests
// (token, logon form with the signed agent result, logon post, landing page)
// with a new connection and TLS handshake for each, as the session object's
// downloads make them. The figure to compare is the median of 50 logons
// ("real_time" of the _median rows; goal: under 100 ms), and the ratio of the
// two medians when they take turns (BM_TokenLogonBesideLibcurl; goal: at most 1.2).
//
// Beside them the web logon in this process (OpenSessionEx to OnOpenSession:
// token, signed client data posted to the redirect address, the gateway's
// logon page in the embedded browser reading and writing the credentials,
// its post, the session page, the desktop address reached). It needs a
// display (run the program under xvfb-run): the first logon (the browser's
// start) apart, then the median of 20 warm ones (goal: under 500 ms).
//
// And the same web logon in the logon-UI process (SingleProcessLogon off):
// the launcher beside the API library starts the process, which runs the
// pages and hands the session back (median of 10; goal: under 1.5 s more
// than the in-process road).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ZadEzorirEx.h"
#include "bench_support.h"
#include "gateway_process.h"
#include "msg/window.h"
#include "registry/registry.h"
#include "u_processinit.h"
#include "webview/webview.h"
#include "wininet/wininet.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLogons = 50;
constexpr int kWebLogons = 20;
constexpr int kProcessLogons = 10;

void SetSingleProcessLogon(DWORD on) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                  &key, nullptr);
  RegSetValueExA(key, "SingleProcessLogon", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  RegCloseKey(key);
}

unsigned char g_key[64];

struct World {
  std::string dir;
  std::unique_ptr<q9gw::GatewayProcess> gateway;

  World() {
    char tmpl[] = "/tmp/q9benchlogon.XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME"}) setenv(name, dir.c_str(), 1);
    gateway = std::make_unique<q9gw::GatewayProcess>();
    setenv("SSL_CERT_FILE", gateway->caFile().c_str(), 1);
    for (int i = 0; i < 64; ++i) g_key[i] = static_cast<unsigned char>(i * 31 + 7);
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    DWORD on = 1;
    RegSetValueExA(key, "SingleProcessLogon", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    RegSetValueExA(key, "AgentSignatureKey", 0, REG_BINARY, g_key, sizeof g_key);
    RegCloseKey(key);
    std::string hex;
    for (unsigned char c : g_key) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    gateway->configure(R"({"gateway": {"agent_key": ")" + hex + R"("}})");
  }
  ~World() {
    gateway.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

// The session's dispatch events: the time OnOpenSession (or its failure) arrives.
class Events : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** p) override {
    *p = riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IZadEzorirEventsEx ? this : nullptr;
    return *p ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == DISPID_OnOpenSession || id == DISPID_OnOpenSessionFailed) {
      at = Clock::now();
      opened = id == DISPID_OnOpenSession;
      done = true;
    }
    return S_OK;
  }
  bool done = false, opened = false;
  Clock::time_point at;
};

// Advises the session's dispatch events to 'events' through 'point'; the cookie.
DWORD Advise(IUnknown* api, Events* events, CComPtr<IConnectionPoint>& point) {
  CComPtr<IConnectionPointContainer> container;
  DWORD cookie = 0;
  api->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  container->FindConnectionPoint(DIID__IZadEzorirEventsEx, &point);
  point->Advise(events, &cookie);
  return cookie;
}

// One token logon of a new session object, OpenSession to OnOpenSession: its
// time in seconds, or a negative number when it did not succeed.
double SessionObjectTokenLogon(int port) {
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
  CComPtr<IZadEzorirEx> api;
  q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirEx, reinterpret_cast<void**>(&api));
  CComPtr<IConnectionPoint> point;
  Events events;
  DWORD cookie = Advise(api, &events, point);
  CComBSTR host(u"localhost"), user(u"alice"), password(u"secret");
  auto start = Clock::now();
  api->OpenSession(host, port, user, password);
  auto deadline = start + std::chrono::seconds(30);
  while (!events.done && Clock::now() < deadline) q9msg::WaitDispatching(0, nullptr, 5);
  point->Unadvise(cookie);
  return events.opened ? std::chrono::duration<double>(events.at - start).count() : -1;
}

void BM_SessionObjectTokenLogon(benchmark::State& state) {
  World& w = TheWorld();
  const int port = w.gateway->httpsPort();
  for (auto _ : state) {
    const double took = SessionObjectTokenLogon(port);
    if (took < 0) {
      state.SkipWithError("the logon did not succeed");
      break;
    }
    state.SetIterationTime(took);
  }
}

// The web logon: the thread's messages and the browser's loop run until the
// answer. The object is stopped after each logon, which gives its browser up.
void WebLogon(benchmark::State& state, bool process = false) {
  World& w = TheWorld();
  SetSingleProcessLogon(process ? 0 : 1);
  LogonUIThread::SetLibraryPath(Q9QNAPI_LIBRARY);
  static const bool display = [] {
    if (!q9web::DisplayAvailable()) return false;
    InitProcessEventHandler();  // as the library's load does
    return true;
  }();
  if (!display) {
    state.SkipWithError("no display (run under xvfb-run)");
    return;
  }
  const int port = w.gateway->httpsPort();
  for (auto _ : state) {
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    CComPtr<IZadEzorirExWithWebLogin> api;
    q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirExWithWebLogin, reinterpret_cast<void**>(&api));
    CComPtr<IZadEzorirLoginEx> login;
    api.QueryInterface(&login);
    CComPtr<IConnectionPoint> point;
    Events events;
    DWORD cookie = Advise(api, &events, point);
    CComBSTR host(u"localhost"), user(u"alice"), password(u"secret");
    auto start = Clock::now();
    api->OpenSessionEx(host, port, user, password, nullptr, VARIANT_FALSE);
    auto step = [](void* e) {
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      return static_cast<Events*>(e)->done;
    };
    q9web::PumpUntil(step, &events, 30000);
    login->Stop();
    point->Unadvise(cookie);
    // The browser's windows go before the next logon starts.
    q9web::PumpUntil([](void*) { return false; }, nullptr, 50);
    if (!events.opened) {
      state.SkipWithError("the web logon did not succeed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(events.at - start).count());
  }
}

void BM_SessionObjectWebLogonFirst(benchmark::State& state) { WebLogon(state); }
void BM_SessionObjectWebLogonWarm(benchmark::State& state) { WebLogon(state); }
void BM_SessionObjectWebLogonProcess(benchmark::State& state) {
  WebLogon(state, true);
  SetSingleProcessLogon(1);
}

// libcurl: the same four requests, one easy handle (connection) each, cookies shared.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string Base64(const unsigned char* bytes, int n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, n);
  out.resize(static_cast<size_t>(len));
  return out;
}

bool CurlRequest(CURLSH* share, const std::string& url, const std::string* body, std::string& answer) {
  CURL* easy = curl_easy_init();
  answer.clear();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy, CURLOPT_CAINFO, TheWorld().gateway->caFile().c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  if (body) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
  long status = 0;
  bool ok = curl_easy_perform(easy) == CURLE_OK &&
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(easy);
  return ok;
}

// libcurl's same four requests: their time in seconds, or a negative number
// when the logon did not succeed.
double LibcurlSameRequests(const std::string& base) {
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  std::string answer;
  std::smatch m;
  auto start = Clock::now();
  bool ok = CurlRequest(share, base + "/my.logon.php3?outform=xml&get_token=1&client_version=2.0", nullptr, answer) &&
            std::regex_search(answer, m, std::regex("<token>([^<]*)</token>"));
  if (ok) {
    std::string query = "session=&device_info=<agent_info><type>standalone</type><version>2.0</version>"
                        "<platform>Linux</platform><cpu>x86</cpu><javascript>no</javascript><activex>no</activex>"
                        "<plugin>no</plugin><landinguri></landinguri><lockedmode>no</lockedmode><hostname>aA==</hostname>"
                        "<app_id>api</app_id></agent_info>&agent_result=&token=" + m[1].str();
    unsigned char digest[16];
    unsigned int n = 0;
    HMAC(EVP_md5(), g_key, sizeof g_key, reinterpret_cast<const unsigned char*>(query.data()), query.size(), digest, &n);
    std::string whole = query + "&signature=" + Base64(digest, static_cast<int>(n));
    std::string body = "outform=xml&client_version=2.0&no_inspectors=1&pre_inspection=" +
                       Base64(reinterpret_cast<const unsigned char*>(whole.data()), static_cast<int>(whole.size()));
    std::string post = "username=%61%6c%69%63%65&password=%73%65%63%72%65%74&vhost=standard&lang=en";
    ok = CurlRequest(share, base + "/my.logon.php3", &body, answer) &&
         answer.find("logon_form") != std::string::npos &&
         CurlRequest(share, base + "/my.activation.php3", &post, answer) &&
         std::regex_search(answer, m, std::regex("name=\"refresh_url\" href=\"([^\"]*)\"")) &&
         CurlRequest(share, base + m[1].str(), nullptr, answer);
  }
  auto end = Clock::now();
  curl_share_cleanup(share);
  return ok ? std::chrono::duration<double>(end - start).count() : -1;
}

void BM_LibcurlSameRequests(benchmark::State& state) {
  World& w = TheWorld();
  const std::string base = "https://localhost:" + std::to_string(w.gateway->httpsPort());
  for (auto _ : state) {
    const double took = LibcurlSameRequests(base);
    if (took < 0) {
      state.SkipWithError("the libcurl logon did not succeed");
      break;
    }
    state.SetIterationTime(took);
  }
}

// The two side by side, taking turns so that both see the same machine: the
// medians of 50 logons each (milliseconds) and their ratio (goal: at most 1.2).
void BM_TokenLogonBesideLibcurl(benchmark::State& state) {
  World& w = TheWorld();
  const int port = w.gateway->httpsPort();
  const std::string base = "https://localhost:" + std::to_string(port);
  std::vector<double> session, curl;
  for (auto _ : state) {
    for (int i = 0; i < kLogons; ++i) {
      const double a = SessionObjectTokenLogon(port), b = LibcurlSameRequests(base);
      if (a < 0 || b < 0) {
        state.SkipWithError("a logon did not succeed");
        return;
      }
      session.push_back(a * 1000);
      curl.push_back(b * 1000);
    }
  }
  const double s = q9bench::Median(session), c = q9bench::Median(curl);
  state.counters["token_logon_ms"] = s;
  state.counters["libcurl_ms"] = c;
  state.counters["ratio"] = c > 0 ? s / c : 0;
}

BENCHMARK(BM_SessionObjectTokenLogon)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kLogons)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionObjectWebLogonFirst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionObjectWebLogonWarm)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kWebLogons)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionObjectWebLogonProcess)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kProcessLogons)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcurlSameRequests)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kLogons)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenLogonBesideLibcurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
