// Package download: the request's private folder, the package URL and file
// name from the codebase, the session cookie, and the streamed download with
// progress messages and stop checks.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "Uri.h"
#include "inst_helpers.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_type_conversion.h"
#include "URLConnect.h"
#include "msg/window.h"
#include "wininet/wininet.h"
#include "zrSmartUpdateEx.h"

namespace {

constexpr DWORD kPieceBytes = 10000;
constexpr DWORD kReadTimeoutMs = 300000;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Host and port of "host", "host:port" or "[v6]:port"; the port defaults to https's.
void SplitHostPort(const CString& text, CString& host, std::uint32_t& port) {
  port = INTERNET_DEFAULT_HTTPS_PORT;
  CString t = text;
  t.TrimLeft();
  t.TrimRight();
  int colon = -1;
  if (!t.IsEmpty() && t[0] == '[') {
    int close = t.Find(']');
    host = close > 0 ? t.Mid(1, close - 1) : t;
    if (close > 0 && close + 1 < t.GetLength() && t[close + 1] == ':') colon = close + 1;
  } else {
    colon = t.Find(':');
    host = colon >= 0 ? t.Left(colon) : t;
  }
  if (colon >= 0) port = static_cast<std::uint32_t>(std::strtoul(t.Mid(colon + 1).GetString(), nullptr, 10));
}

// The session cookie goes only to the session's own gateway, over https: a
// codebase naming another server must not learn the session.
bool CookieAllowed(const CString& url, const CString& serverHost) {
  if (serverHost.IsEmpty()) return false;
  int scheme = 0;
  CString host, object;
  std::uint32_t port = 0;
  try {
    if (!ParseURL_WININET(url, scheme, host, object, port, false)) return false;
  } catch (const UException&) {
    return false;
  }
  CString gwHost;
  std::uint32_t gwPort = 0;
  SplitHostPort(serverHost, gwHost, gwPort);
  return scheme == kSchemeHttps && port == gwPort && host.CompareNoCase(gwHost) == 0;
}

void PostIfWindow(HWND hwnd, UINT message, LPARAM lParam) {
  if (hwnd && IsWindow(hwnd)) PostMessageA(hwnd, message, 0, lParam);
}

}  // namespace

