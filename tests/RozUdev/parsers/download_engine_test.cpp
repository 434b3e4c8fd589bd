// The download engine and the base parser against the simulated gateway:
// requests as the gateway receives them, redirects, cookies, status and
// length, failures mid-body and by time-out, and Stop.
#include <fstream>

#include "BindSecurityMgr.h"
#include "HtmlParser.h"
#include "PropertyBag.h"
#include "RozUdev.h"
#include "XMLParser.h"
#include "inetui/errordlg.h"
#include "msg/window.h"
#include "parser_fixture.h"
#include "tls_peer.h"

namespace {

using namespace q9parsertest;

// One engine with the receiver it reports to, for a single download: WaitEnd returns as soon as
// any end has been counted, so a second download on the same object would not be waited for.
struct Engine {
  CComPtr<q9com::Object<Receiver>> receiver;
  CComPtr<UBindStatusCallback> engine;
  Engine() {
    // CreateInstance leaves the new object without a reference, so the assignment to the smart
    // pointer takes the first one. CreateMoniker below has no smart pointer and calls AddRef
    // itself for the same reason.
    q9com::Object<Receiver>* r = nullptr;
    q9com::Object<Receiver>::CreateInstance(&r);
    receiver = r;
    UBindStatusCallback* e = nullptr;
    CreateBindStatusCallback(&e);
    engine = e;
  }
  HRESULT Start(const std::u16string& url, DWORD verb = BINDVERB_GET, const std::string& body = "",
                const char16_t* headers = nullptr, IUnknown* site = nullptr) {
    // FALSE marks the address as absolute. An empty body goes over as a null pointer with size 0.
    // The returned value covers only the start; how the download ended is known once the receiver
    // has its end report.
    return engine->Download(receiver, site, url.c_str(), FALSE, 0x2030, verb, body.empty() ? nullptr : body.data(),
                            static_cast<DWORD>(body.size()), headers);
  }
  // Pumps messages until the receiver has counted an end, and returns false if the deadline passes
  // first, so callers assert on it before they read any result.
  bool WaitEnd() { return PumpUntil([&] { return receiver->ends > 0; }); }
};

class DownloadEngine : public GatewayTest {};

TEST_F(DownloadEngine, GetAndPostCarryTheirHeadersAndBody) {
  gw_->configure(R"({"routes": {"* /echo": [{"body": "reply body", "headers": {"Content-Type": "text/plain"}}]}})");
  Engine get;
  // The escaped slash in the query has to reach the gateway as it stands; the recorded target
  // below would show it if it were unescaped on the way.
  ASSERT_EQ(get.Start(Url("/echo?a=%2F1"), BINDVERB_GET, "", u"X-Extra: one\r\nAccept-Language: de\r\n"), S_OK);
  ASSERT_TRUE(get.WaitEnd());
  EXPECT_EQ(get.receiver->result, S_OK);
  EXPECT_EQ(get.receiver->body, "reply body");
  EXPECT_EQ(get.engine->HttpStatus(), 200u);
  // "reply body" is 10 bytes long.
  EXPECT_EQ(get.engine->BytesReceived(), 10u);
  EXPECT_FALSE(get.engine->Redirected());
  // The caller's 0x2030 is joined with the 0x83 the engine adds on its own, which makes 0x20B3.
  EXPECT_EQ(get.engine->BindFlags(), 0x83u | 0x2030u);

  Engine post;
  ASSERT_EQ(post.Start(Url("/echo"), BINDVERB_POST, "outform=xml&client_version=2.0",
                       u"Content-Type: application/x-www-form-urlencoded\r\n"),
            S_OK);
  ASSERT_TRUE(post.WaitEnd());
  EXPECT_EQ(post.receiver->result, S_OK);
  // The first download had ended before the second began, so the order of the records is certain:
  // 0 is the GET and 1 is the POST.
  auto rec = gw_->recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].method, "GET");
  EXPECT_EQ(rec[0].target, "/echo?a=%2F1");
  EXPECT_EQ(rec[0].header("X-Extra"), "one");
  EXPECT_EQ(rec[0].header("Accept-Language"), "de");
  EXPECT_EQ(rec[0].header("Pragma"), "no-cache");
  EXPECT_EQ(rec[0].header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64)");
  EXPECT_EQ(rec[1].method, "POST");
  EXPECT_EQ(rec[1].body, "outform=xml&client_version=2.0");
  EXPECT_EQ(rec[1].header("Content-Type"), "application/x-www-form-urlencoded");
}

