// fuzz-deps: q9_installer
// The .inf reader on arbitrary bytes: section names, variant choice and the
// line rules of one section, from a file written for each input. Every
// section name it lists is non-empty and trimmed, and reads; every line of a
// section is a trimmed name without "=" and its trimmed value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cabinstaller.h"

namespace {
bool Trimmed(const CString& s, const char* blanks) {
  const int n = s.GetLength();
  return n == 0 || (!std::strchr(blanks, s[0]) && !std::strchr(blanks, s[n - 1]));
}

void CheckPairs(const InfPairList& pairs) {
  for (const auto& [key, value] : pairs)
    if (key.Find('=') >= 0 || !Trimmed(key, " \t\n\v\f\r") || !Trimmed(value, " \t\n\v\f\r")) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One scratch file for the run, removed at exit.
  static struct Scratch {
    std::string path;
    Scratch() {
      char tmpl[] = "/tmp/q9fuzzinf.XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) close(fd);
      path = tmpl;
    }
    ~Scratch() { unlink(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::vector<CString> names;
  UCABInstaller::GetSectionNames(&names, path.c_str());
  for (const CString& name : names)
    if (name.IsEmpty() || name.Find(']') >= 0 || !Trimmed(name, " \t")) __builtin_trap();
  for (const char* section : {"Add.Code", "Setup Hooks", "Deployment"}) {
    InfPairList pairs;
    UCABInstaller::GetInfSection(&pairs, section, path.c_str(), "Win10", "0x9");
    CheckPairs(pairs);
  }
  if (!names.empty()) {
    InfPairList pairs;
    if (UCABInstaller::GetInfSection(&pairs, names.front(), path.c_str(), "Win10", "0x9") != 0) __builtin_trap();
    CheckPairs(pairs);
  }
  return 0;
}
