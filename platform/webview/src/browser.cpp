// The browser object over WebKitGTK's web view in a wx window, and the socket that carries
// window.external from the web process.
#include <fcntl.h>
#include <glib-unix.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <wx/app.h>
#include <wx/nativewin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com/ccombstr.h"
#include "com/object.h"
#include "com/runtime.h"
#include "crypt/wincrypt.h"
#include "dlg/wx.h"
#include "msg/window.h"
#include "tls/chain.h"
#include "urlzone/security_manager.h"
#include "webview/bridge_codec.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"
#include "win/codepage.h"

namespace q9web {

namespace {

class WebBrowser;
// The pointers own nothing. Connect adds an entry under the view's page id and Destroy removes the
// entries of its browser; FinalRelease runs Destroy, so a browser leaves the map before it is
// freed.
std::map<std::uint64_t, WebBrowser*> g_pages;  // page id -> browser (GUI thread only)

// The view PrepareBrowser made for the next browser of the shared store, and
// the timer that drops it when nobody takes it.
WebKitWebView* g_spareView = nullptr;
guint g_spareTimer = 0;

// The spare view with its reference, or null.
WebKitWebView* TakeSpareView() {
  // The timer goes with the view: left running, it could drop a later spare before that one's time
  // is up. The caller gets the reference that PrepareBrowser took and must release it.
  if (g_spareTimer) g_source_remove(std::exchange(g_spareTimer, 0));
  return std::exchange(g_spareView, nullptr);
}

BSTR Bstr(const std::string& s) { return SysAllocStringFromUtf8(s.c_str()); }

// --- running scripts and waiting ------------------------------------------------

struct ScriptRun {
  // Set last, after text and hr, since Evaluate's wait takes this flag as the sign that the other
  // two are final.
  bool done = false;
  HRESULT hr = E_FAIL;
  std::string text;
};

// Reads the outcome of one evaluation into its ScriptRun. A null or undefined value is a success
// with empty text, so a script that must tell a missing thing from an empty one has to say so
// itself, as get_body does. A script that throws gives DISP_E_EXCEPTION, with the engine's message
// as the text.
void ScriptFinished(GObject* view, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<ScriptRun*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* s = jsc_value_is_undefined(value) || jsc_value_is_null(value) ? nullptr : jsc_value_to_string(value);
    run->text = s ? s : "";
    g_free(s);
    g_object_unref(value);
    run->hr = S_OK;
  } else {
    run->text = error ? error->message : "";
    run->hr = DISP_E_EXCEPTION;
  }
  if (error) g_error_free(error);
  run->done = true;
}

// Starts the script, then runs the GUI thread's events until the answer comes or the time is up.
// Other handlers run inside this wait, so a caller must expect its browser to be closed or
// navigated when it returns. A timeout gives E_ABORT and leaves the result text alone; a script
// that threw still fills it, with the error message.
HRESULT Evaluate(WebKitWebView* view, const std::string& script, std::string* result, DWORD milliseconds) {
  auto run = std::make_shared<ScriptRun>();
  // The run outlives a wait that gives up: the callback still writes into it.
  auto* keep = new std::shared_ptr<ScriptRun>(run);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        // This heap copy is the callback's own share of the run. Deleting it frees the run if
        // Evaluate has already given up, and otherwise leaves that to Evaluate.
        auto* k = static_cast<std::shared_ptr<ScriptRun>*>(d);
        ScriptFinished(v, r, k->get());
        delete k;
      },
      keep);
  PumpUntil([](void* r) { return static_cast<ScriptRun*>(r)->done; }, run.get(), milliseconds);
  if (!run->done) return E_ABORT;
  if (result) *result = run->text;
  return run->hr;
}

std::string JsQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  // Line and paragraph separators end a string literal in older engines.
  for (std::size_t p; (p = out.find("\xE2\x80\xA8")) != std::string::npos;) out.replace(p, 3, "\\u2028");
  for (std::size_t p; (p = out.find("\xE2\x80\xA9")) != std::string::npos;) out.replace(p, 3, "\\u2029");
  return out + "\"";
}

// --- the page's window and document ------------------------------------------------

// An object of the page (Itf derives from IDispatch) that holds a reference on the
// view for its lifetime; it has no type information to give.
template <class Itf>
class ViewDispatch : public q9com::ObjectRoot, public Itf {
 public:
  // Must run once, directly after creation: each call takes a reference and FinalRelease gives
  // back only one. That reference lets a container keep the document object after the browser
  // itself has let go of the view.
  void Init(WebKitWebView* view) {
    m_view = view;
    g_object_ref(view);
  }
  void FinalRelease() {
    if (m_view) g_object_unref(m_view);
  }
  virtual ~ViewDispatch() = default;
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }

 protected:
  WebKitWebView* m_view = nullptr;
};

// The page's script object: a function of the page's window by name.
class ScriptWindow : public ViewDispatch<IDispatch> {
 public:
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IDispatch ? static_cast<IDispatch*>(this) : nullptr;
  }
  // Hands out an id for a single name without asking the page: its place in m_names plus one. A
  // first lookup of 'go' gives 1, then 'stop' gives 2, and 'go' again gives 1. Whether the page
  // has such a function shows only in Invoke, and the ids hold only for this object.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!names || !ids || count != 1 || !names[0]) return E_INVALIDARG;
    std::string name = WideToUtf8(names[0]);
    for (std::size_t i = 0; i < m_names.size(); ++i)
      if (m_names[i] == name) return ids[0] = static_cast<DISPID>(i + 1), S_OK;
    m_names.push_back(name);
    ids[0] = static_cast<DISPID>(m_names.size());
    return S_OK;
  }
  // Calls window[name](arguments): texts, numbers, booleans and null pass as
  // they are, an object with Length, Name(i) and Value(i) (a parameter
  // dictionary) as such an object of the page holding a copy of its entries;
  // the answer comes back as text.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (id < 1 || static_cast<std::size_t>(id) > m_names.size()) return DISP_E_MEMBERNOTFOUND;
    const std::string& name = m_names[static_cast<std::size_t>(id - 1)];
    std::string call = "(function(){var f=window[" + JsQuote(name) + "];if(typeof f!=='function')throw 0;return f(";
    // DISPPARAMS holds the arguments last first, so counting down from cArgs restores the script's
    // order: a call f(1, "a") arrives as rgvarg = {"a", 1} and is written as f(1,"a").
    for (UINT i = params ? params->cArgs : 0; i > 0; --i) {
      std::string arg;
      if (!ScriptValue(params->rgvarg[i - 1], 0, &arg)) return DISP_E_TYPEMISMATCH;
      call += arg + (i > 1 ? "," : "");
    }
    call += ");})()";
    std::string answer;
    // A name that is no function, an exception inside the function and a wait of more than ten
    // seconds all reach the caller as the same DISP_E_MEMBERNOTFOUND.
    HRESULT hr = Evaluate(m_view, call, &answer, 10000);
    if (FAILED(hr)) return DISP_E_MEMBERNOTFOUND;
    if (result) {
      VariantInit(result);
      result->vt = VT_BSTR;
      result->bstrVal = Bstr(answer);
    }
    return S_OK;
  }

 private:
  // The script text of a value; false for one that has no script form.
  static bool ScriptValue(const VARIANT& in, int depth, std::string* out) {
    CComVariant v;
    if (FAILED(VariantCopyInd(&v, &in))) return false;
    switch (v.vt) {
      case VT_EMPTY:
      case VT_NULL: *out = "null"; return true;
      case VT_BOOL: *out = v.boolVal != VARIANT_FALSE ? "true" : "false"; return true;
      case VT_BSTR: *out = JsQuote(WideToUtf8(v.bstrVal ? v.bstrVal : u"")); return true;
      case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT:
      case VT_I8: case VT_UI8: case VT_R4: case VT_R8: {
        CComVariant d;
        // Numbers go through a double, the page's own number type, so 64-bit integers beyond 2 to
        // the 53rd may be rounded. Infinity and NaN are refused, because their printed form is no
        // number literal.
        if (FAILED(VariantChangeType(&d, &v, 0, VT_R8)) || !std::isfinite(d.dblVal)) return false;
        char text[32];
        // Seventeen significant digits bring the same double back when the page parses the text:
        // 0.1 is written as 0.10000000000000001 and 5 as 5.
        std::snprintf(text, sizeof text, "%.17g", d.dblVal);
        *out = text;
        return true;
      }
      // Only a direct argument may be an object. IndexedObject converts its entries with depth 1,
      // so an object inside a dictionary is refused and the two functions cannot call each other
      // without end.
      case VT_DISPATCH: return depth == 0 && v.pdispVal && IndexedObject(v.pdispVal, out);
      default: {
        CComVariant t;
        if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR))) return false;
        *out = JsQuote(WideToUtf8(t.bstrVal ? t.bstrVal : u""));
        return true;
      }
    }
  }
  // An object with Length, Name(i) and Value(i): its entries copied into the
  // page as an object of the same three members.
  static bool IndexedObject(IDispatch* object, std::string* out) {
    constexpr LONG kMaxEntries = 4096;
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Length"), const_cast<LPOLESTR>(u"Name"), const_cast<LPOLESTR>(u"Value")};
    DISPID ids[3];
    for (int i = 0; i < 3; ++i)
      if (FAILED(object->GetIDsOfNames(IID_NULL, &names[i], 1, LOCALE_USER_DEFAULT, &ids[i]))) return false;
    auto get = [&](DISPID member, VARIANT* arg, CComVariant* value) {
      DISPPARAMS p{arg, nullptr, arg ? 1u : 0u, 0};
      return object->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &p, value,
                            nullptr, nullptr);
    };
    CComVariant length, count;
    if (FAILED(get(ids[0], nullptr, &length)) || FAILED(VariantChangeType(&count, &length, 0, VT_I4)) ||
        count.lVal < 0 || count.lVal > kMaxEntries)
      return false;
    std::string keys = "[", values = "[";
    // Indexes run from 0 to Length minus 1, and one unreadable entry fails the whole argument
    // instead of sending a shorter dictionary. The brackets opened above are closed when the final
    // text is put together.
    for (LONG i = 0; i < count.lVal; ++i) {
      CComVariant index(i), name, value, nameText;
      std::string valueText;
      if (FAILED(get(ids[1], &index, &name)) || FAILED(VariantChangeType(&nameText, &name, 0, VT_BSTR)) ||
          FAILED(get(ids[2], &index, &value)) || !ScriptValue(value, 1, &valueText))
        return false;
      keys += (i ? "," : "") + JsQuote(WideToUtf8(nameText.bstrVal ? nameText.bstrVal : u""));
      values += (i ? "," : "") + valueText;
    }
    *out = "(function(n,v){return {Length:n.length,Name:function(i){return n[i];},Value:function(i){return v[i];}};})(" +
           keys + "]," + values + "])";
    return true;
  }

  std::vector<std::string> m_names;
};

// An object of the page reached through its own members only, none by name.
template <class Itf>
class NamelessDispatch : public ViewDispatch<Itf> {
 public:
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

 protected:
  // A script's answer as text.
  HRESULT Text(const char* script, BSTR* out) {
    // The out pointer is set to null before the script runs, so a script that fails or times out
    // leaves the caller nothing to free. A script that answers null or undefined gives success
    // with an empty string.
    if (!out) return E_POINTER;
    *out = nullptr;
    std::string value;
    HRESULT hr = Evaluate(this->m_view, script, &value, 5000);
    if (SUCCEEDED(hr)) *out = Bstr(value);
    return hr;
  }
};

