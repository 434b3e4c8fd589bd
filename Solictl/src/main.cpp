// Solictl: starts, queries and stops the client from a console; the exit
// status is the command's result.
#include <cstdio>

#include "ControlProgram.h"
#include "crash_handler.h"
#include "m_io.h"

namespace {

// A fault that nothing handles leaves a dump, then takes its normal course.
LONG ControlExceptionFilter(EXCEPTION_POINTERS* pointers) {
  WriteCrashDump(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

struct FilterScope {
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(ControlExceptionFilter);
  ~FilterScope() { SetUnhandledExceptionFilter(previous); }
};

}  // namespace

int main(int argc, char** argv) {
  FilterScope filter;
  ReplayPendingDeletes();
  std::uint32_t result = 0;
  {
    solictl::CControlProgram program;
    result = program.Run(argc, argv);
  }
  std::fflush(stdout);
  return solictl::ExitStatus(result);
}
