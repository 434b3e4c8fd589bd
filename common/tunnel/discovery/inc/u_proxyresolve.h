// Proxy resolution for a destination: which proxy, if any, the client uses to
// reach a host, from the proxy choice a proxy dialog object holds (manual
// proxy, the system's settings, an auto-configuration script). The answer is
// left in the dialog object's foundProxyHost and foundProxyPort.
//
// These are the dialog classes' own operations (UProxyDlg::checkProxy,
// UProxyDlg::ParseProxyList, UProxyDlgEx::checkProxy,
// UProxyDlgEx::resolveAutoConfigURL); they work on a dialog object they are
// given.
#pragma once

#include <cstdint>
#include <memory>

#include "m_strings.h"
#include "proxy_settings.h"

// The growable byte buffer that collects a downloaded script.
class UByteBuffer {
 public:
  UByteBuffer();
  void append(const void* bytes, int n);
  void appendByte(unsigned char b);
  int size() const { return m_iSize; }
  int capacity() const { return m_iCapacity; }
  const char* data() const { return reinterpret_cast<const char*>(m_pData.get()); }

 private:
  int m_iCapacity;
  int m_iSize = 0;
  std::unique_ptr<unsigned char[]> m_pData;
};

class UProxyResolution {
 public:
  // The largest auto-configuration script taken; a larger one is refused.
  static constexpr int kMaxScriptSize = 1048576;
  // The wait for a proxy named by a script to accept a connection.
  static constexpr unsigned kProbeSeconds = 10;

  explicit UProxyResolution(UProxyDlg& dialog) : m_dlg(dialog) {}

  // UProxyDlg::checkProxy: the manual proxy, or the process-wide proxy list.
  bool checkProxy(const CString& host);
  // UProxyDlg::ParseProxyList: true when a proxy with a non-zero port was found;
  // false when the host bypasses the proxy or there is none. The bypass text is cut up in place.
  bool ParseProxyList(const CString& host, const char* proxyList, char* bypassList);
  // UProxyDlgEx::checkProxy: adds the system's per-connection settings and the
  // auto-configuration address of the choice. The destination is a URL or a host name.
  bool checkProxyEx(const CString& destination);
  // UProxyDlgEx::resolveAutoConfigURL: 1 a proxy was found and accepted a
  // connection; 0 the script answered but no proxy is to be used; -1 no answer.
  int resolveAutoConfigURL(const CString& destination, const char* address, const char* secondAddress);

 private:
  UProxyDlg& m_dlg;
};
