/*
 * Gathers a page's text piece by piece and, when the page is closed, parses it in one go with
 * Gumbo, keeping only copies of its forms, their inputs and its named anchors. Open starts a page,
 * Write adds to it and Close ends it; outside that span Write and Close do nothing. The lookups
 * search the copies, and LinkParts separately splits a link's address into path and query.
 */
#include "HtmlDocument.h"

#include <gumbo.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace q9html {
namespace {

std::string AttributeOf(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : "";
}

// Walks the tree without recursion (pages may nest deeply).
template <class Visit>
void Walk(GumboNode* root, Visit&& visit) {
  std::vector<GumboNode*> todo{root};
  while (!todo.empty()) {
    GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    visit(n);
    const GumboVector& children = n->v.element.children;
    // Children are pushed last to first, so that the first is popped next and nodes are visited in
    // document order. The searches that take the first match rely on this.
    for (unsigned i = children.length; i-- > 0;) todo.push_back(static_cast<GumboNode*>(children.data[i]));
  }
}

}  // namespace

// The first match by name or id wins. The pointer leads into this form, so it is good only until
// the document is reopened or destroyed.
const std::string* Form::Value(const std::string& name) const {
  for (const Input& i : inputs)
    if (i.name == name || i.id == name) return &i.value;
  return nullptr;
}

void Document::Open() {
  text_.clear();
  forms_.clear();
  anchors_.clear();
  readyState_ = kLoading;
}

void Document::Write(const char* text, std::size_t length) {
  if (readyState_ == kLoading && text) text_.append(text, length);
}

void Document::Close() {
  if (readyState_ != kLoading) return;
  // The tree is destroyed on return, which is why the attributes are copied into strings. If
  // parsing yields nothing, the page still becomes complete, with empty lists.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, text_.data(), text_.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (out) {
    Walk(out->root, [&](GumboNode* n) {
      const GumboElement& e = n->v.element;
      if (e.tag == GUMBO_TAG_FORM) {
        Form f;
        f.action = AttributeOf(e, "action");
        Walk(n, [&](GumboNode* inner) {
          const GumboElement& ie = inner->v.element;
          if (ie.tag == GUMBO_TAG_INPUT)
            f.inputs.push_back({AttributeOf(ie, "name"), AttributeOf(ie, "id"), AttributeOf(ie, "value")});
        });
        forms_.push_back(std::move(f));
      } else if (e.tag == GUMBO_TAG_A && gumbo_get_attribute(&e.attributes, "name")) {
        anchors_.push_back({AttributeOf(e, "name"), AttributeOf(e, "id"), AttributeOf(e, "href")});
      }
    });
  }
  text_.clear();
  readyState_ = kComplete;
}

const Anchor* Document::AnchorNamed(const std::string& name) const {
  for (const Anchor& a : anchors_)
    if (a.name == name || a.id == name) return &a;
  return nullptr;
}

void LinkParts(const std::string& href, std::string& pathname, std::string& search) {
  std::string ref = href.substr(0, href.find('#'));
  std::string query;
  if (size_t q = ref.find('?'); q != std::string::npos) {
    query = ref.substr(q + 1);
    ref.resize(q);
  }
  search = query.empty() ? "" : "?" + query;
  // A scheme: letters first, then letters, digits, "+", "-" or ".", up to a ":".
  size_t colon = ref.find(':');
  bool scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(ref[0]));
  for (size_t i = 0; scheme && i < colon; ++i)
    scheme = std::isalnum(static_cast<unsigned char>(ref[i])) || std::strchr("+-.", ref[i]);
  std::string path;
  if (scheme || ref.compare(0, 2, "//") == 0) {
    std::string rest = scheme ? ref.substr(colon + 1) : ref;
    if (rest.compare(0, 2, "//") == 0) {
      size_t slash = rest.find('/', 2);
      rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    path = rest;
    pathname = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    return;
  }
  path = !ref.empty() && ref[0] == '/' ? ref : "/" + ref;
  pathname = "blank" + path;
}

}  // namespace q9html
