// q9probe logon HOST PORT USER PASSWORD [--landing URI] [--favorites TYPE]
//              [--open TYPE NAME] [--keepalive SECONDS] [--close [CODE]]
// The API library's session object, created through the object layer as the
// client creates it, opens a session; the thread's messages run until each
// step is answered, and every answer is printed:
//   OnOpenSession WEBTOP_URL | OnOpenSessionFailed 0xHRESULT TEXT
//   --favorites: "favorite NAME PARAMS", then "  KEY=VALUE" for each parameter
//   --open: opens the favourite by name in its control and prints its events
//     (OnOpen TYPE NAME | OnOpenFailed 0xHRESULT TEXT, then OnStateChanged,
//     OnConnected, OnData, OnError...) until it is connected or ended, then
//     "binding KEY=VALUE" for each of its tunnel bindings; with --close it is
//     closed first (OnDisconnected TYPE NAME)
//   --keepalive: the session checks (every minute, and one at once), a timeout
//     reset and the session information, for that many seconds
//   --close: OnCloseSession | OnCloseSessionFailed 0xHRESULT TEXT
// It exits 0 when every step succeeded, else 1.
//
// q9probe weblogon HOST PORT [USER PASSWORD] [--resume ID] [--favorites TYPE] [--close [CODE]] [--process]
// The same session object logs on through the gateway's pages in the embedded
// browser (it needs a display); the messages and the browser's events run
// until each step is answered (--process: in the logon-UI process, the
// machine setting SingleProcessLogon set to 0 first):
//   OnCredentialsAvailable USER (the password the page gave is never printed)
//   OnOpenSession WEBTOP_URL | OnOpenSessionFailed 0xHRESULT TEXT
//   --resume: a session the gateway knows (ID, or ESTABLISHEDSESSIONID:ID)
//   --favorites: as for logon
//   --close: OnCloseSession | OnCloseSessionFailed 0xHRESULT TEXT
//
// q9probe oauthlogon HOST PORT CLIENT_ID ISSUER SCOPE [--token T] [--user U --password P]
// Opens the session with the OAuth logon: the client settings (discovery at
// ISSUER) for the authorization-code flow in the system browser, or with
// --token the access token itself, sent as a bearer. Prints the events:
//   OnOAuthCompleteCallback 0xHRESULT, then OnOpenSession WEBTOP_URL |
//   OnOpenSessionFailed 0xHRESULT TEXT
//
// q9probe cookies URL...
// The cookies that a request to each URL would carry in this process (the
// user's persistent ones), as records: "URL NAME=VALUE domain=D path=P
// flags=0xF expires=FILETIME|session".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "PropertyBagIfc.h"
#include "RozUdev.h"
#include "com/ccombstr.h"
#include "com/runtime.h"
#include "msg/window.h"
#include "probe.h"
#include "registry/registry.h"
#include "webview/webview.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

constexpr int kAnswerSeconds = 120;

std::string Text(BSTR b) { return b ? WideToUtf8(b) : ""; }
std::string Text(const VARIANT& v) { return v.vt == VT_BSTR ? Text(v.bstrVal) : ""; }
LONG Number(const VARIANT& v) {
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_UI4) return static_cast<LONG>(v.ulVal);
  return 0;
}

// The entries of a bag the session hands out.
std::deque<std::pair<std::string, std::string>> Entries(const VARIANT& v) {
  std::deque<std::pair<std::string, std::string>> out;
  CComPtr<UPropertyArray> bag;
  if (v.vt != VT_DISPATCH || !v.pdispVal ||
      FAILED(v.pdispVal->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&bag))))
    return out;
  LONG n = 0;
  bag->get_Length(&n);
  for (LONG i = 0; i < n; ++i) {
    CComBSTR name;
    VARIANT value;
    VariantInit(&value);
    bag->get_Name(i, &name);
    bag->get_Value(i, &value);
    out.emplace_back(Text(name), Text(value));
    VariantClear(&value);
  }
  return out;
}