// The engine is its download's IBindStatusCallback: the binding reads the
// request from GetBindInfo (the body as a medium the engine keeps), and what
// a binding hands it there (data in a stream, the end) reaches the receiver.
TEST_F(DownloadEngine, TheEngineAnswersAndHearsItsBindingAsItsCallback) {
  gw_->configure(R"({"routes": {"POST /echo": [{"body": "ok"}]}})");
  Engine e;
  ASSERT_EQ(e.Start(Url("/echo"), BINDVERB_POST, "user=x&pass=y"), S_OK);
  ASSERT_TRUE(e.WaitEnd());
  ASSERT_EQ(gw_->recorded().size(), 1u);
  EXPECT_EQ(gw_->recorded()[0].body, "user=x&pass=y");
  CComPtr<IBindStatusCallback> callback;
  ASSERT_EQ(e.engine->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(&callback)), S_OK);
  CComPtr<IHttpNegotiate> negotiate;
  EXPECT_EQ(callback->QueryInterface(IID_IHttpNegotiate, reinterpret_cast<void**>(&negotiate)), S_OK);

  DWORD flags = 0;
  BINDINFO info{};
  // Each of the three refusals breaks one condition: no BINDINFO, a BINDINFO whose cbSize is still
  // 0, and no place for the flags.
  EXPECT_EQ(callback->GetBindInfo(&flags, nullptr), E_INVALIDARG);
  EXPECT_EQ(callback->GetBindInfo(&flags, &info), E_INVALIDARG) << "a size of 0";
  info.cbSize = sizeof info;
  EXPECT_EQ(callback->GetBindInfo(nullptr, &info), E_INVALIDARG);
  info.szExtraInfo = reinterpret_cast<LPWSTR>(&flags);  // cleared by the call
  ASSERT_EQ(callback->GetBindInfo(&flags, &info), S_OK);
  EXPECT_EQ(flags, 0x83u | 0x2030u);
  EXPECT_EQ(info.cbSize, sizeof info);
  EXPECT_EQ(info.szExtraInfo, nullptr);
  EXPECT_EQ(info.dwBindVerb, BINDVERB_POST);
  ASSERT_EQ(info.stgmedData.tymed, TYMED_HGLOBAL);
  // "user=x&pass=y" is 6 + 1 + 6 = 13 bytes. The count is what bounds the data, so the string
  // below is built with an explicit length and not up to a terminator.
  ASSERT_EQ(info.cbstgmedData, 13u);
  EXPECT_EQ(std::string(static_cast<const char*>(info.stgmedData.hGlobal), 13), "user=x&pass=y");
  // A medium with pUnkForRelease set does not own its memory. Whoever received it gives it back by
  // releasing that object, not by freeing the handle, and without the Release the reference would
  // stay behind.
  ASSERT_NE(info.stgmedData.pUnkForRelease, nullptr);
  info.stgmedData.pUnkForRelease->Release();

  // A binding's data and end, as it hands them over.
  CComPtr<IStream> stream;
  ASSERT_EQ(q9com::CreateMemoryStream("first,second", 12, &stream), S_OK);
  STGMEDIUM medium{};
  medium.tymed = TYMED_ISTREAM;
  // The medium only borrows the stream. The smart pointer above keeps it alive through all the
  // calls that pass the medium on.
  medium.pstm = stream.get();
  FORMATETC format{0, nullptr, 1, -1, TYMED_ISTREAM};
  // The real download left "ok" in the body, which would otherwise stand before the data handed
  // over by hand.
  e.receiver->body.clear();
  // "first,second" is 5 + 1 + 6 = 12 bytes, the amount announced here, and the engine reads it
  // from the stream within the call.
  EXPECT_EQ(callback->OnDataAvailable(BSCF_FIRSTDATANOTIFICATION, 12, &format, &medium), S_OK);
  EXPECT_EQ(e.receiver->body, "first,second");
  EXPECT_EQ(callback->OnDataAvailable(BSCF_LASTDATANOTIFICATION, 0, &format, &medium), S_OK);
  EXPECT_EQ(callback->OnStopBinding(INET_E_DOWNLOAD_FAILURE, nullptr), S_OK);
  // One end came from the real download and one from the OnStopBinding call just made. The result
  // is overwritten by the later one.
  EXPECT_EQ(e.receiver->ends, 2);
  EXPECT_EQ(e.receiver->result, INET_E_DOWNLOAD_FAILURE);
  // A stopped engine takes no more data.
  e.engine->Abort();
  EXPECT_EQ(callback->OnDataAvailable(BSCF_FIRSTDATANOTIFICATION, 12, &format, &medium), E_ABORT);
}

TEST_F(DownloadEngine, RedirectChainIsAnnouncedAndTurnsAPostIntoAGet) {
  // Two hops with different kinds of address: /start names an absolute path, while /second answers
  // with "third?x=1", which is resolved against /second and becomes /third?x=1. A 307 keeps the
  // method, but by then the method is already GET.
  gw_->configure(R"({"routes": {
      "POST /start": [{"redirect": "/second", "headers": [["Set-Cookie", "hop=1; path=/"]]}],
      "GET /second": [{"status": 307, "headers": {"Location": "third?x=1"}}],
      "GET /third": [{"body": "end", "headers": [["Set-Cookie", "a=1; path=/"], ["Set-Cookie", "b=2"],
                                                   ["Set-Cookie", "a=3; secure"]]}]}})");
  Engine e;
  ASSERT_EQ(e.Start(Url("/start"), BINDVERB_POST, "user=x", u"X-Post-Only: 1\r\n"), S_OK);
  ASSERT_TRUE(e.WaitEnd());
  EXPECT_EQ(e.receiver->result, S_OK);
  // The receiver hears of each hop with the full address, even where the Location header was
  // relative.
  EXPECT_EQ(e.receiver->redirects, (std::vector<std::string>{Base() + "/second", Base() + "/third?x=1"}));
  EXPECT_TRUE(e.engine->Redirected());
  // Verb follows the redirects: the download was started as a POST, but its last request was a
  // GET.
  EXPECT_EQ(e.engine->Verb(), BINDVERB_GET);
  // The Set-Cookie values of the final answer, in order, each followed by ";".
  EXPECT_STREQ(e.engine->ResponseCookies(), "a=1; path=/;b=2;a=3; secure;");
  EXPECT_EQ(e.engine->HttpStatus(), 200u);
  EXPECT_EQ(e.receiver->body, "end");
  auto rec = gw_->recorded();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].method, "POST");
  EXPECT_EQ(rec[0].header("X-Post-Only"), "1");
  // The body and the headers given for the POST both stop at the first hop, so neither may appear
  // in the two requests that follow.
  for (int i : {1, 2}) {
    EXPECT_EQ(rec[i].method, "GET");
    EXPECT_EQ(rec[i].body, "");
    EXPECT_FALSE(rec[i].hasHeader("X-Post-Only"));
  }
  // The redirect's own cookie reached the store and went with the next requests.
  EXPECT_EQ(rec[2].cookies.at("hop"), "1");
}

