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
#include "test_channel.h"
#include "u_quenmar.h"

namespace {

// The peer "sends" the fuzz input; once it is read, the peer has closed.
void Answering(TestChannel& channel, const std::uint8_t* data, std::size_t size) {
  if (size) channel.reads.emplace_back(reinterpret_cast<const char*>(data), size);
  channel.readWhenEmpty = -2;
  channel.availableWhenEmpty = 1;
}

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
  TestChannel memory;
  Answering(memory, data, size);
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

  TestChannel answer;
  Answering(answer, data, size);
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
