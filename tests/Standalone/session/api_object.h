// The API library's session object for the client's tests: the real library,
// registered in the test's private settings, on a thread with the object layer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

// The private folders of a connection-start test under root: settings,
// temporary folder, data and cookies in home, the profiles in cfg, the
// machine's application data in etc.
inline void SetPrivateFolders(const std::string& root) {
  for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "Q9_COOKIE_FILE"})
    ::setenv(name, (root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
  ::setenv("Q9_COMMON_APPDATA", (root + "/etc").c_str(), 1);
  std::filesystem::create_directories(root + "/home");
  ::chmod(root.c_str(), 0755);
}

// The session object released, the object layer ended and the folders forgotten.
inline void ReleaseApiAndFolders(CComPtr<IZadEzorirEx>& api) {
  api.Release();
  CoFreeUnusedLibraries();
  CoUninitialize();
  for (const char* name :
       {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "Q9_COOKIE_FILE", "XDG_CONFIG_HOME", "Q9_COMMON_APPDATA"})
    ::unsetenv(name);
}

}  // namespace q9clienttest