// The page's body: its rendered text.
class Body : public NamelessDispatch<IHTMLElement> {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) return static_cast<IHTMLElement*>(this);
    return nullptr;
  }
  HRESULT get_innerText(BSTR* text) override { return Text("document.body?document.body.innerText:null", text); }
  // As the classic browser gives an element's text: no line end after the last
  // line (a plain-text page renders as one preformatted block ending in one).
  HRESULT get_outerText(BSTR* text) override {
    return Text("document.body?document.body.innerText.replace(/\\n+$/,''):null", text);
  }
};

class Document : public NamelessDispatch<IHTMLDocument2> {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLDocument2) return static_cast<IHTMLDocument2*>(this);
    return nullptr;
  }
  HRESULT get_Script(IDispatch** script) override {
    if (!script) return E_POINTER;
    *script = nullptr;
    q9com::Object<ScriptWindow>* w = nullptr;
    HRESULT hr = q9com::Object<ScriptWindow>::CreateInstance(&w);
    if (FAILED(hr)) return hr;
    w->Init(m_view);
    return w->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(script));
  }
  HRESULT get_cookie(BSTR* cookie) override { return Text("document.cookie", cookie); }
  HRESULT get_URL(BSTR* url) override { return Text("document.URL", url); }
  HRESULT get_title(BSTR* title) override { return Text("document.title", title); }
  HRESULT get_body(IHTMLElement** body) override {
    if (!body) return E_POINTER;
    *body = nullptr;
    std::string present;
    // Asked as '1' or '0', because a null result would come back as empty text and look the same
    // as an empty answer.
    HRESULT hr = Evaluate(m_view, "document.body?'1':'0'", &present, 5000);
    if (FAILED(hr)) return hr;
    if (present != "1") return E_FAIL;
    q9com::Object<Body>* b = nullptr;
    hr = q9com::Object<Body>::CreateInstance(&b);
    if (FAILED(hr)) return hr;
    b->Init(m_view);
    return b->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(body));
  }
  // Emptying the document asks for no answer: the page's script engine runs
  // it, and no script value is made in this process.
  HRESULT open(BSTR, VARIANT, VARIANT, VARIANT, IDispatch** window) override {
    if (window) *window = nullptr;
    webkit_web_view_evaluate_javascript(m_view, "document.open();0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return S_OK;
  }
  HRESULT close() override {
    webkit_web_view_evaluate_javascript(m_view, "document.close();0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return S_OK;
  }
};

// --- the bridge of window.external ----------------------------------------------------

class Bridge {
 public:
  static Bridge& Get() {
    static Bridge b;
    return b;
  }
  bool Start();
  const std::string& path() const { return m_path; }
  const std::string& token() const { return m_token; }

 private:
  // The state of one accepted socket. It lives until OnData asks for its event source to be
  // removed; the source's destroy function then closes the descriptor and frees this, and the
  // object references go with it.
  struct Connection {
    int fd = -1;
    bool trusted = false;
    std::string buffer;
    // The index is the number the page uses for an object. Slot 0 stays empty, because number 0 is
    // looked up anew through ExternalOf for each message.
    std::vector<CComPtr<IDispatch>> objects{CComPtr<IDispatch>()};  // 0 is window.external
  };
  static gboolean OnListen(gint fd, GIOCondition, gpointer self);
  static gboolean OnData(gint fd, GIOCondition, gpointer data);
  static bool Handle(Connection& c, const PageMessage& m, HostAnswer& a);

  std::string m_dir, m_path, m_token;
  int m_listen = -1;
};

// Creates the folder, the token and the listening socket. Path and token must exist before a web
// process starts, since InitializeWebExtensions passes them on; StartOnce sees to that by calling
// this before it connects that signal.
bool Bridge::Start() {
  if (m_listen >= 0) return true;
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/q9web-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return false;  // a folder of our own, mode 0700
  m_dir = tmpl;
  m_path = m_dir + "/bridge";
  // Sixteen random bytes become a token of 32 hex digits; a short read fails the start, as no
  // Hello could be checked without it.
  unsigned char random[16];
  int r = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool got = r >= 0 && ::read(r, random, sizeof random) == static_cast<ssize_t>(sizeof random);
  if (r >= 0) ::close(r);
  if (!got) return false;
  for (unsigned char b : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    m_token += hex;
  }
  m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte in sun_path, which the zeroed structure then
  // supplies.
  if (m_listen < 0 || m_path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, m_path.c_str(), m_path.size());
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 16) != 0) {
    ::close(m_listen);
    m_listen = -1;
    return false;
  }
  g_unix_fd_add(m_listen, G_IO_IN, OnListen, this);
  return true;
}

gboolean Bridge::OnListen(gint fd, GIOCondition, gpointer) {
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  ucred peer{};
  socklen_t len = sizeof peer;
  // Only this user's processes; the token then proves it is our web process.
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    ::close(c);
    return G_SOURCE_CONTINUE;
  }
  // The accepted socket blocks on send. The ten seconds end a send to a page process that has
  // stopped reading, which would otherwise hold up the GUI thread; reads use MSG_DONTWAIT and need
  // no limit.
  timeval t{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  auto* conn = new Connection;
  conn->fd = c;
  // The source owns the Connection: once OnData answers G_SOURCE_REMOVE, the function below closes
  // the descriptor and deletes the state, so no other place may do either.
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnData, conn,
                     [](gpointer p) {
                       auto* k = static_cast<Connection*>(p);
                       ::close(k->fd);
                       delete k;
                     });
  return G_SOURCE_CONTINUE;
}

// Collects bytes and answers each whole message in the order received, so several requests in one
// read get several answers. A malformed message, a refused Hello or a failed send ends the
// connection, as there is no way to find the next message after an error.
gboolean Bridge::OnData(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return G_SOURCE_REMOVE;
  if (n > 0) c->buffer.append(chunk, static_cast<std::size_t>(n));
  while (c->buffer.size() >= 4) {
    auto* p = reinterpret_cast<const unsigned char*>(c->buffer.data());
    std::uint32_t len = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    // The length is checked as soon as the prefix is there, so the buffer is not filled for a
    // message that would be refused anyway. A prefix of 05 00 00 00 waits until nine bytes are in.
    if (len > kMaxBridgeMessage) return G_SOURCE_REMOVE;
    if (c->buffer.size() < 4 + static_cast<std::size_t>(len)) break;
    PageMessage m;
    // Decoding comes before the erase, because p points into the buffer that the erase changes.
    bool ok = DecodePageMessage(p + 4, len, m);
    c->buffer.erase(0, 4 + static_cast<std::size_t>(len));
    HostAnswer a;
    if (!ok || !Handle(*c, m, a)) return G_SOURCE_REMOVE;
    std::string out = Framed(EncodeHostAnswer(a));
    // A short write counts as a failure too, since half an answer would put the page's side out of
    // step with the framing.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

using Objects = std::vector<CComPtr<IDispatch>>;

// Gives the number under which the page knows an object; the slot holds a reference until the page
// releases it. An object already held gets its old number, otherwise the first empty slot is used.
// With slots {null, A, null, C}, A gives 1, a new D gives 2 and the next new object gives 4.
std::uint32_t Register(Objects& objects, IDispatch* object) {
  for (std::size_t i = 1; i < objects.size(); ++i)
    if (objects[i].get() == object) return static_cast<std::uint32_t>(i);
  for (std::size_t i = 1; i < objects.size(); ++i)
    if (!objects[i]) {
      objects[i] = object;
      return static_cast<std::uint32_t>(i);
    }
  objects.emplace_back(object);
  return static_cast<std::uint32_t>(objects.size() - 1);
}

// Copies a host's result into a bridge value. What has no form on the wire comes out as Undefined,
// the kind a new BridgeValue starts with, and not as an error. Objects are not copied but
// registered on the connection, and the page holds them by number.
BridgeValue FromVariant(Objects& objects, const VARIANT& in, int depth) {
  BridgeValue v;
  CComVariant value;
  if (FAILED(VariantCopyInd(&value, &in))) return v;
  switch (value.vt) {
    case VT_EMPTY: break;
    case VT_NULL: v.kind = BridgeValue::Null; break;
    case VT_BOOL: v.kind = BridgeValue::Bool; v.b = value.boolVal != VARIANT_FALSE; break;
    case VT_BSTR: v.kind = BridgeValue::String; v.s = WideToUtf8(value.bstrVal ? value.bstrVal : u""); break;
    // These types do not all fit the 32-bit Int of the wire: a VT_UI4 of 4294967295 would turn
    // negative, so it travels as a double. Smaller integers reach the default branch and become
    // Int.
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
    case VT_DECIMAL:
    case VT_I8:
    case VT_UI8:
    case VT_UI4:
    case VT_UINT: {
      CComVariant d;
      if (SUCCEEDED(VariantChangeType(&d, &value, 0, VT_R8))) v.kind = BridgeValue::Double, v.d = d.dblVal;
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      CComPtr<IDispatch> object;
      // VT_DISPATCH and VT_UNKNOWN keep their pointer in the same place of the union, so punkVal
      // serves for both. An empty pointer, or an object without IDispatch, reaches the page as
      // null.
      if (value.punkVal) value.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object));
      if (object) v.kind = BridgeValue::Object, v.object = Register(objects, object);
      else v.kind = BridgeValue::Null;
      break;
    }
    default:
      // Only one-dimensional arrays of VARIANT go as arrays, and only down to the depth that
      // Reader accepts: depths 0 to 7 pass, while an array at depth 8 takes the other branch,
      // which leaves Undefined when the value has no integer form.
      if (value.vt == (VT_ARRAY | VT_VARIANT) && value.parray && SafeArrayGetDim(value.parray) == 1 &&
          depth < kMaxBridgeDepth) {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(value.parray, 1, &lo);
        SafeArrayGetUBound(value.parray, 1, &hi);
        v.kind = BridgeValue::Array;
        // The bounds are inclusive and need not start at 0: an array from 1 to 3 gives items 0 to
        // 2. The starting values 0 and -1 make an array whose bounds cannot be read come out
        // empty.
        for (LONG i = lo; i <= hi; ++i) {
          CComVariant item;
          if (SUCCEEDED(SafeArrayGetElement(value.parray, &i, &item))) v.items.push_back(FromVariant(objects, item, depth + 1));
        }
      } else {
        CComVariant i4;
        if (SUCCEEDED(VariantChangeType(&i4, &value, 0, VT_I4))) v.kind = BridgeValue::Int, v.i = i4.lVal;
      }
  }
  return v;
}

// Builds an argument for the host in a variant that the caller owns and clears. Undefined leaves
// it at VT_EMPTY, and so does an object number that is out of range, already released or 0, since
// slot 0 is empty.
void ToVariant(const Objects& objects, const BridgeValue& v, VARIANT* out) {
  VariantInit(out);
  switch (v.kind) {
    case BridgeValue::Null: out->vt = VT_NULL; break;
    case BridgeValue::Bool: out->vt = VT_BOOL; out->boolVal = v.b ? VARIANT_TRUE : VARIANT_FALSE; break;
    case BridgeValue::Int: out->vt = VT_I4; out->lVal = v.i; break;
    case BridgeValue::Double: out->vt = VT_R8; out->dblVal = v.d; break;
    case BridgeValue::String: out->vt = VT_BSTR; out->bstrVal = Bstr(v.s); break;
    case BridgeValue::Object:
      if (v.object < objects.size() && objects[v.object]) {
        out->vt = VT_DISPATCH;
        out->pdispVal = objects[v.object];
        out->pdispVal->AddRef();
      }
      break;
    case BridgeValue::Array: {
      SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(v.items.size()));
      if (!a) break;
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        CComVariant item;
        ToVariant(objects, v.items[i], &item);
        LONG index = static_cast<LONG>(i);
        SafeArrayPutElement(a, &index, &item);
      }
      out->vt = VT_ARRAY | VT_VARIANT;
      out->parray = a;
      break;
    }
    default: break;
  }
}

