// The browser container under Xvfb with the real browser: gateway pages reach
// it through window.external and report by requests the gateway records; the
// host hears of failures and completed pages; the context-menu rule as WebKit
// asks it; a download the security manager refuses writes no file.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <wx/frame.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "BrowserContainer.h"
#include "browser_fixture.h"
#include "gateway_process.h"
#include "msg/window.h"
#include "probe_run.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"

namespace {

// Passes the condition through a void pointer, because a lambda with captures cannot become a
// plain function pointer. The cast drops const only to fit that parameter; the condition is just
// called, and it lives until the wait returns. Answers false when the time runs out first.
bool WaitFor(const std::function<bool()>& done, DWORD ms = 20000) {
  return q9web::PumpUntil([](void* f) { return (*static_cast<const std::function<bool()>*>(f))(); },
                          const_cast<std::function<bool()>*>(&done), ms);
}

// Each test gets its own settings folder, gateway, frame and container. There is no host until the
// test calls Attach, so both ways of running the container can be tested with the same fixture.
class ContainerGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(q9web::DisplayAvailable());
    frame = new wxFrame(nullptr, wxID_ANY, "container", wxDefaultPosition, wxSize(640, 480));
    frame->Show();
    // The container works with window handles, the browser with wx windows. Binding makes this
    // handle stand for the frame; a handle left unbound is a failure case of its own below.
    handle = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    q9web::BindWindow(handle, frame);
    ASSERT_EQ(q9com::Object<CBrowserContainer>::CreateInstance(&container), S_OK);
    // The fixture's own reference, given back in TearDown. It keeps the container alive whatever
    // the browser or host lets go of.
    container->AddRef();
  }
  void TearDown() override {
    // Stop makes the container drop its browser while the frame around it still exists. The frame
    // and the handle go last, after the container and the host have been released.
    container->Stop();
    container->Release();
    if (host) static_cast<IKelphostContainer4*>(host)->Release();
    frame->Destroy();
    DestroyWindow(handle);
    unsetenv("SSL_CERT_FILE");
  }
  // Must come before Open where the host matters, because the container turns to its host while it
  // creates the user interface and when a page completes.
  void Attach() {
    host = HostStandIn::Make();
    ASSERT_EQ(container->SetHost(static_cast<IKelphostContainer4*>(host)), S_OK);
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(gw.httpPort()) + path; }
  HRESULT Open(const std::string& url) {
    // The parent window has to be set first: without one, and without a host that has a window,
    // CreateUserInterface fails.
    container->SetParentWindow(handle);
    return container->CreateUserInterface(CComBSTR(Utf8ToWide(url.c_str()).c_str()));
  }
  // The target of the first recorded request to the path ("" when none came in time).
  std::string Reported(const std::string& path, DWORD ms = 20000) {
    std::string target;
    WaitFor(
        [&] {
          for (const auto& r : gw.recorded())
            if (r.path == path) return target = r.target, true;
          return false;
        },
        ms);
    return target;
  }
  // Undoes encodeURIComponent on the part after the question mark: "1%7C0" becomes "1|0". A plus
  // sign is left alone, since that function writes a space as %20 and a plus as %2B. Without a
  // question mark, npos + 1 is 0 and the whole target is decoded.
  std::string Decoded(const std::string& target) {
    std::string query = target.substr(target.find('?') + 1), out;
    for (std::size_t i = 0; i < query.size(); ++i) {
      // Decodes only when both hex digits are there; a percent sign too near the end is copied as
      // it is.
      if (query[i] == '%' && i + 2 < query.size()) {
        out += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += query[i];
      }
    }
    return out;
  }
  // Looks through the frame's direct children for one whose native widget is a WebKit view. The
  // type check is needed before the cast, as a child may be some other widget. Gives null while no
  // browser has been made.
  WebKitWebView* View() {
    for (wxWindow* child : frame->GetChildren())
      if (auto* widget = static_cast<GtkWidget*>(child->GetHandle()); widget && WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    return nullptr;
  }
  std::string Script(const std::string& script) {
    CComPtr<IWebBrowser2> browser;
    container->GetWebBrowser(&browser);
    std::string result;
    EXPECT_EQ(q9web::RunScript(browser, script, &result), S_OK) << script << ": " << result;
    return result;
  }
  // Also false while the container has no browser, so it can be polled from the start.
  bool Loaded() {
    CComPtr<IWebBrowser2> browser;
    READYSTATE state = READYSTATE_UNINITIALIZED;
    return container->GetWebBrowser(&browser) == S_OK && browser->get_ReadyState(&state) == S_OK &&
           state == READYSTATE_COMPLETE;
  }

  // Declared first, so it is constructed before the other members and destroyed after them: the
  // private store is in place before SetUp makes the container and until TearDown is done.
  PrivateSettings settings;
  q9gw::GatewayProcess gw;
  wxFrame* frame = nullptr;
  HWND handle = nullptr;
  q9com::Object<CBrowserContainer>* container = nullptr;
  HostStandIn* host = nullptr;
};

