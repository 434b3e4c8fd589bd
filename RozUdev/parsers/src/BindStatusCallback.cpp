#include "BindStatusCallback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BindSecurityMgr.h"
#include "Uri.h"
#include "inetui/errordlg.h"
#include "m_log.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace q9dl {

constexpr UINT WM_DOWNLOAD_NOTIFY = WM_USER + 1;
constexpr int kMaxRedirects = 10;
constexpr DWORD kChunk = 16384;
constexpr auto kStopWait = std::chrono::seconds(5);

// One notification of the worker, in the order it happened.
struct Event {
  // Ask: a question for the engine's site (httpStatus 401 or 407: credentials;
  // otherwise statusCode is the security problem, a certificate error).
  enum Kind { Progress, Data, Stop, Ask };
  explicit Event(Kind k = Progress) : kind(k) {}
  Kind kind;
  ULONG progress = 0, progressMax = 0, statusCode = 0;
  std::string text;  // progress text, data bytes, or the cookie text of the end
  HRESULT result = S_OK;
  DWORD httpStatus = 0;
  std::vector<std::string> cookies;  // the end's Set-Cookie values
};

// What the worker needs and what it shares with its engine. The worker keeps
// its own reference, so it may outlive the engine that started it.
struct Transfer {
  // A logon post carries a password, extra headers a bearer token: both are
  // wiped with the transfer.
  ~Transfer() {
    std::fill(body.begin(), body.end(), '\0');
    std::fill(headers.begin(), headers.end(), '\0');
    std::fill(answerPassword.begin(), answerPassword.end(), '\0');
  }
  // The request, fixed before the worker starts.
  std::string url, agent, headers, body;
  bool post = false;
  DWORD requestFlags = 0;
  HWND window = nullptr;

  std::mutex mu;
  std::deque<Event> events;   // guarded by mu
  HINTERNET request = nullptr;  // the request under way; guarded by mu
  std::atomic<bool> aborted{false};
  bool started = false;   // handed to a worker thread
  bool finished = false;  // guarded by mu; the worker has posted its last event
  std::thread::id worker;  // guarded by mu; the thread running it, once it runs
  std::condition_variable ended;
  // The site's answer to the worker's question, given on the owner's thread
  // (guarded by mu): whether to send the request again, with the user name
  // and password to answer a proxy's challenge with (none: the options were
  // set on the request already, or nothing to add).
  bool answered = false, retry = false;
  std::string answerUser, answerPassword;
  std::condition_variable replied;

  // Puts the question to the owner's thread and waits for its answer; false
  // when the request is not to be sent again (or the download was aborted).
  bool Ask(Event question, std::string* user, std::string* password) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (aborted) return false;
      answered = retry = false;
      events.push_back(std::move(question));
    }
    PostMessage(window, WM_DOWNLOAD_NOTIFY, 0, 0);
    std::unique_lock<std::mutex> l(mu);
    replied.wait(l, [&] { return answered || aborted.load(); });
    if (aborted || !retry) return false;
    user->swap(answerUser);
    password->swap(answerPassword);
    return true;
  }
  void Reply(bool again, std::string user = {}, std::string password = {}) {
    std::lock_guard<std::mutex> l(mu);
    answered = true;
    retry = again;
    answerUser.swap(user);
    answerPassword.swap(password);
    std::fill(password.begin(), password.end(), '\0');
    replied.notify_all();
  }

  void Post(Event e) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (aborted) return;
      events.push_back(std::move(e));
      // One message wakes the owner for every event queued before it runs.
      if (events.size() > 1) return;
    }
    PostMessage(window, WM_DOWNLOAD_NOTIFY, 0, 0);
  }
  void Progress(ULONG code, std::string text, ULONG progress = 0, ULONG max = 0) {
    Event e{Event::Progress};
    e.statusCode = code;
    e.text = std::move(text);
    e.progress = progress;
    e.progressMax = max;
    Post(std::move(e));
  }
  void Abort() {
    aborted = true;
    HINTERNET h;
    {
      std::lock_guard<std::mutex> l(mu);
      h = request;
      request = nullptr;  // closed here, once
      events.clear();
      replied.notify_all();  // a worker waiting for an answer gets none
    }
    if (h) InternetCloseHandle(h);  // wakes a call blocked on the network
  }
  void Run();
  bool Send(HINTERNET req, const std::string& extra, bool asPost, DWORD* code, HRESULT* result);
};

// The download result a failure of the HTTP layer stands for.
HRESULT ResultOf(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_OPERATION_CANCELLED: return E_ABORT;
    case ERROR_INTERNET_TIMEOUT: return INET_E_CONNECTION_TIMEOUT;
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return INET_E_RESOURCE_NOT_FOUND;
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_INTERNET_PROXY_SERVER_UNREACHABLE: return INET_E_CANNOT_CONNECT;
    case ERROR_INTERNET_INVALID_URL: return INET_E_INVALID_URL;
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME: return INET_E_UNKNOWN_PROTOCOL;
    case ERROR_HTTP_REDIRECT_FAILED:
    case ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR: return INET_E_REDIRECT_FAILED;
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED: return INET_E_INVALID_CERTIFICATE;
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED: return INET_E_SECURITY_PROBLEM;
    case ERROR_NOT_ENOUGH_MEMORY: return E_OUTOFMEMORY;
    default: return INET_E_DOWNLOAD_FAILURE;
  }
}