IDispatch* ExternalOf(std::uint64_t page);  // with a reference; null when the page has no host
thread_local const std::string* g_callerDocument = nullptr;

// Carries out one message and fills the answer. The return value speaks of the connection, not of
// the member: a wrong token or a request before Hello returns false and ends it, while a missing
// member or a failed call returns true with its code in the answer's status.
bool Bridge::Handle(Connection& c, const PageMessage& m, HostAnswer& a) {
  if (m.op == PageMessage::Hello) {
    const std::string& expected = Get().m_token;
    bool same = m.name.size() == expected.size();
    unsigned diff = 0;
    // The differences of all bytes are gathered before the verdict, so the number of rounds does
    // not tell where the first wrong byte stands.
    for (std::size_t i = 0; same && i < expected.size(); ++i) diff |= static_cast<unsigned char>(m.name[i] ^ expected[i]);
    c.trusted = same && diff == 0;
    a.status = c.trusted ? S_OK : E_ACCESSDENIED;
    return c.trusted;
  }
  if (!c.trusted) return false;
  if (m.op == PageMessage::Release) {
    // Number 0 and unknown numbers are passed over. A slot is emptied, not removed, because the
    // other numbers the page holds are indexes into the same vector; Register may fill it again.
    for (const BridgeValue& v : m.args)
      if (v.object > 0 && v.object < c.objects.size()) c.objects[v.object].Release();
    return true;
  }
  CComPtr<IDispatch> target;
  // ExternalOf returns a pointer with a reference, hence Attach. For another object target takes a
  // reference of its own, so the object stays alive through the call whatever happens to its slot.
  if (m.object == 0) target.Attach(ExternalOf(m.page));
  else if (m.object < c.objects.size()) target = c.objects[m.object];
  // A Get that ends before its member is found keeps the form 'x', no such member; the later exits
  // of a Get set 'f' or 'v'.
  a.form = m.op == PageMessage::Get ? 'x' : 'v';
  if (!target) {
    a.status = DISP_E_UNKNOWNNAME;
    return true;
  }
  std::u16string wide = Utf8ToWide(m.name.c_str());
  LPOLESTR names[] = {wide.data()};
  DISPID id = DISPID_UNKNOWN;
  a.status = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(a.status)) return true;
  std::vector<CComVariant> args(m.args.size());
  // Dispatch arguments run last first: a call with a, b, c fills args[0] with c and args[2] with
  // a. The vector has its full size before this, as params points into it until Invoke returns.
  for (std::size_t i = 0; i < m.args.size(); ++i) ToVariant(c.objects, m.args[m.args.size() - 1 - i], &args[i]);
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{args.empty() ? nullptr : static_cast<VARIANT*>(args.data()), nullptr,
                    static_cast<UINT>(args.size()), 0};
  // A call passes the method and the property-get flag together, so a member that the host exposes
  // as a property with arguments can be called too.
  WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  if (m.op == PageMessage::Get) flags = DISPATCH_PROPERTYGET;
  if (m.op == PageMessage::Put) {
    flags = DISPATCH_PROPERTYPUT;
    // A property put has to name its value with DISPID_PROPERTYPUT; IDispatch expects that of the
    // caller.
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  if (m.op == PageMessage::Get) {
    // A member its object calls a method is one the page calls.
    CComPtr<IDispatchEx> ex;
    DWORD properties = 0;
    if (SUCCEEDED(target->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex &&
        SUCCEEDED(ex->GetMemberProperties(id, fdexPropCanCall, &properties)) && (properties & fdexPropCanCall)) {
      a.form = 'f';
      a.status = S_OK;
      return true;
    }
  }
  CComVariant result;
  EXCEPINFO e{};
  // Host code may run events and so handle a message of another connection inside this one. The
  // former pointer is put back afterwards, so CallerDocument is right again for the outer call.
  const std::string* outer = std::exchange(g_callerDocument, &m.document);
  HRESULT hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &e, nullptr);
  g_callerDocument = outer;
  SysFreeString(e.bstrSource);
  SysFreeString(e.bstrDescription);
  SysFreeString(e.bstrHelpFile);
  // The host's own error code replaces the general DISP_E_EXCEPTION when there is one, so the
  // page's side sees the cause. The three strings are freed whether or not an exception was
  // reported, as SysFreeString accepts null.
  if (hr == DISP_E_EXCEPTION) hr = e.scode ? e.scode : E_FAIL;
  if (m.op == PageMessage::Get) {
    // A member that cannot be read as a property is a method the page calls.
    if (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTFOUND) {
      a.form = 'f';
      a.status = S_OK;
      return true;
    }
    a.form = 'v';
  }
  a.status = hr;
  if (SUCCEEDED(hr)) a.value = FromVariant(c.objects, result, 0);
  return true;
}

// --- the browser object ---------------------------------------------------------------

std::string WebExtensionsFolder() {
  // Looks in three places, in order: the folder the environment names, a q9webext folder beside
  // the running program if the library is in it, and last the folder set at build time. For a
  // program /opt/app/bin/x the second is /opt/app/bin/q9webext.
  if (const char* d = std::getenv("Q9_WEBEXT_DIR"); d && *d) return d;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string folder = std::string(self).substr(0, std::string(self).rfind('/')) + "/q9webext";
    struct stat st {};
    if (::stat((folder + "/libq9webext.so").c_str(), &st) == 0) return folder;
  }
  return Q9_WEBEXT_BUILD_DIR;
}

