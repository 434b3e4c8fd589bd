// The URL connector: an HTTP(S) client over the internet layer whose network
// calls run on a worker thread it owns, so the calling thread (often a user
// interface thread) keeps dispatching its messages while it waits, can give
// up, and never waits longer than the connector's time-outs. URLConnectEx adds
// local files, file downloads and POST.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "m_strings.h"
#include "m_sync.h"
#include "msg/window.h"
#include "wininet/wininet.h"

// An owned handle of the internet layer; closing may come from another thread
// (that is how a blocked call is made to return), so the value is atomic.
class UAutoInternetHandle {
 public:
  UAutoInternetHandle() = default;
  ~UAutoInternetHandle() { Close(); }
  UAutoInternetHandle(const UAutoInternetHandle&) = delete;
  UAutoInternetHandle& operator=(const UAutoInternetHandle&) = delete;

  // Holds the new handle, closing the old one when it differs.
  void Attach(HINTERNET h) {
    HINTERNET old = m_h.exchange(h);
    if (old && old != h) InternetCloseHandle(old);
  }
  void Close() { Attach(nullptr); }
  HINTERNET get() const { return m_h.load(); }
  explicit operator bool() const { return m_h.load() != nullptr; }

 private:
  std::atomic<HINTERNET> m_h{nullptr};
};

class URLConnect {
 public:
  // Answer of the client-certificate callback when it attached a certificate.
  static constexpr DWORD kClientCertAttached = 4;
  using ClientCertCallback = DWORD (*)(HINTERNET request, void* context, const char* host, INTERNET_PORT port,
                                       const char* object);
  using ProxyCredentialsCallback = DWORD (*)(HINTERNET request, void* context, const char* user,
                                             const char* password);

  enum Command { COMMAND_NONE = 0, COMMAND_CONNECT = 1, COMMAND_READ = 2 };
  // Message posted to the owner window around a dialog (wParam 0 before, 1 after).
  static constexpr UINT kDialogMessage = WM_USER + 48;
  static constexpr const char* kDialogMutexName = "URLConnectUIMutexF34D1E22C73043e795E0AFC769135AAC";
  // Whether a connector of the user (in any process) shows its prompt now:
  // its dialog mutex is held. A free mutex is taken for an instant to tell.
  static bool IsDialogUp();
  static constexpr DWORD kDefaultRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION |
                                                INTERNET_FLAG_CACHE_IF_NET_FAIL | INTERNET_FLAG_PRAGMA_NOCACHE;

  explicit URLConnect(DWORD accessType);
  virtual ~URLConnect();
  URLConnect(const URLConnect&) = delete;
  URLConnect& operator=(const URLConnect&) = delete;

  // 1 connected, 0 failed, -2 timed out, -3 terminated by request. The address
  // text is kept, not copied, until the connection is made.
  int Connect(const char* address);
  // Bytes read (> 0), -1 at the end of the data, -2 on failure (the thread's
  // last error is then the connector's), -3 when a stop was requested.
  int Read(void* buffer, DWORD size);
  // Asks a Connect or Read in progress to give up; may come from any thread.
  int Terminate();
  // Worker control: 1 start, 2 stop dispatching messages, 3 stop at once
  // (the transfer is aborted), 4 stop and wait.
  int Terminate(int mode);
  virtual int Close();
  virtual DWORD GetContentLength();
  virtual bool IsConnected();

  DWORD StatusCode() const { return m_dwStatusCode.load(); }
  DWORD LastError() const { return m_dwLastError.load(); }
  // The internet layer's error of the last request that could not be sent
  // (0 when it was sent), kept when the request's result becomes a cancel.
  DWORD LastSendError() const { return m_dwLastSendError.load(); }
  // The value of a response header of the last request: 0 with the value; 0
  // and an empty value without a completed request; 87 for a name over 1,024
  // characters; the layer's error otherwise (12150: the answer has no such header).
  DWORD getHeader(const char* name, CString& value);

  // Settings, between construction and Connect.
  HWND m_hOwnerWnd = nullptr;
  CString m_csUserAgent;
  CString m_csHeaders;
  CString m_csVerb;
  DWORD m_dwConnectTimeout = 60000;
  DWORD m_dwReadTimeout = 60000;
  ClientCertCallback m_pfnClientCertificate = nullptr;
  ProxyCredentialsCallback m_pfnProxyCredentials = nullptr;
  INTERNET_STATUS_CALLBACK m_pfnStatus = nullptr;
  void* m_pCallbackContext = nullptr;
  DWORD m_dwExtraSecurityFlags = 0;
  DWORD m_dwRequestFlags = kDefaultRequestFlags;
  DWORD m_dwAccessType;
  std::vector<BYTE> m_body;

 protected:
  // Worker side of Connect: opens the address (network path).
  virtual void BeginConnection();
  // Worker side of Read.
  virtual void ReadStep();
  // One read from the request into the read request's buffer; failures are
  // logged under `function`, each message after `prefix`.
  void ReadFromRequest(const char* function, const char* prefix);
  DWORD ThreadObjectProc();
  static void ThreadProc(URLConnect* connector);
  static void InternetStatusCallback(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                     LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
  // Stops the worker and closes everything; derived destructors call it first.
  void Shutdown();
  void SetLastErrorValue(DWORD e) { m_dwLastError.store(e); }

  UAutoInternetHandle m_hSession;
  UAutoInternetHandle m_hConnection;
  UAutoInternetHandle m_hRequest;
  const char* m_pszAddress = nullptr;

  // The read request.
  void* m_pReadBuffer = nullptr;
  DWORD m_nReadSize = 0;
  int m_iReadResult = -1;

 private:
  void WaitForWorker(bool dispatch);
  void TakeDialogMarker();
  void DropDialogMarker();
  void PostDialogMessage(WPARAM phase);

  std::thread m_worker;
  HANDLE m_hWorkerDone = nullptr;  // set when the worker's body returns
  HANDLE m_hCommandEvent = nullptr;
  HANDLE m_hDoneEvent = nullptr;
  std::atomic<int> m_iCommand{COMMAND_NONE};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bTerminate{false};
  std::atomic<bool> m_bProxyDetected{false};
  std::atomic<DWORD> m_dwStatusCode{0};
  std::atomic<DWORD> m_dwLastError{0};
  std::atomic<DWORD> m_dwLastSendError{0};
  int m_nAuthPrompts = 0;
  int m_nUnknownAuthorityPrompts = 0;
  UCriticalSection m_csDialog;
  std::unique_ptr<UMutex> m_pDialogMarker;
  std::atomic<bool> m_bDialogUp{false};
};

class URLConnectEx : public URLConnect {
 public:
  enum AddressKind { kUnknown = 0, kHttp = 1, kHttps = 2, kFtp = 3, kLocalFile = 4 };

  explicit URLConnectEx(DWORD accessType);
  ~URLConnectEx() override;

  int Close() override;
  DWORD GetContentLength() override;
  bool IsConnected() override;

  // 0 done, -1 connection failed, -2 read failed, -3 terminated by request, or
  // a positive system error code when the file cannot be created or written.
  // A download that does not finish leaves no file behind.
  virtual int DownloadFile(const char* address, const char* fileName);
  // Sets the verb to "POST" (it stays so) and sends the body; Connect's result.
  virtual int Post(const char* address, const std::vector<BYTE>& body);
  // Reads and discards the rest of the answer; -1 or -2.
  virtual int ReadToEnd();

 protected:
  void BeginConnection() override;
  void ReadStep() override;

 private:
  int m_iAddressKind = kUnknown;
  std::atomic<int> m_hFile{-1};
};
