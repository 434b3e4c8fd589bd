// fuzz-deps: q9_updater
// The update sequence: its lines and each line's keyed values. Never a crash;
// lines hold no line end; the lines rebuilt with newlines give the same lines;
// each value is trimmed and holds no key of its own kind in front of another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "UpdateMgr.h"

namespace {

bool Trimmed(const CString& t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  return t.IsEmpty() || (!space(t[0]) && !space(t[t.GetLength() - 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A NUL would end the text early: the parser sees text, not bytes.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (char& c : bytes)
    if (c == '\0') c = ' ';
  CString text(bytes.c_str());
  std::vector<CString> lines;
  CString line;
  for (int i = 0; UpdateMgr::GetLine(text, i, line); ++i) {
    if (line.Find('\n') >= 0 || line.Find("\\n") >= 0) std::abort();
    lines.push_back(line);
    if (lines.size() > bytes.size() + 1) std::abort();
    CString id, url;
    UpdateMgr::SplitLine(line, id, url);
    if (!Trimmed(id) || !Trimmed(url)) std::abort();
    if (id.GetLength() > line.GetLength() || url.GetLength() > line.GetLength()) std::abort();
    CString rewritten = UpdateMgr::RewriteIdentifier(id);
    if (rewritten != id && (rewritten.GetLength() != id.GetLength() - 4 || rewritten[0] != '{')) std::abort();
  }
  // The same lines joined with newlines read back the same, but for a last
  // empty line, which does not count.
  CString joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  std::size_t expected = lines.size();
  if (expected > 0 && lines.back().IsEmpty()) --expected;
  std::size_t again = 0;
  for (; UpdateMgr::GetLine(joined, static_cast<int>(again), line); ++again)
    if (again >= lines.size() || line != lines[again]) std::abort();
  if (again != expected) std::abort();
  return 0;
}
