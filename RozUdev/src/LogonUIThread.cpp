// The watcher of a web logon in the logon-UI process: the input, the child
// started through the launcher with its descriptors, the wait for the child
// (a pidfd), its auth-complete event and the cancel event (eventfds), the
// output read back, and the notifications to the session window.
#include "LogonUIThread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "SharedLogonData.h"
#include "com/runtime.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_object.h"
#include "m_paths.h"
#include "process/process.h"
#include "win/codepage.h"

namespace {

std::mutex g_libraryLock;
std::string g_libraryPath;

// An eventfd closed with its owner.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void Set() {
    std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // Takes the signal (the auto-reset of the auth-complete event).
  bool Take() {
    std::uint64_t value = 0;
    return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }

 private:
  int fd_;
};

std::u16string Wide(const CString& text) { return Utf8ToWide(text.GetString()); }

void Wipe(std::u16string& text) {
  if (!text.empty()) WipeBuffer(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

// The page messages of the logon-UI process, which its owner hears.
constexpr UINT kOwnerNotifyUser = WM_USER + 48;
constexpr UINT kOwnerPageLoaded = WM_USER + 49;

// The window the process reaches the owner by: it hands the page messages on
// and takes nothing else. The owner's own published id stays its only one,
// so a message sent to every window of the user (the control program's
// start and information requests) reaches the owner once, and no window
// that is not the owner answers for it.
LRESULT OwnerRelayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kOwnerNotifyUser || message == kOwnerPageLoaded)
    PostMessage(static_cast<HWND>(GetWindowUserData(hwnd)), message, wParam, lParam);
  return 0;
}

}  // namespace

LogonUIThread::Input::~Input() {
  SecureSysFreeString(password.m_str);
  WipeString(proxyPassword);
  WipeString(oauthToken);
}

// One run: what the worker and the session share. The worker holds it too, so
// a worker that outlives Stop's wait never reaches freed memory.
struct LogonUIThread::Run {
  Input input;
  HWND window = nullptr;
  UINT number = 0;
  EventFd cancel, authComplete;

  std::mutex lock;  // guards the outputs and 'finished'
  std::condition_variable ended;
  bool finished = false;
  std::atomic<pid_t> threadId{0};  // the worker's, as the system numbers it, for the log
  CString sessionId;
  HRESULT errorCode = 0;
  CString errorText;
  CComBSTR outputUrl;
  bool credentials = false;
  CComBSTR userName, password, logonDomain;
  BOOL savePassword = FALSE;
  UrlCookieHelper::CookieMap cookies;

  ~Run() { SecureSysFreeString(password.m_str); }

  void Post(bool last) { PostMessage(window, kMessage, number, last ? 1 : 0); }
  void PerformWebLogon();
  bool LaunchAndWait(SharedLogonData& data);
  void TakeError(SharedLogonData& data);
};

std::string LogonUIThread::LibraryPath() {
  {
    std::lock_guard<std::mutex> hold(g_libraryLock);
    if (!g_libraryPath.empty()) return g_libraryPath;
  }
  return q9com::ModulePath(reinterpret_cast<const void*>(&LogonUIThread::LibraryPath));
}

std::string LogonUIThread::LauncherPath() {
  std::string library = LibraryPath();
  std::size_t slash = library.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) + "/rundll32";
}

void LogonUIThread::SetLibraryPath(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_libraryLock);
  g_libraryPath = path;
}

LogonUIThread::~LogonUIThread() { Reset(); }

