// fuzz-deps: q9_ntlm
// The NTLM challenge reader on arbitrary bytes; an accepted challenge must also
// yield an authenticate message whose fields stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q9ntlm::Challenge c;
  std::string error;
  if (!q9ntlm::ParseChallenge(data, size, &c, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (c.targetName.size() > size || c.targetInfo.size() > size) std::abort();
  static const std::uint8_t ours[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  q9ntlm::Identity id{"user", "DOMAIN", "secret", "HOST"};
  q9ntlm::Bytes a = q9ntlm::AuthenticateMessage(c, id, ours, 0);
  for (std::size_t at = 12; at <= 52; at += 8) {
    std::size_t len = a[at] | (a[at + 1] << 8);
    std::size_t off = a[at + 4] | (a[at + 5] << 8) | (a[at + 6] << 16) | (static_cast<std::size_t>(a[at + 7]) << 24);
    if (off + len > a.size()) std::abort();
  }
  return 0;
}
