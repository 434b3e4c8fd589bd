// The browser on WebKitGTK under Xvfb: a gateway page reaches window.external
// in the same script turn (here a dictionary the site hands out), reports by
// requests the gateway records, and a page behind an untrusted certificate
// does not load while the suite's trust lets it; a container's own script
// talks to it on a channel that the page cannot call.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/frame.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "DictionaryHelper.h"
#include "PropertyBag.h"
#include "com/object.h"
#include "com/runtime.h"
#include "free_port.h"
#include "gateway_process.h"
#include "msg/window.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"

namespace {

// The least a container answers: a client site, an in-place site and the
// document host that hands out window.external.
class Site : public q9com::ObjectRoot, public IOleClientSite, public IOleInPlaceSite, public IDocHostUIHandler, public IDispatch {
 public:
  virtual ~Site() = default;
  // Each interface is a separate base with its own address, so the pointer must be cast to the
  // exact one before it becomes void*. IUnknown goes through IOleClientSite every time, because
  // COM compares that pointer to tell whether two objects are the same.
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) return static_cast<IOleClientSite*>(this);
    if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) return static_cast<IOleInPlaceSite*>(this);
    if (riid == IID_IDocHostUIHandler) return static_cast<IDocHostUIHandler*>(this);
    if (riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2) return static_cast<IDispatch*>(this);
    return nullptr;
  }
  // IOleClientSite
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetContainer(IOleContainer**) override { return E_NOTIMPL; }
  HRESULT ShowObject() override { return E_NOTIMPL; }
  HRESULT OnShowWindow(BOOL) override { return E_NOTIMPL; }
  HRESULT RequestNewObjectLayout() override { return S_OK; }
  // IOleWindow / IOleInPlaceSite
  HRESULT GetWindow(HWND* w) override { return *w = window, S_OK; }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT CanInPlaceActivate() override { return S_OK; }
  HRESULT OnInPlaceActivate() override { return S_OK; }
  HRESULT OnUIActivate() override { return S_OK; }
  HRESULT GetWindowContext(IOleInPlaceFrame**, IOleInPlaceUIWindow**, RECT* p, RECT* c, OLEINPLACEFRAMEINFO*) override {
    // The browser's place is the whole client area of the bound window, and the clipping rectangle
    // is made the same.
    q9web::GetClientRect(window, p);
    *c = *p;
    return S_OK;
  }
  HRESULT Scroll(SIZE) override { return S_OK; }
  HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT OnInPlaceDeactivate() override { return S_OK; }
  HRESULT DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT OnPosRectChange(const RECT*) override { return S_OK; }
  // IDocHostUIHandler
  HRESULT ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override { return S_OK; }
  HRESULT GetHostInfo(DOCHOSTUIINFO*) override { return E_NOTIMPL; }
  HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
    return E_NOTIMPL;
  }
  HRESULT HideUI() override { return E_NOTIMPL; }
  HRESULT UpdateUI() override { return E_NOTIMPL; }
  HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
  HRESULT OnDocWindowActivate(BOOL) override { return E_NOTIMPL; }
  HRESULT OnFrameWindowActivate(BOOL) override { return E_NOTIMPL; }
  HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return E_NOTIMPL; }
  // S_FALSE says that the key was not handled here, so the browser treats it itself.
  HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return S_FALSE; }
  HRESULT GetOptionKeyPath(LPOLESTR*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetDropTarget(IDropTarget*, IDropTarget**) override { return E_NOTIMPL; }
  // CopyTo adds a reference for the receiver, so the page's window.external and the fixture share
  // one dictionary.
  HRESULT GetExternal(IDispatch** e) override { return external.CopyTo(e); }
  HRESULT TranslateUrl(DWORD, LPOLESTR, LPOLESTR*) override { return E_NOTIMPL; }
  // S_FALSE leaves the browser's own data object in use.
  HRESULT FilterDataObject(IDataObject*, IDataObject**) override { return S_FALSE; }
  // The browser's events.
  HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  // Receives the browser's events and logs each as its id, a space and the URL, which is empty if
  // there is none. Saw searches these lines, so the format has to match in both places.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    std::string url;
    // The URL is the second argument of BeforeNavigate2, NavigateComplete2,
    // DocumentComplete and NavigateError (arguments arrive last first).
    if (id != DISPID_TITLECHANGE && id != DISPID_NEWWINDOW2 && p->cArgs >= 2) {
      // With arguments in reverse, the second one lies at cArgs - 2. For the seven of
      // BeforeNavigate2 that is index 5, and for the two of DocumentComplete index 0.
      VARIANT* v = &p->rgvarg[p->cArgs - 2];
      // The URL is taken only from a by-reference variant that holds a BSTR; with other shapes it
      // stays empty.
      if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal->vt == VT_BSTR) url = WideToUtf8(v->pvarVal->bstrVal);
    }
    events.push_back(std::to_string(id) + " " + url);
    // Runs after the event is logged, so a wait for the error still finds it even when the handler
    // lets the browser go.
    if (id == DISPID_NAVIGATEERROR && onNavigateError) onNavigateError();
    return S_OK;
  }

  // Tells whether an event with this id was logged about a URL containing urlPart. The space after
  // the id keeps 25 from matching an entry for 259, and an empty urlPart matches any URL.
  bool Saw(DISPID id, const std::string& urlPart) const {
    for (const auto& e : events)
      if (e.rfind(std::to_string(id) + " ", 0) == 0 && e.find(urlPart) != std::string::npos) return true;
    return false;
  }

  HWND window = nullptr;
  CComPtr<IDispatch> external;
  // The log since the test began, in order of arrival. The cookie test adds a line of its own to
  // compare positions.
  std::vector<std::string> events;
  std::function<void()> onNavigateError;
};

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(q9web::DisplayAvailable());
    frame = new wxFrame(nullptr, wxID_ANY, "browser", wxDefaultPosition, wxSize(640, 480));
    frame->Show();
    handle = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    // The handle given to the browser stands for the wxFrame, so the two must be tied together
    // before Activate passes the handle on.
    q9web::BindWindow(handle, frame);
    ASSERT_EQ(q9com::Object<Site>::CreateInstance(&site), S_OK);
    // The fixture's own reference, given back in TearDown, keeps the site and its event log alive
    // after the browser has gone.
    site->AddRef();
    site->window = handle;
    // A new dictionary for each test, so a page finds it empty.
    ASSERT_EQ(CDictionaryHelper::CreateInstance(&site->external), S_OK);
    // A fatal assertion inside Activate returns only from Activate; this wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(Activate());
  }
  void TearDown() override {
    // The browser uses the site, the frame and the handle, so it is let go before them.
    Deactivate();
    if (site) site->Release();
    // wxWidgets windows are removed with Destroy and not with delete.
    frame->Destroy();
    DestroyWindow(handle);
  }
  // A browser made and placed in the frame, its events going to the site.
  void Activate() {
    ASSERT_EQ(q9web::CreateWebBrowser(CLSID_WebBrowser, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                                      reinterpret_cast<void**>(&browser)),
              S_OK);
    CComPtr<IOleObject> ole;
    ASSERT_EQ(browser.QueryInterface(&ole), S_OK);
    // The site is set before activation, because the activated browser turns to it for its window
    // and its place.
    ole->SetClientSite(static_cast<IOleClientSite*>(site));
    RECT r{};
    ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(site), 0, handle, &r), S_OK);
    CComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(browser.QueryInterface(&cpc), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_DWebBrowserEvents2, &point), S_OK);
    // Subscribed before any navigation, so no event is missed. The cookie is what Unadvise needs
    // to end the subscription.
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(site), &cookie), S_OK);
    browser->put_Visible(VARIANT_TRUE);
  }
  // Lets go of the browser. The null checks allow it to run twice, or after a test has released
  // the browser itself; TearDown calls it in both situations.
  void Deactivate() {
    if (point) point->Unadvise(cookie);
    point.Release();
    if (browser) {
      CComPtr<IOleObject> ole;
      browser.QueryInterface(&ole);
      // The browser holds a reference to its site, so clearing it lets the two be released
      // separately.
      if (ole) ole->SetClientSite(nullptr);
    }
    browser.Release();
  }
  // Navigates and waits for the event 'until' about a URL holding 'part'.
  bool Navigate(const std::string& url, DISPID until, const std::string& part) {
    CComBSTR u(Utf8ToWide(url.c_str()).c_str());
    if (browser->Navigate(u, nullptr, nullptr, nullptr, nullptr) != S_OK) return false;
    return Await(until, part);
  }
  // Waits for the event 'until' about a URL holding 'part'.
  bool Await(DISPID until, const std::string& part) {
    // PumpUntil takes a plain function and a void pointer, so the lambda cannot capture and gets
    // its values through this structure.
    struct Wait {
      Site* s;
      DISPID id;
      std::string part;
    } w{site, until, part};
    // The whole log is searched, so an event from before the call ends the wait at once. A test
    // that loads the same URL twice has to clear the log in between.
    return q9web::PumpUntil(
        [](void* p) {
          auto* w = static_cast<Wait*>(p);
          return w->s->Saw(w->id, w->part);
        },
        &w, 20000);
  }

  // Declared first and so destroyed last, after the smart pointers to the browser are gone.
  q9gw::GatewayProcess gw;
  wxFrame* frame = nullptr;
  HWND handle = nullptr;
  // A plain pointer that stands for one counted reference, taken in SetUp.
  q9com::Object<Site>* site = nullptr;
  CComPtr<IWebBrowser2> browser;
  CComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
};