// WebKit raises this signal when it is about to start a web process, and the folder and the data
// must be set by then. The pair of texts tells the extension where the socket is and which token
// its Hello must carry.
void InitializeWebExtensions(WebKitWebContext* context, gpointer) {
  Bridge& b = Bridge::Get();
  webkit_web_context_set_web_extensions_directory(context, WebExtensionsFolder().c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(ss)", b.path().c_str(), b.token().c_str()));
}

// Sets up the toolkit, the bridge and the shared web context on first use. A failure is remembered
// as well: later calls answer false without trying again. The functions that make a browser call
// this first, so the signal is connected before a view exists.
bool StartOnce() {
  static bool started = false, ok = false;
  if (started) return ok;
  started = true;
  if (!q9dlg::WxAvailable() || !Bridge::Get().Start()) return false;
  WebKitWebContext* context = webkit_web_context_get_default();
  g_signal_connect_after(context, "initialize-web-extensions", G_CALLBACK(InitializeWebExtensions), nullptr);
  // With this policy a certificate that WebKit does not accept stops the load and raises
  // load-failed-with-tls-errors, on which OnTlsErrors asks for the suite's decision.
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  ok = true;
  return true;
}

// The suite's decision on a certificate chain that WebKit presents (PEM of each).
LONG SuiteCertificateError(GTlsCertificate* certificate, const std::string& host) {
  // Walks from the site's certificate up through its issuers and collects those above the leaf in
  // the order met. Each parsed certificate has one owner, leaf or sent, and both are freed at the
  // end. OnTlsErrors takes 0 as accepted; a chain without one readable certificate gets an error.
  STACK_OF(X509)* sent = sk_X509_new_null();
  X509* leaf = nullptr;
  for (GTlsCertificate* c = certificate; c; c = g_tls_certificate_get_issuer(c)) {
    gchar* pem = nullptr;
    g_object_get(c, "certificate-pem", &pem, nullptr);
    BIO* bio = pem ? BIO_new_mem_buf(pem, -1) : nullptr;
    X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    g_free(pem);
    if (!x) continue;
    if (!leaf) leaf = x;
    else sk_X509_push(sent, x);
  }
  LONG error = leaf ? q9tls::ServerCertificateError(leaf, sent, host.c_str(), 0) : static_cast<LONG>(0x800B0100u);
  if (leaf) X509_free(leaf);
  sk_X509_pop_free(sent, X509_free);
  return error;
}

class WebBrowser : public q9com::ObjectRoot,
                   public IWebBrowser2,
                   public IOleObject,
                   public IOleInPlaceObject,
                   public IConnectionPointContainer,
                   public IServiceProvider,
                   public IProfferService,
                   public IDispatch {
 public:
  WebBrowser() : m_events(this, DIID_DWebBrowserEvents2) {}
  virtual ~WebBrowser() = default;
  void FinalRelease() {
    m_events.UnadviseAll();
    Destroy();
  }
  void* GetInterface(REFIID riid) {
    // Several bases derive from IUnknown, so a plain cast would be ambiguous. IUnknown is answered
    // with the IWebBrowser2 part each time, because COM compares identities by that pointer.
    if (riid == IID_IUnknown || riid == IID_IWebBrowser2) return static_cast<IWebBrowser2*>(this);
    if (riid == IID_IOleObject) return static_cast<IOleObject*>(this);
    if (riid == IID_IOleInPlaceObject || riid == IID_IOleWindow) return static_cast<IOleInPlaceObject*>(this);
    if (riid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    if (riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
    if (riid == IID_IProfferService) return static_cast<IProfferService*>(this);
    // The browser is named by its dispatch identity where an event hands one
    // over: the new window a container gives back from NewWindow2.
    if (riid == IID_IDispatch) return static_cast<IDispatch*>(this);
    return nullptr;
  }

  // IDispatch: nothing is scripted through it here.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // IWebBrowser2
  HRESULT Navigate(BSTR url, VARIANT*, VARIANT*, VARIANT* postData, VARIANT* headers) override;
  HRESULT Stop() override {
    if (m_view) webkit_web_view_stop_loading(m_view);
    return S_OK;
  }
  HRESULT get_ReadyState(READYSTATE* state) override {
    if (!state) return E_POINTER;
    *state = m_state;
    return S_OK;
  }
  HRESULT get_LocationURL(BSTR* url) override {
    if (!url) return E_POINTER;
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    // A view that has loaded nothing yet stands on the blank page.
    *url = Bstr(uri ? uri : m_view ? "about:blank" : "");
    return S_OK;
  }
  HRESULT get_Document(IDispatch** document) override {
    if (!document) return E_POINTER;
    *document = nullptr;
    // Having no document is a success with a null pointer, so a container must test the pointer
    // and not only the result. The object made below holds the view and not one page, and so
    // follows later navigations.
    if (!m_view || m_state < READYSTATE_INTERACTIVE) return S_OK;  // no document yet
    q9com::Object<Document>* d = nullptr;
    HRESULT hr = q9com::Object<Document>::CreateInstance(&d);
    if (FAILED(hr)) return hr;
    d->Init(m_view);
    return d->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(document));
  }
  HRESULT get_Visible(VARIANT_BOOL* visible) override {
    if (!visible) return E_POINTER;
    *visible = m_wx && m_wx->IsShown() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Visible(VARIANT_BOOL visible) override {
    if (m_wx) m_wx->Show(visible != VARIANT_FALSE);
    return S_OK;
  }
  HRESULT put_RegisterAsDropTarget(VARIANT_BOOL on) override {
    if (m_wx) m_wx->DragAcceptFiles(on != VARIANT_FALSE);
    return S_OK;
  }
  HRESULT Refresh() override {
    if (!m_view) return E_FAIL;
    // Asked while a failed load is reported: the address is asked again once
    // the report ends, in place of the view's error page.
    if (m_inLoadError) {
      m_refreshFailed = true;
      return S_OK;
    }
    // After a failed load the view shows its error page: the address that failed is asked again.
    if (m_failed && !m_failedUrl.empty()) webkit_web_view_load_uri(m_view, m_failedUrl.c_str());
    else webkit_web_view_reload(m_view);
    return S_OK;
  }
  HRESULT put_Silent(VARIANT_BOOL silent) override {
    m_silent = silent != VARIANT_FALSE;
    return S_OK;
  }
  // The frame around the view belongs to the program that embeds it.
  HRESULT get_ToolBar(int*) override { return E_NOTIMPL; }
  HRESULT put_ToolBar(int) override { return E_NOTIMPL; }
  HRESULT get_Resizable(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Resizable(VARIANT_BOOL) override { return E_NOTIMPL; }

  // IOleObject
  HRESULT SetClientSite(IOleClientSite* site) override {
    // The new site is stored before the teardown, so callbacks that run during it no longer find
    // the old one. Taking the site away also ends the channels of the host scripts.
    m_site = site;
    if (!site) Destroy();
    return S_OK;
  }
  HRESULT GetClientSite(IOleClientSite** site) override { return m_site.CopyTo(site); }
  HRESULT DoVerb(LONG verb, MSG*, IOleClientSite* site, LONG, HWND parent, const RECT* position) override;

  // IOleWindow / IOleInPlaceObject
  HRESULT GetWindow(HWND* window) override {
    if (!window) return E_POINTER;
    *window = m_parent;
    return m_parent ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT InPlaceDeactivate() override {
    Destroy();
    return S_OK;
  }
  HRESULT UIDeactivate() override { return S_OK; }
  HRESULT SetObjectRects(const RECT* position, const RECT*) override {
    if (!position) return E_POINTER;
    if (m_wx) m_wx->SetSize(position->left, position->top, position->right - position->left, position->bottom - position->top);
    return S_OK;
  }
  HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
    q9com::ConnectionPoint* list[] = {&m_events};
    return q9com::EnumConnectionPointsOf(list, 1, points);
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    q9com::ConnectionPoint* list[] = {&m_events};
    return q9com::FindConnectionPointIn(list, 1, riid, point);
  }

  // IServiceProvider / IProfferService: the security manager a container offers.
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (service == SID_SProfferService) return static_cast<IWebBrowser2*>(this)->QueryInterface(riid, object);
    return E_NOINTERFACE;
  }
  HRESULT ProfferService(REFGUID service, IServiceProvider* provider, DWORD* cookie) override {
    // There is one slot, for the security manager: the cookie is 1 each time, a second offer
    // replaces the first, and RevokeService empties the slot without looking at its argument.
    if (service != IID_IInternetSecurityManager) return E_NOTIMPL;
    m_securityProvider = provider;
    if (cookie) *cookie = 1;
    return S_OK;
  }
  HRESULT RevokeService(DWORD) override {
    m_securityProvider.Release();
    return S_OK;
  }

  WebKitWebView* view() const { return m_view; }
  HRESULT AddHostScript(const std::string& channel, const std::string& script, bool allFrames,
                        HostScriptReceiver receive);
  void MakePrivate() { m_private = true; }
  void SetCertificateChooser(ClientCertificateChooser chooser) { m_certChooser = std::move(chooser); }
  // The container's answer to a page's new window: a browser of its own, or this one.
  void OpenNewWindow(const std::string& url) {
    if (!m_view) return;
    VARIANT_BOOL cancel = VARIANT_FALSE;
    // A sink that accepts the window writes its browser's pointer here with a reference, which
    // made takes over below and releases on each way out.
    IDispatch* created = nullptr;
    VARIANT pp;
    VariantInit(&pp);
    pp.vt = VT_BYREF | VT_DISPATCH;
    pp.ppdispVal = &created;
    Fire(DISPID_NEWWINDOW2, {pp, BoolRef(&cancel)});
    CComPtr<IDispatch> made;
    made.Attach(created);
    // The handlers of the event may have closed this browser, so the view is looked at again
    // before it is used.
    if (cancel != VARIANT_FALSE || !m_view) return;
    CComPtr<IWebBrowser2> other;
    if (made && SUCCEEDED(made.QueryInterface(&other)) && other) {
      // Only a browser of this class can be told to open the address. A foreign IWebBrowser2, or a
      // container that hands back this same browser, falls through to the policy check below, as
      // when none is given.
      if (auto* b = dynamic_cast<WebBrowser*>(other.get()); b && b != this) {
        b->OpenFromOpener(url);
        return;
      }
    }
    if (Allowed(url, URLACTION_SHELL_POPUPMGR)) webkit_web_view_load_uri(m_view, url.c_str());
  }
  // A new window of another browser's page opens here.
  void OpenFromOpener(const std::string& url) {
    if (!m_view) return;
    // Without this flag OnDecidePolicy and OnLoadChanged pass over the load, and the new browser's
    // container would hear nothing of it.
    m_started = true;
    webkit_web_view_load_uri(m_view, url.c_str());
  }
  IDispatch* External() {
    CComPtr<IDocHostUIHandler> host;
    IDispatch* external = nullptr;
    // The site is asked each time, so a container may hand out another object later. The reference
    // from GetExternal passes to the caller; without a site or a handler the answer is null.
    if (m_site && SUCCEEDED(m_site.QueryInterface(&host)) && host) host->GetExternal(&external);
    return external;
  }

 private:
  void Destroy();
  void Connect();
  // Fires an event with the arguments given first to last.
  void Fire(DISPID id, std::vector<VARIANT> argsFirstToLast) {
    // IDispatch wants the arguments reversed: {url, cancel} goes out with cancel in rgvarg[0]. The
    // VARIANTs in both vectors own nothing, so what they point to must live in the caller until
    // this returns; keep holds the browser in case a sink drops the last outside reference.
    std::vector<VARIANT> rev(argsFirstToLast.rbegin(), argsFirstToLast.rend());
    CComPtr<IWebBrowser2> keep(this);
    m_events.InvokeSinks(id, rev.data(), static_cast<UINT>(rev.size()));
  }
  static VARIANT Ref(VARIANT* v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BYREF | VT_VARIANT;
    r.pvarVal = v;
    return r;
  }
  static VARIANT Disp(IDispatch* d) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_DISPATCH;
    r.pdispVal = d;
    return r;
  }
  static VARIANT BoolRef(VARIANT_BOOL* b) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BYREF | VT_BOOL;
    r.pboolVal = b;
    return r;
  }
  // The URL action decision: the container's security manager, then the zones.
  bool Allowed(const std::string& url, DWORD action);
  bool BeforeNavigate(const std::string& url, const std::string& frame);
  void NavigateError(const std::string& url, LONG status);

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  // A navigation's answer: whether it goes ahead (the container's BeforeNavigate2).
  bool NavigationAllowed(WebKitPolicyDecision* decision);

 public:
  // Answers the navigations that waited for the cookies on their way to the store.
  static void AnswerHeldNavigations();

 private:
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean OnTlsErrors(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer);
  static void OnTitle(GObject*, GParamSpec*, gpointer);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static void OnMouseTarget(WebKitWebView*, WebKitHitTestResult*, guint, gpointer);
  static void OnGeometry(GObject*, GParamSpec*, gpointer);
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey*, gpointer);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void OnCloseRequest(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void OnHostMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void OnClose(WebKitWebView*, gpointer);
  static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest*, gpointer);
  void WindowClosing();
  // The page that carries a posted body is the browser's own, no navigation of the container's.
  bool Carrier(const std::string& url) const { return m_carrier && url == "about:blank"; }

  q9com::ConnectionPoint m_events;
  CComPtr<IOleClientSite> m_site;
  CComPtr<IServiceProvider> m_securityProvider;
  HWND m_parent = nullptr;
  wxWindow* m_wx = nullptr;
  WebKitWebView* m_view = nullptr;
  READYSTATE m_state = READYSTATE_UNINITIALIZED;
  // Set by a failed load and cleared when the next one starts. While it is set, the load steps of
  // the error page fire no events and Refresh asks for m_failedUrl.
  bool m_failed = false;
  bool m_started = false;  // the view's own first page is no navigation of the container's
  bool m_carrier = false;  // a posted body's carrier page is loading
  bool m_private = false;  // website data of its own, in memory (CreatePrivateWebBrowser)
  bool m_silent = false;   // the page's dialog boxes show nothing
  std::string m_statusText;  // the last status text reported
  ClientCertificateChooser m_certChooser;  // what a server asking for a client certificate gets
  std::string m_failedUrl;  // the address of the last failed load
  std::string m_committedUrl;  // the address of the document the view has taken on
  bool m_inLoadError = false;    // a failed load is being reported
  bool m_refreshFailed = false;  // ... and the container asked for it again
  std::string m_postTarget, m_postPage;  // the body posted last, until its page is reached
  void ForgetPost() {
    // Overwrites the page that holds the posted fields before dropping it; clear alone would leave
    // the characters in the string's buffer.
    std::fill(m_postPage.begin(), m_postPage.end(), '\0');
    m_postPage.clear();
    m_postTarget.clear();
  }
  // Handlers on the view itself. Those on the window properties and the content manager are not
  // listed; Destroy finds them by their data pointer.
  std::vector<gulong> m_signals;
  // The channels of the container's own scripts (AddHostScript).
  struct HostChannel {
    WebBrowser* owner;
    std::string name;
    HostScriptReceiver receive;
  };
  // Held by pointer, because the address of each HostChannel is its signal's data and must not
  // change when the vector grows.
  std::vector<std::unique_ptr<HostChannel>> m_hostChannels;
};

// The script world of the containers' own scripts.
constexpr const char* kHostWorld = "q9host";

IDispatch* ExternalOf(std::uint64_t page) {
  auto it = g_pages.find(page);
  return it == g_pages.end() ? nullptr : it->second->External();
}

