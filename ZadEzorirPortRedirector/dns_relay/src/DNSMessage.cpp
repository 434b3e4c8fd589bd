/*
 * Turns DNS packets into linked lists of records and back. Reading takes the 12-byte header, then
 * walks the four sets in wire order; each record reports the bytes it used, which is where the
 * next one starts, and writing advances the same way. Both rest on the name functions: decoding
 * needs the whole message because pointers reach back into it, while encoding checks the full size
 * before writing a byte. Counts and lists are separate state, so allocate raises the count as it
 * appends.
 */
#include "DNSMessage.h"

#include <cstring>
#include <new>

#include "m_log.h"

namespace {

constexpr int kHeaderSize = 12;
constexpr int kMaxLabel = 63;
// Covers the length bytes and the closing zero, so the dotted text itself can have at most 253
// characters.
constexpr int kMaxWireName = 255;

// Network byte order, assembled byte by byte so that p needs no alignment. The caller must have
// checked that both bytes are inside the message.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  // The bytes are widened before shifting: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

// Decides where a record's RDATA lives: in the target name for these types, in rdData for the
// others. Reading, sizing and writing all ask here and must agree.
bool HasNameRdata(std::uint16_t type) { return type == kDnsTypeNS || type == kDnsTypeCNAME || type == kDnsTypePTR; }

// The name's length in characters without one trailing dot, or -1 when it is
// not a name that can be written: a label over 63 bytes, an empty label, a
// character that is no byte. 0 is the root.
int NameCharacters(const char16_t* name) {
  if (!name) return -1;
  int n = 0;
  while (n < kDnsNameChars && name[n]) ++n;
  if (n == kDnsNameChars) return -1;  // not terminated within a name field: no name
  if (n == 1 && name[0] == u'.') return 0;
  if (n > 0 && name[n - 1] == u'.') --n;
  int label = 0;
  for (int i = 0; i < n; ++i) {
    if (name[i] > 0xFF) return -1;
    if (name[i] == u'.') {
      if (label == 0) return -1;
      label = 0;
    } else if (++label > kMaxLabel) {
      return -1;
    }
  }
  if (n > 0 && label == 0) return -1;  // "a.." ends in an empty label
  return n;
}

}  // namespace

// --- names -------------------------------------------------------------------

int dns_decode_name(const std::uint8_t* message, int offset, int length, char16_t* destination, int capacity) {
  if (!message || !destination || capacity < 1 || offset < 0 || length < 0) return -1;
  int pos = offset;
  int resume = -1;
  int written = 0;      // characters the name has taken so far, dots included
  bool ended = false;   // a zero byte inside a label ended the text
  destination[0] = 0;
  if (pos >= length) {
    Q9LOG_ERROR("dns_decode_name", "Bad QNAME length");
    return -1;
  }
  int b = message[pos];
  while (b != 0) {
    if ((b & 0xC0) == 0xC0) {
      // A pointer needs its second byte and a prior occurrence to point at;
      // anything else would read past the end or run forward without end.
      if (pos + 1 >= length) {
        Q9LOG_ERROR("dns_decode_name", "Bad QNAME offset");
        return -1;
      }
      // The low 14 bits count from the start of the message: C0 0C gives 12. Since the target must
      // lie before the pointer, the byte fetched from it is inside the message too.
      int target = Get16(message + pos) & 0x3FFF;
      if (target >= pos) {
        Q9LOG_ERROR("dns_decode_name", "Bad QNAME offset");
        return -1;
      }
      // Only the first pointer sets the return value. With a three-byte label at offset 12 and a
      // pointer at 16, the caller goes on at 18, wherever the rest of the name was found.
      if (resume < 0) resume = pos + 2;
      pos = target;
      b = message[pos];
      if (b == 0) break;  // a pointer to the root ends the name there
      // The byte reached through a pointer is taken as a label length, whatever its top bits.
    }
    // Bounds both sides before copying: the label must lie inside the message, and the text must
    // leave room for the dot, which the terminator finally replaces.
    if (pos + 1 + b > length || written + b > capacity - 1) {
      Q9LOG_ERROR("dns_decode_name", "Bad QNAME length");
      return -1;
    }
    for (int i = 0; i < b && !ended; ++i) {
      std::uint8_t c = message[pos + 1 + i];
      if (c == 0) {
        // The text ends here (without the dot of a label that ends here too);
        // the wire is still read to the name's real end.
        destination[i == 0 && written > 0 ? written - 1 : written + i] = 0;
        ended = true;
        break;
      }
      destination[written + i] = static_cast<char16_t>(c);
    }
    // Counted even after the text has ended. A pointer can lead back to labels that run into the
    // same pointer again, and this growing count against the capacity is what stops such a loop.
    written += b;
    if (!ended) destination[written] = u'.';
    ++written;
    pos += 1 + b;
    // A name must close with a zero byte or a pointer, so reaching the end of the message here is
    // a failure.
    if (pos >= length) {
      Q9LOG_ERROR("dns_decode_name", "Bad QNAME length");
      return -1;
    }
    b = message[pos];
  }
  if (!ended) destination[written > 0 ? written - 1 : 0] = 0;
  return resume >= 0 ? resume : pos + 1;
}

