// The messages between the web-process extension and the browser's process
// that carry window.external: a page's reads, writes and calls of a scripting
// object's members, and the answers. Each message is a 32-bit length (little
// endian) followed by that many bytes; values are tagged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace q9web {

struct BridgeValue {
  enum Kind : char {
    Undefined = 'u',
    Null = 'n',
    Bool = 'b',
    Int = 'i',
    Double = 'd',
    String = 's',
    Object = 'o',  // a scripting object of the browser's process, by its number
    Array = 'a',
  };
  Kind kind = Undefined;
  bool b = false;
  std::int32_t i = 0;
  double d = 0;
  std::string s;  // UTF-8
  std::uint32_t object = 0;
  std::vector<BridgeValue> items;
};

// From the page: Hello (its credentials), Get, Put and Call of a member of an
// object (0 is window.external), Release of objects the page no longer holds.
struct PageMessage {
  enum Op : char { Hello = 'H', Get = 'G', Put = 'P', Call = 'C', Release = 'R' };
  Op op = Hello;
  std::uint64_t page = 0;
  std::uint32_t object = 0;
  std::string name;  // the member (Hello: the credential token)
  std::string document;  // the address of the page that calls (empty for Hello and Release)
  std::vector<BridgeValue> args;  // Put: one value; Call: the arguments; Release: objects
};

// To the page: the status (an HRESULT), how to read the member (Get: 'v' a
// value, 'f' a method to call, 'x' no such member) and the value.
struct HostAnswer {
  std::int32_t status = 0;
  char form = 'v';
  BridgeValue value;
};

// At most this many bytes in one message, this deep in nested arrays.
constexpr std::size_t kMaxBridgeMessage = 16u << 20;
constexpr int kMaxBridgeDepth = 8;

std::string EncodePageMessage(const PageMessage& message);
std::string EncodeHostAnswer(const HostAnswer& answer);
// The body of one message (without its length prefix). False for anything
// malformed: a short field, an unknown tag or operation, trailing bytes,
// nesting too deep, or text that is not UTF-8.
bool DecodePageMessage(const std::uint8_t* data, std::size_t size, PageMessage& message);
bool DecodeHostAnswer(const std::uint8_t* data, std::size_t size, HostAnswer& answer);
// The length prefix of a message.
std::string Framed(const std::string& body);

}  // namespace q9web
