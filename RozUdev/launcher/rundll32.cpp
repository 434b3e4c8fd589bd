// The launcher of the logon-UI process: "rundll32 LIBRARY,ENTRY" loads the
// library and calls its entry point (window, library handle, command line,
// show state), exiting with its result. Started "suspended": when descriptor
// 3 is a pipe, it first waits for one byte there, which its starter writes
// once the process's inputs are in place; a pipe closed without that byte
// ends it at once.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

using Entry = unsigned (*)(void* window, void* instance, const char* commandLine, int show);

bool AwaitResume() {
  struct stat st {};
  if (::fstat(3, &st) != 0 || !S_ISFIFO(st.st_mode)) return true;
  // Started by a watcher: the process ends with the thread that watches it,
  // so no logon window outlives a caller that went away.
  const pid_t starter = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != starter) return false;
  char go = 0;
  ssize_t n;
  while ((n = ::read(3, &go, 1)) < 0 && errno == EINTR) {
  }
  ::close(3);
  return n == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!AwaitResume()) return 1;
  if (argc < 2) {
    std::fprintf(stderr, "usage: rundll32 LIBRARY,ENTRY [ARGUMENTS]\n");
    return 2;
  }
  std::string command = argv[1];
  std::size_t comma = command.rfind(',');
  if (comma == std::string::npos || comma == 0 || comma + 1 == command.size()) {
    std::fprintf(stderr, "rundll32: no entry point in \"%s\"\n", command.c_str());
    return 2;
  }
  std::string library = command.substr(0, comma), entry = command.substr(comma + 1);
  void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "rundll32: %s\n", ::dlerror());
    return 3;
  }
  auto call = reinterpret_cast<Entry>(::dlsym(module, entry.c_str()));
  if (!call) {
    std::fprintf(stderr, "rundll32: %s\n", ::dlerror());
    return 4;
  }
  std::string rest;
  for (int i = 2; i < argc; ++i) rest += (i > 2 ? " " : "") + std::string(argv[i]);
  unsigned result = call(nullptr, module, rest.c_str(), 1);
  // The library's objects may still hold the toolkit: the process ends here.
  std::fflush(nullptr);
  ::_exit(static_cast<int>(result & 0xFF));
}
