// The options of a network's IPv4 lease as NetworkManager hands them over
// (a{sv}: the option's name, its text in a string variant): what the
// service on the bus says is read as outside input.
#pragma once

#include <string>

#include "win/types.h"

struct sd_bus_message;

namespace q9netlist {
// The text of the first option of that name in the options, read from where
// the message stands: S_OK; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when there is
// none; the failure when the options are not a{sv} or that option is not a
// string.
HRESULT ReadDhcpOption(sd_bus_message* options, const char* name, std::string* value);
}  // namespace q9netlist
