/*
 * Cuts an outgoing byte stream at frame borders before handing it to the transport. Write
 * repeatedly asks findFast or findHdlc, depending on m_framing, for the next piece and sends what
 * the returned Found describes. The start of an unfinished frame waits in m_cache, with m_nCached
 * bytes in use, for a later Write. Open has to run first, since it sizes the cache; Open, Close
 * and a failed Write drop waiting bytes.
 */
#include "u_framepacketizer.h"

#include <cstring>

#include "m_exception.h"
#include "m_log.h"

namespace {
const char* const kOpen = "UFramePacketizerChannel::Open";
const char* const kClose = "UFramePacketizerChannel::Close";
const char* const kWrite = "UFramePacketizerChannel::Write";
const char* const kFind = "UFramePacketizerChannel::findFrame";

// The result counts from data, not from the search start, and -1 stands for not found. The early
// return covers an empty range and keeps a negative length from turning into a huge size_t.
int FindByte(const unsigned char* data, int from, int end, unsigned char value) {
  if (from >= end) return -1;
  const void* p = std::memchr(data + from, value, static_cast<std::size_t>(end - from));
  return p ? static_cast<int>(static_cast<const unsigned char*>(p) - data) : -1;
}

// The length is in bytes 2 and 3, high byte first: 0x01 0x2C gives 300. The caller must have four
// bytes at hand.
int FastLength(const unsigned char* header) { return (header[2] << 8) | header[3]; }
}  // namespace

UFramePacketizerChannel::UFramePacketizerChannel(IUChannel* transport) : IUChannelImpl(transport) {}

int UFramePacketizerChannel::Open() {
  Q9LOG_DETAIL(kOpen, "enter");
  int result = 0;
  try {
    if (!m_iTransport) Q9_THROW(-1, kOpen, "m_iTransport is NULL\n");
    if (m_cache.size() != m_nCacheCapacity) m_cache.malloc(m_nCacheCapacity);
    // Cleared before the check for an open channel, so a repeated Open also drops a half-collected
    // frame while it leaves the transport alone.
    m_nCached = 0;
    if (m_bOpened) {
      Q9LOG_DETAIL(kOpen, "exit", result);
      return 0;
    }
    if (m_option) Q9LOG_WARN(kOpen, "Packetizer in passthrough mode");
    int r = m_iTransport->Open();
    if (r != 0) Q9_THROW(-1, kOpen, "m_iTransport->Open() failed", SFormat("%d", r));
    // Set after the transport has opened; if that fails, Write keeps refusing with "not opened".
    m_bOpened = true;
  }
  Q9_CATCH_BOUNDARY(kOpen, "UFramePacketizerChannel::Open() - EXCEPTION", result)
  Q9LOG_DETAIL(kOpen, "exit", result);
  return result;
}

int UFramePacketizerChannel::Close() {
  Q9LOG_DETAIL(kClose, "enter");
  int result = 0;
  // Cleared first, so Write already refuses while the transport is closing.
  m_bOpened = false;
  try {
    if (m_iTransport) m_iTransport->Close();
  }
  Q9_CATCH_BOUNDARY(kClose, "UFramePacketizerChannel::Close() - EXCEPTION", result)
  m_nCached = 0;
  Q9LOG_DETAIL(kClose, "exit", result);
  return result;
}

// With whole at 0 the list is an update: a missing FastPPPMode, or a value read as -1, leaves the
// framing as it is.
int UFramePacketizerChannel::setProperties(UPropertyList& list, int whole) {
  if (whole != 0) return setProperties(list);
  if (list.find("FastPPPMode")) {
    int v = q9tunnel::PropertyNumber(list, "FastPPPMode");
    if (v != -1) {
      m_framing = v != 0 ? FRAMING_FAST : FRAMING_HDLC;
      Q9LOG_DETAIL("UFramePacketizerChannel::setProperties",
                   m_framing == FRAMING_FAST ? "fast framing will be used" : "HDLC framing will be used");
    }
  }
  return m_iTransport ? m_iTransport->setProperties(list, 0) : 1;
}

