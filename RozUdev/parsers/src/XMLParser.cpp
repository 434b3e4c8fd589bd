/*
 * Downloads an XML reply, feeds it to a streaming parser as it arrives, and answers questions
 * about the finished tree: favourites, a token, single nodes, and the logon form with its address,
 * credentials and post data. OnData passes the chunks on and, at the end, stores the tree before
 * the owner is told, so that its callback can already use the getters. The tree outlives Stop,
 * while the parser does not. Most lookups go through FindXmlPath, whose null for a missing element
 * also ends the loops over forms and parameters.
 */
#include "XMLParser.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "PropertyBag.h"
#include "m_log.h"
#include "win/codepage.h"

namespace {

// Stored in m_iLibraryError once the parser has refused text. It stays there until Init sets 0
// again, so later log lines of other methods show it too.
constexpr int kLibraryXmlError = 4;
constexpr size_t kMaxPathLength = 10240;

std::string Narrow(const char16_t* text) { return text ? WideToUtf8(text) : std::string(); }
BSTR Wide(const std::string& text) { return SysAllocStringFromUtf8(text.c_str()); }

// The text of a favourite's child: that of its first child element when it
// has one, else its own; null when there is none.
const std::string* ChildText(const q9xml::Element* e) {
  // A first child without text gives null; the element's own text is not tried then.
  if (const q9xml::Element* first = e->NextChild(nullptr)) return first->Contents();
  return e->Contents();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The root URL goes in first, so a session placeholder inside it is filled as well. A null string
// removes its placeholder.
std::string ReplacePlaceholders(const std::string& text, BSTR rootUrl, BSTR sessionId) {
  return ReplaceAll(ReplaceAll(text, "_value_of_root_url_", Narrow(rootUrl)), "_value_of_sessionid_",
                    Narrow(sessionId));
}

// A result bag and the reference this code holds to it.
struct Bag {
  CPropertyBag2Ex* bag = nullptr;
  CComPtr<IPropertyBag> ref;

  HRESULT Create() {
    HRESULT hr = CreatePropertyBag2Ex(&bag);
    if (FAILED(hr)) {
      Q9LOG_WARNF("UXMLParser::CreateDictionary", "Failed to create dictionary (%1)", hr);
      return hr;
    }
    // Attach takes over the reference that came with the new bag, without adding another. Write
    // and Hand use ref and therefore need a successful Create.
    ref.Attach(static_cast<IPropertyBag*>(bag));
    return S_OK;
  }
  HRESULT Write(const std::string& name, const std::string& value) {
    std::u16string key = Utf8ToWide(name.c_str());
    CComVariant v(Utf8ToWide(value.c_str()).c_str());
    return ref->Write(key.c_str(), &v);
  }
  template <class I>
  HRESULT Hand(REFIID riid, I** out) {
    // QueryInterface adds the caller's own reference, so the result survives the end of this Bag.
    return ref->QueryInterface(riid, reinterpret_cast<void**>(out));
  }
};

}  // namespace

// Segments are separated by backslashes. The first one stands for the root and is not compared
// with its name, so "data\type" finds the root's child "type" whatever the root is called.
// "form[2]" picks the third child named "form", and a plain "form" equals "form[0]". An index past
// the end gives null.
const q9xml::Element* FindXmlPath(const q9xml::Element* root, const std::string& path) {
  if (!root) return nullptr;
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      segments.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // Without a separator the one name is a child of the root.
  if (segments.size() == 1) segments.insert(segments.begin(), std::string());
  const q9xml::Element* e = root;
  for (size_t s = 1; s < segments.size() && e; ++s) {
    std::string name = segments[s];
    size_t index = 0;
    size_t open = name.find('[');
    if (open != std::string::npos) {
      std::string digits = name.substr(open + 1);
      if (digits.empty() || digits.back() != ']') return nullptr;
      digits.pop_back();
      // Nine digits at most keep the index far from overflow. "form[]", "form[x]" and "form[1]a"
      // are all refused.
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
      index = std::strtoul(digits.c_str(), nullptr, 10);
      name.resize(open);
    }
    auto children = e->ChildrenNamed(name);
    e = index < children.size() ? children[index] : nullptr;
  }
  return e;
}

// Works on the bytes of the UTF-8 text and writes a space as %20, not as "+": "a b&" becomes
// "a%20b%26". The loop variable is unsigned so that bytes above 127 give a table index from 0 to
// 15.
std::string FormEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

UXMLParser::UXMLParser() = default;
UXMLParser::~UXMLParser() = default;

// The parser's own details can be added only while it exists; after Stop just the first line is
// written.
void UXMLParser::LogError(const char* location, const char* message) {
  std::string libraryText = m_iLibraryError == kLibraryXmlError ? "XML text refused" : "no error";
  Q9LOG_WARNF(location, "XML parser: %1. Error: %2(%3)", message, libraryText.c_str(), m_iLibraryError);
  if (m_iLibraryError == kLibraryXmlError && m_pParser)
    Q9LOG_WARNF(location, "Expat error: %0 (code %1 line %2 column %3)", m_pParser->ErrorText().c_str(),
                m_pParser->ErrorCode(), m_pParser->Line(), m_pParser->Column());
}

HRESULT UXMLParser::Init(IUnknown* callback, IUnknown* site) {
  HRESULT hr = UHTTPParserImpl<IUXMLParser>::Init(callback, site);
  if (FAILED(hr)) return hr;
  try {
    m_pParser = std::make_unique<q9xml::StreamParser>();
  } catch (const std::bad_alloc&) {
    LogError("UXMLParser::Init", "failed to init XML parser instance");
    return E_FAIL;
  }
  m_dwBytesFed = 0;
  m_iLibraryError = 0;
  m_pParser->SetIgnoreWhitespace(true);
  return hr;
}

HRESULT UXMLParser::Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb,
                         const void* postData, DWORD postSize, LPCWSTR extraHeaders) {
  if (!url) {
    Q9LOG_WARN("UXMLParser::Load", "Invalid URL");
    return E_INVALIDARG;
  }
  if (!m_pParser) {
    Q9LOG_WARN("UXMLParser::Load", "XML parser not initialized");
    return E_INVALIDARG;
  }
  return UHTTPParserImpl<IUXMLParser>::Load(url, context, relative, bindFlags, verb, postData, postSize,
                                            extraHeaders);
}

