// fuzz-deps: q9_wide
// A command line splits into program and arguments: never a crash, and the
// program holds no quote, no apostrophe and no "/", both parts trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "m_wide.h"

namespace {

bool Trimmed(const CStringW& t) {
  auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; };
  return t.IsEmpty() || (!space(t[0]) && !space(t[t.GetLength() - 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  CStringW line(units);
  CStringW program, arguments;
  if (!SplitCommandLine(line.GetString(), program, arguments)) std::abort();
  if (program.FindOneOf(u"\"'/") >= 0) std::abort();
  if (!Trimmed(program) || !Trimmed(arguments)) std::abort();
  if (program.GetLength() + arguments.GetLength() > line.GetLength()) std::abort();
  CStringW p2, a2;
  if (SplitCommandLine(nullptr, p2, a2) || !p2.IsEmpty() || !a2.IsEmpty()) std::abort();
  return 0;
}
