/*
 * Converts between the byte records exchanged over the IPC channel and plain structures. A record
 * is a fixed header, followed in most kinds by a text with a terminating zero whose length the
 * header states. The encoders fill a header and hand it to WithText; the decoders pick header size
 * and length position by message code, check them against the bytes received and only then read
 * the text. Lengths on the wire count the terminator, so "abc" travels as 4.
 */
#include "SolictlIpc.h"

#include <algorithm>
#include <cstring>

namespace solictl {

namespace {

template <class Header>
std::vector<std::uint8_t> WithText(const Header& header, const std::string* text) {
  // The header's memory is copied as it stands, so its layout and byte order are those of the
  // running machine, and both ends have to agree on them.
  std::vector<std::uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  if (text) {
    bytes.insert(bytes.end(), text->begin(), text->end());
    bytes.push_back(0);
  }
  return bytes;
}

// The text's length as the records carry it: its bytes and the terminator.
std::uint32_t TextLength(const std::string& text) { return static_cast<std::uint32_t>(text.size() + 1); }

// A record's 32-bit field at its byte offset (the caller has checked the bytes hold it).
std::uint32_t Field(const std::uint8_t* bytes, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

// The text of `length` bytes (not 0) at `offset` (within `size`): taken, up to
// `limit` bytes, only when its terminator lies inside the bytes.
bool ReadText(const std::uint8_t* bytes, std::size_t size, std::size_t offset, std::uint32_t length, std::size_t limit,
              std::string* text) {
  // The offset must not exceed the size, or the unsigned subtraction would wrap to a huge number
  // and let any length through. A length of 0 would make the index point before the text. Both
  // callers rule these cases out first.
  if (length > size - offset || bytes[offset + length - 1] != 0) return false;
  const char* start = reinterpret_cast<const char*>(bytes + offset);
  // The text ends at its first zero byte, even if the stated length goes further.
  text->assign(start, ::strnlen(start, std::min<std::size_t>(length, limit)));
  return true;
}

}  // namespace

// Returns false only for an unknown code. A known code with bad contents returns true with
// wellFormed left unset, so callers have to look at both.
bool DecodeRequest(std::uint32_t code, const void* data, std::size_t size, DecodedRequest* out) {
  std::size_t headerSize = 0;
  std::size_t lengthOffset = 0;
  switch (code) {
    case IPC_START_ASK:
      headerSize = sizeof(StartRequestHeader);
      lengthOffset = offsetof(StartRequestHeader, textLength);
      break;
    case IPC_STOP_ASK:
    case IPC_INFO_ASK:
      headerSize = sizeof(SmallRequestHeader);
      lengthOffset = offsetof(SmallRequestHeader, textLength);
      break;
    default:
      return false;
  }
  *out = DecodedRequest{};
  out->code = code;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (!bytes || size < headerSize) return true;  // no header: refused, no fields
  auto field = [bytes](std::size_t offset) { return Field(bytes, offset); };
  out->flags = field(4);
  out->favoriteId = field(8);
  std::uint32_t offset = field(0);
  std::uint32_t length = field(lengthOffset);
  // Requests must place the text directly behind the header; DecodeReply is more lenient and
  // accepts a later offset. Flags and favorite id are already filled in when this check refuses
  // the record.
  if (offset != headerSize || length > kMaxTextLength) return true;
  if (length == 0) {
    out->wellFormed = true;
    return true;
  }
  if (!ReadText(bytes, size, headerSize, length, length, &out->text)) return true;
  out->wellFormed = true;
  return true;
}

// Unlike DecodeRequest, any malformed record gives false here, and the output is written only on
// success.
bool DecodeReply(std::uint32_t code, const void* data, std::size_t size, DecodedReply* out) {
  std::size_t headerSize = 0;
  std::size_t lengthOffset = 0;
  switch (code) {
    case IPC_SESSION_REPLY:
      headerSize = sizeof(SessionReply);
      lengthOffset = offsetof(SessionReply, textLength);
      break;
    case IPC_STOP_REPLY:
      headerSize = sizeof(StopReply);
      lengthOffset = offsetof(StopReply, textLength);
      break;
    case IPC_INFO_LINE:
      headerSize = sizeof(InfoLine);
      lengthOffset = offsetof(InfoLine, textLength);
      break;
    case IPC_STATUS_REPLY:
      headerSize = sizeof(SessionStatusRecord);
      break;
    default:
      return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (!bytes || size < headerSize) return false;
  auto field = [bytes](std::size_t offset) { return Field(bytes, offset); };
  DecodedReply r;
  r.code = code;
  r.state = field(12);
  if (code == IPC_STATUS_REPLY) {
    // No text and no header-size field: the record is all there is.
    r.sessionId = field(20);
    *out = std::move(r);
    return true;
  }
  std::uint32_t offset = field(0);
  std::uint32_t length = field(lengthOffset);
  // The upper bound also protects the subtraction in ReadText. An offset equal to the size passes,
  // but then only a text length of 0 can succeed.
  if (offset < headerSize || offset > size) return false;
  if (length != 0 && !ReadText(bytes, size, offset, length, kMaxReplyText, &r.text)) return false;
  if (code == IPC_INFO_LINE) {
    r.favoriteId = field(4);
    std::uint16_t half[2];
    // The two 16-bit halves are the ones EncodeInfoLine splits from a single 32-bit status.
    std::memcpy(half, bytes + 16, sizeof half);
    r.favoriteStatus = half[0];
    r.statusDetail = half[1];
    r.sessionId = field(20);
    r.lineKind = field(24);
  } else {
    r.status = field(4);
    if (code == IPC_SESSION_REPLY) r.sessionId = field(16);
  }
  *out = std::move(r);
  return true;
}

std::vector<std::uint8_t> EncodeStartRequest(std::uint32_t flags, std::uint32_t favoriteId, std::uint32_t sessionId,
                                             const std::string* text) {
  StartRequestHeader h{};
  h.headerSize = sizeof h;
  h.flags = flags;
  h.favoriteId = favoriteId;
  h.sessionId = sessionId;
  // A null text gives length 0 and no bytes, while an empty one gives length 1 and a lone
  // terminator. The reply encoders send nothing for an empty text.
  h.textLength = text ? TextLength(*text) : 0;
  return WithText(h, text);
}

std::vector<std::uint8_t> EncodeSmallRequest(std::uint32_t flags, std::uint32_t favoriteId, std::uint32_t sessionId,
                                             const std::string* text) {
  SmallRequestHeader h{};
  h.headerSize = sizeof h;
  h.flags = flags;
  h.favoriteId = favoriteId;
  h.sessionId = sessionId;
  h.textLength = text ? TextLength(*text) : 0;
  return WithText(h, text);
}

std::vector<std::uint8_t> EncodeSessionReply(std::uint32_t status, std::uint32_t sessionState,
                                             std::uint32_t sessionId, const std::string& text) {
  SessionReply h{};
  h.headerSize = sizeof h;
  h.status = status;
  h.sessionState = sessionState;
  h.sessionId = sessionId;
  h.textLength = text.empty() ? 0 : TextLength(text);
  return WithText(h, text.empty() ? nullptr : &text);
}

std::vector<std::uint8_t> EncodeStopReply(std::uint32_t status, const std::string& text) {
  StopReply h{};
  h.headerSize = sizeof h;
  h.status = status;
  h.textLength = text.empty() ? 0 : TextLength(text);
  return WithText(h, text.empty() ? nullptr : &text);
}

std::vector<std::uint8_t> EncodeInfoLine(std::uint32_t favoriteId, std::uint32_t state, std::uint32_t favoriteStatus,
                                         std::uint32_t sessionId, std::uint32_t type, const std::string& text) {
  InfoLine h{};
  h.headerSize = sizeof h;
  h.favoriteId = favoriteId;
  h.state = state;
  h.favoriteStatus = static_cast<std::uint16_t>(favoriteStatus & 0xFFFF);
  // The high half becomes the detail: 0x00050002 is sent as status 2 and detail 5.
  h.statusDetail = static_cast<std::uint16_t>(favoriteStatus >> 16);
  h.sessionId = sessionId;
  h.lineKind = type;
  h.textLength = text.empty() ? 0 : TextLength(text);
  return WithText(h, text.empty() ? nullptr : &text);
}

std::vector<std::uint8_t> EncodeStatusRecord(std::uint32_t state, std::uint32_t sessionId) {
  SessionStatusRecord h{};
  h.state = state;
  h.sessionId = sessionId;
  return WithText(h, nullptr);
}

}  // namespace solictl
