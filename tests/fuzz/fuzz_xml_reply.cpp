// fuzz-deps: q9_parsers
// Gateway replies are outside input: any bytes, cut into pieces where the
// first byte says, end in a parsed tree or none, and every getter answers
// (a value or a failure) without a crash; the reply fed in one piece
// answers every getter as the reply fed in pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PropertyBag.h"
#include "XMLParser.h"

namespace {

std::u16string Text(const CComBSTR& b) { return b.m_str ? std::u16string(b.m_str, SysStringLen(b.m_str)) : u"<null>"; }

// The getters' results and texts, in one list to compare.
bool Read(const char* text, size_t n, size_t step, std::vector<std::u16string>* out) {
  UXMLParser* p = nullptr;
  if (FAILED(CreateXMLParser(&p))) return false;
  CComPtr<IUnknown> keep(p->GetUnknown());
  p->Init(nullptr, nullptr);
  for (size_t at = 0; at < n; at += step) p->Feed(text + at, static_cast<DWORD>(n - at < step ? n - at : step));
  p->FeedEnd(S_OK);
  auto result = [out](HRESULT hr) { out->push_back(std::u16string(1, static_cast<char16_t>(hr & 0xFFFF)) + u"/" +
                                                   std::u16string(1, static_cast<char16_t>((hr >> 16) & 0xFFFF))); };
  LONG limited = 0;
  CComPtr<UPropertyArray> list, attrs;
  CComPtr<IDispatch> params;
  result(p->GetFavoritesList(&limited, &list));
  out->push_back(std::u16string(1, static_cast<char16_t>(limited)));
  result(p->GetFavoriteParams(&attrs, &params, CComBSTR(u"https://gw"), CComBSTR(u"sid")));
  CComBSTR a, b, c, d, e, f, g;
  result(p->GetToken(&a));
  result(p->GetNodeValue(CComBSTR(u"data\\forms\\form[1]\\parameters\\parameter[0]\\name"), &b));
  result(p->IsLogonAllowed(&c));
  result(p->GetClusterURL(&d));
  result(p->GetUserCredentials(&e, &f));
  result(p->GetPostData(&g));
  for (const std::u16string& s : {Text(a), Text(b), Text(c), Text(d), Text(e), Text(f), Text(g)}) out->push_back(s);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  std::vector<std::u16string> pieces, whole;
  if (!Read(text, n, step, &pieces) || !Read(text, n, n ? n : 1, &whole)) return 0;
  if (pieces != whole) __builtin_trap();
  return 0;
}