// Closes an HTTP-layer handle when it goes.
struct InetHandle {
  HINTERNET h = nullptr;
  explicit InetHandle(HINTERNET handle = nullptr) : h(handle) {}
  ~InetHandle() { Close(); }
  void Close() {
    if (h) InternetCloseHandle(h);
    h = nullptr;
  }
  InetHandle(const InetHandle&) = delete;
  InetHandle& operator=(const InetHandle&) = delete;
};

std::string QueryText(HINTERNET request, DWORD level, DWORD* index = nullptr) {
  DWORD size = 0;
  DWORD start = index ? *index : 0;
  if (HttpQueryInfoA(request, level, nullptr, &size, index) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return {};
  if (index) *index = start;
  std::string text(size, '\0');
  if (!HttpQueryInfoA(request, level, text.data(), &size, index)) return {};
  text.resize(size);
  return text;
}

// Sends the request and answers what stands in its way through the site on
// the owner's thread: a 401 or 407 (once each; the credentials given answer
// every later challenge of the same request, so a second one means they were
// refused) and a certificate problem (once each). An answered question sends
// the request again; anything unanswered fails the download. The final status
// in *code; false with *result set on failure.
bool Transfer::Send(HINTERNET req, const std::string& extra, bool asPost, DWORD* code, HRESULT* result) {
  bool askedProxy = false, askedServer = false;
  std::vector<DWORD> problems;
  for (;;) {
    if (aborted) {
      *result = E_ABORT;
      return false;
    }
    if (!HttpSendRequestA(req, extra.empty() ? nullptr : extra.c_str(), static_cast<DWORD>(-1),
                          asPost && !body.empty() ? body.data() : nullptr,
                          asPost ? static_cast<DWORD>(body.size()) : 0)) {
      const DWORD error = GetLastError();
      *result = ResultOf(error);
      if (!inetui::IsCertificateError(error) ||
          std::find(problems.begin(), problems.end(), error) != problems.end())
        return false;
      problems.push_back(error);
      Event e{Event::Ask};
      e.statusCode = error;
      std::string user, password;
      if (!Ask(std::move(e), &user, &password)) return false;
      *result = S_OK;
      continue;
    }
    DWORD size = sizeof(*code);
    *code = 0;
    HttpQueryInfoA(req, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, code, &size, nullptr);
    if (*code != 401 && *code != 407) return true;
    bool& asked = *code == 407 ? askedProxy : askedServer;
    // The challenge's own body is read to its end before the request goes again.
    char sink[4096];
    DWORD got = 0;
    while (InternetReadFile(req, sink, sizeof sink, &got) && got) {
    }
    *result = INET_E_AUTHENTICATION_REQUIRED;
    if (asked) return false;
    asked = true;
    Event e{Event::Ask};
    e.httpStatus = *code;
    std::string user, password;
    if (!Ask(std::move(e), &user, &password)) {
      if (aborted) *result = E_ABORT;
      return false;
    }
    if (!user.empty()) {
      InternetSetOptionA(req, INTERNET_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      InternetSetOptionA(req, INTERNET_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
      std::fill(password.begin(), password.end(), '\0');
    }
    *result = S_OK;
  }
}

// Connections still being shut down after their download ended. The owner
// does not wait for that, so a process that ends meanwhile waits for them (a
// short, bounded time) before the TLS library is torn down under them: the
// wait is registered after the first download opened the HTTP layer (which
// starts the TLS library), so it runs before the library's own end.
class Closing {
 public:
  Closing() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(WaitAtExit); });
    std::lock_guard<std::mutex> l(Mu());
    ++Count();
  }
  ~Closing() {
    std::lock_guard<std::mutex> l(Mu());
    if (--Count() == 0) Done().notify_all();
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  static constexpr auto kExitWait = std::chrono::seconds(2);
  static std::mutex& Mu() {
    static auto* mu = new std::mutex();
    return *mu;
  }
  static std::condition_variable& Done() {
    static auto* done = new std::condition_variable();
    return *done;
  }
  static size_t& Count() {
    static size_t count = 0;
    return count;
  }
  static void WaitAtExit() {
    std::unique_lock<std::mutex> l(Mu());
    Done().wait_for(l, kExitWait, [] { return Count() == 0; });
  }
};

void Transfer::Run() {
  {
    std::lock_guard<std::mutex> l(mu);
    worker = std::this_thread::get_id();
  }
  std::string current = url;
  bool asPost = post;
  std::string extra = headers;
  HRESULT result = S_OK;
  DWORD status = 0;
  std::vector<std::string> cookies;
  InetHandle session(InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!session.h) result = ResultOf(GetLastError());
  InetHandle connect;  // the current hop's; the last one goes after the end is told
  // Closed outside the lock: the owner takes the notifications meanwhile.
  auto release = [&] {
    HINTERNET h;
    {
      std::lock_guard<std::mutex> l(mu);
      h = request;
      request = nullptr;
    }
    if (h) InternetCloseHandle(h);
  };
  for (int hop = 0; SUCCEEDED(result) && !aborted; ++hop) {
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof(uc);
    uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = 1;
    if (!InternetCrackUrlA(current.c_str(), 0, 0, &uc)) {
      result = INET_E_INVALID_URL;
      break;
    }
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
      result = INET_E_UNKNOWN_PROTOCOL;
      break;
    }
    const bool https = uc.nScheme == INTERNET_SCHEME_HTTPS;
    std::string host(uc.lpszHostName, uc.dwHostNameLength);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string object = uc.dwUrlPathLength ? std::string(uc.lpszUrlPath, uc.dwUrlPathLength) : "/";
    if (uc.dwExtraInfoLength) {
      std::string query(uc.lpszExtraInfo, uc.dwExtraInfoLength);
      object += query.substr(0, query.find('#'));
    }
    connect.Close();
    connect.h = InternetConnectA(session.h, host.c_str(), uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!connect.h) {
      result = ResultOf(GetLastError());
      break;
    }
    DWORD flags = requestFlags | INTERNET_FLAG_NO_AUTO_REDIRECT | (https ? INTERNET_FLAG_SECURE : 0);
    HINTERNET req = HttpOpenRequestA(connect.h, asPost ? "POST" : "GET", object.c_str(), nullptr, nullptr, nullptr,
                                     flags, 0);
    if (!req) {
      result = ResultOf(GetLastError());
      break;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      if (aborted) {
        InternetCloseHandle(req);
        break;
      }
      request = req;
    }
    DWORD code = 0, size = sizeof(code);
    if (!Send(req, extra, asPost, &code, &result)) {
      release();
      break;
    }
    std::string location = QueryText(req, HTTP_QUERY_LOCATION);
    if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !location.empty()) {
      // The redirect's own body is read to its end, so that the cookies it set reach the store.
      char sink[4096];
      DWORD got = 0;
      while (InternetReadFile(req, sink, sizeof sink, &got) && got) {
      }
      release();
      if (hop + 1 > kMaxRedirects) {
        result = INET_E_REDIRECT_FAILED;
        break;
      }
      DWORD need = 0;
      InternetCombineUrlA(current.c_str(), location.c_str(), nullptr, &need, 0);
      std::string next(need, '\0');
      if (!need || !InternetCombineUrlA(current.c_str(), location.c_str(), next.data(), &need, 0)) {
        result = INET_E_REDIRECT_FAILED;
        break;
      }
      next.resize(need);
      // A secure download is never led on in the clear.
      if (https && next.compare(0, 5, "http:") == 0) {
        result = INET_E_REDIRECT_FAILED;
        break;
      }
      current = next;
      if (asPost) {
        asPost = false;
        extra.clear();
      }
      Progress(BINDSTATUS_REDIRECTING, current);
      continue;
    }
    status = code;
    for (DWORD index = 0;;) {
      DWORD before = index;
      std::string value = QueryText(req, HTTP_QUERY_SET_COOKIE, &index);
      if (index == before) break;
      cookies.push_back(std::move(value));
    }
    DWORD length = 0;
    size = sizeof(length);
    if (!HttpQueryInfoA(req, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr)) length = 0;
    Progress(BINDSTATUS_BEGINDOWNLOADDATA, current, 0, length);
    ULONG total = 0;
    std::vector<char> buffer(kChunk);
    while (!aborted) {
      DWORD got = 0;
      if (!InternetReadFile(req, buffer.data(), kChunk, &got)) {
        result = ResultOf(GetLastError());
        break;
      }
      if (!got) break;
      total += got;
      Event e{Event::Data};
      e.text.assign(buffer.data(), got);
      Post(std::move(e));
      Progress(BINDSTATUS_DOWNLOADINGDATA, current, total, length);
    }
    if (SUCCEEDED(result)) Progress(BINDSTATUS_ENDDOWNLOADDATA, current, total, length);
    break;
  }
  {
    // The end is told first: the connection is shut down (close notify,
    // socket) while the owner goes on, with the next request of a logon.
    Closing closing;
    if (!aborted) {
      Event e{Event::Stop};
      e.result = aborted ? E_ABORT : result;
      e.httpStatus = status;
      e.cookies = std::move(cookies);
      Post(std::move(e));
    }
    release();
    connect.Close();
  }
  std::lock_guard<std::mutex> l(mu);
  finished = true;
  ended.notify_all();
}

