// Proxy auto-configuration scripts on the Duktape engine.
//
// Duktape reports errors by longjmp, so every engine call that can fail runs
// inside duk_safe_call, and the functions it calls back (the helpers and the
// safe-call bodies) keep no object with a destructor alive across an engine
// call that may throw.
#include "PACParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "duktape/heap.h"
#include "m_log.h"
#include "win/codepage.h"

namespace {

// How long reading a script error's text may take.
constexpr std::chrono::milliseconds kErrorTextDeadline{100};

// Where the helper object lives in the engine's heap stash.
constexpr const char* kFrameKey = "q9ObjectFrame";

CObjectFrame* FrameOf(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kFrameKey);
  void* p = duk_get_pointer(ctx, -1);
  duk_pop_2(ctx);
  return static_cast<CObjectFrame*>(p);
}

// Calls the helper; the answer goes to 'out' as a plain value so that nothing
// needs destroying when the engine throws afterwards.
struct HelperAnswer {
  HRESULT hr = S_OK;
  PacValue::Kind kind = PacValue::Kind::Empty;
  bool boolean = false;
  double number = 0;
  char text[64] = {};  // the helpers answer addresses at most
  std::size_t textLength = 0;
};

void RunHelper(duk_context* ctx, CObjectFrame* frame, int id, HelperAnswer* out) noexcept {
  try {
    std::vector<PacValue> args;
    duk_idx_t n = duk_get_top(ctx);
    args.reserve(static_cast<std::size_t>(n));
    for (duk_idx_t i = 0; i < n; ++i) {
      PacValue v;
      switch (duk_get_type(ctx, i)) {
        case DUK_TYPE_STRING: {
          duk_size_t len = 0;
          const char* s = duk_get_lstring(ctx, i, &len);
          v = PacValue::Text(std::string(s, len));
          break;
        }
        case DUK_TYPE_NUMBER:
          v = PacValue::Number(duk_get_number(ctx, i));
          break;
        case DUK_TYPE_BOOLEAN:
          v = PacValue::Bool(duk_get_boolean(ctx, i) != 0);
          break;
        case DUK_TYPE_UNDEFINED:
          break;
        default:
          v.kind = PacValue::Kind::Other;
          break;
      }
      args.push_back(std::move(v));
    }
    PacValue result;
    out->hr = frame->Invoke(id, DISPATCH_METHOD, args, &result);
    out->kind = result.kind;
    out->boolean = result.boolean;
    out->number = result.number;
    out->textLength = std::min(result.text.size(), sizeof out->text - 1);
    std::memcpy(out->text, result.text.data(), out->textLength);
  } catch (...) {
    out->hr = E_OUTOFMEMORY;
  }
}

duk_ret_t CallHelper(duk_context* ctx) {
  // A helper can take long (a name lookup) and counts as one instruction
  // between the engine's own clock checks: past the deadline none starts.
  if (const q9duk::LimitedHeap* heap = q9duk::LimitedHeap::Of(ctx); heap && heap->DeadlinePassed())
    return duk_error(ctx, DUK_ERR_RANGE_ERROR, "execution timeout");
  int id = duk_get_current_magic(ctx);
  CObjectFrame* frame = FrameOf(ctx);
  if (!frame) return duk_error(ctx, DUK_ERR_ERROR, "helper object gone");
  HelperAnswer answer;
  RunHelper(ctx, frame, id, &answer);
  if (FAILED(answer.hr))
    return duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s: invalid arguments (0x%08x)", CObjectFrame::NameOf(id),
                     static_cast<unsigned>(answer.hr));
  switch (answer.kind) {
    case PacValue::Kind::Text:
      duk_push_lstring(ctx, answer.text, answer.textLength);
      break;
    case PacValue::Kind::Number:
      duk_push_number(ctx, answer.number);
      break;
    case PacValue::Kind::Bool:
      duk_push_boolean(ctx, answer.boolean);
      break;
    default:
      duk_push_undefined(ctx);
      break;
  }
  return 1;
}

// The helper object's functions become globals of the script.
duk_ret_t AddNamedItem(duk_context* ctx, void* udata) {
  duk_push_heap_stash(ctx);
  duk_push_pointer(ctx, udata);
  duk_put_prop_string(ctx, -2, kFrameKey);
  duk_pop(ctx);
  for (int id = CObjectFrame::kFirstId; id <= CObjectFrame::kLastId; ++id) {
    duk_push_c_function(ctx, CallHelper, DUK_VARARGS);
    duk_set_magic(ctx, -1, id);
    duk_put_global_string(ctx, CObjectFrame::NameOf(id));
  }
  return 0;
}

struct SourceText {
  const char* data;
  std::size_t length;
};

duk_ret_t CompileScript(duk_context* ctx, void* udata) {
  auto* src = static_cast<SourceText*>(udata);
  duk_push_string(ctx, "PAC_NAMESPACE");
  duk_compile_lstring_filename(ctx, 0, src->data, src->length);
  return 1;
}

duk_ret_t RunGlobalCode(duk_context* ctx, void*) {
  duk_call(ctx, 0);
  return 1;
}