// Activation makes the view only when there is no window yet; otherwise it leaves the window where
// it is and just tells the site again. The focus verb needs a window and answers E_UNEXPECTED
// without one.
HRESULT WebBrowser::DoVerb(LONG verb, MSG*, IOleClientSite* site, LONG, HWND parent, const RECT* position) {
  if (verb == OLEIVERB_UIACTIVATE) {
    if (!m_wx) return E_UNEXPECTED;
    m_wx->SetFocus();
    return S_OK;
  }
  if (verb != OLEIVERB_INPLACEACTIVATE) return E_NOTIMPL;
  if (site) m_site = site;
  wxWindow* host = BoundWindow(parent);
  if (!host) return E_INVALIDARG;
  RECT r = position ? *position : RECT{};
  // The site says where it wants the browser.
  CComPtr<IOleInPlaceSite> place;
  if (m_site && SUCCEEDED(m_site.QueryInterface(&place)) && place) {
    // Only a plain S_OK lets the activation go on; S_FALSE is a refusal. A rectangle from the site
    // wins over the caller's position when it has a width.
    if (place->CanInPlaceActivate() != S_OK) return E_FAIL;
    RECT pos{}, clip{};
    if (SUCCEEDED(place->GetWindowContext(nullptr, nullptr, &pos, &clip, nullptr)) && pos.right > pos.left) r = pos;
  }
  wxWindow* const before = m_wx;
  if (!m_wx) {
    // The view of the shared context sits in a wx window of its own making. A
    // private view is ephemeral (the extension of window.external still
    // loads), with a content manager of its own for the close request.
    GtkWidget* widget;
    WebKitWebView* spare = nullptr;
    if (m_private) {
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                       "is-ephemeral", TRUE, "user-content-manager", content, nullptr));
      g_object_unref(content);
    } else if ((spare = TakeSpareView())) {
      widget = GTK_WIDGET(spare);
    } else {
      widget = webkit_web_view_new_with_context(webkit_web_context_get_default());
    }
    auto* native = new wxNativeWindow(host, wxID_ANY, widget);
    if (spare) g_object_unref(spare);  // the window and its container hold it now
    m_wx = native;
    // The size is kept at 1 by 1 or more, so activation without a rectangle still gives a window.
    // It starts hidden, and put_Visible shows it.
    m_wx->SetSize(r.left, r.top, std::max<LONG>(r.right - r.left, 1), std::max<LONG>(r.bottom - r.top, 1));
    m_wx->Show(false);
    m_parent = parent;
    m_view = WEBKIT_WEB_VIEW(widget);
    // The browser's own reference, given back in Destroy, keeps the view object valid even when
    // the wx window goes first.
    g_object_ref(m_view);
    gtk_widget_show(widget);
    Connect();
  }
  if (m_wx && m_wx != before) {
    // A host window that goes first takes the view with it.
    wxWindow* created = m_wx;
    m_wx->Bind(wxEVT_DESTROY, [this, created](wxWindowDestroyEvent& e) {
      // Destroy events of child windows travel up to this handler too, so the event's object is
      // compared before m_wx is cleared.
      if (e.GetEventObject() == created && m_wx == created) m_wx = nullptr;
      e.Skip();
    });
  }
  if (place) place->OnInPlaceActivate();
  return S_OK;
}

void WebBrowser::Connect() {
  g_pages[webkit_web_view_get_page_id(m_view)] = this;
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  m_signals.push_back(g_signal_connect(m_view, "decide-policy", G_CALLBACK(OnDecidePolicy), this));
  m_signals.push_back(g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChanged), this));
  m_signals.push_back(g_signal_connect(m_view, "load-failed", G_CALLBACK(OnLoadFailed), this));
  m_signals.push_back(g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), this));
  m_signals.push_back(g_signal_connect(m_view, "notify::title", G_CALLBACK(OnTitle), this));
  m_signals.push_back(g_signal_connect(m_view, "context-menu", G_CALLBACK(OnContextMenu), this));
  m_signals.push_back(g_signal_connect(m_view, "script-dialog", G_CALLBACK(OnScriptDialog), this));
  m_signals.push_back(g_signal_connect(m_view, "mouse-target-changed", G_CALLBACK(OnMouseTarget), this));
  m_signals.push_back(g_signal_connect(m_view, "key-press-event", G_CALLBACK(OnKeyPress), this));
  m_signals.push_back(g_signal_connect(m_view, "create", G_CALLBACK(OnCreate), this));
  m_signals.push_back(g_signal_connect(m_view, "authenticate", G_CALLBACK(OnAuthenticate), this));
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(m_view);
  g_signal_connect(props, "notify::geometry", G_CALLBACK(OnGeometry), this);
  if (m_private) {
    // Java and plug-ins stay off; the page's window.close() asks the container.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_settings_set_enable_java(settings, FALSE);
    webkit_settings_set_enable_plugins(settings, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    m_signals.push_back(g_signal_connect(m_view, "close", G_CALLBACK(OnClose), this));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(m_view);
    webkit_user_content_manager_register_script_message_handler(content, "q9close");
    g_signal_connect(content, "script-message-received::q9close", G_CALLBACK(OnCloseRequest), this);
    // Replaces window.close at the start of each top-level document, before the page's own scripts
    // run, with a message to the handler above. That is how a close reaches WindowClosing even
    // where the engine would ignore the call.
    WebKitUserScript* script = webkit_user_script_new(
        "window.close=function(){window.webkit.messageHandlers.q9close.postMessage(0);};",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

void WebBrowser::WindowClosing() {
  // Before the first navigation there is no page of the container's to close. The cancel value is
  // not read back, because nothing here closes the view: that is left to the container.
  if (!m_started) return;
  CComVariant child(false);
  VARIANT_BOOL cancel = VARIANT_FALSE;
  Fire(263 /* WindowClosing */, {child, BoolRef(&cancel)});
}

void WebBrowser::OnCloseRequest(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  static_cast<WebBrowser*>(data)->WindowClosing();
}

void WebBrowser::OnClose(WebKitWebView*, gpointer data) { static_cast<WebBrowser*>(data)->WindowClosing(); }

// The refusals come before the channel is stored, so a refused call adds neither channel nor
// script. The handler is registered and its signal connected before the script is added, so the
// script finds its channel when it first runs.
HRESULT WebBrowser::AddHostScript(const std::string& channel, const std::string& script, bool allFrames,
                                  HostScriptReceiver receive) {
  if (!m_view || channel.empty() || !receive) return E_INVALIDARG;
  for (const auto& known : m_hostChannels)
    if (known->name == channel) return E_INVALIDARG;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(m_view);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, channel.c_str(), kHostWorld))
    return E_INVALIDARG;
  m_hostChannels.push_back(std::make_unique<HostChannel>(HostChannel{this, channel, std::move(receive)}));
  g_signal_connect(content, ("script-message-received::" + channel).c_str(), G_CALLBACK(OnHostMessage),
                   m_hostChannels.back().get());
  WebKitUserScript* user = webkit_user_script_new_for_world(
      script.c_str(), allFrames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kHostWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  return S_OK;
}

void WebBrowser::OnHostMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* channel = static_cast<HostChannel*>(data);
  JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  // Texts only: a number or an object posted by the script is dropped, and the script gets no sign
  // of it.
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  // The receiver may take the site away, and the channel with it.
  CComPtr<IWebBrowser2> keep(static_cast<IWebBrowser2*>(channel->owner));
  // A copy, because the receiver may end the channel and so free the function object it would be
  // running from.
  HostScriptReceiver receive = channel->receive;
  receive(message);
}

// Reached from InPlaceDeactivate, a lost client site and the final release, possibly one after the
// other: each half tests its pointer and clears it, so a second run does nothing. Handlers are
// disconnected before the reference on the view is dropped, so no callback meets a browser without
// a view.
void WebBrowser::Destroy() {
  if (m_view) {
    for (gulong id : m_signals) g_signal_handler_disconnect(m_view, id);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_window_properties(m_view), this);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(m_view);
    g_signal_handlers_disconnect_by_data(content, this);
    for (const auto& channel : m_hostChannels) {
      g_signal_handlers_disconnect_by_data(content, channel.get());
      webkit_user_content_manager_unregister_script_message_handler_in_world(content, channel->name.c_str(), kHostWorld);
    }
    m_hostChannels.clear();
    m_signals.clear();
    for (auto it = g_pages.begin(); it != g_pages.end();)
      it = it->second == this ? g_pages.erase(it) : std::next(it);
    g_object_unref(m_view);
    m_view = nullptr;
  }
  // m_wx is emptied before the window is destroyed, so the destroy handler bound in DoVerb finds
  // nothing left to clear.
  if (wxWindow* view = std::exchange(m_wx, nullptr)) view->Destroy();
  m_parent = nullptr;
}

// Returns once the load is asked for; how it went is told later through events. A navigation
// without a body goes out as a request of its own, one with a body by way of a carrier page that
// submits a form.
HRESULT WebBrowser::Navigate(BSTR url, VARIANT* flags, VARIANT*, VARIANT* postData, VARIANT* headers) {
  if (!url) return E_INVALIDARG;
  if (!m_view) return E_FAIL;
  m_started = true;
  const std::string target = WideToUtf8(url);
  std::string extra;
  if (headers && headers->vt == VT_BSTR && headers->bstrVal) extra = WideToUtf8(headers->bstrVal);
  LONG navigateFlags = 0;
  if (flags) {
    CComVariant f;
    if (SUCCEEDED(VariantChangeType(&f, flags, 0, VT_I4))) navigateFlags = f.lVal;
  }
  // Past the cache: every cache on the way asks the server again.
  if (navigateFlags & navNoReadFromCache) extra = "Cache-Control: no-cache\r\nPragma: no-cache\r\n" + extra;
  std::string body;
  if (postData) {
    CComVariant data;
    VariantCopyInd(&data, postData);
    if (data.vt == (VT_ARRAY | VT_UI1) && data.parray) {
      void* bytes = nullptr;
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(data.parray, 1, &lo);
      SafeArrayGetUBound(data.parray, 1, &hi);
      if (SUCCEEDED(SafeArrayAccessData(data.parray, &bytes))) {
        body.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(hi - lo + 1));
        SafeArrayUnaccessData(data.parray);
      }
    }
  }
  if (!body.empty()) {
    // A form posted from a page of our own: the browser sends the fields as
    // application/x-www-form-urlencoded, the same as the body that names them.
    std::string form = "<html><body><form id=\"f\" method=\"post\" action=" + JsQuote(target) + "></form><script>"
                       "var f=document.getElementById('f'),p=new URLSearchParams(" + JsQuote(body) + ");"
                       "for(const [k,v] of p){var i=document.createElement('input');i.type='hidden';i.name=k;"
                       "i.value=v;f.appendChild(i);}f.submit();</script></body></html>";
    // Carrier tests this flag to let the load of about:blank pass without events. The page is kept
    // because OnTlsErrors has to send the same body again after it has let a certificate through.
    m_carrier = true;
    m_postTarget = target;
    m_postPage = form;
    webkit_web_view_load_html(m_view, form.c_str(), "about:blank");
    return S_OK;
  }
  m_carrier = false;
  ForgetPost();
  WebKitURIRequest* request = webkit_uri_request_new(target.c_str());
  SoupMessageHeaders* h = webkit_uri_request_get_http_headers(request);
  // Goes through extra line by line; h is null for an address that is not HTTP. "X: a\r\nY:1" sets
  // X to "a" and Y to "1". A line without a colon, or one that starts with it, is left out, and
  // the last line needs no line end.
  for (std::size_t pos = 0; h && pos < extra.size();) {
    std::size_t end = extra.find("\r\n", pos);
    if (end == std::string::npos) end = extra.size();
    std::string line = extra.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Replacing means that the last line of a name wins. The no-cache lines stand first in extra,
    // so a Cache-Control header of the container's own takes their place.
    soup_message_headers_replace(h, name.c_str(), value.c_str());
  }
  webkit_web_view_load_request(m_view, request);
  g_object_unref(request);
  return S_OK;
}

