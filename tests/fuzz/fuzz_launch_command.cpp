// fuzz-deps: q9_launcher
// Launch commands come from the gateway (the logoff application's parameters)
// and from profiles: the launcher's normalisation and the argument split never
// crash, and what they give keeps its promises (a quoted command keeps no
// quote and no text after its closing quote; a split never grows the text).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ExecuteApplication.h"
#include "m_log.h"
#include "win/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: whether the command names an existing file; then command NUL parameters.
  bool exists = data[0] & 1;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nul = rest.find('\0');
  std::string command = rest.substr(0, nul);
  std::string parameters = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  CStringW wc(Utf8ToWide(command.c_str()).c_str());
  CStringW wp(Utf8ToWide(parameters.c_str()).c_str());
  q9::NormalizedLaunch n = q9::NormalizeLaunchCommand(wc, wp, [exists](const CStringW&) { return exists; });
  if (n.quoted && n.command.Find(u'"') >= 0) __builtin_trap();
  if (n.webAddress && n.quoted) __builtin_trap();
  std::string p = WideToUtf8(n.parameters.GetString());
  std::size_t total = 0;
  for (const std::string& a : SplitCommandLine(p.c_str())) total += a.size();
  if (total > p.size()) __builtin_trap();
  return 0;
}
