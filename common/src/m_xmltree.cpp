// The element tree, its expat-based parser and its writer.
#include "m_xmltree.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace q9xml {

// ---------------------------------------------------------------------------
// Element

Element::Element(std::string name) : name_(std::move(name)) {}

// Deleting an element does not unlink it from its parent, which is why Free detaches first.
Element::~Element() {
  // Children are taken apart with an explicit stack, so a deep tree cannot
  // exhaust the thread's stack.
  std::vector<Element*> pending;
  for (Element* c = first_; c; c = c->next_) pending.push_back(c);
  first_ = last_ = nullptr;
  while (!pending.empty()) {
    Element* e = pending.back();
    pending.pop_back();
    for (Element* c = e->first_; c; c = c->next_) pending.push_back(c);
    // With its links cleared, e has no children when its own destructor runs, so delete never goes
    // more than one level down.
    e->first_ = e->last_ = nullptr;
    delete e;
  }
}

void Element::SetContents(std::string text) {
  contents_ = std::move(text);
  // The flag records that contents exist, not the length of the text, so setting an empty string
  // counts as well.
  hasContents_ = true;
}

void Element::ClearContents() {
  contents_.clear();
  hasContents_ = false;
}

// The result points into attributes_, so use it before the attributes change again.
const std::string* Element::Attribute(std::string_view name) const {
  for (const auto& a : attributes_)
    if (a.first == name) return &a.second;
  return nullptr;
}

// An existing name keeps its place and gets the new value, so names stay unique and Serialize
// writes attributes in the order they were first set.
void Element::SetAttribute(std::string name, std::string value) {
  for (auto& a : attributes_) {
    if (a.first == name) {
      a.second = std::move(value);
      return;
    }
  }
  attributes_.emplace_back(std::move(name), std::move(value));
}

Element* Element::FirstChildNamed(std::string_view name) const {
  for (Element* c = first_; c; c = c->next_)
    if (c->name_ == name) return c;
  return nullptr;
}

// The list is a snapshot of borrowed pointers. Detaching a child while going through it is fine,
// but a freed child leaves a dangling entry.
std::vector<Element*> Element::ChildrenNamed(std::string_view name) const {
  std::vector<Element*> list;
  for (Element* c = first_; c; c = c->next_)
    if (c->name_ == name) list.push_back(c);
  return list;
}

Element* Element::AddChild(std::string name) {
  auto child = std::make_unique<Element>(std::move(name));
  Element* e = child.release();  // owned through the sibling chain from here on
  e->parent_ = this;
  // Appending at last_ keeps the children in document order without walking the chain.
  e->prev_ = last_;
  if (last_) last_->next_ = e;
  else first_ = e;
  last_ = e;
  return e;
}

// Afterwards the element belongs to no chain, so the caller must attach or delete it. With
// children A, B, C, detaching A has no prev_, so first_ becomes B and B's prev_ becomes null.
void Element::Detach() {
  if (!parent_) return;
  if (prev_) prev_->next_ = next_;
  else parent_->first_ = next_;
  if (next_) next_->prev_ = prev_;
  else parent_->last_ = prev_;
  parent_ = prev_ = next_ = nullptr;
}

// Deletes the whole subtree. Detaching first keeps the parent's chain from pointing at freed
// memory.
void Element::Free(Element* element) {
  if (!element) return;
  element->Detach();
  delete element;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The state the expat callbacks share through the user data pointer. root owns the elements and
// open only borrows them; open and text are pushed and popped together, one entry for each element
// still open.
struct Building {
  XML_Parser parser = nullptr;
  bool ignoreWhitespace = false;
  std::unique_ptr<Element> root;
  std::vector<Element*> open;
  std::vector<std::string> text;  // character data of each open element
  std::string error;
};

// The first reason is kept, because expat may still deliver a callback after the stop. XML_FALSE
// makes the stop final, so XML_Parse returns an error and the parse cannot be resumed.
void Stop(Building* b, const char* why) {
  if (b->error.empty()) b->error = why;
  XML_StopParser(b->parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* b = static_cast<Building*>(data);
  // Checked before the push, so kMaxDepth elements may be open at once and the next one inside
  // them ends the parse.
  if (static_cast<int>(b->open.size()) >= Parser::kMaxDepth) return Stop(b, "elements nested too deeply");
  Element* e;
  if (b->open.empty()) {
    b->root = std::make_unique<Element>(name);
    e = b->root.get();
  } else {
    e = b->open.back()->AddChild(name);
  }
  // Expat passes names and values alternately and ends the array with a null pointer.
  for (int i = 0; attributes[i] && attributes[i + 1]; i += 2) e->SetAttribute(attributes[i], attributes[i + 1]);
  b->open.push_back(e);
  b->text.emplace_back();
}

// An element's text is stored only when it closes. Pieces around a child are joined, so
// <a>x<b/>y</a> gives a the contents "xy".
void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<Building*>(data);
  if (b->open.empty()) return;
  std::string& t = b->text.back();
  // Only the ends are trimmed: " x y " becomes "x y", and text made of whitespace alone becomes
  // empty.
  if (b->ignoreWhitespace) {
    std::size_t s = 0, e = t.size();
    while (s < e && IsXmlSpace(t[s])) ++s;
    while (e > s && IsXmlSpace(t[e - 1])) --e;
    t = t.substr(s, e - s);
  }
  // Empty text is not stored, so <a></a> and <a/> give the same element, one without contents.
  if (!t.empty()) b->open.back()->SetContents(std::move(t));
  b->open.pop_back();
  b->text.pop_back();
}

// Expat may split one run of text over several calls and does not terminate s with a null, hence
// the append with a length.
void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Building*>(data);
  if (!b->text.empty() && len > 0) b->text.back().append(s, static_cast<std::size_t>(len));
}

}  // namespace

