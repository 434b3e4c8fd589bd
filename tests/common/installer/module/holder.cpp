// Holds a file the way another program would, for the lock tests:
//   holder open PATH   keeps the file open
//   holder load PATH   loads it as a module (mapped, descriptor closed)
// prints "ready" once it holds the file, then waits to be killed (at most a minute).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "open") == 0) {
    if (::open(argv[2], O_RDONLY) < 0) return 1;
  } else if (std::strcmp(argv[1], "load") == 0) {
    if (!::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL)) return 1;
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  ::alarm(60);
  for (;;) ::pause();
}