TEST_F(DownloadEngine, ErrorStatusEndsWithTheDownloadsOwnResult) {
  gw_->configure(R"({"routes": {"GET /missing": [{"status": 404, "body": "not here"}]}})");
  Engine e;
  ASSERT_EQ(e.Start(Url("/missing")), S_OK);
  ASSERT_TRUE(e.WaitEnd());
  // An HTTP error is still a finished transfer, so the result alone does not tell success. Callers
  // have to look at HttpStatus as well. The body "not here" counts as 8 received bytes.
  EXPECT_EQ(e.receiver->result, S_OK);
  EXPECT_EQ(e.engine->HttpStatus(), 404u);
  EXPECT_EQ(e.engine->BytesReceived(), 8u);
}

TEST_F(DownloadEngine, FailuresEndWithTheirResults) {
  // /cut closes after 4 of its 16 bytes. /down leads from the gateway's HTTPS address to an HTTP
  // one.
  gw_->configure(R"({"routes": {
      "GET /cut": [{"body": "0123456789abcdef", "cut_after": 4}],
      "GET /down": [{"redirect": "http://localhost:1/plain"}]}})");
  struct Case {
    const char* path;
    HRESULT want;
  } cases[] = {
      {"/cut", INET_E_DOWNLOAD_FAILURE},   // the connection closes mid-body
      {"/down", INET_E_REDIRECT_FAILED},   // a secure download is not led to plain HTTP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Engine e;
    ASSERT_EQ(e.Start(Url(c.path)), S_OK);
    ASSERT_TRUE(e.WaitEnd());
    EXPECT_EQ(e.receiver->result, c.want);
    // A failure is reported once, just like a success; a second end would make an owner handle the
    // same download twice.
    EXPECT_EQ(e.receiver->ends, 1);
  }
  Engine refused;
  // Start still succeeds when nothing listens on the port, because the connection is tried later.
  // The failure arrives through the end report.
  ASSERT_EQ(refused.Start(u"https://127.0.0.1:1/"), S_OK);
  ASSERT_TRUE(refused.WaitEnd());
  EXPECT_EQ(refused.receiver->result, INET_E_CANNOT_CONNECT);
  // A relative address needs a bind host.
  Engine relative;
  // TRUE marks the address as relative. With no site there is nobody to name the full address, so
  // the call itself fails and no end report has to be waited for.
  EXPECT_EQ(relative.engine->Download(relative.receiver, nullptr, u"/x", TRUE, 0, 0, nullptr, 0, nullptr),
            E_NOINTERFACE);
}

// A site's bind host: a relative address is what the host's moniker names.
class HostSite : public q9com::ObjectRoot, public IServiceProvider, public IBindHost {
 public:
  // The moniker that CreateMoniker returns. It does no more than hand out the address it was
  // given, which is how the engine learns the absolute form.
  struct Name : q9com::ObjectRoot, IMoniker {
    void* GetInterface(REFIID riid) {
      return riid == IID_IUnknown || riid == IID_IMoniker ? static_cast<IMoniker*>(this) : nullptr;
    }
    HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
      // A display name passes to the caller, who frees it with CoTaskMemFree, so it must come from
      // the COM task allocator. The extra unit is the terminator, which the copy below includes:
      // "/x" needs 3 units, or 6 bytes.
      auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((address.size() + 1) * sizeof(char16_t)));
      std::copy(address.c_str(), address.c_str() + address.size() + 1, out);
      *name = out;
      return S_OK;
    }
    std::u16string address;
  };
  void* GetInterface(REFIID riid) {
    // The class has two interface bases, each with its own IUnknown. COM identity requires the
    // same pointer for each IID_IUnknown query, so that one is fixed to the IServiceProvider side.
    if (riid == IID_IUnknown || riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
    if (riid == IID_IBindHost) return static_cast<IBindHost*>(this);
    return nullptr;
  }
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    *out = nullptr;
    // The bind host is the only service offered. It is this same object, asked through its other
    // interface.
    return service == SID_IBindHost ? static_cast<IBindHost*>(this)->QueryInterface(riid, out) : E_NOINTERFACE;
  }
  HRESULT CreateMoniker(LPOLESTR name, IBindCtx*, IMoniker** moniker, DWORD) override {
    // The name is noted before the refusal is decided, so the test can see that a refused address
    // did get as far as the host.
    names.push_back(WideToUtf8(name));
    if (WideToUtf8(name) == "refused") return E_ACCESSDENIED;
    q9com::Object<Name>* m = nullptr;
    q9com::Object<Name>::CreateInstance(&m);
    // The base has no path and the name starts with a slash, so plain joining is enough: the
    // gateway's address plus "/echo?q=1".
    m->address = base + name;
    // This reference belongs to the caller. Without it the object would be handed out with a count
    // of zero.
    m->AddRef();
    *moniker = m;
    return S_OK;
  }
  std::u16string base;
  std::vector<std::string> names;
};