// The list is complete here, so a missing FastPPPMode resets the framing to HDLC.
int UFramePacketizerChannel::setProperties(UPropertyList& list) {
  if (list.find("FastPPPMode") && q9tunnel::PropertyNumber(list, "FastPPPMode") != 0) {
    m_framing = FRAMING_FAST;
    Q9LOG_DETAIL("UFramePacketizerChannel::setProperties", "fast framing will be used");
  } else {
    m_framing = FRAMING_HDLC;
  }
  return m_iTransport ? m_iTransport->setProperties(list) : 0;
}

// Makes no bounds check: the caller must know that n more bytes fit behind m_nCached.
void UFramePacketizerChannel::cacheAppend(const unsigned char* data, int n) {
  std::memcpy(m_cache.bytes() + m_nCached, data, static_cast<std::size_t>(n));
  m_nCached += static_cast<std::uint32_t>(n);
}

void UFramePacketizerChannel::writeOut(const unsigned char* data, int n) {
  // A missing transport counts as a failed write, so it ends in the same exception.
  int r = m_iTransport ? m_iTransport->Write(data, 0, n) : -1;
  if (r < 0) Q9_THROW(-1, kWrite, "m_iTranspot->Write() failed", SFormat("%d", r));
  m_bytesWritten += static_cast<std::uint64_t>(r);
}

// A frame runs from its first byte through the next flag F. For F 01 02 F, start is 0, the flag is
// found at 3, and end and consumed become 4. For F F 01 F, start moves to 1 and end is again 4.
UFramePacketizerChannel::Found UFramePacketizerChannel::findHdlc(const unsigned char* data, int remaining) {
  Found f;
  const int capacity = static_cast<int>(m_nCacheCapacity);
  if (m_nCached == 0) {
    f.start = 0;
    for (;;) {
      int k = FindByte(data, f.start + 1, remaining, kHdlcFlag);
      if (k < 0) break;
      if (k == f.start + 1) {
        // A byte followed at once by a flag belongs to no frame: the flag opens the next one.
        f.start = k;
        continue;
      }
      f.end = k + 1;
      f.consumed = k + 1;
      return f;
    }
    // No closing flag yet. The rest is cached from start on, and with end left at -1 Write sends
    // nothing of it.
    int tail = remaining - f.start;
    if (tail <= capacity) {
      cacheAppend(data + f.start, tail);
    } else {
      // With start and end both -1, Write sends the whole remaining input as it is.
      f.start = -1;  // too long to keep: handed on unchanged
    }
    f.consumed = remaining;
    return f;
  }

  f.inCache = true;
  f.start = 0;
  int flag = FindByte(data, 0, remaining, kHdlcFlag);
  int take = flag < 0 ? remaining : flag + 1;
  // The new bytes do not fit: the cached ones go out and nothing is consumed. Write then empties
  // the cache, so the next round searches the same input afresh and the loop moves on.
  if (static_cast<int>(m_nCached) + take > capacity) {
    Q9LOG_WARN(kFind, "cache buffer is full");
    f.end = static_cast<int>(m_nCached);
    f.consumed = 0;
    return f;
  }
  cacheAppend(data, take);
  f.consumed = take;
  // Two bytes make no frame yet; end stays -1 and Write keeps them cached.
  if (m_nCached == 2) {
    f.start = 1;
    return f;
  }
  f.end = static_cast<int>(m_nCached);
  return f;
}

