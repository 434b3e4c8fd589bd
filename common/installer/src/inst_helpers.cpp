/*
 * Turns Windows-style paths into native ones and checks names before they are used as files. Both
 * name checks begin alike: a null pointer, an empty name or one with control characters is
 * refused, and a negative length means zero-terminated text. One then accepts a single file name,
 * the other also a path below some folder.
 */
#include "inst_helpers.h"

#include <cstring>
#include <string_view>

namespace q9inst {

CString NativePath(const CString& path) {
  CString p = path;
  p.Replace('\\', '/');
  return p;
}

namespace {
bool HasControl(const char* name, int length) {
  for (int i = 0; i < length; ++i)
    if (static_cast<unsigned char>(name[i]) < 0x20) return true;
  return false;
}
}  // namespace

bool IsPlainFileName(const char* name, int length) {
  if (!name) return false;
  if (length < 0) length = static_cast<int>(std::strlen(name));
  if (length == 0 || HasControl(name, length)) return false;
  std::string_view n(name, static_cast<std::size_t>(length));
  if (n == "." || n == "..") return false;
  return n.find_first_of("/\\:") == std::string_view::npos;
}

bool IsSafeRelativeName(const char* name, int length) {
  if (!name) return false;
  if (length < 0) length = static_cast<int>(std::strlen(name));
  if (length == 0 || HasControl(name, length)) return false;
  std::string_view n(name, static_cast<std::size_t>(length));
  if (n[0] == '\\' || n[0] == '/') return false;       // absolute or UNC
  if (n.find(':') != std::string_view::npos) return false;  // drive prefix or stream name
  std::size_t start = 0;
  // The bound is inclusive because start may equal the size: "a/" leaves an empty last part.
  // "a/../b" yields "a", then "..", and is refused.
  while (start <= n.size()) {
    std::size_t end = n.find_first_of("/\\", start);
    std::string_view part = n.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A name must end in a file, not in a folder.
  return n.back() != '\\' && n.back() != '/';
}

}  // namespace q9inst