CString USmartUpdateEx::DownloadPackage(const CString& a_csCodebase, UPackageInfo& a_rInfo) {
  const char* kWhere = "USmartUpdateEx::DownloadPackage()";
  struct stat st {};
  if (m_strTempFolder.IsEmpty() || ::stat(q9inst::NativePath(m_strTempFolder).GetString(), &st) != 0) {
    CString temp = SGetTempPath();
    if (temp.IsEmpty()) Q9_THROW(-1, kWhere, "Unable to get temporary foldername for this userprofile");
    if (::stat(q9inst::NativePath(temp).GetString(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Q9LOG_WARN(kWhere, "create temp path", temp);
      ::mkdir(q9inst::NativePath(temp).GetString(), 0700);
    }
    CString folder;
    int status = CreateUniqueTempFolder(temp, folder, CString());
    if (status < 0)
      Q9_THROW(-1, kWhere, "Unable to create unique temporary foldername errorCode:", IntToString(status));
    m_strTempFolder = folder;
  }

  UUpdateInfo info;
  ParseUpdateInfo(a_csCodebase, &info);
  // The name comes from the server's codebase: only a plain file name may name the local file.
  if (info.strFileName.IsEmpty() || !q9inst::IsPlainFileName(info.strFileName, info.strFileName.GetLength()))
    Q9_THROW(-1, kWhere, "Invalid path to installation package", LoggableURL(a_csCodebase));

  a_rInfo.strURL = info.strURL;
  a_rInfo.strCookie = "HP_Session=" + m_strSessionId;
  a_rInfo.hWnd = m_hWnd;
  a_rInfo.strLocalPath = SAddBackslash(m_strTempFolder) + info.strFileName;

  if (LoadCAB(a_rInfo) != 0) {
    DWORD error = GetLastError();
    ::unlink(q9inst::NativePath(a_rInfo.strLocalPath).GetString());
    Q9_THROW(error ? static_cast<int>(error) : 59, kWhere, "LoadCAB() failed", LoggableURL(a_rInfo.strURL));
  }
  struct stat file {};
  ::stat(q9inst::NativePath(a_rInfo.strLocalPath).GetString(), &file);
  Q9LOG_DETAILF(kWhere, "package has been downloaded, size=%1", static_cast<unsigned long long>(file.st_size));
  return a_rInfo.strLocalPath;
}

int USmartUpdateEx::LoadCAB(UPackageInfo& a_rInfo) {
  const char* kWhere = "USmartUpdateEx::LoadCAB()";
  int result = 0;
  DWORD savedError = 0;
  bool errorSaved = false;
  DWORD announced = 0;
  std::unique_ptr<FILE, FileCloser> file;
  std::unique_ptr<URLConnectEx> connection;
  try {
    if (!a_rInfo.strCookie.IsEmpty()) {
      CString name, value;
      int eq = a_rInfo.strCookie.Find('=');
      name = eq >= 0 ? a_rInfo.strCookie.Left(eq) : a_rInfo.strCookie;
      value = eq >= 0 ? a_rInfo.strCookie.Mid(eq + 1) : CString();
      name.TrimLeft();
      name.TrimRight();
      value.TrimLeft();
      value.TrimRight();
      if (!name.IsEmpty()) {
        if (CookieAllowed(a_rInfo.strURL, m_strServerHost)) {
          // Marked secure, so that the store never hands it to the gateway's host over plain http.
          value += "; secure";
          InternetSetCookieA(a_rInfo.strURL, name, value);
        } else {
          Q9LOG_WARN(kWhere, "session cookie is not sent: the package is not on the session's server over https",
                     LoggableURL(a_rInfo.strURL));
        }
      }
      WipeString(value);
    }
    connection = std::make_unique<URLConnectEx>(INTERNET_OPEN_TYPE_PRECONFIG);
    SetActiveDownload(connection.get());
    connection->m_csVerb = "GET";

    file.reset(std::fopen(q9inst::NativePath(a_rInfo.strLocalPath).GetString(), "wb"));
    if (!file) {
      SetLastError(Win32FromErrno(errno));
      savedError = GetLastError();
      errorSaved = true;
      Q9_THROW(-1, kWhere, "fopen() failed", a_rInfo.strLocalPath, SGetLastErrorText());
    }
    connection->m_hOwnerWnd = a_rInfo.hWnd;
    if (!m_strUserAgent.IsEmpty()) connection->m_csUserAgent = m_strUserAgent;
    connection->m_dwReadTimeout = kReadTimeoutMs;
    m_dwLastInetError = 0;
    int connected = connection->Connect(a_rInfo.strURL);
    if (connected <= 0) {
      m_dwLastInetError = connection->LastSendError();
      // An answer other than the package (an error page, say) is a failed
      // download of its own kind: 1223 stays the answer of a stop.
      DWORD status = connection->StatusCode();
      savedError = status != 0 && status != 200 ? ERROR_HTTP_INVALID_SERVER_RESPONSE : connection->LastError();
      errorSaved = true;
      Q9_THROW(-1, kWhere, "urlc.Connect() failed", IntToString(connected));
    }
    announced = connection->GetContentLength();
    if (announced != 0) PostIfWindow(a_rInfo.hWnd, WM_PACKAGE_DOWNLOAD_START, static_cast<LPARAM>(announced / 100));

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kPieceBytes]);
    for (;;) {
      int got = connection->Read(buffer.get(), kPieceBytes);
      if (got == -1) break;
      if (got < 0) {
        savedError = GetLastError();
        errorSaved = true;
        Q9_THROW(-1, kWhere, "urlc.Read() failed", IntToString(got));
      }
      if (std::fwrite(buffer.get(), 1, static_cast<std::size_t>(got), file.get()) != static_cast<std::size_t>(got)) {
        savedError = Win32FromErrno(errno);
        errorSaved = true;
        Q9_THROW(-1, kWhere, "fwrite failed");
      }
      if (IsStopRequested(0) != 0) {
        // A stop is reported as a stop, not as a failed download.
        savedError = ERROR_CANCELLED;
        errorSaved = true;
        Q9_THROW(-1, kWhere, "cancelled");
      }
      if (announced != 0) PostIfWindow(a_rInfo.hWnd, WM_PACKAGE_DOWNLOAD_PROGRESS, static_cast<LPARAM>(got / 100));
    }
    if (std::fflush(file.get()) != 0) {
      savedError = Win32FromErrno(errno);
      errorSaved = true;
      Q9_THROW(-1, kWhere, "fwrite failed");
    }
  }
  Q9_CATCH_BOUNDARY(kWhere, "USmartUpdateEx::LoadCAB() - EXCEPTION", result)

  SetActiveDownload(nullptr);
  connection.reset();
  if (file && std::fclose(file.release()) != 0 && result == 0) {
    // Data the system could not write is a failed download, not a short package.
    savedError = Win32FromErrno(errno);
    errorSaved = true;
    result = -1;
  }
  if (announced != 0) PostIfWindow(a_rInfo.hWnd, WM_PACKAGE_DOWNLOAD_DONE, 0);
  if (errorSaved) SetLastError(savedError);
  return result;
}
