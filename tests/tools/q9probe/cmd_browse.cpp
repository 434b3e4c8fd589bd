// q9probe browse URL [--seconds N]: shows a page in the browser container for
// N seconds (10 unless given) and prints, as they happen, the browser's events
// ("event NAME ...") and the page's window.external calls ("external ...").
#include <wx/frame.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "BrowserContainer.h"
#include "msg/window.h"
#include "probe.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"
#include "win/codepage.h"

namespace {

// Keeps a string on one output line: a newline becomes \x0a, and quotes and backslashes get a
// backslash. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; the unsigned char is
// needed for that, since as negative chars they would count as below 0x20.
std::string Quoted(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') q += '\\', q += static_cast<char>(c);
    else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      q += esc;
    } else q += static_cast<char>(c);
  }
  return q + "\"";
}

// A value as the lines show it.
std::string Show(const VARIANT* v) {
  // A missing value shows as nothing, and a reference to another VARIANT is followed to the value
  // it points at.
  if (!v) return "";
  if (v->vt == (VT_BYREF | VT_VARIANT)) return Show(v->pvarVal);
  switch (v->vt) {
    case VT_EMPTY: return "empty";
    case VT_NULL: return "null";
    case VT_BSTR: return v->bstrVal ? Quoted(WideToUtf8(v->bstrVal)) : "null-string";
    case VT_DISPATCH:
    case VT_UNKNOWN: return v->punkVal ? "object" : "null-object";
    case VT_BOOL: return v->boolVal ? "true" : "false";
    case VT_BYREF | VT_BOOL: return v->pboolVal && *v->pboolVal ? "true" : "false";
    default: break;
  }
  // Tested outside the switch because VT_ARRAY is a flag joined with the element type, so no
  // single case would match it.
  if (v->vt & VT_ARRAY) return "array";
  CComVariant text;
  // Numbers and the like come out unquoted: the number 42 prints as 42, the string as "42". A type
  // that cannot become text prints as vt and its number.
  if (SUCCEEDED(VariantChangeType(&text, v, 0, VT_BSTR)) && text.bstrVal) return WideToUtf8(text.bstrVal);
  return "vt" + std::to_string(v->vt);
}

// An id in this table makes Invoke print an event line; every other id is treated as a
// window.external call.
const std::map<DISPID, const char*> kEvents = {
    {DISPID_BEFORENAVIGATE2, "BeforeNavigate2"}, {DISPID_NEWWINDOW2, "NewWindow2"},
    {DISPID_NAVIGATECOMPLETE2, "NavigateComplete2"}, {DISPID_DOCUMENTCOMPLETE, "DocumentComplete"},
    {DISPID_NAVIGATEERROR, "NavigateError"}, {DISPID_TITLECHANGE, "TitleChange"},
};