bool LogonUIThread::Start(HWND window, Input input) {
  Reset();
  auto run = std::make_shared<Run>();
  if (run->cancel.fd() < 0 || run->authComplete.fd() < 0) {
    Q9LOG_ERROR("LogonUIThread::Start", "Cannot create the run's events");
    return false;
  }
  run->window = window;
  run->number = ++m_counter ? m_counter : ++m_counter;
  // A copy: the argument's secrets are wiped as it goes.
  run->input = input;
  // The section carries the published id of the owner window, which the
  // logon-UI process can post to.
  if (run->input.ownerWindow && IsWindow(run->input.ownerWindow)) {
    m_ownerRelay = CreateMessageWindow(&OwnerRelayProc, run->input.ownerWindow);
    m_owner = std::make_unique<q9msg::PublishedWindow>();
    DWORD id = m_ownerRelay ? m_owner->Publish(m_ownerRelay, "Halbrook Logon UI owner") : 0;
    if (!id) Q9LOG_WARNF("LogonUIThread::Start", "Cannot publish the owner window (%1)", SGetErrorText(GetLastError()));
    run->input.ownerWindow = reinterpret_cast<HWND>(static_cast<std::intptr_t>(id));
  } else {
    run->input.ownerWindow = nullptr;
  }
  try {
    m_worker = std::thread([run] {
      run->threadId = ::gettid();
      try {
        run->PerformWebLogon();
      } catch (const UException&) {
        Q9LOG_CAUGHT("LogonUIThread::RunObjectProc", "EXCEPTION");
      } catch (...) {
        Q9LOG_CAUGHT("LogonUIThread::RunObjectProc", "EXCEPTION");
      }
      {
        std::lock_guard<std::mutex> hold(run->lock);
        run->finished = true;
      }
      run->ended.notify_all();
      run->Post(true);
    });
  } catch (const std::exception&) {
    Q9LOG_ERROR("LogonUIThread::Start", "Cannot start the worker thread");
    return false;
  }
  m_run = std::move(run);
  m_number = m_run->number;
  return true;
}

void LogonUIThread::Stop() {
  if (!m_run) return;
  m_run->cancel.Set();
  if (!m_worker.joinable()) return;
  bool done;
  {
    std::unique_lock<std::mutex> hold(m_run->lock);
    done = m_run->ended.wait_for(hold, std::chrono::milliseconds(kStopWaitMs), [&] { return m_run->finished; });
  }
  if (done) {
    m_worker.join();
    return;
  }
  // A thread is never killed: it ends on its own with its own reference to the run.
  const long id = m_run->threadId.load();
  Q9LOG_WARNF("LogonUIThread::Stop", "Thread is not finished yet - terminate(Thread ID: %1)", id);
  m_worker.detach();
  Q9LOG_WARNF("LogonUIThread::Stop", "Working thread was detached(Thread ID: %1)", id);
}

void LogonUIThread::Reset() {
  Stop();
  // The run is over before its relay goes: taking the relay down answers
  // this thread's messages meanwhile, and the run's own last message met
  // there is stale (it told a cancel, not the outcome told already).
  std::unique_ptr<q9msg::PublishedWindow> owner = std::move(m_owner);
  HWND relay = std::exchange(m_ownerRelay, nullptr);
  m_run.reset();
  m_number = 0;
  owner.reset();
  if (relay) DestroyWindow(relay);
}

void LogonUIThread::GetSessionResult(CString* sessionId, HRESULT* code, CString* text) {
  if (!m_run) {
    if (sessionId) sessionId->Empty();
    return;
  }
  std::lock_guard<std::mutex> hold(m_run->lock);
  if (sessionId) *sessionId = m_run->sessionId;
  if (m_run->sessionId.IsEmpty()) {
    if (code) *code = m_run->errorCode;
    if (text) *text = m_run->errorText;
  }
}

bool LogonUIThread::GetOutputUrl(CComBSTR* url) {
  if (!m_run || !url) return false;
  std::lock_guard<std::mutex> hold(m_run->lock);
  if (!m_run->outputUrl.Length()) return false;
  *url = m_run->outputUrl;
  return true;
}

bool LogonUIThread::GetCredentials(CComBSTR* user, CComBSTR* password, CComBSTR* domain, BOOL* save) {
  if (!m_run) return false;
  std::lock_guard<std::mutex> hold(m_run->lock);
  if (!m_run->credentials) return false;
  if (user) *user = m_run->userName;
  if (password) {
    SecureSysFreeString(password->m_str);
    password->Attach(m_run->password ? SysAllocStringLen(m_run->password, m_run->password.Length()) : nullptr);
  }
  if (domain) *domain = m_run->logonDomain;
  if (save) *save = m_run->savePassword == 1;
  return true;
}

void LogonUIThread::GetCookieMap(UrlCookieHelper::CookieMap* map) {
  if (!map) return;
  map->clear();
  if (!m_run) return;
  std::lock_guard<std::mutex> hold(m_run->lock);
  *map = m_run->cookies;
}

// ---- the worker --------------------------------------------------------------------------

void LogonUIThread::Run::TakeError(SharedLogonData& data) {
  HRESULT code = 0;
  std::u16string text;
  DWORD error = data.GetOutputErrorData(&code, &text);
  if (error) {
    if (error != ERROR_NO_DATA)
      Q9LOG_ERRORF("LogonUIThread::PerformWebLogon", "SharedLogonData::GetOutputErrorData failed (error %1)",
                   static_cast<unsigned long>(error));
    return;
  }
  std::lock_guard<std::mutex> hold(lock);
  errorCode = code;
  errorText = WideToUtf8(text.c_str()).c_str();
}

