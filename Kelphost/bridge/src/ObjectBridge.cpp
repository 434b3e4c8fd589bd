/*
 * Turns what a page tells about its object elements into host structures, and a control's events
 * into script text for the page. The page script posts a report, the parser checks it line by
 * line, and the class it names can then be looked up in the registry. Names read from the
 * control's type information serve as the event names in the script sent back, which finds its
 * element by the number the report carried. The parser takes the report alone, so the address line
 * in front of each channel message must be split off first. Nothing is shared between calls, and
 * the public readers fill their results only after full success.
 */
#include "ObjectBridge.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "com/typeinfo.h"
#include "registry/registry.h"
#include "win/codepage.h"

namespace q9 {
namespace NAContainer {
namespace {

// Gives 0 to 15, or -1 for any other character; Decode tests the sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t more;
    unsigned long cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The index i + more is that of the sequence's last byte, so a sequence cut off by the end of
    // the text is refused before its bytes are read.
    if (i + more >= s.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Least code point for each number of continuation bytes; entry 0 is not used, as ASCII is
    // handled above. The bytes C0 AF give 0x2F with one continuation byte, which is below 0x80, so
    // this overlong form is refused. Surrogates are refused too.
    static constexpr unsigned long kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// encodeURIComponent's inverse: '%' and two hex digits only; no NUL, UTF-8.
bool Decode(std::string_view in, std::string* out) {
  std::string s;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The test follows the unescaping, so a raw NUL and "%00" both fail. Text passed on by
    // c_str(), as CreateParameterBag does, would otherwise be cut short.
    if (c == '\0') return false;
    s += c;
  }
  // The encoding can be judged only on the whole text, because the bytes of one character arrive
  // as separate escapes.
  if (!ValidUtf8(s)) return false;
  *out = std::move(s);
  return true;
}

// What encodeURIComponent leaves as it is.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Encode(const std::string& in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 between 0 and 15 for bytes from 0x80 up. A blank becomes %20
  // and a line end %0A, so encoded text cannot disturb the splitting into fields and lines.
  for (unsigned char c : in) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Takes a whole decimal number within the bounds, both included. from_chars accepts a leading
// minus but no plus sign or blank, and the end check refuses trailing characters, so "12px" fails.
bool Number(std::string_view text, long low, long high, long* value) {
  if (text.empty() || text.size() > 12) return false;
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  *value = v;
  return true;
}

// Splits 'line' at single blanks into exactly 'count' fields.
bool Fields(std::string_view line, std::size_t count, std::vector<std::string_view>* fields) {
  fields->clear();
  std::size_t start = 0;
  while (true) {
    std::size_t blank = line.find(' ', start);
    fields->push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
    // Gives up after one field too many, so that a long line of blanks does not fill the vector.
    if (fields->size() > count) return false;
  }
  return fields->size() == count;
}

bool ClassFromAttribute(std::string_view text, CLSID* clsid) {
  constexpr std::string_view kPrefix = "clsid:";
  if (text.size() <= kPrefix.size()) return false;
  // Setting bit 0x20 turns upper-case ASCII letters into lower case and leaves ':' as it is, so
  // "CLSID:" matches as well.
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if ((text[i] | 0x20) != kPrefix[i]) return false;
  std::string guid(text.substr(kPrefix.size()));
  // A bare identifier has 36 characters and a braced one 38; the bare form is given braces so that
  // one length check and one reader serve both.
  if (guid.size() == 36) guid = "{" + guid + "}";
  return guid.size() == 38 && q9com::GuidFromString(guid.c_str(), clsid);
}

// Only the presence of the key counts; its values are not read.
bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool ServerPath(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, bytes = 0;
  // A null value name asks for the key's default value, and without a buffer only its type and
  // size come back. The size includes the terminator, so 1 byte means an empty path. Whether the
  // file exists is not checked.
  bool ok = RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 1;
  RegCloseKey(key);
  return ok;
}

}  // namespace

bool ParseObjectReport(std::string_view text, ObjectReport* report) {
  if (text.size() > kMaxObjectReportBytes) return false;
  ObjectReport r;
  bool haveRect = false, haveClass = false;
  std::vector<std::string_view> f;
  std::size_t start = 0, lineNo = 0;
  // The bound includes the end of the text, so a report ending in '\n' yields one more, empty
  // line, which matches no keyword and is refused. An empty text fails likewise, on its first
  // line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    std::string_view word = line.substr(0, line.find(' '));
    if (lineNo++ == 0) {
      if (word != "object" || !Fields(line, 2, &f) || !Number(f[1], 0, kMaxObjectId, &r.id)) return false;
    } else if (word == "rect") {
      long v[4];
      if (haveRect || !r.params.empty() || !Fields(line, 5, &f)) return false;
      // Left and top may be negative, as for an element scrolled out of view; width and height may
      // not.
      for (int i = 0; i < 4; ++i)
        if (!Number(f[1 + i], i < 2 ? -kMaxObjectCoordinate : 0, kMaxObjectCoordinate, &v[i])) return false;
      // The size becomes edges: "rect -10 20 300 150" gives left -10, top 20, right 290 and bottom
      // 170. With the bounds above, an edge is at most 2000000, which fits a LONG.
      r.rect = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]),
                    static_cast<LONG>(v[1] + v[3])};
      haveRect = true;
    } else if (word == "classid") {
      if (haveClass || !r.params.empty() || !Fields(line, 2, &f) || !ClassFromAttribute(f[1], &r.clsid)) return false;
      haveClass = true;
    } else if (word == "param") {
      std::string name, value;
      // Parameters come only after both rect and classid, which may themselves stand in either
      // order. The count is tested before the new entry is added, so exactly kMaxObjectParams can
      // be held.
      if (!haveRect || !haveClass || r.params.size() >= kMaxObjectParams || !Fields(line, 3, &f) ||
          !Decode(f[1], &name) || name.empty() || !Decode(f[2], &value))
        return false;
      r.params.emplace_back(std::move(name), std::move(value));
    } else {
      return false;
    }
  }
  if (!haveRect || !haveClass) return false;
  *report = std::move(r);
  return true;
}