void Failure(const char* event, const VARIANT& text, const VARIANT& code) {
  std::printf("%s 0x%08X %s\n", event, static_cast<unsigned>(Number(code)), Text(text).c_str());
}

// The dispatch sink of the session's events: prints them and keeps what the
// command waits for.
class Events : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IZadEzorirEventsEx) *p = this;
    if (!*p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // Arguments come last first.
    auto arg = [&](UINT i) -> const VARIANT& { return params->rgvarg[params->cArgs - 1 - i]; };
    ++answers;
    switch (id) {
      case DISPID_OnOAuthCompleteCallback:
        std::printf("OnOAuthCompleteCallback 0x%08X\n", static_cast<unsigned>(Number(arg(0))));
        if (Number(arg(0)) != 0) failed = true;
        break;
      case DISPID_OnCredentialsAvailable:
        std::printf("OnCredentialsAvailable %s\n", Text(arg(0)).c_str());
        break;
      case DISPID_OnOpenSession:
        std::printf("OnOpenSession %s\n", Text(arg(0)).c_str());
        opened = true;
        break;
      case DISPID_OnOpenSessionFailed:
        Failure("OnOpenSessionFailed", arg(0), arg(1));
        failed = true;
        break;
      case DISPID_OnGetFavorites:
        for (auto& entry : Entries(arg(2))) favorites.push_back(std::move(entry));
        break;
      case DISPID_OnGetFavoritesFailed:
        Failure("OnGetFavoritesFailed", arg(1), arg(2));
        failed = true;
        break;
      case DISPID_OnGetFavoriteParams:
        for (const auto& [name, value] : Entries(arg(3))) std::printf("  %s=%s\n", name.c_str(), value.c_str());
        break;
      case DISPID_OnGetFavoriteParamsFailed:
        Failure("OnGetFavoriteParamsFailed", arg(2), arg(3));
        failed = true;
        break;
      case DISPID_OnCloseSession:
        std::printf("OnCloseSession\n");
        closed = true;
        break;
      case DISPID_OnCloseSessionFailed:
        Failure("OnCloseSessionFailed", arg(0), arg(1));
        closed = failed = true;
        break;
      case DISPID_OnOpen:
        std::printf("OnOpen %s %s\n", Text(arg(0)).c_str(), Text(arg(1)).c_str());
        favoriteOpen = true;
        break;
      case DISPID_OnOpenFailed:
        Failure("OnOpenFailed", arg(2), arg(3));
        favoriteEnded = failed = true;
        break;
      case DISPID_OnStateChanged:
        std::printf("OnStateChanged %s %s %s\n", Text(arg(0)).c_str(), Text(arg(1)).c_str(), Text(arg(2)).c_str());
        break;
      case DISPID_OnConnected:
        std::printf("OnConnected %s %s\n", Text(arg(0)).c_str(), Text(arg(1)).c_str());
        favoriteConnected = true;
        break;
      case DISPID_OnDisconnected:
        std::printf("OnDisconnected %s %s\n", Text(arg(0)).c_str(), Text(arg(1)).c_str());
        favoriteEnded = true;
        break;
      case DISPID_OnError:
        std::printf("OnError %s %s %s\n", Text(arg(0)).c_str(), Text(arg(1)).c_str(), Text(arg(2)).c_str());
        favoriteEnded = failed = true;
        break;
      case DISPID_OnData:
        std::printf("OnData %ld %ld %ld %ld\n", static_cast<long>(Number(arg(0))), static_cast<long>(Number(arg(1))),
                    static_cast<long>(Number(arg(2))), static_cast<long>(Number(arg(3))));
        break;
      case DISPID_OnCheckSessionComplete:
        std::printf("OnCheckSessionComplete %ld\n", static_cast<long>(Number(arg(0))));
        break;
      case DISPID_OnResetSessionTimeoutComplete:
        std::printf("OnResetSessionTimeoutComplete %ld\n", static_cast<long>(Number(arg(0))));
        break;
      case DISPID_OnCheckSessionFailed:
        Failure("OnCheckSessionFailed", arg(0), arg(1));
        break;
      case DISPID_OnGetSessionInfoComplete:
        if (Number(arg(1)) < 0) {
          Failure("OnGetSessionInfoComplete", arg(0), arg(1));
          break;
        }
        std::printf("OnGetSessionInfoComplete\n");
        for (const auto& [name, value] : Entries(arg(2))) std::printf("  %s=%s\n", name.c_str(), value.c_str());
        break;
      default:
        --answers;
        break;
    }
    std::fflush(stdout);
    return S_OK;
  }

  int answers = 0;
  bool opened = false, failed = false, closed = false;
  bool favoriteOpen = false, favoriteConnected = false, favoriteEnded = false;
  std::deque<std::pair<std::string, std::string>> favorites;

 private:
  ULONG refs_ = 1;
};