// The container as the API library has it (no host), telling what passes through it.
class ProbeContainer : public CBrowserContainer {
 public:
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    HRESULT hr = CBrowserContainer::GetIDsOfNames(riid, names, count, lcid, ids);
    // Invoke gets only the id, so the name is kept from the lookup that came before. An id never
    // looked up is printed as its number.
    if (SUCCEEDED(hr) && count == 1) m_names[ids[0]] = WideToUtf8(names[0]);
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override {
    UINT n = params ? params->cArgs : 0;
    // DISPPARAMS holds the arguments last to first: with five, arg(1) is rgvarg[3] and arg(3) is
    // rgvarg[1]. The index must be below n, or the unsigned subtraction wraps, hence the checks on
    // n before each use.
    auto arg = [&](UINT i) { return &params->rgvarg[n - 1 - i]; };  // first to last
    if (auto e = kEvents.find(id); e != kEvents.end()) {
      std::string line = std::string("event ") + e->second;
      // The URL (second argument) and, for an error, the status; a title's text.
      if (id == DISPID_TITLECHANGE && n == 1) line += " " + Show(arg(0));
      else if (id != DISPID_NEWWINDOW2 && n >= 2) line += " " + Show(arg(1));
      if (id == DISPID_NAVIGATEERROR && n == 5) line += " " + Show(arg(3));
      // An event's line is printed before the container handles it, so it precedes whatever that
      // handling prints. A window.external line comes after the call, as it shows the answer.
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      return CBrowserContainer::Invoke(id, riid, lcid, flags, params, result, exception, argError);
    }
    CComVariant answer;
    EXCEPINFO e{};
    // The caller may pass null for the result or the exception; the local ones then take their
    // place, so the line can still show the answer or the error.
    HRESULT hr = CBrowserContainer::Invoke(id, riid, lcid, flags, params, result ? result : &answer,
                                           exception ? exception : &e, argError);
    // DISP_E_EXCEPTION only says that the details are in the EXCEPINFO; the code worth printing is
    // its scode.
    HRESULT failure = hr == DISP_E_EXCEPTION ? (exception ? exception : &e)->scode : hr;
    // A page reads a method before calling it: that read is no call of its own.
    bool methodRead = !(flags & DISPATCH_PROPERTYPUT) && !(flags & DISPATCH_METHOD) &&
                      (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTFOUND);
    auto name = m_names.find(id);
    std::string line = "external ";
    std::string member = name == m_names.end() ? std::to_string(id) : name->second;
    if (flags & DISPATCH_PROPERTYPUT) {
      line += "put " + member + " = " + (n ? Show(arg(0)) : "");
    } else if (flags & DISPATCH_METHOD) {
      line += member + "(";
      for (UINT i = 0; i < n; ++i) line += (i ? ", " : "") + Show(arg(i));
      line += ")";
    } else {
      line += "get " + member;
    }
    if (FAILED(failure)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failure));
      line += std::string(" -> error ") + code;
    } else if (!(flags & DISPATCH_PROPERTYPUT)) {
      line += " -> " + Show(result ? result : &answer);
    }
    if (!methodRead) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Frees the strings of the local EXCEPINFO only. When the caller gave its own, these are null,
    // which SysFreeString accepts, and the caller keeps its strings.
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    return hr;
  }

 private:
  std::map<DISPID, std::string> m_names;
};

int Browse(const q9probe::Args& args) {
  if (args.size() != 1 && !(args.size() == 3 && args[1] == "--seconds"))
    return q9probe::Fail(87, "usage: browse URL [--seconds N]");
  long seconds = 10;
  if (args.size() == 3) {
    char* end = nullptr;
    seconds = std::strtol(args[2].c_str(), &end, 10);
    // "10s" fails because *end is the s, and an empty word because it reads as 0.
    if (*end || seconds < 1 || seconds > 3600) return q9probe::Fail(87, "--seconds takes 1 to 3600");
  }
  if (!q9web::DisplayAvailable()) return q9probe::Fail(static_cast<long>(E_FAIL), "no display");

  auto* frame = new wxFrame(nullptr, wxID_ANY, "q9probe browse", wxDefaultPosition, wxSize(800, 600));
  frame->Show();
  // The container takes its parent as an HWND, so a message window is made and bound to the
  // wxFrame that is on screen.
  HWND handle = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  q9web::BindWindow(handle, frame);
  q9com::Object<ProbeContainer>* container = nullptr;
  HRESULT hr = q9com::Object<ProbeContainer>::CreateInstance(&container);
  if (SUCCEEDED(hr)) {
    // This reference holds the container through the pumping; the Release after Stop gives it
    // back.
    container->AddRef();
    container->SetParentWindow(handle);
    hr = container->CreateUserInterface(CComBSTR(Utf8ToWide(args[0].c_str()).c_str()));
    // The condition is never true, so the pump runs for the whole time: 10 seconds are 10000 ms.
    // The lines above are printed from inside it.
    if (SUCCEEDED(hr)) q9web::PumpUntil([](void*) { return false; }, nullptr, static_cast<DWORD>(seconds) * 1000);
    container->Stop();
    container->Release();
  }
  frame->Destroy();
  DestroyWindow(handle);
  // Reported only after the frame and the message window are gone, so success and failure share
  // one clean-up.
  if (FAILED(hr)) return q9probe::Fail(hr, "CreateUserInterface failed");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("browse", "URL [--seconds N]", Browse);
