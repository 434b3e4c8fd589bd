// Connection points: the outgoing interfaces of an object and the sinks that
// callers advise on them.
//
// q9com::ConnectionPoint keeps its sinks in slots: room for 4 at first,
// doubled when full; a new sink takes the first empty slot and its cookie is
// the slot's position + 1; Unadvise empties the slot, so cookies stay valid
// and slots are reused. A firing notes the slot count when it starts and
// looks at each slot again before calling it, so sinks may advise and
// unadvise from inside an event. The connection point is part of its owner:
// its AddRef and Release are the owner's.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "com/dispatch.h"

inline constexpr IID IID_IConnectionPointContainer = q9com::MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint = q9com::MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnectionPoints = q9com::MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnections = q9com::MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IPropertyNotifySink = q9com::MakeGuid("9BFBBC02-EFF1-101A-84ED-00AA00341D07");

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  static constexpr const IID& iid = IID_IEnumConnections;
  virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** copy) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  static constexpr const IID& iid = IID_IEnumConnectionPoints;
  virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;
};

struct IConnectionPoint : IUnknown {
  static constexpr const IID& iid = IID_IConnectionPoint;
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr const IID& iid = IID_IConnectionPointContainer;
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;
};

namespace q9com {

class ConnectionPoint final : public IConnectionPoint {
 public:
  // 'owner' is the container object (not referenced: the point lives inside it).
  ConnectionPoint(IConnectionPointContainer* owner, REFIID outgoing);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

  const IID& outgoing() const { return m_iid; }
  std::size_t slotCount() const { return m_slots.size(); }

  // Calls 'call' on every advised sink (as the outgoing interface) in slot
  // order, each with a reference held for the call; answers the HRESULT of the
  // last sink called, E_FAIL when none was.
  template <class I>
  HRESULT CallSinks(const std::function<HRESULT(I*)>& call) {
    return Walk([&](IUnknown* sink) { return call(static_cast<I*>(sink)); });
  }
  // Invokes the dispatch sinks with 'dispid' as a method and the arguments
  // (last first); answers the 32-bit value of the last result, 0 when no sink
  // was called. The sinks' HRESULTs are not looked at.
  LONG InvokeSinks(DISPID dispid, VARIANT* argsLastFirst, UINT count);

  // Releases every sink (when the owner goes).
  void UnadviseAll();

 private:
  HRESULT Walk(const std::function<HRESULT(IUnknown*)>& call);

  IConnectionPointContainer* m_owner;
  IID m_iid;
  std::vector<IUnknown*> m_slots;  // each holds one reference, or null
};

// The container side: the points in the order FindConnectionPoint and
// EnumConnectionPoints walk them. The owner implements
// IConnectionPointContainer by forwarding to these two.
HRESULT FindConnectionPointIn(ConnectionPoint* const* points, std::size_t count, REFIID riid,
                              IConnectionPoint** point);
HRESULT EnumConnectionPointsOf(ConnectionPoint* const* points, std::size_t count, IEnumConnectionPoints** out);

}  // namespace q9com