std::string FormatObjectReport(const ObjectReport& report) {
  const RECT& rc = report.rect;
  std::string guid = q9com::GuidToString(report.clsid);
  // The inverse of the parser: edges go back to width and height, and substr(1, 36) drops the
  // braces around the identifier.
  std::string text = "object " + std::to_string(report.id) + "\nrect " + std::to_string(rc.left) + ' ' +
                     std::to_string(rc.top) + ' ' + std::to_string(rc.right - rc.left) + ' ' +
                     std::to_string(rc.bottom - rc.top) + "\nclassid clsid:" + guid.substr(1, 36);
  for (const auto& [name, value] : report.params) text += "\nparam " + Encode(name) + ' ' + Encode(value);
  return text;
}

bool IsHostableClass(REFCLSID clsid) {
  const std::string guid = q9com::GuidToString(clsid);
  const std::string approved = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\" + guid;
  // The server test comes first; the approved list is consulted only for a class that passes it,
  // and an entry under either root is enough.
  return ServerPath("CLSID\\" + guid + "\\InprocServer32") &&
         (KeyExists(HKEY_CURRENT_USER, approved) || KeyExists(HKEY_LOCAL_MACHINE, approved));
}

bool ReadEventNames(IUnknown* control, IID* source, std::map<DISPID, std::u16string>* names) {
  CComPtr<IProvideClassInfo> provider;
  CComPtr<ITypeInfo> coclass;
  TYPEATTR* attr = nullptr;
  if (!control || FAILED(control->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provider))) ||
      !provider || FAILED(provider->GetClassInfo(&coclass)) || !coclass || FAILED(coclass->GetTypeAttr(&attr)) || !attr)
    return false;
  // Information that does not describe a coclass counts as having no interfaces, so the loop is
  // skipped and the function fails. The number is copied because the attributes are given back on
  // the next line.
  const UINT impls = attr->typekind == TKIND_COCLASS ? attr->cImplTypes : 0;
  coclass->ReleaseTypeAttr(attr);
  // The implemented interface marked default source.
  CComPtr<ITypeInfo> events;
  for (UINT i = 0; i < impls && !events; ++i) {
    INT flags = 0;
    HREFTYPE ref = 0;
    // Both flags are required: the default flag alone marks the interface the control implements
    // for its callers, and the source flag alone a further event interface.
    constexpr INT kDefaultSource = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
    if (SUCCEEDED(coclass->GetImplTypeFlags(i, &flags)) && (flags & kDefaultSource) == kDefaultSource &&
        SUCCEEDED(coclass->GetRefTypeOfImplType(i, &ref)))
      coclass->GetRefTypeInfo(ref, &events);
  }
  if (!events || FAILED(events->GetTypeAttr(&attr)) || !attr) return false;
  const IID iid = attr->guid;
  const UINT count = attr->typekind == TKIND_DISPATCH ? attr->cFuncs : 0;
  events->ReleaseTypeAttr(attr);
  if (count == 0) return false;
  std::map<DISPID, std::u16string> found;
  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* desc = nullptr;
    // A function without a description is passed over, and the others are still read.
    if (FAILED(events->GetFuncDesc(i, &desc)) || !desc) continue;
    BSTR name = nullptr;
    UINT got = 0;
    // With room for one name, GetNames gives the member's own name and not those of its
    // parameters. When an identifier occurs twice, emplace keeps the first name.
    if (SUCCEEDED(events->GetNames(desc->memid, &name, 1, &got)) && got == 1 && name && *name)
      found.emplace(desc->memid, name);
    SysFreeString(name);
    events->ReleaseFuncDesc(desc);
  }
  if (found.empty()) return false;
  *source = iid;
  *names = std::move(found);
  return true;
}

