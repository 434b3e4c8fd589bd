// A secret handed to a program on its standard input rather than in its
// argument vector, which every process of the machine can read.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

// One line of the descriptor (standard input unless given), without its line
// end (a CR before the LF is dropped too). Read a byte at a time, so nothing
// after the line is taken from the stream. The caller wipes the result.
inline std::string ReadSecretLine(int fd = 0) {
  std::string line;
  // Room for a password at once, so no copy of it is left behind by a reallocation.
  line.reserve(1024);
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