// The web logon's browser runs on GLib's loop besides the thread's messages.
bool gBrowser = false;

// Runs the thread's messages until the condition holds; false when the time is up.
template <class Done>
bool RunUntil(Done done, int seconds) {
  if (gBrowser) {
    auto step = [](void* d) {
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      return (*static_cast<Done*>(d))();
    };
    return q9web::PumpUntil(step, &done, static_cast<DWORD>(seconds) * 1000);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    q9msg::WaitDispatching(0, nullptr, 50);
  }
  return true;
}

struct Options {
  std::string host;
  long port = 0;
  std::string user, password;
  std::string favorites;
  std::string openType, openName;
  long keepalive = -1;
  bool close = false;
  unsigned long closeCode = 0;
};

bool Unsigned(const std::string& text, unsigned long max, unsigned long* value) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

const char* kUsage =
    "usage: logon HOST PORT USER PASSWORD [--landing URI] [--favorites TYPE] [--open TYPE NAME] [--keepalive SECONDS] "
    "[--close [CODE]]";

int ParseOptions(const q9probe::Args& args, Options& o) {
  if (args.size() < 4) return q9probe::Fail(87, kUsage);
  o.host = args[0];
  unsigned long port = 0;
  if (!Unsigned(args[1], 65535, &port) || port == 0) return q9probe::Fail(87, "bad port " + args[1]);
  o.port = static_cast<long>(port);
  o.user = args[2];
  o.password = args[3];
  for (std::size_t i = 4; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0;
    if (a == "--landing" && hasValue) {
      std::string landing = args[++i];
      o.host += landing.empty() || landing[0] == '/' ? landing : "/" + landing;
    } else if (a == "--favorites" && hasValue) {
      o.favorites = args[++i];
    } else if (a == "--open" && i + 2 < args.size()) {
      o.openType = args[++i];
      o.openName = args[++i];
    } else if (a == "--keepalive" && hasValue) {
      unsigned long seconds = 0;
      if (!Unsigned(args[++i], 86400, &seconds)) return q9probe::Fail(87, "bad keep-alive time " + args[i]);
      o.keepalive = static_cast<long>(seconds);
    } else if (a == "--close") {
      o.close = true;
      if (hasValue && !Unsigned(args[++i], 0xFFFFFFFFul, &o.closeCode))
        return q9probe::Fail(87, "bad hang-up code " + args[i]);
    } else {
      return q9probe::Fail(87, kUsage);
    }
  }
  return 0;
}

// The session object as the client creates it and its events' sink.
struct Heard {
  CComPtr<IZadEzorirExConnectionSettingsEx5> session;
  CComPtr<IConnectionPoint> point;
  Events events;
  DWORD cookie = 0;
};