// The threads that run the transfers. A thread that has run one waits a
// while for the next: a session's requests come one after the other, and a
// new thread for each costs its start (on a busy machine a new thread waits
// for a processor far longer than a woken one). A transfer finds a waiting
// thread or starts one, so none ever waits behind another transfer. The pool
// lives as long as the process; its threads end on their own when idle.
class Workers {
 public:
  static Workers& Get() {
    static auto* workers = new Workers();
    return *workers;
  }
  // Throws std::system_error when no thread can be started.
  void Run(std::shared_ptr<Transfer> t) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(t));
    if (idle_ >= queue_.size()) {
      work_.notify_one();
      return;
    }
    try {
      std::thread([this] { Serve(); }).detach();
    } catch (...) {
      queue_.pop_back();
      throw;
    }
  }

 private:
  static constexpr auto kIdleLife = std::chrono::seconds(10);

  void Serve() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      ++idle_;
      const bool work = work_.wait_for(l, kIdleLife, [&] { return !queue_.empty(); });
      --idle_;
      if (!work) return;
      std::shared_ptr<Transfer> t = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      t->Run();
      t.reset();  // the transfer (and what it wipes) goes here when its engine is gone
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Transfer>> queue_;  // guarded by mu_
  size_t idle_ = 0;                              // guarded by mu_: threads waiting for a transfer
};