TEST_F(DownloadEngine, ARelativeAddressIsWhatTheSitesBindHostNames) {
  gw_->configure(R"({"routes": {"GET /echo": [{"body": "relative"}]}})");
  q9com::Object<HostSite>* host = nullptr;
  ASSERT_EQ(q9com::Object<HostSite>::CreateInstance(&host), S_OK);
  // The cast chooses one of the two IUnknown bases; a direct conversion from HostSite would be
  // ambiguous.
  CComPtr<IUnknown> site(static_cast<IServiceProvider*>(host));
  host->base = Url("");
  Engine e;
  ASSERT_EQ(e.engine->Download(e.receiver, site, u"/echo?q=1", TRUE, 0, BINDVERB_GET, nullptr, 0, nullptr), S_OK);
  ASSERT_TRUE(e.WaitEnd());
  EXPECT_EQ(e.receiver->result, S_OK);
  EXPECT_EQ(e.receiver->body, "relative");
  EXPECT_EQ(gw_->recorded().back().target, "/echo?q=1");
  // The host's refusal is the download's, before anything is sent.
  Engine refused;
  // The refusal comes back from Download directly, so there is no WaitEnd here and the gateway's
  // record still holds one request.
  EXPECT_EQ(refused.engine->Download(refused.receiver, site, u"refused", TRUE, 0, BINDVERB_GET, nullptr, 0, nullptr),
            E_ACCESSDENIED);
  EXPECT_EQ(host->names, (std::vector<std::string>{"/echo?q=1", "refused"}));
  EXPECT_EQ(gw_->recorded().size(), 1u);
}

TEST_F(DownloadEngine, SlowAnswerEndsByTimeOut) {
  gw_->configure(R"({"routes": {"GET /slow": [{"body": "late", "delay_ms": 4000}]}})");
  // The usual value is written back as a constant and not read beforehand, so it has to match what
  // the other tests expect to run with.
  DWORD ms = 500, usual = 30000;
  // A null handle sets the default for the whole process and not for one request, which is why it
  // must be put back before the test ends.
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
  Engine e;
  auto t0 = std::chrono::steady_clock::now();
  // No ASSERT may stand between here and the line that restores the option: a failing one would
  // leave the test at once, and later tests would run with 500 ms. The outcome is kept in a
  // variable and asserted afterwards.
  HRESULT started = e.Start(Url("/slow"));
  bool ended = started == S_OK && e.WaitEnd();
  InternetSetOptionA(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &usual, sizeof usual);
  ASSERT_TRUE(ended);
  EXPECT_EQ(e.receiver->result, INET_E_CONNECTION_TIMEOUT);
  // The server answers only after 4000 ms, so an end before 3500 ms can only come from the 500 ms
  // limit, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
}

// Downloads share their threads: one that a server holds up keeps no other
// waiting, whether it started before or while it is held, and ends once let go.
TEST_F(DownloadEngine, ADownloadHeldByItsServerKeepsNoOtherWaiting) {
  gw_->configure(R"({"routes": {"GET /held": [{"body": "late", "hold": "h"}], "GET /quick": [{"body": "now"}]}})");
  Engine warm;  // leaves a thread waiting for the next download
  ASSERT_EQ(warm.Start(Url("/quick")), S_OK);
  ASSERT_TRUE(warm.WaitEnd());
  Engine held, first, second;
  ASSERT_EQ(held.Start(Url("/held")), S_OK);
  // Counts the warm-up request and the held one. Waiting for the second record makes sure the
  // server really has hold of that download before the next one is started.
  ASSERT_TRUE(PumpUntil([&] { return gw_->recorded().size() == 2; }));
  ASSERT_EQ(first.Start(Url("/quick")), S_OK);
  ASSERT_TRUE(first.WaitEnd());
  ASSERT_EQ(second.Start(Url("/quick")), S_OK);
  ASSERT_TRUE(second.WaitEnd());
  EXPECT_EQ(first.receiver->body, "now");
  EXPECT_EQ(second.receiver->body, "now");
  // Both quick downloads are complete while the held one has not ended, which shows that they did
  // not wait behind it.
  EXPECT_EQ(held.receiver->ends, 0);
  gw_->release("h");
  ASSERT_TRUE(held.WaitEnd());
  EXPECT_EQ(held.receiver->result, S_OK);
  EXPECT_EQ(held.receiver->body, "late");
}

