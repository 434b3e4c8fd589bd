// Finding, starting and restarting the client program q9qnclientW: its start
// command is the one registered for the profile file type; the process is
// found by the file name of that command's program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace solictl {

// The class key whose default value is the client's registered start command.
constexpr const char* kStartCommandKey = "Q9VPNCLIENTW.PROFILE\\shell\\open\\command";

// The registered start command, or empty.
std::string GetClientStartCommand();

// The client's file name as the start command gives it: the last path element
// of the command's program.
std::string ClientFileName(const std::string& startCommand);

// True when exactly one process of this user runs the client's program file;
// its id is stored.
bool FindClientProcessId(const std::string& startCommand, pid_t* processId);

// The program and arguments of the start command with the document
// placeholder removed ("%1" with its quotes when quoted), then the given
// arguments, one element each. Empty when there is no command.
std::vector<std::string> ClientArgumentVector(const std::string& startCommand, const std::vector<std::string>& arguments);

// Starts the client with the registered command and the arguments. A password
// goes to the client's standard input through a pipe (the arguments then hold
// "/p -"), never into its argument vector. 0 on success, -1 on failure.
int StartClient(const std::vector<std::string>& arguments, const std::string* password);

}  // namespace solictl
