// The framing of HTTP answer bodies and the chunked decoder: tables, pieces of
// every size, and a comparison with Python's http.client on generated bodies.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "probe_run.h"
#include "temp_dir.h"
#include "u_httpbody.h"
#include "u_httpheaderlist.h"

namespace {

// Decodes the wire bytes fed in pieces of `step` bytes; "ERR" when refused,
// "SHORT" when the body never ends; else the body and what was left untaken.
std::string Decode(const std::string& wire, std::size_t step, std::string* rest = nullptr) {
  UChunkedDecoder d;
  std::string out;
  std::size_t pos = 0;
  while (pos < wire.size() && !d.done() && !d.failed()) {
    std::size_t n = std::min(step, wire.size() - pos);
    std::size_t taken = d.feed(wire.data() + pos, n, out);
    pos += taken;
    if (taken < n && !d.done() && !d.failed()) return "BAD-TAKE";
  }
  if (d.failed()) return "ERR";
  if (!d.done()) return "SHORT";
  if (rest) *rest = wire.substr(pos);
  return out;
}

TEST(UChunkedDecoder, Table) {
  const struct {
    std::string wire;
    std::string body;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"B\r\nhello world\r\n0\r\n\r\n", "hello world"},
      {"b\r\nhello world\r\n0\r\n\r\n", "hello world"},
      {"000a\r\n0123456789\r\n000\r\n\r\n", "0123456789"},
      {"5;name=value;q=\"a;b\"\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"5 ;x\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", "hello"},
      {"5\nhello\n0\n\n", "hello"},  // bare line feeds end lines too
      {"3\r\n\r\n\n\r\n0\r\n\r\n", "\r\n\n"},  // data bytes are data, whatever they are
      {"0\r\n\r\n", ""},
      {"5\r\nhelloX\r\n0\r\n\r\n", "ERR"},  // data longer than its size
      {"5\r\nhel\r\n0\r\n\r\n", "ERR"},
      {"x\r\nhello\r\n", "ERR"},
      {"\r\nhello\r\n", "ERR"},
      {" 5\r\nhello\r\n", "ERR"},
      {"5 5\r\nhello\r\n", "ERR"},
      {"0x5\r\nhello\r\n", "ERR"},
      {"-5\r\nhello\r\n", "ERR"},
      {"5\rhello\r\n", "ERR"},  // a CR that no LF follows
      {"1000000000000000\r\n", "ERR"},  // sixteen digits: beyond any body
      {"5;a\x01\r\nhello\r\n0\r\n\r\n", "ERR"},
      {"5\r\nhello\r\n0\r\nX: 1\r\n", "SHORT"},
      {"5\r\nhello", "SHORT"},
  };
  for (const auto& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.wire.size() + 1})
      EXPECT_EQ(Decode(c.wire, step), c.body) << c.wire << " in steps of " << step;
  std::string rest;
  EXPECT_EQ(Decode("1\r\na\r\n0\r\n\r\nNEXT", 3, &rest), "a");
  EXPECT_EQ(rest, "NEXT");  // what follows the body is not taken
}

UHttpBodyFraming Framing(const std::string& lines) {
  UHttpHeaderList headers;
  std::string block = "HTTP/1.1 200 OK\r\n" + lines + "\r";
  headers.parse(block.data(), static_cast<std::uint32_t>(block.size()));
  return GetHttpBodyFraming(headers);
}

