// The process helpers of the browser-launched host: counting its own running
// instances, handing the launch text to a second instance on its standard
// input, and reading it back there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "m_strings.h"

namespace q9 {
namespace system {

// The image path of a process that cannot be read.
inline constexpr const char16_t* kUnknownImage = u"<unknown>";

struct ProcessEntry {
  std::uint32_t pid = 0;
  CStringW path;  // empty until known
};

// How a matcher compares: the path as a path, or as a wildcard pattern.
enum MatchMethod { kMatchPath = 1, kMatchWildcard = 2 };

struct ProcessMatcher {
  CStringW pattern;
  int method = kMatchPath;
  bool fileNameOnly = false;
  int wildcardFlags = 0;
};

// Every process of the system (every numeric entry of /proc), in the order
// listed. Throws UException "EnumProcesses() failed (error)".
std::vector<ProcessEntry> getAllProcesses();
// The process's program file (" (deleted)" cut off), or "<unknown>" when it
// cannot be read (another user's process, a kernel thread, a process gone).
// Throws UException "QueryFullProcessImageName() failed (PID, error)" for
// other failures.
CStringW getProcessNameByID(std::uint32_t pid);
// Method 1 compares paths with "\" read as "/" and letters folded; method 2
// is the wildcard matcher. An unknown image never matches. Throws
// std::runtime_error "bad match method" for another method.
bool matchProcess(const ProcessMatcher& matcher, const ProcessEntry& entry);
// How many running processes have that program file (the caller among them).
int countInstances(const CStringW& programPath);

// Starts the program without arguments, its standard input a pipe that
// already holds the text in UTF-8 and whose write end is closed; does not wait.
// Throws UException ("CreatePipe() failed", "WriteFile() failed",
// "WriteFile() send less bytes (written, size to send, error)", "CreateProcess() failed").
void startProcessWithParamsToSTDIN(const CStringW& programPath, const CStringW& text);

// The first word of the descriptor's input (white space around it skipped),
// read as UTF-8, cleaned by CleanArgumentText. At most what a launch text can
// be is read: a longer word is cut where it can only still be too long.
CStringW ReadParametersFromStdin(int fd = 0);

}  // namespace system

// Trimmed of blanks, one leading and one trailing double quote removed, trimmed again.
CStringW CleanArgumentText(const CStringW& text);

}  // namespace q9
