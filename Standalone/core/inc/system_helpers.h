// Questions the client puts to the system: whether the client's own network
// access is up, name resolution of wide host names, and the file-system
// redirection of 32-bit processes on 64-bit systems.
#pragma once

#include <netdb.h>

#include "win/types.h"

// Names of the client's virtual adapter, matched as the beginning of a
// network interface's alias (the description the network-access component
// gives its interface).
constexpr const char* kClientAdapterNames[] = {"Halbrook VPN Adapter", "Tavrel Inc. VPN Adapter"};

// True when an interface whose alias begins with one of the adapter names is
// up and running (carrier present). Throws UException when the interfaces
// cannot be listed.
bool IsVPNConnected();

// getaddrinfo for wide texts: the host (and the port, when given) in UTF-8.
// 0 or a Winsock error code, also set as the thread's last error; -1 when a
// text is empty and cannot be converted.
int getaddrinfoT(const char16_t* host, const char16_t* port, const addrinfo* hints, addrinfo** result);

// The redirection switch of 32-bit processes on 64-bit systems. This system
// has no such redirection: both answer 0 without doing anything, as the
// switch does where the system lacks the functions.
BOOL DisableWow64FsRedirection(void** oldValue);
BOOL RevertWow64FsRedirection(void* oldValue);
