/*
 * Starts network diagnostics for a server, either through a library loaded at run time or through
 * a separately configured tool. The constructor loads the library and looks up its functions,
 * Diagnose chooses the way, and the destructor unloads the library, so the function pointers are
 * valid only while the object lives. RunNetworkDiagnostics builds the URL and does all of this
 * within one call.
 */
#include "NetworkDiag.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "process/process.h"
#include "win/codepage.h"

namespace {

constexpr const char* kLibrarySetting = "NetworkDiagnosticsLibrary";
constexpr const char* kToolSetting = "NetworkDiagnosticsTool";

CString MachineSetting(const char* name, const char* defaultText) {
  return SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, name, defaultText, KEY_WOW64_64KEY);
}

}  // namespace

// Returns 0 on success, the largest DWORD for bad arguments, or the needed size in units,
// terminator included, when len is too small. A null dst with len 0 is therefore a size query:
// "abc" gives 4.
DWORD StringToWideChar(const char* src, char16_t* dst, DWORD len) {
  if (!src) {
    Q9LOG_WARN("StringToWideChar", "Invalid argument: a_src");
    return static_cast<DWORD>(-1);
  }
  if (!dst && len != 0) {
    Q9LOG_WARN("StringToWideChar", "Invalid arguments: a_dst or a_len");
    return static_cast<DWORD>(-1);
  }
  const std::u16string wide = Utf8ToWide(src);
  const DWORD needed = static_cast<DWORD>(wide.size() + 1);
  // Nothing is written unless the whole text fits. As needed is at least 1, a len of 0 returns
  // here and a null dst never reaches the copy.
  if (len < needed) return needed;
  std::memcpy(dst, wide.c_str(), needed * sizeof(char16_t));
  return 0;
}

CNetworkDiag::CNetworkDiag(HWND owner) : m_hOwner(owner) {
  const CString library = MachineSetting(kLibrarySetting, kDefaultNdfLibrary);
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call, and RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later. An empty setting skips
  // loading.
  m_hLibrary = library.IsEmpty() ? nullptr : ::dlopen(library.GetString(), RTLD_NOW | RTLD_LOCAL);
  if (!m_hLibrary) {
    const char* reason = ::dlerror();
    Q9LOG_WARNF("CNetworkDiag::CNetworkDiag", "Failed to load library %1 (error: %2)", library,
                reason ? reason : "no library named");
    return;
  }
  // dlsym gives null for a function the library lacks; Diagnose tests for that before choosing
  // this way.
  m_pfnCreateWebIncident = reinterpret_cast<PfnNdfCreateWebIncident>(::dlsym(m_hLibrary, "NdfCreateWebIncident"));
  m_pfnExecuteDiagnosis = reinterpret_cast<PfnNdfExecuteDiagnosis>(::dlsym(m_hLibrary, "NdfExecuteDiagnosis"));
  m_pfnCloseIncident = reinterpret_cast<PfnNdfCloseIncident>(::dlsym(m_hLibrary, "NdfCloseIncident"));
  m_pfnCreateConnectivityIncident =
      reinterpret_cast<PfnNdfCreateConnectivityIncident>(::dlsym(m_hLibrary, "NdfCreateConnectivityIncident"));
}

CNetworkDiag::~CNetworkDiag() {
  if (m_hLibrary) ::dlclose(m_hLibrary);
}

bool CNetworkDiag::Diagnose(const char* url) {
  if (!url || !*url) {
    Q9LOG_ERROR("CNetworkDiag::Diagnose", "Invalid argument");
    return false;
  }
  // All three functions are needed, as an incident has to be created, run and closed. The tool is
  // used only when one is absent; an incident that fails does not fall back to it.
  if (m_pfnCreateWebIncident && m_pfnExecuteDiagnosis && m_pfnCloseIncident) return DiagnoseWebIncident(url);
  Q9LOG_WARN("CNetworkDiag::Diagnose", "Network Diagnostics Framework is not available");
  return DiagnoseFallback();
}

bool CNetworkDiag::DiagnoseWebIncident(const char* url) {
  static const char* kWhere = "CNetworkDiag::DiagnoseWebIncident";
  NdfIncidentHandle incident = nullptr;
  bool ok = true;
  std::unique_ptr<char16_t[]> buffer;
  try {
    const std::size_t length = std::strlen(url);
    const DWORD size = static_cast<DWORD>(length + 1);
    // Catches a length that the cast to DWORD cuts off: 4294967295 bytes plus the terminator would
    // become size 0.
    if (size != length + 1) Q9_THROW(-1, kWhere, "Failed to allocate memory");
    buffer.reset(new (std::nothrow) char16_t[size]);
    if (!buffer) Q9_THROW(-1, kWhere, "Failed to allocate memory");
    // A wide text never has more units than its UTF-8 form has bytes.
    if (StringToWideChar(url, buffer.get(), size) != 0)
      Q9_THROW(-1, kWhere, "Failed to convert URL string to Unicode", SFormat("%d", errno));
    HRESULT hr = m_pfnCreateWebIncident(buffer.get(), &incident);
    if (hr < 0) {
      // A failed creation leaves no incident to close, so the handle is reset before the throw and
      // the close below is skipped.
      incident = nullptr;
      Q9_THROW(-1, kWhere,
               SFormat("Failed to create Web incident (URL: %s, result: 0x%08X)", url, static_cast<unsigned>(hr)));
    }
    hr = m_pfnExecuteDiagnosis(incident, m_hOwner);
    // A failed diagnosis is only logged; the method still returns true because the incident itself
    // was created.
    if (hr < 0)
      Q9LOG_WARNF(kWhere, "Failed to execute Web diagnostics (result: %1)", SFormat("0x%08X", static_cast<unsigned>(hr)));
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "CNetworkDiag::DiagnoseWebIncident - EXCEPTION");
    ok = false;
  }
  buffer.reset();
  // Placed after the catch block so that the incident is closed whether or not something was
  // thrown.
  if (incident) m_pfnCloseIncident(incident);
  return ok;
}

bool CNetworkDiag::DiagnoseFallback() {
  static const char* kWhere = "CNetworkDiag::DiagnoseFallback";
  Q9LOG_DETAIL(kWhere, "Falling back to Windows Network Diagnostics tool");
  const CString tool = MachineSetting(kToolSetting, "");
  // Starting with ENOENT makes an empty setting end in the same messages as a tool that cannot be
  // found.
  int error = ENOENT;
  if (!tool.IsEmpty()) {
    q9proc::StartOptions options;
    options.searchPath = true;
    options.closeOtherDescriptors = true;
    q9proc::Process process;
    error = process.Start({tool.GetString()}, options);
    // Not waited for: it runs on its own and is reaped when it ends.
    if (error == 0) return true;
  }
  Q9LOG_ERRORF(kWhere, "Failed to launch the Windows Network Diagnostics tool (error: %1)", error);
  if (error == ENOENT) {
    if (IUErrorLog* log = q9log::Current())
      log->Write(SFormat("0,,,, %s\n", "Windows Network Diagnostics tool not supported on your system"));
  }
  return false;
}

CString NetworkDiagnosticsUrl(const char* serverAddress) {
  CString url = serverAddress ? serverAddress : "";
  if (!url.IsEmpty() && url.Find("://") < 0) url = "https://" + url;
  return url;
}

void RunNetworkDiagnostics(HWND owner, const char* serverAddress) {
  CNetworkDiag diag(owner);
  diag.Diagnose(NetworkDiagnosticsUrl(serverAddress));
}