duk_ret_t DeleteGlobal(duk_context* ctx, void* udata) {
  duk_push_global_object(ctx);
  duk_bool_t ok = duk_del_prop_string(ctx, -1, static_cast<const char*>(udata));
  duk_push_boolean(ctx, ok);
  return 1;
}

struct CallArgs {
  const char* url;
  const char* host;
  bool missing;  // FindProxyForURL is not defined
};

duk_ret_t CallFindProxy(duk_context* ctx, void* udata) {
  auto* a = static_cast<CallArgs*>(udata);
  duk_get_global_string(ctx, "FindProxyForURL");
  if (duk_is_undefined(ctx, -1)) {
    a->missing = true;
    return 1;
  }
  // The host comes first in the dispatch call's argument array; the script sees url, host.
  duk_push_string(ctx, a->url);
  duk_push_string(ctx, a->host);
  duk_call(ctx, 2);
  return 1;
}

duk_ret_t ReadLineNumber(duk_context* ctx, void*) {
  duk_get_prop_string(ctx, -1, "lineNumber");
  return 1;
}

// The variant type a JScript answer of this value would have.
int VariantTypeOf(duk_context* ctx, duk_idx_t i) {
  switch (duk_get_type(ctx, i)) {
    case DUK_TYPE_UNDEFINED: return VT_EMPTY;
    case DUK_TYPE_NULL: return VT_NULL;
    case DUK_TYPE_BOOLEAN: return VT_BOOL;
    case DUK_TYPE_STRING: return VT_BSTR;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, i);
      return d == static_cast<double>(static_cast<std::int32_t>(d)) && d >= -2147483648.0 && d <= 2147483647.0
                 ? VT_I4
                 : VT_R8;
    }
    default: return VT_DISPATCH;
  }
}

}  // namespace

CPACParser::CPACParser() = default;

CPACParser::~CPACParser() = default;

ULONG CPACParser::Release() {
  LONG n = m_nRefs > 0 ? --m_nRefs : 0;
  if (n == 0) {
    if (m_bLoaded) QuitScript();
    if (m_pObjectFrame) m_pObjectFrame->Release();
    m_pObjectFrame = nullptr;
    m_pEngine.reset();
    delete this;
  }
  return static_cast<ULONG>(n);
}

bool CPACParser::InitializeScriptFrame() {
  AddRef();
  try {
    m_pEngine = std::make_unique<q9duk::LimitedHeap>(kHeapLimit);
  } catch (...) {
    m_pEngine.reset();
  }
  if (!m_pEngine || !m_pEngine->context()) {
    m_pEngine.reset();
    Q9LOG_WARN("CPACParser::InitializeScriptFrame", "Failed to create scripting engine");
    return false;
  }
  m_bParseReady = true;
  return true;
}

void CPACParser::ReportPendingError() {
  duk_context* ctx = m_pEngine->context();
  // The error value is on top of the stack and stays there (as its text) for
  // the caller to pop. Reading it may run script code (a getter, an overridden
  // toString), so that gets a short deadline of its own.
  m_pEngine->ArmDeadline(std::min(m_deadline, kErrorTextDeadline));
  long line = 0;
  duk_dup_top(ctx);
  if (duk_is_object(ctx, -1) && duk_safe_call(ctx, ReadLineNumber, nullptr, 1, 1) == DUK_EXEC_SUCCESS &&
      duk_is_number(ctx, -1))
    line = static_cast<long>(duk_get_number(ctx, -1));
  duk_pop(ctx);
  const char* text = duk_safe_to_string(ctx, -1);
  m_pEngine->DisarmDeadline();
  OnScriptError(text ? text : "", line, 0);
}

HRESULT CPACParser::OnScriptError(const char* description, long line, long position) {
  Q9LOG_WARN("CPACParser::OnScriptError", "Script error");
  if (description) Q9LOG_WARNF("CPACParser::OnScriptError", "Script error: %1", description);
  if (line > 0) Q9LOG_WARNF("CPACParser::OnScriptError", "at line %1: %2", line, position);
  return S_OK;
}

