// fuzz-deps: q9_client_ui
// Any notification text is shown without a crash: every link's range lies in
// the shown text (in characters), the links follow one another, and the shown
// text never holds more bytes than the text it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DetailsLogic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the text ends at its first zero, as the document's does
  std::vector<NotificationLink> links;
  const CString shown = FormatNotificationText(text.c_str(), links);
  const std::string out(shown.GetString());
  if (out.size() > text.size()) std::abort();
  long characters = 0;
  for (unsigned char c : out)
    if ((c & 0xC0) != 0x80) ++characters;
  long previous = 0;
  for (const NotificationLink& l : links) {
    if (l.first < previous || l.end < l.first || l.end > characters) std::abort();
    if (text.find(l.address.GetString()) == std::string::npos) std::abort();
    previous = l.end;
  }
  return 0;
}
