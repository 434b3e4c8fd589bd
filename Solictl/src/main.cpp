// Solictl: starts, queries and stops the client from a console; the exit
// status is the command's result.
#include <cstdio>

#include "ControlProgram.h"
#include "m_io.h"

int main(int argc, char** argv) {
  ReplayPendingDeletes();
  std::uint32_t result = 0;
  {
    solictl::CControlProgram program;
    result = program.Run(argc, argv);
  }
  std::fflush(stdout);
  return solictl::ExitStatus(result);
}
