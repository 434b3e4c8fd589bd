/*
 * Provides an owning memory block and the small containers built on it. AutoMemory holds the
 * pointer array of UList, and UList in turn stores the items of UStrings, UBlobList and
 * UHashTable. Taking an entry out of a UList does not delete it, whereas removeAll does, and the
 * containers call that in their destructors. Compound operations hold the list's lock while
 * calling methods that lock it again, so that lock has to be re-entrant.
 */
#include "m_object.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "m_exception.h"

// ---- AutoMemory ----

namespace {
[[noreturn]] void ThrowMallocError(std::int64_t n) {
  Q9_THROW(-1, "AutoMemory::malloc", "malloc error (size)", SFormat("%lld", static_cast<long long>(n)));
}
}  // namespace

AutoMemory::AutoMemory(std::uint32_t size) { malloc(size); }

// Null data with a size above zero still gives a block of that size, filled with zeros.
AutoMemory::AutoMemory(const void* data, std::uint32_t size) {
  malloc(size);
  if (size && data) std::memcpy(m_pData, data, size);
}

AutoMemory::AutoMemory(const AutoMemory& other) : UObject(other) {
  malloc(other.m_nSize);
  if (other.m_nSize) std::memcpy(m_pData, other.m_pData, other.m_nSize);
}

AutoMemory& AutoMemory::operator=(const AutoMemory& other) {
  // Needed because malloc() releases the old block first; on self-assignment the source bytes
  // would be gone before the copy.
  if (this != &other) {
    malloc(other.m_nSize);
    if (other.m_nSize) std::memcpy(m_pData, other.m_pData, other.m_nSize);
  }
  return *this;
}

// The source is emptied so that its destructor does not free the block now held here.
AutoMemory::AutoMemory(AutoMemory&& other) noexcept : m_pData(other.m_pData), m_nSize(other.m_nSize) {
  other.m_pData = nullptr;
  other.m_nSize = 0;
}

AutoMemory& AutoMemory::operator=(AutoMemory&& other) noexcept {
  if (this != &other) {
    std::free(m_pData);
    m_pData = other.m_pData;
    m_nSize = other.m_nSize;
    other.m_pData = nullptr;
    other.m_nSize = 0;
  }
  return *this;
}

AutoMemory::~AutoMemory() { std::free(m_pData); }

// Replaces the block without keeping its contents; the new one is zero-filled. Sizes of zero or
// below leave the object empty and return null.
void* AutoMemory::malloc(std::int64_t n, int) {
  std::free(m_pData);
  // Cleared before anything can throw, otherwise the destructor would free the old block a second
  // time.
  m_pData = nullptr;
  m_nSize = 0;
  if (n <= 0) return nullptr;
  if (n > 0xFFFFFFFFll) ThrowMallocError(n);
  void* p = std::calloc(1, static_cast<std::size_t>(n));
  if (!p) ThrowMallocError(n);
  m_pData = p;
  m_nSize = static_cast<std::uint32_t>(n);
  return m_pData;
}

// The argument is the number of bytes to add, not the new total: a block of 100 with n = 50
// becomes 150. The added bytes are not cleared, except when an empty object goes through malloc().
void* AutoMemory::realloc(std::uint32_t n) {
  if (!m_pData) return malloc(n, 1);
  // Added in 64 bits so that a sum beyond the 32-bit size field is noticed instead of wrapping
  // round.
  std::uint64_t total = static_cast<std::uint64_t>(m_nSize) + n;
  if (total > 0xFFFFFFFFull) ThrowMallocError(static_cast<std::int64_t>(total));
  void* p = std::malloc(static_cast<std::size_t>(total));
  if (!p) ThrowMallocError(static_cast<std::int64_t>(total));
  std::memcpy(p, m_pData, m_nSize);
  // Freed after the copy, so a failed allocation above leaves the old block and size untouched.
  std::free(m_pData);
  m_pData = p;
  m_nSize = static_cast<std::uint32_t>(total);
  return m_pData;
}

// ---- UList ----

UObject* UList::getObject(int i) {
  UAutoSync lock(*this);
  if (i < 0 || i >= m_nCount) return nullptr;
  return entries()[i];
}

int UList::getCount() {
  UAutoSync lock(*this);
  return m_nCount;
}

