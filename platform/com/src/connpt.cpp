/*
 * Keeps the event sinks connected to an object and calls them. Advise stores a sink in a slot and
 * returns a cookie derived from the slot's index, which Unadvise turns back into the slot. Walk
 * and InvokeSinks go through the occupied slots and tolerate sinks that connect or disconnect
 * during a call. Enumerators work on their own referenced copies, so later changes to the slots do
 * not reach them.
 */
#include "com/connpt.h"

#include <new>

#include "com/object.h"

namespace q9com {

namespace {

// Enumerators over a snapshot taken when they are made; each item holds a reference.
IUnknown* Held(const CONNECTDATA& c) { return c.pUnk; }
// The two overloads let one template count references both for plain interface pointers and for
// structs that carry one.
IUnknown* Held(IConnectionPoint* p) { return p; }

template <class IEnum, class Item>
class SnapshotEnum : public ObjectRoot, public IEnum {
 public:
  virtual ~SnapshotEnum() {
    for (auto& item : m_items) Held(item)->Release();
  }
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == q9com::uuidof<IEnum>()) return static_cast<IEnum*>(this);
    return nullptr;
  }
  void Add(const Item& item) {
    Held(item)->AddRef();
    m_items.push_back(item);
  }
  // Copies up to count items, each with a reference the caller must release. With 5 items and the
  // position at 3, asking for 4 yields 2 and S_FALSE. The fetched pointer may be null only for a
  // count of 0 or 1, where the result code alone tells how many came.
  HRESULT Next(ULONG count, Item* items, ULONG* fetched) override {
    if (!items || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && m_at < m_items.size(); ++n, ++m_at) {
      items[n] = m_items[m_at];
      Held(items[n])->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Comparing with what is left, rather than adding first, stops the position at the end:
    // skipping 5 with 3 left moves by 3 and returns S_FALSE.
    std::size_t left = m_items.size() - m_at;
    m_at += count > left ? left : count;
    return count > left ? S_FALSE : S_OK;
  }
  HRESULT Reset() override {
    m_at = 0;
    return S_OK;
  }
  HRESULT Clone(IEnum** copy) override {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    Object<SnapshotEnum>* e = nullptr;
    HRESULT hr = Object<SnapshotEnum>::CreateInstance(&e);
    if (FAILED(hr)) return hr;
    for (auto& item : m_items) e->Add(item);
    // The copy continues from the same position instead of starting over.
    e->m_at = m_at;
    e->AddRef();
    *copy = e;
    return S_OK;
  }

 private:
  std::vector<Item> m_items;
  std::size_t m_at = 0;
};
using ConnectionsEnum = SnapshotEnum<IEnumConnections, CONNECTDATA>;
using PointsEnum = SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* owner, REFIID outgoing)
    : m_owner(owner), m_iid(outgoing) {}

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

// Answers for its own two interfaces only and does not pass other requests on to the container.
HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// References to the point are counted on its container, so a client holding the point keeps the
// container alive.
ULONG ConnectionPoint::AddRef() { return m_owner->AddRef(); }
ULONG ConnectionPoint::Release() { return m_owner->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = m_iid;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = m_owner;
  m_owner->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  IUnknown* queried = nullptr;
  if (FAILED(sink->QueryInterface(m_iid, reinterpret_cast<void**>(&queried))) || !queried)
    return CONNECT_E_CANNOTCONNECT;
  // The lowest free slot is reused before the table grows (4, 8, 16 and so on). After Unadvise(2)
  // the next sink can therefore receive cookie 2 again, so a cookie is meaningful only until it is
  // unadvised.
  std::size_t slot = 0;
  while (slot < m_slots.size() && m_slots[slot]) ++slot;
  if (slot == m_slots.size()) {
    try {
      m_slots.resize(m_slots.empty() ? 4 : m_slots.size() * 2, nullptr);
    } catch (const std::bad_alloc&) {
      // No slot will own the reference that QueryInterface returned, so it is given back here.
      queried->Release();
      return CONNECT_E_ADVISELIMIT;
    }
  }
  // The slot takes over the reference from QueryInterface, which Unadvise or UnadviseAll later
  // releases. Cookies are the index plus one, leaving 0 to mean no connection.
  m_slots[slot] = queried;
  *cookie = static_cast<DWORD>(slot + 1);
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  if (cookie == 0 || cookie > m_slots.size() || !m_slots[cookie - 1]) return CONNECT_E_NOCONNECTION;
  IUnknown* sink = m_slots[cookie - 1];
  // The slot is emptied before the release because Release may run the sink's own code, which
  // could come back here and must not find the old pointer.
  m_slots[cookie - 1] = nullptr;
  sink->Release();
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
  if (!connections) return E_POINTER;
  *connections = nullptr;
  Object<ConnectionsEnum>* e = nullptr;
  HRESULT hr = Object<ConnectionsEnum>::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  for (std::size_t i = 0; i < m_slots.size(); ++i)
    if (m_slots[i]) e->Add(CONNECTDATA{m_slots[i], static_cast<DWORD>(i + 1)});
  e->AddRef();
  *connections = e;
  return S_OK;
}

// Returns the result of the last sink called, or E_FAIL when none is connected; a failure from one
// sink does not stop the others.
HRESULT ConnectionPoint::Walk(const std::function<HRESULT(IUnknown*)>& call) {
  HRESULT result = E_FAIL;
  const std::size_t n = m_slots.size();
  // The count is fixed up front, so slots added by growth during the walk are not visited. Slots
  // are read by index because a sink that calls Advise may reallocate the vector, and the local
  // reference keeps a sink alive if it disconnects itself.
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= m_slots.size() || !m_slots[i]) continue;
    CComPtr<IUnknown> sink(m_slots[i]);
    result = call(sink);
  }
  return result;
}

LONG ConnectionPoint::InvokeSinks(DISPID dispid, VARIANT* argsLastFirst, UINT count) {
  VARIANT last;
  VariantInit(&last);
  DISPPARAMS params{argsLastFirst, nullptr, count, 0};
  const std::size_t n = m_slots.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= m_slots.size() || !m_slots[i]) continue;
    CComPtr<IUnknown> sink(m_slots[i]);
    // Clearing first frees the previous sink's answer, so only the last sink's value is left to
    // return.
    VariantClear(&last);
    // The cast is made without a query, so the outgoing interface must derive from IDispatch. The
    // HRESULT of Invoke is ignored and the loop goes on to the next sink.
    static_cast<IDispatch*>(sink.get())
        ->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &last, nullptr, nullptr);
  }
  LONG value = last.lVal;
  VariantClear(&last);
  return value;
}

void ConnectionPoint::UnadviseAll() {
  for (auto& s : m_slots) {
    if (IUnknown* sink = std::exchange(s, nullptr)) sink->Release();
  }
}

HRESULT FindConnectionPointIn(ConnectionPoint* const* points, std::size_t count, REFIID riid,
                              IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (points[i]->outgoing() == riid) {
      *point = points[i];
      points[i]->AddRef();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT EnumConnectionPointsOf(ConnectionPoint* const* points, std::size_t count, IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Object<PointsEnum>* e = nullptr;
  HRESULT hr = Object<PointsEnum>::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  for (std::size_t i = 0; i < count; ++i) e->Add(points[i]);
  e->AddRef();
  *out = e;
  return S_OK;
}

}  // namespace q9com
