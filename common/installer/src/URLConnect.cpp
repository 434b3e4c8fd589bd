// The URL connector: HTTP(S) and local files on a worker thread.
#include "URLConnect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Uri.h"
#include "inetui/errordlg.h"
#include "m_log.h"
#include "m_registry.h"

namespace {

const char* const kProxyHint = " Proxy detected, please check your proxy settings";
const char* const kProxyHintSend = " Proxy detected, Please check your proxy settings";

// A budget below 1 s is passed on as it is; above it, the layer gets 1 s less
// so that its own time-out ends the call before the connector gives up.
DWORD LayerTimeout(DWORD t) { return t > 1000 ? t - 1000 : t; }

bool IsDialogError(DWORD e) {
  switch (e) {
    case 12014: case 12037: case 12038: case 12039: case 12043: case 12044: case 12045: case 12055:
      return true;
    default:
      return false;
  }
}

// The piece size of file downloads.
constexpr DWORD kDownloadPiece = 256 * 1024;

// How often one connection may be sent again after a prompt; the counters of
// the prompts end most loops earlier, this ends the rest.
constexpr int kMaxResends = 8;
// How long a prompt waits for the dialog mutex that someone else holds.
constexpr DWORD kDialogMarkerWait = 200;

// The error of a failed file creation; a missing folder is a missing path.
DWORD CreateError(const char* fileName) {
  int e = errno;
  if (e == ENOENT) {
    std::string folder(fileName);
    std::size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash ? slash : 1);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
  }
  return Win32FromErrno(e);
}

// Most hand-overs between the caller and the worker are answered within
// microseconds, while a thread that sleeps at once pays for its wake-up far
// more (tens to hundreds of microseconds on a busy or virtual machine), once
// per command and once per answer. So a wait looks again for a short while,
// giving up its turn between looks, before it sleeps.
constexpr auto kHandOverSpin = std::chrono::microseconds(200);

DWORD WaitForHandOver(HANDLE event, DWORD milliseconds) {
  const auto until = std::chrono::steady_clock::now() + kHandOverSpin;
  do {
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return WaitForSingleObject(event, milliseconds);
}

void DispatchPending() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

}  // namespace

