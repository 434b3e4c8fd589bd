// The record of every socket the relay engine owns: a relay (a UDP socket or
// a TCP listener standing for one DNS server of one adapter), a TCP client
// connection accepted on a relay, or a forwarded request waiting for its DNS
// server. Records are plain values kept in the engine's lists; only Close
// releases a socket, so a copy never closes anything.
//
// A record's "event" is its entry in the worker's epoll set (RelayEventSet):
// a stable id under which the set reports the socket's readiness. Sockets are
// non-blocking; the set is level-triggered.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

// Interest masks of a socket in the set.
constexpr std::uint32_t kRelayInterestRead = 0x1;   // a datagram, a connection to accept, bytes of a stream
constexpr std::uint32_t kRelayInterestWrite = 0x4;  // a connection in progress completed (or failed)
// What the set reports beside those two: an error or hang-up, and a peer that closed its side.
constexpr std::uint32_t kRelayReadyBroken = 0x8;
constexpr std::uint32_t kRelayReadyPeerClosed = 0x10;

// The worker's epoll set: ids for sockets, the interest of each. Ids are never
// given to another socket while the set lives; id 0 is none.
//
// The set also opens the UDP sockets forwarded requests go out on: one for
// each request, bound to a port drawn at random, registered for reading and
// closed when the request ends.
class RelayEventSet {
 public:
  RelayEventSet();
  ~RelayEventSet();
  RelayEventSet(const RelayEventSet&) = delete;
  RelayEventSet& operator=(const RelayEventSet&) = delete;

  bool Valid() const { return epoll_ >= 0; }
  int Descriptor() const { return epoll_; }
  // Registers a descriptor under a new id; 0 with errno set on failure.
  std::uint64_t Add(int fd, std::uint32_t interest);
  // Registers a descriptor under an id the caller chose (the control event's).
  bool AddFixed(int fd, std::uint64_t id, std::uint32_t interest);
  bool Modify(int fd, std::uint64_t id, std::uint32_t interest);
  void Remove(int fd);

  // A request socket of the family (AF_INET or AF_INET6), new for each
  // request and bound to a port drawn at random, registered for reading; -1
  // with errno set on failure.
  int TakeRequestSocket(int family, std::uint64_t* id);
  // Closes a taken socket; false when fd is not a taken request socket of
  // this set (a record and its copy close it once).
  bool ReturnRequestSocket(int fd);
  // A random number from the kernel's generator, drawn in blocks.
  std::uint32_t Random();

 private:
  int OpenRequestSocket(int family, std::uint64_t* id);

  int epoll_;
  std::uint64_t next_ = 16;  // ids below are fixed ones
  std::vector<int> taken_;
  std::uint32_t random_[64] = {};
  std::size_t randomLeft_ = 0;
};

struct DNSRelayInfo {
  DWORD Configured = 0;
  int ListenSocket = -1;
  std::uint64_t Event = 0;
  sockaddr_storage LocalAddress{};
  int LocalAddressLength = 0;
  sockaddr_storage ServerAddress{};
  int ServerAddressLength = 0;
  DWORD ToVpnServer = 0;
  int ReplySocket = -1;
  sockaddr_storage ClientAddress{};
  int ClientAddressLength = 0;
  ULONGLONG LastActivity = 0;
  DWORD InterfaceIndex = 0;
  bool FirstTry = true;
  DWORD ConnectRetries = 0;
  DWORD Protocol = IPPROTO_UDP;
  DWORD MessageId = 0;
  bool Redirected = false;
  bool IsListener = false;
  std::vector<std::uint8_t> RequestData;

  // The set the record's event belongs to (the worker's).
  RelayEventSet* Events = nullptr;
  // The interest registered now.
  std::uint32_t Interest = 0;
  // A forwarded request's question, which its answer must repeat: name (one
  // unit per byte, compared without case), type and class; none when the
  // request carried no question.
  bool HasQuestion = false;
  std::u16string QuestionName;
  std::uint16_t QuestionType = 0;
  std::uint16_t QuestionClass = 0;
  // A stream's bytes of a message not complete yet, and when its first byte came.
  std::vector<std::uint8_t> Partial;
  ULONGLONG PartialSince = 0;
  // An accepted connection whose query was taken: it reads nothing more.
  bool QueryTaken = false;
  // A request's bind attempts draw random ports instead of counting up.
  bool RandomPorts = false;
  // The socket is one of the set's request sockets: Close gives it back.
  bool PooledSocket = false;
  // A listener that rests after an accept failed for want of descriptors.
  ULONGLONG MutedUntil = 0;
  // A request whose answer waits for the dialer: its client's connection
  // stays when the request goes.
  bool ClientHandedOn = false;

  void SetServerAddress(const sockaddr* address, int length);
  void SetClientAddress(const sockaddr* address, int length);

  // Closes the socket and takes it out of its set; ReplySocket stays.
  void Close();
  // Binds a new socket of Protocol to the address (at most 128 bytes copied)
  // and sets up its event; listen asks for a TCP listener.
  bool CreateSocket(const sockaddr* address, int length, bool listen);
  // nonBlocking: the socket was made non-blocking when it was created.
  bool CreateSocketInfo(bool listen, bool nonBlocking = false);
  // Changes the interest of the record's event.
  bool SetInterest(std::uint32_t interest);
  bool IsTcp() const { return Protocol != IPPROTO_UDP; }
};

// Socket-address functions of the relay (addresses as sockaddr_storage).
void SetSockAddrPort(sockaddr* address, std::uint16_t port);
std::uint16_t GetSockAddrPort(const sockaddr* address);
bool IsLoopbackAddress(const sockaddr* address);
std::uint32_t ParseIPv4Text(const char16_t* text);
bool IsIPv6SiteLocal(const std::uint8_t* address);
bool IsIPv6LinkLocal(const std::uint8_t* address);
bool IsIPv6Unspecified(const std::uint8_t* address);
bool IsSockAddrIPv6Unspecified(const sockaddr* address);
bool IPv6SockAddrEqual(const sockaddr* a, const sockaddr* b);
void SetIPv6Loopback(std::uint8_t* address);

// The socket error numbers the relay logs and acts on, from errno: the
// classic socket numbers (EADDRINUSE and EADDRNOTAVAIL are 10048).
DWORD RelaySocketError(int err);
// A random port from 1025 to 65535, drawn with getrandom.
std::uint16_t RandomRequestPort();
