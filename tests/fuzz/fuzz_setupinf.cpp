// fuzz-deps: q9_platform_setupapi
// The setup .inf engine on arbitrary bytes: the file grammar and the checks of
// an install section (directives, names, folders) without doing anything:
// no operation is asked, so no file or setting is touched. A syntax error
// names a line of the file (and no other failure names one); what opens as
// a signed .inf opens as any .inf too, and a file refused for its syntax is
// refused in both styles at the same line.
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
  std::size_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  bool opened[2] = {false, false};
  DWORD error[2] = {0, 0};
  UINT at[2] = {0, 0};
  int k = 0;
  for (DWORD style : {INF_STYLE_WIN4, INF_STYLE_NONE}) {
    UINT line = 12345;
    HINF inf = SetupOpenInfFileA(scratch.path.c_str(), nullptr, style, &line);
    const int i = k++;
    at[i] = line;
    opened[i] = inf != INVALID_HINF;
    if (!opened[i]) {
      error[i] = GetLastError();
      const bool syntax = error[i] == ERROR_EXPECTED_SECTION_NAME || error[i] == ERROR_BAD_SECTION_NAME_LINE;
      if (syntax ? line < 1 || line > lines : line != 0) __builtin_trap();
      continue;
    }
    if (line != 0) __builtin_trap();
    for (const char* section : {"DefaultInstall", "Install", "Uninstall"})
      SetupInstallFromInfSectionA(nullptr, inf, section, 0, nullptr, "/nonexistent", 0, nullptr, nullptr, nullptr,
                                  nullptr);
    SetupCloseInfFile(inf);
  }
  if (opened[0] && !opened[1]) __builtin_trap();
  if (!opened[1] && (opened[0] || error[0] != error[1] || at[0] != at[1])) __builtin_trap();
  return 0;
}
