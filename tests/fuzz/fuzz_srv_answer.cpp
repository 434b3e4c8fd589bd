// fuzz-deps: q9_nla
// DNS replies from the network meet the domain-controller probe's SRV
// counter: it never reads outside the reply and never counts more records
// than the reply announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DnsSrv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  // A copy of exactly the reply's length, so any read past it is seen.
  std::vector<unsigned char> reply(data, data + size);
  int n = CountSrvAnswers(reply.data(), reply.size());
  if (n < -1) std::abort();
  if (n > 0 && (size < 12 || n > ((reply[6] << 8) | reply[7]))) std::abort();
  return 0;
}