namespace {

// A script string literal of any UTF-16 text: printable ASCII as it is, every
// other unit escaped, so that nothing of the text can end the literal.
std::string ScriptString(const char16_t* text, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    char16_t c = text[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<') {
      out += static_cast<char>(c);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    }
  }
  return out + "\"";
}

std::string ScriptValue(const VARIANT& in) {
  CComVariant value;
  // Follows a by-reference argument to its value, so the type tests below see plain types.
  if (FAILED(VariantCopyInd(&value, &in))) return "null";
  // The length comes from the BSTR, so NULs inside the text are kept; a null BSTR has length 0 and
  // gives an empty literal.
  if (value.vt == VT_BSTR) return ScriptString(value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal));
  if (value.vt == VT_BOOL) return value.boolVal != VARIANT_FALSE ? "true" : "false";
  // Only these types count as numbers. Dates and currency would also convert to VT_R8 but are
  // given as null.
  switch (value.vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
    case VT_R4: case VT_R8: case VT_DECIMAL:
      break;
    default:
      return "null";
  }
  CComVariant number;
  // Script numbers are doubles, so integers pass through one: 9007199254740993 arrives as
  // 9007199254740992. Infinities and NaN become null, because printf's text for them is no script
  // number.
  if (SUCCEEDED(VariantChangeType(&number, &value, 0, VT_R8)) && std::isfinite(number.dblVal)) {
    char text[32];
    // Seventeen significant digits bring back the same double when read; the longest such text, 24
    // characters, fits the buffer.
    std::snprintf(text, sizeof text, "%.17g", number.dblVal);
    return text;
  }
  return "null";
}

}  // namespace

std::string ObjectEventScript(const std::string& page, long id, const std::u16string& name, const VARIANT* args,
                              UINT count) {
  // The same document by its address, fragment aside (a page may move within itself).
  const std::u16string widePage = Utf8ToWide(page.substr(0, page.find('#')).c_str());
  std::string list;
  // Counts down because DISPPARAMS holds the last argument first: for the call (1, "a"), args[0]
  // is "a" and args[1] is 1, and the list becomes 1,"a". The index is i - 1 since an unsigned
  // counter cannot go below 0. Null args give an empty list.
  for (UINT i = count; args && i > 0; --i) list += (list.empty() ? "" : ",") + ScriptValue(args[i - 1]);
  // The address is compared before the element is looked up: numbering starts at 1 in every page,
  // so the same number in another document would name a different element.
  return "(function(){if(document.URL.split('#')[0]!==" + ScriptString(widePage.data(), widePage.size()) +
         ")return;var e=document.querySelector('object[data-q9object=\"" + std::to_string(id) +
         "\"]');if(e)e.dispatchEvent(new CustomEvent(" + ScriptString(name.data(), name.size()) + ",{detail:[" + list +
         "]}));})();";
}

// The window property __q9ObjectBridge keeps a second run from adding another set of observers.
// Writing data-q9object is itself an attribute change that starts a new scan; the map of last
// texts ends that cycle, because an unchanged report is not posted again.
const char* ObjectReportScript() {
  // In a raw literal the \n stays a backslash and an n, and the script engine makes the line end
  // of it.
  return R"JS((function () {
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.q9objects;
  if (window.__q9ObjectBridge || !channel) return;
  var next = 1, last = new Map();
  function report(el) {
    var cls = (el.getAttribute('classid') || '').trim();
    if (!/^clsid:/i.test(cls)) return;
    if (!el.dataset.q9object) el.dataset.q9object = String(next++);
    var r = el.getBoundingClientRect();
    var text = 'object ' + el.dataset.q9object + '\nrect ' + Math.round(r.left) + ' ' + Math.round(r.top) + ' ' +
        Math.round(r.width) + ' ' + Math.round(r.height) + '\nclassid ' + cls;
    for (var p of el.children) {
      if (p.localName !== 'param' || !p.getAttribute('name')) continue;
      text += '\nparam ' + encodeURIComponent(p.getAttribute('name')) + ' ' +
          encodeURIComponent(p.getAttribute('value') || '');
    }
    if (last.get(el) === text) return;
    last.set(el, text);
    channel.postMessage(String(location.href) + '\n' + text);
  }
  function scan() { for (var el of document.querySelectorAll('object[classid]')) report(el); }
  window.__q9ObjectBridge = scan;
  setTimeout(scan, 0);
  new MutationObserver(scan).observe(document.documentElement, {childList: true, subtree: true, attributes: true});
  new ResizeObserver(scan).observe(document.documentElement);
  window.addEventListener('scroll', scan, true);
  window.addEventListener('resize', scan);
})();)JS";
}

}  // namespace NAContainer
}  // namespace q9
