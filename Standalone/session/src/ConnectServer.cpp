/*
 * Checks a server before a session: the gateway's dynamic profile is downloaded to a file, merged
 * into the client's profile, and the server becomes the current one at the front of the list.
 * ConnectServer runs the download and hands the file to FinishConnectServer; a probe stops before
 * that merge. The downloader carries state between the steps: m_strServer goes in as the address
 * to contact and is later compared with the kept name to recognise a redirect, so nothing may
 * change it in between. A download or merge that fails can lead to a captive-portal detection.
 */
#include "ConnectServer.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ServerUrl.h"
#include "StandaloneDoc.h"
#include "client_registry.h"
#include "com/ccombstr.h"
#include "firewall_requests.h"
#include "m_exception.h"
#include "m_log.h"

namespace {

constexpr const char* kConnectWhere = "CStandaloneApp::ConnectServer";
constexpr const char* kFinishWhere = "CStandaloneApp::FinishConnectServer";
// The HRESULT form of the Windows error 1223 (cancelled): the low word 0x04C7 is 1223.
constexpr int kCancelled = static_cast<int>(0x800704C7);

void Always(const char* text) {
  if (IUErrorLog* log = g_pErrorLog) log->WriteLogStringAlways(SFormat("0,,,, %s\n", text));
}

bool FileExists(const CString& path) {
  struct stat st{};
  return !path.IsEmpty() && ::stat(path, &st) == 0;
}

void DeleteDynamicFile(const CString& path) {
  if (!path.IsEmpty()) ::unlink(path);
}

}  // namespace

CConnectServer::CConnectServer(IConnectServerHost& host, CSPolicyDownloader& downloader)
    : m_host(host), m_downloader(downloader) {}

void CConnectServer::ResetApiProxy() {
  if (IZadEzorirEx* api = m_host.GetApiObject()) {
    CComBSTR none(u"");
    api->SetProxy(1, none, 0);
  }
}

// False means either that the detection could not run or that it found no portal; only a detection
// that ran writes its outcome to the log.
bool CConnectServer::RunCaptivePortalDetection() {
  Q9LOG_DETAIL(kConnectWhere, "Detecting captive portal");
  bool found = false;
  if (!m_host.DetectCaptivePortal(found)) return false;
  Always(found ? "Captive portal detected" : "No captive portal detected");
  if (found) m_host.OnCaptivePortalDetected();
  return found;
}

void CConnectServer::SendNLAInfotoService() {
  UFirewallRequests* firewall = m_host.GetFirewall();
  CStandaloneProfile* profile = m_host.GetProfile();
  if (!firewall) {
    Q9LOG_ERROR("CStandaloneApp::SendNLAInfotoService", "Invalid pointer");
    return;
  }
  UNLAInfo info;
  if (profile) {
    info.trafficOption = static_cast<DWORD>(profile->m_iDisconnectedTrafficOption);
    info.dnsSuffixes = profile->m_dnsSuffixes;
  }
  // Without a profile the service gets a null pointer, not a record of default values.
  firewall->SendNLAInfotoService(profile ? &info : nullptr);
}

int CConnectServer::ConnectServer(HWND owner, const CString& server, bool probeOnly) {
  // An empty server is no server to contact: the check fails.
  if (server.IsEmpty()) {
    Q9LOG_ERROR(kConnectWhere, "Invalid parameter - empty server");
    return kInvalidServer;
  }
  ResetApiProxy();
  CStandaloneProfile* profile = m_host.GetProfile();
  CString contact = server;
  // A server already in the list is contacted under its entry's own name, which may differ from
  // the text passed in.
  if (profile)
    if (ULastInfo* found = profile->m_serverList.FindServer(server)) contact = found->m_strServer;

  // Locked mode: Internet traffic blocked, then the server's and the web probe's hosts let through.
  if (profile && profile->m_bLockedMode) {
    if (UFirewallRequests* firewall = m_host.GetFirewall()) firewall->OpenForServer(contact, GetActiveWebProbeURL());
  }

  m_downloader.m_strServer = contact;
  CStandaloneDoc* doc = probeOnly ? nullptr : m_host.GetDocument();
  const int before = doc ? doc->State() : 0;
  // State 12 lasts only as long as the download; the earlier state is put back after success,
  // failure or a caught exception. A probe leaves the document's state alone.
  if (doc) doc->SetState(SESSION_PREPARING);
  int result;
  try {
    result = m_downloader.DoLoad(owner);
  } catch (const UException& e) {
    Q9LOG_CAUGHT(kConnectWhere, "Failed to load the configuration");
    // An exception with code 0 becomes E_FAIL, since 0 would pass the test below as a success.
    result = e.m_iCode != 0 ? e.m_iCode : static_cast<int>(E_FAIL);
  }
  if (doc) doc->SetState(before);

  if (result != 0 && result != 1) {
    // A download the user cancelled says nothing about the network, so it starts no detection.
    if (m_host.GetDocument() && result != kCancelled && IsCaptivePortalDetectionEnabled()) RunCaptivePortalDetection();
    DeleteDynamicFile(m_downloader.m_strDynamicProfilePath);
    return result;
  }
  if (probeOnly) return result;
  const int finished = FinishConnectServer(m_downloader.m_strDynamicProfilePath, server);
  // Recorded only after a complete check, so a failed one leaves the previous gateway's record in
  // place.
  if (finished == 0) RecordContactedGateway();
  return finished;
}

