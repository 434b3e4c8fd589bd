#include "u_proxyresolve.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PACParser.h"
#include "URLConnect.h"
#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_type_conversion.h"
#include "u_proxyprobe.h"
#include "u_systemproxy.h"
#include "wininet/wininet.h"

UByteBuffer::UByteBuffer() : m_iCapacity(128), m_pData(new unsigned char[128]()) {}

void UByteBuffer::append(const void* bytes, int n) {
  if (n <= 0) return;
  if (m_iCapacity - m_iSize < n) {
    int capacity = m_iCapacity + std::max(64, n);
    std::unique_ptr<unsigned char[]> block(new unsigned char[capacity]());
    std::memcpy(block.get(), m_pData.get(), static_cast<std::size_t>(m_iSize));
    m_pData = std::move(block);
    m_iCapacity = capacity;
  }
  std::memcpy(m_pData.get() + m_iSize, bytes, static_cast<std::size_t>(n));
  m_iSize += n;
}

void UByteBuffer::appendByte(unsigned char b) { append(&b, 1); }

bool UProxyResolution::checkProxy(const CString& host) {
  m_dlg.foundProxyHost.Empty();
  m_dlg.foundProxyPort = 0;
  try {
    if (m_dlg.detectType == PROXY_DETECT_MANUAL) {
      m_dlg.foundProxyHost = m_dlg.userProxy;
      m_dlg.foundProxyPort = static_cast<std::int32_t>(m_dlg.userProxyPort);
      return true;
    }
    if (m_dlg.detectType != PROXY_DETECT_SYSTEM) return false;
    DWORD size = 0;
    if (InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, nullptr, &size) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      throw UBreakException();
    std::vector<char> block(size);
    if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, block.data(), &size)) throw UBreakException();
    const auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(block.data());
    if (info->dwAccessType != INTERNET_OPEN_TYPE_PROXY) throw UBreakException();
    std::vector<char> bypass;
    if (info->lpszProxyBypass) bypass.assign(info->lpszProxyBypass, info->lpszProxyBypass + std::strlen(info->lpszProxyBypass) + 1);
    bool found = ParseProxyList(host, info->lpszProxy, bypass.empty() ? nullptr : bypass.data());
    if (!found) m_dlg.foundProxyPort = 0;
    return found;
  } catch (const UBreakException&) {
    return false;
  } catch (...) {
    Q9LOG_CAUGHT("UProxyDlg::checkProxy", "UProxyDlg::checkProxy() - EXCEPTION");
    return false;
  }
}