// A frame is a marker, one more byte, two length bytes and the payload, 4 + length in total. With
// the marker at 2 and length 5, end is 11, so at least 11 bytes must remain.
UFramePacketizerChannel::Found UFramePacketizerChannel::findFast(const unsigned char* data, int remaining) {
  Found f;
  if (m_nCached == 0) {
    int from = 0;
    for (;;) {
      int m = FindByte(data, from, remaining, kFastMarker);
      // Without a marker both start and end stay -1, and Write passes the input on unchanged.
      if (m < 0) {
        f.consumed = remaining;
        return f;
      }
      if (remaining - m >= 4) {
        int length = FastLength(data + m);
        // Such a length cannot belong to a frame, so the marker is taken as an ordinary byte and
        // the search resumes right behind it.
        if (static_cast<std::uint32_t>(length) > kMaxFastPayload) {
          Q9LOG_WARN(kFind, "Invalid packet length", length);
          from = m + 1;
          continue;
        }
        if (m + 4 + length <= remaining) {
          f.start = m;
          f.end = m + 4 + length;
          f.consumed = f.end;
          return f;
        }
      }
      // An unfinished frame: kept until its end is written.
      int tail = remaining - m;
      if (static_cast<std::uint32_t>(tail) >= m_nCacheCapacity)
        Q9_THROW(-1, kFind, "insufficient space in internal buffer", SFormat("%u", m_nCacheCapacity));
      cacheAppend(data + m, tail);
      // The start is still reported, so Write can send the bytes ahead of the marker while the
      // frame waits.
      f.start = m;
      f.consumed = remaining;
      return f;
    }
  }

  f.inCache = true;
  f.start = 0;
  int used = 0;
  // The header may be split over several writes; it is completed bytewise because the length is
  // unknown until four bytes are there.
  while (m_nCached < 4) {
    if (used == remaining) {
      f.consumed = used;
      return f;
    }
    cacheAppend(data + used, 1);
    ++used;
  }
  int length = FastLength(m_cache.bytes());
  if (static_cast<std::uint32_t>(length) > kMaxFastPayload) {
    Q9LOG_WARN(kFind, "Invalid packet length", length);
    // The cached header goes out as plain bytes, and the search continues with the input behind
    // it.
    f.end = static_cast<int>(m_nCached);
    f.consumed = used;
    return f;
  }
  // With length 10 and 6 bytes cached, 8 are wanted; if 5 remain, 5 are moved and end stays -1.
  int want = 4 + length - static_cast<int>(m_nCached);
  int move = want < remaining - used ? want : remaining - used;
  cacheAppend(data + used, move);
  used += move;
  if (static_cast<int>(m_nCached) == 4 + length) f.end = static_cast<int>(m_nCached);
  f.consumed = used;
  return f;
}

int UFramePacketizerChannel::Write(const void* buffer, int offset, int length) {
  if (m_option) return IUChannelImpl::Write(buffer, offset, length);
  int result = 0;
  try {
    if (!m_bOpened || m_cache.size() < m_nCacheCapacity) Q9_THROW(-1, kWrite, "not opened");
    if (length > 0 && !buffer) Q9_THROW(-1, kWrite, "invalid buffer");
    const unsigned char* data = length > 0 ? static_cast<const unsigned char*>(buffer) + offset : nullptr;
    int position = 0;
    int remaining = length;
    while (remaining > 0) {
      const unsigned char* at = data + position;
      Found f = m_framing == FRAMING_FAST ? findFast(at, remaining) : findHdlc(at, remaining);
      if (f.start < 0 && f.end < 0) {
        writeOut(at, f.consumed);
        if (m_nCached) {
          Q9LOG_WARN(kWrite, "internal buffer has data, but no header is found - not a valid condition");
          m_nCached = 0;
        }
      } else if (f.start >= 0) {
        // Bytes ahead of a frame go out on their own; a single one is noise and dropped.
        if (!f.inCache && f.start >= 2) writeOut(at, f.start);
        if (f.end >= 0) {
          if (m_nCached) {
            writeOut(m_cache.bytes() + f.start, f.end - f.start);
            m_nCached = 0;
          } else {
            writeOut(at + f.start, f.end - f.start);
          }
        }
      }
      position += f.consumed;
      remaining -= f.consumed;
    }
    // Cached bytes count as written, so the caller must not send them again.
    result = length;
  }
  Q9_CATCH_BOUNDARY(kWrite, "UFramePacketizerChannel::Write() - EXCEPTION", result)
  if (result < 0) m_nCached = 0;
  return result;
}