// Returns the new count, or -1 for null. Objects must come from new, since removeAll deletes them.
// If the larger block cannot be made, the error is logged, the unchanged count is returned and the
// object is not in the list.
int UList::addObject(UObject* object) {
  if (!object) return -1;
  UAutoSync lock(*this);
  try {
    // Exact size, no reserve: the lists hold few entries.
    AutoMemory grown(static_cast<std::uint32_t>((m_nCount + 1) * sizeof(UObject*)));
    if (m_nCount) std::memcpy(grown.get(), m_objects.get(), m_nCount * sizeof(UObject*));
    static_cast<UObject**>(grown.get())[m_nCount] = object;
    // Swapped in once the new array is complete, so a failure before this point leaves the list as
    // it was.
    m_objects = std::move(grown);
    ++m_nCount;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UList::addObject", "UList::addObject - EXCEPTION");
  }
  return m_nCount;
}

// The caller must hold the lock. An index out of range returns 0, not the current count.
int UList::takeOut(int i) {
  if (i < 0 || i >= m_nCount) return 0;
  int remaining = m_nCount - 1;
  if (remaining == 0) {
    m_nCount = 0;  // the block stays for reuse
    return 0;
  }
  AutoMemory shrunk(static_cast<std::uint32_t>(remaining * sizeof(UObject*)));
  auto* dst = static_cast<UObject**>(shrunk.get());
  std::memcpy(dst, entries(), i * sizeof(UObject*));
  // Closes the gap: with 4 entries and i = 1, one pointer is copied before the gap and two from
  // index 2 onwards.
  std::memcpy(dst + i, entries() + i + 1, (m_nCount - i - 1) * sizeof(UObject*));
  m_objects = std::move(shrunk);
  m_nCount = remaining;
  return m_nCount;
}

// Takes the entry out without deleting the object; exceptions are caught here rather than passed
// on.
int UList::removeObject(int i) {
  UAutoSync lock(*this);
  try {
    return takeOut(i);
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UList::removeObject", "UList::removeObject - EXCEPTION");
  }
  return m_nCount;
}

// Unlike removeObject, lets a failure reach the caller, so code after it runs only if the entry
// has left the list.
int UList::detachObject(int i) {
  UAutoSync lock(*this);
  return takeOut(i);
}

int UList::removeAll() {
  UAutoSync lock(*this);
  for (int i = 0; i < m_nCount; ++i) delete entries()[i];
  m_nCount = 0;
  return 0;
}

// ---- UStrings ----

UStringsItem::UStringsItem(const char* text, int length) {
  if (text && length > 0) {
    m_pszText = new char[static_cast<std::size_t>(length) + 1];
    std::memcpy(m_pszText, text, static_cast<std::size_t>(length));
    m_pszText[length] = 0;
  }
}

UStringsItem::~UStringsItem() { delete[] m_pszText; }

// Strips spaces, not tabs. Text made up of spaces becomes an empty string, and split() still adds
// such an item.
void UStringsItem::trim() {
  if (!m_pszText) return;
  std::size_t n = std::strlen(m_pszText);
  while (n > 0 && m_pszText[n - 1] == ' ') m_pszText[--n] = 0;
  std::size_t start = 0;
  while (m_pszText[start] == ' ') ++start;
  // The extra byte is the terminator: for "  ab", n is 4 and start is 2, so 3 bytes move.
  if (start) std::memmove(m_pszText, m_pszText + start, n - start + 1);
}

UStrings::UStrings(const char* text, char separator, int flags) : m_cSeparator(separator) {
  split(text, separator, flags);
}

UStrings::~UStrings() { m_list.removeAll(); }

// Replaces the list with the pieces of the text and returns a pointer into that text at its last
// piece. Empty pieces are left out: "a,,b" gives two items. With kAddSeparator, "a,b" gives "a",
// "," and "b".
const char* UStrings::split(const char* text, char separator, int flags) {
  m_list.removeAll();
  if (!text) return nullptr;
  const char* start = text;
  // The test of separator itself matters: strchr finds the terminator when asked for a zero
  // character, and the loop would step past the end of the text.
  for (const char* sep = std::strchr(start, separator); sep && separator; sep = std::strchr(start, separator)) {
    if (sep > start) {
      auto* item = new UStringsItem(start, static_cast<int>(sep - start));
      if (flags & kTrim) item->trim();
      m_list.addObject(item);
    }
    if (flags & kAddSeparator) m_list.addObject(new UStringsItem(sep, 1));
    start = sep + 1;
  }
  if (*start) {
    auto* item = new UStringsItem(start, static_cast<int>(std::strlen(start)));
    if (flags & kTrim) item->trim();
    m_list.addObject(item);
  }
  return start;
}

