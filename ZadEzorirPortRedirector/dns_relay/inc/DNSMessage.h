// The relay's DNS message: every query and answer it handles is read into one,
// and the answers it makes itself are written from one (RFC 1035 wire format;
// names compressed on reading, never on writing).
//
// Names are held as UTF-16 units, one unit per wire byte (a byte is widened
// without sign and written back as the low byte), without the trailing dot; the
// root is the empty text. Every length is checked before a byte is read, and
// a failure is logged at error level and returned as -1, false or null.
#pragma once

#include <cstdint>
#include <memory>

// Capacity of a name field in characters, terminator included (names of up to 255 characters).
constexpr int kDnsNameChars = 256;

// Record types whose RDATA is one domain name, kept decoded in the target name.
constexpr std::uint16_t kDnsTypeNS = 2;
constexpr std::uint16_t kDnsTypeCNAME = 5;
constexpr std::uint16_t kDnsTypePTR = 12;

// Header flag bits (host order).
constexpr std::uint16_t kDnsFlagQR = 0x8000;
constexpr std::uint16_t kDnsOpcodeMask = 0x7800;
constexpr std::uint16_t kDnsFlagAA = 0x0400;
constexpr std::uint16_t kDnsFlagTC = 0x0200;
constexpr std::uint16_t kDnsFlagRD = 0x0100;
constexpr std::uint16_t kDnsFlagRA = 0x0080;
constexpr std::uint16_t kDnsRcodeMask = 0x000F;

// Record sets, in wire order.
enum DnsRecordSet { kDnsQuestions = 0, kDnsAnswers = 1, kDnsAuthority = 2, kDnsAdditional = 3 };

// One question or resource record; a node of one of the message's lists.
struct DNS_RR {
  DNS_RR() = default;
  // A copy without the list link; when the RDATA cannot be copied the copy has none.
  DNS_RR(const DNS_RR& other);
  DNS_RR& operator=(const DNS_RR&) = delete;
  // Frees the rest of the list behind this node too, one node at a time.
  ~DNS_RR();

  // Parses a question (set 0) or a record (sets 1-3) at the offset of the
  // message; the bytes consumed, or -1.
  int read(const std::uint8_t* message, int offset, int length, int set);
  // Writes this node as a question (set 0) or a record; the bytes written, or -1.
  int write(std::uint8_t* out, int room, int set) const;

  // Replaces the RDATA with size zero-filled bytes; false when they cannot be had.
  bool setData(std::uint16_t size);
  // Size 0 changes nothing; otherwise setData and a copy of the bytes.
  bool setDataBytes(const void* bytes, std::uint16_t size);
  // The name (length characters) becomes the target name and, encoded, the RDATA.
  bool setDataName(const char16_t* name, int length);

  // The size of this node written (-1 when a name cannot be encoded).
  int writtenSize(int set) const;

  std::unique_ptr<DNS_RR> next;
  char16_t name[kDnsNameChars] = {};
  char16_t target[kDnsNameChars] = {};  // the RDATA name of NS, CNAME and PTR records
  std::uint16_t type = 0;
  std::uint16_t rrClass = 0;
  std::uint32_t ttl = 0;
  std::uint16_t rdLength = 0;
  std::unique_ptr<std::uint8_t[]> rdData;
};

class DNSMessage {
 public:
  DNSMessage() = default;
  DNSMessage(const DNSMessage&) = delete;
  DNSMessage& operator=(const DNSMessage&) = delete;
  ~DNSMessage();

  // Parses the message into this empty object; the bytes consumed, or -1 (the
  // records read before the failure stay; the caller discards the message).
  int read(const std::uint8_t* message, int length);
  // Serialises the message (TC cleared); the bytes written, or -1.
  int write(std::uint8_t* out, int capacity) const;

  // A copy of the template appended to the questions (answers), the count
  // raised by one; null when it cannot be allocated (counts unchanged).
  DNS_RR* allocateQuery(const DNS_RR& source);
  DNS_RR* allocateAnswer(const DNS_RR& source);

  // QR and RA, nothing else: the flags of the answers the relay makes itself.
  void setResponseFlags() { flags = kDnsFlagQR | kDnsFlagRA; }
  bool isStandardQuery() const { return (flags & kDnsOpcodeMask) == 0; }
  bool isQuery() const { return (flags & kDnsFlagQR) == 0; }

  // Frees a list from its first node on.
  static void freeRecords(std::unique_ptr<DNS_RR>& first);

  // The first node of a record set (kDnsQuestions .. kDnsAdditional), or null.
  DNS_RR* records(int set) const { return set >= 0 && set < 4 ? sets_[set].get() : nullptr; }
  std::uint16_t count(int set) const;

  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdCount = 0;
  std::uint16_t anCount = 0;
  std::uint16_t nsCount = 0;
  std::uint16_t arCount = 0;

 private:
  DNS_RR* append(int set, std::unique_ptr<DNS_RR> node);
  DNS_RR* allocate(int set, const DNS_RR& source, const char* function, const char* failure);

  std::unique_ptr<DNS_RR> sets_[4];
};

// Decodes the name at the offset into the destination (capacity in characters,
// terminator included); the offset of the first byte behind the name where it
// stands (behind the first pointer when one was followed), or -1.
int dns_decode_name(const std::uint8_t* message, int offset, int length, char16_t* destination, int capacity);
// Encodes a name without compression; the bytes written, or -1 for a label over
// 63 bytes, an empty label, a name over 255 bytes, a character above 0xFF or a
// buffer too small. One trailing dot is dropped; "" and "." are the root.
int dns_encode_name(const char16_t* name, std::uint8_t* out, int capacity);
// The size dns_encode_name would write, or -1 when it would refuse the name.
int dns_encoded_name_size(const char16_t* name);
