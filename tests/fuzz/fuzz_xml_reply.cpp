// fuzz-deps: q9_parsers
// Gateway replies are outside input: any bytes, cut into pieces where the
// first byte says, end in a parsed tree or none, and every getter answers
// (a value or a failure) without a crash.
#include <cstddef>
#include <cstdint>

#include "PropertyBag.h"
#include "XMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  UXMLParser* p = nullptr;
  if (FAILED(CreateXMLParser(&p))) return 0;
  CComPtr<IUnknown> keep(p->GetUnknown());
  p->Init(nullptr, nullptr);
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  for (size_t at = 0; at < n; at += step) p->Feed(text + at, static_cast<DWORD>(n - at < step ? n - at : step));
  p->FeedEnd(S_OK);
  LONG limited = 0;
  CComPtr<UPropertyArray> list, attrs;
  CComPtr<IDispatch> params;
  p->GetFavoritesList(&limited, &list);
  p->GetFavoriteParams(&attrs, &params, CComBSTR(u"https://gw"), CComBSTR(u"sid"));
  CComBSTR a, b, c, d, e, f, g;
  p->GetToken(&a);
  p->GetNodeValue(CComBSTR(u"data\\forms\\form[1]\\parameters\\parameter[0]\\name"), &b);
  p->IsLogonAllowed(&c);
  p->GetClusterURL(&d);
  p->GetUserCredentials(&e, &f);
  p->GetPostData(&g);
  return 0;
}
