// The connection start's side of a test: its profile, session object,
// firewall requests and current server, and what the control program gave.
#pragma once

#include "ConnectServer.h"
#include "StandaloneProfile.h"

class ConnectHost : public IConnectServerHost {
 public:
  CStandaloneProfile* GetProfile() override { return profile; }
  IZadEzorirEx* GetApiObject() override { return api; }
  UFirewallRequests* GetFirewall() override { return firewall; }
  ULastInfo& CurrentServer() override { return current; }
  bool HasControlProgramOptions() override { return controlProgram; }
  CString GetControlProgramUser() override { return user; }
  CString GetControlProgramPassword() override { return password; }
  void ApplyApiSettings() override { ++applied; }

  CStandaloneProfile* profile = nullptr;
  IZadEzorirEx* api = nullptr;
  UFirewallRequests* firewall = nullptr;
  ULastInfo current;
  bool controlProgram = false;
  CString user, password;
  int applied = 0;
};
