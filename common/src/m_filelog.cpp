#include "m_filelog.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "m_exception.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_uac_helpers.h"
#include "sysinfo.h"
#include "win/fileio.h"
#include "win/userenv.h"

namespace {

constexpr DWORD kOpenWaitMs = 1000;
constexpr DWORD kCloseWaitMs = 3000;
constexpr DWORD kRotateEvery = 50;
// What WriteLine answers for a line it could not hand on within the wait.
constexpr int kLineDropped = -2;

// How often the calling thread holds the log mutex now.
thread_local int t_logLockDepth = 0;

// The thread id, kept per thread; a child process after fork starts afresh.
std::atomic<unsigned> g_forkGeneration{0};
struct ThreadIdCache {
  unsigned generation = ~0u;
  DWORD id = 0;
};
thread_local ThreadIdCache t_threadId;

[[maybe_unused]] const bool g_atforkRegistered = [] {
  pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

DWORD CachedThreadId() {
  unsigned gen = g_forkGeneration.load(std::memory_order_relaxed);
  if (t_threadId.generation != gen) {
    t_threadId.id = GetCurrentThreadId();
    t_threadId.generation = gen;
  }
  return t_threadId.id;
}

// The date and time of the current second, formatted once per second and thread.
struct SecondCache {
  time_t second = -1;
  char text[24];  // "YYYY-MM-DD,HH:MM:SS:"
  std::size_t length = 0;
};
thread_local SecondCache t_second;

char* PutUnsigned(char* p, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

char* Put2(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// Appends text to out with every line feed stored as CR LF, as a text-mode
// stream writes it.
void AppendText(std::string& out, const char* text, std::size_t length) {
  const char* end = text + length;
  while (text < end) {
    const char* nl = static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
    if (!nl) {
      out.append(text, static_cast<std::size_t>(end - text));
      return;
    }
    out.append(text, static_cast<std::size_t>(nl - text));
    out.append("\r\n", 2);
    text = nl + 1;
  }
}

// A DWORD setting of at most four bytes; -1 when missing, unreadable or 0xFFFFFFFF.
long long ReadLevel(HKEY root, const char* key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return -1;
  DWORD v = 0;
  DWORD size = sizeof v;
  LONG rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || v == 0xFFFFFFFFu) return -1;
  return v;
}

// The values of a key and of every key below it, with their names and types,
// and the names of the keys below: what tells that the log's settings changed.
void AppendKeyDigest(HKEY key, std::string& out, int depth) {
  DWORD maxSubKey = 0, maxName = 0, maxData = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &maxSubKey, nullptr, nullptr, &maxName, &maxData,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    out += '\x01';
    return;
  }
  std::string name(maxName + 1, '\0');
  std::string data(maxData, '\0');
  for (DWORD i = 0;; ++i) {
    DWORD nameChars = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(data.size());
    LSTATUS rc = RegEnumValueA(key, i, name.data(), &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                               &bytes);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      // Changed while it was read: it differs from any settled content.
      out += '\x01';
      return;
    }
    out += '\x02';
    out.append(name.data(), nameChars);
    out += '\0';
    out += std::to_string(type);
    out += ':';
    out += std::to_string(bytes);
    out += ':';
    out.append(data.data(), bytes);
  }
  if (depth >= 32) return;
  std::string sub(maxSubKey + 1, '\0');
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(sub.size());
    if (RegEnumKeyExA(key, i, sub.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string subName(sub.data(), chars);
    out += '\x03';
    out += subName;
    out += '{';
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, subName.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
      AppendKeyDigest(child, out, depth + 1);
      RegCloseKey(child);
    }
    out += '}';
  }
}

std::string SettingsDigest() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kLogSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "\x01";
  std::string out;
  AppendKeyDigest(key, out, 0);
  RegCloseKey(key);
  return out;
}

// The identity and times of the user's settings file: a change made to it
// other than through the settings functions shows here.
std::string HiveStamp() {
  struct stat st {};
  if (::stat(q9registry::HivePath(HKEY_CURRENT_USER).c_str(), &st) != 0) return {};
  std::array<long long, 7> v{static_cast<long long>(st.st_dev),     static_cast<long long>(st.st_ino),
                             static_cast<long long>(st.st_size),    static_cast<long long>(st.st_mtim.tv_sec),
                             static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                             static_cast<long long>(st.st_ctim.tv_nsec)};
  return std::string(reinterpret_cast<const char*>(v.data()), sizeof v);
}

long long CoarseSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec);
}

