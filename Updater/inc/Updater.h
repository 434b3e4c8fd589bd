// The access host's launch-time update: each component a launch names is
// brought up to date under the update manager's window (hidden for the first
// two seconds), and the host program of an updated package is started in the
// running one's place.
#pragma once

#include "m_strings.h"
#include "win/types.h"

// The host's window icon and how long its update window stays hidden.
constexpr WORD IDI_HOST_UPDATE = 1413;
constexpr UINT kHostUpdateShowDelayMs = 2000;

// True when the component needed an update and it ran without an error; false
// when it was skipped (not installed, and not the component installer), not
// needed or cancelled. Throws UException "Failed to install component:" with
// the installation's error code when the update failed.
bool PerformUpdate(const CString& id, const CString& packageAddress, const CString& version);

// Starts the program that the class's package carries, from the folder of
// the class's installed module, without arguments and with the relaunch text
// as its whole standard input (a command line would show the session to every
// local user). Running after 2000 ms, or ended with 0 by then, is success;
// otherwise throws UException: "Failed to find installation path for", or
// "Failed to run updated binary" with the program's exit code (the system
// error code when it could not be started).
void StartNewInstance(const CString& clsid, const CString& relaunchText);

// Whether the text names the component installer's control ("{X}" or
// "CLSID:X" of either of its two class identifiers, letter case aside).
bool IsInstallerControlId(const CString& id);
