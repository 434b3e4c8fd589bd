// fuzz-deps: q9_logondata
// The logon-UI process's output is outside input to the session that reads
// it: any bytes at the start of the logon data section (the output form and
// the first slots of its cookie block) are read within their fields, give a
// session id of 0 or 32 characters, at most 50 URLs of at most 32 cookies,
// and leave no credential behind in the section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SharedLogonData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SharedLogonData* section = [] {
    auto* s = new SharedLogonData();
    if (s->CreateSection()) std::abort();
    return s;
  }();
  static size_t dirty = 0;
  std::uint8_t* view = section->view();
  if (size > SharedLogonData::kSize) size = SharedLogonData::kSize;
  std::memset(view, 0, dirty);
  std::memcpy(view, data, size);
  dirty = size;
  SharedLogonData::Result r;
  if (section->GetOutputData(&r) == 0) {
    if (!r.sessionId.empty() && r.sessionId.size() != 32) std::abort();
    if (r.cookies.size() > UrlCookieHelper::kSlots) std::abort();
    for (const auto& entry : r.cookies)
      if (entry.second.size() > UrlCookieHelper::kRecordsPerSlot) std::abort();
    if (r.credentials) {
      for (std::size_t offset : {SharedLogonData::kOutUserName, SharedLogonData::kOutPassword,
                                 SharedLogonData::kOutLogonDomain})
        for (std::size_t i = 0; i < 2048; ++i)
          if (view[offset + i]) std::abort();
    }
    HRESULT code = 0;
    std::u16string text;
    if (r.sessionId.empty() && section->GetOutputErrorData(&code, &text) == 0 && text.size() >= 4096) std::abort();
  }
  UrlCookieHelper::CookieMap all;
  UrlCookieHelper::ReadCookieBlock(view + SharedLogonData::kOutCookies, UrlCookieHelper::kSlots, false, &all);
  if (all.size() > UrlCookieHelper::kSlots) std::abort();
  return 0;
}
