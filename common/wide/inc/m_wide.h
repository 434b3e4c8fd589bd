// The wide-text pieces of the shared library that the programs built on UTF-16
// text use (the browser-launched host, the DNS relay service): conversions to
// and from UTF-8, checked numbers, character-set checks by character, URL
// escapes, the program/argument split of a command line, writing a text file,
// a name/value table of wide texts, and running a command.
//
// Every length and index counts UTF-16 units, as the wide CString does.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "m_object.h"
#include "m_strings.h"
#include "m_type_conversion.h"
#include "win/types.h"

// --- UTF-8 ----------------------------------------------------------------------------

// ToUtf8String and FromUtf8String are the foundation's (m_type_conversion.h).
// A wide text for a narrow log line or exception, and back.
inline CString Narrow(const CStringW& text) { return CString(ToUtf8String(text)); }
inline CStringW Widen(const char* text) { return FromUtf8String(text ? text : ""); }

// An owned buffer with the UTF-8 form of a wide text, without a terminating
// zero. Throws UException "WideCharToMultiByte() failed" when it cannot be made.
class UUTF8String {
 public:
  explicit UUTF8String(const CStringW& text);
  const unsigned char* data() const { return m_buffer.bytes(); }
  std::uint32_t length() const { return m_nLength; }

 private:
  AutoMemory m_buffer;
  std::uint32_t m_nLength = 0;
};

// --- numbers and character sets ------------------------------------------------------

// True when the text, trimmed of white space, is not empty and holds only the digits and "-".
bool isNumber(const CStringW& text);
// The text, trimmed, as a 16-bit number: *ok is 1 on success. A text that
// isNumber refuses gives 0; a value above 65535 (a leading "-" wraps around
// to one) gives 0 after the line "toUINT16() - EXCEPTION".
std::uint16_t toUINT16(const CStringW& text, int* ok);
// The value when it fits in 32 bits; otherwise throws UException
// "input value is greater then INT32_MAX" / "input value is less then INT32_MIN".
std::int32_t INT64ToINT32(std::int64_t value);
// True when the text is not empty, not longer than the maximum (0: none) and
// consists of characters of the scan set ("[A-Za-z0-9]", "[^&<>@#$!*%]"),
// compared by UTF-16 unit as a wide scanf reads them. Never throws; reasons
// are logged as the narrow check logs them.
bool checkCharacterSet(const CStringW& text, const char* set, int maxLength);
// The last eight characters (session identifiers and codes are logged only so).
CStringW LastEightChars(const CStringW& text);

// --- texts ----------------------------------------------------------------------------

// Each "%" followed by two hexadecimal digits becomes the one character of
// that value (no multi-byte decoding); everything else is copied.
CStringW UrlDecodeText(const CStringW& text);
// Program and arguments of a command line: both ends trimmed; a leading double
// quote runs the program to the next double quote, otherwise the split is at
// the first blank; in the program "/" becomes "\" and double quotes and
// apostrophes go; both parts trimmed. False (both empty) for a null text.
bool SplitCommandLine(const char16_t* commandLine, CStringW& program, CStringW& arguments);
// The first 2,000 characters of a text.
CStringW TextPrefix2000(const CStringW& text);
// The 16 bytes of a digest as 32 lower-case hexadecimal digits.
CStringW BytesToHexString(const unsigned char* digest16);
// "0x" and the primary language of the system's user-interface language; empty when none is set.
CStringW GetSystemUILanguageText();
// The system description at the head of a new log file, followed by a line end.
CStringW LogFileHeaderText();
// An IPv6 address from its text (each character narrowed to its low byte); false
// for a text of 520 or more characters or one that is no IPv6 address.
bool IPv6TextToAddress(const CStringW& text, in6_addr* address);

// Creates or empties the file and writes the text as UTF-8. The file is never
// opened through a symbolic link, and only a regular file of the user's own is
// written (a new one with mode 0600). Throws UException ("invalid filename",
// "_tfopen() failed", "_fputts() failed").
void writeToFile(const CStringW& path, const CStringW& text);

// --- name/value table -------------------------------------------------------------------

// Name/value pairs of wide texts, in order; names compared with the ASCII letters folded.
class UHashTableW {
 public:
  UHashTableW() = default;
  // An empty table filled from the list text (loadNameValueList).
  explicit UHashTableW(const CStringW& list) { loadNameValueList(list); }

  // Empties the table and fills it from "&"-separated items split at their
  // first "=" (name and value trimmed of blanks; no "=": an empty value); a
  // name that comes again takes the later value.
  int loadNameValueList(const CStringW& list);
  bool has(const CStringW& name) const { return indexOf(name) >= 0; }
  int indexOf(const CStringW& name) const;
  // The value of the name; the default when the name is absent.
  CStringW getValueByName(const CStringW& name, const CStringW& defaultValue = CStringW()) const;
  void setValue(const CStringW& name, const CStringW& value);
  int getCount() const { return static_cast<int>(m_items.size()); }
  const CStringW& getName(int i) const { return m_items[static_cast<std::size_t>(i)].first; }
  const CStringW& getValue(int i) const { return m_items[static_cast<std::size_t>(i)].second; }
  // name=value pairs joined by "&", nothing escaped.
  CStringW toQueryString() const;

 private:
  std::vector<std::pair<CStringW, CStringW>> m_items;
};

// --- commands and versions --------------------------------------------------------------

// Runs a command line (split by the Windows rules, the program looked up in
// PATH, never a shell) and waits until it ends, the cancel event is signalled
// or the time-out passes. The exit code; the system error code when it could
// not be started; 259 (still active) when it runs on after the wait: the
// program is never killed.
DWORD ExecuteCommand(const CStringW& commandLine, DWORD timeoutMs, HANDLE cancelEvent);
constexpr DWORD STILL_ACTIVE = 259;

// The file version of a module of the suite: 0 with both halves, otherwise
// the failure's code (-1 when none is known).
int GetFileVersion(const CStringW& path, DWORD* mostSignificant, DWORD* leastSignificant);
