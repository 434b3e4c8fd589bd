// The records that the command-line control program (Solictl) and the
// client's main window exchange as copy-data messages, and the three
// registered messages of their protocol. One header for both sides: every
// field is a 32-bit little-endian number (16-bit where marked), texts are
// UTF-8 ending with a zero byte, and a record's first field is the offset of
// its text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace solictl {

static_assert(std::endian::native == std::endian::little, "the records are laid out little-endian");

// The control program's hidden window, to which every reply goes.
constexpr const char* kControlWindowTitle = "Solictl";

// Registered messages.
constexpr const char* kMsgVpnStart = "Q9_SSLVPN_START";      // WM_MSG_VPNSTART
constexpr const char* kMsgVpnInfo = "Q9_SSLVPN_INFO";        // WM_MSG_VPNINFO
constexpr const char* kMsgVpnSession = "Q9_SSLVPN_SESSION";  // WM_MSG_VPNSESSION

// Request codes (the copy-data word of a request).
enum IpcRequest : std::uint32_t { IPC_START_ASK = 1, IPC_STOP_ASK = 4, IPC_INFO_ASK = 16 };
// Reply codes (the copy-data word of a reply).
enum IpcReplyCode : std::uint32_t {
  IPC_SESSION_REPLY = 2,
  IPC_STOP_REPLY = 8,
  IPC_INFO_LINE = 32,
  IPC_STATUS_REPLY = 33,
};

// Start-reply statuses.
enum : std::uint32_t {
  START_ESTABLISHED = 1,
  START_WRONG_NAME = 2,
  START_OPENING = 4,
  START_FAILED_STATE = 0x10,
  START_VPNSTART_ANSWER = 34,
  START_VPNSESSION_ANSWER = 35,
};
// Stop-reply statuses.
enum : std::uint32_t {
  STOP_CLOSING = 0,
  STOP_NOT_STARTED = 1,
  STOP_WRONG_NAME = 2,
  STOP_CLIENT_EXITING = 4,
  STOP_LOGGED_OUT = 16,
};
// Stop-request commands and info-request flags.
constexpr std::uint32_t STOP_CMD_EXIT = 3;
constexpr std::uint32_t STOP_CMD_LOGOUT = 16;
constexpr std::uint32_t INFO_BY_NAME = 16;
constexpr std::uint32_t START_BY_ID = 1;
constexpr std::uint32_t START_BY_NAME = 0x10;

// A text longer than this (terminator included) is refused.
constexpr std::uint32_t kMaxTextLength = 260;

// IPC_START_ASK: 40 bytes, then the text.
struct StartRequestHeader {
  std::uint32_t headerSize;  // 40, the offset of the text
  std::uint32_t flags;       // START_BY_NAME or START_BY_ID
  std::uint32_t favoriteId;  // 1-based, 0 for none
  std::uint32_t reserved1;
  std::uint32_t sessionId;
  std::uint32_t reserved2[4];
  std::uint32_t textLength;  // bytes with the terminator; 0 without text
};
// IPC_STOP_ASK and IPC_INFO_ASK: 28 bytes, then the text.
struct SmallRequestHeader {
  std::uint32_t headerSize;  // 28
  std::uint32_t flags;       // stop: the command; info: INFO_BY_NAME or other flags
  std::uint32_t favoriteId;
  std::uint32_t reserved1;
  std::uint32_t sessionId;
  std::uint32_t reserved2;
  std::uint32_t textLength;
};
// Reply 2: 40 bytes, then the favourite's name.
struct SessionReply {
  std::uint32_t headerSize;  // 40
  std::uint32_t status;
  std::uint32_t reserved1;
  std::uint32_t sessionState;  // only in the answers to the registered messages
  std::uint32_t sessionId;     // the same
  std::uint32_t reserved2[4];
  std::uint32_t textLength;
};
// Reply 8: 28 bytes, then the favourite's name.
struct StopReply {
  std::uint32_t headerSize;  // 28
  std::uint32_t status;
  std::uint32_t reserved[4];
  std::uint32_t textLength;
};
// Reply 32: 32 bytes, then the favourite's name.
struct InfoLine {
  std::uint32_t headerSize;  // 32
  std::uint32_t favoriteId;  // 1-based; 0 in a full listing
  std::uint32_t reserved;
  std::uint32_t state;             // display state or session state
  std::uint16_t favoriteStatus;    // the favourite's state (100 attention, 10 no favourites)
  std::uint16_t statusDetail;      // the favourite's flags (4: reconnecting)
  std::uint32_t sessionId;
  std::uint32_t lineKind;          // the favourite type: 5, 4, 6, or 0
  std::uint32_t textLength;
};
// Reply 33: 32 bytes.
struct SessionStatusRecord {
  std::uint32_t reserved1[3];
  std::uint32_t state;  // display state
  std::uint32_t reserved2;
  std::uint32_t sessionId;
  std::uint32_t reserved3[2];
};