TEST_F(DownloadEngine, StopEndsTheDownloadWithoutAnEndReport) {
  // 40 bytes in pieces of 4 make 10 pieces, 50 ms apart, so the whole reply takes about half a
  // second.
  gw_->configure(R"({"routes": {"GET /trickle": [{"body": "0123456789012345678901234567890123456789",
                                                  "trickle": {"bytes": 4, "interval_ms": 50}}]}})");
  Engine e;
  // The stop is called from inside the receiver's OnData, while the engine is still handing over
  // data. This is the hard case, since the engine must survive being stopped within its own
  // notification.
  e.receiver->onFirstData = [](UBindStatusCallback* download) { download->Abort(); };
  ASSERT_EQ(e.Start(Url("/trickle")), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return !e.receiver->body.empty(); }));
  // 600 ms is longer than the full reply would take, so an end report sent in spite of the stop
  // would have arrived by now.
  PumpFor(600);
  EXPECT_EQ(e.receiver->ends, 0);
  EXPECT_TRUE(e.engine->Aborted());
  EXPECT_LT(e.receiver->body.size(), 40u);
}

TEST_F(DownloadEngine, SilentSiteAddsSilentOperation) {
  UBindSecurityMgrImpl* manager = nullptr;
  ASSERT_EQ(CreateBindSecurityMgr(&manager), S_OK);
  CComPtr<IUnknown> site;
  // Attach takes over the reference that came with the creation instead of adding one. The raw
  // manager pointer stays usable for as long as site lives.
  site.Attach(manager->GetUnknown());
  manager->SetSilent(1);
  Engine e;
  ASSERT_EQ(e.Start(Url("/pre/config.php?version=2.0"), BINDVERB_GET, "", nullptr, site), S_OK);
  // The site's silence adds 0x1000 to the usual flags, 0x30B3 in all. They are read before the end
  // is awaited, so Download must have settled them already.
  EXPECT_EQ(e.engine->BindFlags(), 0x83u | 0x1000u | 0x2030u);
  ASSERT_TRUE(e.WaitEnd());
  EXPECT_EQ(e.receiver->result, S_OK);
}

// What the site of a download decides when the server's certificate comes
// from no trusted root: the user is asked (in a dialog the owner window owns)
// only while the session allows a user interface, and what the user accepts
// is sent again.
TEST_F(DownloadEngine, ACertificateProblemIsTheSitesAndThenTheUsersToDecide) {
  HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  // The page is written in a block of its own, so that the stream is closed and the text is on
  // disk before the server that reads this folder is started.
  q9test::TempDir files;
  { std::ofstream(files.path() + "/page") << "served"; }
  q9tlstest::SServer server(q9tlstest::Certificates().selfSigned, {"-WWW"}, files.path());
  struct Case {
    LONG silent;
    bool interactive;
    bool accept;
    int prompts;
    HRESULT result;
  } cases[] = {
      {0, true, true, 1, S_OK},                         // the user accepts
      {0, true, false, 1, INET_E_INVALID_CERTIFICATE},  // the user declines
      {1, true, true, 0, INET_E_INVALID_CERTIFICATE},   // silent: nobody is asked
      {0, false, true, 0, INET_E_INVALID_CERTIFICATE},  // an established session asks nobody
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    int prompts = 0;
    // The replacement dialog refers to variables of this round of the loop. Each round therefore
    // installs its own, and it is removed after the loop before anything else could call it.
    inetui::SetInternetErrorUi([&](HWND window, HINTERNET request, DWORD error, DWORD) -> DWORD {
      ++prompts;
      EXPECT_EQ(window, owner);
      EXPECT_EQ(error, ERROR_INTERNET_INVALID_CA);
      if (!c.accept) return ERROR_CANCELLED;
      // Accepting takes both steps: the flag lets this request pass the unknown root, and the
      // return value asks for it to be sent again. A retry without the flag would meet the same
      // certificate error.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      return ERROR_INTERNET_FORCE_RETRY;
    });
    // A new manager for every round, so no setting from an earlier case is left in the site.
    UBindSecurityMgrImpl* manager = nullptr;
    ASSERT_EQ(CreateBindSecurityMgr(&manager), S_OK);
    CComPtr<IUnknown> site;
    site.Attach(manager->GetUnknown());
    manager->SetSilent(c.silent);
    manager->SetInteractive(c.interactive);
    manager->SetOwnerWindow(owner);
    Engine e;
    ASSERT_EQ(e.Start(Utf8ToWide(("https://localhost:" + std::to_string(server.port()) + "/page").c_str()),
                      BINDVERB_GET, "", nullptr, site),
              S_OK);
    ASSERT_TRUE(e.WaitEnd());
    EXPECT_EQ(e.receiver->result, c.result);
    // When the certificate is refused, nothing of the page may reach the receiver, not even in
    // part.
    EXPECT_EQ(e.receiver->body, c.result == S_OK ? "served" : "");
    EXPECT_EQ(prompts, c.prompts);
    // The attempt that failed before the retry must not be reported as an end of its own.
    EXPECT_EQ(e.receiver->ends, 1);
  }
  inetui::SetInternetErrorUi(nullptr);
  DestroyWindow(owner);
}

