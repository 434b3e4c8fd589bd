#include "u_proxydiscovery.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "FnMatch.h"
#include "PACParser.h"
#include "Uri.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_type_conversion.h"
#include "u_proxyevents.h"
#include "u_proxyprobe.h"
#include "u_quenmar.h"
#include "u_systemproxy.h"

namespace {

constexpr int kInvalidParameter = 87;
constexpr int kCancelled = 1223;
constexpr int kIncomplete = static_cast<int>(0x80030201u);  // STG_E_INCOMPLETE

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Host and port of "host:port" split at the last ":", both trimmed.
void SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *host = Trim(text);
    port->clear();
    return;
  }
  *host = Trim(text.substr(0, colon));
  *port = Trim(text.substr(colon + 1));
}

// The host of a URL (an IPv6 literal without its brackets); a bare name is
// taken as https://name; failing both, the text itself.
CString UrlHost(const char* url) {
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  CString u(url);
  if (ParseURL_WININET(u, scheme, host, path, port, true)) return RemoveBrackets(host);
  if (ParseURL_WININET("https://" + u, scheme, host, path, port, true)) return RemoveBrackets(host);
  return u;
}

}  // namespace

UProxyDiscovery::UProxyDiscovery(UEventHandlerImpl& handler) : m_handler(handler) {}

namespace {

// Runs a step under the handler's lock; a refused lock answers the callback's code.
template <class F>
int UnderLock(UEventHandlerImpl& handler, const char* method, F step) {
  std::optional<UEventHandlerImpl::DatabaseLock> lock;
  try {
    lock.emplace(handler, method);
  } catch (const UException& e) {
    return e.m_iCode;
  }
  return step();
}

}  // namespace

int UProxyDiscovery::clearProxyState() {
  m_proxySettings.detectedPacUrl.Empty();
  m_proxySettings.detectedScript.Empty();
  m_proxySettings.pacScript.Empty();
  m_urlProxyCache.removeAll();
  return 0;
}

// The settings change without taking the lock again (the callers hold it).
static void ApplySettings(UProxyDiscovery& d, const UProxySettings* settings) {
  if (!settings) {
    d.m_bReadSystemProxySettings = true;
    return;
  }
  if (settings->useSystemSettings && d.m_bReadSystemProxySettings) {
    d.m_proxySettings.useSystemSettings = 1;
    return;
  }
  d.m_bReadSystemProxySettings = true;
  if (settings->differs(d.m_proxySettings)) {
    d.clearProxyState();
    d.m_proxySettings = *settings;
  }
}

int UProxyDiscovery::mEventHandlerSetProxy(const UProxySettings* settings) {
  return UnderLock(m_handler, "UEventHandlerImpl::mEventHandlerSetProxy", [&] {
    ApplySettings(*this, settings);
    return 0;
  });
}

int UProxyDiscovery::mEventHandlerSetProxyForUrl(const char* url, const UProxySettings* settings) {
  return UnderLock(m_handler, "UEventHandlerImpl::mEventHandlerSetProxyForUrl", [&] {
    if (settings && settings->useManualProxy)
      m_urlProxyCache.setValue(url, SFormat("%s:%d", settings->proxyHost.GetString(), settings->proxyPort));
    else
      m_urlProxyCache.setValue(url, kDirectConnection);
    return 0;
  });
}

int UProxyDiscovery::uEventHandlerClearLocalURLCache() {
  return UnderLock(m_handler, "UEventHandlerImpl::uEventHandlerClearLocalURLCache", [&] { return clearProxyState(); });
}