// Registered in capitals, while the page asks for the same id in small letters, so the version
// lookup must not depend on case.
const char kKelphost[] = "{309D6B79-965E-4A32-9AE4-45508201E2BD}";

// The page's calls, reported as one request: the proxy properties, a
// dictionary, a known and an unknown component's version.
const char kExternalPage[] = R"(<html><head><title>Gateway</title></head><body><script>
var e = window.external, r = [];
function put(name, value) { try { e[name] = value; return 'ok'; } catch (x) { return 'refused'; } }
r.push(e.ProxySettings, e.ProxyPort, e.ProxyHost, e.PACUrl);
r.push(put('ProxySettings', 2), put('ProxyPort', -25536), put('ProxyHost', 'proxy.example.com'), put('PACUrl', 'http://pac.example.com/p.pac'));
r.push(e.ProxySettings, e.ProxyPort, e.ProxyHost, e.PACUrl);
var d = e.CreateArray(); d.Add('k', 'v'); d.Add('n', 7);
r.push(d.Count, d.Item('k'), d.Keys().join('+'), e.CreateArray().Count);
r.push(e.GetVersion('{309d6b79-965e-4a32-9ae4-45508201e2bd}'), e.GetVersion('clsid:00000000-0000-0000-0000-000000000001'));
new Image().src = '/report?' + encodeURIComponent(r.join('|'));
</script></body></html>)";

// Wraps the page in a JSON string for the gateway. Quotes and backslashes get a backslash in
// front, and a line break is written as \n, because JSON allows no raw line break in a string. The
// second route answers the image request that carries the report.
void ConfigureExternalPage(q9gw::GatewayProcess& gw) {
  std::string page = kExternalPage;
  std::string escaped;
  for (char c : page) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  gw.configure(R"({"routes": {"GET /page": [{"headers": {"Content-Type": "text/html"}, "body": ")" + escaped +
               R"("}], "GET /report": [{"body": "ok"}]}})");
}