namespace {


// Whether a wildcard bypass entry (lower case) covers the host (lower case):
// compared from the end when the entry starts with "*", else from the start.
bool WildcardBypass(const std::string& e, const std::string& h) {
  const long elen = static_cast<long>(e.size()), hlen = static_cast<long>(h.size());
  if (elen == 0) return false;
  if (e[0] == '*') {
    long i = elen - 1, j = hlen - 1;
    while (i >= 0 && j >= 0 && e[i] == h[j]) --i, --j;
    if (i < 0) return false;  // every entry character matched: the entry does not apply
    if (e[i] == '*') return true;
    // The bare suffix: the host ends where the entry's "*." begins. A host
    // that merely ends in the same letters ("badexample.com") is not covered.
    return j < 0 && e[i] == '.' && i + 1 > 1 && e[i - 1] == '*';
  }
  long i = 0, j = 0;
  while (i < elen && j < hlen && e[i] == h[j]) ++i, ++j;
  if (i >= elen) return false;
  if (e[i] == '*') return true;
  return j >= hlen && e[i] == '.' && elen - i > 1 && e[i + 1] == '*';
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The host of a destination that may be a URL (an IPv6 literal without its brackets).
CString HostOf(const CString& destination) {
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  if (destination.Find("://") >= 0 && ParseURL_WININET(destination, scheme, host, path, port, true))
    return RemoveBrackets(host);
  return destination;
}

}  // namespace

bool UProxyResolution::ParseProxyList(const CString& host, const char* proxyList, char* bypassList) {
  if (bypassList) {
    std::string h = Lower(host.str());
    // The text is cut up in place, as its owner expects.
    char* save = nullptr;
    for (char* tok = strtok_r(bypassList, " ;\r\n", &save); tok; tok = strtok_r(nullptr, " ;\r\n", &save)) {
      std::string entry = Trim(tok);
      if (entry.empty()) continue;
      if (strcasecmp(entry.c_str(), "<local>") == 0) {
        if (h.find('.') == std::string::npos) return false;
        continue;
      }
      if (strcasecmp(entry.c_str(), h.c_str()) == 0) return false;
      // Names compare without case, wildcards included.
      if (WildcardBypass(Lower(entry), h)) return false;
    }
  }

  std::string text = proxyList ? proxyList : "";
  for (int round = 0; round < 2; ++round) {
    if (text.find('=') == std::string::npos) {
      std::size_t colon = text.find(':');
      m_dlg.foundProxyHost = colon == std::string::npos ? CString() : CString(Trim(text.substr(0, colon)).c_str());
      const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
      m_dlg.foundProxyPort = static_cast<std::int32_t>(std::atol(portText.c_str()));
      return m_dlg.foundProxyPort != 0;
    }
    // A list of scheme=proxy entries: only the HTTPS one is used.
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::size_t at = upper.find("HTTPS");
    if (at == std::string::npos) return false;
    std::string rest = upper.substr(at + 5);
    std::size_t eq = rest.find('=');
    rest = eq == std::string::npos ? std::string() : rest.substr(eq + 1);
    std::size_t b = 0;
    while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
    rest = rest.substr(b);
    std::size_t cut = rest.find_first_of(" ;,");
    if (cut != std::string::npos) rest.resize(cut + 1);
    // The separator stays; the number reading stops at it. The cut text holds no "=" any more.
    if (rest.find('=') != std::string::npos) return false;
    text = rest;
  }
  return false;
}

bool UProxyResolution::checkProxyEx(const CString& destination) {
  m_dlg.foundProxyHost.Empty();
  m_dlg.foundProxyPort = 0;
  const int type = m_dlg.detectType;
  if (type == PROXY_DETECT_NONE || type == PROXY_DETECT_MANUAL) return checkProxy(destination);
  if (type > PROXY_DETECT_PACURL || type < 0) return false;
  if (type == PROXY_DETECT_PACURL) {
    Q9LOG_DETAILF("UProxyDlgEx::checkProxy", "Using Network Access autoconfig script (URL: %1)",
                  LoggableURL(m_dlg.pacUrl));
    return resolveAutoConfigURL(destination, m_dlg.pacUrl, nullptr) == 1;
  }
  SystemProxySettings s;
  if (!GetSystemProxySource().Query(&s)) return checkProxy(destination);
  int r = -1;
  if ((s.flags & PROXY_TYPE_AUTO_DETECT) && !s.lastDetectedUrl.IsEmpty())
    r = resolveAutoConfigURL(destination, s.lastDetectedUrl, s.secondaryUrl.IsEmpty() ? nullptr : s.secondaryUrl.GetString());
  if (r == -1 && (s.flags & PROXY_TYPE_AUTO_PROXY_URL) && !s.autoConfigUrl.IsEmpty()) {
    r = resolveAutoConfigURL(destination, s.autoConfigUrl, nullptr);
    if (r == -1 && !s.secondaryUrl.IsEmpty()) r = resolveAutoConfigURL(destination, nullptr, s.secondaryUrl);
  }
  if (r != -1) return r == 1;
  if ((s.flags & PROXY_TYPE_PROXY) && !s.proxyServer.IsEmpty()) {
    std::vector<char> bypass(s.proxyBypass.GetString(), s.proxyBypass.GetString() + s.proxyBypass.GetLength() + 1);
    // The bypass list names hosts: a URL destination is checked by its host.
    return ParseProxyList(HostOf(destination), s.proxyServer, bypass.data());
  }
  return false;
}

int UProxyResolution::resolveAutoConfigURL(const CString& destination, const char* address, const char* secondAddress) {
  static const char* kDownload = "UProxyDlgEx::resolveAutoConfigURL";
  static const char* kRun = "UProxyDlgEx::resolveAutoConfig";
  const char* use = secondAddress ? secondAddress : address;
  if (!use) return -1;

  UByteBuffer script;
  {
    URLConnectEx connector(INTERNET_OPEN_TYPE_DIRECT);
    connector.m_dwConnectTimeout = 10000;
    if (connector.Connect(use) <= 0) {
      Q9LOG_WARN(kDownload, "Connect failed");
      return -1;
    }
    char piece[1024];
    int n;
    while ((n = connector.Read(piece, sizeof piece)) >= 0) {
      script.append(piece, n);
      if (script.size() > kMaxScriptSize) break;
    }
  }
  if (script.size() == 0) {
    Q9LOG_WARN(kDownload, "Failed to download PAC file");
    return -1;
  }
  // A cut script could answer anything: one that is too large is refused.
  if (script.size() > kMaxScriptSize) {
    Q9LOG_WARNF(kDownload, "PAC file larger than %1 bytes refused", kMaxScriptSize);
    return -1;
  }
  script.appendByte(0);

  std::unique_ptr<CPACParser, UReleaser<CPACParser>> parser(new CPACParser());
  if (!parser->InitializeScriptFrame()) {
    Q9LOG_WARN(kDownload, "Failed to initialize script");
    return -1;
  }
  if (!parser->LoadScript(script.data())) {
    Q9LOG_WARN(kDownload, "Failed to load script");
    parser->QuitScript();
    return -1;
  }

  CString url = destination, host, path;
  int scheme = 0;
  std::uint32_t port = 0;
  if (!ParseURL_WININET(url, scheme, host, path, port, false)) {
    host = destination;
    url = "https://" + destination;
    ParseURL_WININET(url, scheme, host, path, port, false);
  }
  host = RemoveBrackets(host);  // the script and its address functions take an IPv6 literal bare
  Q9LOG_DETAILF(kRun, "Find proxy for URL (URL: %1, host: %2, service: %3, port: %4)", LoggableURL(url), host, scheme,
                port);
  char* answer = nullptr;
  parser->FindProxyForURL(url, host, &answer);
  if (answer)
    Q9LOG_DETAILF(kRun, "Proxy found: %1", answer);
  else
    Q9LOG_DETAIL(kRun, "Proxy not found");

  int result = 0;
  if (answer) {
    std::string text(answer);
    std::free(answer);
    std::size_t pos = 0;
    bool decided = false;
    while (!decided && pos <= text.size()) {
      std::size_t end = text.find(';', pos);
      std::string entry = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() + 1 : end + 1;
      std::size_t b = entry.find_first_not_of(' ');
      entry = b == std::string::npos ? std::string() : entry.substr(b);
      if (entry.compare(0, 6, "DIRECT") == 0) {
        m_dlg.foundProxyHost.Empty();
        m_dlg.foundProxyPort = 0;
        result = 0;
        decided = true;
      } else if (entry.compare(0, 5, "SOCKS") == 0) {
        continue;
      } else if (entry.compare(0, 5, "PROXY") == 0) {
        q9proxy::ProxyAddress proxy;
        if (!q9proxy::SplitProxyEntry(entry.size() > 6 ? entry.substr(6) : std::string(), &proxy)) continue;
        m_dlg.foundProxyHost = proxy.host.c_str();
        m_dlg.foundProxyPort = proxy.port;
        Q9LOG_DETAILF(kRun, "Connecting to proxy server %1:%2", m_dlg.foundProxyHost, m_dlg.foundProxyPort);
        if (q9proxy::ProbeProxy(proxy, kProbeSeconds)) {
          Q9LOG_DETAILF(kRun, "Succesfully connected to proxy server %1:%2", m_dlg.foundProxyHost, m_dlg.foundProxyPort);
          result = 1;
          decided = true;
        } else {
          Q9LOG_WARNF(kRun, "Failed connected to proxy server %1:%2. Try next proxy", m_dlg.foundProxyHost,
                      m_dlg.foundProxyPort);
          m_dlg.foundProxyHost.Empty();
          m_dlg.foundProxyPort = 0;
        }
      } else {
        result = 0;
        decided = true;
      }
    }
    parser->QuitScript();
    Q9LOG_DETAILF(kRun, "Using proxy server %1:%2", m_dlg.foundProxyHost, m_dlg.foundProxyPort);
    return result;
  }
  parser->QuitScript();
  return -1;
}
