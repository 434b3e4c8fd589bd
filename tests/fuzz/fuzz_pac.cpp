// fuzz-deps: q9_commonctrl
// Proxy auto-configuration scripts come from the network: any script, URL and
// host go through loading and FindProxyForURL under the engine's deadline and
// memory cap, and come back with an answer or a refusal, never a crash or a
// hang. The input is "URL\nHOST\nSCRIPT". Names resolve through a fixed table
// here and the clock stands still, so no name is looked up and runs repeat.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PACParser.h"

namespace {

class FixedEnvironment : public IPacEnvironment {
 public:
  bool CurrentTime(bool utc, std::tm* out) override {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;  // February, a leap year
    t.tm_mday = 29;
    t.tm_wday = 4;
    t.tm_hour = utc ? 23 : 0;
    t.tm_min = 59;
    t.tm_sec = 30;
    *out = t;
    return true;
  }
  // This machine is 192.0.2.7; names under ".invalid" do not resolve; any
  // other name gets one or two addresses of 10.0.0.0/8 made from its text.
  bool ResolveName(const std::string& name, std::vector<std::uint32_t>* addresses) override {
    if (name.empty()) {
      addresses->push_back(Address(192, 0, 2, 7));
      return true;
    }
    if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".invalid") == 0) return false;
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    addresses->push_back(Address(10, h >> 16 & 0xFF, h >> 8 & 0xFF, h & 0xFF));
    if (h & 0x1000000u) addresses->push_back(Address(10, h & 0xFF, h >> 8 & 0xFF, h >> 16 & 0xFF));
    return true;
  }

 private:
  static std::uint32_t Address(unsigned a, unsigned b, unsigned c, unsigned d) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);  // network byte order
    return v;
  }
};

std::string_view NextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static FixedEnvironment environment;
  SetPacEnvironment(&environment);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string url(NextLine(rest));
  std::string host(NextLine(rest));
  std::string script(rest);
  CPACParser* parser = new CPACParser();
  std::unique_ptr<CPACParser, UReleaser<CPACParser>> hold(parser);
  if (!parser->InitializeScriptFrame()) std::abort();
  // A deadline shorter than the product's keeps endless scripts from eating
  // the run; the code that stops them is the same.
  parser->SetDeadlineForTest(std::chrono::milliseconds(200));
  if (!parser->LoadScript(script.c_str())) return 0;
  for (int call = 0; call < 2; ++call) {
    char* answer = nullptr;
    bool found = parser->FindProxyForURL(url.c_str(), host.c_str(), &answer);
    if (found != (answer != nullptr)) std::abort();
    if (answer) {
      volatile std::size_t n = std::strlen(answer);
      (void)n;
      std::free(answer);
    }
  }
  return 0;
}