TEST_F(ContainerGuiTest, APageUsesTheContainerThroughWindowExternalWithAHost) {
  // Registers the fixture file as the component's server, under the key's default value. The added
  // NUL belongs to the data: a REG_SZ value is stored with its terminator, and Write stores
  // exactly the bytes it is given.
  PrivateSettings::Write(HKEY_CURRENT_USER, std::string("Software\\Classes\\CLSID\\") + kKelphost + "\\InprocServer32",
                         "", REG_SZ, std::string(Q9_VERSION_FIXTURE) + '\0');
  Attach();
  ConfigureExternalPage(gw);
  ASSERT_EQ(Open(Url("/page")), S_OK);
  std::string report = Reported("/report");
  ASSERT_FALSE(report.empty());
  // Read in fours: the defaults (two numbers, two empty texts), the four writes, the values read
  // back, then the dictionary's count, item, keys and the size of a fresh one. The last two are
  // the known component's version and 0 for the unknown one.
  EXPECT_EQ(Decoded(report),
            "1|0|||ok|ok|ok|ok|2|-25536|proxy.example.com|http://pac.example.com/p.pac|2|v|k+n|0|7,2,10,1234|0");
  // What the page set is in the host's key; the port as a port.
  EXPECT_EQ(PrivateSettings::ReadDword("ProxyDetectType"), 2u);
  // The page's -25536 is the signed 16-bit form of 40000, as -25536 + 65536 = 40000. The page
  // reads back the signed number, the store holds the port.
  EXPECT_EQ(PrivateSettings::ReadDword("UserProxyPort"), 40000u);
  // The completed page was handed to the host, which took it over.
  EXPECT_TRUE(WaitFor([&] { return host->Called("OnHostInitialized 2 0"); }));
  CComPtr<IDispatch> document, script;
  EXPECT_EQ(container->GetDocument(&document), S_OK);
  EXPECT_EQ(container->GetBrowserWindow(&script), S_OK);
  EXPECT_TRUE(host->failures.empty());
  // The title became the window's caption.
  EXPECT_TRUE(WaitFor([&] { return frame->GetLabel() == "Gateway"; }));

  // Once the host has the page, a later page leaves the document and script as they were.
  auto asked = [&] { return std::count(host->calls.begin(), host->calls.end(), "GetContainerState"); };
  // The count serves as a clock: the container asks for the state once per completed page. One
  // call belongs to the first page, and a second means that the later page was handled too, so the
  // comparison below does not come too early.
  ASSERT_EQ(asked(), 1);
  CComPtr<IWebBrowser2> browser;
  ASSERT_EQ(container->GetWebBrowser(&browser), S_OK);
  ASSERT_EQ(browser->Navigate(CComBSTR(Utf8ToWide(Url("/report").c_str()).c_str()), nullptr, nullptr, nullptr, nullptr),
            S_OK);
  ASSERT_TRUE(WaitFor([&] { return asked() == 2; }));
  CComPtr<IDispatch> laterDocument, laterScript;
  EXPECT_EQ(container->GetDocument(&laterDocument), S_OK);
  EXPECT_EQ(container->GetBrowserWindow(&laterScript), S_OK);
  // Comparing addresses is sound because document and script still hold their objects, so a new
  // object cannot have taken the same place.
  EXPECT_EQ(laterDocument.get(), document.get());
  EXPECT_EQ(laterScript.get(), script.get());
}

TEST_F(ContainerGuiTest, APageWithoutAHostGetsTheDefaults) {
  PrivateSettings::Write(HKEY_CURRENT_USER, std::string("Software\\Classes\\CLSID\\") + kKelphost + "\\InprocServer32",
                         "", REG_SZ, std::string(Q9_VERSION_FIXTURE) + '\0');
  ConfigureExternalPage(gw);
  ASSERT_EQ(Open(Url("/page")), S_OK);
  std::string report = Reported("/report");
  ASSERT_FALSE(report.empty());
  // The numbers are stored nowhere, the texts are refused: the host's key is missing.
  EXPECT_EQ(Decoded(report), "1|0|||ok|ok|refused|refused|1|0|||2|v|k+n|0|7,2,10,1234|0");
  DWORD type = 0;
  std::string data;
  // The page was told ok for its numbers, but its second read gave the defaults again and no value
  // was written.
  EXPECT_FALSE(PrivateSettings::Read("ProxyDetectType", &type, &data));
  // Every completed page refreshes the document without a host.
  EXPECT_TRUE(WaitFor([&] {
    CComPtr<IDispatch> document;
    return container->GetDocument(&document) == S_OK;
  }));
}

