// fuzz-deps: q9_parsers
// Pages after a logon post are outside input: any bytes build a complete
// document whose first form and refresh link read without a crash.
#include <cstddef>
#include <cstdint>

#include "HtmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UHtmlParser* p = nullptr;
  if (FAILED(CreateHtmlParser(&p))) return 0;
  CComPtr<IUnknown> keep(p->GetUnknown());
  p->Init(nullptr, nullptr);
  p->BeginPage();
  size_t half = size / 2;
  p->Feed(reinterpret_cast<const char*>(data), static_cast<DWORD>(half));
  p->Feed(reinterpret_cast<const char*>(data) + half, static_cast<DWORD>(size - half));
  p->FeedEnd(S_OK);
  CComBSTR action, url, user, password;
  p->GetFormAction(&action);
  p->GetRefreshUrl(&url);
  p->GetFormCredentials(&user, &password);
  return 0;
}
