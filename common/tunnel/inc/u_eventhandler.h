// The event handler interface of the tunnel library: channels and the session
// API ask one process-wide handler every question of policy, memory or user
// interaction by raising a numbered event and reading its answer code.
//
// An event travels as a record: UTunnelEvent carries the type, the parameter
// and the description text; each type whose contexts mean something has its
// own record derived from it, so a handler reads typed fields instead of
// guessing what an untyped pointer holds. A record whose kind does not suit
// its type number fails the event (-1). The records of the certificate and
// proxy events (1, 4, 5, 10, 11, 19, 25) are declared with the handler
// operations that read them.
#pragma once

#include <cstdint>

#include "m_exception.h"
#include "m_object.h"
#include "m_strings.h"
#include "msg/window.h"

enum TunnelEventType : std::int32_t {
  EVENT_TYPE_VERIFY_SSL_CERT = 1,
  EVENT_TYPE_CONNECT_FAILED = 2,
  EVENT_NEED_TO_RECONNECT = 3,
  EVENT_TYPE_SELECT_CLIENT_CERT = 4,
  EVENT_TYPE_FIND_PROXY_FOR_URL = 5,
  EVENT_TYPE_REQUEST_PROXY_CREDENTIALS = 6,
  EVENT_TYPE_SET_WINDOW_HANDLE = 7,
  EVENT_TYPE_SET_UI_CALLBACK = 8,
  EVENT_TYPE_SET_LOCK_CALLBACK = 9,
  EVENT_TYPE_SET_PROXY = 10,
  EVENT_TYPE_SET_PROXY_FOR_URL = 11,
  EVENT_TYPE_ESTABLISH_CONNECTION = 12,
  EVENT_TYPE_CLOSE_CONNECTION = 13,
  EVENT_TYPE_QN_SESSION_CHECK_OR_CREATE = 14,
  EVENT_TYPE_QN_SESSION_GET_CURRENT = 15,
  EVENT_TYPE_IS_OPEN_CONNECTION = 16,
  EVENT_TYPE_GET_QN_URL = 17,
  EVENT_TYPE_GET_GET_CONNECTION_STATUS = 18,
  EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST = 19,
  EVENT_TYPE_SET_PROXY_CREDENTIALS = 20,
  EVENT_NOTIFY_RECONNECT = 21,
  EVENT_RESOLVE_HOST_NAME = 22,
  EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME = 23,
  EVENT_NOTIFY_TUNNEL_CLOSED = 24,
  EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST = 25,
  EVENT_TYPE_WOCD_START = 26,
  EVENT_TYPE_WOCD_STOP = 27,
  EVENT_TYPE_TUNNEL_SETTINGS_GET = 30,
  EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE = 31,
  EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_CLOSED = 32,
  EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_NEW_CONFIG = 33,
  EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET = 34,
  EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET = 35,
  EVENT_TYPE_PORT_REDIRECTOR_STATE_SET = 36,
  EVENT_TYPE_SOFTWOC_CONFIGURATION_GENERATION = 37,
  EVENT_TYPE_UI_MODAL_STATE_GET = 38,
  EVENT_TYPE_GET_CERT_PASSWORD = 39,
  EVENT_TYPE_GET_CA_CERT = 40,
  EVENT_TYPE_FEC_CONF_GET = 41,
  EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE = 42,
  EVENT_TYPE_CLEAR_LOCAL_URL_CACHE = 43,
  EVENT_TYPE_IS_SESSION_CLOSED = 44,
  EVENT_TYPE_INIT_RESOURCES = 45,
  EVENT_TYPE_SET_SSL_CERT_POLICY = 46,
  EVENT_TYPE_EXIT_CMD = 8192,
  EVENT_TYPE_CHANGE_TUNNEL_SID = 8193,
};

// Answer codes shared by all events. Any other answer is a Windows error code,
// a certificate-chain error or the code a UException carried.
enum : int {
  EVENT_ANSWER_HANDLED = 0,
  EVENT_ANSWER_NO_HANDLER = 3,   // no handler, unknown event, or the handler could not act
  EVENT_ANSWER_NOT_HANDLED = 5,  // not handled by this handler
  EVENT_ANSWER_FAILED = -1,      // an exception or a failed argument check
};

// (enter, user data, reserved): called with 1 before a guarded step and 0 after
// it. For the lock callback a non-zero answer to 1 is an error code; for the
// user-interface callback it refuses the dialog.
using UEventHandlerCallback = int (*)(int enter, void* userData, void* reserved);