HRESULT UXMLParser::Stop() {
  // Must precede the base call, after which the object may be gone. A chunk that still arrives is
  // answered with E_FAIL.
  m_pParser.reset();  // the tree stays for the getters
  return UHTTPParserImpl<IUXMLParser>::Stop();
}

HRESULT UXMLParser::OnData(UBindStatusCallback*, const char* data, DWORD sizeOrResult) {
  if (data) {
    if (!m_pParser) return E_FAIL;
    DWORD skip = 0;
    // An XML declaration must stand at the very start, so blanks and zero bytes before it are left
    // out. The count stays 0 while only such bytes have come, so the skipping carries on across
    // chunks: after "\r\n" alone, " <?xml" still loses its blank and counts 5 bytes.
    if (m_dwBytesFed == 0) {
      while (skip < sizeOrResult &&
             (data[skip] == '\0' || data[skip] == ' ' || data[skip] == '\r' || data[skip] == '\n'))
        ++skip;
    }
    if (skip == sizeOrResult) return S_OK;
    m_dwBytesFed += sizeOrResult - skip;
    if (!m_pParser->Feed(data + skip, sizeOrResult - skip, false)) {
      m_iLibraryError = kLibraryXmlError;
      LogError("UXMLParser::OnData", "unable to load XML stream");
      return E_FAIL;
    }
    return S_OK;
  }
  if (m_pParser) {
    // The empty last piece tells the parser that the input has ended, which is when an unclosed
    // element shows up as an error.
    if (!m_pParser->Feed("", 0, true)) {
      m_iLibraryError = kLibraryXmlError;
      LogError("UXMLParser::OnData", "unable to load XML stream");
    }
    std::unique_ptr<q9xml::Tree> tree = m_pParser->TakeTree();
    // Without a new tree the one stored earlier, if any, stays in place.
    if (tree) m_pTree = std::move(tree);
    else LogError("UXMLParser::OnData", "fail to XML parse tree");
  }
  // The owner gets the download's result, not the parser's: a reply that was fetched but could not
  // be parsed is still reported as a success, and the getters return E_UNEXPECTED if there is no
  // tree.
  ReportEnd(static_cast<HRESULT>(sizeOrResult));
  return S_OK;
}

