// fuzz-deps: q9_platform_resolver
// Any resolver file: read, then its search line and its name servers
// rewritten; what is read back is what was written, and the other lines stay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "resolver/resolv_conf.h"

namespace {
// The lines that are neither search nor nameserver lines.
std::string Others(const std::string& text) {
  std::string out, line;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      bool setting = (line.rfind("search", 0) == 0 || line.rfind("nameserver", 0) == 0) &&
                     line.size() > (line[0] == 's' ? 6u : 10u) &&
                     (line[line[0] == 's' ? 6 : 10] == ' ' || line[line[0] == 's' ? 6 : 10] == '\t');
      if (!setting && !(i == text.size() && line.empty())) out += line + "\n";
      line.clear();
    } else {
      line += text[i];
    }
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  q9resolver::ResolverConf conf = q9resolver::ReadResolverConf(text);
  for (const auto& s : conf.search)
    if (s.empty() || s.find_first_of(" \t\n") != std::string::npos) std::abort();
  const std::vector<std::string> search{"tun.example", "corp.example"};
  std::string patched = q9resolver::WithSearch(text, search);
  q9resolver::ResolverConf back = q9resolver::ReadResolverConf(patched);
  if (back.search != search || !back.hasSearch) std::abort();
  if (back.nameServers != conf.nameServers) std::abort();
  const std::vector<std::string> servers{"10.0.0.1", "fd00::53"};
  std::string withServers = q9resolver::WithNameServers(patched, servers);
  q9resolver::ResolverConf again = q9resolver::ReadResolverConf(withServers);
  if (again.nameServers != servers || again.search != search) std::abort();
  if (Others(withServers) != Others(text)) std::abort();
  // Taken out again, the file holds no search line.
  if (q9resolver::ReadResolverConf(q9resolver::WithSearch(withServers, {})).hasSearch) std::abort();
  return 0;
}