// The previous tree and error are dropped first, so a failed load never leaves an old tree behind.
bool Parser::Load(const char* text, std::size_t length) {
  tree_.reset();
  error_.clear();
  if (!text || length == 0) {
    error_ = "empty document";
    return false;
  }
  // XML_Parse takes its length as an int.
  if (length > static_cast<std::size_t>(INT_MAX)) {
    error_ = "document too large";
    return false;
  }
  Building b;
  b.ignoreWhitespace = ignoreWhitespace_;
  // Frees the parser on every return. It is declared after b and so goes first, while the user
  // data it points to still exists.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                                  XML_ParserFree);
  if (!parser) {
    error_ = "out of memory";
    return false;
  }
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  if (XML_Parse(parser.get(), text, static_cast<int>(length), XML_TRUE) != XML_STATUS_OK) {
    char where[64];
    std::snprintf(where, sizeof(where), "line %lu, column %lu: ",
                  static_cast<unsigned long>(XML_GetCurrentLineNumber(parser.get())),
                  static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser.get())));
    // For a parse ended by Stop, expat could only say that it was aborted, so the stored reason is
    // preferred.
    const char* what = b.error.empty() ? XML_ErrorString(XML_GetErrorCode(parser.get())) : b.error.c_str();
    error_ = std::string(where) + (what ? what : "parse error");
    return false;
  }
  if (!b.root) {
    error_ = "no root element";
    return false;
  }
  tree_ = std::make_unique<Tree>(std::move(b.root));
  return true;
}

// What must last from one Feed to the next. The parser is declared after building and so is
// destroyed before it.
struct StreamParser::State {
  Building building;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser{nullptr, XML_ParserFree};
  bool failed = false;
  bool finished = false;
};

namespace {

void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Called where the declaration begins, so parsing ends before any entity in it is declared.
  Stop(static_cast<Building*>(data), "document type declarations are not accepted");
}

}  // namespace