HRESULT UXMLParser::GetFavoritesList(LONG* limited, UPropertyArray** favourites) {
  if (!m_pTree) {
    Q9LOG_WARN("UXMLParser::GetFavoritesList", "XML tree not parsed");
    return E_UNEXPECTED;
  }
  if (!favourites || !limited) return E_INVALIDARG;
  *favourites = nullptr;
  const q9xml::Element* root = m_pTree->Root();
  if (!root) {
    LogError("UXMLParser::GetFavoritesList", "failed to get document root");
    return E_FAIL;
  }
  *limited = 1;
  // Only the exact value "NO" lifts the limit; a missing attribute or any other spelling leaves it
  // at 1.
  if (const std::string* v = root->Attribute("LIMITED"); v && *v == "NO") *limited = 0;
  Bag bag;
  HRESULT hr = bag.Create();
  if (FAILED(hr)) return hr;
  auto list = root->ChildrenNamed("favorite");
  if (list.empty()) {
    LogError("UXMLParser::GetFavoritesList", "failed to get favorites list");
    return E_FAIL;
  }
  Q9LOG_DETAILF("UXMLParser::GetFavoritesList", "Retrieved %1 favorites", static_cast<unsigned long>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    // Reset for each favourite, so that an incomplete entry is left out instead of borrowing a
    // name or parameters from the one before. The two children may come in either order.
    const std::string* name = nullptr;
    const std::string* params = nullptr;
    for (const q9xml::Element* child = list[i]->NextChild(nullptr); child; child = list[i]->NextChild(child)) {
      if (child->Name().empty()) continue;
      Q9LOG_DETAILF("UXMLParser::GetFavoritesList", "Retrieved favorite #%1(%2)", static_cast<unsigned long>(i),
                    child->Name().c_str());
      if (strcasecmp(child->Name().c_str(), "Name") == 0) name = ChildText(child);
      else if (strcasecmp(child->Name().c_str(), "Params") == 0) params = ChildText(child);
      if (name && params) bag.Write(*name, *params);
    }
  }
  return bag.Hand(IID_UPropertyArray, favourites);
}

// Uses the root's first child element, whatever its name. Its attributes go into one bag and the
// texts of its children into the other, with the root URL and session id filled in for their
// placeholders.
HRESULT UXMLParser::GetFavoriteParams(UPropertyArray** attributes, IDispatch** parameters, BSTR rootUrl,
                                      BSTR sessionId) {
  if (!m_pTree) return E_UNEXPECTED;
  if (!attributes || !parameters) return E_INVALIDARG;
  *attributes = nullptr;
  *parameters = nullptr;
  const q9xml::Element* root = m_pTree->Root();
  if (!root) {
    LogError("UXMLParser::GetFavoriteParams", "failed to get document root");
    return E_FAIL;
  }
  const q9xml::Element* favourite = root->NextChild(nullptr);
  if (!favourite) {
    LogError("UXMLParser::GetFavoriteParams", "failed to get favorite");
    return E_FAIL;
  }
  Bag attrs, params;
  HRESULT hr = attrs.Create();
  if (FAILED(hr)) return hr;
  hr = params.Create();
  if (FAILED(hr)) return hr;
  for (const auto& [name, value] : favourite->Attributes())
    if (!name.empty()) attrs.Write(name, ReplacePlaceholders(value, rootUrl, sessionId));
  for (const q9xml::Element* child = favourite->NextChild(nullptr); child; child = favourite->NextChild(child)) {
    const std::string* text = ChildText(child);
    if (!child->Name().empty() && text) params.Write(child->Name(), ReplacePlaceholders(*text, rootUrl, sessionId));
  }
  hr = params.Hand(IID_IDispatch, parameters);
  if (FAILED(hr)) return hr;
  return attrs.Hand(IID_UPropertyArray, attributes);
}

// A token element without text gives S_OK and a null string, so the caller must test both the
// result and the string.
HRESULT UXMLParser::GetToken(BSTR* token) {
  if (!token) return E_POINTER;
  *token = nullptr;
  if (!m_pTree) return E_UNEXPECTED;
  const q9xml::Element* root = m_pTree->Root();
  if (!root) {
    LogError("UXMLParser::GetToken", "failed to get document root");
    return E_FAIL;
  }
  const q9xml::Element* t = root->FirstChildNamed("token");
  if (!t) {
    LogError("UXMLParser::GetToken", "failed to get token list");
    return E_FAIL;
  }
  if (!t->Contents()) {
    LogError("UXMLParser::GetToken", "failed to get token content");
    return S_OK;
  }
  *token = Wide(*t->Contents());
  return S_OK;
}