TEST_F(ContainerGuiTest, AUserInterfaceThatEndsWithoutABrowserFails) {
  // No window and no host.
  EXPECT_EQ(container->CreateUserInterface(CComBSTR(u"http://127.0.0.1:9/")),
            HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
  CComPtr<IWebBrowser2> browser;
  EXPECT_EQ(container->GetWebBrowser(&browser), E_POINTER);

  // A host without a window: reported as 1002.
  Attach();
  EXPECT_TRUE(FAILED(container->CreateUserInterface(nullptr)));
  ASSERT_EQ(host->failures.size(), 1u);
  EXPECT_EQ(host->failures[0], "Cannot initialize user interface window|0|0");

  // A window that stands for no window on the screen: the browser cannot be activated in it.
  HWND unbound = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  container->SetParentWindow(unbound);
  HRESULT hr = container->CreateUserInterface(nullptr);
  // Taken away again so that the last case really falls back on the host's window.
  container->SetParentWindow(nullptr);
  EXPECT_TRUE(FAILED(hr));
  ASSERT_EQ(host->failures.size(), 2u);
  EXPECT_EQ(host->failures[1], "Cannot activate user interface window|" + std::to_string(static_cast<long>(hr)) + "|0");
  EXPECT_EQ(container->GetWebBrowser(&browser), E_POINTER);
  DestroyWindow(unbound);

  // The host's window serves when the container has none; without an address
  // the browser is made but neither shown nor sent anywhere.
  host->window = handle;
  ASSERT_EQ(container->CreateUserInterface(nullptr), S_OK);
  ASSERT_EQ(container->GetWebBrowser(&browser), S_OK);
  // Starts as true, so the false below must have come from the browser.
  VARIANT_BOOL visible = VARIANT_TRUE;
  browser->get_Visible(&visible);
  EXPECT_EQ(visible, VARIANT_FALSE);
  BSTR location = nullptr;
  browser->get_LocationURL(&location);
  EXPECT_EQ(WideToUtf8(location ? location : u""), "about:blank");
  SysFreeString(location);
  HWND window = nullptr;
  EXPECT_EQ(container->GetWindow(&window), S_OK);
  EXPECT_EQ(window, handle);
  EXPECT_EQ(container->Stop(), S_OK);
  // Empties the pointer before its address is passed again, so that no held reference is
  // overwritten.
  browser.Release();
  EXPECT_EQ(container->GetWebBrowser(&browser), E_POINTER);
}

TEST_F(ContainerGuiTest, APageBehindAnUntrustedCertificateDoesNotLoad) {
  gw.configure(R"({"routes": {"GET /secure": [{"headers": {"Content-Type": "text/html"}, "body": "<html><body>in</body></html>"}]}})");
  Attach();
  // Without this variable nothing vouches for the gateway's certificate.
  unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(Open("https://127.0.0.1:" + std::to_string(gw.httpsPort()) + "/secure"), S_OK);
  // Loading goes on after Open has returned S_OK, so the failure reaches the host only later,
  // through Failed.
  ASSERT_TRUE(WaitFor([&] { return !host->failures.empty(); }));
  EXPECT_EQ(host->failures[0],
            "An error occurred during loading\nPlease make sure you have Microsoft Internet Explorer at least version 4 "
            "installed and properly configured|0|1");
  // The connection was given up before any request was sent, so the gateway has none on record.
  EXPECT_TRUE(gw.recorded().empty());
  EXPECT_FALSE(host->Called("OnHostInitialized 2 0"));
}

// --- the context menu as WebKit asks for it -------------------------------------------

struct MenuWatch {
  int asked = 0;  // context-menu signals
  int shown = 0;  // of those, the ones the container left to the browser's own menu
  // WebKit's hit-test flags for the latest request.
  guint hits = 0;
};

// An emission hook sees every emission of the signal, even one that a handler stops, and returning
// TRUE keeps it installed. The first value is the view itself, followed by the menu, the event and
// the hit-test result, hence index 3.
gboolean CountAsked(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
  auto* w = static_cast<MenuWatch*>(data);
  ++w->asked;
  w->hits = webkit_hit_test_result_get_context(WEBKIT_HIT_TEST_RESULT(g_value_get_object(&values[3])));
  return TRUE;
}

// Runs only when no handler before it took the menu; takes it, so nothing pops up.
gboolean CountShown(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  ++static_cast<MenuWatch*>(data)->shown;
  return TRUE;
}

// A right button press and release at (x, y) of the view, as GTK delivers them.
void RightClick(WebKitWebView* view, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  // A widget without a window of its own draws in its parent's, so the point must be moved by the
  // widget's place in that window.
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    x += a.x;
    y += a.y;
  }
  int rootX = 0, rootY = 0;
  gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &rootX, &rootY);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free gives up a reference to the window, so the event needs one of its own.
    e->button.window = GDK_WINDOW(g_object_ref(window));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = 3;
    e->button.x_root = rootX;
    e->button.y_root = rootY;
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