StreamParser::StreamParser() : state_(std::make_unique<State>()) {
  state_->parser.reset(XML_ParserCreate(nullptr));
  if (!state_->parser) throw std::bad_alloc();
  XML_Parser p = state_->parser.get();
  state_->building.parser = p;
  // State lives on the heap and stays put, so this address holds for the life of the parser.
  XML_SetUserData(p, &state_->building);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

StreamParser::~StreamParser() = default;

void StreamParser::SetIgnoreWhitespace(bool on) { state_->building.ignoreWhitespace = on; }

bool StreamParser::Feed(const char* data, std::size_t length, bool final) {
  if (state_->failed || state_->finished) {
    // Any call after the final piece, even an empty one, turns success into failure, and TakeTree
    // then returns null. After an earlier failure the first error stays.
    if (!state_->failed) {
      state_->failed = true;
      errorCode_ = -1;
      errorText_ = "text after the end of the document";
    }
    return false;
  }
  XML_Parser p = state_->parser.get();
  while (true) {
    // Expat gets at most INT_MAX bytes a time. 3,000,000,000 bytes go in as 2,147,483,647 and then
    // 852,516,353, and only the second is marked last. A final call of length zero still reaches
    // XML_Parse, which is how the end is signalled.
    int piece = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    bool last = final && static_cast<std::size_t>(piece) == length;
    if (XML_Parse(p, data, piece, last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      state_->failed = true;
      const Building& b = state_->building;
      // Expat's error codes are positive, so -1 marks a parse stopped by a callback.
      errorCode_ = b.error.empty() ? static_cast<int>(XML_GetErrorCode(p)) : -1;
      const char* what = b.error.empty() ? XML_ErrorString(XML_GetErrorCode(p)) : b.error.c_str();
      errorText_ = what ? what : "parse error";
      line_ = static_cast<unsigned long>(XML_GetCurrentLineNumber(p));
      column_ = static_cast<unsigned long>(XML_GetCurrentColumnNumber(p));
      return false;
    }
    data += piece;
    length -= static_cast<std::size_t>(piece);
    if (last || length == 0) break;
  }
  if (final) state_->finished = true;
  return true;
}

// Gives the tree away once, and only after a successful final Feed; a second call finds root empty
// and returns null.
std::unique_ptr<Tree> StreamParser::TakeTree() {
  if (state_->failed || !state_->finished || !state_->building.root) return nullptr;
  return std::make_unique<Tree>(std::move(state_->building.root));
}

// ---------------------------------------------------------------------------
// Names, texts and writing

namespace {

// The next code point of valid UTF-8 (shortest form, no surrogates); -1 when invalid.
long NextCodePoint(std::string_view s, std::size_t& i) {
  // i must be below s.size() and moves only on success. E2 82 AC starts with cp 2, becomes 0x82
  // and then 0x20AC, and i advances by 3.
  auto u = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  long cp;
  long min;
  if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07, min = 0x10000;
  else return -1;
  if (i + static_cast<std::size_t>(extra) >= s.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = u(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min refuses longer forms than needed: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool IsXmlChar(long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The colon is a start character, so IsName accepts "a:b" without looking at namespaces.
bool IsNameStart(long cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_' || cp == ':' ||
         (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2FF) ||
         (cp >= 0x370 && cp <= 0x37D) || (cp >= 0x37F && cp <= 0x1FFF) || (cp >= 0x200C && cp <= 0x200D) ||
         (cp >= 0x2070 && cp <= 0x218F) || (cp >= 0x2C00 && cp <= 0x2FEF) || (cp >= 0x3001 && cp <= 0xD7FF) ||
         (cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

bool IsNameChar(long cp) {
  return IsNameStart(cp) || cp == '-' || cp == '.' || (cp >= '0' && cp <= '9') || cp == 0xB7 ||
         (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x203F && cp <= 0x2040);
}

// A raw carriage return would be read back as a line feed, and a raw tab or line feed in an
// attribute as a space, so these are written as references.
void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      case '\r': out += "&#13;"; break;
      case '\n':
        if (attribute) out += "&#10;";
        else out += c;
        break;
      case '\t':
        if (attribute) out += "&#9;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

// Leaves the tag open for the caller to end with ">" or "/>". Names are written unescaped and must
// already be valid.
void OpenTag(std::string& out, const Element& e, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += '<';
  out += e.Name();
  for (const auto& a : e.Attributes()) {
    out += ' ';
    out += a.first;
    out += "=\"";
    AppendEscaped(out, a.second, true);
    out += '"';
  }
}

}  // namespace

bool IsName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    long cp = NextCodePoint(name, i);
    if (cp < 0 || !(first ? IsNameStart(cp) : IsNameChar(cp))) return false;
    first = false;
  }
  return true;
}

bool IsText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    long cp = NextCodePoint(text, i);
    if (cp < 0 || !IsXmlChar(cp)) return false;
  }
  return true;
}

std::string Serialize(const Tree& tree) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const Element* root = tree.Root();
  if (!root) return out;
  // Walked with an explicit stack: element, whether its children were written, depth.
  struct Step {
    const Element* e;
    bool closing;
    int depth;
  };
  std::vector<Step> stack{{root, false, 0}};
  while (!stack.empty()) {
    auto [e, closing, depth] = stack.back();
    stack.pop_back();
    const Element* firstChild = e->NextChild(nullptr);
    const std::string* text = e->Contents();
    if (closing) {
      out.append(static_cast<std::size_t>(depth) * 2, ' ');
      out += "</" + e->Name() + ">\n";
      continue;
    }
    OpenTag(out, *e, depth);
    if (!firstChild) {
      if (!text || text->empty()) {
        out += "/>\n";
      } else {
        out += '>';
        AppendEscaped(out, *text, false);
        out += "</" + e->Name() + ">\n";
      }
      continue;
    }
    out += '>';
    if (text) AppendEscaped(out, *text, false);
    out += '\n';
    // The closing step lies under the children on the stack, so the end tag comes out after the
    // last of them.
    stack.push_back({e, true, depth});
    // Children go on the stack last first, so the first is written first.
    std::vector<const Element*> children;
    for (const Element* c = firstChild; c; c = e->NextChild(c)) children.push_back(c);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false, depth + 1});
  }
  return out;
}

// Parses the result again, which catches what Serialize does not check, such as a space in an
// attribute name or nesting beyond kMaxDepth. On failure text is left empty.
bool SerializeForSave(const Tree& tree, std::string& text, std::string& error) {
  text = Serialize(tree);
  Parser check;
  if (check.Load(text.data(), text.size())) return true;
  error = "the document cannot be read back (" + check.ErrorText() + ")";
  text.clear();
  return false;
}

}  // namespace q9xml