// The record of the proxy-credential events (6 and 20).
struct ProxyCredInfo {
  const char* targetHost = nullptr;  // the host the proxy was asked to reach
  const char* realm = nullptr;       // the realm of the proxy's challenge
  const char* proxyHost = nullptr;   // shown in the dialog
  const char* scheme = nullptr;      // "BASIC" or "NTLM"
  unsigned char* digest = nullptr;   // 16 bytes kept by the caller between requests
  CString* user = nullptr;           // output
  CString* domain = nullptr;         // output
  CString* password = nullptr;       // output, in the protected form
};

// One raised event. Types without contexts of their own use this record as it is.
struct UTunnelEvent {
  explicit UTunnelEvent(std::int32_t type, std::int32_t param = 0, const char* descr = nullptr)
      : type(type), param(param), descr(descr) {}
  virtual ~UTunnelEvent() = default;
  UTunnelEvent(const UTunnelEvent&) = delete;
  UTunnelEvent& operator=(const UTunnelEvent&) = delete;

  std::int32_t type;
  std::int32_t param;
  const char* descr;  // the description text; host names travel here where the event names one
};

// 2: param 5 turns the dialog's Continue button into "Retry".
struct UConnectFailedEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_CONNECT_FAILED;
  UConnectFailedEvent(std::int32_t param, const char* server, std::uint32_t errorCode, const char* description)
      : UTunnelEvent(kType, param, description), server(server), errorCode(errorCode) {}
  const char* server;
  std::uint32_t errorCode;
};

// 6 (request) and 20 (set).
struct UProxyCredentialsEvent : UTunnelEvent {
  UProxyCredentialsEvent(std::int32_t type, ProxyCredInfo* info) : UTunnelEvent(type), info(info) {}
  static bool accepts(std::int32_t t) {
    return t == EVENT_TYPE_REQUEST_PROXY_CREDENTIALS || t == EVENT_TYPE_SET_PROXY_CREDENTIALS;
  }
  ProxyCredInfo* info;
};

// 7: the owner window of the handler's dialogs; -1 means silent mode.
struct USetWindowHandleEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_SET_WINDOW_HANDLE;
  explicit USetWindowHandleEvent(HWND owner) : UTunnelEvent(kType), owner(owner) {}
  HWND owner;
};

// 8 (user-interface callback) and 9 (lock callback).
struct USetCallbackEvent : UTunnelEvent {
  USetCallbackEvent(std::int32_t type, UEventHandlerCallback callback, void* userData)
      : UTunnelEvent(type), callback(callback), userData(userData) {}
  static bool accepts(std::int32_t t) { return t == EVENT_TYPE_SET_UI_CALLBACK || t == EVENT_TYPE_SET_LOCK_CALLBACK; }
  UEventHandlerCallback callback;
  void* userData;
};

// 15: raised by the HTTP tunnel channel; nothing in this system answers it.
struct USessionGetCurrentEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_QN_SESSION_GET_CURRENT;
  USessionGetCurrentEvent(CString* session, CString* url) : UTunnelEvent(kType), session(session), url(url) {}
  CString* session;
  CString* url;
};

// 21: posts 1049 (WM_USER+25) with the value to the window.
struct UNotifyReconnectEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_NOTIFY_RECONNECT;
  UNotifyReconnectEvent(WPARAM value, HWND window) : UTunnelEvent(kType), value(value), window(window) {}
  WPARAM value;
  HWND window;
};

// 22: the attempt index travels as the parameter, the host as the description.
struct UResolveHostNameEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_RESOLVE_HOST_NAME;
  UResolveHostNameEvent(const char* host, std::int32_t index, CString* address)
      : UTunnelEvent(kType, index, host), address(address) {}
  CString* address;  // output
};

// 23: the host as the description; a null address drops the host's preference.
struct USetPreferredTunnelIPEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME;
  USetPreferredTunnelIPEvent(const char* host, const char* address) : UTunnelEvent(kType, 0, host), address(address) {}
  const char* address;
};

// 24: posts 1048 (WM_USER+24) to the window.
struct UNotifyTunnelClosedEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_NOTIFY_TUNNEL_CLOSED;
  explicit UNotifyTunnelClosedEvent(HWND window) : UTunnelEvent(kType), window(window) {}
  HWND window;
};

// 26: host and port are required.
struct UWocdStartEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_WOCD_START;
  UWocdStartEvent(std::int32_t param, const char* host, const std::uint16_t* port, const char* description)
      : UTunnelEvent(kType, param, description), host(host), port(port) {}
  const char* host;
  const std::uint16_t* port;
};

