// The console tools behind the routing table and IP configuration pages: a
// tool is started from an argument vector (never through a shell) with its
// standard output and error on one pipe, read in blocks until it closes the
// pipe or its deadline passes (the tool is then stopped and what was read
// kept), and decoded as one stream.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "m_strings.h"

// The code page of the tools' output: the ANSI code page, or the OEM one where
// the ANSI one is 1251.
unsigned ConsoleOutputCodePage(unsigned ansiCodePage, unsigned oemCodePage);

// Decodes text that arrives in blocks from one code page to wide text; a
// multi-byte character split between two blocks is kept until it is whole.
class CStreamDecoder {
 public:
  explicit CStreamDecoder(unsigned codePage) : m_codePage(codePage) {}
  // Appends the block's complete characters to 'out'.
  void Feed(const char* data, std::size_t size, CStringW& out);
  // Appends what is left (an incomplete character as U+FFFD).
  void Finish(CStringW& out);

 private:
  unsigned m_codePage;
  std::string m_pending;
};

class CDetailsHelper {
 public:
  // How long a tool may run before it is stopped.
  static constexpr std::chrono::milliseconds kDefaultDeadline{10000};
  // The block size of the reads.
  static constexpr std::size_t kBlockSize = 16384;

  // The tool's output as wide text. True when the tool was started and its
  // output read (also when it was stopped at the deadline); false with the
  // error logged when the arguments are empty or it could not be started.
  static bool GetProcessOutputAsString(const std::vector<std::string>& args, CStringW& output,
                                       std::chrono::milliseconds deadline = kDefaultDeadline);
};

// The routing table page's text: the IPv4 routes, a blank line, the IPv6
// routes; true when the first tool ran.
bool BuildRoutingTableText(CString& text);
// The IP configuration page's text: the addresses of every interface.
bool BuildIPConfigText(CString& text);

// The tools of the two text pages.
std::vector<std::string> RoutingTableCommand();   // ip route show
std::vector<std::string> RoutingTableCommand6();  // ip -6 route show
std::vector<std::string> IPConfigCommand();       // ip addr show
