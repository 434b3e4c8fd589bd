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

// A running process and its program file (empty until looked up).
struct ProcessRecord {
  pid_t id = 0;
  std::string path;
};
// The program of a process that cannot be read (another user's, one gone): never matched.
constexpr const char* kUnknownProcessPath = "<unknown>";

// How a matcher compares: bit 1 equality without regard to case, else bit 2
// the suite's wildcard matcher with the matcher's flags.
enum MatchMethod : unsigned { kMatchEqualNoCase = 1, kMatchWildcard = 2 };
// No escape character, case folding.
constexpr int kProcessWildcardFlags = 17;

struct ProcessMatcher {
  std::string pattern;
  unsigned method = kMatchEqualNoCase;
  bool fileNameOnly = false;  // only the last element of the program's path
  int wildcardFlags = kProcessWildcardFlags;
};

// Every process of the system, paths not looked up; throws UException
// "EnumProcesses() failed (error)" when the list cannot be read.
std::vector<ProcessRecord> GetAllProcesses();
// The record's path, else its program file as the system tells it, else "<unknown>".
std::string GetProcessName(const ProcessRecord& record);
// The records that match, in their order; throws std::runtime_error "bad
// match method" for a method without either bit.
std::vector<ProcessRecord> MatchProcesses(const std::vector<ProcessRecord>& processes, const ProcessMatcher& matcher);
// MatchProcesses with the name as pattern, the method, the file-name flag and flags 17.
std::vector<ProcessRecord> FindProcessesByPath(const std::vector<ProcessRecord>& processes, const std::string& name,
                                               unsigned method, bool fileNameOnly);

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