TEST_F(WebViewTest, APageUsesWindowExternalInOneScriptTurn) {
  // The first script block adds an entry and the second reads it back in the same load. The page
  // then sends what it saw as the query of an image request, which the gateway records.
  gw.configure(R"({"routes": {"GET /page": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><head><title>Logon</title></head><body><script>var e = window.external; e.Add('a', 'one');</script><script>var d = window.external; var r = [typeof d, d.Count, d.Item('a'), d.Exists('a'), d.Exists('zz'), d.Keys().join('|')]; var x = null; try { d.Add('a', 'again'); } catch (err) { x = 'refused'; } r.push(x); var i = new Image(); i.src = '/report?' + encodeURIComponent(r.join(','));</script></body></html>"}],
    "GET /report": [{"body": "ok"}]}})");
  ASSERT_TRUE(Navigate("http://127.0.0.1:" + std::to_string(gw.httpPort()) + "/page", DISPID_DOCUMENTCOMPLETE, "/page"));
  EXPECT_TRUE(site->Saw(DISPID_BEFORENAVIGATE2, "/page"));
  EXPECT_TRUE(site->Saw(DISPID_NAVIGATECOMPLETE2, "/page"));
  EXPECT_TRUE(Await(DISPID_TITLECHANGE, ""));  // the title may come after the load's end
  struct Ctx {
    q9gw::GatewayProcess* gw;
  } c{&gw};
  // The image request runs on its own and may reach the gateway after the document is complete, so
  // the test keeps pumping until it is recorded.
  bool reported = q9web::PumpUntil(
      [](void* p) {
        for (const auto& r : static_cast<Ctx*>(p)->gw->recorded())
          if (r.path == "/report") return true;
        return false;
      },
      &c, 10000);
  ASSERT_TRUE(reported);
  for (const auto& r : gw.recorded())
    if (r.path == "/report") {
      // Decoded, this reads object,1,one,1,0,a,refused: the type, the count, the item, Exists for
      // a present and an absent key (as 1 and 0), the keys, and the second Add of 'a' throwing.
      EXPECT_EQ(r.target, "/report?object%2C1%2Cone%2C1%2C0%2Ca%2Crefused");
    }
  READYSTATE state{};
  browser->get_ReadyState(&state);
  EXPECT_EQ(state, READYSTATE_COMPLETE);
}

