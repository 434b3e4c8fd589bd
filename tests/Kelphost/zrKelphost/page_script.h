// A UI page's script for the control's tests: records each call by name with
// its arguments as text (a number as "Ni", a dictionary as "name=value;..."
// read through its Length, Name and Value).
#pragma once

#include <string>
#include <vector>

#include "PropertyBag.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "m_wide.h"

namespace q9test {

// Names are turned into ids by GetIDsOfNames, and Invoke turns an id back into its name, so the
// page needs no fixed list of methods.
class PageScript : public q9com::ObjectRoot, public IDispatch {
 public:
  virtual ~PageScript() = default;
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IDispatch ? static_cast<IDispatch*>(this) : nullptr;
  }
  HRESULT GetTypeInfoCount(UINT* c) override { return *c = 0, S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // An unknown name is appended instead of refused, and its id is its index plus one: the first
  // name asked for gets 1. The list only grows, so an id given out stays valid. Only names[0] is
  // resolved.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    std::string name = Text(names[0]);
    for (std::size_t i = 0; i < m_names.size(); ++i)
      if (m_names[i] == name) return ids[0] = static_cast<DISPID>(i + 1), S_OK;
    m_names.push_back(name);
    ids[0] = static_cast<DISPID>(m_names.size());
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    // The id must come from GetIDsOfNames; id 1 reads m_names[0].
    std::string call = m_names[static_cast<std::size_t>(id - 1)] + "(";
    // DISPPARAMS holds the arguments last to first, so counting down restores the order of the
    // call. The final turn, i == 1, adds no comma.
    for (UINT i = p->cArgs; i > 0; --i) {
      VARIANT& a = p->rgvarg[i - 1];
      if (a.vt == VT_BSTR) call += Text(a.bstrVal);
      else if (a.vt == VT_I4) call += std::to_string(a.lVal) + "i";
      else if (a.vt == VT_DISPATCH) call += Dictionary(a.pdispVal);
      if (i > 1) call += ",";
    }
    m_calls.push_back(call + ")");
    return S_OK;
  }
  static std::string Text(const OLECHAR* b) { return b ? std::string(Narrow(CStringW(b)).GetString()) : std::string(); }
  static std::string Dictionary(IDispatch* d) {
    CComPtr<UPropertyArray> array;
    // A null object, or one without UPropertyArray, shows as "?" and not as an empty dictionary.
    if (!d || FAILED(d->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&array)))) return "?";
    LONG n = 0;
    array->get_Length(&n);
    std::string out;
    for (LONG i = 0; i < n; ++i) {
      CComBSTR name;
      CComVariant value;
      array->get_Name(i, &name);
      array->get_Value(i, &value);
      out += Text(name) + "=" + (value.vt == VT_BSTR ? Text(value.bstrVal) : std::string("?")) + ";";
    }
    return out;
  }
  std::vector<std::string> m_names, m_calls;
};

// A new page script with one reference.
inline IDispatch* NewPageScript() {
  q9com::Object<PageScript>* s = nullptr;
  q9com::Object<PageScript>::CreateInstance(&s);
  // This reference belongs to the caller, who takes it over with Attach and not with a counting
  // assignment.
  s->AddRef();
  return s;
}

// The cast is unchecked, so the script must be a PageScript. The result is a copy, and later calls
// do not appear in it.
inline std::vector<std::string> PageCalls(IDispatch* script) { return static_cast<PageScript*>(script)->m_calls; }

}  // namespace q9test
