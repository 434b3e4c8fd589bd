// The server picker's host without a gateway: nothing is contacted; a contact
// asked for is only counted.
#pragma once

#include "ServerDlgWnd.h"

class IdleHost : public IServerDlgHost {
 public:
  CStandaloneProfile* GetProfile() override { return &profile; }
  ULastInfo& CurrentServer() override { return current; }
  int ConnectServer(HWND, const CString&, bool) override { return ++contacts, 12029; }
  void StopDownload() override {}
  void DeleteDynamicProfile() override {}
  bool IsSessionEstablished() override { return false; }
  void ClearClientCertificateHash() override {}
  void SetConnectionMode(int) override {}
  CStandaloneProfile profile;
  ULastInfo current;
  int contacts = 0;
};