// Creates the session object and advises the sink; 0, else the command's failure.
int CreateSession(Heard& heard) {
  // Plain references: lambdas below capture them, which bindings may not be in every compiler.
  auto& session = heard.session;
  auto& point = heard.point;
  auto& events = heard.events;
  auto& cookie = heard.cookie;
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(u"RozUdev.ZadEzorirEx", &clsid);
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "no class for RozUdev.ZadEzorirEx");
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZadEzorirExConnectionSettingsEx5,
                        reinterpret_cast<void**>(&session));
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "cannot create RozUdev.ZadEzorirEx");
  CComPtr<IConnectionPointContainer> container;
  if (FAILED(session.QueryInterface(&container)) ||
      FAILED(container->FindConnectionPoint(DIID__IZadEzorirEventsEx, &point)) ||
      FAILED(point->Advise(&events, &cookie)))
    return q9probe::Fail(static_cast<unsigned>(E_FAIL), "cannot hear the session's events");
  return 0;
}

// Closes the session (with the hang-up code when not 0) and waits for the answer.
int CloseAndWait(IZadEzorirExConnectionSettingsEx5* session, Events& events, unsigned long code) {
  HRESULT hr = code ? session->CloseSessionWithCode(code) : session->CloseSession();
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "CloseSession failed");
  if (!RunUntil([&] { return events.closed; }, kAnswerSeconds)) return q9probe::Fail(1460, "no answer to the close");
  return 0;
}

// Lists the favourites of a type, then each one's parameters; 0, else the command's failure.
int ListFavorites(IZadEzorirExConnectionSettingsEx5* session, Events& events, const std::string& favoriteType) {
  std::u16string wide = Utf8ToWide(favoriteType.c_str());
  CComBSTR type(wide.c_str());
  int before = events.answers;
  HRESULT hr = session->GetFavorites(type);
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "GetFavorites failed");
  if (!RunUntil([&] { return events.answers > before; }, kAnswerSeconds))
    return q9probe::Fail(1460, "no answer to the favourites list");
  // One favourite at a time, so that each one's parameters follow its name.
  for (const auto& [name, params] : events.favorites) {
    std::printf("favorite %s %s\n", name.c_str(), params.c_str());
    std::fflush(stdout);
    std::u16string id = Utf8ToWide(params.c_str());
    CComBSTR favorite(id.c_str());
    before = events.answers;
    session->GetFavoriteParams(type, favorite);
    if (!RunUntil([&] { return events.answers > before; }, kAnswerSeconds))
      return q9probe::Fail(1460, "no answer to the favourite's parameters");
  }
  return 0;
}

