// A sink of every outgoing interface of the session object that writes each
// call it gets into a journal: "D<dispid>(args)" for the dispatch interface,
// "V<Event>(args)" for the vtable interfaces (with an optional tag in front).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RozUdev.h"
#include "win/codepage.h"

namespace q9apitest {

// One variant as "vt:value" (objects as "vt:obj").
inline std::string Show(const VARIANT& v) {
  // The type is written as its number, so that a journal line also pins down the type: the string
  // abc gives 8:abc and the VT_I4 value 5 gives 3:5.
  std::string s = std::to_string(v.vt) + ":";
  switch (v.vt) {
    // A null BSTR counts as an empty string in COM, but the journal tells them apart: 8:<null>
    // against 8: with nothing after it.
    case VT_BSTR: return s + (v.bstrVal ? WideToUtf8(v.bstrVal) : "<null>");
    case VT_I4: return s + std::to_string(v.lVal);
    case VT_UI4: return s + std::to_string(v.ulVal);
    // Written as the raw number, so VARIANT_TRUE appears as 11:-1 and not as 11:1.
    case VT_BOOL: return s + std::to_string(v.boolVal);
    case VT_DISPATCH: return s + (v.pdispVal ? "obj" : "null");
    // For other types the value is not read, only the type is noted: an empty variant gives 0:?.
    default: return s + "?";
  }
}
// Text of a vtable argument. There is no type number in front, because the method's signature
// already fixes the type.
inline std::string S(BSTR b) { return b ? WideToUtf8(b) : "<null>"; }

// A sink of every outgoing interface; it writes down each call it gets.
class Sink : public IDispatch,
             public IZadEzorirEventsEx,
             public IZadEzorirLoginCallback,
             public IZadEzorirReconnectCallback,
             public IZadEzorirErrorCallback,
             public IZadEzorirStatisticsCallback,
             public IZadEzorirCheckSessionCallback,
             public IZadEzorirGetSessionInfoCallback,
             public IZadEzorirOAuthCompleteCallback,
             public IZadEzorirBeforeNavigateURLCallback {
 public:
  // The journal belongs to the caller and must outlive the sink. Several sinks may write into one
  // journal, which then shows the order between them; the tag tells their lines apart.
  explicit Sink(std::vector<std::string>* journal, std::string tag = "") : journal_(journal), tag_(std::move(tag)) {}
  virtual ~Sink() = default;

  HRESULT QueryInterface(REFIID riid, void** p) override {
    *p = nullptr;
    // The class inherits IUnknown through each of its interfaces, so a cast has to choose one.
    // IUnknown is answered through IDispatch each time, which gives the object a single identity
    // as COM demands.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IZadEzorirEventsEx)
      *p = static_cast<IDispatch*>(this);
    else if (riid == IID_IZadEzorirEventsEx && vtable) *p = static_cast<IZadEzorirEventsEx*>(this);
    else if (riid == IID_IZadEzorirLoginCallback) *p = static_cast<IZadEzorirLoginCallback*>(this);
    else if (riid == IID_IZadEzorirReconnectCallback) *p = static_cast<IZadEzorirReconnectCallback*>(this);
    else if (riid == IID_IZadEzorirErrorCallback) *p = static_cast<IZadEzorirErrorCallback*>(this);
    else if (riid == IID_IZadEzorirStatisticsCallback) *p = static_cast<IZadEzorirStatisticsCallback*>(this);
    else if (riid == IID_IZadEzorirCheckSessionCallback) *p = static_cast<IZadEzorirCheckSessionCallback*>(this);
    else if (riid == IID_IZadEzorirGetSessionInfoCallback) *p = static_cast<IZadEzorirGetSessionInfoCallback*>(this);
    else if (riid == IID_IZadEzorirOAuthCompleteCallback) *p = static_cast<IZadEzorirOAuthCompleteCallback*>(this);
    else if (riid == IID_IZadEzorirBeforeNavigateURLCallback)
      *p = static_cast<IZadEzorirBeforeNavigateURLCallback*>(this);
    if (!*p) return E_NOINTERFACE;
    // Only a successful query takes a reference; an unknown interface leaves the count alone and
    // the output null.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing. The count is there for tests to read, and the sink lives as
  // long as its owner keeps it.
  ULONG Release() override { return --refs; }

  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Names cannot be looked up here, so a source has to call Invoke with the dispids it already
  // knows.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    std::string line = tag_ + "D" + std::to_string(id) + "(";
    // COM passes dispatch arguments in reverse, so they are read from the end: with three
    // arguments the indexes are 2, 1, 0, and the journal shows them in their declared order.
    for (UINT i = 0; i < p->cArgs; ++i) line += (i ? "," : "") + Show(p->rgvarg[p->cArgs - 1 - i]);
    line += ")";
    // These expectations check the form of the call. A mismatch marks the running test as failed,
    // but the event is still written down.
    EXPECT_EQ(riid, IID_NULL);
    EXPECT_EQ(lcid, LOCALE_USER_DEFAULT);
    EXPECT_EQ(flags, DISPATCH_METHOD);
    EXPECT_EQ(p->cNamedArgs, 0u);
    // A source may pass no result. If it does, it gets a recognisable value, so a test can see
    // what becomes of it.
    if (result) {
      result->vt = VT_I4;
      result->lVal = 77;
    }
    journal_->push_back(line);
    // The settings `during` and `answer` have no effect on this path; they apply to the vtable
    // events that go through Note.
    return S_OK;
  }

  // Common path of the vtable events. The line is written before `during` runs, so events caused
  // from inside it appear after this one. The answer is read last, so `during` can still change
  // it. With the tag a: the event OnCloseSession() gives a:VOnCloseSession().
  HRESULT Note(const std::string& line) {
    journal_->push_back(tag_ + "V" + line);
    if (during) during();
    return answer;
  }
  HRESULT OnOpenSession(BSTR a) override { return Note("OnOpenSession(" + S(a) + ")"); }
  HRESULT OnOpenSessionFailed(BSTR a, LONG h) override {
    // Result codes are written as signed decimals, so E_FAIL appears as -2147467259.
    return Note("OnOpenSessionFailed(" + S(a) + "," + std::to_string(h) + ")");
  }
  HRESULT OnGetFavorites(BSTR t, LONG l, UPropertyArray* bag) override {
    // Stored before Note runs, so that `during` can already look at the bag. The smart pointer
    // holds a reference, which keeps the bag usable after the event has returned.
    favorites = bag;
    // The starting value keeps a missing bag apart from an empty one: bag-1 for null, bag0 for no
    // entries.
    LONG n = -1;
    if (bag) bag->get_Length(&n);
    return Note("OnGetFavorites(" + S(t) + "," + std::to_string(l) + ",bag" + std::to_string(n) + ")");
  }
  HRESULT OnGetFavoritesFailed(BSTR t, BSTR e, LONG h) override {
    return Note("OnGetFavoritesFailed(" + S(t) + "," + S(e) + "," + std::to_string(h) + ")");
  }
  HRESULT OnGetFavoriteParams(BSTR t, BSTR n, UPropertyArray* bag, IDispatch* params) override {
    // Both objects are replaced at each such event; a null argument clears what an earlier event
    // left.
    attributes = bag;
    parameters = params;
    return Note("OnGetFavoriteParams(" + S(t) + "," + S(n) + "," + (bag ? "bag" : "null") + "," +
                (params ? "obj" : "null") + ")");
  }
  HRESULT OnGetFavoriteParamsFailed(BSTR t, BSTR n, BSTR e, LONG h) override {
    return Note("OnGetFavoriteParamsFailed(" + S(t) + "," + S(n) + "," + S(e) + "," + std::to_string(h) + ")");
  }
  HRESULT OnOpen(BSTR t, BSTR id) override { return Note("OnOpen(" + S(t) + "," + S(id) + ")"); }
  HRESULT OnOpenFailed(BSTR t, BSTR id, BSTR e, LONG h) override {
    return Note("OnOpenFailed(" + S(t) + "," + S(id) + "," + S(e) + "," + std::to_string(h) + ")");
  }
  HRESULT OnStartDownload(BSTR t, BSTR id, LONG n) override {
    return Note("OnStartDownload(" + S(t) + "," + S(id) + "," + std::to_string(n) + ")");
  }
  HRESULT OnDownloadProgress(BSTR t, BSTR id, LONG n) override {
    return Note("OnDownloadProgress(" + S(t) + "," + S(id) + "," + std::to_string(n) + ")");
  }
  HRESULT OnFinishDownload(BSTR t, BSTR id) override { return Note("OnFinishDownload(" + S(t) + "," + S(id) + ")"); }
  HRESULT OnStateChanged(BSTR t, BSTR id, BSTR s) override {
    return Note("OnStateChanged(" + S(t) + "," + S(id) + "," + S(s) + ")");
  }
  HRESULT OnWarning(BSTR t, BSTR id, BSTR m) override {
    return Note("OnWarning(" + S(t) + "," + S(id) + "," + S(m) + ")");
  }
  HRESULT OnError(BSTR t, BSTR id, BSTR e) override {
    return Note("OnError(" + S(t) + "," + S(id) + "," + S(e) + ")");
  }
  HRESULT OnCloseSession() override { return Note("OnCloseSession()"); }
  HRESULT OnCloseSessionFailed(BSTR e, LONG h) override {
    return Note("OnCloseSessionFailed(" + S(e) + "," + std::to_string(h) + ")");
  }
  HRESULT OnConnected(BSTR t, BSTR id) override { return Note("OnConnected(" + S(t) + "," + S(id) + ")"); }
  HRESULT OnDisconnected(BSTR t, BSTR id) override { return Note("OnDisconnected(" + S(t) + "," + S(id) + ")"); }
  HRESULT OnData(LONG a, LONG b, LONG c, LONG d) override {
    return Note("OnData(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
                std::to_string(d) + ")");
  }
  HRESULT OnCheckSessionComplete(LONG t) override { return Note("OnCheckSessionComplete(" + std::to_string(t) + ")"); }
  HRESULT OnResetSessionTimeoutComplete(LONG t) override {
    return Note("OnResetSessionTimeoutComplete(" + std::to_string(t) + ")");
  }
  HRESULT OnCredentialsAvailable(BSTR u, BSTR p, BSTR o, VARIANT_BOOL save) override {
    // The flag is written as its number, -1 for VARIANT_TRUE and 0 for VARIANT_FALSE.
    return Note("OnCredentialsAvailable(" + S(u) + "," + S(p) + "," + S(o) + "," + std::to_string(save) + ")");
  }
  HRESULT OnReconnecting(BSTR t, BSTR id, LONG a, LONG b) override {
    return Note("OnReconnecting(" + S(t) + "," + S(id) + "," + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  HRESULT OnError2(BSTR t, BSTR id, BSTR e, LONG c) override {
    return Note("OnError2(" + S(t) + "," + S(id) + "," + S(e) + "," + std::to_string(c) + ")");
  }
  HRESULT OnData2(BSTR t, BSTR id, ULONG a, ULONG b, ULONG c, ULONG d) override {
    // These counters are unsigned, unlike those of OnData: 4294967295 is written as such and not
    // as -1.
    return Note("OnData2(" + S(t) + "," + S(id) + "," + std::to_string(a) + "," + std::to_string(b) + "," +
                std::to_string(c) + "," + std::to_string(d) + ")");
  }
  HRESULT OnCheckSessionFailed(BSTR e, SCODE h) override {
    return Note("OnCheckSessionFailed(" + S(e) + "," + std::to_string(h) + ")");
  }
  HRESULT OnGetSessionInfoComplete(BSTR e, SCODE h, IDispatch* data) override {
    // Kept for the test to examine later; the journal only says whether an object came.
    sessionInfo = data;
    return Note("OnGetSessionInfoComplete(" + S(e) + "," + std::to_string(h) + "," + (data ? "obj" : "null") + ")");
  }
  HRESULT OnOAuthCompleteCallback(SCODE h) override { return Note("OnOAuthCompleteCallback(" + std::to_string(h) + ")"); }
  HRESULT OnBeforeNavigateURLCallback(BSTR u) override { return Note("OnBeforeNavigateURLCallback(" + S(u) + ")"); }

  // Starts at one for the owner's own reference, so balanced connecting and disconnecting brings
  // it back to one.
  ULONG refs = 1;
  // The objects of the last events that carry them.
  CComPtr<UPropertyArray> favorites, attributes;
  CComPtr<IDispatch> parameters, sessionInfo;
  // When false, the query for this interface fails, which leaves a source only the dispatch
  // interface for these events.
  bool vtable = true;  // answers IZadEzorirEventsEx
  // What the vtable events return: by default a success code that is not S_OK.
  HRESULT answer = S_FALSE;
  // Runs inside a vtable event, for tests that act while the source is still in its call; when
  // empty it is skipped.
  std::function<void()> during;

 private:
  std::vector<std::string>* journal_;
  std::string tag_;
};

}  // namespace q9apitest
