// The web-logon and captive-portal hosting's surroundings without a display:
// a captive-portal window that records what it is asked, and the main
// window's side as the hosting uses it, recording its calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "DRClient.h"
#include "WebLogonHosting.h"

namespace q9uitest {

class FakePortalWindow : public ICaptivePortalWindow {
 public:
  // A minimized window does not count as hidden; a new one does, as both flags start false.
  bool IsHidden() override { return !shown && !minimized; }
  bool IsMinimized() override { return minimized; }
  void NavigateToUrl(const char* url) override { pages.push_back(url); }
  void NavigateBlank() override { pages.push_back("about:blank"); }
  // Counts each request, even when the window is already in front.
  void ShowInFront() override { shown = true, minimized = false, ++shows; }
  void Hide() override { shown = minimized = false; }
  bool shown = false, minimized = false;
  int shows = 0;
  std::vector<std::string> pages;
};

class FakeSite : public IWebLogonSite {
 public:
  bool HasDocument() override { return document; }
  int SessionState() override { return state; }
  bool ApiWebLogonActive() override { return apiActive; }
  void StopWebLogon() override { calls.push_back("stop"); }
  void CancelLogonAndReconnect() override { calls.push_back("cancel+reconnect"); }
  bool IsSilent() override { return silent; }
  bool IsLocked() override { return locked; }
  bool AlwaysConnectedEnforced() override { return enforced; }
  int ConnectionMode() override { return mode; }
  // The match is exact: the same address with a trailing slash gets the empty alias.
  CString AliasForServer(const CString& url) override { return url == "https://gw.example.test" ? "Corp" : ""; }
  bool IsMainVisible() override { return mainVisible; }
  void BringMainToTop() override { calls.push_back("main top"); }
  void ClearAttention() override { calls.push_back("clear attention"); }
  void NotifyUser(const char* text) override { calls.push_back(std::string("notify ") + text); }
  void SetConnectionMode(int m) override { mode = m, calls.push_back("mode " + std::to_string(m)); }
  // Changes the mode directly, so no "mode 2" entry joins the list as it would through
  // SetConnectionMode(2).
  void OnAlwaysDisconnected() override { mode = 2, calls.push_back("always disconnected"); }
  // Starting a running timer replaces its interval. Starting id 5 at 100 and again at 200, then
  // stopping it, leaves no entry in timers but a start count of 2.
  void StartTimer(UINT id, UINT ms) override { timers[id] = ms, ++timerStarts[id]; }
  void StopTimer(UINT id) override { timers.erase(id); }
  bool WebLogonWindowExists() override { return webLogon; }
  bool WebLogonHiddenOrMinimized() override { return !webLogonShown; }
  void ShowWebLogonInFront() override { webLogonShown = true, ++webLogonShows; }
  void SetWebLogonTitle(const CString& url, const CString& alias) override {
    title = WebLogonTitle(url, alias, "Vardle Client").GetString();
  }
  ICaptivePortalWindow* CaptivePortalWindow() override { return &portal; }
  DWORD AllowInternetTraffic() override { return firewall ? firewall->AllowInternetTraffic() : 1717; }
  DWORD BlockInternetTraffic() override { return firewall ? firewall->BlockInternetTraffic() : 1717; }
  void PauseReconnectMonitoring() override { paused = true; }
  // Only a resume that ends a pause counts: two pauses followed by two resumes give resumes == 1.
  void ResumeReconnectMonitoring() override {
    if (paused) paused = false, ++resumes;
  }
  CString ActiveWebProbeURL() override { return "http://probe.example.test/ncsi.txt"; }
  bool DetectCaptivePortal() override { return stillCaptive; }
  void OnCaptivePortalPassed() override { calls.push_back("passed"); }
  void OnConnectivityEvent() override { calls.push_back("connectivity"); }
  void RetryServerPickerContact() override { calls.push_back("picker retry"); }

  bool document = true, apiActive = false, silent = false, locked = false, enforced = false, mainVisible = true;
  bool webLogon = true, webLogonShown = false, paused = false, stillCaptive = false;
  int state = 0, mode = 1, webLogonShows = 0, resumes = 0;
  std::string title;
  std::map<UINT, UINT> timers;
  std::map<UINT, int> timerStarts;
  std::vector<std::string> calls;
  FakePortalWindow portal;
  // Not owned: the test keeps the object alive while it is set here. While null, both traffic
  // calls return 1717.
  IDRService* firewall = nullptr;
};

}  // namespace q9uitest