// Lets the worker go: waits for its end a bounded time, or logs and leaves it
// to finish on its own (it holds its own reference to the transfer).
void Finish(const std::shared_ptr<Transfer>& t) {
  if (!t || !t->started) return;
  std::unique_lock<std::mutex> l(t->mu);
  if (t->worker == std::this_thread::get_id()) return;
  if (!t->ended.wait_for(l, kStopWait, [&] { return t->finished; }))
    Q9LOG_WARN("UBindStatusCallback::Abort", "Download thread did not end in time; left to finish on its own");
}

std::string Narrow(LPCWSTR text) { return text ? WideToUtf8(text) : std::string(); }

// One running download, as a URL binding is to the callback that started it:
// it asks the callback for the request (GetBindInfo, then IHttpNegotiate),
// runs the worker, and hands the worker's notifications to the callback on
// the owner's thread, the data through a stream the callback pulls from. It
// holds the callback until the end or an abort.
class Binding : public q9com::ObjectRoot, public IBinding, public IWinInetHttpInfo {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IBinding) return static_cast<IBinding*>(this);
    if (riid == IID_IWinInetHttpInfo) return static_cast<IWinInetHttpInfo*>(this);
    return nullptr;
  }
  void FinalRelease() { Abort(); }

  HRESULT Start(UBindStatusCallback* engine, LPCWSTR url, const std::string& address, HWND window);
  void Dispatch();

  // IBinding
  HRESULT Abort() override {
    std::shared_ptr<Transfer> t = std::move(t_);
    CComPtr<IBindStatusCallback> callback = std::move(callback_);
    engine_ = nullptr;
    if (!t) return S_FALSE;
    t->Abort();
    Finish(t);
    result_ = E_ABORT;
    return S_OK;
  }
  // A download of the HTTP layer cannot be held and let go again.
  HRESULT Suspend() override { return E_NOTIMPL; }
  HRESULT Resume() override { return E_NOTIMPL; }
  HRESULT SetPriority(LONG priority) override {
    priority_ = priority;
    return S_OK;
  }
  HRESULT GetPriority(LONG* priority) override {
    if (!priority) return E_POINTER;
    *priority = priority_;
    return S_OK;
  }
  HRESULT GetBindResult(CLSID* protocol, DWORD* result, LPOLESTR* text, DWORD*) override {
    if (protocol) *protocol = GUID{};
    if (result) *result = static_cast<DWORD>(result_);
    if (text) *text = nullptr;
    return S_OK;
  }

  // IWinInetHttpInfo: the final reply's status and Set-Cookie values, as the
  // HTTP layer answers them (text with its length, without terminator, in *size).
  HRESULT QueryOption(DWORD, void*, DWORD*) override { return E_INVALIDARG; }
  HRESULT QueryInfo(DWORD option, void* buffer, DWORD* size, DWORD* index, DWORD*) override {
    if (!size) return E_POINTER;
    if (option == (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER)) {
      if (!status_) return S_FALSE;
      if (!buffer || *size < sizeof(DWORD)) {
        *size = sizeof(DWORD);
        return E_OUTOFMEMORY;
      }
      std::memcpy(buffer, &status_, sizeof(DWORD));
      *size = sizeof(DWORD);
      return S_OK;
    }
    if (option != HTTP_QUERY_SET_COOKIE) return E_INVALIDARG;
    const DWORD at = index ? *index : 0;
    if (at >= cookies_.size()) return S_FALSE;
    const std::string& value = cookies_[at];
    if (!buffer || *size < value.size() + 1) {
      *size = static_cast<DWORD>(value.size() + 1);
      return E_OUTOFMEMORY;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *size = static_cast<DWORD>(value.size());
    if (index) ++*index;
    return S_OK;
  }

 private:
  HRESULT DeliverData(const std::string& chunk, DWORD flags);

  std::shared_ptr<Transfer> t_;
  CComPtr<IBindStatusCallback> callback_;
  UBindStatusCallback* engine_ = nullptr;  // the callback as the engine: it answers the worker's questions
  CComPtr<IStream> stream_;
  bool dataSent_ = false;
  DWORD status_ = 0;
  std::vector<std::string> cookies_;
  HRESULT result_ = S_OK;
  LONG priority_ = 0;
};

