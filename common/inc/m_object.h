// The base object, owned buffers and the small containers of the shared library.
#pragma once

#include <cstdint>

#include "m_strings.h"
#include "m_sync.h"

class UObject {
 public:
  UObject() = default;
  virtual ~UObject() = default;
  void clearError() {
    m_iErrorCode = 0;
    m_csErrorText.Empty();
  }

  int m_iErrorCode = 0;
  CString m_csErrorText;
  CString m_csName;
};

// An owned heap block and its size; new blocks are zero-filled.
class AutoMemory : public UObject {
 public:
  AutoMemory() = default;
  // Allocates size bytes, zero-filled; throws UException on failure.
  explicit AutoMemory(std::uint32_t size);
  AutoMemory(const void* data, std::uint32_t size);
  AutoMemory(const AutoMemory& other);
  AutoMemory& operator=(const AutoMemory& other);
  AutoMemory(AutoMemory&& other) noexcept;
  AutoMemory& operator=(AutoMemory&& other) noexcept;
  ~AutoMemory() override;

  // Frees the old block; n > 0 allocates n zero-filled bytes. The flags are accepted and ignored.
  void* malloc(std::int64_t n, int flags = 1);
  // Grows the block by n bytes, keeping its content; the old block stays on failure.
  void* realloc(std::uint32_t n);

  void* get() const { return m_pData; }
  unsigned char* bytes() const { return static_cast<unsigned char*>(m_pData); }
  std::uint32_t size() const { return m_nSize; }

  void* m_pData = nullptr;
  std::uint32_t m_nSize = 0;
};

// A lockable array of UObject pointers. The list itself is the lock (it derives
// from UCriticalSection): every read and change takes it, and callers that walk
// or search the list hold it for the whole walk. removeAll deletes the objects;
// removing one entry only drops the pointer.
class UList : public UCriticalSection {
 public:
  UList() = default;
  virtual ~UList() = default;  // frees the array, deletes no object
  UList(const UList&) = delete;
  UList& operator=(const UList&) = delete;

  UObject* getObject(int i);
  int getCount();
  // Null: -1. Otherwise the new count.
  int addObject(UObject* object);
  // Out of range: 0. Otherwise the new count; the object is not deleted.
  int removeObject(int i);
  int detachObject(int i);
  int removeAll();

 protected:
  int m_nCount = 0;
  AutoMemory m_objects;

 private:
  UObject** entries() { return static_cast<UObject**>(m_objects.get()); }
  int takeOut(int i);
};

class UStringsItem : public UObject {
 public:
  UStringsItem(const char* text, int length);
  ~UStringsItem() override;
  // Removes spaces (code 32 only) from the end, then from the start.
  void trim();
  char* m_pszText = nullptr;
};

// Texts cut out of one text at a separator.
class UStrings : public UObject {
 public:
  UStrings() = default;
  UStrings(const char* text, char separator, int flags);
  ~UStrings() override;

  enum { kAddSeparator = 1, kTrim = 2 };
  // Empties the list and fills it; returns a pointer into the text at the start of its last piece.
  const char* split(const char* text, char separator, int flags);
  int getCount() { return m_list.getCount(); }
  // The text of item i; null when out of range or the item has no text.
  const char* getString(int i);

  UList m_list;
  char m_cSeparator = ';';
};

class UBlobListItem : public UObject {
 public:
  UBlobListItem(const char* name, const void* data, std::uint32_t size);
  ~UBlobListItem() override;  // zero-fills the whole capacity before freeing

  CString m_csName;
  unsigned char* m_pData = nullptr;
  std::uint32_t m_nSize = 0;
  std::uint32_t m_nCapacity = 0;
  std::uint32_t m_nGrowBy = 0;
};

// Named copies of byte blocks.
class UBlobList : public UObject {
 public:
  UBlobList() = default;
  ~UBlobList() override;
  int addBlob(const char* name, const void* data, std::uint32_t size);
  // The first item whose name equals the text, case counting; -1 when none.
  int findBlob(const char* name);
  const void* getBlob(int i, std::uint32_t* size);
  int removeBlob(int i);
  int removeBlobByName(const char* name);
  int getCount() { return m_list.getCount(); }

  UList m_list;
};

class UHashTableItem : public UObject {
 public:
  UHashTableItem(const CString& name, const CString& value) : m_csName(name), m_csValue(value) {}
  UHashTableItem(const UHashTableItem& other) : UObject(), m_csName(other.m_csName), m_csValue(other.m_csValue) {}
  CString m_csName;
  CString m_csValue;
};

// Name/value pairs of texts; names compared with the ASCII letters folded. A
// plain list: searches are linear.
class UHashTable : public UObject {
 public:
  UHashTable() = default;
  ~UHashTable() override;
  UHashTable(const UHashTable&) = delete;
  UHashTable& operator=(const UHashTable&) = delete;

  UHashTableItem* find(const char* name);
  int indexOf(const char* name);
  CString getName(int i);
  CString getValue(int i);
  CString getValueByName(const char* name);
  // The value of the first item of that name, or the default when there is none.
  CString getValueByName(const char* name, const char* defaultValue);
  void setValue(const char* name, const char* value);
  void setIntValue(const char* name, int value);
  void remove(const char* name);
  // "a & b &&c" stores the pieces under "0", "1", "2"...; returns the number stored.
  int loadList(const char* text);
  // "A=1&b=2" stores A and b; returns the count afterwards.
  int loadNameValueList(const char* text);
  // A command text of keyed values ("/URL: a b /ID: c"): the table is emptied,
  // then holds one item per key found, named by the key, valued with the text
  // behind it up to the next key, trimmed. Keys match case-sensitively, in any
  // order; text in front of the leftmost key is dropped; a key that comes a
  // second time is part of the value in front of it.
  void loadKeyedText(const char* text, UStrings& keys);
  UHashTable& appendCopies(UHashTable& other);
  // name=value pairs joined by "&", nothing escaped.
  CString toQueryString();
  int getCount() { return m_list.getCount(); }
  void removeAll() { m_list.removeAll(); }

  UList m_list;
};

// A separate type for channel and session property lists.
class UPropertyList : public UHashTable {};

// The last eight characters of a text (session identifiers are logged only so).
CString LastEightChars(const CString& text);
// Byte comparison with only A-Z and a-z folded, whatever the code page.
bool EqualsNoCaseAscii(const char* a, const char* b);
