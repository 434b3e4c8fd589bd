// CSPolicyDownloader: fetches the gateway's dynamic profile through the
// session object's configuration manager into a file of the per-user profile
// folder, hears the session object's callbacks, and reports the outcome to the
// server picker's three events and to the connection start.
#pragma once

#include <functional>
#include <map>

#include "RozUdev.h"
#include "m_strings.h"

// The server picker's wait: manual-reset events that exist only while it
// waits (null at other times). The downloader sets them and never creates,
// resets or closes them.
extern HANDLE g_hPolicyAnswerEvent;
extern HANDLE g_hPolicyFailureEvent;
extern HANDLE g_hPolicyCancelEvent;

class CSPolicyDownloader : public IZadEzorirCfgManagerCallback {
 public:
  // The application's session object (not referenced; null when there is
  // none) and the application object's address for the log.
  using ApiGetter = std::function<IUnknown*()>;
  explicit CSPolicyDownloader(ApiGetter api, const void* application = nullptr);
  virtual ~CSPolicyDownloader();
  CSPolicyDownloader(const CSPolicyDownloader&) = delete;
  CSPolicyDownloader& operator=(const CSPolicyDownloader&) = delete;

  // 1 after a successful load; the failing HRESULT; -1 when the user's
  // application-data folder is unknown.
  int DoLoad(HWND owner);
  // 0 when the running download was told to stop or none runs; -1 when the
  // session object refused or lacks the interface.
  int StopDownload();
  // Brings the system online before a download; the result is not used.
  bool GoOnline(const CString& host, HWND owner);

  // IUnknown: this object's life is the application's, not its count's.
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IZadEzorirCfgManagerCallback
  LONG OnProgress(LONG status, LONG value1, LONG value2) override;
  HRESULT OnServerResolved(BSTR name) override;

  // The tick count that names the next file (the system's unless set; tests).
  std::function<DWORD()> m_tickCount;

  CString m_strDynamicProfilePath;
  CString m_strServer;
  BOOL m_bStop = 0;
  BOOL m_bDownloading = 0;
  CString m_strResolvedServer;
  // The address the session object contacted the asked server at in the last
  // successful download (empty when it is not known).
  CString m_strContactedAddress;
  BOOL m_bTrusted = 0;

 private:
  LONG m_cRef = 0;
  ApiGetter m_api;
  // The address each host (lower case) was last reached at.
  std::map<CString, CString> m_hostAddresses;
  const void* m_pApplication;
};
