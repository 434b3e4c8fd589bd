// fuzz-deps: q9_parsers
// The session cookies of a reply are outside input: any response cookie text
// answers the DUROdiredo, TIN and Q9_ST readers without a crash, and a Q9_ST
// value that reads as success wrote all three timeouts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HTTPParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string cookie = text.substr(0, text.find('\0'));
  LONGLONG max = -9, start = -9, inactivity = -9;
  if (ExtractSessionTimeOutValues(cookie.c_str(), &max, &start, &inactivity) == S_OK &&
      (max == -9 || start == -9 || inactivity == -9))
    std::abort();
  UHTTPParser* p = nullptr;
  if (FAILED(CreateHTTPParser(&p))) return 0;
  CComPtr<IUnknown> keep(p->GetUnknown());
  p->Init(nullptr, nullptr);
  p->Download()->SetResponseCookies(cookie.c_str());
  CComBSTR sid, value;
  LONGLONG tin = 0;
  p->GetSessionId(u"https://gw/", &sid);
  p->GetSessionTIN(u"https://gw/", &tin);
  p->GetSessionTimeouts(u"https://gw/", &max, &start, &inactivity);
  p->GetCookie(u"https://gw/", u"VHOST", &value, TRUE);
  return 0;
}
