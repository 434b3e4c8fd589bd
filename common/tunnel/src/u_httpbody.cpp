/*
 * Finds where an HTTP body ends and unpacks chunked ones. GetHttpBodyFraming reads the headers and
 * reports the kind of framing, a length, or an error that the caller has to check.
 * UChunkedDecoder::feed takes the body in pieces of arbitrary size, with endLine moving its state
 * at line ends; the state lives in the object, so a piece may stop anywhere.
 */
#include "u_httpbody.h"

#include <cstring>
#include <strings.h>

#include "u_httpheaderlist.h"

namespace {

// Lines of extensions and trailers are bounded, as header lines are.
constexpr std::size_t kMaxLine = 8192;
// Limits the trailer lines together, while kMaxLine limits a single line.
constexpr std::size_t kMaxTrailers = 32768;

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A decimal length; false for anything else (signs, blanks inside, overflow).
bool Decimal(const std::string& s, std::int64_t* value) {
  // Eighteen digits stay below 10^18 and fit into 64 bits, so the loop cannot overflow. On failure
  // the caller's value is left alone.
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

// Repeated headers and comma lists are treated alike: all their items are gathered in order. "5,
// 5" gives length 5, while "5, 6" is a conflict.
UHttpBodyFraming GetHttpBodyFraming(UHttpHeaderList& headers) {
  UHttpBodyFraming framing;
  std::string codings, lengthText;
  bool anyCoding = false, anyLength = false, lengthIsNumber = true;
  std::int64_t length = -1;
  CString name, value;
  for (int i = 0; headers.getAt(i, name, value); ++i) {
    const bool coding = strcasecmp(Trim(name.str()).c_str(), "Transfer-Encoding") == 0;
    const bool contentLength = strcasecmp(Trim(name.str()).c_str(), "Content-Length") == 0;
    if (!coding && !contentLength) continue;
    std::string list = value.str();
    std::size_t pos = 0;
    while (pos <= list.size()) {
      std::size_t comma = list.find(',', pos);
      std::string item = Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      // A position beyond the end stops the loop after the last item.
      pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
      if (item.empty()) continue;
      if (coding) {
        if (anyCoding) codings += ",";
        codings += item;
        anyCoding = true;
        continue;
      }
      std::int64_t n = -1;
      bool number = Decimal(item, &n);
      if (!anyLength) {
        lengthText = item;
        lengthIsNumber = number;
        length = n;
        anyLength = true;
      } else if (number != lengthIsNumber || (number ? n != length : item != lengthText)) {
        framing.error = "conflicting Content-Length values";
      }
    }
  }
  if (anyCoding) {
    // Only the chunked coding is known here; anything else would be handed on as content.
    if (strcasecmp(codings.c_str(), "chunked") != 0) {
      framing.error = "unsupported Transfer-Encoding";
    } else {
      framing.kind = UHttpBodyFraming::kChunked;
      framing.error = nullptr;  // the chunks frame the body, whatever the lengths say
    }
    return framing;
  }
  if (anyLength && lengthIsNumber && !framing.error) {
    framing.kind = UHttpBodyFraming::kLength;
    framing.length = length;
  }
  return framing;
}

void UChunkedDecoder::endLine() {
  switch (m_state) {
    case kSize:
    case kExtension:
      // A size line without a digit is an error, not a size of zero.
      if (m_digits == 0) {
        m_state = kFailed;
        return;
      }
      // A chunk of size 0 is the last one, and trailer lines follow it.
      m_state = m_left == 0 ? kTrailer : kData;
      m_lineBytes = 0;
      return;
    case kDataEnd:
      m_state = kSize;
      m_left = 0;
      m_digits = 0;
      m_afterSize = false;
      return;
    case kTrailer:
      if (m_lineBytes == 0) m_state = kDone;  // the empty line ends the message
      m_lineBytes = 0;
      return;
    default:
      m_state = kFailed;
      return;
  }
}

// Returns how many bytes were used. This is less than n when the message ends inside the piece,
// and the rest then belongs to whatever follows the body.
std::size_t UChunkedDecoder::feed(const char* data, std::size_t n, std::string& out) {
  std::size_t i = 0;
  while (i < n && m_state != kDone && m_state != kFailed) {
    if (m_state == kData) {
      std::size_t take = n - i < m_left ? n - i : static_cast<std::size_t>(m_left);
      out.append(data + i, take);
      i += take;
      m_left -= take;
      if (m_left == 0) m_state = kDataEnd;
      continue;
    }
    const char c = data[i++];
    // The flag outlives the call, so a CR at the end of one piece still needs an LF at the start
    // of the next.
    if (m_sawCR) {
      m_sawCR = false;
      if (c != '\n') {
        m_state = kFailed;
        break;
      }
      endLine();
      continue;
    }
    if (c == '\r') {
      m_sawCR = true;
      continue;
    }
    // A bare LF also ends a line.
    if (c == '\n') {
      endLine();
      continue;
    }
    switch (m_state) {
      case kSize: {
        // Digits build the size from the left: "1A" gives 1 * 16 + 10 = 26. After a blank no
        // further digit is accepted, so "1 A" fails.
        int v = Hex(c);
        if (v >= 0 && !m_afterSize) {
          // Sixteen hex digits would overflow; no body is that long.
          if (++m_digits > 15) m_state = kFailed;
          m_left = m_left * 16 + static_cast<unsigned>(v);
        } else if ((c == ' ' || c == '\t') && m_digits > 0) {
          m_afterSize = true;
        } else if (c == ';' && m_digits > 0) {
          m_state = kExtension;
          m_lineBytes = 0;
        } else {
          m_state = kFailed;
        }
        break;
      }
      case kExtension:
      case kTrailer:
        // The line count also tells endLine whether a trailer line was empty. The trailer total is
        // not reset between lines.
        if (Control(static_cast<unsigned char>(c)) || ++m_lineBytes > kMaxLine ||
            (m_state == kTrailer && ++m_trailerBytes > kMaxTrailers))
          m_state = kFailed;
        break;
      default:  // kDataEnd: only the line end may follow the data
        m_state = kFailed;
        break;
    }
  }
  return i;
}
