// What the relay service keeps for one client of its control interface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "win/types.h"

class UDNSRegistry;

struct FltServiceContext {
  FltServiceContext();
  ~FltServiceContext();
  FltServiceContext(const FltServiceContext&) = delete;
  FltServiceContext& operator=(const FltServiceContext&) = delete;

  // The packet-filter device, opened by StartDriver; INVALID_HANDLE_VALUE when it could not be.
  HANDLE device = INVALID_HANDLE_VALUE;
  // The answer options copied into the static entries added from now on.
  std::uint8_t answerLimit = 50;
  std::uint16_t answerTtl = 600;
  std::uint16_t rotation = 1;
  // The search-list patch of this client; destroying it restores what it still holds.
  std::unique_ptr<UDNSRegistry> dns;
  // The caller's user, whose open contexts are counted.
  uid_t owner = static_cast<uid_t>(-1);
  bool counted = false;
  // Set once closed: a late rundown finds nothing left to do.
  bool closed = false;
};
