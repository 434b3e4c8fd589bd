// A small XML element tree over expat: elements with names, attributes,
// contents and children in document order, a parser that builds the tree from
// a document text, and a writer. Names, contents and attribute values are
// UTF-8 (the ANSI code page here), so no conversion is needed at this boundary.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q9xml {

class Element {
 public:
  explicit Element(std::string name);
  ~Element();  // frees the children, however deep, without recursion
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  const std::string& Name() const { return name_; }
  // The element's text, or null when it has none.
  const std::string* Contents() const { return hasContents_ ? &contents_ : nullptr; }
  void SetContents(std::string text);
  void ClearContents();

  // The value of the attribute, or null.
  const std::string* Attribute(std::string_view name) const;
  void SetAttribute(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Attributes() const { return attributes_; }

  Element* Parent() const { return parent_; }
  // The child after 'previous' in document order; the first child for null.
  Element* NextChild(const Element* previous) const { return previous ? previous->next_ : first_; }
  Element* FirstChildNamed(std::string_view name) const;
  std::vector<Element*> ChildrenNamed(std::string_view name) const;
  // A new last child with the name.
  Element* AddChild(std::string name);
  // Detaches the element from its parent and frees it with its children.
  static void Free(Element* element);

 private:
  void Detach();

  std::string name_;
  std::string contents_;
  bool hasContents_ = false;
  std::vector<std::pair<std::string, std::string>> attributes_;
  Element* parent_ = nullptr;
  Element* first_ = nullptr;
  Element* last_ = nullptr;
  Element* prev_ = nullptr;
  Element* next_ = nullptr;
};

class Tree {
 public:
  explicit Tree(std::unique_ptr<Element> root) : root_(std::move(root)) {}
  Element* Root() const { return root_.get(); }

 private:
  std::unique_ptr<Element> root_;
};

class Parser {
 public:
  // Elements may nest this deep; deeper documents are refused.
  static constexpr int kMaxDepth = 512;

  // On: white space around an element's text is dropped, and an element whose
  // text is only white space has none (layout between elements is not content).
  void SetIgnoreWhitespace(bool on) { ignoreWhitespace_ = on; }
  // Parses a whole document; on failure ErrorText says why.
  bool Load(const char* text, std::size_t length);
  // Hands over the tree of the last successful Load (null when there is none).
  std::unique_ptr<Tree> TakeTree() { return std::move(tree_); }
  const std::string& ErrorText() const { return error_; }

 private:
  bool ignoreWhitespace_ = false;
  std::unique_ptr<Tree> tree_;
  std::string error_;
};

// A document parsed piece by piece as it arrives (a server's reply). A
// document type declaration is refused, so no entity is ever declared or
// fetched. After a refusal every later piece is refused too.
class StreamParser {
 public:
  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  void SetIgnoreWhitespace(bool on);
  // Feeds the next piece; final marks the end of the document. False when the
  // text is refused.
  bool Feed(const char* data, std::size_t length, bool final);
  // The tree once the final piece was taken without error (null otherwise).
  std::unique_ptr<Tree> TakeTree();
  // The refusal: expat's error code (or -1 for a refusal of ours), its text,
  // and the position where it happened.
  int ErrorCode() const { return errorCode_; }
  const std::string& ErrorText() const { return errorText_; }
  unsigned long Line() const { return line_; }
  unsigned long Column() const { return column_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  int errorCode_ = 0;
  std::string errorText_;
  unsigned long line_ = 0, column_ = 0;
};

// A well-formed element name (no namespace processing: "a:b" is a name).
bool IsName(std::string_view name);
// Valid UTF-8 made only of characters an XML document may hold.
bool IsText(std::string_view text);

// The document: an XML declaration (UTF-8), then the elements indented by two
// spaces, one per line; text and attribute values escaped.
std::string Serialize(const Tree& tree);

// The document as Serialize writes it, when the parser takes that text back;
// false, with the parser's reason in error, when it does not. Expat takes a
// few letters in names of a Latin-1 document ("\xb5") that it refuses in the
// UTF-8 written here, so a document loaded from such a file cannot be saved.
bool SerializeForSave(const Tree& tree, std::string& text, std::string& error);

}  // namespace q9xml