int UProxyDiscovery::mEventHandlerFindProxyForUrl(const char* url, UProxySettings* answer) {
  static const char* kFunction = "UEventHandlerImpl::mEventHandlerFindProxyForUrl";
  return UnderLock(m_handler, kFunction, [&]() -> int {
    UProxySettings& s = m_proxySettings;
    if (m_bReadSystemProxySettings && s.useSystemSettings) MigrateProxySettings();

    CString cached = m_urlProxyCache.getValueByName(url);
    if (cached == kDirectConnection) {
      answer->useManualProxy = 0;
      return 0;
    }
    if (!cached.IsEmpty()) {
      std::string host, port;
      SplitHostPort(cached.str(), &host, &port);
      long p = port.empty() ? 0 : std::atol(port.c_str());
      if (p != 0) {
        answer->useManualProxy = 1;
        answer->proxyHost = host.c_str();
        answer->proxyPort = static_cast<std::int32_t>(p);
        UException exit(0, __FILE__, kFunction, __LINE__, "UEventHandlerImpl::mEventHandlerFindProxyForUrl: Exit (%s)",
                        cached.GetString());
        return 0;
      }
      m_urlProxyCache.remove(url);
    }

    // A script that answers DIRECT ends the search: its author chose no proxy.
    bool direct = false;
    if (s.autoDetect) {
      if (s.detectedPacUrl.IsEmpty() && AutodetectProxySettings() != 0) s.autoDetect = 0;
      // A detected address comes from the network: it may name no local file.
      if (s.autoDetect && s.detectedScript.IsEmpty() && !q9proxy::IsWebScriptAddress(s.detectedPacUrl)) {
        Q9LOG_WARNF(kFunction, "Detected proxy auto-configuration address is no http or https address: %1",
                    LoggableURL(s.detectedPacUrl));
        s.autoDetect = 0;
      }
      if (s.autoDetect && s.detectedScript.IsEmpty() &&
          DownloadAutoconfigScript(s.detectedPacUrl, &s.detectedScript) != 0)
        s.autoDetect = 0;
      if (s.autoDetect && ExecuteAutoconfigScript(url, s.detectedScript, answer, &direct) != 0) s.autoDetect = 0;
    }
    if (!direct && !answer->useManualProxy && s.usePacUrl) {
      if (s.pacUrl.IsEmpty()) {
        s.usePacUrl = 0;
      } else {
        if (s.pacScript.IsEmpty() && DownloadAutoconfigScript(s.pacUrl, &s.pacScript) != 0) s.usePacUrl = 0;
        if (s.usePacUrl && ExecuteAutoconfigScript(url, s.pacScript, answer, &direct) != 0) s.usePacUrl = 0;
      }
    }
    if (!direct && !answer->useManualProxy && s.useManualProxy && ParseProxySettings(url, answer) != 0)
      s.useManualProxy = 0;

    if (!answer->useManualProxy)
      m_urlProxyCache.setValue(url, kDirectConnection);
    else
      m_urlProxyCache.setValue(url, SFormat("%s:%d", answer->proxyHost.GetString(), answer->proxyPort));
    return 0;
  });
}

