/*
 * Runs the server library the way a client would: register it, find its class by ProgID or class
 * id, create an object, let unused libraries go and unregister. The fixture points the registry at
 * a temporary directory, so registrations stay within one test. A second test writes broken
 * registrations and checks the error for each, and a last one loads the library directly to see
 * its window served by the caller's message loop.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "com/runtime.h"
#include "counter_iface.h"
#include "msg/window.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  // The variable has to be set before the first registry call of the test, so that nothing is read
  // from or written to the user's own registry.
  void SetUp() override { ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("Q9_REGISTRY_ROOT"); }
  static std::string ClassesText(const std::string& key) {
    char buf[512];
    DWORD n = sizeof buf;
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &n) != ERROR_SUCCESS)
      return "<none>";
    return buf;
  }
  q9test::TempDir dir_;
};

TEST_F(RuntimeTest, ARegisteredServerCreatesItsClassByProgIdAndClassId) {
  CLSID clsid;
  // Before registration both lookups must fail; otherwise the successes below would prove nothing.
  EXPECT_EQ(CLSIDFromProgID(u"Q9Test.Counter", &clsid), CO_E_CLASSSTRING);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

  ASSERT_EQ(q9com::RegisterServer(Q9_TEST_COUNTER_SERVER), S_OK) << q9com::LastLoadError();
  std::string key = "CLSID\\" + q9com::GuidToString(CLSID_TestCounter) + "\\InprocServer32";
  char real[4096];
  // The server registers the path of its own loaded module, so the expected path is resolved to
  // its real form before comparing.
  ASSERT_NE(::realpath(Q9_TEST_COUNTER_SERVER, real), nullptr);
  EXPECT_EQ(ClassesText(key), real);

  // The server's script gives "Q9Test.Counter" no CLSID key of its own, just CurVer, which leads
  // to "Q9Test.Counter.1" and from there to the class id.
  ASSERT_EQ(CLSIDFromProgID(u"Q9Test.Counter", &clsid), S_OK) << "through CurVer";
  EXPECT_EQ(clsid, CLSID_TestCounter);
  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(clsid, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"Q9Test.Counter.1");
  CoTaskMemFree(progId);

  CComPtr<ITestCounter> counter;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  counter->Add(5);
  LONG v = 0;
  counter->get_Value(&v);
  EXPECT_EQ(v, 5);
  // The class is registered with InprocServer32 alone, so a request for a local server finds
  // nothing.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

  // The server counts its own objects: our copy of the layer is not involved.
  void* lib = ::dlopen(Q9_TEST_COUNTER_SERVER, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only when the library is already loaded, which proves that the
  // creation above loaded it. The handle also keeps the library mapped, so the function pointer
  // stays valid to the end.
  ASSERT_NE(lib, nullptr);
  auto objects = reinterpret_cast<TestServerObjectsFn>(::dlsym(lib, "TestServerObjects"));
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(objects(), 1);
  // One object is still alive, so the server answers S_FALSE to DllCanUnloadNow and must stay
  // usable for the release that follows.
  CoFreeUnusedLibraries();
  counter.Release();
  EXPECT_EQ(objects(), 0);
  CoFreeUnusedLibraries();
  ::dlclose(lib);

  ASSERT_EQ(q9com::UnregisterServer(Q9_TEST_COUNTER_SERVER), S_OK);
  EXPECT_EQ(ClassesText("CLSID\\" + q9com::GuidToString(CLSID_TestCounter)), "<none>");
  EXPECT_EQ(ClassesText("Q9Test.Counter.1\\CLSID"), "<none>");
  EXPECT_EQ(CLSIDFromProgID(u"Q9Test.Counter", &clsid), CO_E_CLASSSTRING);
}

TEST_F(RuntimeTest, ABrokenRegistrationFailsWithTheReason) {
  std::string key = "CLSID\\" + q9com::GuidToString(CLSID_TestCounter) + "\\InprocServer32";
  // Writes just the InprocServer32 default value for the class, replacing the path of the previous
  // step.
  auto point = [&](const std::string& path) {
    q9com::RegScriptKey k;
    k.path = key;
    k.hasDefault = true;
    k.defaultValue = path;
    ASSERT_EQ(q9com::WriteRegScript({k}), S_OK);
  };
  void* p = nullptr;
  point(dir_ / "missing.so");
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(q9com::LastLoadError().find("missing.so"), std::string::npos);
  // A bare file name would leave the choice of library to the loader's search path.
  point("libq9_test_counter_server.so");
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND))
      << "only an absolute path is loaded";
  // The library that holds dlopen itself is certain to load, so the failure comes from the missing
  // entry point and not from the path.
  point(q9com::ModulePath(reinterpret_cast<const void*>(&::dlopen)));
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND))
      << "a library without DllGetClassObject is no server";
  EXPECT_EQ(q9com::RegisterServer((dir_ / "missing.so").c_str()), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
}

TEST(SharedLayers, ALoadedLibrarysWindowRunsInTheCallersLoop) {
  void* lib = ::dlopen(Q9_TEST_COUNTER_SERVER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto create = reinterpret_cast<HWND (*)()>(::dlsym(lib, "TestServerCreateWindow"));
  ASSERT_NE(create, nullptr);
  HWND window = create();
  ASSERT_TRUE(IsWindow(window));
  // The library's window procedure answers this message with PostQuitMessage(23), and 23 becomes
  // the result of the loop.
  ASSERT_TRUE(PostMessage(window, WM_USER + 1, 23, 0));
  EXPECT_EQ(q9msg::RunMessageLoop(), 23);
  // Clearing the error first shows that the code read below was set by the failing DestroyWindow.
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(reinterpret_cast<HWND>(0x1234)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << "one last error per thread, whoever set it";
  // The window goes before dlclose because its procedure is code inside the library.
  EXPECT_TRUE(DestroyWindow(window));
  ::dlclose(lib);
}

}  // namespace