HRESULT Binding::Start(UBindStatusCallback* engine, LPCWSTR url, const std::string& address, HWND window) {
  CComPtr<IBindStatusCallback> callback;
  HRESULT hr = static_cast<IBindStatusCallback*>(engine)->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(&callback));
  if (FAILED(hr)) return hr;
  DWORD flags = 0;
  BINDINFO info{};
  info.cbSize = sizeof info;
  hr = callback->GetBindInfo(&flags, &info);
  if (FAILED(hr)) return hr;
  auto t = std::make_shared<Transfer>();
  t->url = address;
  t->post = info.dwBindVerb == BINDVERB_POST;
  if (t->post && info.stgmedData.tymed == TYMED_HGLOBAL && info.stgmedData.hGlobal && info.cbstgmedData)
    t->body.assign(static_cast<const char*>(info.stgmedData.hGlobal), info.cbstgmedData);
  if (info.stgmedData.pUnkForRelease) info.stgmedData.pUnkForRelease->Release();
  CComPtr<IHttpNegotiate> negotiate;
  if (SUCCEEDED(callback->QueryInterface(IID_IHttpNegotiate, reinterpret_cast<void**>(&negotiate))) && negotiate) {
    LPWSTR additional = nullptr;
    if (SUCCEEDED(negotiate->BeginningTransaction(url, nullptr, 0, &additional)) && additional) {
      t->headers = Narrow(additional);
      CoTaskMemFree(additional);
    }
  }
  char agent[512];
  DWORD agentLength = 0;
  if (SUCCEEDED(UrlMkGetSessionOption(URLMON_OPTION_USERAGENT, agent, sizeof agent, &agentLength, 0))) t->agent = agent;
  // Each download has a connection of its own: on a kept one the transport
  // would send a request again by itself when the server drops it, and the
  // session's own rules for a failed request (a coded close sent again without
  // its code) must see that failure.
  t->requestFlags = INTERNET_FLAG_NO_UI | ((flags & BINDF_GETNEWESTVERSION) ? INTERNET_FLAG_RELOAD : 0) |
                    ((flags & BINDF_NOWRITECACHE) ? INTERNET_FLAG_NO_CACHE_WRITE : 0) |
                    ((flags & BINDF_PRAGMA_NO_CACHE) ? INTERNET_FLAG_PRAGMA_NOCACHE : 0);
  t->window = window;
  callback_ = callback;
  engine_ = engine;
  hr = callback->OnStartBinding(0, this);
  if (FAILED(hr)) {
    callback_.Release();
    engine_ = nullptr;
    return hr;
  }
  try {
    Workers::Get().Run(t);
    t->started = true;
  } catch (const std::system_error&) {
    callback_.Release();
    engine_ = nullptr;
    return E_OUTOFMEMORY;
  }
  t_ = std::move(t);
  return S_OK;
}

// A chunk goes into the binding's stream, from which the callback pulls it.
HRESULT Binding::DeliverData(const std::string& chunk, DWORD flags) {
  if (!stream_ && FAILED(q9com::CreateMemoryStream(nullptr, 0, &stream_))) return E_OUTOFMEMORY;
  // The callback has read what came before: the stream holds only the new chunk.
  LARGE_INTEGER start{};
  ULARGE_INTEGER none{};
  stream_->SetSize(none);
  stream_->Seek(start, STREAM_SEEK_SET, nullptr);
  ULONG written = 0;
  if (!chunk.empty() && FAILED(stream_->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written)))
    return E_OUTOFMEMORY;
  stream_->Seek(start, STREAM_SEEK_SET, nullptr);
  FORMATETC format{0, nullptr, 1, -1, TYMED_ISTREAM};
  STGMEDIUM medium{};
  medium.tymed = TYMED_ISTREAM;
  medium.pstm = stream_.get();
  if (!dataSent_) flags |= BSCF_FIRSTDATANOTIFICATION;
  dataSent_ = true;
  CComPtr<IBindStatusCallback> callback = callback_;
  return callback->OnDataAvailable(flags, static_cast<DWORD>(chunk.size()), &format, &medium);
}

void Binding::Dispatch() {
  // The callback may abort and let go of this binding from inside a notification.
  CComPtr<IBinding> self(this);
  std::shared_ptr<Transfer> t = t_;
  while (t && t == t_ && callback_) {
    Event e;
    {
      std::lock_guard<std::mutex> l(t->mu);
      if (t->events.empty()) return;
      e = std::move(t->events.front());
      t->events.pop_front();
    }
    CComPtr<IBindStatusCallback> callback = callback_;
    if (e.kind == Event::Progress) {
      std::u16string wide = Utf8ToWide(e.text.c_str());
      callback->OnProgress(e.progress, e.progressMax, e.statusCode, wide.c_str());
      continue;
    }
    if (e.kind == Event::Ask) {
      if (engine_) engine_->Answer(*t, e);
      continue;
    }
    if (e.kind == Event::Data) {
      const HRESULT hr = DeliverData(e.text, BSCF_INTERMEDIATEDATANOTIFICATION);
      if (SUCCEEDED(hr) || t != t_ || !callback_) continue;
      // A callback that cannot take the data ends the download with its answer.
      t->Abort();
      Finish(t);
      e = Event{Event::Stop};
      e.result = hr;
    }
    // At its own end the worker has nothing left to tell: it shuts the
    // connection down while the callback hears of the end.
    t_.reset();
    status_ = e.httpStatus;
    cookies_ = std::move(e.cookies);
    result_ = e.result;
    if (dataSent_ && SUCCEEDED(e.result)) DeliverData({}, BSCF_LASTDATANOTIFICATION);
    if (callback_) callback->OnStopBinding(e.result, nullptr);
    callback_.Release();
    engine_ = nullptr;
    return;
  }
}

LRESULT WindowProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  if (message == WM_DOWNLOAD_NOTIFY) {
    if (auto* engine = static_cast<UBindStatusCallback*>(GetWindowUserData(hwnd))) engine->DispatchPending();
  }
  return 0;
}

}  // namespace q9dl

using namespace q9dl;

UBindStatusCallback::UBindStatusCallback() = default;

UBindStatusCallback::~UBindStatusCallback() {
  EndTransfer(true);
  if (m_hWnd) DestroyWindow(m_hWnd);
  m_postData.assign(m_postData.size(), '\0');
}

void* UBindStatusCallback::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IBindStatusCallback) return static_cast<IBindStatusCallback*>(this);
  if (riid == IID_IHttpNegotiate) return static_cast<IHttpNegotiate*>(this);
  // Everything else is the site's to answer (the parser, and through it the owner's security manager).
  void* object = nullptr;
  if (m_pSite && SUCCEEDED(m_pSite->QueryInterface(riid, &object)) && object) {
    static_cast<IUnknown*>(object)->Release();  // the site keeps it alive; the caller's reference is added again
    return object;
  }
  return nullptr;
}