int UProxyDiscovery::MigrateProxySettings() {
  UProxySettings fresh;
  fresh.useSystemSettings = 1;
  int result = 0;
  try {
    SystemProxySettings sys;
    if (!GetSystemProxySource().Query(&sys)) {
      result = -1;
      ERRORLOGLEVEL2("UEventHandlerImpl::MigrateProxySettings:InternetQueryOption failure (%d)", result);
    } else {
      if (sys.flags & PROXY_TYPE_AUTO_DETECT) {
        ERRORLOGLEVEL48("UEventHandlerImpl::MigrateProxySettings: Autodetection enabled\n");
        fresh.autoDetect = 1;
        if (!sys.lastDetectedUrl.IsEmpty()) {
          ERRORLOGLEVEL48("UEventHandlerImpl::MigrateProxySettings:Last detected autoconfig script %s - %s\n",
                          LoggableURL(sys.lastDetectedUrl).GetString(), LoggableURL(sys.secondaryUrl).GetString());
          fresh.detectedPacUrl = sys.secondaryUrl.IsEmpty() ? sys.lastDetectedUrl : sys.secondaryUrl;
        }
      }
      if (sys.flags & PROXY_TYPE_AUTO_PROXY_URL) {
        ERRORLOGLEVEL48("UEventHandlerImpl::MigrateProxySettings: Autoconfig enabled\n");
        fresh.usePacUrl = 1;
        if (!sys.autoConfigUrl.IsEmpty()) {
          ERRORLOGLEVEL48("UEventHandlerImpl::MigrateProxySettings: Autoconfig URL %s - %s\n",
                          LoggableURL(sys.autoConfigUrl).GetString(), LoggableURL(sys.secondaryUrl).GetString());
          fresh.pacUrl = sys.secondaryUrl.IsEmpty() ? sys.autoConfigUrl : sys.secondaryUrl;
        }
      }
      if (sys.flags & PROXY_TYPE_PROXY) {
        ERRORLOGLEVEL48("UEventHandlerImpl::MigrateProxySettings: Proxy enabled\n");
        fresh.useManualProxy = 1;
        if (!sys.proxyServer.IsEmpty()) {
          ERRORLOGLEVEL48("UEventHandlerImpl::MigrateProxySettings proxy %s, bypass %s\n",
                          sys.proxyServer.GetString(), sys.proxyBypass.GetString());
          fresh.proxyBypass = sys.proxyBypass;
          std::string text = sys.proxyServer.str();
          bool usable = true;
          if (text.find('=') != std::string::npos) {
            // A per-protocol list: the HTTPS entry, upper-cased.
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::size_t at = text.find("HTTPS");
            usable = at != std::string::npos;
            if (usable) {
              text = text.substr(at + 5);
              std::size_t eq = text.find('=');
              text = eq == std::string::npos ? std::string() : text.substr(eq + 1);
              std::size_t b = text.find_first_not_of(" \t");
              text = b == std::string::npos ? std::string() : text.substr(b);
              std::size_t cut = text.find_first_of(" ;,");
              if (cut != std::string::npos) text.resize(cut + 1);
            }
          }
          if (usable) {
            std::string host, port;
            SplitHostPort(text, &host, &port);
            if (text.find(':') == std::string::npos) host.clear();
            fresh.proxyHost = host.c_str();
            fresh.proxyPort = static_cast<std::int32_t>(std::atol(port.c_str()));
          }
        }
      }
    }
  } catch (const UException& e) {
    ERRORLOGLEVEL2("UEventHandlerImpl::MigrateProxySettings:EXCEPTION");
    result = e.m_iCode;
  }
  m_bReadSystemProxySettings = false;
  ApplySettings(*this, &fresh);
  m_bReadSystemProxySettings = false;
  return result;
}

int UProxyDiscovery::AutodetectProxySettings() {
  CString url;
  DWORD r = GetSystemProxySource().DetectAutoProxyUrl(&url);
  if (r != 0) return static_cast<int>(r);
  m_proxySettings.detectedPacUrl = url;
  return 0;
}

int UProxyDiscovery::DownloadAutoconfigScript(const CString& address, CString* script) {
  static const char* kFunction = "UEventHandlerImpl::DownloadAutoconfigScript";
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  if (!ParseURL_WININET(address, scheme, host, path, port, true)) {
    Q9LOG_WARN(kFunction, "Failed to download proxy auto-configuration script");
    return kInvalidParameter;
  }
  m_handler.m_bModalUI = true;
  UEventHandlerImpl::Callback ui = m_handler.uiCallback();
  if (ui.fn && ui.fn(1, ui.data, nullptr) != 0) {
    ERRORLOGLEVEL1("UEventHandlerImpl::DownloadAutoconfigScript:Cannot lock UI state. Abort download.");
    // Nothing was downloaded: the modal state must not stay set for ever.
    m_handler.m_bModalUI = false;
    return kCancelled;
  }
  int result = 0;
  try {
    if (scheme == kSchemeFile) {
      CString name = host + DecodeURLPath(path);  // a file name, not a request target
      Q9LOG_DETAIL(kFunction, "Loading proxy auto-configuration from file", name);
      result = LoadAutoconfigScript(name, script);
      if (result == 0 && script->IsEmpty()) result = kInvalidParameter;
    } else {
      *script = UQuenmar::getRequestWithPort(host, port, path,
                                             scheme == kSchemeHttps ? kDownloadFlagsTls : kDownloadFlagsPlain);
      result = script->IsEmpty() ? kInvalidParameter : 0;
    }
  } catch (...) {
    ERRORLOGLEVEL1("UEventHandlerImpl::DownloadAutoconfigScript: download failure");
    result = kIncomplete;
  }
  m_handler.m_bModalUI = false;
  ui = m_handler.uiCallback();
  if (ui.fn) ui.fn(0, ui.data, nullptr);
  return result;
}