int dns_encoded_name_size(const char16_t* name) {
  int n = NameCharacters(name);
  if (n < 0) return -1;
  if (n == 0) return 1;
  return n + 2 > kMaxWireName ? -1 : n + 2;
}

int dns_encode_name(const char16_t* name, std::uint8_t* out, int capacity) {
  int size = dns_encoded_name_size(name);
  if (size < 0 || !out || capacity < size) return -1;
  if (size == 1) {
    out[0] = 0;
    return 1;
  }
  int n = size - 2;
  // Walked from the end: each dot becomes the length of the label behind it.
  std::uint8_t count = 0;
  out[n + 1] = 0;
  for (int i = n; i >= 1; --i) {
    char16_t c = name[i - 1];
    if (c == u'.') {
      out[i] = count;
      count = 0;
    } else {
      out[i] = static_cast<std::uint8_t>(c);
      ++count;
    }
  }
  out[0] = count;
  return size;
}

// --- records -----------------------------------------------------------------

DNS_RR::DNS_RR(const DNS_RR& other) : type(other.type), rrClass(other.rrClass), ttl(other.ttl) {
  std::memcpy(name, other.name, sizeof name);
  std::memcpy(target, other.target, sizeof target);
  // The length is taken over only together with the bytes, so a failed allocation leaves length 0
  // and no pointer.
  if (other.rdData && other.rdLength > 0) {
    rdData.reset(new (std::nothrow) std::uint8_t[other.rdLength]);
    if (rdData) {
      std::memcpy(rdData.get(), other.rdData.get(), other.rdLength);
      rdLength = other.rdLength;
    }
  }
}

// Moving next out before a node is deleted means that node's own destructor finds no list behind
// it.
DNS_RR::~DNS_RR() {
  // Iterative, so a long list never recurses through its destructors.
  std::unique_ptr<DNS_RR> p = std::move(next);
  while (p) p = std::move(p->next);
}

bool DNS_RR::setData(std::uint16_t size) {
  // The old RDATA goes first, so a failed allocation leaves the record with none rather than with
  // its former bytes.
  rdData.reset();
  rdLength = 0;
  rdData.reset(new (std::nothrow) std::uint8_t[size ? size : 1]());
  if (!rdData) {
    Q9LOG_ERRORF("DNS_RR::setData", "Failed to allocate %1 bytes for rrData", static_cast<unsigned>(size));
    return false;
  }
  rdLength = size;
  return true;
}

bool DNS_RR::setDataBytes(const void* bytes, std::uint16_t size) {
  if (size == 0) return true;
  // The bytes must not lie in this node's own rdData, because setData frees that before the copy.
  if (!bytes || !setData(size)) return false;
  std::memcpy(rdData.get(), bytes, size);
  return true;
}

bool DNS_RR::setDataName(const char16_t* source, int length) {
  if (!source || length < 0 || length >= kDnsNameChars) return false;
  // The zero fill supplies the terminator, so the source needs none within length. The separate
  // copy also allows the source to be this node's own target.
  char16_t copy[kDnsNameChars] = {};
  std::memcpy(copy, source, static_cast<std::size_t>(length) * sizeof(char16_t));
  int size = dns_encoded_name_size(copy);
  // A name that cannot be encoded leaves the record as it was; a failed allocation has already
  // dropped the old RDATA, though target still holds its old text.
  if (size < 0 || !setData(static_cast<std::uint16_t>(size))) return false;
  dns_encode_name(copy, rdData.get(), size);
  std::memcpy(target, copy, sizeof target);
  return true;
}

