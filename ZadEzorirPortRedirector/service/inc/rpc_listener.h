// The relay service's control interface: the driver's start for a client.
#pragma once

#include <functional>

#include "FltServiceContext.h"
#include "win/types.h"

// Makes sure the driver's service exists (recreated from its image path when
// it was deleted) and runs, opens the device into the context, and restarts
// the DNS client service once per process. 0, or the error of opening the
// device (the context's device is then INVALID_HANDLE_VALUE).
DWORD StartDriver(FltServiceContext* context);

namespace q9fltsrv {
// The waits of the DNS client's restart: the sleep and the millisecond clock
// (Sleep and GetTickCount64 unless set; null sets them back).
void SetStartDriverClock(std::function<void(DWORD)> sleep, std::function<ULONGLONG()> ticks);
// Lets the next StartDriver restart the DNS client service again.
void ResetDnsClientRestart();
}  // namespace q9fltsrv