int Session(const Options& o) {
  Heard heard;
  if (int rc = CreateSession(heard)) return rc;
  // Plain references: lambdas below capture them, which bindings may not be in every compiler.
  auto& session = heard.session;
  auto& point = heard.point;
  auto& events = heard.events;
  auto& cookie = heard.cookie;
  HRESULT hr = S_OK;
  struct Unadvise {
    IConnectionPoint* point;
    DWORD cookie;
    ~Unadvise() { point->Unadvise(cookie); }
  } unadvise{point, cookie};

  std::u16string host = Utf8ToWide(o.host.c_str()), user = Utf8ToWide(o.user.c_str()),
                 password = Utf8ToWide(o.password.c_str());
  CComBSTR h(host.c_str()), u(user.c_str()), p(password.c_str());
  hr = session->OpenSession(h, o.port, u, p);
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "OpenSession failed");
  if (!RunUntil([&] { return events.opened || events.failed; }, kAnswerSeconds))
    return q9probe::Fail(1460, "no answer to the logon");
  if (!events.opened) return 1;

  if (!o.favorites.empty()) {
    if (int rc = ListFavorites(session, events, o.favorites)) return rc;
  }

  if (!o.openType.empty()) {
    std::u16string wideType = Utf8ToWide(o.openType.c_str()), wideName = Utf8ToWide(o.openName.c_str());
    CComBSTR type(wideType.c_str()), name(wideName.c_str());
    hr = session->OpenByName(type, name);
    if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "OpenByName failed");
    if (!RunUntil([&] { return events.favoriteConnected || events.favoriteEnded || events.closed; }, kAnswerSeconds))
      return q9probe::Fail(1460, "no answer to the favourite's opening");
    CComPtr<IZadEzorirEx2> windows;
    CComPtr<IUnknown> bindings;
    if (events.favoriteConnected && SUCCEEDED(session.QueryInterface(&windows)) &&
        SUCCEEDED(windows->GetFavoriteInfo(type, name, &bindings, nullptr)) && bindings) {
      CComPtr<UPropertyArray> array;
      LONG n = 0;
      if (SUCCEEDED(bindings->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&array))))
        array->get_Length(&n);
      for (LONG i = 0; i < n; ++i) {
        CComBSTR key;
        CComVariant value, text;
        array->get_Name(i, &key);
        array->get_Value(i, &value);
        VariantChangeType(&text, &value, 0, VT_BSTR);
        std::printf("binding %s=%s\n", Text(key).c_str(), Text(text).c_str());
      }
      std::fflush(stdout);
    }
    if (o.close && events.favoriteOpen && !events.favoriteEnded) {
      hr = session->Close(type, name);
      if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "Close failed");
      if (!RunUntil([&] { return events.favoriteEnded; }, kAnswerSeconds))
        return q9probe::Fail(1460, "no answer to the favourite's close");
    }
  }

  if (o.keepalive >= 0) {
    session->put_AutoCheckSession(1);
    session->CheckSession();
    session->ResetSessionTimeout();
    session->GetSessionInfo();
    RunUntil([&] { return events.closed; }, static_cast<int>(o.keepalive));
  }

  if (o.close && !events.closed) {
    if (int rc = CloseAndWait(session, events, o.closeCode)) return rc;
  }
  return events.failed ? 1 : 0;
}

int LogonCommand(const q9probe::Args& args) {
  Options o;
  if (int rc = ParseOptions(args, o)) return rc;
  CoInitialize(nullptr);
  int rc = Session(o);
  CoFreeUnusedLibraries();
  CoUninitialize();
  return rc;
}

const char* kWebUsage = "usage: weblogon HOST PORT [USER PASSWORD] [--resume ID] [--favorites TYPE] [--close [CODE]] [--process]";

struct WebOptions {
  std::string host;
  long port = 0;
  std::string user, password, resume, favorites;
  bool close = false;
  bool process = false;
  unsigned long closeCode = 0;
};

int ParseWebOptions(const q9probe::Args& args, WebOptions& o) {
  if (args.size() < 2) return q9probe::Fail(87, kWebUsage);
  o.host = args[0];
  unsigned long port = 0;
  if (!Unsigned(args[1], 65535, &port) || port == 0) return q9probe::Fail(87, "bad port " + args[1]);
  o.port = static_cast<long>(port);
  std::size_t i = 2;
  if (args.size() >= 4 && args[2].rfind("--", 0) != 0) {
    o.user = args[2];
    o.password = args[3];
    i = 4;
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0;
    if (a == "--resume" && hasValue) {
      o.resume = args[++i];
    } else if (a == "--favorites" && hasValue) {
      o.favorites = args[++i];
    } else if (a == "--close") {
      o.close = true;
      if (hasValue && !Unsigned(args[++i], 0xFFFFFFFFul, &o.closeCode))
        return q9probe::Fail(87, "bad hang-up code " + args[i]);
    } else if (a == "--process") {
      o.process = true;
    } else {
      return q9probe::Fail(87, kWebUsage);
    }
  }
  return 0;
}

