// The parsed header block of one HTTP answer: the status line, its protocol
// and status code, and the header lines in order. Header names are looked up
// without regard to case; values come back exactly as they stood behind the
// colon (leading blank and trailing carriage return included), so callers trim.
#pragma once

#include <cstdint>

#include "m_object.h"
#include "m_strings.h"

class KeyValue : public UObject {
 public:
  KeyValue(const CString& name, const CString& value) : m_csKey(name), m_csValue(value) {}
  ~KeyValue() override = default;
  CString m_csKey;
  CString m_csValue;
};

class UHttpHeaderList {
 public:
  UHttpHeaderList() = default;
  ~UHttpHeaderList();
  UHttpHeaderList(const UHttpHeaderList&) = delete;
  UHttpHeaderList& operator=(const UHttpHeaderList&) = delete;

  // 1 parsed, 0 not (an empty block or one without a line feed changes nothing).
  // Adds to the items already held and replaces the status line.
  int parse(const void* data, std::uint32_t length);
  // The first value whose name matches (case ignored); 'value' unchanged when none.
  int getValue(const char* name, CString& value);
  // The n-th "Proxy-Authenticate" value, counting matches only.
  int getProxyAuthenticate(int index, CString& value);
  // 1 with the item's name and value; 0 for an index outside the items.
  int getAt(int index, CString& name, CString& value);
  int getCount() { return m_items.getCount(); }
  CString getStatusLine() const { return m_csStatusLine; }
  const CString& getProtocol() const { return m_csProtocol; }
  void clear();

  std::int32_t statusCode = 0;

 private:
  void parseStatusLine();
  KeyValue* item(int index);

  CString m_csStatusLine;
  CString m_csProtocol;
  UList m_items;
};
