/*
 * Implements a scriptable string-keyed dictionary as a COM object. Calls arriving by name are
 * resolved through a static member table, and the methods check their input and then work on a
 * list of heap-allocated entries searched from front to back. Entries stay in insertion order,
 * which the key and value arrays follow. Most methods run their body inside one wrapper that turns
 * exceptions into result codes, so expected outcomes such as a missing key are returned directly
 * and leave no log line.
 */
#include "DictionaryHelper.h"

#include "m_exception.h"

namespace {

const char kWhere[] = "CDictionaryHelper::";

// A null key passes, because SysStringLen gives 0 for null; a null and an empty key then name the
// same entry.
void CheckKey(BSTR key, const char* where) {
  if (SysStringLen(key) > CDictionaryHelper::kMaxText) Q9_THROW(E_INVALIDARG, where, "key too long");
}

// Rejects a null string held in a VT_BSTR value, unlike a null key. Values of other types pass
// unchecked.
void CheckValue(const VARIANT& value, const char* where) {
  if (value.vt == VT_BSTR && (!value.bstrVal || SysStringLen(value.bstrVal) > CDictionaryHelper::kMaxText))
    Q9_THROW(E_INVALIDARG, where, "invalid text value");
}

// The boundary of a member: the shared exception's code (or 'foreign' for
// any other exception) after the catch line "<location>:EXCEPTION!!!".
template <class F>
HRESULT Guard(const char* member, HRESULT foreign, bool useCode, F&& body) {
  try {
    return body();
  } catch (const UException& e) {
    CString where = CString(kWhere) + member;
    Q9LOG_CAUGHT(where, where + ":EXCEPTION!!!");
    return useCode ? static_cast<HRESULT>(e.m_iCode) : foreign;
  } catch (...) {
    CString where = CString(kWhere) + member;
    Q9LOG_CAUGHT(where, where + ":EXCEPTION!!!");
    return foreign;
  }
}

// As a signed HRESULT this is -1, so FAILED() holds for it.
constexpr HRESULT kForeign = static_cast<HRESULT>(0xFFFFFFFFu);

// The getter and setter of a property share one id (6 for Item, 7 for Key) and are told apart by
// the dispatch flag.
const q9com::DispMember kMembers[] = {
    q9com::DispMemberOf<&IDictionaryHelper::Add>("Add", 1, DISPATCH_METHOD),
    q9com::DispMemberOf<&IDictionaryHelper::Exists>("Exists", 2, DISPATCH_METHOD),
    q9com::DispMemberOf<&IDictionaryHelper::Remove>("Remove", 3, DISPATCH_METHOD),
    q9com::DispMemberOf<&IDictionaryHelper::RemoveAll>("RemoveAll", 4, DISPATCH_METHOD),
    q9com::DispMemberOf<&IDictionaryHelper::get_Count>("Count", 5, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IDictionaryHelper::get_Item>("Item", 6, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IDictionaryHelper::put_Item>("Item", 6, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IDictionaryHelper::get_Key>("Key", 7, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IDictionaryHelper::put_Key>("Key", 7, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IDictionaryHelper::Keys>("Keys", 8, DISPATCH_METHOD),
    q9com::DispMemberOf<&IDictionaryHelper::Items>("Items", 9, DISPATCH_METHOD),
};
const q9com::DispTable kTable{kMembers, sizeof kMembers / sizeof kMembers[0]};

}  // namespace

// --- the store ---------------------------------------------------------------

CDictionaryListItem::CDictionaryListItem(BSTR key, const VARIANT& value) {
  // An empty key is left unset, which SameKey treats as equal to an empty string.
  if (SysStringLen(key)) m_key = CComBSTR(key, SysStringLen(key));
  HRESULT hr = VariantCopy(&m_value, &value);
  if (FAILED(hr)) {
    // Throwing from the constructor still destroys m_value, so it is first put into a state that
    // owns nothing to free.
    VariantInit(&m_value);
    m_value.vt = VT_ERROR;
    m_value.scode = hr;
    Q9_THROW(hr, "CDictionaryListItem::CDictionaryListItem", "VariantCopy failed");
  }
}

// Compares by stored length, so embedded zero characters count, and case matters: "Ab" and "ab"
// are two keys. With two null keys n is 0 and neither pointer is read.
bool CDictionaryList::SameKey(BSTR a, BSTR b) {
  UINT n = SysStringLen(a);
  if (n != SysStringLen(b)) return false;
  for (UINT i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Does not look for duplicates; callers must have ruled out an existing key. The entry is built
// before the lock is taken, so a failed copy leaves the list unchanged.
void CDictionaryList::AddItem(BSTR key, const VARIANT& value) {
  auto item = std::make_unique<CDictionaryListItem>(key, value);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_items.push_back(std::move(item));
}

int CDictionaryList::FindKey(BSTR key) const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (std::size_t i = 0; i < m_items.size(); ++i)
    if (SameKey(m_items[i]->m_key, key)) return static_cast<int>(i);
  return -1;
}

// The pointer refers to the stored value itself, not a copy. It survives growth of the list, since
// each entry is its own heap object, but not removal of the entry.
VARIANT* CDictionaryList::GetItemData(BSTR key) {
  int i = FindKey(key);
  return i < 0 ? nullptr : &m_items[static_cast<std::size_t>(i)]->m_value;
}

bool CDictionaryList::RemoveKey(BSTR key) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // FindKey takes the same lock again, which works only because the mutex is recursive.
  int i = FindKey(key);
  if (i < 0) return false;
  m_items.erase(m_items.begin() + i);
  return true;
}

void CDictionaryList::RemoveAll() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_items.clear();
}

// --- the object ----------------------------------------------------------------

CDictionaryHelper::CDictionaryHelper() : q9com::IDispatchImpl<IDictionaryHelper>(kTable) {}

// IUnknown is answered with the same pointer as the other two interfaces, which keeps the COM
// identity rule. No reference is added here.
void* CDictionaryHelper::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDictionaryHelper)
    return static_cast<IDictionaryHelper*>(this);
  return nullptr;
}

HRESULT CDictionaryHelper::CreateInstance(IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  q9com::Object<CDictionaryHelper>* p = nullptr;
  HRESULT hr = q9com::Object<CDictionaryHelper>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  *out = static_cast<IDictionaryHelper*>(p);
  (*out)->AddRef();
  return S_OK;
}

HRESULT CDictionaryHelper::Add(BSTR key, VARIANT item) {
  return Guard("Add", E_FAIL, false, [&]() -> HRESULT {
    CheckKey(key, "CDictionaryHelper::Add");
    CheckValue(item, "CDictionaryHelper::Add");
    // A duplicate is returned rather than thrown, so callers can tell it (E_INVALIDARG) from
    // rejected input (E_FAIL).
    if (m_list.FindKey(key) >= 0) return E_INVALIDARG;
    m_list.AddItem(key, item);
    return S_OK;
  });
}

HRESULT CDictionaryHelper::Exists(BSTR key, LONG* bExists) {
  if (!bExists) return E_POINTER;
  return Guard("Exists", kForeign, true, [&]() -> HRESULT {
    CheckKey(key, "CDictionaryHelper::Exists");
    *bExists = m_list.FindKey(key) >= 0 ? 1 : 0;
    return S_OK;
  });
}

HRESULT CDictionaryHelper::Remove(BSTR key) {
  return Guard("Remove", kForeign, true, [&]() -> HRESULT {
    CheckKey(key, "CDictionaryHelper::Remove");
    return m_list.RemoveKey(key) ? S_OK : E_INVALIDARG;
  });
}

HRESULT CDictionaryHelper::RemoveAll() {
  m_list.RemoveAll();
  return S_OK;
}

HRESULT CDictionaryHelper::get_Count(LONG* pVal) {
  return Guard("get_Count", kForeign, true, [&]() -> HRESULT {
    if (!pVal) Q9_THROW(E_POINTER, "CDictionaryHelper::get_Count", "null pointer");
    *pVal = static_cast<LONG>(m_list.Count());
    return S_OK;
  });
}

HRESULT CDictionaryHelper::get_Item(BSTR key, VARIANT* pVal) {
  return Guard("get_Item", kForeign, true, [&]() -> HRESULT {
    if (!pVal) Q9_THROW(E_POINTER, "CDictionaryHelper::get_Item", "null pointer");
    // Done before the key check so that every later failure leaves VT_EMPTY. It does not free what
    // the caller's variant held before.
    VariantInit(pVal);
    CheckKey(key, "CDictionaryHelper::get_Item");
    VARIANT* stored = m_list.GetItemData(key);
    if (!stored) return E_INVALIDARG;
    VariantCopy(pVal, stored);  // a failing copy leaves VT_EMPTY
    return S_OK;
  });
}

// Unlike Add, accepts an existing key: its value is replaced and the entry keeps its position. A
// new key is appended.
HRESULT CDictionaryHelper::put_Item(BSTR key, VARIANT newVal) {
  return Guard("put_Item", kForeign, true, [&]() -> HRESULT {
    CheckKey(key, "CDictionaryHelper::put_Item");
    CheckValue(newVal, "CDictionaryHelper::put_Item");
    if (VARIANT* stored = m_list.GetItemData(key)) {
      VariantCopy(stored, &newVal);  // a failing copy is not reported
      return S_OK;
    }
    m_list.AddItem(key, newVal);
    return S_OK;
  });
}

// Returns a new string copied from the argument, which equals the stored key because matching is
// exact. The caller frees it.
HRESULT CDictionaryHelper::get_Key(BSTR key, BSTR* pVal) {
  return Guard("get_Key", kForeign, true, [&]() -> HRESULT {
    if (!pVal) Q9_THROW(E_POINTER, "CDictionaryHelper::get_Key", "null pointer");
    CheckKey(key, "CDictionaryHelper::get_Key");
    if (m_list.FindKey(key) < 0) return E_INVALIDARG;
    *pVal = SysAllocStringLen(key, SysStringLen(key));
    return S_OK;
  });
}

// The first key moves to the end and takes the value stored under the second
// key, whose own entry stays.
HRESULT CDictionaryHelper::put_Key(BSTR key, BSTR newVal) {
  return Guard("put_Key", kForeign, true, [&]() -> HRESULT {
    // Null is refused here, although the other members take it as the empty key.
    if (!key || !newVal) Q9_THROW(E_INVALIDARG, "CDictionaryHelper::put_Key", "null key");
    CheckKey(key, "CDictionaryHelper::put_Key");
    CheckKey(newVal, "CDictionaryHelper::put_Key");
    VARIANT* source = m_list.GetItemData(newVal);
    if (!source) return E_INVALIDARG;
    CComVariant value(*source);  // copied first: both keys may name one entry
    if (!m_list.RemoveKey(key)) return E_INVALIDARG;
    m_list.AddItem(key, value);
    return S_OK;
  });
}

// Builds a zero-based array in insertion order, so position i in Keys and in Items belongs to the
// same entry while the list is unchanged. An empty list gives an array of length 0. The result is
// filled in last, so an error return leaves it VT_EMPTY.
HRESULT CDictionaryHelper::MakeArray(bool keys, VARIANT* out) {
  VariantInit(out);
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(m_list.Count()));
  if (!array) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < m_list.Count(); ++i) {
    const CDictionaryListItem& item = m_list.At(i);
    CComVariant element;
    if (keys) {
      element.vt = VT_BSTR;
      element.bstrVal = SysAllocStringLen(item.m_key, SysStringLen(item.m_key));
    } else {
      element.Copy(&item.m_value);
    }
    LONG index = static_cast<LONG>(i);
    // SafeArrayPutElement stores its own copy, so element still frees its content at the end of
    // each pass.
    HRESULT hr = SafeArrayPutElement(array, &index, &element);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

HRESULT CDictionaryHelper::Keys(VARIANT* pArray) {
  if (!pArray) return E_POINTER;
  return Guard("Keys", kForeign, false, [&] { return MakeArray(true, pArray); });
}

HRESULT CDictionaryHelper::Items(VARIANT* pArray) {
  if (!pArray) return E_POINTER;
  return Guard("Items", kForeign, false, [&] { return MakeArray(false, pArray); });
}
