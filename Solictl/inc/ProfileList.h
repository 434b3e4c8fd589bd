// The gateway servers that a client profile lists, printed for -profile and
// checked for -start /c.
#pragma once

#include <cstdint>
#include <string>

namespace solictl {

// True when the profile was read (and, unless checkOnly, printed); may set
// *resultWord to 256 or 768.
bool PrintProfileServers(const std::string& path, bool checkOnly, std::uint32_t* resultWord);

// The user's own profile ("Halbrook/VPN/client.q9c" in the application-data
// folder) and the setup profile beside the program of a start command.
std::string DefaultProfilePath();
std::string SetupProfilePath(const std::string& startCommand);

}  // namespace solictl