// Asks up to three deciders in turn: the security manager proffered to this browser, the one the
// client site gives as a service, and the suite's zones. The first answer other than
// INET_E_DEFAULT_ACTION settles it, be it a refusal or an error; that code, or having no manager,
// passes the question on.
bool WebBrowser::Allowed(const std::string& url, DWORD action) {
  std::u16string wide = Utf8ToWide(url.c_str());
  // Starts as disallow, so a container's manager that answers S_OK without writing a policy grants
  // nothing.
  DWORD policy = q9zone::URLPOLICY_DISALLOW;
  if (m_securityProvider) {
    CComPtr<IInternetSecurityManager> manager;
    if (SUCCEEDED(m_securityProvider->QueryService(SID_SInternetSecurityManager, IID_IInternetSecurityManager,
                                                   reinterpret_cast<void**>(&manager))) &&
        manager) {
      HRESULT hr = manager->ProcessUrlAction(wide.c_str(), action, reinterpret_cast<BYTE*>(&policy), sizeof policy,
                                             nullptr, 0, 0, 0);
      if (hr != INET_E_DEFAULT_ACTION) return hr == S_OK && policy == q9zone::URLPOLICY_ALLOW;
    }
  }
  // The security manager the client site gives as a service.
  CComPtr<IServiceProvider> services;
  if (m_site && SUCCEEDED(m_site.QueryInterface(&services)) && services) {
    CComPtr<IInternetSecurityManager> manager;
    if (SUCCEEDED(services->QueryService(SID_SInternetSecurityManager, IID_IInternetSecurityManager,
                                         reinterpret_cast<void**>(&manager))) &&
        manager) {
      HRESULT hr = manager->ProcessUrlAction(wide.c_str(), action, reinterpret_cast<BYTE*>(&policy), sizeof policy,
                                             nullptr, 0, 0, 0);
      if (hr != INET_E_DEFAULT_ACTION) return hr == S_OK && policy == q9zone::URLPOLICY_ALLOW;
    }
  }
  q9zone::InternetSecurityManager zones;
  return zones.ProcessUrlAction(wide.c_str(), action, reinterpret_cast<BYTE*>(&policy), sizeof policy, nullptr, 0,
                                q9zone::PUAF_NOUI, 0) == S_OK;
}

// The container gets references to variants on this stack and may set cancel through the last one.
// Only that flag is read back: an address or headers changed by a sink do not alter the
// navigation.
bool WebBrowser::BeforeNavigate(const std::string& url, const std::string& frame) {
  CComVariant vUrl(url.c_str()), vFlags(LONG{0}), vFrame(frame.c_str()), vPost, vHeaders;
  VARIANT_BOOL cancel = VARIANT_FALSE;
  CComPtr<IDispatch> self;
  Fire(DISPID_BEFORENAVIGATE2, {Disp(self), Ref(&vUrl), Ref(&vFlags), Ref(&vFrame), Ref(&vPost), Ref(&vHeaders),
                                BoolRef(&cancel)});
  return cancel == VARIANT_FALSE;
}

// status is either an HTTP status such as 404, from OnDecidePolicy, or an INET_E_ code from the
// load and certificate handlers. What a sink writes to cancel has no effect.
void WebBrowser::NavigateError(const std::string& url, LONG status) {
  CComVariant vUrl(url.c_str()), vFrame, vStatus(status);
  VARIANT_BOOL cancel = VARIANT_FALSE;
  Fire(DISPID_NAVIGATEERROR, {Disp(nullptr), Ref(&vUrl), Ref(&vFrame), Ref(&vStatus), BoolRef(&cancel)});
}

// Cookies on their way to the store (StartSetCookie), and the navigations
// held until the store has them: a page asked for after a cookie was set
// carries it, while the browser's own process starts meanwhile.
// A store that does not answer in time holds nothing longer (as a cookie
// set that waited no longer than this).
int g_cookiesOnTheWay = 0;
constexpr guint kCookieHoldMs = 5000;
guint g_holdTimeout = 0;
struct HeldNavigation {
  CComPtr<IWebBrowser2> browser;
  WebKitPolicyDecision* decision;  // a reference of its own
};
std::vector<HeldNavigation> g_heldNavigations;

bool WebBrowser::NavigationAllowed(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  // The carrier page is let through without asking. The form it submits is a navigation to the
  // real address, and the container is asked about that one.
  return Carrier(url) || BeforeNavigate(url, "");
}

void WebBrowser::AnswerHeldNavigations() {
  if (g_holdTimeout) g_source_remove(std::exchange(g_holdTimeout, 0u));
  std::vector<HeldNavigation> held;
  // The list is emptied first: the container's handlers run inside the loop below and may cause a
  // new navigation to be held, which must not go into the vector being walked.
  held.swap(g_heldNavigations);
  for (HeldNavigation& h : held) {
    auto* self = static_cast<WebBrowser*>(h.browser.get());
    // A browser that went meanwhile asks for nothing more.
    if (self->m_view && self->NavigationAllowed(h.decision)) webkit_policy_decision_use(h.decision);
    else webkit_policy_decision_ignore(h.decision);
    g_object_unref(h.decision);
  }
}

gboolean WebBrowser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  if (!self->m_started) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (g_cookiesOnTheWay > 0) {
      // TRUE tells WebKit that the answer comes later, which needs the decision object to live on:
      // hence the extra reference. The browser is held as well, for AnswerHeldNavigations to use.
      g_heldNavigations.push_back({CComPtr<IWebBrowser2>(static_cast<IWebBrowser2*>(self)),
                                   WEBKIT_POLICY_DECISION(g_object_ref(decision))});
      if (!g_holdTimeout)
        g_holdTimeout = g_timeout_add(kCookieHoldMs, [](gpointer) -> gboolean {
          g_holdTimeout = 0;
          // The store is no longer waited for: with the count at 0 new navigations go straight
          // through. A late answer of the store tests for a count above 0 before it takes one off.
          g_cookiesOnTheWay = 0;
          AnswerHeldNavigations();
          return G_SOURCE_REMOVE;
        }, nullptr);
      return TRUE;
    }
    if (!self->NavigationAllowed(decision)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // A new window is the container's to answer: WebKit asks for it through "create".
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
    const char* uri = webkit_uri_response_get_uri(r);
    std::string url = uri ? uri : "";
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      // A type the view cannot show becomes a download or nothing. The load ends there, which
      // OnLoadFailed knows by the policy error and does not report as a failure.
      if (self->Allowed(url, URLACTION_SHELL_FILE_DOWNLOAD)) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    guint status = webkit_uri_response_get_status_code(r);
    // The container hears of an HTTP error for the main document only, not for its images or
    // frames. The load goes on, since FALSE follows: a 404 gives NavigateError and then the usual
    // events for the server's error page.
    if (status >= 400 && webkit_response_policy_decision_is_main_frame_main_resource(response))
      self->NavigateError(url, static_cast<LONG>(status));
  }
  return FALSE;
}

// Turns WebKit's load steps into the ready state and the container's events: NavigateComplete2 at
// the commit and DocumentComplete at the end. The state is set before each event, so a handler
// that asks get_ReadyState or get_Document sees the new one. Steps of the carrier page change
// nothing.
void WebBrowser::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  if (!self->m_started) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  if (self->Carrier(url)) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->m_failed = false;
      self->m_state = READYSTATE_LOADING;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      self->m_state = READYSTATE_INTERACTIVE;
      self->m_committedUrl = url;
      // The view's error page for a failed load is no navigation that succeeded.
      if (self->m_failed) break;
      self->ForgetPost();
      CComVariant vUrl(url.c_str());
      self->Fire(DISPID_NAVIGATECOMPLETE2, {Disp(nullptr), Ref(&vUrl)});
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      self->m_state = READYSTATE_COMPLETE;
      if (self->m_failed) break;
      // The view's address is already the next one when a navigation was
      // asked for before this document's end was told: the document's own.
      CComVariant vUrl(self->m_committedUrl.c_str());
      self->Fire(DISPID_DOCUMENTCOMPLETE, {Disp(nullptr), Ref(&vUrl)});
      break;
    }
    default:
      break;
  }
}

// Reports a failed load as NavigateError. FALSE lets the view show its own error page; TRUE, given
// only when the container called Refresh from inside the event, keeps that page away because the
// address is about to be loaded again.
gboolean WebBrowser::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  if (!self->m_started) return FALSE;
  // Set for a load that was only cancelled as well, so the finished step that WebKit sends after
  // this signal fires no DocumentComplete.
  self->m_failed = true;
  self->m_state = READYSTATE_COMPLETE;
  self->m_failedUrl = uri ? uri : "";
  // A load the browser was told to leave (a refused navigation or download) is no error.
  if (error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
    return FALSE;
  // A container may let the browser go from its NavigateError handler; this
  // handler still uses it after the event.
  CComPtr<IWebBrowser2> alive(static_cast<IWebBrowser2*>(self));
  // While this is set, Refresh only notes the wish in m_refreshFailed, and the load starts after
  // this handler has returned.
  self->m_inLoadError = true;
  self->NavigateError(uri ? uri : "", static_cast<LONG>(INET_E_RESOURCE_NOT_FOUND));
  self->m_inLoadError = false;
  if (!std::exchange(self->m_refreshFailed, false)) return FALSE;
  // The reference on the heap keeps the browser alive until the main loop runs the reload, and
  // goes with the source. The view is tested again there, because the container may have closed it
  // in between.
  auto* keep = new CComPtr<IWebBrowser2>(static_cast<IWebBrowser2*>(self));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* b = static_cast<WebBrowser*>(static_cast<CComPtr<IWebBrowser2>*>(p)->get());
        if (b->m_view && !b->m_failedUrl.empty()) webkit_web_view_load_uri(b->m_view, b->m_failedUrl.c_str());
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer p) { delete static_cast<CComPtr<IWebBrowser2>*>(p); });
  return TRUE;  // no error page: the address loads again
}

namespace {

// The certificate with its key as the TLS layer takes them: both in PEM, in a
// buffer wiped before it is freed.
GTlsCertificate* TlsCertificate(X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_secmem());
  if (!bio) return nullptr;
  GTlsCertificate* tls = nullptr;
  if (PEM_write_bio_X509(bio, cert) && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    GError* error = nullptr;
    tls = g_tls_certificate_new_from_pem(data, size, &error);
    if (error) g_error_free(error);  // its text may quote the buffer: not looked at
  }
  BIO_free(bio);
  return tls;
}

// The user's one client certificate with its key (references taken), when
// the store holds exactly one; the view has no chooser to show among more.
bool SoleClientCertificate(X509** cert, EVP_PKEY** key) {
  q9crypt::HCERTSTORE store =
      q9crypt::CertOpenStore(q9crypt::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                             q9crypt::CERT_SYSTEM_STORE_CURRENT_USER | q9crypt::CERT_STORE_READONLY_FLAG, u"MY");
  if (!store) return false;
  // Counts the certificates that have a key and name client authentication in their extended key
  // usage; one without that extension is not counted. References are taken at the first hit only.
  int count = 0;
  for (q9crypt::PCCERT_CONTEXT c = q9crypt::CertEnumCertificatesInStore(store, nullptr); c;
       c = q9crypt::CertEnumCertificatesInStore(store, c)) {
    X509* x509 = q9crypt::CertContextX509(c);
    EVP_PKEY* pkey = q9crypt::CertContextPrivateKey(c);
    if (!x509 || !pkey || !(X509_get_extension_flags(x509) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(x509) & XKU_SSL_CLIENT))
      continue;
    if (++count == 1) {
      X509_up_ref(x509);
      EVP_PKEY_up_ref(pkey);
      *cert = x509;
      *key = pkey;
    }
  }
  q9crypt::CertCloseStore(store, 0);
  // Two or more hits give none at all, and the first one's references are dropped again. With no
  // hit the pointers are still what the caller passed in, so they must come in as null, which the
  // free functions accept.
  if (count != 1) {
    X509_free(*cert);
    EVP_PKEY_free(*key);
    *cert = nullptr;
    *key = nullptr;
  }
  return count == 1;
}

}  // namespace