int UProxyDiscovery::LoadAutoconfigScript(const CString& fileName, CString* script) {
  if (fileName.IsEmpty()) {
    Q9LOG_WARN("UEventHandlerImpl::LoadAutoconfigScript", "Invalid auto-configuration script file name");
    return kInvalidParameter;
  }
  static const char* kFunction = "UEventHandlerImpl::LoadAutoconfigScript";
  CString copy;
  int result = 0;
  try {
    // Only a regular file within the bound is read: the name may be a FIFO
    // that never answers or a device that never ends, and the handler's lock
    // is held while this runs.
    auto read = [&](const CString& name, std::string* bytes) -> bool {
      DWORD r = readRegularFile(name, kMaxScriptFileBytes, bytes);
      if (r == ERROR_NOT_SUPPORTED || r == kErrorFileTooLarge) {
        Q9LOG_WARNF(kFunction, r == ERROR_NOT_SUPPORTED ? "Auto-configuration script %1 is not a regular file"
                                                        : "Auto-configuration script %1 is larger than %2 bytes",
                    name, static_cast<unsigned long>(kMaxScriptFileBytes));
        result = static_cast<int>(r);
        return false;
      }
      // A file that cannot be read gives an empty script.
      if (r != 0) Q9LOG_DETAIL(kFunction, "file cannot be read", name, r);
      return true;
    };
    std::string bytes;
    if (fileName.GetLength() >= 2 && fileName[0] == '\\' && fileName[1] == '\\') {
      // A network path: read a private copy, so the script cannot change while it is read.
      copy = SGetTempFileName(SGetTempPath(), "q9pac");
      if (read(fileName, &bytes)) {
        std::ofstream out(copy.GetString(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
          UException e(static_cast<int>(errno ? Win32FromErrno(errno) : ERROR_CANTWRITE),
                       "Failed to copy auto-configuration script file");
          throw e;
        }
        read(copy, &bytes);
      }
    } else {
      read(fileName, &bytes);
    }
    if (result == 0) {
      // Text: a CR LF pair is read as one line feed.
      std::string text;
      text.reserve(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
      *script = CString(text);
    }
  } catch (const UException& e) {
    result = e.m_iCode;
  } catch (...) {
    result = -1;
  }
  if (!copy.IsEmpty()) std::remove(copy.GetString());
  return result;
}

int UProxyDiscovery::ExecuteAutoconfigScript(const char* url, const CString& script, UProxySettings* answer,
                                             bool* direct) {
  static const char* kFunction = "UEventHandlerImpl::ExecuteAutoconfigScript";
  answer->useManualProxy = 0;
  *direct = false;
  std::unique_ptr<CPACParser, UReleaser<CPACParser>> parser(new CPACParser());
  if (!parser->InitializeScriptFrame()) {
    Q9LOG_WARN(kFunction, "Failed to initialize PAC parser");
    return -1;
  }
  if (!parser->LoadScript(script)) {
    Q9LOG_WARN(kFunction, "Failed to load script into PAC parser");
    parser->QuitScript();
    return -1;
  }
  CString host = UrlHost(url);
  char* text = nullptr;
  bool answered = parser->FindProxyForURL(url, host, &text);
  ERRORLOGLEVEL48("UEventHandlerImpl::ExecuteAutoconfigScript::FindProxy return %d %s \n", answered ? 1 : 0,
                  text ? text : "");
  if (answered && text) {
    std::string entries(text);
    CString preferred;
    m_handler.m_dnsCache.getPreferredTunnelIP(host, &preferred);
    std::size_t pos = 0;
    while (pos <= entries.size()) {
      std::size_t end = entries.find(';', pos);
      std::string entry = entries.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? entries.size() + 1 : end + 1;
      std::size_t b = entry.find_first_not_of(' ');
      entry = b == std::string::npos ? std::string() : entry.substr(b);
      if (entry.compare(0, 6, "DIRECT") == 0) {
        *direct = true;
        break;
      }
      if (entry.compare(0, 5, "SOCKS") == 0) continue;
      if (entry.compare(0, 5, "PROXY") != 0) break;
      q9proxy::ProxyAddress proxy;
      if (!q9proxy::SplitProxyEntry(entry.size() > 6 ? entry.substr(6) : std::string(), &proxy)) continue;
      // The proxy the tunnel already prefers for this host needs no test; any
      // other must accept a connection. The first that qualifies is used.
      if ((!preferred.IsEmpty() && preferred == proxy.host.c_str()) || q9proxy::ProbeProxy(proxy, kProbeSeconds)) {
        answer->useManualProxy = 1;
        answer->proxyHost = proxy.host.c_str();
        answer->proxyPort = proxy.port;
        break;
      }
    }
  }
  if (text) std::free(text);
  parser->QuitScript();
  ERRORLOGLEVEL48("UEventHandlerImpl::ExecuteAutoconfigScript: use proxy = %d %s:%u\n",
                  answered ? (answer->useManualProxy ? 1 : 0) : -1, answer->proxyHost.GetString(),
                  static_cast<unsigned>(answer->proxyPort));
  if (answered) return 0;
  Q9LOG_WARN(kFunction, "Failed to determine proxy server");
  return kInvalidParameter;
}

int UProxyDiscovery::ParseProxySettings(const char* url, UProxySettings* answer) {
  const UProxySettings& s = m_proxySettings;
  if (s.proxyHost.IsEmpty() || s.proxyPort == 0) {
    Q9LOG_DETAIL("UEventHandlerImpl::ParseProxySettings", "Invalid proxy. Exit");
    return kInvalidParameter;
  }
  if (!s.proxyBypass.IsEmpty()) {
    CString host = UrlHost(url);
    std::string bypass = s.proxyBypass.str();
    std::size_t pos = 0;
    while (pos < bypass.size()) {
      std::size_t end = bypass.find_first_of(" ;\r\n", pos);
      std::string entry = Trim(bypass.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      pos = end == std::string::npos ? bypass.size() : end + 1;
      if (entry.empty()) continue;
      bool match = entry == "<local>" ? host.Find('.') < 0 : q9::fnmatch(entry.c_str(), host, q9::kFnmCaseFold) == 0;
      if (match) {
        answer->useManualProxy = 0;
        return 0;
      }
    }
  }
  answer->useManualProxy = 1;
  answer->proxyHost = s.proxyHost;
  answer->proxyPort = s.proxyPort;
  return 0;
}

void InstallProxyDiscovery(UEventHandlerImpl& handler) {
  auto d = std::make_shared<UProxyDiscovery>(handler);
  handler.setEventOperation(EVENT_TYPE_SET_PROXY, [d](UEventHandlerImpl&, UTunnelEvent& e) {
    return d->mEventHandlerSetProxy(q9tunnel::EventRecord<UProxySettingsEvent>(e).settings);
  });
  handler.setEventOperation(EVENT_TYPE_FIND_PROXY_FOR_URL, [d](UEventHandlerImpl&, UTunnelEvent& e) {
    auto& r = q9tunnel::EventRecord<UProxySettingsEvent>(e);
    if (!r.url || !r.settings) Q9_THROW(-1, "UEventHandlerImpl::mEventHandlerFindProxyForUrl", "Invalid argument");
    return d->mEventHandlerFindProxyForUrl(r.url, r.settings);
  });
  handler.setEventOperation(EVENT_TYPE_SET_PROXY_FOR_URL, [d](UEventHandlerImpl&, UTunnelEvent& e) {
    auto& r = q9tunnel::EventRecord<UProxySettingsEvent>(e);
    if (!r.url) Q9_THROW(-1, "UEventHandlerImpl::mEventHandlerSetProxyForUrl", "Invalid argument");
    return d->mEventHandlerSetProxyForUrl(r.url, r.settings);
  });
  handler.setEventOperation(EVENT_TYPE_CLEAR_LOCAL_URL_CACHE,
                            [d](UEventHandlerImpl&, UTunnelEvent&) { return d->uEventHandlerClearLocalURLCache(); });
}

