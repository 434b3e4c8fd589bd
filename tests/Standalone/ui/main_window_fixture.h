// The main window's test frame and what stands around it: the document's
// host without an API object, the frame with the application's side of its
// view, and a picture of a window's client area from the screen.
#pragma once

#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>

#include <functional>
#include <optional>

#include "ServerDlg.h"
#include "SimpleModeFrame.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "idle_server_host.h"
#include "screen_compare.h"

namespace q9uitest {

class DocHost : public IStandaloneDocHost {
 public:
  IUnknown* GetApiObject() override { return nullptr; }
  CStandaloneProfile* GetProfile() override { return profile; }
  CString GetCurrentServer() override { return "gw.example.test"; }
  int ConnectCurrentServer() override { return 12029; }
  void ShowWaitBox(const int*) override {}
  CStandaloneProfile* profile = nullptr;
};

// The frame with the application's side of its view.
class TestFrame : public CSimpleModeFrame {
 public:
  explicit TestFrame(bool* destroyed) : CSimpleModeFrame("Vardle Client"), destroyed_(destroyed) {}
  ~TestFrame() override { *destroyed_ = true; }
  CString GetAppTitle() override { return "Vardle Client"; }
  CString GetServerAddress() override { return "gw.example.test"; }
  CString GetServerAlias() override { return "Corp & Co"; }
  bool IsNormalStart() override { return true; }
  int CountNetworkAdapters() override { return 1; }
  std::int64_t Now() override { return now; }
  bool GetVersions(CString& build, CString& api) override {
    build = "1,2,3,4";
    api = "5,6,7,8";
    return true;
  }
  std::int64_t now = 1000000;
  bool ReadSessionTimes(SessionTimeProperties* t) override {
    if (times) *t = *times;
    return times.has_value();
  }
  std::optional<SessionTimeProperties> times;
  // Command 2017 runs the picker as the program does: modal, from the window's own loop.
  IServerDlgHost* pickerHost = nullptr;
  int pickerResult = -1;

 protected:
  bool OnAuxiliaryMessage(UINT message, WPARAM wParam, LPARAM, LRESULT* result) override {
    if (message != 0x0111 || (wParam & 0xFFFF) != IDC_CHANGE_SERVER || !pickerHost) return false;
    CallAfter([this] { pickerResult = RunServerPicker(*pickerHost, false, nullptr); });
    *result = 0;
    return true;
  }

 private:
  bool* destroyed_;
};

}  // namespace q9uitest
