// A module that keeps its copies of the static layers to itself, as the
// in-process servers do: the strings it makes point into its own empty block.
#include <new>

#include "m_strings.h"

extern "C" void Q9TestModuleStrings(void* empty, void* text, void* emptied) {
  new (empty) CString();
  new (text) CString("module text");
  auto* s = new (emptied) CString("gone");
  s->Empty();
}
