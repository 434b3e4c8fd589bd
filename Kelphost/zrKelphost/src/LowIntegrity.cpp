// Starting a process without the right to gain privileges.
#include "LowIntegrity.h"

#include "m_log.h"

// Puts setpriv in front of the given command, so that the program and its children cannot gain
// privileges through setuid or file capabilities, and returns true only when Start gives 0.
bool CreateLowIntegrityProcess(const std::vector<std::string>& args, const q9proc::StartOptions& options,
                               q9proc::Process* process) {
  if (args.empty() || !process) return false;
  std::vector<std::string> command{"setpriv", "--no-new-privs", "--"};
  command.insert(command.end(), args.begin(), args.end());
  q9proc::StartOptions o = options;
  // setpriv is given by bare name, so the search path must be on whatever the caller's options
  // say.
  o.searchPath = true;
  int rc = process->Start(command, o);
  if (rc != 0) Q9LOG_ERROR("CreateLowIntegrityProcess", "CreateProcessAsUser failed", static_cast<long>(rc));
  return rc == 0;
}
