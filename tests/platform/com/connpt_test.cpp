/*
 * Checks COM connection points: registering sinks, firing events and enumerating. Source owns two
 * points and serves both container methods from one array, while Tick fires through the first
 * point to the registered sinks. Sink records what it receives and exposes its reference count, so
 * the tests can see which references are held. The fixture gets its point through the container
 * and must release it before the source.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "com/connpt.h"
#include "com/object.h"

namespace {

inline constexpr IID IID_ITestEvents = q9com::MakeGuid("8A0F2F7B-2E61-4C37-9E8B-0D1B6C1E4A01");
struct ITestEvents : IUnknown {
  static constexpr const IID& iid = IID_ITestEvents;
  virtual HRESULT OnTick(LONG n) = 0;
};

// A source object with one vtable and one dispatch connection point.
class Source : public q9com::ObjectRoot, public IConnectionPointContainer {
 public:
  Source() : events_(this, IID_ITestEvents), dispatch_(this, IID_IDispatch) {}
  virtual ~Source() = default;
  // Both identifiers yield the same pointer, and any other interface gets null.
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer)
      return static_cast<IConnectionPointContainer*>(this);
    return nullptr;
  }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    // The count passed here and in FindConnectionPoint must match the length of points_.
    return q9com::EnumConnectionPointsOf(points_, 2, out);
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    return q9com::FindConnectionPointIn(points_, 2, riid, out);
  }
  // Returns what CallSinks makes of the sinks' answers: the last sink's result, or E_FAIL when
  // none is registered.
  HRESULT Tick(LONG n) {
    return events_.CallSinks<ITestEvents>([&](ITestEvents* s) { return s->OnTick(n); });
  }
  q9com::ConnectionPoint events_, dispatch_;
  // Array order is the order in which the enumerator lists the points.
  q9com::ConnectionPoint* points_[2] = {&events_, &dispatch_};
};

// Lives on the test's stack, so Release only counts and never deletes. The count starts at 1 for
// the test itself and reads 2 while a point holds the sink.
struct Sink : ITestEvents {
  ULONG refs = 1;
  HRESULT answer = S_OK;
  std::vector<LONG> seen;
  // Runs inside OnTick, letting a test change the registrations in the middle of a firing.
  std::function<void()> during;
  HRESULT QueryInterface(REFIID riid, void** p) override {
    if (riid != IID_IUnknown && riid != IID_ITestEvents) return E_NOINTERFACE;
    *p = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnTick(LONG n) override {
    seen.push_back(n);
    if (during) during();
    return answer;
  }
};

// Refuses every interface, so a point cannot obtain the sink interface it needs from it.
struct Other : IUnknown {
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};

class ConnectionPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(q9com::Object<Source>::CreateInstance(&source_), S_OK);
    // Takes the reference that TearDown gives back.
    source_->AddRef();
    ASSERT_EQ(source_->FindConnectionPoint(IID_ITestEvents, &point_), S_OK);
  }
  void TearDown() override {
    // The point is a member of the source, so it has to be released while the source still exists.
    point_->Release();
    source_->Release();
  }
  q9com::Object<Source>* source_ = nullptr;
  IConnectionPoint* point_ = nullptr;
};

TEST_F(ConnectionPointTest, CookiesNameSlotsThatAreReusedAndGrowByDoubling) {
  Sink sinks[6];
  DWORD cookies[6];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(point_->Advise(&sinks[i], &cookies[i]), S_OK);
  EXPECT_EQ(source_->events_.slotCount(), 8u) << "4 slots, doubled for the fifth sink";
  // A cookie is the slot index plus one, which leaves 0 free to mean no connection.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cookies[i], static_cast<DWORD>(i + 1));
  EXPECT_EQ(sinks[0].refs, 2u);
  ASSERT_EQ(point_->Unadvise(2), S_OK);
  EXPECT_EQ(sinks[1].refs, 1u);
  ASSERT_EQ(point_->Advise(&sinks[5], &cookies[5]), S_OK);
  EXPECT_EQ(cookies[5], 2u) << "the first empty slot is taken";
  // Three ways to miss: 0 is never a cookie, 7 names an empty slot among the eight, and 99 lies
  // past the end.
  EXPECT_EQ(point_->Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point_->Unadvise(7), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point_->Unadvise(99), CONNECT_E_NOCONNECTION);
  Other other;
  // Starts nonzero so that the check below proves a failed Advise clears it.
  DWORD cookie = 5;
  EXPECT_EQ(point_->Advise(&other, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);

  IEnumConnections* e = nullptr;
  ASSERT_EQ(point_->EnumConnections(&e), S_OK);
  CONNECTDATA data[8];
  ULONG n = 0;
  // Eight are requested and five exist, so the call reports S_FALSE but still fills in the five.
  EXPECT_EQ(e->Next(8, data, &n), S_FALSE);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(data[1].dwCookie, 2u);
  EXPECT_EQ(data[1].pUnk, static_cast<IUnknown*>(&sinks[5]));
  // Each returned entry carries its own reference. Without these releases the final counts would
  // not drop back to 1.
  for (ULONG i = 0; i < n; ++i) data[i].pUnk->Release();
  e->Release();
  for (DWORD c : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(point_->Unadvise(c), S_OK);
  for (auto& s : sinks) EXPECT_EQ(s.refs, 1u);
}

TEST_F(ConnectionPointTest, FiringCallsEverySinkAndAnswersTheLastResult) {
  EXPECT_EQ(source_->Tick(1), E_FAIL) << "no sink";
  Sink first, second, third;
  // The first sink fails and the second succeeds, so S_OK below shows that an early failure
  // neither stops the firing nor decides the result.
  first.answer = E_UNEXPECTED;
  DWORD c1, c2, c3;
  point_->Advise(&first, &c1);
  point_->Advise(&second, &c2);
  EXPECT_EQ(source_->Tick(2), S_OK);
  EXPECT_EQ(first.seen, std::vector<LONG>{2});
  // A sink that unadvises itself and advises another during the event: the
  // later sinks of this firing are still called; the new one is not.
  first.during = [&] {
    // Unadvising empties slot 1 while the firing stands on it, and the third sink then takes that
    // slot and gets cookie 1.
    point_->Unadvise(c1);
    point_->Advise(&third, &c3);
  };
  EXPECT_EQ(source_->Tick(3), S_OK);
  EXPECT_EQ(second.seen, (std::vector<LONG>{2, 3}));
  EXPECT_EQ(c3, 1u);
  EXPECT_TRUE(third.seen.empty()) << "its slot was passed already";
  // The sinks are locals that die before TearDown releases the source, so the point must let go of
  // them here. Cookie c1 is already spent, and its value now belongs to the third sink.
  point_->Unadvise(c2);
  point_->Unadvise(c3);
}

TEST_F(ConnectionPointTest, TheContainerFindsAndListsItsPointsInOrder) {
  IConnectionPoint* p = nullptr;
  EXPECT_EQ(source_->FindConnectionPoint(IID_IPropertyNotifySink, &p), CONNECT_E_NOCONNECTION);
  IEnumConnectionPoints* e = nullptr;
  ASSERT_EQ(source_->EnumConnectionPoints(&e), S_OK);
  IConnectionPoint* items[3] = {};
  ULONG n = 0;
  // Asks for one more than exists to see both the short count and S_FALSE.
  EXPECT_EQ(e->Next(3, items, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  IID iid;
  items[0]->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID_ITestEvents);
  items[1]->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID_IDispatch);
  IConnectionPointContainer* back = nullptr;
  ASSERT_EQ(items[0]->GetConnectionPointContainer(&back), S_OK);
  // The cast selects the container base of the source, whose address may differ from that of the
  // whole object.
  EXPECT_EQ(back, static_cast<IConnectionPointContainer*>(source_));
  back->Release();
  items[0]->Release();
  items[1]->Release();
  e->Release();
}

}  // namespace
