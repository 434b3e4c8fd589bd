// The frame packetizer: the top of a network-access stack. It cuts the PPP
// byte stream its user writes into whole frames, so that each frame reaches
// the transport in a write of its own (one frame per datagram over UDP). It
// adds and changes no byte; it only finds where frames begin and end, in HDLC
// framing (0x7E flags) or fast framing (0xD3 and a four-byte header). Reading
// is the default pass-through.
#pragma once

#include <cstdint>

#include "m_object.h"
#include "u_channel.h"

class UFramePacketizerChannel : public IUChannelImpl {
 public:
  enum Framing : std::int32_t { FRAMING_HDLC = 1, FRAMING_FAST = 2 };
  static constexpr std::uint32_t kCacheCapacity = 4000;
  static constexpr std::uint32_t kMaxFastPayload = 2000;
  static constexpr unsigned char kHdlcFlag = 0x7E;
  static constexpr unsigned char kFastMarker = 0xD3;

  explicit UFramePacketizerChannel(IUChannel* transport);
  ~UFramePacketizerChannel() override = default;

  ChannelType getType() override { return FRAME_PACKETIZER_CHANNEL; }
  int Open() override;
  int Close() override;
  // Answers length (every byte handed on or kept for the next write), or -1.
  // A non-zero option word makes it the default pass-through.
  int Write(const void* buffer, int offset, int length) override;
  // whole = 0: only a "FastPPPMode" that is present and not -1 changes the framing.
  int setProperties(UPropertyList& list, int whole) override;
  // "FastPPPMode" present and not 0: fast framing; otherwise HDLC.
  int setProperties(UPropertyList& list) override;

  Framing framing() const { return m_framing; }
  std::uint32_t cachedBytes() const { return m_nCached; }

 private:
  // What a finder found in data[0 .. remaining): positions relative to the
  // data, or to the cache when inCache is set; -1 for none.
  struct Found {
    int start = -1;
    int end = -1;
    bool inCache = false;
    int consumed = 0;
  };
  Found findHdlc(const unsigned char* data, int remaining);
  Found findFast(const unsigned char* data, int remaining);
  // Moves n bytes into the cache (the caller has checked the room).
  void cacheAppend(const unsigned char* data, int n);
  void writeOut(const unsigned char* data, int n);

  AutoMemory m_cache;
  std::uint32_t m_nCacheCapacity = kCacheCapacity;
  std::uint32_t m_nCached = 0;
  Framing m_framing = FRAMING_HDLC;
};
