// A process started with less than the caller may do: where the control runs
// at low integrity it starts its helpers so. Here the program runs with the
// kernel's no-new-privileges bit, so no set-user-id program it starts gains
// rights.
#pragma once

#include <string>
#include <vector>

#include "process/process.h"

// Starts args[0] with its arguments under no-new-privileges (through
// setpriv). True when the program started, as CreateProcess answers.
bool CreateLowIntegrityProcess(const std::vector<std::string>& args, const q9proc::StartOptions& options,
                               q9proc::Process* process);