// Copies the file to the backup path (replacing an older copy).
bool CopyToBackup(const std::string& path, const std::string& backup) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int out = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(fd);
    return false;
  }
  char buf[65536];
  off_t off = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!win::WriteAll(out, buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
    off += n;
  }
  ::close(out);
  ::close(fd);
  return ok;
}

// The scratch buffer of the calling thread for one line.
std::string& LineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

int ReadLogLevelSetting() {
  long long v = ReadLevel(HKEY_CURRENT_USER, kLogSettingsKey, "LogLevel");
  if (v < 0) v = ReadLevel(HKEY_LOCAL_MACHINE, kLogSettingsKey, "LogLevel");
  if (v < 0) v = ReadLevel(HKEY_CURRENT_USER, "Software\\Halbrook\\Tarnwick", "DebugLevel");
  if (v < 0) v = ReadLevel(HKEY_CURRENT_USER, "Software\\Tavrel\\Tarnwick", "DebugLevel");
  if (v < 0) v = 63;
  return static_cast<int>(v);
}

CString GetLogFileIntro(bool a_bBrowserLines) { return GetOSInfoText(a_bBrowserLines) + "\n"; }

CString GetLocaleNameForLog() {
  const char* locale = win::MessageLocale();
  if (!locale || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0 ||
      std::strncmp(locale, "C.", 2) == 0)
    return "en-US";
  std::string l = locale;
  l = l.substr(0, l.find_first_of(".@"));
  std::size_t sep = l.find('_');
  std::string language = l.substr(0, sep);
  if (language.empty()) return "en-US";
  if (sep == std::string::npos || sep + 1 >= l.size()) return CString(language.c_str());
  return CString((language + "-" + l.substr(sep + 1)).c_str());
}

bool GetFileSizeByName(const char* path, ULONGLONG* size) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) {
    if (size) *size = 0;
    return false;
  }
  if (size) *size = static_cast<ULONGLONG>(st.st_size);
  return true;
}

// ---- UFileErrorLogBase ----

UFileErrorLogBase::UFileErrorLogBase() : m_dwProcessId(GetCurrentProcessId()) {}

int UFileErrorLogBase::SetOption(const char* name, const char* value) {
  if (name && std::strcmp(name, "module_name") == 0) m_csModuleName = value;
  return 0;
}

std::size_t UFileErrorLogBase::FormatLinePrefixInto(char* buf, std::size_t size) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  SecondCache& c = t_second;
  if (c.second != ts.tv_sec) {
    struct tm tm {};
    gmtime_r(&ts.tv_sec, &tm);
    char* p = c.text;
    int year = tm.tm_year + 1900;
    if (year >= 0 && year <= 9999) {
      *p++ = static_cast<char>('0' + year / 1000);
      *p++ = static_cast<char>('0' + year / 100 % 10);
      *p++ = static_cast<char>('0' + year / 10 % 10);
      *p++ = static_cast<char>('0' + year % 10);
    } else {
      p = PutUnsigned(p, static_cast<unsigned long>(year < 0 ? 0 : year));
    }
    *p++ = '-';
    p = Put2(p, tm.tm_mon + 1);
    *p++ = '-';
    p = Put2(p, tm.tm_mday);
    *p++ = ',';
    if (tm.tm_hour < 10) {
      *p++ = ' ';
      *p++ = static_cast<char>('0' + tm.tm_hour);
    } else {
      p = Put2(p, tm.tm_hour);
    }
    *p++ = ':';
    p = Put2(p, tm.tm_min);
    *p++ = ':';
    p = Put2(p, tm.tm_sec);
    *p++ = ':';
    c.length = static_cast<std::size_t>(p - c.text);
    c.second = ts.tv_sec;
  }
  std::size_t need = c.length + 3 + 2 + 24 + 24 + 2 + static_cast<std::size_t>(m_csModuleName.GetLength()) + 2;
  if (size < need) return 0;
  char* p = buf;
  std::memcpy(p, c.text, c.length);
  p += c.length;
  int ms = static_cast<int>(ts.tv_nsec / 1000000);
  *p++ = static_cast<char>('0' + ms / 100);
  p = Put2(p, ms % 100);
  *p++ = ',';
  *p++ = ' ';
  p = PutUnsigned(p, m_dwProcessId);
  *p++ = ',';
  p = PutUnsigned(p, CachedThreadId());
  *p++ = ',';
  std::memcpy(p, m_csModuleName.GetString(), static_cast<std::size_t>(m_csModuleName.GetLength()));
  p += m_csModuleName.GetLength();
  *p++ = ',';
  *p++ = ' ';
  return static_cast<std::size_t>(p - buf);
}