void LogonUIThread::Run::PerformWebLogon() {
  SharedLogonData data;
  data.CreateSection();
  std::u16string token = Wide(input.oauthToken), client = Wide(input.clientType);
  SharedLogonData::Input in;
  in.serverUrl = input.serverUrl;
  in.ssl = input.ssl;
  in.logonDomain = input.logonDomain;
  in.userName = input.userName;
  in.password = input.password;
  in.savePassword = input.savePassword;
  in.logonFlags = input.logonFlags;
  in.oauthToken = token.c_str();
  in.clientType = client.c_str();
  in.silent = input.silent;
  in.ownerWindow = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(input.ownerWindow));
  in.browserWindow = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(input.browserWindow));
  data.SetInputData(in);
  Wipe(token);
  // The clear password is in the section now; this copy has done its work.
  SecureSysFreeString(input.password.m_str);
  std::u16string proxyUser = Wide(input.proxyUser), proxyDomain = Wide(input.proxyDomain),
                 proxyPassword = Wide(input.proxyPassword);
  data.SetProxyInputData(input.proxyHost, input.proxyPort, input.proxyType, proxyUser.c_str(), proxyDomain.c_str(),
                         proxyPassword.c_str());
  Wipe(proxyPassword);
  data.SetClientCertInputData(input.clientCertHash);

  LaunchAndWait(data);

  SharedLogonData::Result result;
  DWORD error = data.GetOutputData(&result);
  if (error && error != ERROR_NO_DATA)
    Q9LOG_ERRORF("LogonUIThread::PerformWebLogon", "SharedLogonData::GetOutputData failed (error %1)",
                 static_cast<unsigned long>(error));
  if (!error && !result.sessionId.empty()) {
    std::lock_guard<std::mutex> hold(lock);
    sessionId = WideToUtf8(result.sessionId.c_str()).c_str();
    Q9LOG_DETAILF("LogonUIThread::PerformWebLogon", "SID %1", LastEightChars(sessionId));
    if (!result.url.empty()) outputUrl.Attach(SysAllocStringLen(result.url.data(), static_cast<UINT>(result.url.size())));
    credentials = result.credentials;
    savePassword = result.savePassword;
    if (credentials) {
      userName.Attach(SysAllocStringLen(result.userName.data(), static_cast<UINT>(result.userName.size())));
      password.Attach(SysAllocStringLen(result.password.data(), static_cast<UINT>(result.password.size())));
      logonDomain.Attach(SysAllocStringLen(result.logonDomain.data(), static_cast<UINT>(result.logonDomain.size())));
    }
    cookies = std::move(result.cookies);
  } else if (!error) {
    TakeError(data);
  }
  data.Close();
}

