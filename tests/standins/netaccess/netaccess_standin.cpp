// The network-access control's stand-in: an in-process server whose class
// the gateway names for its network-access favourites. It registers itself
// through its entry points (for the machine, or the user), takes the
// favourite's parameters through IPersistPropertyBag2 and the credentials
// through its methods, reports what a network-access control reports
// (state changes, connected, data, errors, disconnected) through its default
// source interface, and publishes its tunnels as dispatch properties.
//
// What it reports comes from the parameters, so tests drive it through the
// gateway's favourite parameters:
//   standin_events   events fired once loaded, ";"-separated, each
//                    NAME[:ARG...]; an argument "#N" is VT_UI4 N, "iN" VT_I4 N,
//                    anything else a text (default: connecting, connected,
//                    connected state, a data report); "Wait:#MS" holds
//                    the next event back for MS milliseconds; "Until:PATH"
//                    holds it back until the file PATH exists (a test's
//                    signal for an event it wants at a point of its own)
//   standin_tunnels  tunnels "REMOTEHOST,REMOTEPORT,LOCALHOST,LOCALPORT[,DETAILS]"
//                    separated by "|"; DETAILS "-" makes TunnelDetails a number
//   standin_appcmd   the AppCmd value (a number)
//   standin_password, standin_proxy_password
//                    the passwords the test expects the container to hand
//                    over; PasswordsAsExpected counts those that match
// Disconnect reports "Disconnecting" and then OnDisconnected, posted.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include "com/ccombstr.h"
#include "com/connpt.h"
#include "com/object.h"
#include "com/runtime.h"
#include "com/typeinfo.h"
#include "msg/window.h"
#include "registry/registry.h"