void CConnectServer::RecordContactedGateway() {
  CString host, scheme, path;
  std::uint32_t port = 0;
  if (!SplitURL(m_downloader.m_strServer, host, port, scheme, path)) {
    m_contacted = {};
    return;
  }
  // The brackets of an IPv6 literal are dropped, as inet_pton rejects them: "[::1]" has length 5,
  // and Mid(1, 3) gives "::1".
  if (host.GetLength() >= 2 && host[0] == '[') host = host.Mid(1, host.GetLength() - 2);
  CString address;
  if (m_downloader.m_strResolvedServer.IsEmpty()) {
    address = m_downloader.m_strContactedAddress;
  } else {
    // The session object learns the address of the asked server only; a
    // redirect target is known by address when it is written as one.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, host, bytes) == 1 || inet_pton(AF_INET6, host, bytes) == 1) address = host;
  }
  // The host is stored even when its address is unknown; the empty address marks that.
  m_contacted = {host, address};
  if (address.IsEmpty())
    Q9LOG_DETAILF(kConnectWhere, "No address recorded for %1", host);
  else
    Q9LOG_DETAILF(kConnectWhere, "Gateway %1 contacted at %2", host, address);
}

int CConnectServer::FinishConnectServer(const CString& dynamicFile, const CString& server) {
  CStandaloneProfile* profile = m_host.GetProfile();
  if (!profile) {
    Q9LOG_ERROR(kFinishWhere, "m_pProfile is NULL");
    return kCannotConnect;
  }
  ULastInfo& current = m_host.CurrentServer();
  // What a merge that fails gives back.
  const ULastInfoList listBefore = profile->m_serverList;
  const ULastInfo currentBefore = current;

  if (ULastInfo* found = profile->m_serverList.FindServer(server)) {
    current = *found;
  } else if (!profile->m_bLockedMode) {
    // In locked mode an unknown server is not added here, and the current entry stays as it was.
    ULastInfo entry;
    entry.SetServer(server, server);
    profile->m_serverList.push_front(entry);
    current = entry;
  }
  // A copy, because the entry is searched for again by this name once the merge and LoadSettings
  // are done.
  const CString kept = current.m_strServer;

  if (profile->LoadDynamicProfile(dynamicFile, m_downloader.m_strServer, m_downloader.m_bTrusted != 0)) {
    Q9LOG_DETAILF(kFinishWhere, "Dynamic file= %1", dynamicFile);
    if (profile->m_bLockedMode) SendNLAInfotoService();
  } else {
    // The tests run from left to right, so the detection starts only when a file did arrive but
    // could not be merged, as when a portal answers with its own page.
    if (IsCaptivePortalDetectionEnabled() && FileExists(dynamicFile) && m_host.GetDocument() &&
        RunCaptivePortalDetection())
      return kCannotConnect;
    // The gateway's settings could not be taken: the session does not go on
    // as if they had been, and nothing of this check is kept.
    Q9LOG_ERRORF(kFinishWhere, "Failed to merge the dynamic profile (file: %1, server: %2)", dynamicFile, server);
    profile->m_serverList = listBefore;
    current = currentBefore;
    DeleteDynamicFile(dynamicFile);
    return kMergeFailed;
  }

  if (IsCaptivePortalDetectionEnabled() && m_host.IsCaptivePortalFlagged()) {
    m_host.HideCaptivePortalDlg();
    m_host.ResumeReconnectMonitoring();
  }

  // A newer trusted setup profile's servers reach the trusted sites before the logon pages load.
  profile->AddServerListToTrustedSites();
  profile->LoadSettings();
  m_host.ApplyApiSettings();
  ResetApiProxy();

  ULastInfo entry;
  // The entry is copied before Remove, which takes away the element that found points to; it goes
  // back in at the front below.
  if (ULastInfo* found = profile->m_serverList.FindServer(kept)) {
    entry = *found;
    profile->m_serverList.Remove(found);
  } else {
    entry.SetServer(kept, kept);
  }
  // The list keeps the name the user knows, and the redirect target goes beside it: asked for "a"
  // and sent to "b", the entry has m_strServer "a" and m_strServerInUse "b".
  if (kept != m_downloader.m_strServer) {
    Q9LOG_DETAILF(kFinishWhere, "server was redirected (%1, %2)", kept, m_downloader.m_strServer);
    entry.m_strServer = kept;
    entry.m_strServerInUse = m_downloader.m_strServer;
  }
  if (m_host.HasControlProgramOptions()) {
    CString user = m_host.GetControlProgramUser();
    CString password = m_host.GetControlProgramPassword();
    // Empty values from the control program leave the stored ones standing. A password from it
    // also turns off password saving for this entry.
    if (!user.IsEmpty()) entry.m_strUser = user;
    if (!password.IsEmpty()) {
      entry.m_strPassword = password;
      entry.m_iSavePasswords = 0;
    }
  }
  profile->m_serverList.push_front(entry);
  current = entry;

  // Must come before SaveSettings, so that the profile is saved with the credentials already
  // cleared.
  if (!profile->IsSavePasswordEnabled(kept)) profile->ClearOnDiskCredentials(kept);
  profile->SaveSettings(false);
  DeleteDynamicFile(dynamicFile);
  return 0;
}
