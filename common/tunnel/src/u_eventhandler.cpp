/*
 * Wraps single requests to an event handler in plain functions and turns event types into text for
 * messages. Each wrapper packs its arguments into an event on the stack, passes it to HandleEvent
 * and returns the handler's answer. Without a handler the wrappers return 3. The events carry the
 * caller's pointers, so outputs are filled during the call, and a handler that wants to keep
 * something must copy it before returning.
 */
#include "u_eventhandler.h"

#include "m_exception.h"
#include "m_log.h"

namespace {

// Pairs an event type with its printable name; the names are string literals and need no freeing.
struct Name {
  std::int32_t type;
  const char* name;
};

// Kept by hand: a new event type needs a row here, or messages show it as a bare number. The
// search takes the first match, so the order matters only if two constants share a value.
constexpr Name kNames[] = {
    {EVENT_TYPE_VERIFY_SSL_CERT, "EVENT_TYPE_VERIFY_SSL_CERT"},
    {EVENT_TYPE_CONNECT_FAILED, "EVENT_TYPE_CONNECT_FAILED"},
    {EVENT_NEED_TO_RECONNECT, "EVENT_NEED_TO_RECONNECT"},
    {EVENT_TYPE_SELECT_CLIENT_CERT, "EVENT_TYPE_SELECT_CLIENT_CERT"},
    {EVENT_TYPE_FIND_PROXY_FOR_URL, "EVENT_TYPE_FIND_PROXY_FOR_URL"},
    {EVENT_TYPE_REQUEST_PROXY_CREDENTIALS, "EVENT_TYPE_REQUEST_PROXY_CREDENTIALS"},
    {EVENT_TYPE_SET_WINDOW_HANDLE, "EVENT_TYPE_SET_WINDOW_HANDLE"},
    {EVENT_TYPE_SET_UI_CALLBACK, "EVENT_TYPE_SET_UI_CALLBACK"},
    {EVENT_TYPE_SET_LOCK_CALLBACK, "EVENT_TYPE_SET_LOCK_CALLBACK"},
    {EVENT_TYPE_SET_PROXY, "EVENT_TYPE_SET_PROXY"},
    {EVENT_TYPE_SET_PROXY_FOR_URL, "EVENT_TYPE_SET_PROXY_FOR_URL"},
    {EVENT_TYPE_ESTABLISH_CONNECTION, "EVENT_TYPE_ESTABLISH_CONNECTION"},
    {EVENT_TYPE_CLOSE_CONNECTION, "EVENT_TYPE_CLOSE_CONNECTION"},
    {EVENT_TYPE_QN_SESSION_CHECK_OR_CREATE, "EVENT_TYPE_QN_SESSION_CHECK_OR_CREATE"},
    {EVENT_TYPE_QN_SESSION_GET_CURRENT, "EVENT_TYPE_QN_SESSION_GET_CURRENT"},
    {EVENT_TYPE_IS_OPEN_CONNECTION, "EVENT_TYPE_IS_OPEN_CONNECTION"},
    {EVENT_TYPE_GET_QN_URL, "EVENT_TYPE_GET_QN_URL"},
    {EVENT_TYPE_GET_GET_CONNECTION_STATUS, "EVENT_TYPE_GET_GET_CONNECTION_STATUS"},
    {EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST, "EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST"},
    {EVENT_TYPE_SET_PROXY_CREDENTIALS, "EVENT_TYPE_SET_PROXY_CREDENTIALS"},
    {EVENT_NOTIFY_RECONNECT, "EVENT_NOTIFY_RECONNECT"},
    {EVENT_RESOLVE_HOST_NAME, "EVENT_RESOLVE_HOST_NAME"},
    {EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME, "EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME"},
    {EVENT_NOTIFY_TUNNEL_CLOSED, "EVENT_NOTIFY_TUNNEL_CLOSED"},
    {EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST, "EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST"},
    {EVENT_TYPE_WOCD_START, "EVENT_TYPE_WOCD_START"},
    {EVENT_TYPE_WOCD_STOP, "EVENT_TYPE_WOCD_STOP"},
    {EVENT_TYPE_TUNNEL_SETTINGS_GET, "EVENT_TYPE_TUNNEL_SETTINGS_GET"},
    {EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE"},
    {EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_CLOSED, "EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_CLOSED"},
    {EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_NEW_CONFIG, "EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_NEW_CONFIG"},
    {EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET, "EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET"},
    {EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET, "EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET"},
    {EVENT_TYPE_PORT_REDIRECTOR_STATE_SET, "EVENT_TYPE_PORT_REDIRECTOR_STATE_SET"},
    {EVENT_TYPE_SOFTWOC_CONFIGURATION_GENERATION, "EVENT_TYPE_SOFTWOC_CONFIGURATION_GENERATION"},
    {EVENT_TYPE_UI_MODAL_STATE_GET, "EVENT_TYPE_UI_MODAL_STATE_GET"},
    {EVENT_TYPE_GET_CERT_PASSWORD, "EVENT_TYPE_GET_CERT_PASSWORD"},
    {EVENT_TYPE_GET_CA_CERT, "EVENT_TYPE_GET_CA_CERT"},
    {EVENT_TYPE_FEC_CONF_GET, "EVENT_TYPE_FEC_CONF_GET"},
    {EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE, "EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE"},
    {EVENT_TYPE_CLEAR_LOCAL_URL_CACHE, "EVENT_TYPE_CLEAR_LOCAL_URL_CACHE"},
    {EVENT_TYPE_IS_SESSION_CLOSED, "EVENT_TYPE_IS_SESSION_CLOSED"},
    {EVENT_TYPE_INIT_RESOURCES, "EVENT_TYPE_INIT_RESOURCES"},
    {EVENT_TYPE_SET_SSL_CERT_POLICY, "EVENT_TYPE_SET_SSL_CERT_POLICY"},
    {EVENT_TYPE_EXIT_CMD, "EVENT_TYPE_EXIT_CMD"},
    {EVENT_TYPE_CHANGE_TUNNEL_SID, "EVENT_TYPE_CHANGE_TUNNEL_SID"},
};

}  // namespace

// A type without a row still gives usable text: 9999 would become "EVENT_TYPE_UNKNOWN(9999)".
CString EventTypeToString(std::int32_t type) {
  for (const Name& n : kNames)
    if (n.type == type) return CString(n.name);
  UArgFormatter f("EVENT_TYPE_UNKNOWN(%1)");
  f.arg(static_cast<int>(type));
  return f.str();
}

// Does not return. The exception has code -1 and names the event type, for example
// "EVENT_TYPE_SET_PROXY, wrong event record".
void q9tunnel::ThrowWrongRecord(const UTunnelEvent& event) {
  CString text = EventTypeToString(event.type) + ", wrong event record";
  Q9_THROW(-1, "UEventHandler::HandleEvent", text);
}

// The result tells two early failures apart: 5 for a missing output pointer, which is checked
// first, and 3 for a missing handler. The output is preset to the host name, so with result 3 the
// caller still holds the name it asked for.
int uEventHandlerResolveHostName(IUEventHandler* handler, const char* host, std::int32_t index, CString* address) {
  if (!address) {
    Q9LOG_WARN("uEventHandlerResolveHostName", "Invalid argument: pszIPAddress");
    return 5;
  }
  *address = host ? host : "";
  if (!handler) return 3;
  UResolveHostNameEvent event(host, index, address);
  return handler->HandleEvent(event);
}

int uEventHandlerSetPreferredTunnelIP(IUEventHandler* handler, const char* host, const char* address) {
  if (!handler) return 3;
  USetPreferredTunnelIPEvent event(host, address);
  return handler->HandleEvent(event);
}

// The handler gets pointers to the caller's own buffers for digest, user, domain and password.
// They must stay valid until the call returns; nothing is copied here.
int uEventHandlerRequestProxyCredentials(IUEventHandler* handler, const char* targetHost, const char* realm,
                                         const char* proxyHost, const char* scheme, unsigned char* digest,
                                         CString* user, CString* domain, CString* password) {
  if (!handler) return 3;
  // Filled by position. The first four values are all C strings, so swapping two of them would
  // compile and go unnoticed.
  ProxyCredInfo info{targetHost, realm, proxyHost, scheme, digest, user, domain, password};
  UProxyCredentialsEvent event(EVENT_TYPE_REQUEST_PROXY_CREDENTIALS, &info);
  return handler->HandleEvent(event);
}

// Works in the opposite direction to the request above: the record carries the values to the
// handler. There is no handler parameter, so the process-wide handler receives them.
int uEventHandlerSetProxyCredentials(const char* user, const char* domain, const char* password) {
  IUEventHandler* handler = GetProcessEventHandler();
  if (!handler) return 3;
  // The record wants CString pointers, so the texts are copied into locals, with null becoming
  // empty. They end with this function, and the handler must not keep their addresses.
  CString u(user ? user : ""), d(domain ? domain : ""), p(password ? password : "");
  ProxyCredInfo info;
  info.user = &u;
  info.domain = &d;
  info.password = &p;
  UProxyCredentialsEvent event(EVENT_TYPE_SET_PROXY_CREDENTIALS, &info);
  // The answer is held back so that the password copy can be emptied before returning.
  int answer = handler->HandleEvent(event);
  p.Empty();  // a changing operation wipes the buffer it releases
  return answer;
}