TEST_F(WebViewTest, AHostScriptReachesItsContainerOnAChannelThePageCannotCall) {
  // Once loaded, the page looks for the host script's name and channel and tries to post on it.
  gw.configure(R"({"routes": {"GET /top": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body><iframe src='/inner'></iframe><script>onload = function () { var h = window.webkit && window.webkit.messageHandlers; var r = [typeof window.hostSaw, typeof (h && h.q9test)]; try { h.q9test.postMessage('forged'); r.push('posted'); } catch (e) { r.push('refused'); } new Image().src = '/report?' + r.join(','); };</script></body></html>"}],
    "GET /inner": [{"headers": {"Content-Type": "text/html"}, "body": "<html><body>inner</body></html>"}],
    "GET /report": [{"body": "ok"}]}})");
  std::vector<std::string> got;
  const std::string script = "window.hostSaw = 1; window.webkit.messageHandlers.q9test.postMessage(location.pathname);";
  // Added before the navigation, so that the script is in place when the page and its frame load.
  ASSERT_EQ(q9web::AddHostScript(browser, "q9test", script, true, [&](const std::string& t) { got.push_back(t); }), S_OK);
  // A second script under the same channel name is refused.
  EXPECT_EQ(q9web::AddHostScript(browser, "q9test", script, false, [](const std::string&) {}), E_INVALIDARG);
  ASSERT_TRUE(Navigate("http://127.0.0.1:" + std::to_string(gw.httpPort()) + "/top", DISPID_DOCUMENTCOMPLETE, "/top"));
  struct Ctx {
    q9gw::GatewayProcess* gw;
    std::vector<std::string>* got;
  } c{&gw, &got};
  ASSERT_TRUE(q9web::PumpUntil(
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        bool reported = false;
        for (const auto& r : c->gw->recorded()) reported = reported || r.path == "/report";
        // The page's report and the messages from the two documents come independently, so the
        // wait ends only when all have arrived.
        return reported && c->got->size() >= 2;
      },
      &c, 10000));
  for (const auto& r : gw.recorded())
    if (r.path == "/report") {
      // The page sees neither the variable the host script set nor its channel, and its attempt to
      // post throws. The commas are plain here because this page does not encode its query.
      EXPECT_EQ(r.target, "/report?undefined,undefined,refused");
    }
  // The page and its frame may post in either order, so the messages are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/inner", "/top"}));  // the page itself and its frame
}