URLConnect::URLConnect(DWORD accessType) : m_csVerb("GET"), m_dwAccessType(accessType) {
  m_csUserAgent = GetUserAgentString();
  m_hCommandEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_hDoneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_hWorkerDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

URLConnect::~URLConnect() {
  Shutdown();
  if (m_hCommandEvent) CloseHandle(m_hCommandEvent);
  if (m_hDoneEvent) CloseHandle(m_hDoneEvent);
  if (m_hWorkerDone) CloseHandle(m_hWorkerDone);
}

void URLConnect::Shutdown() {
  m_hRequest.Close();
  m_hSession.Close();
  Terminate(2);
  DropDialogMarker();
  m_hConnection.Close();
}

int URLConnect::Close() {
  m_hRequest.Close();
  m_hSession.Close();
  return 0;
}

bool URLConnect::IsConnected() { return static_cast<bool>(m_hRequest); }

DWORD URLConnect::GetContentLength() {
  HINTERNET r = m_hRequest.get();
  if (!r) return 0;
  DWORD length = 0, size = sizeof length;
  if (!HttpQueryInfoA(r, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr)) return 0;
  return length;
}

int URLConnect::Terminate() {
  Q9LOG_DETAIL("URLConnect::Terminate", "Request to terminate");
  m_bTerminate = true;
  return 0;
}

void URLConnect::WaitForWorker(bool dispatch) {
  if (!m_worker.joinable()) return;
  for (;;) {
    DWORD w = dispatch ? MsgWaitForMultipleObjects(1, &m_hWorkerDone, FALSE, INFINITE, QS_ALLINPUT)
                       : WaitForSingleObject(m_hWorkerDone, INFINITE);
    if (w == WAIT_OBJECT_0) break;
    if (dispatch && w == WAIT_OBJECT_0 + 1) DispatchPending();
    // a failed wait is simply repeated
  }
  m_worker.join();
}

int URLConnect::Terminate(int mode) {
  switch (mode) {
    case 1: {
      if (m_worker.joinable()) return 0;
      // A stop that found the last worker busy leaves its wake-up behind; the
      // new worker must not take it for a command and report done at once.
      ResetEvent(m_hCommandEvent);
      ResetEvent(m_hDoneEvent);
      ResetEvent(m_hWorkerDone);
      m_bStop = false;
      m_bTerminate = false;
      if (!m_hSession) {
        m_hSession.Attach(InternetOpenA(m_csUserAgent, m_dwAccessType, nullptr, nullptr, 0));
        DWORD flags = 0, size = sizeof flags;
        if (m_hSession && InternetQueryOptionA(m_hSession.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, &size)) {
          flags |= m_dwExtraSecurityFlags;
          InternetSetOptionA(m_hSession.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
      }
      m_worker = std::thread(&URLConnect::ThreadProc, this);
      return 0;
    }
    case 2:
    case 4:
      if (!m_worker.joinable()) return 0;
      m_bStop = true;
      m_hSession.Close();  // ends any call the worker is blocked in
      m_iCommand = COMMAND_NONE;
      SetEvent(m_hCommandEvent);
      WaitForWorker(mode == 2);
      return 0;
    case 3:
      if (!m_worker.joinable()) return 0;
      m_bStop = true;
      m_iCommand = COMMAND_NONE;
      m_hSession.Close();
      Q9LOG_DETAIL("URLConnect::Terminate", "Performing thread hard stop");
      // The transfer is aborted by closing its session; the worker then ends
      // by itself. It is never killed.
      SetEvent(m_hCommandEvent);
      WaitForWorker(false);
      Q9LOG_DETAIL("URLConnect::Terminate", "Thread hard stop done");
      return 0;
    default:
      return 0;
  }
}

void URLConnect::ThreadProc(URLConnect* connector) {
  connector->ThreadObjectProc();
  SetEvent(connector->m_hWorkerDone);
}

DWORD URLConnect::ThreadObjectProc() {
  while (!m_bStop) {
    WaitForHandOver(m_hCommandEvent, INFINITE);
    if (!m_bStop) {
      switch (m_iCommand.load()) {
        case COMMAND_CONNECT:
          BeginConnection();
          break;
        case COMMAND_READ:
          ReadStep();
          break;
        default:
          break;
      }
    }
    SetEvent(m_hDoneEvent);
  }
  return 0;
}

void URLConnect::ReadFromRequest(const char* function, const char* prefix) {
  HINTERNET r = m_hRequest.get();
  DWORD available = 0;
  if (!InternetQueryDataAvailable(r, &available, 0, 0)) {
    DWORD e = ::GetLastError();
    SetLastErrorValue(e);
    Q9LOG_WARNF(function, "%1InternetQueryDataAvailable failed (error: %2)", prefix, e);
    m_iReadResult = -2;
    return;
  }
  m_iReadResult = 0;
  if (available == 0) return;
  DWORD n = 0;
  if (!InternetReadFile(r, m_pReadBuffer, available < m_nReadSize ? available : m_nReadSize, &n)) {
    DWORD e = ::GetLastError();
    SetLastErrorValue(e);
    Q9LOG_WARNF(function, "%1InternetReadFile failed (error: %2)", prefix, e);
    m_iReadResult = -2;
    return;
  }
  m_iReadResult = static_cast<int>(n);
}

void URLConnect::ReadStep() { ReadFromRequest("URLConnect::ThreadObjectProc", "COMMAND_READ: "); }

int URLConnect::Connect(const char* address) {
  m_pszAddress = address;
  Terminate(1);
  m_iCommand = COMMAND_CONNECT;
  SetEvent(m_hCommandEvent);

  long long budget = m_dwConnectTimeout;
  DWORD w = WAIT_TIMEOUT;
  auto keepWaiting = [&] { return !m_bTerminate || m_bDialogUp; };
  while (keepWaiting() && budget > 0) {
    w = WaitForHandOver(m_hDoneEvent, 100);
    if (w != WAIT_TIMEOUT) break;
    if (!m_bDialogUp) budget -= 100;
    MSG msg;
    while (keepWaiting() && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
  if (m_bTerminate) {
    Terminate(4);
    m_bTerminate = false;
    return -3;
  }
  if (w == WAIT_OBJECT_0) {
    if (IsConnected()) return 1;
    Terminate(2);
    return 0;
  }
  Q9LOG_WARN("URLConnect::Connect", "Worker thread did not exit. Force thread termination");
  Terminate(2);
  Close();
  return -2;
}

int URLConnect::Read(void* buffer, DWORD size) {
  if (!IsConnected()) return -2;
  m_pReadBuffer = buffer;
  m_nReadSize = size;
  m_iReadResult = -1;
  Terminate(1);
  m_iCommand = COMMAND_READ;
  SetEvent(m_hCommandEvent);

  // The wait is cut in slices so that a stop requested meanwhile is seen.
  DWORD w = WAIT_TIMEOUT;
  for (long long left = m_dwReadTimeout; left > 0 && !m_bTerminate; left -= 100) {
    w = WaitForHandOver(m_hDoneEvent, left < 100 ? static_cast<DWORD>(left) : 100);
    if (w != WAIT_TIMEOUT) break;
  }
  int result;
  if (w == WAIT_OBJECT_0) {
    result = m_iReadResult == 0 ? -1 : m_iReadResult;
  } else if (m_bTerminate) {
    Terminate(3);
    m_bTerminate = false;
    Close();
    SetLastErrorValue(ERROR_CANCELLED);
    return -3;
  } else {
    Q9LOG_WARN("URLConnect::Read", "Worker thread did not exit. Forcing thread termination");
    Terminate(3);
    if (LastError() == 0) SetLastErrorValue(ERROR_INTERNET_TIMEOUT);
    result = -2;
  }
  if (result == -2) ::SetLastError(LastError());
  return result;
}

void URLConnect::InternetStatusCallback(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                        LPVOID lpvStatusInformation, DWORD dwStatusInformationLength) {
  auto* self = reinterpret_cast<URLConnect*>(dwContext);
  if (!self) return;
  if (dwInternetStatus == INTERNET_STATUS_DETECTING_PROXY) self->m_bProxyDetected = true;
  if (self->m_pfnStatus)
    self->m_pfnStatus(hInternet, reinterpret_cast<DWORD_PTR>(self->m_pCallbackContext), dwInternetStatus,
                      lpvStatusInformation, dwStatusInformationLength);
}

void URLConnect::PostDialogMessage(WPARAM phase) {
  if (m_hOwnerWnd && m_hOwnerWnd != HWND_SILENT) PostMessage(m_hOwnerWnd, kDialogMessage, phase, 0);
}

void URLConnect::TakeDialogMarker() {
  UAutoSync lock(m_csDialog);
  if (m_pDialogMarker) return;
  // The named mutex is held while a prompt is up: other programs of the user
  // test it to stay out of the prompt's way.
  try {
    auto marker = std::make_unique<UMutex>(kDialogMutexName);
    // A probe of IsDialogUp holds it for an instant, another program's prompt
    // for as long as it is up: after a short wait ours is up all the same.
    marker->Acquire(kDialogMarkerWait);
    m_pDialogMarker = std::move(marker);
  } catch (...) {
  }
  m_bDialogUp = true;
}

bool URLConnect::IsDialogUp() {
  try {
    UMutex probe(kDialogMutexName);
    const int taken = probe.Acquire(0);
    if (taken == 0 || taken == 128) probe.Release();  // free, or left by a connector that ended holding it
    return taken == 258;
  } catch (...) {
    return false;
  }
}

void URLConnect::DropDialogMarker() {
  UAutoSync lock(m_csDialog);
  if (m_pDialogMarker) {
    m_pDialogMarker->Release();
    m_pDialogMarker.reset();
  }
  m_bDialogUp = false;
}

void URLConnect::BeginConnection() {
  static const char* kFunction = "URLConnect::BeginConnection";
  SetLastErrorValue(0);
  int kind = 0;
  CString host, object;
  std::uint32_t port = 0;
  if (!m_pszAddress || !ParseURL_WININET(CString(m_pszAddress), kind, host, object, port, false)) {
    SetLastErrorValue(ERROR_INVALID_PARAMETER);
    Close();
    return;
  }

  m_hConnection.Attach(InternetConnectA(m_hSession.get(), host, static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                        INTERNET_SERVICE_HTTP, 0, 0));
  if (!m_hConnection) {
    DWORD e = ::GetLastError();
    SetLastErrorValue(e);
    Q9LOG_WARNF(kFunction, "InternetConnect failed (error: %1)", e);
    Close();
    return;
  }
  DWORD flags = m_dwRequestFlags | (kind == kSchemeHttps ? INTERNET_FLAG_SECURE : 0);
  m_hRequest.Attach(HttpOpenRequestA(m_hConnection.get(), m_csVerb, object, nullptr, nullptr, nullptr, flags,
                                     reinterpret_cast<DWORD_PTR>(this)));
  HINTERNET request = m_hRequest.get();
  if (!request) {
    DWORD e = ::GetLastError();
    SetLastErrorValue(e);
    Q9LOG_WARNF(kFunction, "HttpOpenRequest failed (error: %1)", e);
    Close();
    return;
  }
  if (!m_csHeaders.IsEmpty() &&
      !HttpAddRequestHeadersA(request, m_csHeaders, static_cast<DWORD>(m_csHeaders.GetLength()),
                              HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
    DWORD e = ::GetLastError();
    SetLastErrorValue(e);
    Q9LOG_WARNF(kFunction, "HttpAddRequestHeaders failed (error: %1)", e);
    Close();
    return;
  }
  DWORD v = LayerTimeout(m_dwConnectTimeout);
  InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &v, sizeof v);
  v = LayerTimeout(m_dwReadTimeout);
  InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, sizeof v);
  v = INTERNET_ERROR_MASK_COMBINED_SEC_CERT;
  InternetSetOptionA(request, INTERNET_OPTION_ERROR_MASK, &v, sizeof v);
  if (InternetSetStatusCallback(request, &URLConnect::InternetStatusCallback) == INTERNET_INVALID_STATUS_CALLBACK) {
    DWORD e = ::GetLastError();
    SetLastErrorValue(e);
    Q9LOG_WARNF(kFunction, "InternetSetStatusCallback failed (error: %1)", e);
  }

  const bool withBody = m_csVerb == "POST" || m_csVerb == "PUT";
  bool clientCertAsked = false;
  for (int sends = 0;; ++sends) {
    if (sends > kMaxResends) {
      SetLastErrorValue(ERROR_CANCELLED);
      break;
    }
    // Step: send.
    m_bProxyDetected = false;
    BOOL sent = HttpSendRequestA(request, nullptr, 0, withBody && !m_body.empty() ? m_body.data() : nullptr,
                                 withBody ? static_cast<DWORD>(m_body.size()) : 0);
    m_dwLastSendError = 0;
    if (!sent) {
      DWORD e = ::GetLastError();
      SetLastErrorValue(e);
      m_dwLastSendError = e;
      if (e >= 12038 && e <= 12169) {
        Q9LOG_WARNF(kFunction, "Invalid certificate (error: %1).%2", e, m_bProxyDetected ? kProxyHint : "");
      } else if (m_bProxyDetected && (e == 2 || e == ERROR_INTERNET_TIMEOUT)) {
        if (IUErrorLog* log = g_pErrorLog)
          log->WriteLog("0,,,, %s\n", "The proxy server isn't responding. Please check your proxy settings.");
      } else {
        Q9LOG_WARNF(kFunction, "HttpSendRequest failed (error: %1).%2", e, m_bProxyDetected ? kProxyHintSend : "");
      }
    }
    DWORD lastError = LastError();

    // A client certificate is asked for once per connection.
    if (lastError == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
      if (clientCertAsked) {
        SetLastErrorValue(ERROR_CANCELLED);
        break;
      }
      clientCertAsked = true;
      if (m_pfnClientCertificate && m_pfnClientCertificate(request, m_pCallbackContext, host,
                                                           static_cast<INTERNET_PORT>(port),
                                                           object) == kClientCertAttached) {
        SetLastErrorValue(0);
        continue;
      }
    } else if (lastError >= ERROR_INTERNET_INTERNAL_ERROR && lastError <= ERROR_INTERNET_NAME_NOT_RESOLVED) {
      break;
    }

    // The answer's status and the prompt counters of the connector's life.
    m_dwStatusCode = 0;
    DWORD status = 0, size = sizeof status;
    if (HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
      m_dwStatusCode = status;
    status = m_dwStatusCode;
    if (lastError == ERROR_INTERNET_INVALID_CA && ++m_nUnknownAuthorityPrompts > 1) {
      SetLastErrorValue(ERROR_CANCELLED);
      break;
    }
    if ((status == 401 || status == 407) && ++m_nAuthPrompts > 1) {
      SetLastErrorValue(ERROR_CANCELLED);
      break;
    }

    // The prompt of the internet layer, with the owner told while it is up.
    const bool marker = IsDialogError(lastError);
    if (marker) {
      TakeDialogMarker();
      PostDialogMessage(0);
    }
    DWORD dialog = InternetErrorDlg(m_hOwnerWnd, request, lastError,
                                    FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                        FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                    nullptr);
    if (marker) {
      DropDialogMarker();
      PostDialogMessage(1);
    }

    if (status == 401 || status == 407) {
      char user[1024] = {}, password[1024] = {};
      DWORD n = sizeof user - 1;
      InternetQueryOptionA(request, INTERNET_OPTION_PROXY_USERNAME, user, &n);
      n = sizeof password - 1;
      InternetQueryOptionA(request, INTERNET_OPTION_PROXY_PASSWORD, password, &n);
      if (m_pfnProxyCredentials) m_pfnProxyCredentials(request, m_pCallbackContext, user, password);
      explicit_bzero(password, sizeof password);
    }

    auto relaxRevocation = [&] {
      DWORD f = 0, sz = sizeof f;
      InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &f, &sz);
      f |= SECURITY_FLAG_IGNORE_REVOCATION;
      InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &f, sizeof f);
    };
    if (dialog == ERROR_INTERNET_FORCE_RETRY) {
      if (lastError == ERROR_INTERNET_SEC_CERT_NO_REV || lastError == ERROR_INTERNET_SEC_CERT_REV_FAILED)
        relaxRevocation();
      SetLastErrorValue(0);
      continue;
    }
    if (dialog == ERROR_SUCCESS && (lastError == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED ||
                                    lastError == ERROR_INTERNET_INVALID_CA || lastError == ERROR_INTERNET_SEC_CERT_ERRORS)) {
      SetLastErrorValue(0);
      continue;
    }
    if (dialog == ERROR_SUCCESS &&
        (lastError == ERROR_INTERNET_SEC_CERT_NO_REV || lastError == ERROR_INTERNET_SEC_CERT_REV_FAILED)) {
      relaxRevocation();
      SetLastErrorValue(0);
      continue;
    }
    if (status == 200) break;  // done; successful when the last error is 0
    // A certificate problem that nobody accepted stays the reason of the failure.
    if (!inetui::IsCertificateError(lastError)) SetLastErrorValue(ERROR_CANCELLED);
    Q9LOG_ERRORF(kFunction, "HttpSendRequest failed with HTTP %1.%2", status, m_bProxyDetected ? kProxyHint : "");
    break;
  }
  if (LastError() != 0) Close();
}

DWORD URLConnect::getHeader(const char* name, CString& value) {
  value.Empty();
  std::size_t length = name ? std::strlen(name) : 0;
  if (length > 1024) {
    Q9LOG_WARN("URLConnect::getHeader", "Header name too big.", static_cast<unsigned long>(length));
    return ERROR_INVALID_PARAMETER;
  }
  HINTERNET request = m_hRequest.get();
  if (!request || !name) return 0;
  // The name goes in the buffer that receives the value.
  std::vector<char> buffer(std::max<std::size_t>(length * 3, length + 1), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::memcpy(buffer.data(), name, length);
    buffer[length] = '\0';
    DWORD size = static_cast<DWORD>(buffer.size());
    if (HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, buffer.data(), &size, nullptr)) {
      value = CString(buffer.data(), static_cast<int>(size), nullptr);
      return 0;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || attempt == 1) return error;
    try {
      buffer.assign(std::max<std::size_t>(size + 1, length + 1), '\0');
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// URLConnectEx

URLConnectEx::URLConnectEx(DWORD accessType) : URLConnect(accessType) {}

URLConnectEx::~URLConnectEx() {
  // The worker calls this class's overrides: it stops before they go.
  Shutdown();
  Close();
}

int URLConnectEx::Close() {
  int fd = m_hFile.exchange(-1);
  if (fd >= 0) ::close(fd);
  return URLConnect::Close();
}

bool URLConnectEx::IsConnected() {
  if (m_iAddressKind == kLocalFile) return m_hFile.load() >= 0;
  return URLConnect::IsConnected();
}

DWORD URLConnectEx::GetContentLength() {
  int fd = m_hFile.load();
  if (fd >= 0) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) & 0xFFFFFFFFu) : 0;
  }
  return URLConnect::GetContentLength();
}

void URLConnectEx::BeginConnection() {
  static const char* kFunction = "URLConnectEx::BeginConnection";
  SetLastErrorValue(0);
  int kind = 0;
  CString host, object;
  std::uint32_t port = 0;
  struct stat st{};
  ::SetLastError(0);  // the splitter leaves its reason here
  if (!m_pszAddress) {
    SetLastErrorValue(ERROR_INVALID_PARAMETER);
    Q9LOG_WARNF(kFunction, "Invalid URL (%1)", "");
  } else if (!ParseURL_WININET(CString(m_pszAddress), kind, host, object, port, false)) {
    const DWORD splitError = ::GetLastError();
    if (::stat(m_pszAddress, &st) == 0) {
      kind = kLocalFile;
      host = m_pszAddress;
      object.Empty();
    } else {
      // A URL that the splitter refuses (a line break in its path, a bad port)
      // keeps that reason; a text that is no URL at all is a bad parameter.
      SetLastErrorValue(splitError == ERROR_INTERNET_INVALID_URL ? splitError : ERROR_INVALID_PARAMETER);
      Q9LOG_WARNF(kFunction, "Invalid URL (%1)", LoggableURL(m_pszAddress));
    }
  }
  if (LastError() == 0) {
    m_iAddressKind = kind;
    if (kind == kLocalFile) {
      // A file URL's path is percent-encoded (a blank stands as %20); the file's name is its decoded form.
      CString name = host + DecodeURLPath(object);
      int fd = ::open(name, O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EACCES;
      }
      if (fd < 0) {
        SetLastErrorValue(Win32FromErrno(errno));
        Q9LOG_WARNF(kFunction, "Invalid file (%1)", name);
      } else {
        m_hFile = fd;
      }
    } else {
      URLConnect::BeginConnection();
    }
  }
  if (LastError() != 0) Close();
}

void URLConnectEx::ReadStep() {
  if (m_iAddressKind != kLocalFile) {
    ReadFromRequest("URLConnectEx::ThreadObjectProc", "");
    return;
  }
  ssize_t n;
  do {
    n = ::read(m_hFile.load(), m_pReadBuffer, m_nReadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastErrorValue(Win32FromErrno(errno));
    m_iReadResult = -2;
  } else {
    m_iReadResult = static_cast<int>(n);
  }
}

int URLConnectEx::DownloadFile(const char* address, const char* fileName) {
  static const char* kFunction = "URLConnectEx::DownloadFile";
  int r = Connect(address);
  if (r == -3) {
    Q9LOG_WARNF(kFunction, "Connection terminated by request (URL: %1)", LoggableURL(address));
    return -3;
  }
  if (r <= 0) {
    Q9LOG_WARNF(kFunction, "Connection failed (URL: %1)", LoggableURL(address));
    return -1;
  }
  // An earlier file is written over and cut to the new length at the end,
  // not truncated to nothing first: a file system may flush a file truncated
  // that way on its close, which costs more than the whole download.
  int fd = ::open(fileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<int>(CreateError(fileName));
  struct stat st{};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t written = 0;

  // A download that does not finish leaves no half file that looks complete.
  auto discard = [&] {
    ::close(fd);
    if (regular) ::unlink(fileName);
  };
  // The answer's length, when it names one, ends the download without a
  // last read that only finds the end: each read is a round trip to the
  // worker thread.
  DWORD length = 0, lengthSize = sizeof length;
  const bool lengthKnown =
      m_iAddressKind != kLocalFile && HttpQueryInfoA(m_hRequest.get(), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                                     &length, &lengthSize, nullptr);
  // Large pieces: each one is a round trip too. (Not cleared first: only
  // what a read returned is written.)
  std::unique_ptr<char[]> piece(new char[kDownloadPiece]);
  char* buffer = piece.get();
  for (;;) {
    int n = lengthKnown && written >= static_cast<off_t>(length) ? -1 : Read(buffer, kDownloadPiece);
    if (n < 0) {
      if (n == -1) {
        // Cut to what this download wrote: nothing of a longer earlier file stays.
        DWORD e = 0;
        if (regular && ::ftruncate(fd, written) != 0) e = Win32FromErrno(errno);
        if (::close(fd) != 0 && !e) e = Win32FromErrno(errno);
        if (e) {
          if (regular) ::unlink(fileName);
          return static_cast<int>(e);
        }
        return 0;
      }
      if (n == -3) Q9LOG_WARNF(kFunction, "Connection terminated by request (URL: %1)", LoggableURL(address));
      discard();
      return n;
    }
    // Every write is checked: a full disk is a failure, not a short file.
    for (int done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        DWORD e = w < 0 ? Win32FromErrno(errno) : ERROR_DISK_FULL;
        discard();
        Terminate(2);
        Close();
        return static_cast<int>(e);
      }
      done += static_cast<int>(w);
    }
    written += n;
  }
}

int URLConnectEx::Post(const char* address, const std::vector<BYTE>& body) {
  m_csVerb = "POST";
  m_body = body;
  int r = Connect(address);
  if (r != 1) Q9LOG_ERRORF("URLConnectEx::Post", "%1, %2, %3", "Failed to perform connect", LoggableURL(address), r);
  return r;
}

int URLConnectEx::ReadToEnd() {
  char buffer[1024];
  int r;
  while ((r = Read(buffer, sizeof buffer)) >= 0) usleep(1000);
  return r;
}