// The path is written as for FindXmlPath. A missing node gives E_FAIL, but a node without text
// gives S_OK with null.
HRESULT UXMLParser::GetNodeValue(BSTR path, BSTR* value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  if (!m_pTree) return E_UNEXPECTED;
  if (!path || SysStringLen(path) > kMaxPathLength) {
    LogError("UXMLParser::GetNodeValue", "invalid argument: node name");
    return E_INVALIDARG;
  }
  const q9xml::Element* root = m_pTree->Root();
  if (!root) {
    LogError("UXMLParser::GetNodeValue", "failed to get document root");
    return E_FAIL;
  }
  std::string name = Narrow(path);
  const q9xml::Element* e = FindXmlPath(root, name);
  if (!e) {
    Q9LOG_WARNF("UXMLParser::GetNodeValue", "XML parser: %1. Error: %2(%3)",
                FormatArgs("failed to get node %1", name.c_str()).str(), "no error", m_iLibraryError);
    return E_FAIL;
  }
  if (!e->Contents()) {
    Q9LOG_WARNF("UXMLParser::GetNodeValue", "XML parser: %1. Error: %2(%3)",
                FormatArgs("failed to get node %1 content", name.c_str()).str(), "no error", m_iLibraryError);
    return S_OK;
  }
  *value = Wide(*e->Contents());
  return S_OK;
}