// Cookies set without waiting and a page asked for at once, with the store's
// and the page's processes running already (a page loaded before): the
// browser holds the navigation until the store has every cookie (the
// container hears of it only then), and the page's request carries them.
TEST_F(WebViewTest, APageAskedForWhileItsCookiesAreOnTheWayWaitsForThemAndCarriesThem) {
  gw.configure(R"({"routes": {"GET /before": [{"body": "warm"}], "GET /held": [{"headers": {"Content-Type": "text/html"},
    "body": "<html><body>in</body></html>"}]}})");
  const std::string base = "http://127.0.0.1:" + std::to_string(gw.httpPort());
  // Loads a page first, so that the later navigation cannot be delayed merely by processes that
  // are still starting.
  ASSERT_TRUE(Navigate(base + "/before", DISPID_DOCUMENTCOMPLETE, "/before"));
  constexpr int kCookies = 100;
  for (int i = 0; i < kCookies; ++i) {
    q9web::WebCookie cookie;
    cookie.name = "Q9Held" + std::to_string(i);
    cookie.value = "set-before-the-page";
    cookie.domain = "127.0.0.1";
    // Returns without waiting for the store. Only the last of the 100 callbacks logs, and it
    // writes to the same list as the browser's events, so the two can be put in order.
    ASSERT_EQ(q9web::StartSetCookie(cookie, [this, i](bool ok) {
                if (i == kCookies - 1) site->events.push_back(ok ? "stored" : "refused");
              }),
              S_OK);
  }
  ASSERT_TRUE(Navigate(base + "/held", DISPID_DOCUMENTCOMPLETE, "/held"));
  const auto stored = std::find(site->events.begin(), site->events.end(), "stored");
  // Finds the moment the container heard of the /held navigation. The earlier /before load logged
  // the same event id, so the path has to be matched too.
  const auto asked = std::find_if(site->events.begin(), site->events.end(), [](const std::string& e) {
    return e.rfind(std::to_string(DISPID_BEFORENAVIGATE2) + " ", 0) == 0 && e.find("/held") != std::string::npos;
  });
  ASSERT_NE(stored, site->events.end());
  ASSERT_NE(asked, site->events.end());
  // Both are positions in one log: the last cookie must have been stored before the navigation was
  // announced.
  EXPECT_LT(stored - site->events.begin(), asked - site->events.begin());
  // Adds one for each matching cookie over the recorded /held requests, so a missing cookie or a
  // second request would both change the total from 100.
  std::size_t carried = 0;
  for (const auto& r : gw.recorded())
    if (r.path == "/held")
      for (const auto& [name, value] : r.cookies) carried += name.rfind("Q9Held", 0) == 0 && value == "set-before-the-page";
  EXPECT_EQ(carried, static_cast<std::size_t>(kCookies));
  q9web::EndBrowserSession();
}

// The page processes this process has started that still run.
std::set<int> PageProcesses() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries of /proc that are not processes, and processes that end during the scan, give no
    // line here and are skipped.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The process name stands in parentheses and may itself hold spaces or brackets, so the last
    // closing one marks its end.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the bracket and the space. From "41 (WebKitWebProces) S 7" this reads the state S and
    // the parent 7.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    // Linux cuts the name to 15 characters, hence the missing last letter. A zombie has ended and
    // merely waits to be reaped, so it does not count as running.
    if (parent == ::getpid() && state != 'Z' && line.compare(open + 1, 15, "WebKitWebProces") == 0)
      found.insert(std::stoi(line.substr(0, open)));
  }
  return found;
}