// A server asks for a client certificate: the container's chooser answers.
// Without one, the URL action of the client-certificate prompt decides: where
// no prompt is needed, the user's one client certificate goes; else none.
gboolean WebBrowser::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  if (webkit_authentication_request_get_scheme(request) != WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED)
    return FALSE;
  auto* self = static_cast<WebBrowser*>(data);
  // Null from the start, because the frees at the end run whether or not something was chosen, and
  // SoleClientCertificate relies on it too.
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  WebKitCredential* credential = nullptr;
  const char* host = webkit_authentication_request_get_host(request);
  bool chosen = false;
  if (self->m_certChooser) {
    chosen = self->m_certChooser(host ? host : "", &cert, &key) && cert && key;
  } else if (host && *host) {
    // An IPv6 address needs brackets in a URL: ::1 becomes [::1], so that its colons are not taken
    // for the one before the port.
    const std::string name = std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
    const std::string site =
        "https://" + name + ":" + std::to_string(webkit_authentication_request_get_port(request)) + "/";
    chosen = self->Allowed(site, q9zone::URLACTION_CLIENT_CERT_PROMPT) && SoleClientCertificate(&cert, &key);
  }
  if (chosen) {
    if (GTlsCertificate* tls = TlsCertificate(cert, key)) {
      credential = webkit_credential_new_for_certificate(tls, WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
      g_object_unref(tls);
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  // Answered in each case: a null credential goes on without a certificate, while no answer would
  // leave the load waiting.
  webkit_authentication_request_authenticate(request, credential);
  if (credential) webkit_credential_free(credential);
  return TRUE;
}

// WebKit refused the certificate, and the suite's decision now counts. If it accepts, the
// certificate is allowed for this host in the view's context and the address is asked for again;
// if not, the container gets NavigateError. TRUE in both cases keeps WebKit's own handling of the
// failure away.
gboolean WebBrowser::OnTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                                 gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  std::string url = uri ? uri : "";
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  LONG error = SuiteCertificateError(certificate, host);
  if (error == 0) {
    // The suite trusts what WebKit's own store does not know: let it through once more,
    // a body the container posted with it.
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
    // Loading the address alone would turn a post into a get, so the post is repeated from its
    // carrier page, with the flag that hides that page set again. Another address, such as a
    // redirect's target, is loaded plainly.
    if (!self->m_postPage.empty() && url == self->m_postTarget) {
      self->m_carrier = true;
      webkit_web_view_load_html(view, self->m_postPage.c_str(), "about:blank");
    } else {
      webkit_web_view_load_uri(view, url.c_str());
    }
    return TRUE;
  }
  self->m_failed = true;
  self->m_state = READYSTATE_COMPLETE;
  self->NavigateError(url, static_cast<LONG>(INET_E_INVALID_CERTIFICATE));
  return TRUE;
}

void WebBrowser::OnTitle(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  if (!self->m_started) return;
  const char* title = webkit_web_view_get_title(self->m_view);
  CComVariant text(title ? title : "");
  self->Fire(DISPID_TITLECHANGE, {text});
}

gboolean WebBrowser::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                   gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  DWORD kind = CONTEXT_MENU_DEFAULT;
  guint context = webkit_hit_test_result_get_context(hit);
  // Several bits can be set at once, and the order of the tests decides: a linked image has both
  // the link and the image bit and is reported as an anchor.
  if (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION) kind = CONTEXT_MENU_TEXTSELECT;
  else if (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE) kind = CONTEXT_MENU_CONTROL;
  else if (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK) kind = CONTEXT_MENU_ANCHOR;
  else if (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE) kind = CONTEXT_MENU_IMAGE;
  CComPtr<IDocHostUIHandler> host;
  if (!self->m_site || FAILED(self->m_site.QueryInterface(&host)) || !host) return FALSE;
  POINT at{0, 0};
  // S_OK: the host handled it, no menu; anything else: the browser's own menu.
  return host->ShowContextMenu(kind, &at, nullptr, nullptr) == S_OK ? TRUE : FALSE;
}

// The status text: the address of the link under the pointer, empty off a
// link (the page's own window.status is not carried by the engine).
void WebBrowser::OnMouseTarget(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  const char* uri = hit && webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  std::string text = uri ? uri : "";
  // The event goes out only when the text changes, as when the pointer moves to another link or
  // leaves one. The text is stored first, so a sink that runs events does not get the same one
  // twice.
  if (text == self->m_statusText) return;
  self->m_statusText = text;
  CComBSTR shown(Utf8ToWide(text.c_str()).c_str());
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = shown;
  self->Fire(102 /* StatusTextChange */, {v});
}

// A script alert or confirm goes to the host's message box when the host
// shows one (IDocHostShowUI answering S_OK), a prompt to its prompt box
// (IDocHostShowPrompt); otherwise the browser shows its own.
gboolean WebBrowser::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  if (self->m_silent) return TRUE;  // answered as a user who closed it
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (!self->m_site) return FALSE;
  const char* message = webkit_script_dialog_get_message(dialog);
  CComBSTR textBstr(Utf8ToWide(message ? message : "").c_str()), caption(u"");
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT || type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    CComPtr<IDocHostShowUI> ui;
    if (FAILED(self->m_site.QueryInterface(&ui)) || !ui) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // MB_OK | MB_ICONWARNING, or MB_OKCANCEL | MB_ICONQUESTION.
    LRESULT result = 0;
    if (ui->ShowMessage(self->m_parent, textBstr, caption, confirm ? 0x21 : 0x30, nullptr, 0, &result) != S_OK)
      return FALSE;
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, result == 1 /* IDOK */);
    return TRUE;
  }
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    CComPtr<IDocHostShowPrompt> prompt;
    if (FAILED(self->m_site.QueryInterface(&prompt)) || !prompt) return FALSE;
    const char* given = webkit_script_dialog_prompt_get_default_text(dialog);
    CComBSTR defaultText(Utf8ToWide(given ? given : "").c_str());
    BSTR answer = nullptr;
    HRESULT hr = prompt->ShowPrompt(self->m_parent, textBstr, defaultText, &answer);
    // S_FALSE passes this test: a cancelled prompt is an answer too and must not bring up the
    // browser's own box after the host's.
    if (FAILED(hr)) return FALSE;
    // Left without a text, the page's prompt gives null: the user cancelled.
    if (hr == S_OK) webkit_script_dialog_prompt_set_text(dialog, WideToUtf8(answer ? answer : u"").c_str());
    SysFreeString(answer);
    return TRUE;
  }
  return FALSE;
}

// Set only while TranslateAccelerator runs in OnKeyPress, for KeyControlDown and KeyAltDown to
// read, since the message built there carries no modifier keys.
thread_local bool g_keyControl = false;
thread_local bool g_keyAlt = false;

// GDK's key to the system's virtual-key code the key filters know.
WPARAM VirtualKey(guint keyval) {
  // Small and capital letters give the same code, as a virtual key names the key and not the
  // character. Ranges map by distance: F5 gives 0x70 + 4 = 0x74 and keypad 3 gives 0x60 + 3 =
  // 0x63. A key without an entry gives 0, and the site is still asked.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 'A' + (keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 'A' + (keyval - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return '0' + (keyval - GDK_KEY_0);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return 0x70 + (keyval - GDK_KEY_F1);
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return 0x60 + (keyval - GDK_KEY_KP_0);
  switch (keyval) {
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: return 0x0D;
    case GDK_KEY_BackSpace: return 0x08;
    case GDK_KEY_Tab: return 0x09;
    case GDK_KEY_Escape: return 0x1B;
    case GDK_KEY_Left: return 0x25;
    case GDK_KEY_Up: return 0x26;
    case GDK_KEY_Right: return 0x27;
    case GDK_KEY_Down: return 0x28;
    case GDK_KEY_Insert: return 0x2D;
    case GDK_KEY_Delete: return 0x2E;
    case GDK_KEY_Back: return 0xA6;
    case GDK_KEY_Forward: return 0xA7;
    case GDK_KEY_Refresh: return 0xA8;
    case GDK_KEY_Stop: return 0xA9;
    case GDK_KEY_Search: return 0xAA;
    case GDK_KEY_Favorites: return 0xAB;
    case GDK_KEY_HomePage: return 0xAC;
    case GDK_KEY_KP_Multiply: return 0x6A;
    case GDK_KEY_KP_Add: return 0x6B;
    case GDK_KEY_KP_Separator: return 0x6C;
    case GDK_KEY_KP_Subtract: return 0x6D;
    case GDK_KEY_KP_Decimal: return 0x6E;
    case GDK_KEY_KP_Divide: return 0x6F;
    default: return 0;
  }
}

// The site sees each key press first; S_OK keeps it from the page.
gboolean WebBrowser::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  CComPtr<IDocHostUIHandler> host;
  if (!self->m_site || FAILED(self->m_site.QueryInterface(&host)) || !host) return FALSE;
  MSG message{self->m_parent, 0x0100 /* WM_KEYDOWN */, VirtualKey(event->keyval), 0, event->time};
  g_keyControl = (event->state & GDK_CONTROL_MASK) != 0;
  g_keyAlt = (event->state & GDK_MOD1_MASK) != 0;
  HRESULT hr = host->TranslateAccelerator(&message, nullptr, 0);
  g_keyControl = false;
  g_keyAlt = false;
  return hr == S_OK ? TRUE : FALSE;
}

// WebKit waits for this answer, which makes no view: the container hears of
// the new window once it is given, and a window it allows opens then.
GtkWidget* WebBrowser::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  struct NewWindow {
    CComPtr<IWebBrowser2> opener;
    std::string url;
  };
  // Holds the opener until the idle step has run. A browser closed meanwhile has no view, and
  // OpenNewWindow then does nothing.
  auto* pending = new NewWindow{CComPtr<IWebBrowser2>(static_cast<IWebBrowser2*>(self)), uri ? uri : ""};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<NewWindow*>(p);
        static_cast<WebBrowser*>(w->opener.get())->OpenNewWindow(w->url);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer p) { delete static_cast<NewWindow*>(p); });
  return nullptr;
}

void WebBrowser::OnGeometry(GObject* props, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebBrowser*>(data);
  GdkRectangle g{};
  webkit_window_properties_get_geometry(WEBKIT_WINDOW_PROPERTIES(props), &g);
  CComPtr<IOleInPlaceSite> place;
  if (!self->m_site || FAILED(self->m_site.QueryInterface(&place)) || !place) return;
  // GDK gives a corner and a size, the site wants edges: 300 by 200 at (10, 20) becomes {10, 20,
  // 310, 220}. The site is only told; nothing moves until the container calls SetObjectRects.
  RECT r{g.x, g.y, g.x + g.width, g.y + g.height};
  place->OnPosRectChange(&r);
}

}  // namespace

bool DisplayAvailable() { return StartOnce(); }

bool KeyControlDown() { return g_keyControl; }
bool KeyAltDown() { return g_keyAlt; }

std::string CallerDocument() { return g_callerDocument ? *g_callerDocument : std::string(); }