// A server's own challenge is never answered with the site's proxy
// credentials: the user answers it in a dialog of the owner window, or the
// download fails; it is not handed on as a reply.
TEST_F(DownloadEngine, AServersChallengeIsTheUsersToAnswer) {
  HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  UBindSecurityMgrImpl* manager = nullptr;
  ASSERT_EQ(CreateBindSecurityMgr(&manager), S_OK);
  CComPtr<IUnknown> site;
  site.Attach(manager->GetUnknown());
  CComBSTR user(u"proxyuser"), password(u"proxysecret");
  manager->SetProxyCredentials(user, nullptr, password);
  const std::string challenge =
      R"({"status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"gw\""}, "body": "who?"})";
  for (bool withWindow : {false, true}) {
    SCOPED_TRACE(withWindow);
    // Clears the requests recorded in the round before, so the check for Authorization looks at
    // this round alone.
    gw_->reset();
    // The answers are used in order: the first request gets the 401 and a repeated one gets
    // "granted". Without a window there is no second request, so the challenge is all that is
    // served.
    gw_->configure(R"({"routes": {"GET /private": [)" + challenge + R"(, {"body": "granted"}]}})");
    manager->SetOwnerWindow(withWindow ? owner : nullptr);
    int prompts = 0;
    inetui::SetInternetErrorUi([&](HWND window, HINTERNET, DWORD error, DWORD) -> DWORD {
      ++prompts;
      EXPECT_EQ(window, owner);
      EXPECT_EQ(error, ERROR_INTERNET_INCORRECT_PASSWORD);
      return ERROR_INTERNET_FORCE_RETRY;
    });
    Engine e;
    ASSERT_EQ(e.Start(Url("/private"), BINDVERB_GET, "", nullptr, site), S_OK);
    ASSERT_TRUE(e.WaitEnd());
    EXPECT_EQ(prompts, withWindow ? 1 : 0);
    EXPECT_EQ(e.receiver->result, withWindow ? S_OK : INET_E_AUTHENTICATION_REQUIRED);
    // Without a window the body of the 401, "who?", is held back and the receiver sees only the
    // failure.
    EXPECT_EQ(e.receiver->body, withWindow ? "granted" : "");
    for (const auto& r : gw_->recorded()) EXPECT_FALSE(r.hasHeader("Authorization")) << r.raw;
  }
  inetui::SetInternetErrorUi(nullptr);
  DestroyWindow(owner);
}

// The base parser: Load without Init, the end report and its context, Stop.
TEST_F(DownloadEngine, ParserReportsTheEndOnceWithItsContext) {
  CComPtr<q9com::Object<Owner>> owner;
  {
    q9com::Object<Owner>* o = nullptr;
    q9com::Object<Owner>::CreateInstance(&o);
    owner = o;
  }
  UHTTPParser* raw = nullptr;
  ASSERT_EQ(CreateHTTPParser(&raw), S_OK);
  CComPtr<IUnknown> keep(raw->GetUnknown());  // the test's own reference, beside the owner's
  raw->GetUnknown()->AddRef();                // the owner's, given up by Stop
  CComVariant context(LONG{8});
  // The calls up to the first good Load check the order of use: Load fails before Init, Init works
  // once, and an address is required even after that.
  EXPECT_EQ(raw->Load(Url("/").c_str(), &context, FALSE, 0x2030, BINDVERB_GET, nullptr, 0, nullptr), E_FAIL);
  ASSERT_EQ(raw->Init(owner, nullptr), S_OK);
  EXPECT_EQ(raw->Init(owner, nullptr), E_UNEXPECTED);
  EXPECT_EQ(raw->Load(nullptr, &context, FALSE, 0, 0, nullptr, 0, nullptr), E_INVALIDARG);
  gw_->configure(R"({"routes": {"GET /check": [{"redirect": "/landed"}], "GET /landed": [{"body": ""}]}})");
  ASSERT_EQ(raw->Load(Url("/check").c_str(), &context, FALSE, 0x2030, BINDVERB_GET, nullptr, 0, nullptr), S_OK);
  // No messages have been pumped since Load, so the download cannot have reported yet, and until
  // it does the result reads as a failure.
  EXPECT_EQ(raw->BindResult(), E_FAIL);
  ASSERT_TRUE(PumpUntil([&] { return !owner->reports.empty(); }));
  // Gives a second report time to arrive; without this pause the count of one would prove little.
  PumpFor(100);
  ASSERT_EQ(owner->reports.size(), 1u);
  EXPECT_EQ(owner->reports[0].parser, raw->GetUnknown());
  EXPECT_EQ(owner->reports[0].context, 8);
  EXPECT_EQ(owner->reports[0].result, S_OK);
  LONG redirected = 0, status = 0, length = 0;
  CComBSTR target;
  ASSERT_EQ(raw->GetRedirect(&redirected, &target), S_OK);
  EXPECT_EQ(redirected, 1);
  EXPECT_EQ(WideToUtf8(target), Base() + "/landed");
  ASSERT_EQ(raw->GetHttpStatus(&status), S_OK);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(raw->GetContentLength(&length), S_OK);
  // An empty reply has length 0, which differs from the -1 that stands for no download further
  // down.
  EXPECT_EQ(length, 0);
  ASSERT_EQ(raw->Stop(), S_OK);
  // After Stop the getters fail but still write their outputs: 404 replaces the 200 read before
  // and -1 replaces the 0. A caller that ignores the result does not go on with old values.
  EXPECT_EQ(raw->GetHttpStatus(&status), E_FAIL);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(raw->GetContentLength(&length), E_FAIL);
  EXPECT_EQ(length, -1);
}