TEST(HttpBodyFraming, LengthsCodingsAndConflicts) {
  const struct {
    std::string lines;
    UHttpBodyFraming::Kind kind;
    long long length;
    const char* error;  // null: none
  } cases[] = {
      {"", UHttpBodyFraming::kUntilClose, -1, nullptr},
      {"Content-Length: 11\r\n", UHttpBodyFraming::kLength, 11, nullptr},
      {"content-length:0\r\n", UHttpBodyFraming::kLength, 0, nullptr},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", UHttpBodyFraming::kLength, 5, nullptr},
      {"Content-Length: 5, 5\r\n", UHttpBodyFraming::kLength, 5, nullptr},
      {"Content-Length: 5, 005\r\n", UHttpBodyFraming::kLength, 5, nullptr},
      {"Content-Length: 11\r\nContent-Length: 5\r\n", UHttpBodyFraming::kUntilClose, -1, "conflicting Content-Length values"},
      {"Content-Length: 5, 11\r\n", UHttpBodyFraming::kUntilClose, -1, "conflicting Content-Length values"},
      {"Content-Length: 5\r\nContent-Length: x\r\n", UHttpBodyFraming::kUntilClose, -1, "conflicting Content-Length values"},
      {"Content-Length: x\r\n", UHttpBodyFraming::kUntilClose, -1, nullptr},  // as before: read to the end
      {"Transfer-Encoding: chunked\r\n", UHttpBodyFraming::kChunked, -1, nullptr},
      {"Transfer-Encoding: Chunked\r\nContent-Length: 3\r\nContent-Length: 4\r\n", UHttpBodyFraming::kChunked, -1, nullptr},
      {"Transfer-Encoding: gzip, chunked\r\n", UHttpBodyFraming::kUntilClose, -1, "unsupported Transfer-Encoding"},
      {"Transfer-Encoding: identity\r\n", UHttpBodyFraming::kUntilClose, -1, "unsupported Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    UHttpBodyFraming f = Framing(c.lines);
    EXPECT_EQ(f.kind, c.kind) << c.lines;
    if (c.kind == UHttpBodyFraming::kLength) {
      EXPECT_EQ(f.length, c.length) << c.lines;
    }
    EXPECT_STREQ(f.error, c.error) << c.lines;
  }
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Generated chunked bodies (sizes with leading zeros and either case,
// extensions, trailers, empty and large chunks, any data bytes), fed in random
// pieces: the decoder gives the body Python's http.client reads.
TEST(UChunkedDecoder, AgreesWithPython) {
  std::mt19937 rng(4343);
  const int kCount = 600;
  std::vector<std::string> wires, bodies;
  for (int i = 0; i < kCount; ++i) {
    std::string wire, body;
    for (int k = static_cast<int>(rng() % 5); k > 0; --k) {
      std::size_t n = 1 + rng() % (rng() % 4 == 0 ? 5000 : 40);
      std::string data;
      for (std::size_t j = 0; j < n; ++j) data += static_cast<char>(rng() % 256);
      char size[32];
      std::snprintf(size, sizeof size, rng() % 2 ? "%zx" : "%zX", n);
      wire += std::string(rng() % 3, '0') + size;
      if (rng() % 3 == 0) wire += ";ext" + std::to_string(rng() % 100) + (rng() % 2 ? "=\"v;w\"" : "");
      wire += "\r\n" + data + "\r\n";
      body += data;
    }
    wire += std::string(1 + rng() % 3, '0');
    if (rng() % 4 == 0) wire += ";done";
    wire += "\r\n";
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) wire += "X-T" + std::to_string(k) + ": v\r\n";
    wire += "\r\n";
    wires.push_back(wire);
    bodies.push_back(body);
  }
  q9test::TempDir dir;
  {
    std::ofstream f(dir / "wires.txt");
    for (const auto& w : wires) f << Hex(w) << "\n";
  }
  std::string out;
  ASSERT_EQ(q9test::RunCommand("python3 " Q9_CHUNKED_PEER " < " + q9test::ShellQuote(dir / "wires.txt"), &out), 0);
  std::vector<std::string> python;
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    python.push_back(out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(python.size(), wires.size());
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(python[i], Hex(bodies[i])) << i;  // the generator and the peer agree
    std::size_t step = 1 + rng() % 700;
    EXPECT_EQ(Hex(Decode(wires[i], step)), python[i]) << i << " in steps of " << step;
  }
}

}  // namespace