TEST_F(ContainerGuiTest, OnlySelectedTextGetsAContextMenu) {
  gw.configure(R"({"routes": {"GET /menu": [{"headers": {"Content-Type": "text/html"}, "body":
    "<html><body style='margin:0;font-size:40px'><p id='plain'>plain words here</p><p id='sel'>selected words here</p></body></html>"}]}})");
  ASSERT_EQ(Open(Url("/menu")), S_OK);
  ASSERT_TRUE(WaitFor([&] { return Loaded(); }));
  WebKitWebView* view = View();
  ASSERT_NE(view, nullptr);
  MenuWatch watch;
  guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  // The hook covers the signal on all web views and points at a local variable, so it has to be
  // removed before the test returns.
  gulong hook = g_signal_add_emission_hook(signal, 0, CountAsked, &watch, nullptr);
  // Handlers run in the order they were connected, so this one comes after the container's. It is
  // reached only if the container let the menu pass: asked goes up but shown does not when the
  // menu was refused.
  gulong late = g_signal_connect(view, "context-menu", G_CALLBACK(CountShown), &watch);
  auto centre = [&](const char* id, double* x, double* y) {
    // Aims 20 pixels in from the left, at half height. A paragraph is as wide as the page, so its
    // horizontal middle could lie beyond the words and miss the text.
    std::string r = Script(std::string("var b=document.getElementById('") + id +
                           "').getBoundingClientRect();Math.round(b.left+20)+','+Math.round((b.top+b.bottom)/2)");
    *x = std::stod(r.substr(0, r.find(',')));
    *y = std::stod(r.substr(r.find(',') + 1));
  };
  double x = 0, y = 0;

  centre("plain", &x, &y);
  RightClick(view, x, y);
  ASSERT_TRUE(WaitFor([&] { return watch.asked == 1; }, 10000));
  EXPECT_FALSE(watch.hits & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION);
  EXPECT_EQ(watch.shown, 0);

  Script("var r=document.createRange();r.selectNodeContents(document.getElementById('sel'));"
         "var s=window.getSelection();s.removeAllRanges();s.addRange(r);s.toString()");
  centre("sel", &x, &y);
  // The click lands on the selected words: asked goes from 1 to 2, and shown goes up for the first
  // time.
  RightClick(view, x, y);
  ASSERT_TRUE(WaitFor([&] { return watch.asked == 2; }, 10000));
  EXPECT_TRUE(watch.hits & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION);
  EXPECT_EQ(watch.shown, 1);

  g_signal_handler_disconnect(view, late);
  g_signal_remove_emission_hook(signal, hook);
}

// --- downloads ---------------------------------------------------------------------------

struct DownloadWatch {
  std::string folder;
  int started = 0;
  bool finished = false;
};

// Gives every download a place in the watched folder, so that one which gets through leaves a file
// there.
void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* w = static_cast<DownloadWatch*>(data);
  ++w->started;
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer p) -> gboolean {
                     auto* watch = static_cast<DownloadWatch*>(p);
                     std::string path = watch->folder + "/" + (name && *name ? name : "file");
                     // The destination is set as a file URI, not as a path.
                     gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
                     webkit_download_set_destination(d, uri);
                     g_free(uri);
                     return TRUE;
                   }),
                   w);
  // WebKit sends this after a failed download as well, so the test also compares the file's
  // content.
  g_signal_connect(download, "finished",
                   G_CALLBACK(+[](WebKitDownload*, gpointer p) { static_cast<DownloadWatch*>(p)->finished = true; }), w);
}

