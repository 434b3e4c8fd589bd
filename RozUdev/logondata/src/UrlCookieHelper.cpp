// The cookie block of a logon run: reading the store into it, reading it back
// into a map, and writing a map into the store.
#include "UrlCookieHelper.h"

#include <cstring>

#include "Uri.h"
#include "m_log.h"
#include "m_paths.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace UrlCookieHelper {

namespace {

// A string cannot be built from a null pointer, so a missing field becomes an empty text.
std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

CString Loggable(const std::u16string& url) { return LoggableURL(WideToUtf8(url.c_str()).c_str()); }

// The record of a cookie, or false when a text is too long for its field.
bool FitRecord(const INTERNET_COOKIE2& c, CookieRecord* r) {
  // The record is filled even when the answer is false: GetCookiesForUrls logs its name and clears
  // its value in that case too.
  r->name = Text(c.pwszName);
  r->value = Text(c.pwszValue);
  r->domain = Text(c.pwszDomain);
  r->path = Text(c.pwszPath);
  r->flags = c.dwFlags;
  r->expiryLow = c.ftExpires.dwLowDateTime;
  r->expiryHigh = c.ftExpires.dwHighDateTime;
  r->expirySet = c.fExpiresSet;
  return RecordFits(*r);
}

}  // namespace

// Strictly less, because the terminator needs the last place of a field. WriteText checks no
// bounds, so this has to hold before WriteRecord is called.
bool RecordFits(const CookieRecord& r) {
  return r.name.size() < kNameChars && r.value.size() < kValueChars && r.domain.size() < kDomainChars &&
         r.path.size() < kPathChars;
}

void WriteRecord(std::uint8_t* at, const CookieRecord& r) {
  WriteText(at + kRecordName, r.name);
  WriteText(at + kRecordValue, r.value);
  WriteU32(at + kRecordFlags, r.flags);
  WriteText(at + kRecordDomain, r.domain);
  WriteText(at + kRecordPath, r.path);
  WriteU32(at + kRecordExpiryLow, r.expiryLow);
  WriteU32(at + kRecordExpiryHigh, r.expiryHigh);
  WriteU32(at + kRecordExpirySet, r.expirySet ? 1 : 0);
}

namespace {

// Fails when a text has no terminator within its field. The record may then be partly filled, and
// ReadCookieBlock drops it.
bool ReadRecord(const std::uint8_t* at, CookieRecord* r) {
  if (!ReadText(at + kRecordName, kNameChars, &r->name) || !ReadText(at + kRecordValue, kValueChars, &r->value) ||
      !ReadText(at + kRecordDomain, kDomainChars, &r->domain) || !ReadText(at + kRecordPath, kPathChars, &r->path))
    return false;
  r->flags = ReadU32(at + kRecordFlags);
  r->expiryLow = ReadU32(at + kRecordExpiryLow);
  r->expiryHigh = ReadU32(at + kRecordExpiryHigh);
  r->expirySet = ReadU32(at + kRecordExpirySet) != 0;
  return true;
}

}  // namespace

// Works byte by byte, so the address needs no alignment and the order is the same on every
// machine: 90 1F 00 00 gives 0x1F90. The casts keep the top byte's shift out of signed arithmetic.
std::uint32_t ReadU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void WriteU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads at most the given number of characters, two bytes each. Without a terminator among them
// the text is emptied, so no caller goes on with a cut-off value.
bool ReadText(const std::uint8_t* at, std::size_t chars, std::u16string* text) {
  text->clear();
  for (std::size_t i = 0; i < chars; ++i) {
    char16_t c = static_cast<char16_t>(at[2 * i] | at[2 * i + 1] << 8);
    if (c == 0) return true;
    text->push_back(c);
  }
  text->clear();
  return false;
}

void WriteText(std::uint8_t* at, const std::u16string& text) {
  // Runs one step past the last character to store the terminator: 3 characters take 8 bytes. The
  // caller must have made sure that they fit.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    char16_t c = i < text.size() ? text[i] : 0;
    at[2 * i] = static_cast<std::uint8_t>(c & 0xFF);
    at[2 * i + 1] = static_cast<std::uint8_t>(c >> 8);
  }
}

