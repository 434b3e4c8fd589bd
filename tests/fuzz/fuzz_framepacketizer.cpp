// fuzz-deps: q9_tunnel
// The frame packetizer: the first byte picks the framing, the next ones the
// sizes of the writes; the rest is the stream. Every write must be taken whole,
// and the transport never gets more bytes than were written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "test_channel.h"
#include "u_framepacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  TestChannel transport;
  UFramePacketizerChannel packetizer(&transport);
  UPropertyList list;
  list.setValue("FastPPPMode", (data[0] & 1) ? "1" : "0");
  packetizer.setProperties(list);
  packetizer.Open();
  std::size_t cut[3] = {static_cast<std::size_t>(data[1]) * 17 + 1, static_cast<std::size_t>(data[2]) * 5 + 1,
                        static_cast<std::size_t>(data[3]) + 1};
  const std::uint8_t* p = data + 4;
  std::size_t left = size - 4, written = 0;
  for (int i = 0; left > 0; ++i) {
    std::size_t n = cut[i % 3] < left ? cut[i % 3] : left;
    if (packetizer.Write(p, 0, static_cast<int>(n)) != static_cast<int>(n)) std::abort();
    p += n;
    left -= n;
    written += n;
  }
  std::size_t total = 0;
  for (const std::string& w : transport.writes) {
    if (w.empty()) std::abort();  // the packetizer never hands on an empty piece
    total += w.size();
  }
  if (total + packetizer.cachedBytes() > written) std::abort();
  packetizer.Close();
  return 0;
}
