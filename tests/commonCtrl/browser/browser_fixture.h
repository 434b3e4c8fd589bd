// What the browser container's tests share: a hosting control as the
// container sees it, calls by member name through IDispatch, and a private
// settings store per test.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "BrowserIfc.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "dispatch_call.h"
#include "registry/registry.h"
#include "webview/ole.h"
#include "temp_dir.h"
#include "win/codepage.h"

// The container interface in its four versions (and a window when one is
// given), recording what the container asks of it. Its logging key is the
// current user's real key of the settings store, so the tests read what the
// container wrote there.
class HostStandIn : public q9com::ObjectRoot, public IKelphostContainer4, public IOleWindow {
 public:
  virtual ~HostStandIn() = default;
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IKelphostContainer || riid == IID_IKelphostContainer2 ||
        riid == IID_IKelphostContainer3 || riid == IID_IKelphostContainer4)
      return static_cast<IKelphostContainer4*>(this);
    if (riid == IID_IOleWindow && window) return static_cast<IOleWindow*>(this);
    return nullptr;
  }

  // A new stand-in with one reference.
  static HostStandIn* Make() {
    q9com::Object<HostStandIn>* p = nullptr;
    q9com::Object<HostStandIn>::CreateInstance(&p);
    p->AddRef();
    return p;
  }

  HRESULT GetContainerState(DWORD* s) override {
    calls.push_back("GetContainerState");
    *s = state;
    return S_OK;
  }
  HRESULT OnHostInitialized(DWORD set, DWORD clear) override {
    calls.push_back("OnHostInitialized " + std::to_string(set) + " " + std::to_string(clear));
    state = (state | set) & ~clear;
    return S_OK;
  }
  HRESULT Failed(BSTR message, HRESULT result, BOOL messageBox) override {
    failures.push_back(WideToUtf8(message ? message : u"") + "|" + std::to_string(static_cast<long>(result)) + "|" +
                       std::to_string(messageBox));
    return S_OK;
  }
  HRESULT OnHostClose() override { return Record("OnHostClose"); }
  HRESULT OnHostConnected(BSTR id) override { return Record("OnHostConnected " + WideToUtf8(id ? id : u"")); }
  HRESULT GetLoggingKey(HKEY* key) override {
    calls.push_back("GetLoggingKey");
    *key = nullptr;
    if (!giveKey) return E_FAIL;
    return RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", 0, nullptr, 0,
                           KEY_READ | KEY_WRITE, nullptr, key, nullptr) == ERROR_SUCCESS
               ? S_OK
               : E_FAIL;
  }
  HRESULT ShowLogFile() override { return Record("ShowLogFile"); }
  HRESULT IsLogEnabled(LONG* enabled) override {
    calls.push_back("IsLogEnabled");
    *enabled = logEnabled;
    return answer;
  }
  HRESULT SetLogEnabled(LONG enabled) override {
    logEnabled = enabled;
    return Record("SetLogEnabled " + std::to_string(enabled));
  }
  HRESULT GetStoredParameter(BSTR* parameter) override {
    calls.push_back("GetStoredParameter");
    *parameter = trustedHost.empty() ? nullptr : SysAllocStringFromUtf8(trustedHost.c_str());
    return S_OK;
  }
  HRESULT EnterModalUI(LONG enter) override { return Record("EnterModalUI " + std::to_string(enter)); }
  HRESULT ShowRoutingTable() override { return Record("ShowRoutingTable"); }
  HRESULT ShowIPConfiguration() override { return Record("ShowIPConfiguration"); }
  HRESULT ShowWindow(INT command) override { return Record("ShowWindow " + std::to_string(command)); }
  HRESULT ShowNotification(LONG type, BSTR id) override {
    return Record("ShowNotification " + std::to_string(type) + " " + WideToUtf8(id ? id : u""));
  }
  // IOleWindow
  HRESULT GetWindow(HWND* w) override {
    *w = window;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  bool Called(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call) return true;
    return false;
  }

  DWORD state = 0;
  LONG logEnabled = 0;
  HRESULT answer = S_OK;  // what the forwarded members answer
  bool giveKey = true;
  std::string trustedHost;
  HWND window = nullptr;
  std::vector<std::string> calls;
  std::vector<std::string> failures;

 private:
  HRESULT Record(const std::string& call) {
    calls.push_back(call);
    return answer;
  }
};

// The settings store of a test: a fresh folder, gone afterwards.
class PrivateSettings {
 public:
  PrivateSettings() { ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1); }
  ~PrivateSettings() { ::unsetenv("Q9_REGISTRY_ROOT"); }

  static constexpr const char* kLoggingKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Logging";

  // A value of the logging key: its type and bytes; false when it is missing.
  static bool Read(const char* name, DWORD* type, std::string* data) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char buffer[4096];
    DWORD size = sizeof buffer;
    bool ok = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (ok) data->assign(buffer, size);
    return ok;
  }
  static DWORD ReadDword(const char* name) {
    DWORD type = 0, value = 0xDEADBEEF;
    std::string data;
    if (Read(name, &type, &data) && type == REG_DWORD && data.size() == 4) std::memcpy(&value, data.data(), 4);
    return value;
  }
  static void Write(HKEY root, const std::string& key, const char* name, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
    RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    RegCloseKey(k);
  }

 private:
  q9test::TempDir dir_;
};