int WebSession(const WebOptions& o) {
  Heard heard;
  if (int rc = CreateSession(heard)) return rc;
  // Plain references: lambdas below capture them, which bindings may not be in every compiler.
  auto& session = heard.session;
  auto& point = heard.point;
  auto& events = heard.events;
  auto& cookie = heard.cookie;
  HRESULT hr = S_OK;
  CComPtr<IZadEzorirLoginEx2> login;
  if (FAILED(session.QueryInterface(&login))) {
    point->Unadvise(cookie);
    return q9probe::Fail(static_cast<unsigned>(E_NOINTERFACE), "no web logon in RozUdev.ZadEzorirEx");
  }
  // The browser is given up, and the events unheard, however the command ends.
  struct End {
    IZadEzorirLoginEx2* login;
    IConnectionPoint* point;
    DWORD cookie;
    ~End() {
      login->Stop();
      point->Unadvise(cookie);
    }
  } end{login, point, cookie};

  std::u16string host = Utf8ToWide(o.host.c_str()), user = Utf8ToWide(o.user.c_str()),
                 password = Utf8ToWide(o.password.c_str()), resume = Utf8ToWide(o.resume.c_str());
  CComBSTR h(host.c_str()), u(user.c_str()), p(password.c_str()), r(resume.c_str());
  // The web logon, the page offered the credentials when both are given.
  constexpr DWORD kWebLogon = 0x2, kWithCredentials = 0x4;
  const bool credentials = !o.user.empty() && !o.password.empty();
  hr = login->OpenSessionEx(h, o.port, credentials ? u.m_str : nullptr, credentials ? p.m_str : nullptr, nullptr,
                            credentials ? kWebLogon | kWithCredentials : kWebLogon, FALSE, nullptr, 0,
                            o.resume.empty() ? nullptr : r.m_str);
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "OpenSessionEx failed");
  if (!RunUntil([&] { return events.opened || events.failed; }, kAnswerSeconds))
    return q9probe::Fail(1460, "no answer to the logon");
  if (!events.opened) return 1;
  if (!o.favorites.empty()) {
    if (int rc = ListFavorites(session, events, o.favorites)) return rc;
  }

  if (o.close && !events.closed) {
    if (int rc = CloseAndWait(session, events, o.closeCode)) return rc;
  }
  return events.failed ? 1 : 0;
}

int WebLogonCommand(const q9probe::Args& args) {
  WebOptions o;
  if (int rc = ParseWebOptions(args, o)) return rc;
  // The library starts the browser's toolkit itself; starting this program's
  // own copy of the browser layer too would leave the page's calls to the wrong one.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    return q9probe::Fail(static_cast<unsigned>(E_FAIL), "no display");
  gBrowser = true;
  if (o.process) {
    HKEY key = nullptr;
    DWORD off = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS ||
        RegSetValueExA(key, "SingleProcessLogon", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off) !=
            ERROR_SUCCESS)
      return q9probe::Fail(5, "cannot set SingleProcessLogon");
    RegCloseKey(key);
  }
  CoInitialize(nullptr);
  int rc = WebSession(o);
  CoFreeUnusedLibraries();
  CoUninitialize();
  return rc;
}

}  // namespace

int CookiesCommand(const q9probe::Args& args) {
  if (args.empty()) return q9probe::Fail(87, "usage: cookies URL...");
  for (const std::string& url : args) {
    std::u16string wide = Utf8ToWide(url.c_str());
    INTERNET_COOKIE2* cookies = nullptr;
    DWORD count = 0;
    DWORD error = InternetGetCookieEx2(wide.c_str(), nullptr, INTERNET_COOKIE_NON_SCRIPT, &cookies, &count);
    if (error) return q9probe::Fail(error, "cannot read the cookies of " + url);
    auto text = [](LPCWSTR t) { return t ? WideToUtf8(t) : std::string(); };
    for (DWORD i = 0; i < count; ++i) {
      const INTERNET_COOKIE2& c = cookies[i];
      unsigned long long expires = (static_cast<unsigned long long>(c.ftExpires.dwHighDateTime) << 32) | c.ftExpires.dwLowDateTime;
      std::printf("%s %s=%s domain=%s path=%s flags=0x%X expires=%s\n", url.c_str(), text(c.pwszName).c_str(),
                  text(c.pwszValue).c_str(), text(c.pwszDomain).c_str(), text(c.pwszPath).c_str(),
                  static_cast<unsigned>(c.dwFlags), c.fExpiresSet ? std::to_string(expires).c_str() : "session");
    }
    InternetFreeCookies(cookies, count);
  }
  return 0;
}

