// The integrity level of a process and the kind of account it runs under.
//
// Levels map onto this system as: a process whose effective user is root is
// high (0x3000); any other process is medium (0x2000); low (0x1000) when the
// process cannot be examined. An administrator account that runs without its
// rights (a member of the sudo, wheel or admin group, not root) counts as a
// filtered administrator.
#pragma once

#include "win/types.h"

constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
constexpr DWORD SECURITY_MANDATORY_SYSTEM_RID = 0x4000;

// One of the four classes above for a mandatory label's relative identifier.
DWORD ClassifyIntegrityLevel(DWORD rid);
// The class of a process (by its id); low, after a warning, when it cannot be read.
DWORD uGetProcessIntegrityLevel(DWORD processId);
DWORD GetCurrentProcessIntegrityLevel();
// True for a filtered administrator, and when the account cannot be examined.
bool IsLimitedToken();
// True for an account that is neither an administrator nor a filtered one.
bool IsStandardUser();