namespace {

WebKitCookieManager* Cookies() {
  if (!StartOnce()) return nullptr;
  return webkit_web_context_get_cookie_manager(webkit_web_context_get_default());
}

// The shared state of one wait on the cookie store or on website data. Waiter and callback each
// hold a share, so a late answer still finds it after the waiter has given up.
struct CookieRun {
  bool done = false;
  GList* list = nullptr;
  bool ok = false;
};

}  // namespace

HRESULT GetCookies(const std::string& url, std::vector<WebCookie>* cookies, DWORD milliseconds) {
  if (!cookies) return E_POINTER;
  cookies->clear();
  WebKitCookieManager* manager = Cookies();
  if (!manager) return E_FAIL;
  auto run = std::make_shared<CookieRun>();
  auto* keep = new std::shared_ptr<CookieRun>(run);
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      [](GObject* m, GAsyncResult* r, gpointer d) {
        auto* k = static_cast<std::shared_ptr<CookieRun>*>(d);
        (*k)->list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(m), r, nullptr);
        (*k)->ok = true;
        (*k)->done = true;
        // A use count of 1 means that GetCookies has given up and only this callback still holds
        // the run, so the list is freed here. While GetCookies waits the count is 2, and it frees
        // the list after copying it.
        if (k->use_count() == 1 && (*k)->list) g_list_free_full((*k)->list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        delete k;
      },
      keep);
  PumpUntil([](void* r) { return static_cast<CookieRun*>(r)->done; }, run.get(), milliseconds);
  if (!run->done) return E_ABORT;
  for (GList* l = run->list; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    WebCookie w;
    w.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
    w.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
    w.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
    w.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "";
    w.secure = soup_cookie_get_secure(c);
    w.httpOnly = soup_cookie_get_http_only(c);
    cookies->push_back(std::move(w));
  }
  g_list_free_full(run->list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  run->list = nullptr;
  return run->ok ? S_OK : E_FAIL;
}

namespace {

HRESULT WaitCookieCall(void (*start)(WebKitCookieManager*, SoupCookie*, GAsyncReadyCallback, gpointer),
                       SoupCookie* cookie, DWORD milliseconds) {
  WebKitCookieManager* manager = Cookies();
  if (!manager) return E_FAIL;
  auto run = std::make_shared<CookieRun>();
  auto* keep = new std::shared_ptr<CookieRun>(run);
  start(manager, cookie,
        [](GObject*, GAsyncResult*, gpointer d) {
          auto* k = static_cast<std::shared_ptr<CookieRun>*>(d);
          (*k)->done = true;
          delete k;
        },
        keep);
  PumpUntil([](void* r) { return static_cast<CookieRun*>(r)->done; }, run.get(), milliseconds);
  return run->done ? S_OK : E_ABORT;
}

}  // namespace

// The waiting form of StartSetCookie. The lambda's share of run gives a late answer a place to go;
// E_ABORT means only that the wait ended, and the store may still take the cookie.
HRESULT SetCookie(const WebCookie& cookie, DWORD milliseconds) {
  auto run = std::make_shared<CookieRun>();
  HRESULT hr = StartSetCookie(cookie, [run](bool ok) {
    run->ok = ok;
    run->done = true;
  });
  if (FAILED(hr)) return hr;
  PumpUntil([](void* r) { return static_cast<CookieRun*>(r)->done; }, run.get(), milliseconds);
  return run->done ? S_OK : E_ABORT;
}

HRESULT StartSetCookie(const WebCookie& cookie, std::function<void(bool ok)> done) {
  WebKitCookieManager* manager = Cookies();
  if (!manager) return E_FAIL;
  // A maximum age of -1 makes a cookie without an expiry, which lasts for the session. The object
  // belongs to this function, which frees it right after the call and not in the callback.
  SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                  cookie.path.empty() ? "/" : cookie.path.c_str(), -1);
  soup_cookie_set_secure(c, cookie.secure);
  soup_cookie_set_http_only(c, cookie.httpOnly);
  // Raised before the store is asked and lowered in its callback. While it is above 0,
  // OnDecidePolicy holds the navigations of browsers that have started.
  ++g_cookiesOnTheWay;
  webkit_cookie_manager_add_cookie(
      manager, c, nullptr,
      [](GObject* m, GAsyncResult* r, gpointer d) {
        std::unique_ptr<std::function<void(bool)>> then(static_cast<std::function<void(bool)>*>(d));
        const bool ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(m), r, nullptr);
        // The caller's function runs before the count falls: if it sets a further cookie, the
        // count stays above 0 and the held navigations wait for that one too.
        if (*then) (*then)(ok);
        if (g_cookiesOnTheWay > 0 && --g_cookiesOnTheWay == 0) WebBrowser::AnswerHeldNavigations();
      },
      new std::function<void(bool)>(std::move(done)));
  soup_cookie_free(c);
  return S_OK;
}

// Deletion takes a whole cookie, so the matching ones are looked up first and each is then deleted
// with its own domain and path; one name may stand under several paths. The time limit holds for
// each wait by itself, the first failure ends the loop, and finding no match is a success.
HRESULT DeleteCookie(const std::string& url, const std::string& name, DWORD milliseconds) {
  std::vector<WebCookie> all;
  HRESULT hr = GetCookies(url, &all, milliseconds);
  if (FAILED(hr)) return hr;
  for (const WebCookie& w : all) {
    if (w.name != name) continue;
    SoupCookie* c = soup_cookie_new(w.name.c_str(), w.value.c_str(), w.domain.c_str(), w.path.c_str(), -1);
    hr = WaitCookieCall(
        [](WebKitCookieManager* m, SoupCookie* k, GAsyncReadyCallback cb, gpointer d) {
          webkit_cookie_manager_delete_cookie(m, k, nullptr, cb, d);
        },
        c, milliseconds);
    soup_cookie_free(c);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

namespace {

// Clears the data of these kinds from the manager; waits for it up to the time given.
HRESULT ClearWebsiteData(WebKitWebsiteDataManager* data, WebKitWebsiteDataTypes types, DWORD milliseconds) {
  auto run = std::make_shared<CookieRun>();
  auto* keep = new std::shared_ptr<CookieRun>(run);
  // A time span of 0 takes in data of every age, not just recent data.
  webkit_website_data_manager_clear(
      data, types, 0, nullptr,
      [](GObject* m, GAsyncResult* r, gpointer d) {
        auto* k = static_cast<std::shared_ptr<CookieRun>*>(d);
        (*k)->ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(m), r, nullptr);
        (*k)->done = true;
        delete k;
      },
      keep);
  PumpUntil([](void* r) { return static_cast<CookieRun*>(r)->done; }, run.get(), milliseconds);
  if (!run->done) return E_ABORT;
  return run->ok ? S_OK : E_FAIL;
}

}  // namespace

void EndBrowserSession() {
  if (!Cookies()) return;
  // Waited for: the removal travels apart from the cookie calls, and would
  // otherwise take the cookies a next logon sets at once as well.
  ClearWebsiteData(webkit_web_context_get_website_data_manager(webkit_web_context_get_default()),
                   WEBKIT_WEBSITE_DATA_COOKIES, 5000);
}

HRESULT CreateWebBrowser(REFCLSID clsid, DWORD context, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_WebBrowser || !(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (!StartOnce()) return E_FAIL;
  return q9com::CreateObject<WebBrowser, false>(nullptr, riid, object);
}

void PrepareBrowser(std::chrono::seconds keep) {
  if (g_spareView || !StartOnce()) return;
  g_spareView = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_context_get_default()));
  // A new widget has a floating reference that its first container would take. Sinking it makes it
  // ours, so the view can live without a window; DoVerb drops this reference once the wx window
  // holds the view.
  g_object_ref_sink(g_spareView);
  // A script starts the page process without a load, which would leave an
  // entry in the view's history.
  webkit_web_view_evaluate_javascript(g_spareView, "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_spareTimer = g_timeout_add_seconds(
      static_cast<guint>(std::max<std::chrono::seconds::rep>(keep.count(), 1)),
      [](gpointer) -> gboolean {
        // Cleared before TakeSpareView, which would otherwise remove the very source that is
        // running; G_SOURCE_REMOVE ends it instead.
        g_spareTimer = 0;
        if (WebKitWebView* view = TakeSpareView()) g_object_unref(view);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

HRESULT CreatePrivateWebBrowser(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!StartOnce()) return E_FAIL;
  // Made as IWebBrowser2 first, whatever riid asks for, because the private flag must be set
  // before DoVerb makes the view. If riid is not offered, the local pointer drops the only
  // reference and the browser is freed.
  CComPtr<IWebBrowser2> browser;
  HRESULT hr = q9com::CreateObject<WebBrowser, false>(nullptr, IID_IWebBrowser2, reinterpret_cast<void**>(&browser));
  if (FAILED(hr)) return hr;
  static_cast<WebBrowser*>(browser.get())->MakePrivate();
  return browser->QueryInterface(riid, object);
}

HRESULT ClearBrowserCache(IWebBrowser2* browser, DWORD milliseconds) {
  auto* b = dynamic_cast<WebBrowser*>(browser);
  if (!b || !b->view()) return E_INVALIDARG;
  // The view's own manager is asked, so clearing a private browser does not touch the shared
  // store. Cookies and page storage are not among the types given and stay as they are.
  return ClearWebsiteData(webkit_web_view_get_website_data_manager(b->view()),
                          static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                                              WEBKIT_WEBSITE_DATA_DISK_CACHE),
                          milliseconds);
}

// Runs events in place, so other handlers, and further waits of this kind, may run inside a call
// that waits here. The condition is tested before the clock: a time of 0 still succeeds if the
// work is done already, and one long handler can make the wait overrun.
bool PumpUntil(bool (*done)(void*), void* context, DWORD milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done(context)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    // With nothing pending the thread sleeps two milliseconds, which keeps the loop from taking a
    // whole processor.
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

HRESULT RunScript(IWebBrowser2* browser, const std::string& script, std::string* result, DWORD milliseconds) {
  // The cast gives null for a null pointer and for a browser of another implementation, so both
  // end as E_INVALIDARG, like a browser that has no view yet.
  auto* b = dynamic_cast<WebBrowser*>(browser);
  if (!b || !b->view()) return E_INVALIDARG;
  return Evaluate(b->view(), script, result, milliseconds);
}

HRESULT PostScript(IWebBrowser2* browser, const std::string& script) {
  auto* b = dynamic_cast<WebBrowser*>(browser);
  if (!b || !b->view()) return E_INVALIDARG;
  webkit_web_view_evaluate_javascript(b->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return S_OK;
}

HRESULT SetClientCertificateChooser(IWebBrowser2* browser, ClientCertificateChooser chooser) {
  // No view is needed, so the chooser may be set before the browser is in place. An empty one
  // brings back the choice by URL action in OnAuthenticate.
  auto* b = dynamic_cast<WebBrowser*>(browser);
  if (!b) return E_INVALIDARG;
  b->SetCertificateChooser(std::move(chooser));
  return S_OK;
}

HRESULT AddHostScript(IWebBrowser2* browser, const std::string& channel, const std::string& script, bool allFrames,
                      HostScriptReceiver receive) {
  auto* b = dynamic_cast<WebBrowser*>(browser);
  if (!b) return E_INVALIDARG;
  return b->AddHostScript(channel, script, allFrames, std::move(receive));
}

}  // namespace q9web
