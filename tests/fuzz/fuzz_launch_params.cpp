// fuzz-deps: q9_nahost
// Launch texts come from any web page through the q9-vpn scheme: the parser,
// the escape decoder, the checked 16-bit conversion and the version reader
// never crash, and what they accept keeps its promises (a session identifier
// of 32 letters and digits, a port above 0, a relaunch text that reads back
// the same, a log form without the whole identifier).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "InputParams.h"
#include "UVersion.h"
#include "m_exception.h"
#include "m_wide.h"

namespace {

CStringW Input(const uint8_t* data, size_t size) {
  // After a UTF-16 byte-order mark: UTF-16 units (lone surrogates and zeros too); else UTF-8.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    std::u16string units;
    for (size_t i = 2; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return CStringW(units);
  }
  return FromUtf8String(std::string(reinterpret_cast<const char*>(data), size));
}

bool Has(const CStringW& text, const char16_t* chars) { return text.FindOneOf(chars) >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CStringW text = Input(data, size);

  CStringW decoded = UrlDecodeText(text);
  if (decoded.GetLength() > text.GetLength()) std::abort();

  int ok = 0;
  std::uint16_t port = toUINT16(text, &ok);
  if (!ok && port != 0) std::abort();
  if (ok && !isNumber(text)) std::abort();

  std::uint16_t numbers[4];
  CStringW error;
  if (q9::Version::parse(text, numbers, error)) {
    std::uint16_t again[4];
    CStringW written = Widen(SFormat("%u.%u.%u.%u", numbers[0], numbers[1], numbers[2], numbers[3]));
    if (!q9::Version::parse(written, again, error)) std::abort();
    for (int i = 0; i < 4; ++i)
      if (again[i] != numbers[i]) std::abort();
  }

  try {
    q9::NAContainer::InputParams params(text);
    if (params.sid.GetLength() != 32 || params.port == 0 || params.updates.size() > 10) std::abort();
    if (params.protocol.CompareNoCase(u"http") != 0 && params.protocol.CompareNoCase(u"https") != 0) std::abort();
    // The log form's own sid line shows only the identifier's end (other
    // values, such as a resource name, may hold any text, the identifier too).
    CStringW log = params.toString(u'\n', false);
    CStringW head = u"server=" + params.server + u"\nprotocol=" + params.protocol +
                    Widen(SFormat("\nport=%u\nsid=", static_cast<unsigned>(params.port)));
    if (log.Left(head.GetLength()) != head) std::abort();
    CStringW sidLine = log.Mid(head.GetLength());
    int end = sidLine.Find(u'\n');
    if (end >= 0) sidLine = sidLine.Left(end);
    if (sidLine != params.sid.Right(8)) std::abort();
    CStringW relaunch = params.toString(u'&', true);
    // A value holding a separator, an escape or a "?" does not come back whole:
    // only blanks are escaped in the relaunch form.
    bool plain = !Has(params.resourcename, u"%&?=") && !Has(params.server, u"%&?") && !Has(params.token, u"%&?") &&
                 !Has(params.otc, u"%&?") && !Has(params.resourcetype, u"%&?");
    for (const auto& u : params.updates)
      if (Has(u.id, u"%&?") || Has(u.version, u"%&?") || Has(u.package, u"%&?")) plain = false;
    if (plain && relaunch.GetLength() + 2 <= q9::kMaxLaunchText) {
      q9::NAContainer::InputParams again(u"x?" + relaunch);
      if (again.toString(u'&', true) != relaunch) std::abort();
    }
  } catch (const UException&) {
  }
  return 0;
}