HRESULT UBindStatusCallback::QueryFromSite(REFIID riid, void** object) {
  *object = nullptr;
  return m_pSite ? m_pSite->QueryInterface(riid, object) : E_NOINTERFACE;
}

HRESULT UBindStatusCallback::Download(UBindStatusCallbackNotify* notify, IUnknown* site, LPCWSTR url, BOOL relative,
                                      DWORD bindFlags, DWORD verb, const void* postData, DWORD postSize,
                                      LPCWSTR extraHeaders) {
  m_dwVerb = verb;
  m_dwExtraBindFlags = bindFlags;
  m_postData.assign(m_postData.size(), '\0');
  m_postData.clear();
  if (postData && postSize) {
    try {
      m_postData.assign(static_cast<const char*>(postData), postSize);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  m_bstrExtraHeaders.Empty();
  if (extraHeaders) m_bstrExtraHeaders = CComBSTR(extraHeaders);
  m_pNotify = notify;
  m_pSite = site;
  return Bind(url, relative);
}

HRESULT UBindStatusCallback::Bind(LPCWSTR url, BOOL relative) {
  m_bAborted = 0;
  m_dwBytesReceived = 0;
  m_bRedirected = 0;
  m_dwHttpStatus = 0;
  if (!url) return E_INVALIDARG;
  // A relative address means what the site's bind host says it means.
  std::string address = Narrow(url);
  if (relative) {
    CComPtr<IServiceProvider> services;
    CComPtr<IBindHost> host;
    if (FAILED(QueryFromSite(IID_IServiceProvider, reinterpret_cast<void**>(&services))) || !services ||
        FAILED(services->QueryService(SID_IBindHost, IID_IBindHost, reinterpret_cast<void**>(&host))) || !host)
      return E_NOINTERFACE;
    CComPtr<IMoniker> moniker;
    HRESULT hr = host->CreateMoniker(const_cast<LPOLESTR>(url), nullptr, &moniker, 0);
    if (FAILED(hr)) return hr;
    if (!moniker) return E_UNEXPECTED;
    LPOLESTR name = nullptr;
    hr = moniker->GetDisplayName(nullptr, nullptr, &name);
    if (FAILED(hr)) return hr;
    address = Narrow(name);
    CoTaskMemFree(name);
  }
  EndTransfer(true);
  if (!m_hWnd) m_hWnd = CreateMessageWindow(WindowProc, this);
  if (!m_hWnd) return E_FAIL;
  q9com::Object<Binding>* binding = nullptr;
  HRESULT hr = q9com::Object<Binding>::CreateInstance(&binding);
  if (FAILED(hr)) return hr;
  CComPtr<IBinding> keep(binding);
  hr = binding->Start(this, url, address, m_hWnd);
  if (FAILED(hr)) {
    m_pBinding.Release();
    return hr;
  }
  m_running = binding;
  Q9LOG_DETAIL("UBindStatusCallback::Bind", "Download started", LoggableURL(address.c_str()));
  return S_OK;
}

int UBindStatusCallback::SetResponseCookies(const char* text) {
  m_strResponseCookies = text ? text : "";
  return m_strResponseCookies.GetLength() + 1;
}

void UBindStatusCallback::Abort() {
  m_bAborted = 1;
  EndTransfer(true);
}

void UBindStatusCallback::EndTransfer(bool aborting) {
  CComPtr<IBinding> binding = std::move(m_pBinding);
  m_running = nullptr;
  m_pStream.Release();
  if (binding && aborting) binding->Abort();
}

HRESULT UBindStatusCallback::OnStartBinding(DWORD, IBinding* binding) {
  m_pBinding = binding;
  return S_OK;
}

HRESULT UBindStatusCallback::GetPriority(LONG* priority) {
  if (priority) *priority = 0;  // THREAD_PRIORITY_NORMAL
  return S_OK;
}

HRESULT UBindStatusCallback::OnLowResource(DWORD) { return S_OK; }

HRESULT UBindStatusCallback::GetBindInfo(DWORD* bindFlags, BINDINFO* bindInfo) {
  if (!bindInfo || !bindInfo->cbSize || !bindFlags) return E_INVALIDARG;
  // The redirected request carries neither the body nor the extra headers.
  if (m_bRedirected && m_dwVerb == BINDVERB_POST) {
    m_dwVerb = BINDVERB_GET;
    m_bstrExtraHeaders.Empty();
  }
  DWORD flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA;
  CComPtr<UBindSecurityMgrOptions> options;
  if (SUCCEEDED(QueryFromSite(IID_UBindSecurityMgrOptions, reinterpret_cast<void**>(&options))) && options) {
    LONG silent = 0;
    if (SUCCEEDED(options->GetSilent(&silent)) && silent) flags |= BINDF_SILENTOPERATION;
  }
  *bindFlags = m_dwBindFlagsInEffect = flags | m_dwExtraBindFlags;
  const ULONG size = std::min<ULONG>(bindInfo->cbSize, sizeof(BINDINFO));
  std::memset(reinterpret_cast<char*>(bindInfo) + sizeof(ULONG), 0, size - sizeof(ULONG));
  bindInfo->dwBindVerb = m_dwVerb;
  if (m_dwVerb == BINDVERB_POST && !m_postData.empty()) {
    // The engine keeps the memory; the receiver releases the engine.
    bindInfo->stgmedData.tymed = TYMED_HGLOBAL;
    bindInfo->stgmedData.hGlobal = m_postData.data();
    bindInfo->stgmedData.pUnkForRelease = static_cast<IBindStatusCallback*>(this);
    bindInfo->stgmedData.pUnkForRelease->AddRef();
    bindInfo->cbstgmedData = static_cast<DWORD>(m_postData.size());
  }
  return S_OK;
}

HRESULT UBindStatusCallback::OnObjectAvailable(REFIID riid, IUnknown* object) {
  if (m_pNotify && !m_bAborted) m_pNotify->OnObjectAvailable(this, riid, object);
  return m_bAborted ? E_ABORT : S_OK;
}

HRESULT UBindStatusCallback::BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved, LPWSTR* additional) {
  if (!additional) return E_POINTER;
  *additional = nullptr;
  std::u16string text;
  if (m_bstrExtraHeaders.Length()) text.assign(m_bstrExtraHeaders, m_bstrExtraHeaders.Length());
  CComPtr<IHttpNegotiate> negotiate;
  if (SUCCEEDED(QueryFromSite(IID_IHttpNegotiate, reinterpret_cast<void**>(&negotiate))) && negotiate &&
      negotiate.get() != static_cast<IHttpNegotiate*>(this)) {
    LPWSTR more = nullptr;
    if (SUCCEEDED(negotiate->BeginningTransaction(url, headers, reserved, &more)) && more) {
      text += more;
      CoTaskMemFree(more);
    }
  }
  if (text.empty()) return S_OK;
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  *additional = out;
  return S_OK;
}

HRESULT UBindStatusCallback::OnResponse(DWORD, LPCWSTR, LPCWSTR, LPWSTR* additional) {
  if (additional) *additional = nullptr;
  return S_OK;
}

void UBindStatusCallback::DispatchPending() {
  // The parser may stop and let go of this engine from inside a notification.
  CComPtr<IUnknown> self(static_cast<IBindStatusCallback*>(this));
  CComPtr<IBinding> running(m_running);
  if (m_running && !m_bAborted) m_running->Dispatch();
}

HRESULT UBindStatusCallback::QueryFromSiteService(REFIID riid, void** object) {
  // As the system asks a download: the engine's own identity (which passes
  // the request to the site), then the site's services.
  if (SUCCEEDED(QueryFromSite(riid, object)) && *object) return S_OK;
  CComPtr<IServiceProvider> services;
  if (FAILED(QueryFromSite(IID_IServiceProvider, reinterpret_cast<void**>(&services))) || !services)
    return E_NOINTERFACE;
  return services->QueryService(riid, riid, object);
}

namespace {

// A wide text of task memory, wiped and freed.
void FreeTaskText(LPWSTR text) {
  if (!text) return;
  for (LPWSTR p = text; *p; ++p) *p = 0;
  CoTaskMemFree(text);
}

// The security flag that forgives a certificate problem (0: none does).
DWORD ForgivingFlag(DWORD problem) {
  switch (problem) {
    case ERROR_INTERNET_INVALID_CA: return SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID: return SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    case ERROR_INTERNET_SEC_CERT_CN_INVALID: return SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    default: return 0;
  }
}

}  // namespace

void UBindStatusCallback::Answer(Transfer& t, const Event& question) {
  HINTERNET request;
  {
    std::lock_guard<std::mutex> l(t.mu);
    request = t.request;
  }
  bool retry = false;
  std::string user, password;
  constexpr DWORD kPromptFlags =
      FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
  auto prompt = [&](HWND window, DWORD error) {
    if (!request || !window || window == INVALID_HANDLE_VALUE) return false;
    const DWORD r = InternetErrorDlg(window, request, error, kPromptFlags, nullptr);
    return r == ERROR_INTERNET_FORCE_RETRY || r == ERROR_SUCCESS;
  };
  if (question.httpStatus == 401 || question.httpStatus == 407) {
    CComPtr<IAuthenticate> authenticate;
    HWND window = nullptr;
    LPWSTR name = nullptr, secret = nullptr;
    if (SUCCEEDED(QueryFromSiteService(IID_IAuthenticate, reinterpret_cast<void**>(&authenticate))) &&
        authenticate && SUCCEEDED(authenticate->Authenticate(&window, &name, &secret))) {
      // The site's credentials are the proxy's: they answer a proxy and are
      // never handed to a server that asks for its own.
      if (question.httpStatus == 407 && name && *name) {
        retry = true;
        user = Narrow(name);
        password = Narrow(secret);
      }
      FreeTaskText(name);
      FreeTaskText(secret);
      // No name to give: the user is asked in a dialog that window owns.
      if (!retry) retry = prompt(window, ERROR_INTERNET_INCORRECT_PASSWORD);
    }
    if (!retry)
      Q9LOG_WARNF("UBindStatusCallback::Authenticate", "No credentials for the HTTP %1 answer of %2",
                  question.httpStatus, LoggableURL(t.url.c_str()));
  } else {
    const DWORD problem = question.statusCode;
    CComPtr<IHttpSecurity> security;
    HRESULT hr = S_FALSE;  // without a site the problem is handled in the usual, interactive way
    if (SUCCEEDED(QueryFromSiteService(IID_IHttpSecurity, reinterpret_cast<void**>(&security))) && security)
      hr = security->OnSecurityProblem(problem);
    if (hr == RPC_E_RETRY && problem == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
      // The download goes on without a client certificate.
      retry = request && InternetSetOptionA(request, INTERNET_OPTION_CLIENT_CERT_CONTEXT, nullptr, 0);
    } else if (hr == S_OK) {
      // The site accepts the problem: forgiven where a flag can say so.
      DWORD flags = 0, size = sizeof flags;
      if (const DWORD forgive = ForgivingFlag(problem);
          forgive && request && InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size)) {
        flags |= forgive;
        retry = InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      }
    } else if (hr == S_FALSE) {
      HWND window = nullptr;
      CComPtr<IWindowForBindingUI> windows;
      if (security)
        security->GetWindow(IID_IHttpSecurity, &window);
      else if (SUCCEEDED(QueryFromSiteService(IID_IWindowForBindingUI, reinterpret_cast<void**>(&windows))) && windows)
        windows->GetWindow(IID_IHttpSecurity, &window);
      retry = prompt(window, problem);
    }
    if (!retry)
      Q9LOG_WARNF("UBindStatusCallback::OnSecurityProblem", "Security problem %1 not accepted for %2", problem,
                  LoggableURL(t.url.c_str()));
  }
  t.Reply(retry, std::move(user), std::move(password));
  std::fill(password.begin(), password.end(), '\0');
}

