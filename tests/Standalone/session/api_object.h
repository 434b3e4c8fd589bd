// The API library's session object for the client's tests: the real library,
// registered in the test's private settings, on a thread with the object layer.
#pragma once

#include <gtest/gtest.h>

#include "RozUdev.h"
#include "com/runtime.h"
#include "wininet/wininet.h"

namespace q9clienttest {

// A new browser session of the internet layer, the object layer on this
// thread, and the session object of the registered library (Q9QNAPI_LIBRARY).
inline void CreateApiObject(CComPtr<IZadEzorirEx>& api) {
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
  CoInitialize(nullptr);
  ASSERT_EQ(q9com::RegisterServer(Q9QNAPI_LIBRARY), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_ZadEzorirEx, nullptr, CLSCTX_INPROC_SERVER, IID_IZadEzorirEx,
                             reinterpret_cast<void**>(&api)),
            S_OK);
}

}  // namespace q9clienttest
