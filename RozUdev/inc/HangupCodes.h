// The names of the hang-up codes a session is closed with, as the library
// and the client log them beside the number.
#pragma once

#include "win/types.h"

// The name of a hang-up code in the log ("UNKNOWN ERROR CODE" for one without).
inline const char* GetHangupErrorName(ULONG code) {
  switch (code) {
    case 0x1: return "ErrUserInitiated";
    case 0x2: return "ErrMDMInitiated";
    case 0x3: return "ErrTimeout";
    case 0x4: return "ErrNetwork";
    case 0x5: return "ErrCertificate";
    case 0x6: return "ErrOutOfCompliance";
    case 0x7: return "ErrConfiguration";
    case 0x8: return "ErrLocAwareness";
    case 0x9: return "ErrInstallation";
    case 0xA: return "ErrSystem";
    case 0x1001: return "ErrSystemSleep";
    case 0x4001: return "ErrDNSResolutionChanged";
    case 0x4002: return "ErrNoInternetConnectivity";
    case 0x4003: return "ErrCaptivePortalDetected";
    case 0x4004: return "ErrHTTPConnectionError";
    case 0x4005: return "ErrHTTPBadResponse";
    case 0x4006: return "ErrHTTPResponseHuge";
    case 0x6001: return "ErrInvalidSession";
    case 0x6002: return "ErrExpiredSession";
    case 0x6003: return "ErrFileCheck";
    case 0x6004: return "ErrProcessCheck";
    case 0x6005: return "ErrOesisCheck";
    case 0x6006: return "ErrMachineCertCheck";
    case 0x6007: return "ErrMachineInfoCheck";
    case 0x6008: return "ErrRegistryCheck";
    case 0x7001: return "ErrVPNConfigError";
    case 0xA001: return "ErrSystemLibraryError";
    default: return "UNKNOWN ERROR CODE";
  }
}