// 30, 31, 34, 35, 37, 41: events of components outside this system whose
// records this system never reads; the handler only checks that the required
// ones are there.
struct UForeignContextEvent : UTunnelEvent {
  UForeignContextEvent(std::int32_t type, std::int32_t param, void* context1, void* context2,
                       const char* description = nullptr)
      : UTunnelEvent(type, param, description), context1(context1), context2(context2) {}
  static bool accepts(std::int32_t t) {
    return t == EVENT_TYPE_TUNNEL_SETTINGS_GET || t == EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE ||
           t == EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET || t == EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET ||
           t == EVENT_TYPE_SOFTWOC_CONFIGURATION_GENERATION || t == EVENT_TYPE_FEC_CONF_GET;
  }
  void* context1;
  void* context2;
};

// 38 and 44: a 32-bit output (required).
struct UStateQueryEvent : UTunnelEvent {
  UStateQueryEvent(std::int32_t type, std::int32_t* state) : UTunnelEvent(type), state(state) {}
  static bool accepts(std::int32_t t) { return t == EVENT_TYPE_UI_MODAL_STATE_GET || t == EVENT_TYPE_IS_SESSION_CLOSED; }
  std::int32_t* state;
};

// 45: the module handles of the library and of its dialog resources.
struct UInitResourcesEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_INIT_RESOURCES;
  UInitResourcesEvent(void* moduleInstance, void* resourceInstance)
      : UTunnelEvent(kType), moduleInstance(moduleInstance), resourceInstance(resourceInstance) {}
  void* moduleInstance;
  void* resourceInstance;
};

// 46: the server-certificate policy value.
struct USetSSLCertPolicyEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_SET_SSL_CERT_POLICY;
  explicit USetSSLCertPolicyEvent(std::int32_t policy) : UTunnelEvent(kType), policy(policy) {}
  std::int32_t policy;
};

namespace q9tunnel {
// The event's record as the kind its type needs; a record of another kind
// throws (code -1, "EXCEPTION - %s" with "<event name>, wrong event record").
template <class Record>
Record& EventRecord(UTunnelEvent& event);
[[noreturn]] void ThrowWrongRecord(const UTunnelEvent& event);
}  // namespace q9tunnel

template <class Record>
Record& q9tunnel::EventRecord(UTunnelEvent& event) {
  auto* r = dynamic_cast<Record*>(&event);
  bool typeFits;
  if constexpr (requires { Record::kType; })
    typeFits = event.type == Record::kType;
  else
    typeFits = Record::accepts(event.type);
  if (!r || !typeFits) ThrowWrongRecord(event);
  return *r;
}

class IUEventHandler2 {
 public:
  virtual ~IUEventHandler2() = default;
  // Operations with no meaning in this system: the implementation answers 2 and 3.
  virtual int reservedA(std::int32_t first, std::int32_t second) = 0;
  virtual int reservedB(std::int32_t value) = 0;
};

class IUEventHandler : public UObject {
 public:
  // Raises one event on the calling thread and answers its code.
  virtual int HandleEvent(UTunnelEvent& event) = 0;
  virtual IUEventHandler2* getEventHandler2() = 0;
};

// The process-wide handler; every channel starts with it.
IUEventHandler* GetProcessEventHandler();

// The event's name, or "EVENT_TYPE_UNKNOWN(%1)" with the code.
CString EventTypeToString(std::int32_t type);

// The wrappers through which callers raise events; each answers 3 for a null
// handler without raising anything.

// A null output answers 5 ("Invalid argument: pszIPAddress") without raising;
// otherwise the output first receives the host, then event 22 is raised.
int uEventHandlerResolveHostName(IUEventHandler* handler, const char* host, std::int32_t index, CString* address);
// Event 23; a null address drops the host's preferred address.
int uEventHandlerSetPreferredTunnelIP(IUEventHandler* handler, const char* host, const char* address);
// Event 6 with a record built from the arguments.
int uEventHandlerRequestProxyCredentials(IUEventHandler* handler, const char* targetHost, const char* realm,
                                         const char* proxyHost, const char* scheme, unsigned char* digest,
                                         CString* user, CString* domain, CString* password);
// Event 20 on the process-wide handler: key texts and digest slot null, the
// outputs copies of the three texts.
int uEventHandlerSetProxyCredentials(const char* user, const char* domain, const char* password);