const char* UStrings::getString(int i) {
  auto* item = static_cast<UStringsItem*>(m_list.getObject(i));
  return item ? item->m_pszText : nullptr;
}

// ---- UBlobList ----

UBlobListItem::UBlobListItem(const char* name, const void* data, std::uint32_t size) : m_csName(name) {
  if (data && size) {
    m_pData = static_cast<unsigned char*>(std::malloc(size));
    if (!m_pData) throw std::bad_alloc();
    std::memcpy(m_pData, data, size);
    m_nSize = m_nCapacity = size;
  }
}

UBlobListItem::~UBlobListItem() {
  if (m_pData) {
    // Volatile keeps the compiler from dropping these writes as useless just before the free.
    volatile unsigned char* p = m_pData;
    for (std::uint32_t i = 0; i < m_nCapacity; ++i) p[i] = 0;
    std::free(m_pData);
  }
}

UBlobList::~UBlobList() { m_list.removeAll(); }

// Does not look for an existing name, so duplicates can be stored and findBlob returns the first
// of them.
int UBlobList::addBlob(const char* name, const void* data, std::uint32_t size) {
  m_list.addObject(new UBlobListItem(name, data, size));
  return 1;
}

int UBlobList::findBlob(const char* name) {
  UAutoSync lock(m_list);
  if (!name) return -1;
  for (int i = 0; i < m_list.getCount(); ++i) {
    auto* item = static_cast<UBlobListItem*>(m_list.getObject(i));
    if (item && item->m_csName == name) return i;
  }
  return -1;
}

// Returns the stored bytes themselves, not a copy; they last as long as the item stays in the
// list.
const void* UBlobList::getBlob(int i, std::uint32_t* size) {
  auto* item = static_cast<UBlobListItem*>(m_list.getObject(i));
  if (!item) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = item->m_nSize;
  return item->m_pData;
}

int UBlobList::removeBlob(int i) {
  UAutoSync lock(m_list);
  UObject* item = m_list.getObject(i);
  if (item) {
    m_list.removeObject(i);
    delete item;
  }
  return 1;
}

int UBlobList::removeBlobByName(const char* name) {
  UAutoSync lock(m_list);
  int i = findBlob(name);
  if (i < 0) return 0;
  removeBlob(i);
  return 1;
}

// ---- UHashTable ----