int OAuthLogonCommand(const q9probe::Args& args) {
  const char* usage = "usage: oauthlogon HOST PORT CLIENT_ID ISSUER SCOPE [--token T] [--user U --password P]";
  if (args.size() < 5) return q9probe::Fail(87, usage);
  unsigned long port = 0;
  if (!Unsigned(args[1], 65535, &port) || port == 0) return q9probe::Fail(87, "bad port " + args[1]);
  std::vector<std::pair<const char16_t*, std::string>> settings = {
      {u"hostname", args[0]}, {u"port", args[1]}, {u"clientId", args[2]}, {u"oauthDiscoveryURI", args[3]},
      {u"scopes", args[4]}, {u"loginType", "1"}};
  for (std::size_t i = 5; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return q9probe::Fail(87, usage);
    if (args[i] == "--token") settings.emplace_back(u"oauthAccessToken", args[++i]);
    else if (args[i] == "--user") settings.emplace_back(u"username", args[++i]);
    else if (args[i] == "--password") settings.emplace_back(u"password", args[++i]);
    else return q9probe::Fail(87, usage);
  }
  CoInitialize(nullptr);
  int rc = 0;
  {
    Heard heard;
    rc = CreateSession(heard);
    CComPtr<IPropertyBagX> bag;
    if (!rc && FAILED(CoCreateInstance(CLSID_PropertyBagX, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyBagX,
                                       reinterpret_cast<void**>(&bag))))
      rc = q9probe::Fail(static_cast<unsigned>(E_FAIL), "cannot create a property bag");
    for (std::size_t i = 0; !rc && i < settings.size(); ++i) {
      std::u16string wide = Utf8ToWide(settings[i].second.c_str());
      CComVariant value(CComBSTR(wide.c_str()));
      if (FAILED(bag->Add(CComBSTR(settings[i].first), value))) rc = q9probe::Fail(static_cast<unsigned>(E_FAIL), "Add failed");
    }
    CComPtr<IZadEzorirExWithOAuthLogin> oauth;
    if (!rc && FAILED(heard.session.QueryInterface(&oauth)))
      rc = q9probe::Fail(static_cast<unsigned>(E_NOINTERFACE), "no OAuth logon");
    if (!rc) {
      auto& events = heard.events;
      HRESULT hr = oauth->OpenSessionExWithOAuth(bag);
      // A refusal told as the OAuth event answers with what the event's sinks answered.
      if (events.failed) rc = 1;
      else if (FAILED(hr)) rc = q9probe::Fail(static_cast<unsigned>(hr), "OpenSessionExWithOAuth failed");
      else if (!RunUntil([&] { return events.opened || events.failed; }, kAnswerSeconds))
        rc = q9probe::Fail(1460, "no answer to the logon");
      else
        rc = events.opened ? 0 : 1;
    }
    if (heard.point) heard.point->Unadvise(heard.cookie);
  }
  CoFreeUnusedLibraries();
  CoUninitialize();
  return rc;
}

Q9PROBE_COMMAND("oauthlogon", "HOST PORT CLIENT_ID ISSUER SCOPE [--token T] [--user U --password P]",
                OAuthLogonCommand);
Q9PROBE_COMMAND("weblogon", "HOST PORT [USER PASSWORD] [--resume ID] [--favorites TYPE] [--close [CODE]] [--process]", WebLogonCommand);
Q9PROBE_COMMAND("cookies", "URL...", CookiesCommand);

Q9PROBE_COMMAND("logon",
                "HOST PORT USER PASSWORD [--landing URI] [--favorites TYPE] [--open TYPE NAME] [--keepalive SECONDS] "
                "[--close [CODE]]",
                LogonCommand);
