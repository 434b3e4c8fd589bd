// Objects of the control's tests: an advised sink of its events and a UI
// page's script, each recording what reaches it.
#pragma once

#include <string>
#include <vector>

#include "ZRKelphost.h"
#include "m_wide.h"

namespace kelphost_test {

// Stands in for the two parties the control calls through IDispatch, turning each call into a
// short string that a test can compare. U8 gives the text for both, with a null BSTR read as
// empty. EventSink keeps the event's number and first argument, while PageScript first hands out
// ids for names and later maps an id back to its name.
std::string U8(const BSTR b) { return b ? std::string(Narrow(CStringW(b)).GetString()) : std::string(); }

// An advised sink of the control's events: each as "dispid:argument".
class EventSink : public q9com::ObjectRoot, public IDispatch {
 public:
  virtual ~EventSink() = default;
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IZRKelphostEvents
               ? static_cast<IDispatch*>(this)
               : nullptr;
  }
  HRESULT GetTypeInfoCount(UINT* c) override { return *c = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    std::string e = std::to_string(id) + ":";
    if (p && p->cArgs) {
      // DISPPARAMS holds arguments in reverse, so for several arguments this is the last one.
      // Event 3 with VT_I4 7 is kept as "3:7", and one without arguments as "3:".
      VARIANT& a = p->rgvarg[0];
      e += a.vt == VT_BSTR ? U8(a.bstrVal) : a.vt == VT_I4 ? std::to_string(a.lVal) : "?";
    }
    events.push_back(e);
    return S_OK;
  }
  std::vector<std::string> events;
};

// The page's script: DisplayError calls by their text.
class PageScript : public q9com::ObjectRoot, public IDispatch {
 public:
  virtual ~PageScript() = default;
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IDispatch ? static_cast<IDispatch*>(this) : nullptr;
  }
  HRESULT GetTypeInfoCount(UINT* c) override { return *c = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    names_.push_back(U8(names[0]));
    // Ids are positions counted from 1, and a name asked for twice gets two ids that both lead to
    // it.
    ids[0] = static_cast<DISPID>(names_.size());
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    // The id must be one that GetIDsOfNames gave out, so a name has to be looked up before it is
    // invoked.
    std::string call = names_[static_cast<std::size_t>(id - 1)] + "(";
    if (p->cArgs && p->rgvarg[0].vt == VT_BSTR) call += U8(p->rgvarg[0].bstrVal);
    calls.push_back(call + ")");
    return S_OK;
  }
  std::vector<std::string> calls;

 private:
  std::vector<std::string> names_;
};

}  // namespace kelphost_test
