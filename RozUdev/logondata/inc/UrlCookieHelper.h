// The cookies of a logon between two processes: the cookies of a set of URLs
// read from this process's cookie store into a fixed-layout cookie block (the
// block lies in the shared logon data), a block turned back into a map, and a
// map written into this process's cookie store.
//
// The block's layout is fixed for both processes: 50 URL slots back to back,
// each a URL (4096 UTF-16 characters with the terminator), 32 cookie records
// and the number of records in use. A record is a cookie's name, value,
// domain, path (UTF-16, zero-terminated), its flags, the two halves of its
// expiry as a file time and whether it has one. Little-endian, explicit offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "m_strings.h"
#include "win/types.h"

namespace UrlCookieHelper {

// Field sizes in characters, the terminator included.
constexpr std::size_t kNameChars = 256;
constexpr std::size_t kValueChars = 4096;
constexpr std::size_t kDomainChars = 256;
constexpr std::size_t kPathChars = 256;
constexpr std::size_t kUrlChars = 4096;

// Record layout.
constexpr std::size_t kRecordName = 0;
constexpr std::size_t kRecordValue = 512;
constexpr std::size_t kRecordFlags = 8704;
constexpr std::size_t kRecordDomain = 8708;
constexpr std::size_t kRecordPath = 9220;
constexpr std::size_t kRecordExpiryLow = 9732;
constexpr std::size_t kRecordExpiryHigh = 9736;
constexpr std::size_t kRecordExpirySet = 9740;
constexpr std::size_t kRecordSize = 9744;

// Slot and block layout.
constexpr std::size_t kRecordsPerSlot = 32;
constexpr std::size_t kSlotUrl = 0;
constexpr std::size_t kSlotRecords = 8192;
constexpr std::size_t kSlotCount = 320000;
constexpr std::size_t kSlotSize = 320004;
constexpr std::size_t kSlots = 50;
constexpr std::size_t kBlockSize = kSlots * kSlotSize;  // 16,000,200

struct CookieRecord {
  std::u16string name, value, domain, path;
  DWORD flags = 0;
  DWORD expiryLow = 0, expiryHigh = 0;
  BOOL expirySet = FALSE;  // FALSE: a session cookie
  bool operator==(const CookieRecord&) const = default;
};

// URL -> its cookies; each URL once.
using CookieMap = std::map<CString, std::vector<CookieRecord>>;
// The URLs whose cookies are read, each once, in order.
using UrlSet = std::set<std::u16string>;

// Reads the cookies of the first 50 URLs of the set (HttpOnly ones too) into
// the block, one slot each from the first. A URL too long for its field takes
// no slot; a cookie beyond the 32 of a slot or with a text too long for its
// field is left out; each is logged. A URL whose cookies cannot be read keeps
// its slot with the count untouched. A null block or an empty set does nothing.
void GetCookiesForUrls(const UrlSet& urls, std::uint8_t* block);

// Writes every record of the map into this process's cookie store: the cookie
// URL is "http://" (a key that begins so, in any letter case) or "https://",
// followed by the record's domain. A cookie that cannot be set is logged and
// skipped.
void SetCookiesForUrls(const CookieMap& map);

// The cookie URL of a record under a map key.
CString CookieUrl(const CString& key, const std::u16string& domain);

// Turns the first 'slots' slots (at most 50) of a block into a map, stopping
// at the first slot whose URL is empty. Every read stays inside its field: a
// slot whose URL is not terminated there ends the walk, a record with a text
// not terminated there is left out, and a slot counts at most 32 records. A
// slot without records gives no entry; with sessionOnly only the cookies
// without expiry are taken (a slot of persistent cookies only still gives its
// entry, empty). A URL already in the map is not added again.
void ReadCookieBlock(const std::uint8_t* block, std::size_t slots, bool sessionOnly, CookieMap* map);

// Little-endian access and bounded texts, shared with the logon data's layout.
std::uint32_t ReadU32(const std::uint8_t* at);
void WriteU32(std::uint8_t* at, std::uint32_t value);
// The text of a field of 'chars' characters; false when no terminator is inside it.
bool ReadText(const std::uint8_t* at, std::size_t chars, std::u16string* text);
// Writes the text and its terminator; the caller has checked that it fits.
void WriteText(std::uint8_t* at, const std::u16string& text);
// Whether a record's texts fit their fields; writes a record that does.
bool RecordFits(const CookieRecord& record);
void WriteRecord(std::uint8_t* at, const CookieRecord& record);

}  // namespace UrlCookieHelper
