// q9probe remove-control: removes a control's copy for the user or the machine.
#include <cstdio>
#include <string>

#include "RemoveControl.h"
#include "probe.h"

namespace {

int RemoveControlCommand(const q9probe::Args& args) {
  // args holds only the words after the command name, so args[0] is the CLSID and args[1], if
  // given, is the option.
  if (args.empty() || args.size() > 2) return q9probe::Fail(87, "usage: remove-control CLSID [--user|--machine]");
  HKEY root = HKEY_CURRENT_USER;
  if (args.size() == 2) {
    if (args[1] == "--machine")
      root = HKEY_LOCAL_MACHINE;
    else if (args[1] != "--user")
      return q9probe::Fail(87, "unknown option " + args[1]);
  }
  CControlRemover remover;
  int status = remover.RemoveControl(root, args[0].c_str());
  std::printf("%d\n", status);
  // The exit code stays 0 whatever the status, so a caller must read the printed number.
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("remove-control", "CLSID [--user|--machine]", RemoveControlCommand);