// Waits until the page processes differ from 'before'; the new ones.
std::set<int> AwaitNewPageProcesses(const std::set<int>& before) {
  struct Look {
    const std::set<int>* before;
    std::set<int> now;
  } look{&before, {}};
  // The result is not needed: on a timeout the set stays empty, and the callers' check for exactly
  // one process fails.
  q9web::PumpUntil(
      [](void* p) {
        auto* l = static_cast<Look*>(p);
        // Rebuilt on each look, so a process that has ended since the last one is not reported.
        l->now.clear();
        for (int pid : PageProcesses())
          if (!l->before->count(pid)) l->now.insert(pid);
        return !l->now.empty();
      },
      &look, 20000);
  return look.now;
}

// A browser prepared ahead: its page process starts at once, before any
// browser is asked for; the next browser's first page loads in that process
// (no further one starts) and leaves its history as a new browser's.
TEST_F(WebViewTest, ThePreparedBrowsersProcessStartsAheadAndTheNextBrowsersFirstPageLoadsInIt) {
  gw.configure(R"({"routes": {"GET /first": [{"headers": {"Content-Type": "text/html"}, "body": "<html><body>first</body></html>"}]}})");
  // The fixture's browser is let go first, so that the next one made is the one that takes the
  // prepared process.
  Deactivate();
  const std::set<int> before = PageProcesses();
  q9web::PrepareBrowser();
  const std::set<int> started = AwaitNewPageProcesses(before);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(Activate());
  ASSERT_TRUE(Navigate("http://127.0.0.1:" + std::to_string(gw.httpPort()) + "/first", DISPID_DOCUMENTCOMPLETE, "/first"));
  std::set<int> after = PageProcesses();
  // What ran before is left out, so it does not matter whether the old browser's process has ended
  // by now.
  for (int pid : before) after.erase(pid);
  // Equality covers both sides: no further process was started, and the prepared one is still
  // running.
  EXPECT_EQ(after, started);
  std::string length;
  ASSERT_EQ(q9web::RunScript(browser, "history.length", &length), S_OK);
  // Only the page asked for may be in the history; an entry left from the preparation would make
  // this 2.
  EXPECT_EQ(length, "1");
  // The events are those of the one page asked for.
  for (const auto& e : site->events) EXPECT_NE(e.find("/first"), std::string::npos) << e;
}

TEST_F(WebViewTest, APreparedBrowserNobodyTakesGoesWithItsProcess) {
  const std::set<int> before = PageProcesses();
  // The short limit is the point of the test: no browser is asked for, so the prepared one must go
  // when the second is over.
  q9web::PrepareBrowser(std::chrono::seconds(1));
  const std::set<int> started = AwaitNewPageProcesses(before);
  ASSERT_EQ(started.size(), 1u);
  const int pid = *started.begin();
  // PumpUntil wants a non-const pointer, but the callback only reads the number.
  EXPECT_TRUE(q9web::PumpUntil([](void* p) { return PageProcesses().count(*static_cast<int*>(p)) == 0; },
                               const_cast<int*>(&pid), 20000));
}

TEST_F(WebViewTest, AnUntrustedCertificateKeepsThePageOutAndTheSuitesTrustLetsItIn) {
  gw.configure(R"({"routes": {"GET /secure": [{"headers": {"Content-Type": "text/html"}, "body": "<html><body>in</body></html>"}]}})");
  const std::string url = "https://127.0.0.1:" + std::to_string(gw.httpsPort()) + "/secure";
  // Without this variable the gateway's CA is not among the trusted roots.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(Navigate(url, DISPID_NAVIGATEERROR, "/secure"));
  EXPECT_FALSE(site->Saw(DISPID_DOCUMENTCOMPLETE, "/secure"));
  // The connection failed during the TLS handshake, so no request reached the gateway.
  EXPECT_TRUE(gw.recorded().empty());

  // The gateway's test CA as the suite's trusted root: the same page loads.
  setenv("SSL_CERT_FILE", gw.caFile().c_str(), 1);
  // The same URL is loaded again, so the old events must go or the wait could be answered by them.
  site->events.clear();
  ASSERT_TRUE(Navigate(url, DISPID_DOCUMENTCOMPLETE, "/secure"));
  EXPECT_TRUE(site->Saw(DISPID_DOCUMENTCOMPLETE, "/secure"));
  // The variable belongs to the process and would otherwise carry over into later tests.
  unsetenv("SSL_CERT_FILE");
}

