// q9probe: the command-line face of the library for tests and for people.
// Each command lives in its own cmd_*.cpp and registers itself here; a command
// is a thin call into the library's public functions, never a second copy of them.
#pragma once

#include <string>
#include <vector>

namespace q9probe {

using Args = std::vector<std::string>;  // the command's arguments, without the command name
using Handler = int (*)(const Args&);

struct Registrar {
  Registrar(const char* name, const char* usage, Handler handler);
};

// Prints "failed CODE TEXT" and returns 1: the answer of every failing command.
int Fail(long code, const std::string& text);

// Bytes from pairs of hexadecimal digits; false for an odd count or another character.
bool FromHex(const std::string& text, std::string& out);

}  // namespace q9probe

#define Q9PROBE_CONCAT2(a, b) a##b
#define Q9PROBE_CONCAT(a, b) Q9PROBE_CONCAT2(a, b)
#define Q9PROBE_COMMAND(name, usage, handler) \
  static ::q9probe::Registrar Q9PROBE_CONCAT(q9probe_registrar_, __LINE__)(name, usage, handler)
