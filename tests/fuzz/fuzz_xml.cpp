// fuzz-deps: q9_common
// XML comes from gateway replies and profile files: any text loads or is
// refused without a crash, and what loads is written so that it loads again
// to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "m_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q9xml::Parser parser;
  parser.SetIgnoreWhitespace(true);
  if (!parser.Load(reinterpret_cast<const char*>(data), size)) return 0;
  std::unique_ptr<q9xml::Tree> tree = parser.TakeTree();
  std::string written = q9xml::Serialize(*tree);
  q9xml::Parser again;
  again.SetIgnoreWhitespace(true);
  if (!again.Load(written.data(), written.size())) std::abort();
  if (q9xml::Serialize(*again.TakeTree()) != written) std::abort();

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