bool EqualsNoCaseAscii(const char* a, const char* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

UHashTable::~UHashTable() { m_list.removeAll(); }

int UHashTable::indexOf(const char* name) {
  if (!name) return -1;
  UAutoSync lock(m_list);
  for (int i = 0; i < m_list.getCount(); ++i) {
    auto* item = static_cast<UHashTableItem*>(m_list.getObject(i));
    if (item && EqualsNoCaseAscii(item->m_csName, name)) return i;
  }
  return -1;
}

// The item still belongs to the table. Hold the lock while reading it, as the getValueByName
// methods do.
UHashTableItem* UHashTable::find(const char* name) {
  UAutoSync lock(m_list);
  int i = indexOf(name);
  return i < 0 ? nullptr : static_cast<UHashTableItem*>(m_list.getObject(i));
}

CString UHashTable::getName(int i) {
  UAutoSync lock(m_list);
  auto* item = static_cast<UHashTableItem*>(m_list.getObject(i));
  return item ? item->m_csName : CString();
}

CString UHashTable::getValue(int i) {
  UAutoSync lock(m_list);
  auto* item = static_cast<UHashTableItem*>(m_list.getObject(i));
  return item ? item->m_csValue : CString();
}

// A missing name and an empty value look the same here; the overload with a default tells them
// apart.
CString UHashTable::getValueByName(const char* name) {
  UAutoSync lock(m_list);
  UHashTableItem* item = find(name);
  return item ? item->m_csValue : CString();
}

CString UHashTable::getValueByName(const char* name, const char* defaultValue) {
  UAutoSync lock(m_list);
  UHashTableItem* item = find(name);
  return item ? item->m_csValue : CString(defaultValue ? defaultValue : "");
}

// Works from the right end to the left. With keys "user=" and "pass=", the text "user=bob pass=x"
// first yields "x" from position 9, then "bob" from what is left. Items are therefore stored in
// reverse order of the text.
void UHashTable::loadKeyedText(const char* text, UStrings& keys) {
  UAutoSync lock(m_list);
  CString rest(text ? text : "");
  rest.Trim();
  m_list.removeAll();
  for (;;) {
    // The key whose first occurrence lies furthest right; the earlier key of the list on a tie.
    int best = -1, bestPos = -1;
    for (int k = 0; k < keys.getCount(); ++k) {
      const char* key = keys.getString(k);
      if (!key || !*key) continue;
      int pos = rest.Find(key);
      if (pos > bestPos) {
        best = k;
        bestPos = pos;
      }
    }
    // Reached because each round cuts the rest at the key found; any text ahead of the leftmost
    // key is dropped.
    if (best < 0) return;
    CString key(keys.getString(best));
    CString value = rest.Mid(bestPos + key.GetLength());
    value.Trim();
    setValue(key, value);
    rest = rest.Left(bestPos);
  }
}

void UHashTable::setValue(const char* name, const char* value) {
  UAutoSync lock(m_list);
  UHashTableItem* item = find(name);
  if (item) {
    // Skips the assignment when the caller passes the item's own buffer. An existing name keeps
    // the spelling it was first stored with.
    if (item->m_csValue.GetString() != value) item->m_csValue = value;
    return;
  }
  m_list.addObject(new UHashTableItem(CString(name), CString(value)));
}

void UHashTable::setIntValue(const char* name, int value) { setValue(name, SFormat("%d", value)); }

void UHashTable::remove(const char* name) {
  UAutoSync lock(m_list);
  int i = indexOf(name);
  if (i < 0) return;
  UObject* item = m_list.getObject(i);
  // Detached before the delete so that the list does not keep a pointer to a freed item, and so
  // that a throw leaves the item alive in the list.
  m_list.detachObject(i);
  delete item;
}

namespace {
// Splits at the first '&' into a trimmed left part and a trimmed rest.
void SplitAtAmpersand(const CString& text, CString& left, CString& rest) {
  int pos = text.Find('&');
  if (pos < 0) {
    left = text;
    rest.Empty();
  } else {
    left = text.Left(pos);
    rest = text.Mid(pos + 1);
  }
  left.TrimLeft();
  left.TrimRight();
  rest.TrimLeft();
  rest.TrimRight();
}
}  // namespace

int UHashTable::loadList(const char* text) {
  m_list.removeAll();
  CString rest(text);
  rest.TrimLeft();
  rest.TrimRight();
  int number = 0;
  while (!rest.IsEmpty()) {
    CString left, next;
    SplitAtAmpersand(rest, left, next);
    // Empty pieces are skipped and use up no number: "a & b&&c" gives the values a, b and c and
    // returns 3.
    if (!left.IsEmpty()) {
      setValue(SFormat("%s%d", "", number), left);
      ++number;
    }
    rest = next;
  }
  return number;
}

int UHashTable::loadNameValueList(const char* text) {
  m_list.removeAll();
  UHashTable pieces;
  pieces.loadList(text);
  for (int i = 0; i < pieces.getCount(); ++i) {
    CString item = pieces.getValue(i);
    CString name, value;
    // Splits at the first '=', so "k=x=y" has the value "x=y". A repeated name overwrites:
    // "a=1&b&a=2" ends with a as 2 and b empty, and returns 2.
    int eq = item.Find('=');
    if (eq < 0) {
      name = item;
    } else {
      name = item.Left(eq);
      value = item.Mid(eq + 1);
    }
    name.TrimLeft();
    name.TrimRight();
    value.TrimLeft();
    value.TrimRight();
    setValue(name, value);
  }
  return getCount();
}

UHashTable& UHashTable::appendCopies(UHashTable& other) {
  // Appending a table to itself would never end, as the count tested by the loop grows with each
  // copy.
  if (&other == this) return *this;
  UAutoSync lockOther(other.m_list);
  for (int i = 0; i < other.getCount(); ++i) {
    auto* item = static_cast<UHashTableItem*>(other.m_list.getObject(i));
    // Added without a name lookup, so names can occur twice; find() then returns the earlier item.
    if (item) m_list.addObject(new UHashTableItem(*item));
  }
  return *this;
}

// Writes names and values in list order just as they are stored, with no escaping.
CString UHashTable::toQueryString() {
  UAutoSync lock(m_list);
  std::string out;
  for (int i = 0; i < m_list.getCount(); ++i) {
    auto* item = static_cast<UHashTableItem*>(m_list.getObject(i));
    if (!item) continue;
    if (!out.empty()) out += '&';
    out.append(item->m_csName.GetString(), static_cast<std::size_t>(item->m_csName.GetLength()));
    out += '=';
    out.append(item->m_csValue.GetString(), static_cast<std::size_t>(item->m_csValue.GetLength()));
  }
  return CString(out);
}

CString LastEightChars(const CString& text) { return text.Right(8); }