bool CPACParser::LoadScript(const char* script) {
  static const char* kFunction = "CPACParser::LoadScript";
  if (!m_pEngine || !m_bParseReady) {
    Q9LOG_WARN(kFunction, "Parser not initialized");
    return false;
  }
  duk_context* ctx = m_pEngine->context();

  // The helper object, as the script's global functions (the result is not checked).
  if (!m_pObjectFrame) {
    m_pObjectFrame = new (std::nothrow) CObjectFrame();
    if (m_pObjectFrame) m_pObjectFrame->AddRef();
  }
  if (m_pObjectFrame) {
    duk_safe_call(ctx, AddNamedItem, m_pObjectFrame, 0, 1);
    duk_pop(ctx);
  }

  // The text is taken in the system code page; invalid sequences become
  // replacement characters instead of failing the parse.
  int length = script ? static_cast<int>(std::strlen(script)) : 0;
  int wideLength = length > 0 ? MultiByteToWideChar(CP_ACP, 0, script, length, nullptr, 0) : 0;
  if (wideLength <= 0) {
    Q9LOG_WARN(kFunction, "Error translating string");
    return false;
  }
  std::string source;
  try {
    std::u16string wide(static_cast<std::size_t>(wideLength), u'\0');
    MultiByteToWideChar(CP_ACP, 0, script, length, wide.data(), wideLength);
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0);
    source.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, source.data(), n);
  } catch (...) {
    Q9LOG_WARN(kFunction, "Error translating string");
    return false;
  }

  SourceText src{source.data(), source.size()};
  m_pEngine->ArmDeadline(m_deadline);
  if (duk_safe_call(ctx, CompileScript, &src, 0, 1) != DUK_EXEC_SUCCESS) {
    ReportPendingError();
    duk_pop(ctx);
    m_pEngine->DisarmDeadline();
    Q9LOG_WARNF(kFunction, "Failed to call ParseScriptText (result: %1)",
                static_cast<unsigned long long>(static_cast<std::uint32_t>(SCRIPT_E_REPORTED)));
    return false;
  }
  m_pEngine->DisarmDeadline();

  // Scripts may not create or bind objects of the system.
  if (!RemoveObject(u"ActiveXObject")) {
    duk_pop(ctx);
    Q9LOG_WARN(kFunction, "Could not remove ActiveXObject");
    return false;
  }
  if (!RemoveObject(u"GetObject")) {
    duk_pop(ctx);
    Q9LOG_WARN(kFunction, "Could not remove GetObject");
    return false;
  }

  // Start: run the script's global code.
  m_pEngine->ArmDeadline(m_deadline);
  duk_int_t rc = duk_safe_call(ctx, RunGlobalCode, nullptr, 1, 1);
  if (rc != DUK_EXEC_SUCCESS) ReportPendingError();
  m_pEngine->DisarmDeadline();
  duk_pop(ctx);
  if (rc != DUK_EXEC_SUCCESS) {
    Q9LOG_WARN(kFunction, "Failed to call SetScriptState");
    return false;
  }
  m_bLoaded = true;
  return true;
}

bool CPACParser::RemoveObject(const char16_t* name) {
  if (!m_pEngine || !m_pObjectFrame || !m_bParseReady) {
    Q9LOG_WARN("CPACParser::RemoveObject", "Not initialized");
    return false;
  }
  if (!name) return false;
  CString narrow;
  int n = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0);
  if (n <= 0) return false;
  char* buf = narrow.GetBuffer(n);
  WideCharToMultiByte(CP_ACP, 0, name, -1, buf, n);
  narrow.ReleaseBuffer();
  duk_context* ctx = m_pEngine->context();
  bool ok = duk_safe_call(ctx, DeleteGlobal, const_cast<char*>(narrow.GetString()), 0, 1) == DUK_EXEC_SUCCESS &&
            duk_get_boolean(ctx, -1);
  duk_pop(ctx);
  return ok;
}

bool CPACParser::FindProxyForURL(const char* url, const char* host, char** answer) {
  static const char* kFunction = "CPACParser::FindProxyForURL";
  if (!url || !host || !answer) {
    Q9LOG_WARN(kFunction, "Invalid arguments");
    return false;
  }
  *answer = nullptr;
  if (!m_pEngine || !m_pObjectFrame || !m_bParseReady) {
    Q9LOG_WARN(kFunction, "Parser not initialized");
    return false;
  }
  duk_context* ctx = m_pEngine->context();
  CallArgs args{url, host, false};
  m_pEngine->ArmDeadline(m_deadline);
  duk_int_t rc = duk_safe_call(ctx, CallFindProxy, &args, 0, 1);
  if (rc != DUK_EXEC_SUCCESS && !args.missing) ReportPendingError();
  m_pEngine->DisarmDeadline();

  if (args.missing) {
    duk_pop(ctx);
    Q9LOG_WARNF(kFunction, "GetIDsOfNames failed (result: %1)",
                static_cast<unsigned long long>(static_cast<std::uint32_t>(DISP_E_UNKNOWNNAME)));
    return false;
  }
  if (rc != DUK_EXEC_SUCCESS) {
    duk_pop(ctx);
    Q9LOG_WARNF(kFunction, "Invoke failed (result: %1)",
                static_cast<unsigned long long>(static_cast<std::uint32_t>(SCRIPT_E_REPORTED)));
    return false;
  }
  if (!duk_is_string(ctx, -1)) {
    int vt = VariantTypeOf(ctx, -1);
    duk_pop(ctx);
    Q9LOG_WARNF(kFunction, "Invalid result type (type: %1)", vt);
    return false;
  }
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, -1, &len);
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy) {
    std::memcpy(copy, s, len);
    copy[len] = '\0';
  }
  duk_pop(ctx);
  if (!copy) {
    Q9LOG_WARN(kFunction, "Not enough memory for result");
    return false;
  }
  *answer = copy;
  return true;
}

HRESULT CPACParser::QuitScript() {
  m_bLoaded = false;
  m_bParseReady = false;
  m_pEngine.reset();
  return S_OK;
}