// The configuration download's redirect resolution: its target hears where
// the download was led (or nothing), and no end report follows.
class ResolvedTarget : public q9com::ObjectRoot, public IZadEzorirCfgManagerCallback {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IZadEzorirCfgManagerCallback)
      return static_cast<IZadEzorirCfgManagerCallback*>(this);
    return nullptr;
  }
  LONG OnProgress(LONG, LONG, LONG) override { return 0; }
  HRESULT OnServerResolved(BSTR url) override {
    // A null address is written down as a word of its own, so being told that there was no
    // redirect can be told apart from not being called.
    resolved.push_back(url ? WideToUtf8(url) : "<null>");
    return S_OK;
  }
  std::vector<std::string> resolved;
};

TEST_F(DownloadEngine, RedirectResolutionTellsItsTargetAndStopsItself) {
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"redirect": "https://localhost:1/elsewhere"}],
                                "GET /direct": [{"body": "x"}]}})");
  for (const char* path : {"/pre/config.php?version=2.0", "/direct"}) {
    SCOPED_TRACE(path);
    CComPtr<q9com::Object<Owner>> owner;
    q9com::Object<Owner>* o = nullptr;
    q9com::Object<Owner>::CreateInstance(&o);
    owner = o;
    CComPtr<q9com::Object<ResolvedTarget>> target;
    q9com::Object<ResolvedTarget>* t = nullptr;
    q9com::Object<ResolvedTarget>::CreateInstance(&t);
    target = t;
    UHTTPParserEx* p = nullptr;
    ASSERT_EQ(CreateHTTPParserEx(&p), S_OK);
    p->GetUnknown()->AddRef();  // the owner's reference; the parser's own Stop gives it up
    ASSERT_EQ(p->Init(owner, nullptr), S_OK);
    // The target is set before Load, so it is in place whenever the answer comes.
    p->SetTarget(static_cast<IZadEzorirCfgManagerCallback*>(target.get()));
    CComVariant context(LONG{4});
    ASSERT_EQ(p->Load(Url(path).c_str(), &context, FALSE, 0x2030, BINDVERB_GET, nullptr, 0, nullptr), S_OK);
    // The wait is on the target, not the owner, because this parser sends its owner no end report
    // and waiting for one would run into the deadline.
    ASSERT_TRUE(PumpUntil([&] { return !target->resolved.empty(); }));
    PumpFor(100);
    ASSERT_EQ(target->resolved.size(), 1u);
    // The first hop's answer is the redirect; the target is not followed (port 1 refuses).
    EXPECT_EQ(target->resolved[0], std::string(path) == "/direct" ? "<null>" : "https://localhost:1/elsewhere");
    EXPECT_TRUE(owner->reports.empty());
  }
}

// Runs one parser's download to its end report; the parser stays with the caller.
template <class P>
HRESULT RunParser(P* p, const std::u16string& url, DWORD verb = BINDVERB_GET, const std::string& body = "") {
  CComPtr<q9com::Object<Owner>> owner;
  q9com::Object<Owner>* o = nullptr;
  q9com::Object<Owner>::CreateInstance(&o);
  owner = o;
  if (FAILED(p->Init(owner, nullptr))) return E_FAIL;
  CComVariant context(LONG{1});
  const char16_t* headers = verb == BINDVERB_POST ? u"Content-Type: application/x-www-form-urlencoded\r\n" : nullptr;
  HRESULT hr = p->Load(url.c_str(), &context, FALSE, 0x2030, verb, body.empty() ? nullptr : body.data(),
                       static_cast<DWORD>(body.size()), headers);
  if (FAILED(hr)) return hr;
  if (!PumpUntil([&] { return !owner->reports.empty(); })) return E_ABORT;
  return owner->reports[0].result;
}

// A parser as an owner holds it: one reference that its Stop gives up (and
// with it the download engine, which holds the parser while it lives).
template <class P, HRESULT (*Create)(P**)>
struct Held {
  P* p = nullptr;
  CComPtr<IUnknown> keep;
  Held() {
    Create(&p);
    // Two references are taken, one kept here and one in the owner's name, because Stop gives up
    // the owner's.
    keep = p->GetUnknown();
    p->GetUnknown()->AddRef();
  }
  // The destructor's body runs before the members are destroyed, so keep still holds the parser
  // while Stop drops the other reference.
  ~Held() { p->Stop(); }
};

