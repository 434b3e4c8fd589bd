#include "PolicyDownloader.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ServerUrl.h"
#include "UrlZone.h"
#include "com/ccombstr.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "win/codepage.h"
#include "win/event.h"

HANDLE g_hPolicyAnswerEvent = nullptr;
HANDLE g_hPolicyFailureEvent = nullptr;
HANDLE g_hPolicyCancelEvent = nullptr;

namespace {

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);
// The internet layer's connection-state flags.
constexpr DWORD kConnectionLan = 0x02;
constexpr DWORD kConnectionOffline = 0x20;
// Trusted Sites.
constexpr DWORD kTrustedZone = 2;

void Signal(HANDLE event) {
  if (event) SetEvent(event);
}

// The session object's interface, when it offers it: null for E_NOINTERFACE,
// the class library's COM error for any other failure.
template <class I>
CComPtr<I> Query(IUnknown* object) {
  CComPtr<I> result;
  HRESULT hr = object->QueryInterface(I::iid, reinterpret_cast<void**>(&result));
  if (FAILED(hr) && hr != E_NOINTERFACE) throw UException(hr, "QueryInterface failed (0x%08X)", static_cast<unsigned>(hr));
  return SUCCEEDED(hr) ? result : CComPtr<I>();
}

// The machine's connection state as the internet layer reports it: a network
// interface other than loopback that is up counts as a LAN connection. This
// platform has no offline mode of the internet layer.
bool GetConnectedState(DWORD& flags) {
  flags = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if ((a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK)) flags |= kConnectionLan;
  freeifaddrs(list);
  return flags != 0;
}

}  // namespace

CSPolicyDownloader::CSPolicyDownloader(ApiGetter api, const void* application)
    : m_api(std::move(api)), m_pApplication(application) {}

CSPolicyDownloader::~CSPolicyDownloader() = default;

HRESULT CSPolicyDownloader::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IZadEzorirCfgManagerCallback) {
    *out = static_cast<IZadEzorirCfgManagerCallback*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CSPolicyDownloader::AddRef() { return static_cast<ULONG>(++m_cRef); }
ULONG CSPolicyDownloader::Release() { return static_cast<ULONG>(--m_cRef); }

int CSPolicyDownloader::DoLoad(HWND owner) {
  static const char* kWhere = "CSPolicyDownloader::DoLoad";
  m_bStop = 0;
  m_bTrusted = 0;
  m_strResolvedServer.Empty();
  m_strContactedAddress.Empty();
  struct stat st{};
  if (!m_strDynamicProfilePath.IsEmpty() && ::stat(m_strDynamicProfilePath, &st) == 0)
    ::unlink(m_strDynamicProfilePath);

  // The per-user profile folder; this download does not create it.
  m_strDynamicProfilePath = SGetSpecialFolderPath(CSIDL_APPDATA, false);
  if (m_strDynamicProfilePath.IsEmpty()) {
    m_bStop = 1;
    Signal(g_hPolicyFailureEvent);
    return -1;
  }
  const DWORD ticks = m_tickCount ? m_tickCount() : GetTickCount();
  m_strDynamicProfilePath += SFormat("/Halbrook/VPN/dynamic%hu.q9c", static_cast<unsigned short>(ticks));

  IUnknown* api = m_api ? m_api() : nullptr;
  if (api) {
    if (CComPtr<IZadEzorirEx2> ex2 = Query<IZadEzorirEx2>(api)) ex2->SetWindow(owner);
  } else {
    Q9LOG_ERRORF(kWhere, "%1, %2", "failed to get application object",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(m_pApplication)));
  }

  CString host, scheme, path;
  std::uint32_t port = 0;
  SplitURL(m_strServer, host, port, scheme, path);
  GoOnline(host, owner);
  const CString url = ComposeURL(host, port, scheme.IsEmpty() ? nullptr : scheme.GetString(), nullptr);

  HRESULT hr = E_FAIL;
  if (api) {
    CComBSTR wideUrl(Utf8ToWide(url.GetString()).c_str());
    CComBSTR widePath(Utf8ToWide(m_strDynamicProfilePath.GetString()).c_str());
    if (CComPtr<IZadEzorirCfgManagerEx2> ex2 = Query<IZadEzorirCfgManagerEx2>(api)) {
      m_bDownloading = 1;
      hr = ex2->LoadConfiguration2(wideUrl, widePath, this);
      m_bDownloading = 0;
    } else if (CComPtr<IZadEzorirCfgManagerEx> ex = Query<IZadEzorirCfgManagerEx>(api)) {
      // An object of this generation offers the same download under the first interface.
      m_bDownloading = 1;
      hr = ex->LoadConfiguration(wideUrl, widePath, this);
      m_bDownloading = 0;
    } else if (CComPtr<IZadEzorirCfgManager> base = Query<IZadEzorirCfgManager>(api)) {
      Q9LOG_DETAIL(kWhere, "Load configuration using IZadEzorirCfgManager");
      m_bDownloading = 1;
      hr = base->LoadConfiguration(wideUrl, widePath, this);
      m_bDownloading = 0;
    }
  }
  if (SUCCEEDED(hr)) {
    // The address the session object reached the asked server at (its "Primary IP address").
    if (CComPtr<IZadEzorirCfgManagerEx2> ex2 = Query<IZadEzorirCfgManagerEx2>(api)) {
      CComBSTR address;
      if (ex2->GetConfigServerName(&address.m_str) == S_OK && address.m_str)
        m_strContactedAddress = WideToUtf8(address.m_str).c_str();
    }
    // A download over a kept-alive connection learns no address: the
    // connection goes to the address the host was reached at before.
    CString key = host;
    key.MakeLower();
    if (!m_strContactedAddress.IsEmpty())
      m_hostAddresses[key] = m_strContactedAddress;
    else if (auto known = m_hostAddresses.find(key); known != m_hostAddresses.end())
      m_strContactedAddress = known->second;
    m_bTrusted = isURLInZone(m_strResolvedServer.IsEmpty() ? url : m_strResolvedServer, kTrustedZone) ? 1 : 0;
    return 1;
  }
  m_bStop = 1;
  Signal(hr == kCancelled ? g_hPolicyCancelEvent : g_hPolicyFailureEvent);
  return hr;
}

