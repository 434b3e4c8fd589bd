// q9msirun: runs one custom action of an installer library, the way the
// installer of the original system does, for a Debian package's maintainer
// scripts and for people.
//
//   q9msirun [--no-session] LIBRARY ACTION [NAME=VALUE]...
//
// Opens a session with the properties, loads the library, calls its export
// ACTION with the session's handle, prints "result N" and then "property
// NAME=VALUE" for every property the action set (an empty value: removed).
// The library stays loaded until the program ends, when its objects (its
// logger, its updater) end as at an unload. --no-session calls the action with a handle that is no
// session (0). Exit code: 0 for the result 0, 1 for 1603, 3 for any other
// result, 2 when the library or its export cannot be loaded or the command is
// wrong.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msi/session.h"

namespace {

using CustomAction = UINT (*)(MSIHANDLE);

int Usage() {
  std::fprintf(stderr, "usage: q9msirun [--no-session] LIBRARY ACTION [NAME=VALUE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool noSession = false;
  if (i < argc && std::strcmp(argv[i], "--no-session") == 0) {
    noSession = true;
    ++i;
  }
  if (argc - i < 2) return Usage();
  const char* library = argv[i++];
  const char* action = argv[i++];
  q9msi::PropertyList properties;
  for (; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      std::fprintf(stderr, "q9msirun: not a property NAME=VALUE: %s\n", argv[i]);
      return Usage();
    }
    properties.emplace_back(std::string(argv[i], static_cast<std::size_t>(eq - argv[i])), std::string(eq + 1));
  }

  void* module = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "q9msirun: cannot load %s: %s\n", library, ::dlerror());
    return 2;
  }
  auto entry = reinterpret_cast<CustomAction>(::dlsym(module, action));
  if (!entry) {
    std::fprintf(stderr, "q9msirun: %s has no custom action %s\n", library, action);
    return 2;
  }
  UINT result = 0;
  q9msi::PropertyList changes;
  {
    q9msi::Session session(properties);
    result = entry(noSession ? 0 : session.handle());
    changes = session.Changes();
  }
  std::printf("result %u\n", result);
  for (const auto& [name, value] : changes) std::printf("property %s=%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
  return result == 0 ? 0 : result == ERROR_INSTALL_FAILURE ? 1 : 3;
}
