// The install route decision and its log texts.
#include "zrSmartUpdateEx.h"

// Rules are tried from top to bottom and the first match wins, so their order is the precedence:
// contradictory facts, running service, own update, machine rights, integrity level. The answer
// may hold two bits, which lets the caller fall back from one route to the other. For example, a
// non-admin at medium integrity with per-user installs allowed and nothing registered gets
// LOCAL_USER with EXTERNAL_PROCESS_HI.
InstallScopeMask USmartUpdateEx::ChooseInstallMode(bool a_bVistaOrLater, bool a_bHigh, bool a_bMedium, bool a_bLow,
                                                   bool a_bAdmin, bool a_bMachineRights, bool a_bServiceRunning,
                                                   bool a_bPerUserAllowed, bool a_bOwnUpdate,
                                                   bool a_bRegisteredPerUser, bool a_bRegisteredPerMachine) {
  // Facts that cannot hold together: a route chosen from them would be a guess.
  if (!a_bVistaOrLater) {
    if (a_bHigh || a_bMedium || a_bLow || a_bAdmin) return INVALID;
  } else {
    // Exactly one integrity level must be set; none or two gives INVALID.
    int levels = (a_bLow ? 1 : 0) + (a_bMedium ? 1 : 0) + (a_bHigh ? 1 : 0);
    if (a_bMachineRights || levels != 1) return INVALID;
  }

  const bool registered = a_bRegisteredPerUser || a_bRegisteredPerMachine;
  if (a_bServiceRunning && !a_bRegisteredPerUser) return SERVICE;
  // Its own update may only go through the running service, so without one there is no route at
  // all.
  if (a_bOwnUpdate) return NONE;
  if (a_bMachineRights && !a_bRegisteredPerUser) return LOCAL_MACHINE;
  if (a_bMachineRights) return a_bPerUserAllowed ? LOCAL_USER : NONE;
  if (!a_bVistaOrLater) return a_bPerUserAllowed ? LOCAL_USER : NONE;
  if (a_bHigh) return LOCAL_MACHINE;
  if (a_bAdmin && !a_bRegisteredPerUser) return EXTERNAL_PROCESS_HI;
  // Low integrity never installs in this process. The high integrity process is added only for an
  // unregistered component; a registered one gets the medium route alone.
  if (a_bPerUserAllowed && a_bLow)
    return registered ? EXTERNAL_PROCESS_MI : static_cast<InstallScopeMask>(EXTERNAL_PROCESS_MI | EXTERNAL_PROCESS_HI);
  if (a_bPerUserAllowed && a_bMedium)
    return registered ? LOCAL_USER : static_cast<InstallScopeMask>(LOCAL_USER | EXTERNAL_PROCESS_HI);
  if (!a_bPerUserAllowed) return registered ? NONE : EXTERNAL_PROCESS_HI;
  // Per-user allowed at high integrity was answered above; nothing else is left.
  return NONE;
}

// Names follow the table's order, separated by one blank.
CString ScopeMaskToString(InstallScopeMask a_nMask) {
  static const struct {
    int bit;
    const char* name;
  } kNames[] = {{LOCAL_MACHINE, "LOCAL_MACHINE"}, {LOCAL_USER, "LOCAL_USER"},
                {SERVICE, "SERVICE"},             {EXTERNAL_PROCESS_HI, "EXTERNAL_PROCESS_HI"},
                {EXTERNAL_PROCESS_MI, "EXTERNAL_PROCESS_MI"}, {INVALID, "INVALID"}};
  if (a_nMask == NONE) return CString("NONE");
  CString text;
  for (const auto& n : kNames) {
    if (!(a_nMask & n.bit)) continue;
    if (!text.IsEmpty()) text += ' ';
    text += n.name;
  }
  return text;
}

// Each word brings its own trailing blank except the last, so the caller can append its separator.
// Vista at medium integrity with admin and per-user allowed reads "Vista MI Admin/VI
// allow-per-user".
CString EnvironmentToString(bool a_bVistaOrLater, bool a_bHigh, bool a_bMedium, bool a_bLow, bool a_bAdmin,
                            bool a_bMachineRights, bool a_bServiceRunning, bool a_bPerUserAllowed, bool a_bOwnUpdate,
                            bool a_bRegisteredPerUser, bool a_bRegisteredPerMachine) {
  CString text = a_bVistaOrLater ? "Vista " : "XP ";
  if (a_bHigh) text += "HI ";
  if (a_bMedium) text += "MI ";
  if (a_bLow) text += "LI ";
  if (a_bMachineRights) text += "Admin/XP ";
  if (a_bAdmin) text += "Admin/VI ";
  if (a_bServiceRunning) text += "service ";
  if (a_bOwnUpdate) text += "service-update.cab ";
  if (a_bRegisteredPerUser) text += "registered-per-user ";
  if (a_bRegisteredPerMachine) text += "registered-per-machine ";
  text += a_bPerUserAllowed ? "allow-per-user" : "allow-per-system";
  return text;
}