TEST_F(DownloadEngine, ClassicLogonFavouritesAndCheckThroughTheParsers) {
  const std::u16string base = Url("");
  Held<UXMLParser, CreateXMLParser> token;
  ASSERT_EQ(RunParser(token.p, Url("/my.logon.php3?outform=xml&get_token=1&client_version=2.0")), S_OK);
  CComBSTR tok, pending;
  EXPECT_EQ(token.p->GetToken(&tok), S_OK);
  EXPECT_EQ(WideToUtf8(tok).size(), 24u);
  // The form of a session that was given a token needs the signed agent
  // result; a gateway that gives no token asks for none.
  gw_->configure(R"({"gateway": {"token": ""}})");
  Held<UXMLParser, CreateXMLParser> noToken;
  ASSERT_EQ(RunParser(noToken.p, Url("/my.logon.php3?outform=xml&get_token=1&client_version=2.0")), S_OK);
  // The session id comes from the cookie stored for the gateway's address. It is kept to be
  // compared with the one the logon gives.
  EXPECT_EQ(noToken.p->GetSessionId(base.c_str(), &pending), S_OK);

  Held<UXMLParser, CreateXMLParser> form;
  ASSERT_EQ(RunParser(form.p, Url("/my.logon.php3"), BINDVERB_POST, "outform=xml&client_version=2.0"), S_OK);
  CComBSTR action, post;
  EXPECT_EQ(form.p->GetClusterURL(&action), S_OK);
  EXPECT_EQ(WideToUtf8(action), "/my.activation.php3");
  EXPECT_EQ(form.p->GetPostData(&post), S_OK);
  // The form's post data leaves out the user name and password, so the next request puts them in
  // front and appends this text unchanged.
  EXPECT_EQ(WideToUtf8(post), "vhost=standard&lang=en");

  Held<UHtmlParser, CreateHtmlParser> logon;
  ASSERT_EQ(RunParser(logon.p, Url("/my.activation.php3"), BINDVERB_POST,
                      "username=%61%6c%69%63%65&password=%73%65%63%72%65%74&" + WideToUtf8(post)),
            S_OK);
  // Starts at 1 so that the 0 expected below proves the call wrote it. The null pointer shows that
  // the target address may be left out.
  LONG redirected = 1;
  logon.p->GetRedirect(&redirected, nullptr);
  EXPECT_EQ(redirected, 0);
  CComBSTR sid, refresh;
  ASSERT_EQ(logon.p->GetSessionId(base.c_str(), &sid), S_OK);
  EXPECT_EQ(WideToUtf8(sid).size(), 32u);
  // The logon replaces the session id, so one read before it must not be used for later requests.
  EXPECT_NE(WideToUtf8(sid), WideToUtf8(pending));
  LONGLONG max = 0, start = 0, inactivity = 0, tin = 0;
  EXPECT_EQ(logon.p->GetSessionTimeouts(base.c_str(), &max, &start, &inactivity), S_OK);
  // The values are in milliseconds: 900000 is 15 minutes and 36000000 is 10 hours.
  EXPECT_EQ(inactivity, 900000);
  EXPECT_EQ(max, 36000000);
  EXPECT_EQ(logon.p->GetRefreshUrl(&refresh), S_OK);
  EXPECT_EQ(WideToUtf8(refresh), "/vdesk/index.php3?sess=landing");

  // The session cookie travels from the store with every later request.
  Held<UXMLParser, CreateXMLParser> list;
  ASSERT_EQ(RunParser(list.p, Url("/vdesk/vpn/index.php3?id=tavrel_mnvpn&outform=xml")), S_OK);
  LONG limited = 1;
  CComPtr<UPropertyArray> favourites;
  ASSERT_EQ(list.p->GetFavoritesList(&limited, &favourites), S_OK);
  EXPECT_EQ(limited, 0);
  CComBSTR name;
  CComVariant params;
  favourites->get_Name(0, &name);
  favourites->get_Value(0, &params);
  EXPECT_EQ(WideToUtf8(name), "Corporate network");
  EXPECT_EQ(WideToUtf8(params.bstrVal), "Z=0,1");

  Held<UXMLParser, CreateXMLParser> connect;
  ASSERT_EQ(RunParser(connect.p, Url("/vdesk/vpn/connect.php3?Z=0,1&outform=xml&can_preprocess=1")), S_OK);
  CComPtr<UPropertyArray> attributes;
  CComPtr<IDispatch> parameters;
  // The base address and session id are passed in because the tunnel address is built from them,
  // as the check on tunnel_url shows.
  ASSERT_EQ(connect.p->GetFavoriteParams(&attributes, &parameters, CComBSTR(base.c_str()), sid), S_OK);
  CComPtr<IPropertyBag> bag;
  ASSERT_EQ(parameters->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
  CComVariant tunnel;
  ASSERT_EQ(bag->Read(u"tunnel_url", &tunnel, nullptr), S_OK);
  EXPECT_EQ(WideToUtf8(tunnel.bstrVal), Base() + "/myvpn?sess=" + WideToUtf8(sid));

  Held<UHTTPParser, CreateHTTPParser> check;
  ASSERT_EQ(RunParser(check.p, Url("/vdesk/timeoutagent-i.php?img=1&timeout=1")), S_OK);
  LONG status = 0, length = -1;
  check.p->GetHttpStatus(&status);
  check.p->GetContentLength(&length);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(check.p->GetSessionTIN(base.c_str(), &tin), S_OK);
  EXPECT_GT(tin, 800000);  // the milliseconds left of the inactivity timeout
  EXPECT_LE(tin, 900000);
  auto rec = gw_->recorded();
  // One request for each of the seven parsers above. The configure call in the middle changed the
  // answers but did not clear the record, so index 6 is the last check.
  ASSERT_EQ(rec.size(), 7u);
  EXPECT_EQ(rec[6].cookies.at("DUROdiredo"), WideToUtf8(sid));
}

}  // namespace
