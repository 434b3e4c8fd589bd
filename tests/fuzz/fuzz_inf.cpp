// fuzz-deps: q9_installer
// The .inf reader on arbitrary bytes: section names, variant choice and the
// line rules of one section, from a file written for each input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cabinstaller.h"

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
  for (const char* section : {"Add.Code", "Setup Hooks", "Deployment"}) {
    InfPairList pairs;
    UCABInstaller::GetInfSection(&pairs, section, path.c_str(), "Win10", "0x9");
  }
  if (!names.empty()) {
    InfPairList pairs;
    UCABInstaller::GetInfSection(&pairs, names.front(), path.c_str(), "Win10", "0x9");
  }
  return 0;
}
