// Name resolution through the tunnel server: one request record per query,
// one TCP connection per record carrying "cmd=resolve&host=NAME\r\n" (or
// "cmd=resolveIPv6&host=") and one reply of fewer than 2000 bytes
// ("result=0&ip=ADDRESS"). The connection, the send and the reply are driven
// by the worker's epoll set under one deadline, so a slow or silent tunnel
// server never holds other queries up.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "DNSRelayInfo.h"
#include "m_strings.h"
#include "win/types.h"

// The records of the pool, and the largest reply read.
constexpr std::size_t kTunnelRequestPool = 20;
constexpr int kTunnelReplySize = 2000;

// Whether a name may go into a resolve command: letters, digits, '-', '_' and
// '.' only (a '&', '=' or line end would change the command).
bool IsTunnelServerName(const char16_t* name);

class CDNSReqest {
 public:
  CDNSReqest();
  ~CDNSReqest();
  CDNSReqest(const CDNSReqest&) = delete;
  CDNSReqest& operator=(const CDNSReqest&) = delete;

  enum Progress { kWaiting, kDone, kFailed };

  // Opens the connection (without waiting) and registers it in the set; the
  // command goes out once connected. False (logged) when nothing could start.
  bool TunnelServerResolveHost(const sockaddr* server, int serverLength, const char16_t* name, std::uint16_t type,
                               RelayEventSet* events);
  // Drives the exchange on what the set reported: kDone with the address
  // (empty when not resolved or refused), kFailed, or kWaiting.
  Progress OnEvent(std::uint32_t ready, CStringW* address);
  // Keeps the query for the answer or the forwarding later on: the stable id
  // of the relay entry that received it, its bytes and the client.
  void StoreRequest(std::uint64_t relayId, const std::uint8_t* data, int length, const sockaddr* client,
                    int clientLength);
  // Abandons the exchange: the socket closes and leaves the set.
  void Cancel();
  // Parses a reply of received bytes; false for result other than 0 or a reply too big.
  static bool ExtractResult(const char* reply, int received, CStringW* address);

  bool Busy() const { return socket_ >= 0; }
  std::uint64_t Event() const { return event_; }
  ULONGLONG Deadline() const { return deadline_; }
  void SetDeadline(ULONGLONG deadline) { deadline_ = deadline; }

  const std::uint8_t* RequestData() const { return request_.get(); }
  int RequestLength() const { return requestLength_; }
  const sockaddr* ClientAddress() const { return reinterpret_cast<const sockaddr*>(&client_); }
  int ClientAddressLength() const { return clientLength_; }
  std::uint64_t RelayId() const { return relayId_; }

 private:
  bool SendCommand();
  void CloseSocket();

  std::unique_ptr<std::uint8_t[]> request_;
  int requestLength_ = 0;
  sockaddr_storage client_{};
  int clientLength_ = 0;
  std::uint64_t relayId_ = 0;
  char reply_[kTunnelReplySize + 1] = {};
  char command_[kTunnelReplySize] = {};
  int commandLength_ = 0;
  int commandSent_ = 0;
  bool connected_ = false;
  int socket_ = -1;
  std::uint64_t event_ = 0;
  RelayEventSet* events_ = nullptr;
  ULONGLONG deadline_ = 0;
};
