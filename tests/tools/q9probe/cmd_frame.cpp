// q9probe frame hdlc|fast HEX...: writes each HEX block through a frame
// packetizer over a transport that prints every write it gets as hex, one per line.
#include <cstdio>
#include <string>
#include <vector>

#include "probe.h"
#include "u_framepacketizer.h"

namespace {

// Stands in for the real transport below the packetizer: opening and closing only switch the open
// flag, and each Write becomes one line of output.
class PrintingTransport : public IUChannelImpl {
 public:
  PrintingTransport() : IUChannelImpl(nullptr) {}
  ChannelType getType() override { return SOCKET_CHANNEL; }
  int Open() override {
    m_bOpened = true;
    return 0;
  }
  int Close() override {
    m_bOpened = false;
    return 0;
  }
  int Write(const void* buffer, int offset, int length) override {
    const auto* p = static_cast<const unsigned char*>(buffer) + offset;
    for (int i = 0; i < length; ++i) std::printf("%02x", p[i]);
    std::printf("\n");
    // Reports the full length, so the packetizer sees every write as complete.
    return length;
  }
};

int Frame(const q9probe::Args& args) {
  if (args.empty() || (args[0] != "hdlc" && args[0] != "fast")) return q9probe::Fail(87, "usage: frame hdlc|fast HEX...");
  // All blocks are decoded before the channel opens, so a bad one fails the command before any
  // frame is printed. Block i - 1 belongs to argument i.
  std::vector<std::string> blocks(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!q9probe::FromHex(args[i], blocks[i - 1])) return q9probe::Fail(87, "not a hex block: " + args[i]);

  // Declared before the packetizer, which is given its address, and so destroyed after it.
  PrintingTransport transport;
  UFramePacketizerChannel packetizer(&transport);
  UPropertyList list;
  list.setValue("FastPPPMode", args[0] == "fast" ? "1" : "0");
  // The mode is handed over before Open, so the channel is opened with it already set.
  packetizer.setProperties(list);
  if (packetizer.Open() != 0) return q9probe::Fail(packetizer.getLastError(), "open failed");
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& b = blocks[i - 1];
    int n = packetizer.Write(b.data(), 0, static_cast<int>(b.size()));
    // The count compared is that of the block, not of the framed output: for "c021" Write must
    // return 2, however many bytes the transport printed.
    if (n != static_cast<int>(b.size())) return q9probe::Fail(n, "write failed");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("frame", "hdlc|fast HEX...", Frame);
