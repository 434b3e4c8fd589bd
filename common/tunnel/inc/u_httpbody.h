// How the body of an HTTP answer is framed (RFC 9112, section 6): by a
// chunked transfer coding, by its Content-Length, or by the end of the
// connection; and the decoder of a chunked body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class UHttpHeaderList;

struct UHttpBodyFraming {
  enum Kind { kUntilClose, kLength, kChunked };
  Kind kind = kUntilClose;
  std::int64_t length = -1;  // for kLength
  const char* error = nullptr;  // why the answer cannot be read; null when it can
};

// The framing the headers announce. A "Transfer-Encoding" of "chunked" wins over
// any length; any other transfer coding is refused. "Content-Length" values
// (several headers, or a list in one) must all be the same number: conflicting
// values are refused. A single value that is no number is read as none (until
// the connection ends).
UHttpBodyFraming GetHttpBodyFraming(UHttpHeaderList& headers);

// Decodes a chunked body fed in pieces of any size: chunk sizes in upper- or
// lower-case hex, chunk extensions and trailer fields are read and dropped;
// lines may end in CRLF or LF.
class UChunkedDecoder {
 public:
  // Appends the body bytes of the piece to `out`; answers the number of bytes
  // taken, which is less than `n` only when the body ends inside the piece.
  // After a framing fault nothing more is taken and failed() is true.
  std::size_t feed(const char* data, std::size_t n, std::string& out);
  bool done() const { return m_state == kDone; }
  bool failed() const { return m_state == kFailed; }

 private:
  enum State { kSize, kExtension, kData, kDataEnd, kTrailer, kDone, kFailed };
  void endLine();
  State m_state = kSize;
  std::uint64_t m_left = 0;  // chunk-data bytes still to come
  int m_digits = 0;
  bool m_sawCR = false;          // the line's CR, which LF must follow
  bool m_afterSize = false;      // blanks came behind the size
  std::size_t m_lineBytes = 0;   // of the extension or trailer line in progress
  std::size_t m_trailerBytes = 0;
};
