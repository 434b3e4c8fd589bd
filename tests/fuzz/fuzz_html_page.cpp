// fuzz-deps: q9_parsers
// Pages after a logon post are outside input: any bytes build a complete
// document whose first form and refresh link read without a crash, and the
// page fed whole reads as the page fed in two pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HtmlParser.h"

namespace {

struct Answers {
  HRESULT action = 0, refresh = 0, credentials = 0;
  std::u16string texts[4];
  bool operator==(const Answers& o) const {
    for (int i = 0; i < 4; ++i)
      if (texts[i] != o.texts[i]) return false;
    return action == o.action && refresh == o.refresh && credentials == o.credentials;
  }
};

std::u16string Text(const CComBSTR& b) { return b.m_str ? std::u16string(b.m_str, SysStringLen(b.m_str)) : u"<null>"; }

bool Read(const uint8_t* data, size_t size, size_t cut, Answers* out) {
  UHtmlParser* p = nullptr;
  if (FAILED(CreateHtmlParser(&p))) return false;
  CComPtr<IUnknown> keep(p->GetUnknown());
  p->Init(nullptr, nullptr);
  p->BeginPage();
  p->Feed(reinterpret_cast<const char*>(data), static_cast<DWORD>(cut));
  p->Feed(reinterpret_cast<const char*>(data) + cut, static_cast<DWORD>(size - cut));
  p->FeedEnd(S_OK);
  CComBSTR action, url, user, password;
  out->action = p->GetFormAction(&action);
  out->refresh = p->GetRefreshUrl(&url);
  out->credentials = p->GetFormCredentials(&user, &password);
  out->texts[0] = Text(action);
  out->texts[1] = Text(url);
  out->texts[2] = Text(user);
  out->texts[3] = Text(password);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Answers halves, whole;
  if (!Read(data, size, size / 2, &halves) || !Read(data, size, size, &whole)) return 0;
  if (!(halves == whole)) __builtin_trap();
  return 0;
}
