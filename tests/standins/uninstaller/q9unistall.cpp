// Stand-in of the maker's uninstaller tool "q9unistall": it writes each
// argument it was given on a line of its own to the file that
// Q9_STANDIN_ARGS names (a report switch or path arrives whole, blanks and
// all), written whole (a new file renamed into place).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("Q9_STANDIN_ARGS");
  if (!out) return 2;
  std::string tmp = std::string(out) + ".part";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 1;
}
