/*
 * Decides which log records are shown, and supplies the case-insensitive text searches this needs.
 * The setters bring their input into the form the test compares with (decimal level texts, the
 * empty string for a missing module, lowered text, 64-bit times), so the test itself does little
 * converting. The criteria are one shared object that the filter's methods reach under its lock,
 * while the actual test belongs to the criteria and takes no lock, so it also runs on a copy.
 * Exclusions and the time range are checked first, and the text search, the costliest step, comes
 * last.
 */
#include "LogFilter.h"

#include <locale.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace {

struct FoldTable {
  unsigned char lower[256];
  FoldTable() {
    for (int i = 0; i < 256; ++i) lower[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  }
};
const FoldTable kFold;

// Records without a module give an empty field, so the list keeps the empty string and the test
// can compare directly.
std::string Canonical(const std::string& name) { return name == kNoModuleName ? std::string() : name; }

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(kFold.lower[static_cast<unsigned char>(c)]);
  return out;
}

// The needle must be lowered already: only the text's bytes go through the table, so a capital in
// the needle would not match beyond its first byte.
bool ContainsLowered(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const unsigned char first = static_cast<unsigned char>(needle[0]);
  // The first byte in either case, found with memchr when it is not a letter's.
  const unsigned char upper = first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - 32) : first;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  // The last start at which the needle still fits: 10 bytes of text and a needle of 3 give offset
  // 7. The size check above keeps the subtraction from wrapping.
  const unsigned char* last = p + (text.size() - needle.size());
  const unsigned char* n = reinterpret_cast<const unsigned char*>(needle.data());
  for (; p <= last; ++p) {
    if (*p != first && *p != upper) {
      if (upper == first) {
        // The + 1 includes the start at 'last' itself. A hit falls through to the comparison
        // below.
        p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
        if (!p) return false;
      } else {
        continue;
      }
    }
    std::size_t i = 1;
    while (i < needle.size() && kFold.lower[p[i]] == n[i]) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

std::string LowerText(std::string_view text) {
  // Made once and kept for the life of the process. If the system cannot provide it, the handle is
  // null and only ASCII letters are lowered below.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // The lead byte tells the sequence's length; 0 marks a byte that cannot begin one, such as a
    // stray continuation byte.
    const std::size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                               : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // Takes the lead byte's payload bits, and the loop adds six per further byte: C3 89 gives 3,
    // then 3 * 64 + 9 = C9, which is lowered to E9 and written as C3 A9.
    std::uint32_t c = length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    bool whole = length > 1 && i + length <= n;
    for (std::size_t k = 1; whole && k < length; ++k) {
      whole = (p[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // A broken or cut sequence gives up only its first byte, so what follows is looked at afresh:
    // in C3 41 the C3 is kept and the 41 still becomes 61.
    if (length == 1 || !whole || !utf8) {
      out += static_cast<char>(kFold.lower[b]);
      ++i;
      continue;
    }
    const auto lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    // Written back in as many bytes as it needs (a lowered letter may change length).
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    // Advances by the length read, not the length written, as the two can differ.
    i += length;
  }
  return out;
}

bool ContainsFolded(std::string_view text, std::string_view loweredNeedle) {
  // An ASCII needle keeps the byte search: only letters beyond ASCII need the text lowered whole.
  for (unsigned char c : loweredNeedle)
    if (c >= 0x80) return LowerText(text).find(loweredNeedle) != std::string::npos;
  return ContainsLowered(text, loweredNeedle);
}

bool CLogFilter::Criteria::PathMatches(std::string_view path) const { return ContainsFolded(path, lowerText); }

bool CLogFilter::Criteria::Matches(const CLogRecord& record) const {
  return Matches(record, lowerText.empty() || PathMatches(record.GetFile()));
}

// Levels are compared as text, so excluding 48 does not exclude a record whose level reads "048".
bool CLogFilter::Criteria::Matches(const CLogRecord& record, bool pathMatches) const {
  if (!levels.empty()) {
    std::string_view level = record.GetLevel();
    for (const std::string& l : levels)
      if (level == l) return false;
  }
  if (!modules.empty()) {
    std::string_view module = record.GetModule();
    for (const std::string& m : modules)
      if (module == m) return false;
  }
  if (from || to) {
    std::uint64_t t = 0;
    // With either bound set, a record without a usable time is left out. Both bounds are
    // inclusive.
    if (!record.GetFileTime(&t)) return false;
    if ((from && t < from) || (to && t > to)) return false;
  }
  if (lowerText.empty() || pathMatches) return true;
  // Date, time and level are not searched.
  for (int field : {CLogRecord::kMessage, CLogRecord::kFunction, CLogRecord::kLine, CLogRecord::kModule,
                    CLogRecord::kProcessId, CLogRecord::kSourceFile, CLogRecord::kThreadId})
    if (ContainsFolded(record.GetField(field), lowerText)) return true;
  return false;
}

void CLogFilter::AddLevel(int level) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::string text = std::to_string(level);
  auto& v = m_criteria.levels;
  if (std::find(v.begin(), v.end(), text) == v.end()) v.push_back(text);
}

void CLogFilter::RemoveLevel(int level) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  auto& v = m_criteria.levels;
  v.erase(std::remove(v.begin(), v.end(), std::to_string(level)), v.end());
}

void CLogFilter::AddModule(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::string m = Canonical(name);
  auto& v = m_criteria.modules;
  if (std::find(v.begin(), v.end(), m) == v.end()) v.push_back(m);
}

void CLogFilter::RemoveModule(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::string m = Canonical(name);
  auto& v = m_criteria.modules;
  // "<None>" arrives here as the empty name too, so removing it lifts every module exclusion.
  if (m.empty()) {
    v.clear();
    return;
  }
  v.erase(std::remove(v.begin(), v.end(), m), v.end());
}

void CLogFilter::SetText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Lowered once here, because ContainsFolded expects a needle that LowerText has made.
  m_criteria.lowerText = LowerText(text);
}

void CLogFilter::SetTimeRange(const q9logview::SYSTEMTIME& from, const q9logview::SYSTEMTIME& to) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  auto bound = [](const q9logview::SYSTEMTIME& t) {
    std::uint64_t ft = 0;
    if (t.wYear == 0 || !q9logview::SystemTimeToFileTime(t, &ft)) return std::uint64_t{0};
    return ft;
  };
  // The bounds are not put in order: when both are set and 'from' is later than 'to', no record
  // passes.
  m_criteria.from = bound(from);
  m_criteria.to = bound(to);
}

// The text and the time range stay in force.
void CLogFilter::ClearExclusions() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_criteria.levels.clear();
  m_criteria.modules.clear();
}

std::vector<int> CLogFilter::GetLevels() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::vector<int> out;
  for (const std::string& l : m_criteria.levels) {
    char* end = nullptr;
    long v = std::strtol(l.c_str(), &end, 10);
    if (!l.empty() && end && !*end) out.push_back(static_cast<int>(v));
  }
  return out;
}

// A missing module comes back as the empty string, not as "<None>".
std::vector<std::string> CLogFilter::GetModules() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_criteria.modules;
}

bool CLogFilter::Matches(const CLogRecord& record) const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_criteria.Matches(record);
}

// Later changes do not reach the copy, so the parser takes a new one for each read pass and each
// rebuild of the filtered list.
CLogFilter::Criteria CLogFilter::Snapshot() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_criteria;
}
