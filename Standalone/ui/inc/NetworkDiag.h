// The system's network troubleshooter, run against the gateway: the
// diagnostics library a machine setting names ("NetworkDiagnosticsLibrary",
// default "libq9ndf.so") gets the gateway's address as a web incident and runs
// its own user interface; without it (or without one of its three entries)
// the stand-alone tool another machine setting names
// ("NetworkDiagnosticsTool") is started instead. One object per diagnosis.
#pragma once

#include "m_strings.h"
#include "win/types.h"

// The library's entries.
using NdfIncidentHandle = void*;
using PfnNdfCreateWebIncident = HRESULT (*)(const char16_t* url, NdfIncidentHandle* handle);
using PfnNdfCreateConnectivityIncident = HRESULT (*)(NdfIncidentHandle* handle);
using PfnNdfExecuteDiagnosis = HRESULT (*)(NdfIncidentHandle handle, HWND owner);
using PfnNdfCloseIncident = HRESULT (*)(NdfIncidentHandle handle);

constexpr const char* kDefaultNdfLibrary = "libq9ndf.so";

// Copies the UTF-8 source, with its terminator, into the wide buffer as
// UTF-16 and returns 0; returns the length needed (with the terminator)
// without copying when the buffer is too short; -1 (all bits set) for a null
// source, or a null buffer with a non-zero length.
DWORD StringToWideChar(const char* src, char16_t* dst, DWORD len);

class CNetworkDiag {
 public:
  explicit CNetworkDiag(HWND owner);
  virtual ~CNetworkDiag();
  CNetworkDiag(const CNetworkDiag&) = delete;
  CNetworkDiag& operator=(const CNetworkDiag&) = delete;

  // True when the diagnosis ran.
  bool Diagnose(const char* url);
  bool DiagnoseWebIncident(const char* url);
  bool DiagnoseFallback();

 private:
  PfnNdfCreateWebIncident m_pfnCreateWebIncident = nullptr;
  PfnNdfCreateConnectivityIncident m_pfnCreateConnectivityIncident = nullptr;
  PfnNdfExecuteDiagnosis m_pfnExecuteDiagnosis = nullptr;
  PfnNdfCloseIncident m_pfnCloseIncident = nullptr;
  void* m_hLibrary = nullptr;
  HWND m_hOwner = nullptr;
};

// The address with "https://" in front when it has no scheme.
CString NetworkDiagnosticsUrl(const char* serverAddress);
// One diagnosis of the current server for the window (may be none); the result is not used.
void RunNetworkDiagnostics(HWND owner, const char* serverAddress);
