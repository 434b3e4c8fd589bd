// fuzz-deps: q9_common
// XML comes from gateway replies and profile files: any text loads or is
// refused without a crash, and what loads is written so that it loads again
// to the same document, or its save is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "m_xml.h"

namespace {

// Whether an element or attribute name is one that expat takes only from a
// Latin-1 document ("\xb5"): not a name in the UTF-8 the writer uses.
bool HasNameOnlyLatin1Takes(const q9xml::Tree& tree) {
  std::vector<const q9xml::Element*> pending{tree.Root()};
  while (!pending.empty()) {
    const q9xml::Element* e = pending.back();
    pending.pop_back();
    if (!q9xml::IsName(e->Name())) return true;
    for (const auto& a : e->Attributes())
      if (!q9xml::IsName(a.first)) return true;
    for (const q9xml::Element* c = e->NextChild(nullptr); c; c = e->NextChild(c)) pending.push_back(c);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q9xml::Parser parser;
  parser.SetIgnoreWhitespace(true);
  if (!parser.Load(reinterpret_cast<const char*>(data), size)) return 0;
  std::unique_ptr<q9xml::Tree> tree = parser.TakeTree();
  std::string written, why;
  if (q9xml::SerializeForSave(*tree, written, why)) {
    q9xml::Parser again;
    again.SetIgnoreWhitespace(true);
    if (!again.Load(written.data(), written.size())) std::abort();
    if (q9xml::Serialize(*again.TakeTree()) != written) std::abort();
  } else if (!HasNameOnlyLatin1Takes(*tree)) {
    // The only document the writer cannot write is one with such a name.
    std::abort();
  }

  // Path access over the loaded tree: reads and writes of a few paths.
  UXMLFile file;
  file.Attach(&parser, tree.get());
  CString value;
  file.GetValue("r\\a[1]\\b", value);
  file.SetValue("r\\a\\c", "x<&>");
  file.DeleteElement("r\\a[0]");
  q9xml::Serialize(*tree);
  std::string text(reinterpret_cast<const char*>(data), size);
  UXML reader;
  if (reader.Load(text.c_str())) reader.GetValue("a[1]\\b#id", value);
  return 0;
}
