/*
 * Runs one registered command per process. Registrar objects fill a table during static
 * initialization, before main looks up the command by its first two words or its first. The
 * handler gets the remaining arguments, and its result becomes the exit code. An exception that
 * leaves it is turned into the same "failed" line that Fail prints.
 */
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "probe.h"
#include "m_exception.h"
#include "m_log.h"
#include "u_processinit.h"

namespace q9probe {
namespace {
struct Entry {
  const char* usage;
  Handler handler;
};
std::map<std::string, Entry>& Commands() {
  // Built on first use, because registrars in other source files may run before a global of this
  // file would be initialized.
  static std::map<std::string, Entry> c;
  return c;
}
int Usage() {
  std::fprintf(stderr, "usage: q9probe COMMAND ARGS...\n");
  for (auto& [name, e] : Commands()) std::fprintf(stderr, "  q9probe %s %s\n", name.c_str(), e.usage);
  return 2;
}
}  // namespace

// A second registration under the same name replaces the first.
Registrar::Registrar(const char* name, const char* usage, Handler handler) { Commands()[name] = {usage, handler}; }

int Fail(long code, const std::string& text) {
  std::printf("failed %ld %s\n", code, text.c_str());
  std::fflush(stdout);
  return 1;
}

std::string LogLineAfter(const std::string& line, int fields) {
  std::size_t at = 0;
  // With fields 2, "a, b, c\n" gives "c"; running out of separators leaves at as npos, which
  // selects the whole line.
  for (int i = 0; i < fields && at != std::string::npos; ++i) {
    at = line.find(", ", at);
    if (at != std::string::npos) at += 2;
  }
  std::string rest = line.substr(at == std::string::npos ? 0 : at);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

bool FromHex(const std::string& text, std::string& out) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    // On a bad digit, out keeps the bytes decoded so far.
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace q9probe

int main(int argc, char** argv) {
  using namespace q9probe;
  if (argc < 2) return Usage();
  // A command of two words ("kelphost load") before one of one word.
  int words = 1;
  auto it = Commands().end();
  if (argc >= 3) it = Commands().find(std::string(argv[1]) + " " + argv[2]);
  if (it != Commands().end()) words = 2;
  else it = Commands().find(argv[1]);
  if (it == Commands().end()) return Usage();
  Args args(argv + 1 + words, argv + argc);
  try {
    // The process's start-up step, as every program of the suite takes it.
    InitProcessEventHandler();
    int rc = it->second.handler(args);
    std::fflush(stdout);
    return rc;
  } catch (const UException& e) {
    return Fail(e.m_iCode, e.m_pszMessage ? e.m_pszMessage : "");
  } catch (const std::exception& e) {
    return Fail(-1, e.what());
  } catch (...) {
    return Fail(-1, "unknown exception");
  }
}
