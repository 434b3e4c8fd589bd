// fuzz-deps: q9_proxychain
// The proxy channel reading arbitrary proxy answers (status lines, challenges,
// redirections, bodies) from an in-memory transport, through every leg of its
// exchange; the gateway request reader reading the same bytes as an answer
// (lengths, chunks, the end of the connection); and the chunk decoder alone,
// which must decide alike whether it is fed all at once or byte by byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "m_crypted.h"
#include "u_channel.h"
#include "u_httpbody.h"
#include "u_httpheaderlist.h"
#include "u_proxychannel.h"
#include "u_quenmar.h"

namespace {

// A transport whose peer "sends" the fuzz input; what the channel writes is dropped.
class MemoryChannel : public IUChannelImpl {
 public:
  MemoryChannel(const std::uint8_t* data, std::size_t size) : IUChannelImpl(nullptr), data_(data), size_(size) {}
  ChannelType getType() override { return SOCKET_CHANNEL; }
  int Open() override {
    m_bOpened = true;
    return 0;
  }
  int Close() override {
    m_bOpened = false;
    return 0;
  }
  int Read(void* buffer, int length) override {
    if (pos_ >= size_) return -2;
    std::size_t n = size_ - pos_ < static_cast<std::size_t>(length) ? size_ - pos_ : static_cast<std::size_t>(length);
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int Write(const void*, int, int length) override { return length; }
  int isAvailable(int) override { return 1; }  // never wait: an exhausted input fails the next read
  int setProperties(UPropertyList&) override { return 0; }
  int getProperties(UPropertyList&) override { return 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class Credentials : public IUEventHandler {
 public:
  int HandleEvent(UTunnelEvent& event) override {
    if (event.type != EVENT_TYPE_REQUEST_PROXY_CREDENTIALS) return 3;
    ProxyCredInfo* info = q9tunnel::EventRecord<UProxyCredentialsEvent>(event).info;
    *info->user = "user";
    *info->domain = "DOMAIN";
    *info->password = "secret";
    UCryptedString::EncryptString(*info->password);
    return 0;
  }
  IUEventHandler2* getEventHandler2() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("Q9_REGISTRY_ROOT", "/nonexistent-q9-fuzz-registry", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Credentials handler;
  MemoryChannel memory(data, size);
  UProxyChannel proxy(&memory);
  proxy.setEventHandler(&handler);
  UPropertyList list;
  list.setValue("TunnelHost", "gw.example.test");
  list.setValue("TunnelPort", "443");
  list.setValue("ProxyHost", "proxy");
  list.setValue("TargetURL", "https://gw.example.test/");
  proxy.setProperties(list);
  int r = proxy.Open();
  if (r != 0 && proxy.isOpened()) std::abort();
  if (r == 0 && !proxy.m_bProxyConnection) std::abort();
  proxy.Close();

  MemoryChannel answer(data, size);
  UHTTP http(&answer);
  AutoMemory body(1000);
  UHttpHeaderList headers;
  http.makeRequest("GET / HTTP/1.0\r\n\r\n", body, headers);

  const char* bytes = reinterpret_cast<const char*>(data);
  UChunkedDecoder whole, single;
  std::string a, b;
  std::size_t takenWhole = whole.feed(bytes, size, a), takenSingle = 0;
  for (std::size_t i = 0; i < size && !single.done() && !single.failed(); ++i) takenSingle += single.feed(bytes + i, 1, b);
  if (a != b || whole.done() != single.done() || whole.failed() != single.failed()) std::abort();
  if (whole.done() && takenWhole != takenSingle) std::abort();
  if (a.size() > size) std::abort();
  return 0;
}
