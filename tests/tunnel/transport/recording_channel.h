// A transport for channel tests: records every write as one block, answers
// reads from a queue of blocks and counts opens and closes. Its answers can
// be set to fail.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "u_channel.h"

class RecordingChannel : public IUChannelImpl {
 public:
  RecordingChannel() : IUChannelImpl(nullptr) {}
  ChannelType getType() override { return SOCKET_CHANNEL; }
  int Open() override {
    ++opens;
    if (openResult == 0) m_bOpened = true;
    return openResult;
  }
  int Close() override {
    ++closes;
    m_bOpened = false;
    return 0;
  }
  int Write(const void* buffer, int offset, int length) override {
    if (writeResult < 0) return writeResult;
    writes.emplace_back(static_cast<const char*>(buffer) + offset, static_cast<std::size_t>(length));
    m_bytesWritten += static_cast<std::uint64_t>(length);
    return length;
  }
  int Read(void* buffer, int length) override {
    if (reads.empty()) return 0;
    std::string& front = reads.front();
    int n = std::min<int>(length, static_cast<int>(front.size()));
    std::copy_n(front.data(), n, static_cast<char*>(buffer));
    front.erase(0, static_cast<std::size_t>(n));
    if (front.empty()) reads.pop_front();
    m_bytesRead += static_cast<std::uint64_t>(n);
    return n;
  }
  int isAvailable(int) override { return reads.empty() ? 0 : 1; }
  int setProperties(UPropertyList& list) override {
    ++setCalls;
    return 0;
  }

  std::vector<std::string> writes;
  std::deque<std::string> reads;
  int openResult = 0;
  int writeResult = 0;
  int opens = 0;
  int closes = 0;
  int setCalls = 0;
};