namespace {

constexpr CLSID CLSID_NetAccessStandIn = q9com::MakeGuid("4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11");
constexpr GUID LIBID_NetAccessStandIn = q9com::MakeGuid("4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A10");
// The class info, the type library and the connection point all use this one id. A container asks
// GetGUID for it and then looks up the connection point by it, so the three must stay equal.
constexpr IID DIID_NetAccessEvents = q9com::MakeGuid("4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A12");
constexpr IID IID_INetAccessControl = q9com::MakeGuid("4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A13");
// Must differ from WM_TIMER, since WindowProc tells the two apart to decide whether a timer has to
// be stopped first.
constexpr UINT kFireMessage = 0x0400 + 1;
// Shared by "Wait" and "Until". One id is enough because only the item at the head of the queue is
// ever being worked on.
constexpr UINT_PTR kWaitTimer = 1;

// The methods that scripts and the gateway reach by name. A method added here also needs an entry
// in kMembers, and an override in CNetAccessStandIn. The index parameters count tunnels from zero.
struct INetAccessControl : IDispatch {
  static constexpr const IID& iid = IID_INetAccessControl;
  virtual HRESULT SetUserCredentials(BSTR user, BSTR password) = 0;
  virtual HRESULT SetUserProxyCredentials(BSTR user, BSTR domain, BSTR password) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT RelaunchApp() = 0;
  virtual HRESULT get_TunnelsNumber(LONG* value) = 0;
  virtual HRESULT get_RemoteHost(ULONG index, BSTR* value) = 0;
  virtual HRESULT get_LocalHost(ULONG index, BSTR* value) = 0;
  virtual HRESULT get_RemotePort(ULONG index, LONG* value) = 0;
  virtual HRESULT get_LocalPort(ULONG index, LONG* value) = 0;
  virtual HRESULT get_AppCmd(LONG* value) = 0;
  virtual HRESULT get_TunnelDetails(ULONG index, VARIANT* value) = 0;
  // What a test may ask: the user names it was given (never a password),
  // whether a password came with them, how many of those equal the ones the
  // test expects, its parameters as NAME=VALUE lines, and how often it was
  // asked to relaunch.
  virtual HRESULT get_CredentialsUser(BSTR* value) = 0;
  virtual HRESULT get_ProxyUser(BSTR* value) = 0;
  // Despite its name this is a count, not a flag: it grows by one for each non-empty password
  // handed over.
  virtual HRESULT get_HasPasswords(LONG* value) = 0;
  virtual HRESULT get_PasswordsAsExpected(LONG* value) = 0;
  virtual HRESULT get_LoadedParams(BSTR* value) = 0;
  virtual HRESULT get_Relaunches(LONG* value) = 0;
};

// Maps names and dispatch ids to the interface's methods; IDispatchImpl gets it through kTable.
// Ids 1 to 11 are the control's own members, 20 to 25 the questions only tests ask.
constexpr q9com::DispMember kMembers[] = {
    q9com::DispMemberOf<&INetAccessControl::SetUserCredentials>("SetUserCredentials", 1, DISPATCH_METHOD),
    q9com::DispMemberOf<&INetAccessControl::SetUserProxyCredentials>("SetUserProxyCredentials", 2, DISPATCH_METHOD),
    q9com::DispMemberOf<&INetAccessControl::Disconnect>("Disconnect", 3, DISPATCH_METHOD),
    q9com::DispMemberOf<&INetAccessControl::RelaunchApp>("RelaunchApp", 4, DISPATCH_METHOD),
    q9com::DispMemberOf<&INetAccessControl::get_TunnelsNumber>("TunnelsNumber", 5, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_RemoteHost>("RemoteHost", 6, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_LocalHost>("LocalHost", 7, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_RemotePort>("RemotePort", 8, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_LocalPort>("LocalPort", 9, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_AppCmd>("AppCmd", 10, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_TunnelDetails>("TunnelDetails", 11, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_CredentialsUser>("CredentialsUser", 20, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_ProxyUser>("ProxyUser", 21, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_HasPasswords>("HasPasswords", 22, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_LoadedParams>("LoadedParams", 23, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_Relaunches>("Relaunches", 24, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&INetAccessControl::get_PasswordsAsExpected>("PasswordsAsExpected", 25,
                                                                     DISPATCH_PROPERTYGET),
};
constexpr q9com::DispTable kTable{kMembers, std::size(kMembers)};

// The events of the default source interface.
constexpr q9com::TypeFunction kEvents[] = {
    {1, u"OnStateChanged"}, {2, u"OnConnected"},   {3, u"OnDisconnected"},   {4, u"OnError"},
    {5, u"OnError2"},       {6, u"OnData"},        {7, u"OnData2"},          {8, u"OnReconnecting"},
    {9, u"OnPolicyFallback"}, {10, u"OnEnterModalUI"}, {11, u"OnOpenFailed"},
};
// Type information lists the four methods only. The properties are described by kMembers alone, so
// a caller that reads the type library does not see them.
constexpr q9com::TypeFunction kMethods[] = {
    {1, u"SetUserCredentials"}, {2, u"SetUserProxyCredentials"}, {3, u"Disconnect"}, {4, u"RelaunchApp"},
};
// The first number is an index into kTypes: 1 is the control's dispatch interface, the default
// one, and 0 the events, the default source. Reordering kTypes means changing these indices too.
constexpr q9com::TypeImpl kImpls[] = {{1, IMPLTYPEFLAG_FDEFAULT}, {0, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr q9com::TypeDesc kTypes[] = {
    {DIID_NetAccessEvents, TKIND_DISPATCH, kEvents, std::size(kEvents), nullptr, 0},
    {IID_INetAccessControl, TKIND_DISPATCH, kMethods, std::size(kMethods), nullptr, 0},
    {CLSID_NetAccessStandIn, TKIND_COCLASS, nullptr, 0, kImpls, std::size(kImpls)},
};
constexpr q9com::TypeLibDesc kLibrary{LIBID_NetAccessStandIn, 1, 0, kTypes, std::size(kTypes)};

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Widens char by char without decoding, which is exact for ASCII. Text that came through Narrow is
// ASCII and so comes back unchanged.
CComBSTR WideOf(const std::string& text) {
  std::u16string w(text.begin(), text.end());
  return CComBSTR(w.c_str());
}

// Keeps empty parts: "a,,b" gives "a", "", "b", and "a," gives "a", "". An empty text gives one
// empty part, so the result is never empty and callers may read element 0 without a check.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    auto end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Load fills the three strings by position, so their order here matters: remote host, local host,
// details.
struct Tunnel {
  std::string remoteHost, localHost, details;
  LONG remotePort = 0, localPort = 0;
};

// Load turns the parameters into a queue of event texts, a tunnel list and the AppCmd value.
// Schedule starts the queue by posting to a hidden window, and FireNext takes one item per message
// and passes it to the sinks. The dispatch properties only read the state that Load and the
// credential methods left behind.
class CNetAccessStandIn : public q9com::ObjectRoot,
                          public q9com::IDispatchImpl<INetAccessControl>,
                          public IConnectionPointContainer,
                          public IProvideClassInfo2,
                          public IPersistPropertyBag2,
                          public IOleControl {
 public:
  CNetAccessStandIn() : IDispatchImpl(kTable), m_events(this, DIID_NetAccessEvents), m_points{&m_events} {}
  virtual ~CNetAccessStandIn() {
    // The window holds a raw pointer to this object, so it has to go before the object does;
    // otherwise a late message or timer would reach freed memory.
    if (m_window && IsWindow(m_window)) DestroyWindow(m_window);
    m_events.UnadviseAll();
  }
  // GetTypeInfo and GetClassInfo use m_lib without a check, so this must have succeeded before
  // either is called.
  HRESULT FinalConstruct() { return q9com::CreateTypeLib(&kLibrary, &m_lib); }

  void* GetInterface(REFIID riid) {
    // IUnknown is always answered with the same base pointer, as COM identity requires. The casts
    // matter because several bases derive from IUnknown and each has its own vtable.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetAccessControl)
      return static_cast<INetAccessControl*>(this);
    if (riid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    // IProvideClassInfo2 extends IProvideClassInfo, so one pointer serves both ids; the same holds
    // for IPersist and IPersistPropertyBag2 below.
    if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) return static_cast<IProvideClassInfo2*>(this);
    if (riid == IID_IPersist || riid == IID_IPersistPropertyBag2) return static_cast<IPersistPropertyBag2*>(this);
    if (riid == IID_IOleControl) return static_cast<IOleControl*>(this);
    return nullptr;
  }

  // IDispatch: the control's own description.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override { return m_lib->GetTypeInfoOfGuid(IID_INetAccessControl, info); }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
    return q9com::EnumConnectionPointsOf(m_points, 1, points);
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    return q9com::FindConnectionPointIn(m_points, 1, riid, point);
  }

  // IProvideClassInfo2
  HRESULT GetClassInfo(ITypeInfo** info) override { return m_lib->GetTypeInfoOfGuid(CLSID_NetAccessStandIn, info); }
  HRESULT GetGUID(DWORD kind, GUID* guid) override {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    *guid = DIID_NetAccessEvents;
    return S_OK;
  }

  // IPersistPropertyBag2
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_NetAccessStandIn;
    return S_OK;
  }
  HRESULT InitNew() override {
    m_params.clear();
    return S_OK;
  }
  // Works in two steps: first every property of the bag is read into m_params as text, then the
  // script, the tunnels and AppCmd are looked up there through Param. The order of properties in
  // the bag therefore does not matter.
  HRESULT Load(IPropertyBag2* bag, IErrorLog*) override {
    if (!bag) return E_POINTER;
    ULONG count = 0;
    bag->CountProperties(&count);
    std::vector<PROPBAG2> infos(count);
    ULONG filled = 0;
    // If this fails, filled stays 0 and the loop below is skipped, leaving the defaults to apply.
    if (count) bag->GetPropertyInfo(0, count, infos.data(), &filled);
    for (ULONG i = 0; i < filled; ++i) {
      VARIANT value;
      VariantInit(&value);
      HRESULT result = S_OK;
      // Read gets a copy, so the name pointer in infos stays as it was for storing and for freeing
      // below.
      PROPBAG2 one = infos[i];
      // Two results count: that of the call and that of the single property.
      if (SUCCEEDED(bag->Read(1, &one, nullptr, &value, &result)) && SUCCEEDED(result)) {
        CComVariant text;
        // Numbers and booleans are accepted too, as their text. A value that cannot become text is
        // left out.
        if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)))
          m_params.emplace_back(Narrow(infos[i].pstrName), Narrow(text.bstrVal));
      }
      // The value and the name belong to this method once returned, so both are released even when
      // the read or the conversion failed.
      VariantClear(&value);
      CoTaskMemFree(infos[i].pstrName);
    }
    // The default applies only when the parameter is absent. Given but empty, it yields a single
    // empty item, which is skipped, so nothing is fired.
    std::string script = Param("standin_events", "OnStateChanged:Connecting;OnConnected;OnStateChanged:Connected;"
                                                  "OnData:#1200:#600:#800:#400");
    for (const auto& item : Split(script, ';'))
      if (!item.empty()) m_pending.push_back(item);
    // "hosta,443,localhost,8443,-" gives remote port 443, local port 8443 and details "-". Entries
    // with fewer than four fields are skipped, which also covers the single empty part of an
    // absent parameter. A sixth field is ignored, so details cannot contain a comma.
    for (const auto& t : Split(Param("standin_tunnels", ""), '|')) {
      auto f = Split(t, ',');
      if (f.size() < 4) continue;
      Tunnel tunnel{f[0], f[2], f.size() > 4 ? f[4] : std::string()};
      // Ports, like AppCmd below, must begin with a number: std::stol throws on other text.
      tunnel.remotePort = std::stol(f[1]);
      tunnel.localPort = std::stol(f[3]);
      m_tunnels.push_back(tunnel);
    }
    m_appCmd = std::stol(Param("standin_appcmd", "0"));
    // Does nothing while events are frozen, which is the initial state. Whichever comes second,
    // loading or FreezeEvents(FALSE), starts the queue.
    Schedule();
    return S_OK;
  }
  HRESULT Save(IPropertyBag2*, BOOL, BOOL) override { return E_NOTIMPL; }
  // S_FALSE means unchanged, so a container has no reason to call Save, which is not implemented.
  HRESULT IsDirty() override { return S_FALSE; }

  // IOleControl
  HRESULT OnAmbientPropertyChange(DISPID) override { return S_OK; }
  // Unfreezing restarts delivery of whatever is queued; with an empty queue Schedule returns at
  // once.
  HRESULT FreezeEvents(BOOL freeze) override {
    m_frozen = freeze != FALSE;
    if (!m_frozen) Schedule();
    return S_OK;
  }

  // INetAccessControl
  HRESULT SetUserCredentials(BSTR user, BSTR password) override {
    m_user = Narrow(user);
    // Counts calls that brought a password, so a repeated call counts again, while m_password
    // keeps only the latest. A null BSTR has length 0.
    m_passwords += SysStringLen(password) ? 1 : 0;
    m_password = Narrow(password);
    return S_OK;
  }
  HRESULT SetUserProxyCredentials(BSTR user, BSTR domain, BSTR password) override {
    m_proxyUser = SysStringLen(domain) ? Narrow(domain) + "\\" + Narrow(user) : Narrow(user);
    m_passwords += SysStringLen(password) ? 1 : 0;
    m_proxyPassword = Narrow(password);
    return S_OK;
  }
  // The two reports are added behind whatever is still queued, so earlier events go out first. The
  // call returns before the sinks hear of it.
  HRESULT Disconnect() override {
    m_pending.push_back("OnStateChanged:Disconnecting");
    m_pending.push_back("OnDisconnected");
    Schedule();
    return S_OK;
  }
  HRESULT RelaunchApp() override {
    ++m_relaunches;
    return S_OK;
  }
  HRESULT get_TunnelsNumber(LONG* value) override {
    *value = static_cast<LONG>(m_tunnels.size());
    return S_OK;
  }
  HRESULT get_RemoteHost(ULONG index, BSTR* value) override {
    // The index is unsigned, so this one test also rejects a negative number passed by a script.
    // Detach in the getters hands the new BSTR to the caller, who must free it.
    if (index >= m_tunnels.size()) return DISP_E_BADINDEX;
    *value = WideOf(m_tunnels[index].remoteHost).Detach();
    return S_OK;
  }
  HRESULT get_LocalHost(ULONG index, BSTR* value) override {
    if (index >= m_tunnels.size()) return DISP_E_BADINDEX;
    *value = WideOf(m_tunnels[index].localHost).Detach();
    return S_OK;
  }
  HRESULT get_RemotePort(ULONG index, LONG* value) override {
    if (index >= m_tunnels.size()) return DISP_E_BADINDEX;
    *value = m_tunnels[index].remotePort;
    return S_OK;
  }
  HRESULT get_LocalPort(ULONG index, LONG* value) override {
    if (index >= m_tunnels.size()) return DISP_E_BADINDEX;
    *value = m_tunnels[index].localPort;
    return S_OK;
  }
  HRESULT get_AppCmd(LONG* value) override {
    *value = m_appCmd;
    return S_OK;
  }
  HRESULT get_TunnelDetails(ULONG index, VARIANT* value) override {
    if (index >= m_tunnels.size()) return DISP_E_BADINDEX;
    // Gives tests a case where the property is not text. Any other details, including none, come
    // back as a BSTR.
    if (m_tunnels[index].details == "-") {
      value->vt = VT_I4;
      value->lVal = 7;
    } else {
      value->vt = VT_BSTR;
      value->bstrVal = WideOf(m_tunnels[index].details).Detach();
    }
    return S_OK;
  }
  HRESULT get_CredentialsUser(BSTR* value) override {
    *value = WideOf(m_user).Detach();
    return S_OK;
  }
  HRESULT get_ProxyUser(BSTR* value) override {
    *value = WideOf(m_proxyUser).Detach();
    return S_OK;
  }
  HRESULT get_HasPasswords(LONG* value) override {
    *value = m_passwords;
    return S_OK;
  }
  // Compared when asked: the parameters may come after the credentials.
  HRESULT get_PasswordsAsExpected(LONG* value) override {
    // An empty password never counts, so a missing one does not match an expected value that was
    // not set either. The sum runs from 0 to 2.
    auto matches = [this](const std::string& given, const char* expected) {
      return !given.empty() && given == Param(expected, "") ? 1 : 0;
    };
    *value = matches(m_password, "standin_password") + matches(m_proxyPassword, "standin_proxy_password");
    return S_OK;
  }
  HRESULT get_LoadedParams(BSTR* value) override {
    std::string text;
    for (const auto& [name, v] : m_params) text += name + "=" + v + "\n";
    *value = WideOf(text).Detach();
    return S_OK;
  }
  HRESULT get_Relaunches(LONG* value) override {
    *value = m_relaunches;
    return S_OK;
  }

 private:
  // Names are compared exactly, and the first of duplicate names wins. A parameter present with an
  // empty value returns that value, not the fallback.
  std::string Param(const std::string& name, const std::string& fallback) const {
    for (const auto& [n, v] : m_params)
      if (n == name) return v;
    return fallback;
  }

  // The events go out later, from the message loop of the control's thread,
  // as a real control reports what its connection does.
  void Schedule() {
    // Items stay queued when this returns early; a later call picks them up.
    if (m_frozen || m_pending.empty()) return;
    // Created on first need, so the thread that gets here first owns the window and must run a
    // message loop for events to arrive.
    if (!m_window) m_window = CreateMessageWindow(&CNetAccessStandIn::WindowProc, this);
    if (m_window) PostMessage(m_window, kFireMessage, 0, 0);
  }

  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    auto* self = static_cast<CNetAccessStandIn*>(GetWindowUserData(hwnd));
    // Window timers repeat, so this makes it a single shot. It has to come before FireNext, which
    // may set the same timer again for the next wait; stopping it afterwards would cancel that
    // one.
    if (self && message == WM_TIMER && wParam == kWaitTimer) KillTimer(hwnd, kWaitTimer);
    if (self && (message == kFireMessage || (message == WM_TIMER && wParam == kWaitTimer))) self->FireNext();
    return 0;
  }

  // Handles one queue item: a wait, a condition or an event. Each path that leaves items to handle
  // arranges the next call by a timer or a posted message, so handlers run between turns of the
  // message loop.
  void FireNext() {
    if (m_pending.empty()) return;
    std::string item = m_pending.front();
    // Removed before it is fired, so a handler that calls Disconnect, or runs its own message
    // loop, does not meet the same item again.
    m_pending.erase(m_pending.begin());
    // The colon always separates, so neither a text argument nor the path of "Until" can contain
    // one.
    auto fields = Split(item, ':');
    if (fields[0] == "Wait") {
      // Drops the leading "#": "Wait:#500" sets 500 ms. Without an argument the wait is 0.
      UINT ms = fields.size() > 1 && fields[1].size() > 1 ? static_cast<UINT>(std::stoul(fields[1].substr(1))) : 0;
      if (m_window) SetTimer(m_window, kWaitTimer, ms, nullptr);
      return;
    }
    if (fields[0] == "Until") {
      // While the file is missing, the item returns to the head of the queue and is tested again
      // after 50 ms, which keeps the order of later events. Without a path it passes at once.
      if (fields.size() > 1 && ::access(fields[1].c_str(), F_OK) != 0) {
        m_pending.insert(m_pending.begin(), item);
        if (m_window) SetTimer(m_window, kWaitTimer, 50, nullptr);
        return;
      }
      if (m_window) PostMessage(m_window, kFireMessage, 0, 0);
      return;
    }
    // Event ids start at 1, so 0 can mean that no name matched. Such an item fires nothing, but
    // the queue goes on.
    DISPID id = 0;
    for (const auto& e : kEvents)
      if (Narrow(e.name) == fields[0]) id = e.memid;
    std::vector<VARIANT> args;  // last first
    // IDispatch takes arguments in reverse order: "OnData:#1200:#600:#800:#400" is stored as 400,
    // 800, 600, 1200. The loop stops before index 0, the event's name.
    for (std::size_t i = fields.size(); i-- > 1;) {
      VARIANT v;
      VariantInit(&v);
      const std::string& f = fields[i];
      // "#1200" becomes VT_UI4 1200 and "i-5" VT_I4 -5, while a lone "#" or "i" is text. A longer
      // text argument must not begin with either character, or it is parsed as a number.
      if (f.size() > 1 && f[0] == '#') {
        v.vt = VT_UI4;
        v.ulVal = static_cast<ULONG>(std::stoul(f.substr(1)));
      } else if (f.size() > 1 && f[0] == 'i') {
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(std::stol(f.substr(1)));
      } else {
        v.vt = VT_BSTR;
        v.bstrVal = WideOf(f).Detach();
      }
      args.push_back(v);
    }
    // A sink may release this control from its handler.
    CComPtr<IUnknown> self(static_cast<INetAccessControl*>(this));
    if (id) m_events.InvokeSinks(id, args.empty() ? nullptr : args.data(), static_cast<UINT>(args.size()));
    // Frees the BSTRs made above, once all sinks have been called.
    for (auto& v : args) VariantClear(&v);
    // Members are still read here after the handlers ran, which is why the extra reference is held
    // until the method ends.
    if (!m_pending.empty() && m_window) PostMessage(m_window, kFireMessage, 0, 0);
  }

  q9com::ConnectionPoint m_events;
  // Initialised with the address of m_events; passed with a count of 1 to both connection point
  // lookups.
  q9com::ConnectionPoint* m_points[1];
  CComPtr<ITypeLib> m_lib;
  HWND m_window = nullptr;
  // Starts frozen, so nothing is fired until the container calls FreezeEvents(FALSE).
  bool m_frozen = true;
  std::vector<std::pair<std::string, std::string>> m_params;
  std::vector<std::string> m_pending;
  std::vector<Tunnel> m_tunnels;
  LONG m_appCmd = 0;
  std::string m_user, m_proxyUser;
  std::string m_password, m_proxyPassword;  // only to compare with the expected ones
  LONG m_passwords = 0;
  LONG m_relaunches = 0;
};

const q9com::ClassEntry kClasses[] = {{&CLSID_NetAccessStandIn, &q9com::CreateObject<CNetAccessStandIn, false>}};

// Asks the dynamic loader which module contains this very function, which gives the path of this
// library rather than of the program that loaded it. Empty if the loader cannot tell.
std::string OwnPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OwnPath), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

// Writes the class name, the library path and the threading model below the given root. The
// registry calls return 0 on success, so the chain stops at the first failure, and values written
// before it remain. Lengths include the terminating null, as REG_SZ data requires.
HRESULT Register(HKEY root) {
  std::string base = "Software\\Classes\\CLSID\\" + q9com::GuidToString(CLSID_NetAccessStandIn);
  std::string path = OwnPath();
  const char* name = "Network access (stand-in)";
  const char* model = "Apartment";
  if (RegSetKeyValueA(root, base.c_str(), nullptr, REG_SZ, name, static_cast<DWORD>(std::strlen(name) + 1)) ||
      RegSetKeyValueA(root, (base + "\\InprocServer32").c_str(), nullptr, REG_SZ, path.c_str(),
                      static_cast<DWORD>(path.size() + 1)) ||
      RegSetKeyValueA(root, (base + "\\InprocServer32").c_str(), "ThreadingModel", REG_SZ, model,
                      static_cast<DWORD>(std::strlen(model) + 1)))
    return static_cast<HRESULT>(0x80070005u);
  return S_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                            void** object) {
  return q9com::GetClassObjectFrom(kClasses, std::size(kClasses), clsid, riid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  // S_OK allows the host to unload the library, so it is given only when the lock count is zero.
  return q9com::ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() { return Register(HKEY_LOCAL_MACHINE); }

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServerUser() {
  return Register(HKEY_CURRENT_USER);
}

// Clears both roots, whichever of the two entry points registered the class. The results are
// ignored, so a key that does not exist is no error.
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  std::string base = "Software\\Classes\\CLSID\\" + q9com::GuidToString(CLSID_NetAccessStandIn);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, base.c_str());
  RegDeleteTreeA(HKEY_CURRENT_USER, base.c_str());
  return S_OK;
}
