/*
 * Cuts a raw HTTP response head into an upper-cased status line and a list of name/value pairs,
 * then answers lookups on them. Parsing ends by taking the protocol and numeric code out of the
 * status line. It appends to m_items, so an object used again needs clear() first. The lookups
 * lock the list, ignore case in names, and return 1 when found or 0 with the output untouched.
 */
#include "u_httpheaderlist.h"

#include <cctype>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Bytes as text without their NUL bytes.
CString TextWithoutNul(const char* p, std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i]) s.push_back(p[i]);
  return CString(s);
}

bool SameName(const CString& a, const char* b) {
  CString x(a), y(b);
  x.MakeUpper();
  y.MakeUpper();
  return x == y;
}

}  // namespace

UHttpHeaderList::~UHttpHeaderList() { m_items.removeAll(); }

KeyValue* UHttpHeaderList::item(int index) { return static_cast<KeyValue*>(m_items.getObject(index)); }

int UHttpHeaderList::parse(const void* data, std::uint32_t length) {
  if (length == 0 || !data) return 0;
  const char* p = static_cast<const char*>(data);
  const char* end = p + length;
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', length));
  if (!lf) return 0;

  m_csStatusLine = TextWithoutNul(p, static_cast<std::size_t>(lf - p));
  m_csStatusLine.MakeUpper();

  const char* line = lf + 1;
  while (line < end) {
    const char* next = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (!next) break;  // a last line without its line feed adds nothing
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(next - line)));
    // A line without a colon, such as the empty line that ends the headers, is skipped and the
    // scan goes on to the end of the data.
    if (colon) {
      // Only the first colon splits. "Host: a:80\r\n" hands KeyValue the texts "Host" and "
      // a:80\r", with blank and carriage return still in place.
      auto* kv = new KeyValue(TextWithoutNul(line, static_cast<std::size_t>(colon - line)),
                              TextWithoutNul(colon + 1, static_cast<std::size_t>(next - colon - 1)));
      m_items.addObject(kv);
    }
    line = next + 1;
  }
  parseStatusLine();
  return 1;
}

void UHttpHeaderList::parseStatusLine() {
  int blank = m_csStatusLine.Find(' ');
  // Without a blank there is no code to read, and protocol and statusCode keep their former
  // values.
  if (m_csStatusLine.IsEmpty() || blank < 0) return;
  m_csProtocol = m_csStatusLine.Left(blank);
  const char* rest = m_csStatusLine.GetString() + blank + 1;
  while (*rest && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
  // The number at the start of the code, as atol reads it, kept within 32 bits.
  long long v = std::strtoll(rest, nullptr, 10);
  statusCode = static_cast<std::int32_t>(v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v);
}

int UHttpHeaderList::getValue(const char* name, CString& value) {
  if (!name) return 0;
  UAutoSync lock(m_items);
  for (int i = 0; i < m_items.getCount(); ++i) {
    KeyValue* kv = item(i);
    if (kv && SameName(kv->m_csKey, name)) {
      value = kv->m_csValue;
      return 1;
    }
  }
  return 0;
}

int UHttpHeaderList::getProxyAuthenticate(int index, CString& value) {
  UAutoSync lock(m_items);
  int seen = 0;
  for (int i = 0; i < m_items.getCount(); ++i) {
    KeyValue* kv = item(i);
    if (!kv || !SameName(kv->m_csKey, "Proxy-Authenticate")) continue;
    // index counts matching headers only, from 0, so index 1 yields the second Proxy-Authenticate
    // header wherever it stands in the list.
    if (seen++ == index) {
      value = kv->m_csValue;
      return 1;
    }
  }
  return 0;
}

int UHttpHeaderList::getAt(int index, CString& name, CString& value) {
  UAutoSync lock(m_items);
  if (index < 0 || index >= m_items.getCount()) return 0;
  KeyValue* kv = item(index);
  if (!kv) return 0;
  name = kv->m_csKey;
  value = kv->m_csValue;
  return 1;
}

void UHttpHeaderList::clear() {
  m_csStatusLine.Empty();
  m_csProtocol.Empty();
  m_items.removeAll();
  statusCode = 0;
}
