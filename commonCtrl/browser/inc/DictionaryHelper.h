// CDictionaryHelper: an ordered map from text keys to values that a page fills
// and reads through IDictionaryHelper; CDictionaryList is the store behind it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "BrowserIfc.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "com/variant.h"
#include "m_object.h"

// One entry: copies of the key (an empty key held as a null string) and of the value.
class CDictionaryListItem : public UObject {
 public:
  // Throws UException with the copy's failure code (the value is then VT_ERROR).
  CDictionaryListItem(BSTR key, const VARIANT& value);
  ~CDictionaryListItem() override = default;

  CComBSTR m_key;
  CComVariant m_value;
};

// The entries in the order they were added. Keys compare by their UTF-16 code
// units; a null key and an empty key are the same key.
class CDictionaryList : public UObject {
 public:
  static bool SameKey(BSTR a, BSTR b);

  // Appends without looking for the key (the caller makes sure it is absent).
  void AddItem(BSTR key, const VARIANT& value);
  // The index of the entry with the key, -1 when there is none.
  int FindKey(BSTR key) const;
  // The stored value, or null.
  VARIANT* GetItemData(BSTR key);
  bool RemoveKey(BSTR key);
  void RemoveAll();
  std::size_t Count() const { return m_items.size(); }
  const CDictionaryListItem& At(std::size_t i) const { return *m_items[i]; }

 private:
  mutable std::recursive_mutex m_lock;
  std::vector<std::unique_ptr<CDictionaryListItem>> m_items;
};

class CDictionaryHelper : public q9com::ObjectRoot, public q9com::IDispatchImpl<IDictionaryHelper> {
 public:
  // A text argument may hold at most this many characters.
  static constexpr UINT kMaxText = 10240;

  CDictionaryHelper();
  virtual ~CDictionaryHelper() = default;
  void* GetInterface(REFIID riid);

  // A new, empty dictionary as IDispatch with one reference.
  static HRESULT CreateInstance(IDispatch** out);

  HRESULT Add(BSTR key, VARIANT item) override;
  HRESULT Exists(BSTR key, LONG* bExists) override;
  HRESULT Remove(BSTR key) override;
  HRESULT RemoveAll() override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(BSTR key, VARIANT* pVal) override;
  HRESULT put_Item(BSTR key, VARIANT newVal) override;
  HRESULT get_Key(BSTR key, BSTR* pVal) override;
  HRESULT put_Key(BSTR key, BSTR newVal) override;
  HRESULT Keys(VARIANT* pArray) override;
  HRESULT Items(VARIANT* pArray) override;

 private:
  HRESULT MakeArray(bool keys, VARIANT* out);

  CDictionaryList m_list;
};