// A container that lets the browser go from its NavigateError handler (as
// the logon does when its page cannot be had): the browser's own load-failure
// handling, still running, outlives the event.
TEST_F(WebViewTest, TheContainerMayReleaseTheBrowserFromItsNavigateErrorHandler) {
  // Holds a port that turns connections away, so the navigation fails without any server.
  q9test::RefusingPort refused;
  bool released = false;
  site->onNavigateError = [&] {
    site->onNavigateError = nullptr;
    // Releasing the pointers also sets them to null, which is what lets Deactivate skip them in
    // TearDown.
    point.Release();
    browser.Release();
    released = true;
  };
  // Succeeds although the browser is gone by then, because the wait looks only at the site's log
  // and the site belongs to the fixture.
  ASSERT_TRUE(Navigate("http://127.0.0.1:" + std::to_string(refused.port()) + "/logon", DISPID_NAVIGATEERROR, "/logon"));
  EXPECT_TRUE(released);
}

TEST_F(WebViewTest, PageFunctionsTakeTextsNumbersAndIndexedObjects) {
  gw.configure(R"({"routes": {"GET /ui": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body><script>function Take(s, n, b, d) { var r = [typeof s, s, typeof n, n, b, d.Length]; for (var i = 0; i < d.Length; i++) r.push(d.Name(i) + '=' + d.Value(i)); var im = new Image(); im.src = '/report?' + encodeURIComponent(r.join(',')); return 'taken'; }</script></body></html>"}],
    "GET /report": [{"body": "ok"}]}})");
  ASSERT_TRUE(Navigate("http://127.0.0.1:" + std::to_string(gw.httpPort()) + "/ui", DISPID_DOCUMENTCOMPLETE, "/ui"));
  CComPtr<IDispatch> document;
  ASSERT_EQ(browser->get_Document(&document), S_OK);
  CComPtr<IHTMLDocument2> html;
  ASSERT_EQ(document.QueryInterface(&html), S_OK);
  CComPtr<IDispatch> script;
  ASSERT_EQ(html->get_Script(&script), S_OK);
  CPropertyBag2Ex* bag = nullptr;
  ASSERT_EQ(CreatePropertyBag2Ex(&bag), S_OK);
  CComVariant one(u"v 1"), two(7);
  // The qualified name selects the Write of this base class. The bag keeps the order of writing,
  // as the report below shows Session_ID before n.
  bag->CPropertyBag::Write(u"Session_ID", &one);
  bag->CPropertyBag::Write(u"n", &two);
  LPOLESTR name = const_cast<LPOLESTR>(u"Take");
  DISPID id = 0;
  ASSERT_EQ(script->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  // Arguments go in reverse: args[3] is the function's first parameter s, and args[0] its last, d.
  CComVariant args[4];
  args[3] = CComVariant(u"HOST_DOWNLOAD");
  args[2].vt = VT_I4;
  args[2].lVal = 1234;
  args[1].vt = VT_BOOL;
  // A VT_BOOL carries VARIANT_TRUE, which is -1 and not 1; the page must see it as true.
  args[1].boolVal = VARIANT_TRUE;
  args[0].vt = VT_DISPATCH;
  args[0].pdispVal = static_cast<UPropertyArray*>(bag);  // the variant keeps the bag's one reference
  DISPPARAMS params{args, nullptr, 4, 0};
  CComVariant result;
  // Calls the page's function and waits for its return value. The image request it makes arrives
  // later and is awaited separately.
  ASSERT_EQ(script->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(WideToUtf8(result.bstrVal), "taken");
  struct Ctx {
    q9gw::GatewayProcess* gw;
  } c{&gw};
  ASSERT_TRUE(q9web::PumpUntil(
      [](void* p) {
        for (const auto& r : static_cast<Ctx*>(p)->gw->recorded())
          if (r.path == "/report") return true;
        return false;
      },
      &c, 10000));
  for (const auto& r : gw.recorded()) {
    if (r.path == "/report") {
      // Decoded: string,HOST_DOWNLOAD,number,1234,true,2,Session_ID=v 1,n=7. The number arrives as
      // a number and not as text, and the bag can be read by index through Length, Name and Value.
      EXPECT_EQ(r.target, "/report?string%2CHOST_DOWNLOAD%2Cnumber%2C1234%2Ctrue%2C2%2CSession_ID%3Dv%201%2Cn%3D7");
    }
  }
  // A function the page lacks answers as a missing member.
  name = const_cast<LPOLESTR>(u"Missing");
  // The name gets an id even though the page has no such function; the lack shows only when it is
  // invoked.
  ASSERT_EQ(script->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(script->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

}  // namespace
