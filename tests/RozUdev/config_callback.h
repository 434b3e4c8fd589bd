// A configuration-manager callback that records the session object's calls in order.
#pragma once

#include <string>
#include <vector>

#include "ZadEzorirEx.h"
#include "win/codepage.h"

namespace q9cfgtest {

// Stands in for a caller's callback and writes the notifications it gets into `calls` as text, so
// that a test can compare the whole sequence at once. Reference counting is inert: nothing deletes
// the object, so its owner must keep it alive while a session object may still call it.
class RecordingCallback : public IZadEzorirCfgManagerCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IZadEzorirCfgManagerCallback) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  LONG OnProgress(LONG a, LONG b, LONG c) override {
    calls.push_back("OnProgress(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + ")");
    return 1;
  }
  HRESULT OnServerResolved(BSTR url) override {
    // A null address is written as null, which keeps it apart from an empty one.
    calls.push_back("OnServerResolved(" + (url ? WideToUtf8(url) : std::string("null")) + ")");
    return 1;
  }
  std::vector<std::string> calls;
};

}  // namespace q9cfgtest
