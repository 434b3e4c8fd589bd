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
  static std::map<std::string, Entry> c;
  return c;
}
int Usage() {
  std::fprintf(stderr, "usage: q9probe COMMAND ARGS...\n");
  for (auto& [name, e] : Commands()) std::fprintf(stderr, "  q9probe %s %s\n", name.c_str(), e.usage);
  return 2;
}
}  // namespace

Registrar::Registrar(const char* name, const char* usage, Handler handler) { Commands()[name] = {usage, handler}; }

int Fail(long code, const std::string& text) {
  std::printf("failed %ld %s\n", code, text.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace q9probe

int main(int argc, char** argv) {
  using namespace q9probe;
  if (argc < 2) return Usage();
  auto it = Commands().find(argv[1]);
  if (it == Commands().end()) return Usage();
  Args args(argv + 2, argv + argc);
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