int CSPolicyDownloader::StopDownload() {
  if (!m_bDownloading) return 0;
  IUnknown* api = m_api ? m_api() : nullptr;
  CComPtr<IZadEzorirCfgManager> manager = api ? Query<IZadEzorirCfgManager>(api) : CComPtr<IZadEzorirCfgManager>();
  if (!manager) return -1;
  return manager->CancelLoadConfiguration() == S_OK ? 0 : -1;
}

LONG CSPolicyDownloader::OnProgress(LONG status, LONG, LONG) {
  if (m_bStop) return 1;
  if (status != -1) return 0;
  m_bStop = 1;
  Signal(g_hPolicyAnswerEvent);
  return 0;
}

HRESULT CSPolicyDownloader::OnServerResolved(BSTR name) {
  if (m_bStop) return 1;
  m_strResolvedServer = name ? CString(WideToUtf8(name).c_str()) : CString();
  if (name) {
    // The answering server's host and port with the path asked for. A scheme
    // the name gives is kept (a gateway that answered over plain HTTP stays
    // so); a name without one reads as https, like the text it makes.
    CString host, scheme, path, oldHost, oldScheme, oldPath;
    std::uint32_t port = 0, oldPort = 0;
    // A name that is no server address leaves the server as it was.
    if (!SplitURL(m_strResolvedServer, host, port, scheme, path)) return 1;
    SplitURL(m_strServer, oldHost, oldPort, oldScheme, oldPath);
    const bool named = m_strResolvedServer.Find("://") >= 0;
    m_strServer = ComposeURL(host, port, named ? scheme.GetString() : nullptr, oldPath);
  }
  return 1;
}

bool CSPolicyDownloader::GoOnline(const CString& host, HWND owner) {
  static const char* kWhere = "CSPolicyDownloader::GoOnline";
  (void)host;
  (void)owner;
  DWORD flags = 0;
  bool connected = GetConnectedState(flags);
  Q9LOG_DETAILF(kWhere, "Internet connection state: %1", static_cast<unsigned long>(flags));
  if (connected && (flags & kConnectionOffline)) {
    // Never reported here: the internet layer of this platform has no offline mode to leave.
    if (IUErrorLog* log = g_pErrorLog) log->WriteLogStringAlways("0,,,, System is offline. Attempting to switch online\n");
  }
  return connected;
}
