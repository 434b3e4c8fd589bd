// fuzz-deps: q9_platform_setupapi
// The setup .inf engine on arbitrary bytes: the file grammar and the checks of
// an install section (directives, names, folders) without doing anything:
// no operation is asked, so no file or setting is touched.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "setupapi/setupapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static struct Scratch {
    std::string path;
    Scratch() {
      char tmpl[] = "/tmp/q9fuzzsetup.XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) close(fd);
      path = tmpl;
    }
    ~Scratch() { unlink(path.c_str()); }
  } scratch;
  FILE* f = std::fopen(scratch.path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  UINT line = 0;
  for (DWORD style : {INF_STYLE_WIN4, INF_STYLE_NONE}) {
    HINF inf = SetupOpenInfFileA(scratch.path.c_str(), nullptr, style, &line);
    if (inf == INVALID_HINF) continue;
    for (const char* section : {"DefaultInstall", "Install", "Uninstall"})
      SetupInstallFromInfSectionA(nullptr, inf, section, 0, nullptr, "/nonexistent", 0, nullptr, nullptr, nullptr,
                                  nullptr);
    SetupCloseInfFile(inf);
  }
  return 0;
}