CString UFileErrorLogBase::FormatLinePrefix() {
  std::string buf(128 + static_cast<std::size_t>(m_csModuleName.GetLength()), '\0');
  std::size_t n = FormatLinePrefixInto(buf.data(), buf.size());
  return CString(buf.substr(0, n));
}

// ---- UFileErrorLogEx ----

UFileErrorLogEx::UFileErrorLogEx() {
  // A logger never takes its module down: without a mutex or a folder it
  // stays closed and its writes are lost.
  try {
    DWORD level = GetCurrentProcessIntegrityLevel();
    CString name = SFormat("%s_%lu", kLogMutexName, static_cast<unsigned long>(level));
    m_pMutex = std::make_unique<UMutex>(name);
    // Without the queue every line is written on its own.
    try {
      m_pQueue = std::make_unique<q9sync::LineQueue>(std::string(name.GetString()) + "_lines");
    } catch (...) {
      m_pQueue.reset();
    }
  } catch (...) {
    m_pMutex.reset();
  }
  try {
    m_csFilePath = SAddBackslash(SGetTempPath()) + kLogFileName;
  } catch (...) {
    m_csFilePath.Empty();
  }
  m_sFilePath = m_csFilePath.GetString();
}

UFileErrorLogEx::~UFileErrorLogEx() { Close(); }

