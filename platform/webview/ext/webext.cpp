// The web-process side of window.external: every frame's window gets an
// 'external' object whose member reads, writes and calls go to the browser's
// process over a private socket and wait there for the answer, so a page sees
// them complete in the same script turn. Loaded by WebKit into its web
// process; the socket's path and the credential token come as the
// initialization data.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "webview/bridge_codec.h"

namespace {

using q9web::BridgeValue;
using q9web::HostAnswer;
using q9web::PageMessage;

// Serves three purposes: the name registered with JavaScriptCore, the test in FromJs that a value
// is one of these wrappers, and the key under which ClassOf caches the class on a context.
constexpr const char* kClassName = "Q9External";
// GetProperty answers this name locally, which lets FromJs turn a wrapper back into its object
// number without a trip over the socket.
constexpr const char* kIdProperty = "__q9object";
// The status by which a Put says the host has no such member; SetProperty then lets the script
// engine keep the value instead of throwing.
constexpr std::int32_t kUnknownName = static_cast<std::int32_t>(0x80020006u);

std::string g_path, g_token;
WebKitWebExtension* g_extension = nullptr;

// The address of the page that calls, as this process knows it.
std::string DocumentOf(std::uint64_t page) {
  // Either lookup can give null, for instance when the page is already gone; the address is then
  // sent as an empty string.
  WebKitWebPage* p = g_extension ? webkit_web_extension_get_page(g_extension, page) : nullptr;
  const char* uri = p ? webkit_web_page_get_uri(p) : nullptr;
  return uri ? uri : "";
}
// One connection serves all pages of this process, and -1 means there is none. Answers carry no
// request number here, so they are matched to requests by order alone.
int g_fd = -1;
// Object numbers whose wrappers were collected. Forget only queues them, so a finalizer does no
// socket traffic; the next Exchange sends them.
std::vector<std::uint32_t> g_released;

// The native part of a wrapper, owned by it and deleted in Forget. Object 0 is the page's
// window.external itself.
struct Handle {
  std::uint64_t page;
  std::uint32_t object;
};
// Copies the Handle's fields instead of pointing to it, because a script can keep the function
// after the wrapper is collected and its Handle deleted.
struct Method {
  std::uint64_t page;
  std::uint32_t object;
  std::string name;
};

bool WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default end the
    // whole web process.
    ssize_t n = ::send(g_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size) {
    ssize_t n = ::recv(g_fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection, so a message cut short counts as a failure too.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void Disconnect() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

// On false the stream may stand in the middle of a message, so the caller must Disconnect before
// anything else is sent.
bool RoundTrip(const PageMessage& message, HostAnswer& answer) {
  if (!WriteAll(q9web::Framed(q9web::EncodePageMessage(message)))) return false;
  unsigned char prefix[4];
  if (!ReadAll(prefix, 4)) return false;
  // The length is little-endian: bytes 2C 01 00 00 give 300. It is checked against the limit
  // before the body is allocated.
  std::uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<std::uint32_t>(prefix[3]) << 24);
  if (n > q9web::kMaxBridgeMessage) return false;
  std::string body(n, '\0');
  return ReadAll(body.data(), n) && q9web::DecodeHostAnswer(reinterpret_cast<const std::uint8_t*>(body.data()), n, answer);
}

bool Connect() {
  if (g_fd >= 0) return true;
  // Strictly shorter than sun_path, so that the zeroed address keeps a terminator after the copied
  // path.
  if (g_path.empty() || g_path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  g_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, g_path.c_str(), g_path.size());
  if (g_fd < 0 || ::connect(g_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Disconnect();
    return false;
  }
  // The token has to be the first message on a new connection. It goes through RoundTrip directly,
  // since Exchange would put queued releases ahead of it.
  PageMessage hello;
  hello.op = PageMessage::Hello;
  hello.name = g_token;
  HostAnswer answer;
  if (!RoundTrip(hello, answer) || answer.status != 0) {
    Disconnect();
    return false;
  }
  return true;
}

// One request and its answer; false when the browser's process cannot be reached.
bool Exchange(const PageMessage& message, HostAnswer& answer) {
  if (!Connect()) return false;
  // Queued releases travel ahead of the request. Their answer is read although it is ignored;
  // otherwise it would be taken for the answer to the message that follows.
  if (!g_released.empty()) {
    PageMessage release;
    release.op = PageMessage::Release;
    release.page = message.page;
    for (std::uint32_t id : g_released) {
      BridgeValue v;
      v.kind = BridgeValue::Object;
      v.object = id;
      release.args.push_back(v);
    }
    g_released.clear();
    HostAnswer ignored;
    if (!RoundTrip(release, ignored)) {
      Disconnect();
      return false;
    }
  }
  // The failed request is not sent again, as the host may already have carried it out; the next
  // Exchange opens a new connection.
  if (!RoundTrip(message, answer)) {
    Disconnect();
    return false;
  }
  return true;
}

// Declared early because ToJs needs the class, whose GetProperty in turn uses ToJs.
JSCClass* ClassOf(JSCContext* context);

JSCValue* ToJs(JSCContext* context, const BridgeValue& v, std::uint64_t page) {
  switch (v.kind) {
    case BridgeValue::Null: return jsc_value_new_null(context);
    case BridgeValue::Bool: return jsc_value_new_boolean(context, v.b);
    case BridgeValue::Int: return jsc_value_new_number(context, v.i);
    case BridgeValue::Double: return jsc_value_new_number(context, v.d);
    case BridgeValue::String: return jsc_value_new_string(context, v.s.c_str());
    case BridgeValue::Object:
      // Each arrival of an object makes a new wrapper, so two reads of the same host object are
      // not === in script, and each wrapper queues its own release.
      return jsc_value_new_object(context, new Handle{page, v.object}, ClassOf(context));
    case BridgeValue::Array: {
      GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
      for (const BridgeValue& item : v.items) g_ptr_array_add(items, ToJs(context, item, page));
      JSCValue* array = jsc_value_new_array_from_garray(context, items);
      g_ptr_array_unref(items);
      return array;
    }
    default: return jsc_value_new_undefined(context);
  }
}

// Values that match no branch, such as undefined, plain objects, or arrays at the depth limit, go
// as a default-constructed BridgeValue. The depth limit also ends the recursion for an array that
// contains itself.
BridgeValue FromJs(JSCValue* value, int depth) {
  BridgeValue v;
  if (jsc_value_is_null(value)) {
    v.kind = BridgeValue::Null;
  } else if (jsc_value_is_boolean(value)) {
    v.kind = BridgeValue::Bool;
    v.b = jsc_value_to_boolean(value);
  } else if (jsc_value_is_number(value)) {
    double d = jsc_value_to_double(value);
    // Whole numbers in the 32-bit range go as Int: 3.0 becomes 3, while 2.5, 2147483648 and NaN
    // stay Double. The range test must precede the cast, which is undefined for values that do not
    // fit.
    if (std::floor(d) == d && d >= -2147483648.0 && d <= 2147483647.0) {
      v.kind = BridgeValue::Int;
      v.i = static_cast<std::int32_t>(d);
    } else {
      v.kind = BridgeValue::Double;
      v.d = d;
    }
  } else if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    v.kind = BridgeValue::String;
    v.s = s ? s : "";
    g_free(s);
  } else if (jsc_value_is_object(value) && jsc_value_object_is_instance_of(value, kClassName)) {
    JSCValue* id = jsc_value_object_get_property(value, kIdProperty);
    v.kind = BridgeValue::Object;
    v.object = static_cast<std::uint32_t>(jsc_value_to_double(id));
    g_object_unref(id);
  } else if (jsc_value_is_array(value) && depth < q9web::kMaxBridgeDepth) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    auto n = static_cast<unsigned>(jsc_value_to_double(length));
    g_object_unref(length);
    v.kind = BridgeValue::Array;
    for (unsigned i = 0; i < n && i < 65536; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      v.items.push_back(FromJs(item, depth + 1));
      g_object_unref(item);
    }
  }
  return v;
}

void Throw(JSCContext* context, std::int32_t status) {
  char text[64];
  // The cast shows the usual hexadecimal form: -2147352570 prints as 0x80020006.
  std::snprintf(text, sizeof text, "window.external: error 0x%08X", static_cast<unsigned>(status));
  jsc_context_throw(context, text);
}

JSCValue* CallMethod(GPtrArray* args, gpointer data) {
  auto* m = static_cast<Method*>(data);
  JSCContext* context = jsc_context_get_current();
  PageMessage message;
  message.op = PageMessage::Call;
  message.page = m->page;
  message.object = m->object;
  message.name = m->name;
  message.document = DocumentOf(m->page);
  // Reading array elements can run page getters that use the host themselves, so all arguments are
  // converted before Exchange starts and no other request falls between this one and its answer.
  for (guint i = 0; args && i < args->len; ++i) message.args.push_back(FromJs(static_cast<JSCValue*>(args->pdata[i]), 0));
  HostAnswer answer;
  if (!Exchange(message, answer)) {
    jsc_context_throw(context, "window.external: the host is gone");
    return jsc_value_new_undefined(context);
  }
  if (answer.status < 0) {
    Throw(context, answer.status);
    return jsc_value_new_undefined(context);
  }
  return ToJs(context, answer.value, m->page);
}

JSCValue* GetProperty(JSCClass*, JSCContext* context, gpointer instance, const char* name) {
  auto* h = static_cast<Handle*>(instance);
  if (std::strcmp(name, kIdProperty) == 0) return jsc_value_new_number(context, h->object);
  PageMessage message;
  message.op = PageMessage::Get;
  message.page = h->page;
  message.object = h->object;
  message.name = name;
  message.document = DocumentOf(h->page);
  HostAnswer answer;
  // Null passes the lookup on to the script engine. An unreachable host therefore raises no error
  // on a read, whereas CallMethod throws.
  if (!Exchange(message, answer) || answer.form == 'x') return nullptr;  // the object's own properties
  // Reading a method only makes a function; the host is asked to run it when CallMethod is
  // invoked. The function owns the Method and deletes it through the destroy callback.
  if (answer.form == 'f') {
    auto* m = new Method{h->page, h->object, name};
    return jsc_value_new_function_variadic(context, name, G_CALLBACK(CallMethod), m,
                                           [](gpointer p) { delete static_cast<Method*>(p); }, JSC_TYPE_VALUE);
  }
  if (answer.status < 0) {
    Throw(context, answer.status);
    return jsc_value_new_undefined(context);
  }
  return ToJs(context, answer.value, h->page);
}

gboolean SetProperty(JSCClass*, JSCContext* context, gpointer instance, const char* name, JSCValue* value) {
  auto* h = static_cast<Handle*>(instance);
  PageMessage message;
  message.op = PageMessage::Put;
  message.page = h->page;
  message.object = h->object;
  message.name = name;
  message.document = DocumentOf(h->page);
  message.args.push_back(FromJs(value, 0));
  HostAnswer answer;
  if (!Exchange(message, answer) || answer.status == kUnknownName) return FALSE;  // kept on the object
  // TRUE is returned after a throw as well: the host knows the member, so the value must not also
  // be stored on the wrapper.
  if (answer.status < 0) Throw(context, answer.status);
  return TRUE;
}

void Forget(gpointer instance) {
  auto* h = static_cast<Handle*>(instance);
  // Object 0 was never handed out by the host in an answer to be counted, so it is not released.
  if (h->object) g_released.push_back(h->object);
  delete h;
}

JSCClass* ClassOf(JSCContext* context) {
  // Static because the registered class keeps using the table after this function returns.
  static JSCClassVTable vtable = {GetProperty, SetProperty, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  auto* known = static_cast<JSCClass*>(g_object_get_data(G_OBJECT(context), kClassName));
  if (known) return known;
  JSCClass* made = jsc_context_register_class(context, kClassName, nullptr, &vtable, Forget);
  g_object_set_data(G_OBJECT(context), kClassName, made);
  return made;
}

void WindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Only the page itself: a frame of another site inside it reaches no host.
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* external = jsc_value_new_object(context, new Handle{webkit_web_page_get_id(page), 0}, ClassOf(context));
  JSCValue* window = jsc_context_get_global_object(context);
  // No flags means not writable, configurable or enumerable, so page script can neither replace
  // nor delete the property.
  jsc_value_object_define_property_data(window, "external", static_cast<JSCValuePropertyFlags>(0), external);
  g_object_unref(window);
  g_object_unref(external);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              GVariant* data) {
  g_extension = extension;
  const char *path = nullptr, *token = nullptr;
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) return;
  // The & formats borrow the strings from data, hence the copies into the globals. No connection
  // is made here; the first member access does that through Exchange.
  g_variant_get(data, "(&s&s)", &path, &token);
  g_path = path;
  g_token = token;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(WindowObjectCleared), nullptr);
}