HRESULT UXMLParser::GetFirstLabel(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_bstrFirstLabel) return S_OK;
  *out = SysAllocStringLen(m_bstrFirstLabel, m_bstrFirstLabel.Length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT UXMLParser::SetFirstLabel(LPCWSTR text) {
  m_bstrFirstLabel = CComBSTR(text);
  return S_OK;
}

HRESULT UXMLParser::GetSecondLabel(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_bstrSecondLabel) return S_OK;
  *out = SysAllocStringLen(m_bstrSecondLabel, m_bstrSecondLabel.Length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT UXMLParser::SetSecondLabel(LPCWSTR text) {
  m_bstrSecondLabel = CComBSTR(text);
  return S_OK;
}

// S_OK also covers a missing tree and replies of any other type, so it means only that no denial
// was found. On a denial the note is set although the result is a failure code, and the caller
// must free it; a reply without a note gives an empty string.
HRESULT UXMLParser::IsLogonAllowed(BSTR* note) {
  if (!note) return E_POINTER;
  *note = nullptr;
  if (!m_pTree) return S_OK;
  const q9xml::Element* type = FindXmlPath(m_pTree->Root(), "data\\type");
  if (!type || !type->Contents() || *type->Contents() != "logon_denied_form") return S_OK;
  Q9LOG_DETAIL("UXMLParser::IsLogonAllowed", "Logon denied");
  const q9xml::Element* text = FindXmlPath(m_pTree->Root(), "data\\note");
  *note = Wide(text && text->Contents() ? *text->Contents() : "");
  return static_cast<HRESULT>(0x8009030C);  // SEC_E_LOGON_DENIED
}

// The tree must exist; the callers test it first.
bool UXMLParser::IsLogonFormReply(const char* location) const {
  const q9xml::Element* type = FindXmlPath(m_pTree->Root(), "data\\type");
  std::string found = type && type->Contents() ? *type->Contents() : "";
  if (found == "logon_form") return true;
  Q9LOG_WARNF(location, "Invalid field type (%1)", found.c_str());
  return false;
}

// With forms whose ids are "info" and "logon" the result is 1. The loop ends at the first form
// without an id, just as it does past the last form, and then gives -1.
int UXMLParser::LogonFormIndex() const {
  for (int i = 0;; ++i) {
    const q9xml::Element* form = FindXmlPath(m_pTree->Root(), "data\\forms\\form[" + std::to_string(i) + "]");
    const std::string* id = form ? form->Attribute("id") : nullptr;
    if (!id || id->empty()) return -1;
    if (*id == "logon") return i;
  }
}

HRESULT UXMLParser::GetClusterURL(BSTR* url) {
  if (!url) return E_POINTER;
  *url = nullptr;
  if (!m_pTree) return E_UNEXPECTED;
  if (!IsLogonFormReply("UXMLParser::GetClusterURL")) return E_FAIL;
  int i = LogonFormIndex();
  if (i < 0) {
    Q9LOG_WARN("UXMLParser::GetClusterURL", "Invalid form format");
    return E_FAIL;
  }
  const q9xml::Element* action =
      FindXmlPath(m_pTree->Root(), "data\\forms\\form[" + std::to_string(i) + "]\\action");
  // An empty action is refused like a missing one, so S_OK is not returned for a form without an
  // address.
  if (!action || !action->Contents() || action->Contents()->empty()) {
    Q9LOG_WARN("UXMLParser::GetClusterURL", "Invalid form action");
    return E_FAIL;
  }
  *url = Wide(*action->Contents());
  return S_OK;
}

// Goes through the logon form's parameters until one has no name. S_OK does not promise either
// string: one without a matching parameter or value stays null.
HRESULT UXMLParser::GetUserCredentials(BSTR* user, BSTR* password) {
  if (!user || !password) return E_POINTER;
  *user = nullptr;
  *password = nullptr;
  if (!m_pTree) return E_UNEXPECTED;
  if (!IsLogonFormReply("UXMLParser::GetUserCredentials")) return E_FAIL;
  int i = LogonFormIndex();
  if (i < 0) {
    Q9LOG_WARN("UXMLParser::GetUserCredentials", "Logon form is not provided");
    return E_FAIL;
  }
  const std::string form = "data\\forms\\form[" + std::to_string(i) + "]\\parameters\\parameter[";
  for (int j = 0;; ++j) {
    std::string p = form + std::to_string(j) + "]";
    const q9xml::Element* name = FindXmlPath(m_pTree->Root(), p + "\\name");
    if (!name || !name->Contents() || name->Contents()->empty()) break;
    BSTR* target = *name->Contents() == "username" ? user : *name->Contents() == "password" ? password : nullptr;
    if (!target) continue;
    const q9xml::Element* value = FindXmlPath(m_pTree->Root(), p + "\\value");
    if (!value || !value->Contents()) {
      Q9LOG_WARN("UXMLParser::GetUserCredentials", "Wrong form format");
      continue;
    }
    // With a repeated parameter the last value wins, and the string from the earlier one is freed
    // here.
    SysFreeString(*target);
    *target = Wide(*value->Contents());
  }
  return S_OK;
}

// Joins the hidden parameters into a form body and stops at the first parameter without a type.
// Hidden "a" with the value "1&2" and "b" with an empty value element give "a=1%262&b=", while a
// parameter with no value element is left out. If nothing is collected, the result is S_OK with
// null.
HRESULT UXMLParser::GetPostData(BSTR* data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  if (!m_pTree) return E_UNEXPECTED;
  if (!IsLogonFormReply("UXMLParser::GetPostData")) return E_FAIL;
  int i = LogonFormIndex();
  if (i < 0) {
    Q9LOG_WARN("UXMLParser::GetPostData", "Logon data is not provided");
    return E_FAIL;
  }
  const std::string form = "data\\forms\\form[" + std::to_string(i) + "]\\parameters\\parameter[";
  std::string post;
  for (int j = 0;; ++j) {
    std::string p = form + std::to_string(j) + "]";
    const q9xml::Element* type = FindXmlPath(m_pTree->Root(), p + "\\type");
    if (!type || !type->Contents() || type->Contents()->empty()) break;
    if (*type->Contents() != "hidden") continue;
    const q9xml::Element* name = FindXmlPath(m_pTree->Root(), p + "\\name");
    const q9xml::Element* value = FindXmlPath(m_pTree->Root(), p + "\\value");
    if (!name || !name->Contents() || name->Contents()->empty() || !value) continue;
    // Names and values are form-encoded, so that a "&" or "=" in them stays inside its field.
    if (!post.empty()) post += "&";
    post += FormEncode(*name->Contents()) + "=" + FormEncode(value->Contents() ? *value->Contents() : "");
  }
  if (!post.empty()) *data = Wide(post);
  return S_OK;
}

HRESULT CreateXMLParser(UXMLParser** parser) {
  if (!parser) return E_POINTER;
  q9com::Object<UXMLParser>* p = nullptr;
  HRESULT hr = q9com::Object<UXMLParser>::CreateInstance(&p);
  *parser = p;
  return hr;
}
