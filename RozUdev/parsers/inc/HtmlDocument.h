// A windowless HTML document: the page is written into it piece by piece and
// built by an HTML5 parser when it is closed. Nothing in the page runs or is
// fetched (no scripts, applets, controls, images or frames): the document only
// answers questions about the page as the server sent it.
#pragma once

#include <string>
#include <vector>

namespace q9html {

// READYSTATE values.
constexpr long kUninitialized = 0;
constexpr long kLoading = 1;
constexpr long kComplete = 4;

struct Input {
  std::string name, id, value;  // attribute values as written (value: the initial value)
};

struct Form {
  std::string action;         // the attribute as written, empty when missing
  std::vector<Input> inputs;  // the form's input elements in document order
  // The value of the first input whose name or id is the given one; null when none.
  const std::string* Value(const std::string& name) const;
};

struct Anchor {
  std::string name, id, href;
};

class Document {
 public:
  // Starts a new page (the previous one is dropped).
  void Open();
  void Write(const char* text, std::size_t length);
  // Builds the page from what was written; the document is complete.
  void Close();

  long ReadyState() const { return readyState_; }
  const std::vector<Form>& Forms() const { return forms_; }
  // The document's anchors: the a elements with a name.
  const std::vector<Anchor>& Anchors() const { return anchors_; }
  // The first anchor whose name or id is the given one; null when none.
  const Anchor* AnchorNamed(const std::string& name) const;

 private:
  std::string text_;
  long readyState_ = kUninitialized;
  std::vector<Form> forms_;
  std::vector<Anchor> anchors_;
};

// The pathname and search of a link as the document gives them: the document
// has no address of its own ("about:blank"), so a link without a scheme and
// host reads as "blank" followed by its path; a link with them reads as its
// path. The pathname has no leading "/"; the search is "?" and the query, or
// empty.
void LinkParts(const std::string& href, std::string& pathname, std::string& search);

}  // namespace q9html
