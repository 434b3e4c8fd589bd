// A channel for tests.
//
// Alone it is the far end of a channel stack: it keeps every write as one
// block, answers reads from a queue of blocks and counts opens, closes and
// property calls. Its answers can be set to fail, and so can what a read and
// a wait find once the queue is empty (by default: nothing yet, 0).
//
// Over a transport it is a layer that passes everything on and counts (and
// keeps) the writes and reads that reach the transport.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "u_channel.h"

class TestChannel : public IUChannelImpl {
 public:
  explicit TestChannel(IUChannel* transport = nullptr) : IUChannelImpl(transport) {}
  ChannelType getType() override { return m_iTransport ? m_iTransport->getType() : SOCKET_CHANNEL; }
  int Open() override {
    ++opens;
    if (m_iTransport) return m_iTransport->Open();
    if (openResult == 0) m_bOpened = true;
    return openResult;
  }
  int Close() override {
    ++closes;
    if (m_iTransport) return m_iTransport->Close();
    m_bOpened = false;
    return 0;
  }
  bool isOpened() override { return m_iTransport ? m_iTransport->isOpened() : m_bOpened.load(); }
  int Write(const void* buffer, int offset, int length) override {
    ++writeCalls;
    if (m_iTransport) {
      int n = m_iTransport->Write(buffer, offset, length);
      if (n > 0) writes.emplace_back(static_cast<const char*>(buffer) + offset, static_cast<std::size_t>(n));
      return n;
    }
    if (writeResult < 0) return writeResult;
    writes.emplace_back(static_cast<const char*>(buffer) + offset, static_cast<std::size_t>(length));
    m_bytesWritten += static_cast<std::uint64_t>(length);
    return length;
  }
  int Read(void* buffer, int length) override {
    ++readCalls;
    if (m_iTransport) return m_iTransport->Read(buffer, length);
    if (reads.empty()) return readWhenEmpty;
    std::string& front = reads.front();
    int n = std::min<int>(length, static_cast<int>(front.size()));
    std::copy_n(front.data(), n, static_cast<char*>(buffer));
    front.erase(0, static_cast<std::size_t>(n));
    if (front.empty()) reads.pop_front();
    m_bytesRead += static_cast<std::uint64_t>(n);
    return n;
  }
  int isAvailable(int milliseconds) override {
    if (m_iTransport) return m_iTransport->isAvailable(milliseconds);
    return reads.empty() ? availableWhenEmpty : 1;
  }
  using IUChannelImpl::setProperties;
  int setProperties(UPropertyList& list) override {
    ++setCalls;
    return m_iTransport ? m_iTransport->setProperties(list) : 0;
  }

  std::vector<std::string> writes;
  std::deque<std::string> reads;
  int openResult = 0;
  int writeResult = 0;
  int readWhenEmpty = 0;       // -2: the peer has closed
  int availableWhenEmpty = 0;  // 1: never wait, the next read tells
  int opens = 0;
  int closes = 0;
  int setCalls = 0;
  int writeCalls = 0;
  int readCalls = 0;
};