HRESULT UBindStatusCallback::OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR statusText) {
  if (statusCode == BINDSTATUS_REDIRECTING) {
    m_bRedirected = 1;
    // The redirected request carries neither the body nor the extra headers.
    if (m_dwVerb == BINDVERB_POST) {
      m_dwVerb = BINDVERB_GET;
      m_bstrExtraHeaders.Empty();
    }
  }
  if (m_pNotify) m_pNotify->OnProgress(this, progress, progressMax, statusCode, statusText);
  return S_OK;
}

HRESULT UBindStatusCallback::OnDataAvailable(DWORD flags, DWORD size, FORMATETC*, STGMEDIUM* medium) {
  if (m_bAborted) return E_ABORT;
  if ((flags & BSCF_FIRSTDATANOTIFICATION) && !m_pStream && medium && medium->tymed == TYMED_ISTREAM)
    m_pStream = medium->pstm;
  HRESULT hr = S_OK;
  if (m_pStream && size) {
    std::vector<char> buffer;
    try {
      buffer.resize(size + 1);
    } catch (const std::bad_alloc&) {
      Q9LOG_WARN("UBindStatusCallback::OnDataAvailable", "Out of memory");
      return E_OUTOFMEMORY;
    }
    CComPtr<IStream> stream = m_pStream;
    for (;;) {
      ULONG got = 0;
      hr = stream->Read(buffer.data(), size, &got);
      if (got && m_pNotify) m_pNotify->OnData(this, buffer.data(), got);
      if (m_bAborted) return E_ABORT;
      if (SUCCEEDED(hr) || hr == E_PENDING) m_dwBytesReceived += got;
      if (hr == E_PENDING || hr == S_FALSE || FAILED(hr) || !got) break;
    }
  }
  if (flags & BSCF_LASTDATANOTIFICATION) m_pStream.Release();
  return m_bAborted ? E_ABORT : hr;
}

