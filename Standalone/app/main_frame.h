// The client's main window: the frame of the main dialog with the
// application's side of its view (title, current server, start flags,
// adapters), over the session document once the application made it.
#pragma once

#include "SimpleModeFrame.h"

class CMainFrame : public CSimpleModeFrame {
 public:
  explicit CMainFrame(const wxString& title) : CSimpleModeFrame(title) {}

  CString GetAppTitle() override;
  CString GetServerAddress() override;
  CString GetServerAlias() override;
  bool IsNormalStart() override;
  bool IsOnSecureDesktop() override;
  int CountNetworkAdapters() override;
  bool TakeCredMgrUpdated() override;
  void UpdateCurrentServerEntry() override;
  DWORD SessionChecksInterval() override;
  void CheckSession() override;
  void ResetSessionTimeout() override;
  bool GetVersions(CString& build, CString& api) override;
};
