// What the relay service keeps for one client of its control interface.
#pragma once

#include "win/types.h"

struct FltServiceContext {
  // The packet-filter device, opened by StartDriver; INVALID_HANDLE_VALUE when it could not be.
  HANDLE device = INVALID_HANDLE_VALUE;
};