HRESULT UBindStatusCallback::OnStopBinding(HRESULT result, LPCWSTR) {
  m_dwHttpStatus = 0;
  m_strResponseCookies = "";
  CComPtr<IWinInetHttpInfo> info;
  if (m_pBinding && SUCCEEDED(m_pBinding->QueryInterface(IID_IWinInetHttpInfo, reinterpret_cast<void**>(&info))) && info) {
    DWORD status = 0, size = sizeof status;
    if (info->QueryInfo(HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr, nullptr) == S_OK) {
      m_dwHttpStatus = status;
      if (status != 200) Q9LOG_DETAILF("UBindStatusCallback::OnStopBinding", "Http status code:%1", status);
    }
    // Every Set-Cookie value of the final reply, each followed by ";": measured first, then read into one buffer.
    DWORD total = 0;
    for (DWORD index = 0;;) {
      DWORD need = 0;
      const DWORD before = index;
      if (info->QueryInfo(HTTP_QUERY_SET_COOKIE, nullptr, &need, &index, nullptr) != E_OUTOFMEMORY || index != before) break;
      total += need;
      ++index;
    }
    std::string text;
    text.reserve(total);
    std::vector<char> value(total + 1);
    for (DWORD index = 0; total;) {
      DWORD size = static_cast<DWORD>(value.size());
      if (info->QueryInfo(HTTP_QUERY_SET_COOKIE, value.data(), &size, &index, nullptr) != S_OK) break;
      text.append(value.data(), size);
      text += ';';
    }
    m_strResponseCookies = text.c_str();
  }
  CComPtr<UBindStatusCallbackNotify> notify = m_pNotify;
  if (notify && !m_bAborted) notify->OnData(this, nullptr, static_cast<DWORD>(result));
  m_pBinding.Release();
  m_running = nullptr;
  m_pStream.Release();
  return S_OK;
}

HRESULT CreateBindStatusCallback(UBindStatusCallback** engine) {
  if (!engine) return E_POINTER;
  q9com::Object<UBindStatusCallback>* p = nullptr;
  HRESULT hr = q9com::Object<UBindStatusCallback>::CreateInstance(&p);
  *engine = p;
  return hr;
}