bool LogonUIThread::Run::LaunchAndWait(SharedLogonData& data) {
  const std::string program = LogonUIThread::LauncherPath();
  const std::string library = LogonUIThread::LibraryPath();
  const std::string command = library + ",DllWebLogonEntryPoint";
  Q9LOG_DETAILF("LogonUIThread::LaunchAndWait", "Running new process %1 %2", program.c_str(), command.c_str());

  // The launcher waits on its descriptor 3 until the child's inputs are in place.
  int resume[2] = {-1, -1};
  if (::pipe2(resume, O_CLOEXEC) != 0) {
    Q9LOG_ERRORF("LogonUIThread::LaunchAndWait", "Failed to launch new process %1: %2", command.c_str(),
                 SGetErrorText(Win32FromErrno(errno)));
    return false;
  }
  q9proc::StartOptions options;
  options.closeOtherDescriptors = true;
  options.passDescriptors = {resume[0], data.descriptor(), cancel.fd(), authComplete.fd()};
  q9proc::Process child;
  int started = child.Start({program, command}, options);
  ::close(resume[0]);
  if (started != 0) {
    ::close(resume[1]);
    Q9LOG_ERRORF("LogonUIThread::LaunchAndWait", "Failed to launch new process %1: %2", command.c_str(),
                 SGetErrorText(Win32FromErrno(started)));
    return false;
  }
  const pid_t pid = child.Pid();
  LogonUIChild target{pid, {{data.descriptor(), 4}, {cancel.fd(), 5}, {authComplete.fd(), 6}}};

  SharedHandleData handles(static_cast<DWORD>(pid));
  if (DWORD e = handles.CreateSection())
    Q9LOG_ERRORF("LogonUIThread::LaunchAndWait", "SharedHandleData.CreateSection failed (error: %1)", static_cast<unsigned long>(e));
  if (DWORD e = handles.SetInputData(&target, data.descriptor()))
    Q9LOG_ERRORF("LogonUIThread::LaunchAndWait", "handleData.SetInputData failed (error: %1)", static_cast<unsigned long>(e));
  if (data.SetInputAuthCompleteEvent(&target, authComplete.fd()))
    Q9LOG_ERROR("LogonUIThread::LaunchAndWait", "Failed to pass auth complete event handle.");
  if (data.SetInputCancelEvent(&target, cancel.fd())) {
    // A child that could not be stopped never runs: it ends here, and the run fails.
    Q9LOG_ERROR("LogonUIThread::LaunchAndWait", "Failed to pass cancel event handle.");
    ::close(resume[1]);
    child.Signal(SIGKILL);
    child.Wait(std::chrono::milliseconds(kCancelGraceMs));
    std::lock_guard<std::mutex> hold(lock);
    errorCode = E_FAIL;
    return false;
  }
  const char go = 1;
  ssize_t resumed = ::write(resume[1], &go, 1);
  if (resumed != 1)
    Q9LOG_ERRORF("LogonUIThread::LaunchAndWait", "ResumeThread failed (suspend count: %1, error: %2)",
                 static_cast<long>(resumed), SGetErrorText(Win32FromErrno(errno)));
  ::close(resume[1]);
  Q9LOG_DETAILF("LogonUIThread::LaunchAndWait", "Waiting for a new proces to complete: %1 %2 %3", program.c_str(),
                command.c_str(), static_cast<long>(pid));

  for (;;) {
    pollfd fds[3] = {{child.PidDescriptor(), POLLIN, 0}, {authComplete.fd(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 3, child.PidDescriptor() >= 0 ? -1 : 20);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      Q9LOG_ERRORF("LogonUIThread::LaunchAndWait", "WaitForMultipleObjects failed dwRet: %1 , Last error: %2.",
                   static_cast<long>(ready), SGetErrorText(Win32FromErrno(errno)));
      child.Signal(SIGKILL);
      child.Wait(std::chrono::milliseconds(kCancelGraceMs));
      break;
    }
    if ((fds[0].revents & POLLIN) || (child.PidDescriptor() < 0 && child.Wait(std::chrono::milliseconds(0)) ==
                                                                          q9proc::WaitResult::Exited)) {
      child.Wait(std::chrono::milliseconds(kCancelGraceMs));
      Q9LOG_DETAILF("LogonUIThread::LaunchAndWait", "Process (PID:%1) is done.", static_cast<long>(pid));
      break;
    }
    if ((fds[1].revents & POLLIN) && authComplete.Take()) {
      Q9LOG_DETAIL("LogonUIThread::LaunchAndWait", "Auth completed (or failed)");
      if (data.ValidateOutputMappedSectionView() == 0) TakeError(data);
      if (IsWindow(window)) Post(false);
      continue;
    }
    if (fds[2].revents & POLLIN) {
      Q9LOG_DETAIL("LogonUIThread::LaunchAndWait", "Canceled.");
      // WaitAndTerminate: the child has its grace time to end on its own.
      if (child.Wait(std::chrono::milliseconds(kCancelGraceMs)) == q9proc::WaitResult::Exited) {
        Q9LOG_DETAILF("WaitAndTerminate", "Process (PID:%1) is done.", static_cast<long>(pid));
      } else {
        Q9LOG_ERRORF("WaitAndTerminate", "Giving up wating for PID:%1 after timeout %2 msec", static_cast<long>(pid),
                     static_cast<long>(kCancelGraceMs));
        Q9LOG_WARNF("WaitAndTerminate", "Terminating process PID: %1", static_cast<long>(pid));
        if (!child.Signal(SIGKILL))
          Q9LOG_ERRORF("WaitAndTerminate", "Failed to terminate process PID: %1, Error: %2", static_cast<long>(pid),
                       SGetErrorText(Win32FromErrno(errno)));
        child.Wait(std::chrono::milliseconds(kCancelGraceMs));
      }
      break;
    }
  }
  Q9LOG_DETAILF("LogonUIThread::LaunchAndWait", "Done waiting for a process to complete: %1 %2 %3", program.c_str(),
                command.c_str(), static_cast<long>(pid));
  handles.Close();
  return true;
}
