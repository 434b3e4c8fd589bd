// fuzz-deps: q9_parsers
// The session cookies of a reply are outside input: any response cookie text
// answers the DUROdiredo, TIN and Q9_ST readers without a crash, and a Q9_ST
// value that reads as success wrote all three timeouts. Any number can be a
// field's value, so "written" is seen as two runs from different starting
// values ending equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HTTPParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string cookie = text.substr(0, text.find('\0'));
  LONGLONG max = -9, start = -9, inactivity = -9;
  LONGLONG max2 = -7, start2 = -7, inactivity2 = -7;
  HRESULT first = ExtractSessionTimeOutValues(cookie.c_str(), &max, &start, &inactivity);
  HRESULT second = ExtractSessionTimeOutValues(cookie.c_str(), &max2, &start2, &inactivity2);
  if (first != second) std::abort();
  if (first == S_OK && (max != max2 || start != start2 || inactivity != inactivity2)) std::abort();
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