int DNS_RR::read(const std::uint8_t* message, int offset, int length, int set) {
  int q = dns_decode_name(message, offset, length, name, kDnsNameChars);
  if (q < 0) return -1;
  if (q + 4 > length) return -1;
  type = Get16(message + q);
  rrClass = Get16(message + q + 2);
  if (set == kDnsQuestions) return q + 4 - offset;
  if (q + 10 > length) return -1;  // the fixed fields of a record run past the end
  ttl = Get32(message + q + 4);
  int declared = Get16(message + q + 8);
  int r = q + 10;
  if (r + declared > length) {
    Q9LOG_ERROR("DNS_RR::read", "Bad RRDATA size");
    return -1;
  }
  rdData.reset();
  rdLength = 0;
  if (HasNameRdata(type)) {
    // Decoded against the whole message, since the name may point back to earlier bytes. rdData
    // stays empty for these types, and writing encodes target afresh.
    if (dns_decode_name(message, r, length, target, kDnsNameChars) < 0) {
      Q9LOG_ERROR("DNS_RR::read", "Bad RRDATA format");
      return -1;
    }
  } else if (declared > 0) {
    rdData.reset(new (std::nothrow) std::uint8_t[declared]);
    if (!rdData) {
      Q9LOG_ERRORF("DNS_RR::read", "Failed to allocate %1 bytes for rrData", declared);
      return -1;
    }
    std::memcpy(rdData.get(), message + r, static_cast<std::size_t>(declared));
    rdLength = static_cast<std::uint16_t>(declared);
  }
  // Advances by the declared RDATA length. A record at 24 with a two-byte pointer as its name has
  // r = 36, and with 4 bytes of data it used 16.
  return r + declared - offset;
}

int DNS_RR::writtenSize(int set) const {
  int owner = dns_encoded_name_size(name);
  if (owner < 0) return -1;
  if (set == kDnsQuestions) return owner + 4;
  int data = rdLength;
  if (HasNameRdata(type)) {
    data = dns_encoded_name_size(target);
    if (data < 0) return -1;
  }
  // The fixed 10 bytes are type, class, TTL and RDATA length: 2 + 2 + 4 + 2.
  return owner + 10 + data;
}

int DNS_RR::write(std::uint8_t* out, int room, int set) const {
  if (!out) return -1;
  int owner = dns_encoded_name_size(name);
  if (owner < 0) return -1;
  if (set != kDnsQuestions && HasNameRdata(type) && dns_encoded_name_size(target) < 0) {
    Q9LOG_ERROR("DNS_RR::write", "Failed to encode RR_DATA_NAME");
    return -1;
  }
  // Both names have been checked by now, so this cannot be -1, a value that would slip past the
  // comparison with room.
  int needed = writtenSize(set);
  if (needed > room) {
    Q9LOG_ERRORF("DNS_RR::write", "Supplied buffer is too small: %1 instead of %2 needed", room, needed);
    return -1;
  }
  int pos = dns_encode_name(name, out, room);
  Put16(out + pos, type);
  Put16(out + pos + 2, rrClass);
  pos += 4;
  if (set == kDnsQuestions) return pos;
  Put32(out + pos, ttl);
  pos += 4;
  if (HasNameRdata(type)) {
    // The encoded name goes behind the two length bytes, which are filled in once its size is
    // known.
    int size = dns_encode_name(target, out + pos + 2, room - pos - 2);
    Put16(out + pos, static_cast<std::uint16_t>(size));
    return pos + 2 + size;
  }
  Put16(out + pos, rdLength);
  if (rdLength) std::memcpy(out + pos + 2, rdData.get(), rdLength);
  return pos + 2 + rdLength;
}

// --- messages ----------------------------------------------------------------

DNSMessage::~DNSMessage() {
  for (auto& first : sets_) freeRecords(first);
}

// Resetting the first node is enough, as its destructor releases the rest of the list.
void DNSMessage::freeRecords(std::unique_ptr<DNS_RR>& first) { first.reset(); }

