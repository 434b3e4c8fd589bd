/*
 * Tests the lifetime rules of the object layer with the counter class: identity and reference
 * counts, aggregation, and class factories. The module lock count is the common measure: each test
 * that uses it takes the count first and expects it back at the end, so a leaked reference shows
 * as a difference. The aggregation test instead watches the reference count of a hand-written
 * outer object.
 */
#include <gtest/gtest.h>

#include "com/object.h"
#include "counter_object.h"

namespace {

// An outer object that aggregates a counter and forwards its IUnknown.
struct Outer : IUnknown {
  // Starts with the reference of the test itself. Release only counts down and never deletes, so
  // the object can live on the stack.
  ULONG refs = 1;
  IUnknown* inner = nullptr;
  HRESULT QueryInterface(REFIID riid, void** p) override {
    // The outer object answers for IUnknown itself, which makes it the identity of the whole
    // aggregate. Other interfaces come from the inner object.
    if (riid == IID_IUnknown) {
      *p = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(riid, p);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(Objects, QueryInterfaceKeepsIdentityAndCountsReferences) {
  long before = q9com::ModuleLockCount();
  CComPtr<ITestCounter> counter;
  ASSERT_EQ(q9com::CreateObject<CTestCounter>(nullptr, IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  EXPECT_EQ(q9com::ModuleLockCount(), before + 1);
  CComPtr<IUnknown> a, b;
  ASSERT_EQ(counter.QueryInterface(&a), S_OK);
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(counter.QueryInterface(&dispatch), S_OK);
  ASSERT_EQ(dispatch.QueryInterface(&b), S_OK);
  // One IUnknown was asked for through ITestCounter and the other through IDispatch; COM requires
  // the same pointer from both.
  EXPECT_EQ(a.get(), b.get()) << "IUnknown is the object's identity";
  CComPtr<IClassFactory> none;
  EXPECT_EQ(counter.QueryInterface(&none), E_NOINTERFACE);
  EXPECT_EQ(none.get(), nullptr);
  // Four references are held by now, and the module count drops back when the last of them goes.
  a.Release();
  b.Release();
  dispatch.Release();
  counter.Release();
  EXPECT_EQ(q9com::ModuleLockCount(), before) << "the last release destroys the object";
}

TEST(Objects, AnAggregatedObjectDelegatesToItsOuterObject) {
  Outer outer;
  void* p = nullptr;
  // An aggregated object can be created only through IUnknown, since the outer object needs the
  // inner one's own, non-delegating IUnknown to control its lifetime.
  EXPECT_EQ(q9com::CreateObject<CTestCounter>(&outer, IID_ITestCounter, &p), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(q9com::CreateObject<CTestCounter>(&outer, IID_IUnknown, &p), S_OK);
  outer.inner = static_cast<IUnknown*>(p);
  EXPECT_EQ(outer.refs, 1u) << "the inner object does not hold its outer object";

  ITestCounter* counter = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  EXPECT_EQ(outer.refs, 2u) << "references to the inner interfaces count on the outer object";
  IUnknown* identity = nullptr;
  ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  // This undoes the reference that the query took on the outer object, leaving 2.
  identity->Release();
  counter->Add(3);
  LONG v = 0;
  counter->get_Value(&v);
  EXPECT_EQ(v, 3);
  // The release goes to the outer object and takes its count from 2 to 1; the inner object stays
  // alive.
  counter->Release();
  EXPECT_EQ(outer.refs, 1u);
  // The inner object's own IUnknown holds the reference from its creation, so this call frees it.
  outer.inner->Release();
}

TEST(Objects, ClassFactoriesCreateTheirClassAndLockTheModule) {
  const q9com::ClassEntry table[] = {{&CLSID_TestCounter, &q9com::CreateObject<CTestCounter>}};
  long before = q9com::ModuleLockCount();
  CComPtr<IClassFactory> factory;
  // An interface id serves as a class id that the table does not contain.
  EXPECT_EQ(q9com::GetClassObjectFrom(table, 1, IID_ITestCounter, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(q9com::GetClassObjectFrom(table, 1, CLSID_TestCounter, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
            S_OK);
  CComPtr<IDispatch> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)), S_OK);
  // The lock belongs to the module and not to this factory, so it still counts after both the
  // object and the factory are gone.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  object.Release();
  factory.Release();
  EXPECT_EQ(q9com::ModuleLockCount(), before + 1) << "a server lock outlives the factory";
  CComPtr<IClassFactory> again;
  q9com::GetClassObjectFrom(table, 1, CLSID_TestCounter, IID_IClassFactory, reinterpret_cast<void**>(&again));
  // A different factory can therefore take the lock back.
  again->LockServer(FALSE);
  again.Release();
  EXPECT_EQ(q9com::ModuleLockCount(), before);
}

}  // namespace
