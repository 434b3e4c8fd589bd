// fuzz-deps: q9_propbag
// Property-bag streams are read back from what callers persisted: any bytes
// load or are refused without a crash, what loaded (all of it, or the whole
// records before a refusal) saves, and the saved form loads again to the same
// entries and saves to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PropertyBag.h"

namespace {

std::vector<BYTE> Save(CPropertyBag2Ex* bag) {
  CComPtr<IStream> s;
  if (FAILED(q9com::CreateMemoryStream(nullptr, 0, &s)) || FAILED(bag->Save(s, TRUE))) std::abort();
  const BYTE* bytes;
  ULONG n;
  if (!q9com::MemoryStreamContent(s, &bytes, &n)) std::abort();
  return std::vector<BYTE>(bytes, bytes + n);
}

CPropertyBag2Ex* Bag() {
  CPropertyBag2Ex* bag = nullptr;
  if (FAILED(CreatePropertyBag2Ex(&bag))) std::abort();
  return bag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CComPtr<IStream> in;
  if (FAILED(q9com::CreateMemoryStream(data, static_cast<ULONG>(size), &in))) return 0;
  CPropertyBag2Ex* bag = Bag();
  bag->Load(in);
  std::vector<BYTE> first = Save(bag);
  CPropertyBag2Ex* again = Bag();
  CComPtr<IStream> back;
  q9com::CreateMemoryStream(first.data(), static_cast<ULONG>(first.size()), &back);
  if (FAILED(again->Load(back)) || again->size() != bag->size()) std::abort();
  if (Save(again) != first) std::abort();
  static_cast<IPropertyBag*>(again)->Release();
  static_cast<IPropertyBag*>(bag)->Release();
  return 0;
}