// Expects a zeroed block with room for kSlots slots: the count of a slot is not written when its
// lookup fails, and zero then stands for no cookies.
void GetCookiesForUrls(const UrlSet& urls, std::uint8_t* block) {
  if (!block || urls.empty()) return;
  std::size_t slot = 0;
  for (const std::u16string& url : urls) {
    if (slot >= kSlots) break;
    if (url.size() >= kUrlChars) {
      Q9LOG_WARNF("GetCookiesForUrls", "Cookies of %1 skipped: the URL is too long", Loggable(url.substr(0, 200)));
      continue;
    }
    std::uint8_t* at = block + slot * kSlotSize;
    INTERNET_COOKIE2* cookies = nullptr;
    DWORD count = 0;
    DWORD error = InternetGetCookieEx2(url.c_str(), nullptr, INTERNET_COOKIE_NON_SCRIPT, &cookies, &count);
    if (error) {
      Q9LOG_WARNF("GetCookiesForUrls", "Failed to get cookie for %1, error %2", Loggable(url), SGetErrorText(error));
    } else {
      std::uint32_t written = 0;
      for (DWORD i = 0; i < count; ++i) {
        CookieRecord record;
        // Surplus cookies do not end the loop, so each one gets its own warning.
        if (written >= kRecordsPerSlot) {
          Q9LOG_WARNF("GetCookiesForUrls", "Cookie %1 of %2 skipped: more than 32 cookies", WideToUtf8(Text(cookies[i].pwszName).c_str()).substr(0, 64).c_str(), Loggable(url));
        } else if (!FitRecord(cookies[i], &record)) {
          Q9LOG_WARNF("GetCookiesForUrls", "Cookie %1 of %2 skipped: a field is too long", WideToUtf8(record.name.substr(0, 64).c_str()).c_str(), Loggable(url));
        } else {
          WriteRecord(at + kSlotRecords + written * kRecordSize, record);
          ++written;
        }
        // Clears the record's copy of the value before its buffer is freed, also when the record
        // was refused.
        if (!record.value.empty()) std::memset(record.value.data(), 0, record.value.size() * sizeof(char16_t));
      }
      WriteU32(at + kSlotCount, written);
    }
    if (cookies) InternetFreeCookies(cookies, count);
    // The slot is used even when the lookup failed or found nothing. An empty URL here would make
    // ReadCookieBlock stop and miss the slots after it.
    WriteText(at + kSlotUrl, url);
    ++slot;
  }
}

// Takes the scheme from the map's key and the host from the cookie's domain. The prefix of 7
// characters is compared without regard to case; a key without it, or a shorter one, gives https.
CString CookieUrl(const CString& key, const std::u16string& domain) {
  const bool http = key.GetLength() >= 7 && key.Left(7).CompareNoCase("http://") == 0;
  return CString(http ? "http://" : "https://") + WideToUtf8(domain.c_str()).c_str();
}

// Each cookie is set on its own: a failure is logged and the next one follows, so the caller gets
// no result.
void SetCookiesForUrls(const CookieMap& map) {
  for (const auto& entry : map) {
    if (entry.first.IsEmpty() || entry.second.empty()) continue;
    for (const CookieRecord& r : entry.second) {
      std::u16string url = Utf8ToWide(CookieUrl(entry.first, r.domain).GetString());
      INTERNET_COOKIE2 cookie{};
      // The structure borrows the record's buffers through non-const pointers; the map owns them
      // and outlives the call.
      cookie.pwszName = const_cast<LPWSTR>(r.name.c_str());
      cookie.pwszValue = const_cast<LPWSTR>(r.value.c_str());
      cookie.pwszDomain = const_cast<LPWSTR>(r.domain.c_str());
      cookie.pwszPath = const_cast<LPWSTR>(r.path.c_str());
      cookie.dwFlags = r.flags;
      cookie.ftExpires = FILETIME{r.expiryLow, r.expiryHigh};
      cookie.fExpiresSet = r.expirySet;
      DWORD error = InternetSetCookieEx2(url.c_str(), &cookie, nullptr, INTERNET_COOKIE_NON_SCRIPT, nullptr);
      if (error)
        Q9LOG_WARNF("SetCookiesForUrls", "Failed to set cookie for %1, error %2", LoggableURL(entry.first.GetString()),
                    SGetErrorText(error));
    }
  }
}

void ReadCookieBlock(const std::uint8_t* block, std::size_t slots, bool sessionOnly, CookieMap* map) {
  if (!block || !map) return;
  if (slots > kSlots) slots = kSlots;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const std::uint8_t* at = block + slot * kSlotSize;
    std::u16string url;
    // An empty or unterminated URL ends the whole reading, not just this slot, since the writers
    // leave no gaps.
    if (!ReadText(at + kSlotUrl, kUrlChars, &url) || url.empty()) break;
    std::uint32_t count = ReadU32(at + kSlotCount);
    if (count == 0) continue;
    // The count comes from the section, so it is capped to keep the reads within the slot.
    if (count > kRecordsPerSlot) count = kRecordsPerSlot;
    std::vector<CookieRecord> records;
    for (std::uint32_t i = 0; i < count; ++i) {
      CookieRecord r;
      if (!ReadRecord(at + kSlotRecords + i * kRecordSize, &r)) continue;
      // A record without an expiry is a session cookie, the only kind kept when sessionOnly is
      // set.
      if (sessionOnly && r.expirySet) continue;
      records.push_back(std::move(r));
    }
    // The list can be empty when every record was dropped; SetCookiesForUrls skips such an entry.
    map->emplace(CString(WideToUtf8(url.c_str()).c_str()), std::move(records));
  }
}

}  // namespace UrlCookieHelper
