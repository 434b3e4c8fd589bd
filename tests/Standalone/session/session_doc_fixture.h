// The session document's test fixture: the profile's and the application's
// sides as the document sees them (recording what they are told), and a
// suite with the API library registered in private settings and the
// simulated gateway.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "ConnectServer.h"
#include "DRClient.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "api_object.h"
#include "capture_log.h"
#include "credmgr_standin.h"
#include "service_table.h"
#include "com/ccombstr.h"
#include "com/connpt.h"
#include "com/runtime.h"
#include "gateway_suite.h"
#include "machine_settings.h"
#include "m_crypted.h"
#include "message_pump.h"
#include "registry/registry.h"
#include "temp_dir.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {


using q9apitest::Hex;
using q9apitest::SetMachineValue;

CString Protected(const char* text) {
  CString s = text;
  UCryptedString::EncryptString(s);
  return s;
}

// The profile's side: the control program gave the user and the password.
class ProfileHost : public IProfileHost {
 public:
  bool HasControlProgramOptions() const override { return true; }
  CString GetControlProgramUser() const override { return user; }
  CString GetControlProgramPassword() const override { return password; }
  CString user = "alice";
  CString password = Protected("secret");
};

// The application's side as the document sees it, recording what it is told.
class DocHost : public IStandaloneDocHost {
 public:
  // The main window's refresh, when a test has one.
  void UpdateStatus() override {
    if (refresh) refresh();
  }
  std::function<void()> refresh;
  IUnknown* GetApiObject() override { return api; }
  CStandaloneProfile* GetProfile() override { return profile; }
  CString GetCurrentServer() override { return server; }
  int ConnectCurrentServer() override {
    ++checks;
    if (checkResult == 0 && profile && !profile->m_serverList.FindServer(server)) {
      ULastInfo entry;
      entry.SetServer(server);
      profile->m_serverList.push_front(entry);
    }
    return checkResult;
  }
  void NotifyUser(const char*) override { ++notified; }
  void SetConnectionMode(int mode) override { connectionMode = mode; }
  void StartReconnect() override { ++reconnects; }
  void StopReconnect() override { ++stops; }
  HWND GetMainWindow() override { return main; }
  CString GetAppTitle() override { return "Q9 Client"; }
  void OnCaptivePortalClosed() override { ++portalClosed; }
  void OnCaptivePortalDetected(bool) override { ++portalShown; }
  CString GetServerInUse() override { return serverInUse; }
  // What the connection start recorded, when the test has one.
  bool GetContactedGateway(CString& host, CString& address) override {
    if (!connect) return false;
    host = connect->GetContactedGateway().host;
    address = connect->GetContactedGateway().address;
    return !address.IsEmpty();
  }
  void QueueNotification(const NotificationInfo& info) override { queued.push_back(info); }
  IDRService* GetFirewallClient() override { return firewall; }
  void StopPolicyDownload() override { ++downloadStops; }
  bool IsCaptivePortalDialogShown() override { return portalDialogShown; }
  void ReportNoApiObject() override { ++noApiReports; }
  void MinimizeToTray() override { ++minimized; }
  int GetDisplayState() override { return displayState; }
  // A test with a main window shows the real box; others run the messages until the state moves.
  void ShowWaitBox(const int* state) override {
    ++waitBoxes;
    if (waitBox) waitBox(state);
    else q9test::PumpUntil([&] { return *state != SESSION_CLOSING; });
  }
  std::function<void(const int*)> waitBox;
  int waitBoxes = 0;
  CString TakeResumeSession() override {
    CString taken = resumeSession;
    resumeSession.Empty();
    return taken;
  }

  IUnknown* api = nullptr;
  CStandaloneProfile* profile = nullptr;
  CString server;
  int checkResult = 0, checks = 0, notified = 0, connectionMode = 0, reconnects = 0, stops = 0;
  HWND main = nullptr;
  int portalClosed = 0, portalShown = 0;
  CString serverInUse;
  CConnectServer* connect = nullptr;
  IDRService* firewall = nullptr;
  bool portalDialogShown = false;
  int noApiReports = 0, minimized = 0, displayState = 0, downloadStops = 0;
  std::vector<NotificationInfo> queued;
  CString resumeSession;  // the command line's resume_session
};

class SessionDocTest : public q9gw::GatewaySuite {
 protected:
  void SetUp() override {
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "Q9_COMMON_APPDATA"})
      ::setenv(name, dir_.path().c_str(), 1);
    q9apitest::SetSingleProcessLogon(1);
    unsigned char key[64];
    RAND_bytes(key, sizeof key);
    SetMachineValue("AgentSignatureKey", REG_BINARY, key, sizeof key);
    gw_->reset();
    gw_->configure(R"({"gateway": {"agent_key": ")" + Hex(key, sizeof key) + R"("}})");
    ASSERT_NO_FATAL_FAILURE(q9clienttest::CreateApiObject(api_));
    profile_.SetHost(&profileHost_);
    profile_.Init(nullptr, false);
    profile_.LoadSettings();
    host_.api = api_;
    host_.profile = &profile_;
    host_.server = CString(("localhost:" + std::to_string(gw_->httpsPort())).c_str());
    doc_ = std::make_unique<CStandaloneDoc>(host_);
  }
  void TearDown() override {
    doc_.reset();
    api_.Release();
    CoFreeUnusedLibraries();
    CoUninitialize();
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "Q9_COMMON_APPDATA"})
      ::unsetenv(name);
  }
  bool Established() {
    return q9test::PumpUntil([&] { return doc_->State() != SESSION_WEBLOGON && doc_->State() != SESSION_PREPARING; },
                             20000) &&
           doc_->State() == SESSION_ESTABLISHED;
  }

  // The session object's classic logon, which needs no embedded browser,
  // with the document listening from the start as its own logon would.
  void LogOn() {
    doc_->m_pObject = api_;
    doc_->m_session.m_strName = host_.server;
    ASSERT_EQ(doc_->AdviseEvents(api_), S_OK);
    doc_->SetState(SESSION_WEBLOGON);
    CComBSTR host(u"localhost"), user(u"alice"), password(u"secret");
    ASSERT_EQ(api_->OpenSession(host, gw_->httpsPort(), user, password), S_OK);
  }
  static std::string Dump(const CaptureLog& log) {
    std::string out;
    for (const auto& l : log.lines) out += l;
    return out;
  }

  q9test::TempDir dir_;
  CComPtr<IZadEzorirEx> api_;
  ProfileHost profileHost_;
  CStandaloneProfile profile_;
  DocHost host_;
  std::unique_ptr<CStandaloneDoc> doc_;
};

}  // namespace