std::uint16_t DNSMessage::count(int set) const {
  switch (set) {
    case kDnsQuestions: return qdCount;
    case kDnsAnswers: return anCount;
    case kDnsAuthority: return nsCount;
    case kDnsAdditional: return arCount;
    default: return 0;
  }
}

// The node goes to the end, so records are written in the order they were added. The list keeps
// ownership of the node returned.
DNS_RR* DNSMessage::append(int set, std::unique_ptr<DNS_RR> node) {
  std::unique_ptr<DNS_RR>* slot = &sets_[set];
  while (*slot) slot = &(*slot)->next;
  *slot = std::move(node);
  return slot->get();
}

DNS_RR* DNSMessage::allocate(int set, const DNS_RR& source, const char* function, const char* failure) {
  std::uint16_t& n = set == kDnsQuestions ? qdCount : anCount;
  // A full count of 65535 is refused like a failed allocation; one more would wrap the 16-bit
  // field to 0.
  std::unique_ptr<DNS_RR> node(n < 0xFFFF ? new (std::nothrow) DNS_RR(source) : nullptr);
  if (!node) {
    Q9LOG_ERROR(function, failure);
    return nullptr;
  }
  ++n;
  return append(set, std::move(node));
}

DNS_RR* DNSMessage::allocateQuery(const DNS_RR& source) {
  return allocate(kDnsQuestions, source, "DNSMessage::allocateQuery", "Failed to allocate query DNS_RR");
}

DNS_RR* DNSMessage::allocateAnswer(const DNS_RR& source) {
  return allocate(kDnsAnswers, source, "DNSMessage::allocateAnswer", "Failed to allocate answer DNS_RR");
}

int DNSMessage::read(const std::uint8_t* message, int length) {
  if (!message || length < kHeaderSize) {
    Q9LOG_ERROR("DNSMessage::read", "Bad packet size");
    return -1;
  }
  id = Get16(message);
  flags = Get16(message + 2);
  qdCount = Get16(message + 4);
  anCount = Get16(message + 6);
  nsCount = Get16(message + 8);
  arCount = Get16(message + 10);
  int pos = kHeaderSize;
  for (int set = 0; set < 4; ++set) {
    std::unique_ptr<DNS_RR>* tail = &sets_[set];
    while (*tail) tail = &(*tail)->next;
    // The count comes from the packet, but every record must consume bytes, so an exaggerated
    // count fails at the end of the message instead of running on.
    for (int j = 0; j < count(set); ++j) {
      auto node = std::make_unique<DNS_RR>();
      int used = node->read(message, pos, length, set);
      if (used < 0) {
        Q9LOG_ERRORF("DNSMessage::read", "Failed to read RR %1 in set %2", j, set);
        return -1;
      }
      *tail = std::move(node);
      tail = &(*tail)->next;
      pos += used;
    }
  }
  // Bytes left over behind the last record are not an error; the caller can compare this value
  // with length.
  return pos;
}

int DNSMessage::write(std::uint8_t* out, int capacity) const {
  if (!out || capacity < kHeaderSize) {
    Q9LOG_ERROR("DNSMessage::write", "Bad packet size");
    return -1;
  }
  Put16(out, id);
  // Only the written copy loses TC; the flags member keeps it. A record that does not fit fails
  // the whole write, so the output is never a shortened message.
  Put16(out + 2, static_cast<std::uint16_t>(flags & ~kDnsFlagTC));
  Put16(out + 4, qdCount);
  Put16(out + 6, anCount);
  Put16(out + 8, nsCount);
  Put16(out + 10, arCount);
  int pos = kHeaderSize;
  for (int set = 0; set < 4; ++set) {
    int j = 0;
    // Stops at the count as well as at the end of the list, so nodes beyond a lowered count are
    // left out, in line with the header just written.
    for (const DNS_RR* rr = sets_[set].get(); rr && j < count(set); rr = rr->next.get(), ++j) {
      int used = rr->write(out + pos, capacity - pos, set);
      if (used < 0) {
        Q9LOG_ERRORF("DNSMessage::write", "Failed to write RR %1 in set %2", j, set);
        return -1;
      }
      pos += used;
    }
  }
  return pos;
}