static_assert(sizeof(StartRequestHeader) == 40 && offsetof(StartRequestHeader, favoriteId) == 8 &&
              offsetof(StartRequestHeader, sessionId) == 16 && offsetof(StartRequestHeader, textLength) == 36);
static_assert(sizeof(SmallRequestHeader) == 28 && offsetof(SmallRequestHeader, flags) == 4 &&
              offsetof(SmallRequestHeader, favoriteId) == 8 && offsetof(SmallRequestHeader, sessionId) == 16 &&
              offsetof(SmallRequestHeader, textLength) == 24);
static_assert(sizeof(SessionReply) == 40 && offsetof(SessionReply, status) == 4 &&
              offsetof(SessionReply, sessionState) == 12 && offsetof(SessionReply, sessionId) == 16 &&
              offsetof(SessionReply, textLength) == 36);
static_assert(sizeof(StopReply) == 28 && offsetof(StopReply, status) == 4 && offsetof(StopReply, textLength) == 24);
static_assert(sizeof(InfoLine) == 32 && offsetof(InfoLine, favoriteId) == 4 && offsetof(InfoLine, state) == 12 &&
              offsetof(InfoLine, favoriteStatus) == 16 && offsetof(InfoLine, statusDetail) == 18 &&
              offsetof(InfoLine, sessionId) == 20 && offsetof(InfoLine, lineKind) == 24 &&
              offsetof(InfoLine, textLength) == 28);
static_assert(sizeof(SessionStatusRecord) == 32 && offsetof(SessionStatusRecord, state) == 12 &&
              offsetof(SessionStatusRecord, sessionId) == 20);

// A request as the client reads it.
struct DecodedRequest {
  std::uint32_t code = 0;
  // The bytes hold the header, the text offset is the header size and the
  // text with its terminator lies inside; otherwise the fields below are those
  // of a refused text (start: the id, when the header is there, and no text).
  bool wellFormed = false;
  std::uint32_t flags = 0;
  std::uint32_t favoriteId = 0;
  std::string text;  // up to its first zero byte
};

// Reads a request of one of the three codes; false for any other code.
bool DecodeRequest(std::uint32_t code, const void* data, std::size_t size, DecodedRequest* out);

// A reply as the control program reads it.
struct DecodedReply {
  std::uint32_t code = 0;
  std::uint32_t status = 0;      // reply 2 and 8: the sub-code
  std::uint32_t favoriteId = 0;  // reply 32
  std::uint32_t state = 0;       // session or display state
  std::uint16_t favoriteStatus = 0;
  std::uint16_t statusDetail = 0;
  std::uint32_t sessionId = 0;
  std::uint32_t lineKind = 0;
  std::string text;  // at most kMaxReplyText bytes, up to its first zero byte
};
// The control program keeps a reply's text in a buffer of 260 bytes.
constexpr std::size_t kMaxReplyText = 259;

// Reads a reply of one of the four codes. False (the reply is dropped) for any
// other code and unless the bytes hold the record's fixed header, its text
// offset is at least that size and its text with the terminator lies inside.
bool DecodeReply(std::uint32_t code, const void* data, std::size_t size, DecodedReply* out);

// Builds the requests (the control program's side).
std::vector<std::uint8_t> EncodeStartRequest(std::uint32_t flags, std::uint32_t favoriteId, std::uint32_t sessionId,
                                             const std::string* text);
std::vector<std::uint8_t> EncodeSmallRequest(std::uint32_t flags, std::uint32_t favoriteId, std::uint32_t sessionId,
                                             const std::string* text);

// Builds the replies (the client's side); the text follows the header
// without a terminator, its byte count in the length field.
std::vector<std::uint8_t> EncodeSessionReply(std::uint32_t status, std::uint32_t sessionState,
                                             std::uint32_t sessionId, const std::string& text);
std::vector<std::uint8_t> EncodeStopReply(std::uint32_t status, const std::string& text);
std::vector<std::uint8_t> EncodeInfoLine(std::uint32_t favoriteId, std::uint32_t state, std::uint32_t favoriteStatus,
                                         std::uint32_t sessionId, std::uint32_t type, const std::string& text);
std::vector<std::uint8_t> EncodeStatusRecord(std::uint32_t state, std::uint32_t sessionId);

}  // namespace solictl