TEST_F(ContainerGuiTest, ADownloadTheSecurityManagerRefusesWritesNoFile) {
  // The zones would let it through: the container's own policy is what refuses it.
  PrivateSettings::Write(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Zones\\3", "1803", REG_DWORD,
                         std::string(4, '\0'));
  gw.configure(R"({"routes": {"GET /file.bin": [{"headers": {"Content-Type": "application/octet-stream",
    "Content-Disposition": "attachment; filename=file.bin"}, "body": "payload"}]}})");
  q9test::TempDir folder;
  DownloadWatch watch{folder.path()};
  Attach();
  // The host trusts the very address the file comes from, and it is in this case that the
  // container refuses the download.
  host->trustedHost = "127.0.0.1";
  // The browser's context exists once the container made a browser.
  container->SetParentWindow(handle);
  // Made without an address, so that the signal can be connected before anything is requested.
  ASSERT_EQ(container->CreateUserInterface(nullptr), S_OK);
  WebKitWebContext* context = webkit_web_view_get_context(View());
  gulong started = g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), &watch);

  CComPtr<IWebBrowser2> browser;
  ASSERT_EQ(container->GetWebBrowser(&browser), S_OK);
  ASSERT_EQ(browser->Navigate(CComBSTR(Utf8ToWide(Url("/file.bin").c_str()).c_str()), nullptr, nullptr, nullptr, nullptr),
            S_OK);
  // The request did reach the gateway, so a count of 0 below means that the answer was refused,
  // not that nothing was asked for.
  ASSERT_FALSE(Reported("/file.bin").empty());
  ASSERT_TRUE(WaitFor([&] { return Loaded(); }));
  EXPECT_EQ(watch.started, 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  // Trusting another host, the same download is the zones' to decide, and they allow it.
  host->trustedHost = "gw.example.com";
  gw.reset();
  gw.configure(R"({"routes": {"GET /file.bin": [{"headers": {"Content-Type": "application/octet-stream",
    "Content-Disposition": "attachment; filename=file.bin"}, "body": "payload"}]}})");
  ASSERT_EQ(browser->Navigate(CComBSTR(Utf8ToWide(Url("/file.bin").c_str()).c_str()), nullptr, nullptr, nullptr, nullptr),
            S_OK);
  ASSERT_TRUE(WaitFor([&] { return watch.finished; }));
  // One in total over both attempts, so the refused one did not start late either.
  EXPECT_EQ(watch.started, 1);
  std::ifstream in(folder / "file.bin");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "payload");
  // The context may outlive this test, but watch does not.
  g_signal_handler_disconnect(context, started);
}

}  // namespace

namespace {

// q9probe browse: the events and the page's window.external calls, as they happen.
TEST_F(ContainerGuiTest, ProbeBrowsePrintsTheEventsAndTheExternalCalls) {
  PrivateSettings::Write(HKEY_CURRENT_USER, std::string("Software\\Classes\\CLSID\\") + kKelphost + "\\InprocServer32",
                         "", REG_SZ, std::string(Q9_VERSION_FIXTURE) + '\0');
  ConfigureExternalPage(gw);
  int rc = -1;
  std::string out = q9test::RunProbe({"browse", Url("/page"), "--seconds", "8"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  const std::string page = "\"" + Url("/page") + "\"";
  // Each line is searched for with its line break, so "-> 1" is not satisfied by a longer number.
  // The order of the lines is not checked.
  for (const std::string& line :
       {"event BeforeNavigate2 " + page, "event NavigateComplete2 " + page, "event DocumentComplete " + page,
        std::string("event TitleChange \"Gateway\""), std::string("external get ProxySettings -> 1"),
        std::string("external put ProxyPort = -25536"), std::string("external get ProxyHost -> null-string"),
        std::string("external CreateArray() -> object"),
        std::string("external GetVersion(\"{309d6b79-965e-4a32-9ae4-45508201e2bd}\") -> \"7,2,10,1234\""),
        std::string("external GetVersion(\"clsid:00000000-0000-0000-0000-000000000001\") -> \"0\"")})
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  // Without a host the texts cannot be stored.
  EXPECT_NE(out.find("external put ProxyHost = \"proxy.example.com\" -> error 0x"), std::string::npos) << out;
  EXPECT_FALSE(Reported("/report").empty());
  // 0 lies just below the accepted range of 1 to 3600, so the probe prints only the error and ends
  // with 1.
  EXPECT_EQ(q9test::RunProbe({"browse", Url("/page"), "--seconds", "0"}, &rc), "failed 87 --seconds takes 1 to 3600\n");
  EXPECT_EQ(rc, 1);
}

}  // namespace