bool UFileErrorLogEx::Lock(DWORD milliseconds) {
  if (!m_pMutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  int r = m_pMutex->Acquire(milliseconds);
  if (r != 0 && r != 128) {
    SetLastError(r == 258 ? ERROR_TIMEOUT : ERROR_INVALID_HANDLE);
    return false;
  }
  ++t_logLockDepth;
  return true;
}

void UFileErrorLogEx::Unlock() {
  if (m_pMutex && m_pMutex->Release()) --t_logLockDepth;
}

void UFileErrorLogEx::SetFile(int fd) {
  std::unique_lock<std::shared_mutex> hold(m_fdLock);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

void UFileErrorLogEx::PauseQueue() {
  if (!m_pQueue || m_bQueuePaused || m_fd < 0) return;
  m_pQueue->Pause(m_sFilePath, m_fd);
  m_bQueuePaused = true;
}

void UFileErrorLogEx::ResumeQueue() {
  if (!m_bQueuePaused) return;
  m_pQueue->Resume();
  m_bQueuePaused = false;
}

CString UFileErrorLogEx::GetLogFileName() { return m_csFilePath; }

bool UFileErrorLogEx::IsOverSizeLimit() {
  ULONGLONG size = 0;
  return GetFileSizeByName(m_csFilePath.GetString(), &size) && size > m_dwSizeLimit;
}

int UFileErrorLogEx::OpenFile() {
  if (m_csFilePath.IsEmpty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  // Never through a link, never into a file of another user, never a device
  // or a pipe that would block the writer.
  int fd = ::open(m_csFilePath.GetString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  SetFile(fd);
  // Until the header is written, no queued line goes in: the lines that wait
  // now go before a rotation.
  PauseQueue();
  bool fresh = st.st_size == 0;
  if (!fresh && IsOverSizeLimit()) {
    CopyToBackup(m_csFilePath.GetString(), std::string(m_csFilePath.GetString()) + ".bak");  // a failed copy does not stop the rotation
    fresh = ::ftruncate(fd, 0) == 0;
  }
  if (fresh) {
    CString intro = GetLogFileIntro(m_bIntroBrowserLines);
    WriteLocked(nullptr, 0, intro.GetString(), static_cast<std::size_t>(intro.GetLength()));
  }
  return 0;
}

void UFileErrorLogBase::WriteHeader() {
  WriteLogString(" \n");
  WriteLogString(" =====================================\n");
  CString location;
  try {
    location = SGetModuleFileName(nullptr);
  } catch (...) {
  }
  WriteLog(" Location: %s\n", location.GetString());
  WriteLog(" Locale: %s\n", GetLocaleNameForLog().GetString());
  WriteLogString(" =====================================\n");
  WriteLogString(" \n");
  WriteLog(48, "current log level = %d\n", m_iLogLevel);
}

namespace {
// Set while a logger opens, so that its own header lines do not reopen it.
thread_local const void* t_opening = nullptr;
}  // namespace

int UFileErrorLogEx::Open(const char*, const char*) {
  if (m_fd >= 0) return 0;
  if (!Lock(kOpenWaitMs)) return static_cast<int>(GetLastError());
  const void* outer = t_opening;
  t_opening = this;
  // What the settings are is noted before they are read, so that no change
  // made while they are read is missed.
  if (!m_pChangeCounter.load()) m_pChangeCounter = q9registry::HiveChangeCounter(HKEY_CURRENT_USER);
  {
    std::lock_guard<std::mutex> hold(m_settingsLock);
    if (const auto* counter = m_pChangeCounter.load()) m_nSeenChanges.store(counter->load(std::memory_order_acquire));
    m_sHiveStamp = HiveStamp();
    m_sSettingsDigest = SettingsDigest();
  }
  m_nNextHiveLook.store(CoarseSeconds() + 1, std::memory_order_relaxed);
  SetLogLevel(ReadLogLevelSetting());
  m_dwSizeLimit = GetRegistryAsDWORDA(HKEY_CURRENT_USER, kLogSettingsKey, "MaxLogFileSize", kDefaultMaxLogFileSize);
  if (OpenFile() == 0) WriteHeader();
  DWORD error = GetLastError();
  ResumeQueue();
  t_opening = outer;
  Unlock();
  if (m_fd >= 0) return 0;
  return error ? static_cast<int>(error) : -1;
}

int UFileErrorLogEx::GetLogLevel() {
  CheckSettingsChanged();
  return m_iLogLevel;
}

int UFileErrorLogEx::Close() {
  if (!Lock(kCloseWaitMs)) return 0;
  SetFile(-1);
  Unlock();
  return 0;
}

void UFileErrorLogEx::CheckSettingsChanged() {
  if (t_opening == this) return;
  // Every change through the settings functions, of any of the user's
  // processes, moves the hive's shared change count; a change made to the
  // file in another way is seen by its stamp, looked at once a second.
  const std::atomic<std::uint64_t>* counter = m_pChangeCounter.load(std::memory_order_acquire);
  if (!counter) return;
  std::uint64_t changes = counter->load(std::memory_order_acquire);
  bool changed = changes != m_nSeenChanges.load(std::memory_order_relaxed);
  bool look = false;
  long long now = CoarseSeconds();
  long long next = m_nNextHiveLook.load(std::memory_order_relaxed);
  if (now >= next) look = m_nNextHiveLook.compare_exchange_strong(next, now + 1, std::memory_order_relaxed);
  if (!changed && !look) return;
  {
    std::lock_guard<std::mutex> hold(m_settingsLock);
    if (look) {
      std::string stamp = HiveStamp();
      if (stamp != m_sHiveStamp) {
        m_sHiveStamp = std::move(stamp);
        changed = true;
      }
    }
    if (!changed) return;
    m_nSeenChanges.store(changes, std::memory_order_relaxed);
    // Another key of the hive may have changed: only a change of the log's
    // own key reopens the log.
    std::string digest = SettingsDigest();
    if (digest == m_sSettingsDigest) return;
    m_sSettingsDigest = std::move(digest);  // another thread does not reopen for it too
  }
  if (!Lock(kOpenWaitMs)) {
    // Tried again at the next line.
    std::lock_guard<std::mutex> hold(m_settingsLock);
    m_sSettingsDigest.clear();
    m_nSeenChanges.store(changes - 1, std::memory_order_relaxed);
    return;
  }
  Close();
  Open(nullptr, "w");
  Unlock();
}

void UFileErrorLogEx::CountWrite() {
  if ((m_nWriteCounter.fetch_add(1, std::memory_order_relaxed) + 1) % kRotateEvery != 0) return;
  // Tested under the lock: another process may have rotated the file just now.
  if (!Lock(kOpenWaitMs)) return;
  if (IsOverSizeLimit()) {
    Close();
    Open(nullptr, "w");
  }
  Unlock();
}

bool UFileErrorLogEx::WriteLocked(const char* head, std::size_t headLength, const char* text, std::size_t textLength,
                                  const char* tail) {
  if (m_fd < 0) return false;
  std::string& buf = LineBuffer();
  if (head) {
    std::size_t need = 96 + static_cast<std::size_t>(m_csModuleName.GetLength());
    buf.resize(need);
    buf.resize(FormatLinePrefixInto(buf.data(), need));
    AppendText(buf, head, headLength);
  }
  if (text) AppendText(buf, text, textLength);
  if (tail) AppendText(buf, tail, std::strlen(tail));
  return win::WriteAll(m_fd, buf.data(), buf.size());
}

int UFileErrorLogEx::WriteLine(const char* head, std::size_t headLength, const char* text, std::size_t textLength,
                               const char* tail) {
  int result = kLineDropped;
  bool queued = false;
  // A thread that holds the log mutex (opening, rotating) writes directly.
  if (m_pQueue && !m_sFilePath.empty() && t_logLockDepth == 0) {
    std::shared_lock<std::shared_mutex> hold(m_fdLock);  // the file stays open meanwhile
    int fd = m_fd;
    if (fd < 0) return -1;
    // The text is made ready before the queue's lock is taken; only the
    // prefix, which carries the time, is made under it, so that the times
    // in the file never go back.
    std::string& body = LineBuffer();
    AppendText(body, head, headLength);
    if (text) AppendText(body, text, textLength);
    if (tail) AppendText(body, tail, std::strlen(tail));
    std::size_t prefixMax = 96 + static_cast<std::size_t>(m_csModuleName.GetLength());
    int appended = m_pQueue->Append(
        m_sFilePath, fd, prefixMax + body.size(),
        [&](char* out) {
          std::size_t n = FormatLinePrefixInto(out, prefixMax);
          std::memcpy(out + n, body.data(), body.size());
          return n + body.size();
        },
        std::chrono::milliseconds(kOpenWaitMs));
    if (appended != q9sync::LineQueue::kRefused) {
      queued = true;
      result = appended == q9sync::LineQueue::kWritten ? 1 : appended == q9sync::LineQueue::kWriteFailed ? 0 : kLineDropped;
    }
  }
  if (!queued) {
    // Too long for the queue, the queue busy with another file, or the mutex held.
    if (!Lock(kOpenWaitMs)) return kLineDropped;
    if (m_fd < 0) {
      Unlock();
      return -1;
    }
    result = WriteLocked(head, headLength, text, textLength, tail) ? 1 : 0;
    Unlock();
  }
  if (result != kLineDropped) CountWrite();
  return result;
}

int UFileErrorLogEx::Write(const char* line) {
  if (m_fd < 0 || !line) return -1;
  CheckSettingsChanged();
  std::size_t length = std::strlen(line);
  // A record ends with its line end whatever the caller passed, so that a
  // reader never sees two records fused into one line.
  const char* end = length && line[length - 1] == '\n' ? nullptr : "\n";
  int result;
  try {
    result = WriteLine("", 0, line, length, end);
  } catch (...) {
    result = 0;
  }
  if (result == kLineDropped) return 0;
  return result > 0 ? static_cast<int>(length) : result;
}

int UFileErrorLogEx::WriteData(const void* data, int length) {
  if (m_fd < 0) return -1;
  if (m_iLogLevel <= 0) return 0;
  CheckSettingsChanged();
  int result;
  try {
    result = WriteLine("\n\t", 2, static_cast<const char*>(data), data && length > 0 ? static_cast<std::size_t>(length) : 0,
                       "\n");
  } catch (...) {
    result = 0;
  }
  return result > 0 ? length : 0;
}

int UFileErrorLogEx::WriteDataWithTitle(const char* title, const void* data, int length) {
  if (m_fd < 0) return -1;
  if (m_iLogLevel < 1) return 0;
  CheckSettingsChanged();
  int result = 0;
  try {
    if (title && data) {
      std::string head = std::string("4,,,, ") + title + "\n\t";
      if (WriteLine(head.data(), head.size(), static_cast<const char*>(data), length > 0 ? static_cast<std::size_t>(length) : 0,
                    "\n") != kLineDropped)
        result = static_cast<int>(std::strlen(title));
    } else {
      WriteLine("4,,,, ", 6, nullptr, 0);
    }
  } catch (...) {
    result = 0;
  }
  return result;
}

int UFileErrorLogEx::ClearLog() {
  if (!Lock(kOpenWaitMs)) return static_cast<int>(GetLastError());
  int fd = -1;
  if (!m_csFilePath.IsEmpty())
    fd = ::open(m_csFilePath.GetString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, O_APPEND);
    SetFile(fd);
    PauseQueue();
    bool truncated = ::ftruncate(fd, 0) == 0;
    if (truncated) {
      CString intro = GetLogFileIntro(m_bIntroBrowserLines);
      WriteLocked(nullptr, 0, intro.GetString(), static_cast<std::size_t>(intro.GetLength()));
    }
    ResumeQueue();
  }
  Unlock();
  return 0;
}

// ---- UClientFileErrorLog ----

int UClientFileErrorLog::Open(const char* moduleName, const char* mode) {
  if (m_csModuleName.IsEmpty() && moduleName) m_csModuleName = moduleName;
  return UFileErrorLogEx::Open(moduleName, mode);
}

// ---- UModuleFileLog ----

UModuleFileLog::UModuleFileLog() { InitGlobalLog(&m_log); }

UModuleFileLog::~UModuleFileLog() {
  if (g_pErrorLog == &m_log) DestroyGlobalLog();
}
