// The compression layer of a network-access stack. No compression algorithm is
// part of this library: every byte passes through unchanged in both
// directions, whatever the tunnel request negotiated.
#pragma once

#include "u_channel.h"

class UCompressionChannel : public IUChannelImpl {
 public:
  explicit UCompressionChannel(IUChannel* transport);
  ~UCompressionChannel() override = default;

  ChannelType getType() override { return COMPRESSION_CHANNEL; }
  // Opens the transport once; a second Open answers 0 without touching it.
  int Open() override;
  // Closes the transport and makes the constructor's transport the transport again.
  int Close() override;

 private:
  IUChannel* m_pConstructorTransport;
};
