// The relay service's control interface FltService: the listener the service
// program runs, the caller check, the client contexts with their rundown and
// the 20 operations, and the driver's start for a client.
#pragma once

#include <functional>
#include <memory>

#include "FltDriver.h"
#include "FltServiceContext.h"
#include "rpc/rpc.h"
#include "win/types.h"

// Makes sure the driver's service exists (recreated from its image path when
// it was deleted) and runs, opens the device into the context, and restarts
// the DNS client service once per process. 0, or the error of opening the
// device (the context's device is then INVALID_HANDLE_VALUE).
DWORD StartDriver(FltServiceContext* context);

// The endpoint registered and listening; 0 or the RPC status (nothing listens then).
long InitListener();
// Blocks until ShutdownListener; then restores the DNS client backups and stops the relay.
long RunRpcListener();
// Ends the listening (every client's context runs down); 1715 when not listening.
long ShutdownListener();

// Admits a caller: root, or a member of the control group (the machine value
// "RelayControlGroup" under "SOFTWARE\Halbrook\RemoteAccess", q9vpn when
// unset); anyone else gets 5 (access denied).
long FltServiceSecurityCallback(const q9rpc::PeerCredentials& peer);

// The interface as the service registers it.
q9rpc::Interface FltServiceInterface();

// The open contexts one user may hold at once; the next open gets 8.
constexpr int kMaxContextsPerCaller = 16;

// The operations; each returns its Win32 result.
long FltServiceOpen(const q9rpc::PeerCredentials& peer, std::shared_ptr<FltServiceContext>* out);
long FltServiceAddMappingRule(FltServiceContext* context, const FLT_MAPPING_RULE& rule);
long FltServiceRemoveMappingRule(FltServiceContext* context, const FLT_MAPPING_RULE& rule);
long FltServiceAddStaticEntry(const char* name, FltServiceContext* context, const char16_t* host,
                              const char16_t* address);
long FltServiceRemoveStaticEntry(const char* name, FltServiceContext* context, const char16_t* host,
                                 const char16_t* address);
long FltServiceSetVPNDNSAccessPattern(const char* name, FltServiceContext* context, const char16_t* servers,
                                      const char16_t* patterns);
long FltServiceRemoveVPNDNSAccessPattern(FltServiceContext* context);
long FltServiceSetVPNDNSSuffix(const char* name, FltServiceContext* context, const char16_t* suffix,
                               std::uint8_t addFromAdapters);
long FltServiceRemoveVPNDNSSuffix(FltServiceContext* context);
long FltServiceClose(FltServiceContext* context);
long FltServiceSetOption(FltServiceContext* context, std::uint16_t code, std::uint32_t length,
                         const std::uint8_t* data);
long FltServiceSetExcludedDomainNames(const char* name, FltServiceContext* context, const char16_t* names);
long FltServiceRemoveExcludedDomainNames(FltServiceContext* context);
long FltServiceEnableDynamicMapping(FltServiceContext* context, const FLT_MAPPING_RULE& rule);
long FltServiceDisableDynamicMapping(FltServiceContext* context);
// The runtime's call for a context whose client went away without closing it.
void PCONTEXT_HANDLE_TYPE_rundown(FltServiceContext* context);

namespace q9fltsrv {
// The waits of the DNS client's restart: the sleep and the millisecond clock
// (Sleep and GetTickCount64 unless set; null sets them back).
void SetStartDriverClock(std::function<void(DWORD)> sleep, std::function<ULONGLONG()> ticks);
// Lets the next StartDriver restart the DNS client service again.
void ResetDnsClientRestart();
}  // namespace q9fltsrv
