// fuzz-deps: q9_proxydiscovery psl
// Any resolver domain (it comes with the network's lease): the names the
// detection walk asks are "wpad." before the domain and each domain above it
// in turn, one label less each time, each a host name the resolver can ask,
// and never right below a public suffix.
#include <libpsl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "u_systemproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  const std::string domain(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = q9proxy::WpadNames(domain);
  static const psl_ctx_t* const suffixes = psl_latest(nullptr);
  std::string lower;
  for (char c : domain) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  std::string previous;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.rfind("wpad.", 0) != 0 || name.size() > 253) std::abort();
    const std::string below = name.substr(5);
    // One label less than the name before; the first is the whole domain, or
    // the longest part of it whose name is not over 253 bytes.
    if (i > 0 && previous.substr(previous.find('.') + 1) != below) std::abort();
    if (i == 0 && below != lower) {
      const std::string dotted = "." + below;
      if (lower.size() <= dotted.size() || lower.compare(lower.size() - dotted.size(), dotted.size(), dotted) != 0)
        std::abort();
      const std::string longer = lower.substr(lower.rfind('.', lower.size() - dotted.size() - 1) + 1);
      if (longer.size() + 5 <= 253) std::abort();
    }
    if (suffixes && psl_is_public_suffix(suffixes, below.c_str())) std::abort();
    // Labels of 1 to 63 bytes, none empty.
    std::size_t start = 0;
    for (std::size_t dot; start <= name.size(); start = dot + 1) {
      dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      if (dot == start || dot - start > 63) std::abort();
    }
    previous = below;
  }
  return 0;
}
