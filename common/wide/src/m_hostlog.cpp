/*
 * Writes log records through one stream that is flushed after each record. Open settles name,
 * level and size limit and hands over to OpenLocked, which checks the file and sets up the stream;
 * CountWrite uses the same routine to begin a new file. A write takes the lock, tests the stream,
 * sends its parts through Put, flushes, and calls CountWrite last, because that step may replace
 * m_pFile. The private helpers take no lock themselves, so they must be called with it held.
 */
#include "m_hostlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "m_exception.h"
#include "m_registry.h"

namespace {

constexpr unsigned kRotateEvery = 50;
constexpr const char* kDefaultFileName = "log.txt";

}  // namespace

UFileErrorLog::UFileErrorLog() { m_iLogLevel = 1; }

UFileErrorLog::~UFileErrorLog() { Close(); }

int UFileErrorLog::Open(const char* fileName, const char* mode) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // With a file already open, the new name and mode are ignored and the settings are not read
  // again.
  if (m_pFile) return 0;
  SetLogLevel(ReadLogLevelSetting());
  m_dwSizeLimit = GetRegistryAsDWORDA(HKEY_CURRENT_USER, kLogSettingsKey, "MaxLogFileSize", kDefaultMaxLogFileSize);
  m_csFileName = fileName && *fileName ? fileName : kDefaultFileName;
  return OpenLocked(mode);
}

int UFileErrorLog::OpenLocked(const char* mode) {
  const bool fresh = mode && mode[0] == 'w';
  // Never through a link, never into a file of another user, never a device
  // or a pipe that would block the writer.
  int fd = ::open(m_csFileName.GetString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return static_cast<int>(GetLastError());
  }
  // The check is made on the descriptor, not the path, so it concerns the very file that was
  // opened even if the name is given to another one meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<int>(ERROR_ACCESS_DENIED);
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  // Emptied only after the check, which is why O_TRUNC is not among the open flags: a refused file
  // keeps its contents.
  if (fresh && ::ftruncate(fd, 0) != 0) {
    SetLastErrorFromErrno();
    ::close(fd);
    return static_cast<int>(GetLastError());
  }
  // From here the stream owns the descriptor and fclose closes it; only when fdopen fails must it
  // be closed by hand.
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    SetLastErrorFromErrno();
    ::close(fd);
    return static_cast<int>(GetLastError());
  }
  m_pFile = file;
  // The size in st dates from before the truncation, so a file of 900 bytes opened with "w" still
  // shows 900 and needs the test of fresh.
  if (fresh || st.st_size == 0) {
    CString intro = GetLogFileIntro();
    Put(intro.GetString(), static_cast<std::size_t>(intro.GetLength()));
    std::fflush(m_pFile);
  }
  WriteHeader();
  return 0;
}

int UFileErrorLog::Close() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_pFile) {
    std::fflush(m_pFile);
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  return 0;
}

// Sends the runs between line feeds unchanged: "a\nb" goes out as "a", CR LF, "b". A null text is
// fine with length 0, as the loop then does not start.
bool UFileErrorLog::Put(const char* text, std::size_t length) {
  // Line feeds as CR LF, as a text-mode stream writes them and the log readers expect.
  const char* end = text + length;
  while (text < end) {
    const char* nl = static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
    std::size_t run = static_cast<std::size_t>((nl ? nl : end) - text);
    if (run && std::fwrite(text, 1, run, m_pFile) != run) return false;
    if (!nl) break;
    if (std::fwrite("\r\n", 1, 2, m_pFile) != 2) return false;
    text = nl + 1;
  }
  return true;
}

bool UFileErrorLog::PutPrefix() {
  std::string buf(128 + static_cast<std::size_t>(m_csModuleName.GetLength()), '\0');
  std::size_t n = FormatLinePrefixInto(buf.data(), buf.size());
  return std::fwrite(buf.data(), 1, n, m_pFile) == n;
}

void UFileErrorLog::CountWrite() {
  // The counter goes up before the other tests, so writes during a change of files count too. With
  // a limit of 5242880 a file of exactly that size stays; one byte more and it is renamed.
  if (++m_nWriteCounter % kRotateEvery != 0 || m_bRotating || !m_pFile) return;
  struct stat st {};
  if (::fstat(::fileno(m_pFile), &st) != 0 || static_cast<unsigned long long>(st.st_size) <= m_dwSizeLimit) return;
  // The full file becomes the backup in one step; a new file begins only when
  // that worked, so nothing is lost when the backup cannot be made.
  std::fflush(m_pFile);
  std::string path = m_csFileName.GetString();
  // The open stream follows the file, not its name, so after a failed rename it can simply be
  // written on.
  if (std::rename(path.c_str(), (path + ".bak").c_str()) != 0) return;
  // Keeps CountWrite from starting another rename while OpenLocked writes the head of the new
  // file.
  m_bRotating = true;
  std::fclose(m_pFile);
  m_pFile = nullptr;
  // If this fails, m_pFile stays null and writes return -1 until Open is called again.
  OpenLocked("w");
  m_bRotating = false;
}

int UFileErrorLog::Write(const char* line) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!m_pFile || !line) return -1;
  std::size_t length = std::strlen(line);
  // A record ends with its line end whatever the caller passed.
  bool ok = PutPrefix() && Put(line, length) && (length && line[length - 1] == '\n' ? true : Put("\n", 1));
  // The flush stands first in the condition so that it runs even when a part before it failed.
  ok = std::fflush(m_pFile) == 0 && ok;
  CountWrite();
  return ok ? static_cast<int>(length) : -1;
}

int UFileErrorLog::WriteLogByte(const void* data, int length) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!m_pFile) return -1;
  std::size_t n = data && length > 0 ? static_cast<std::size_t>(length) : 0;
  errno = 0;
  bool bytes = Put(static_cast<const char*>(data), n);
  // Saved at once, because the writes that follow can change errno.
  int bytesError = errno;
  bool ends = Put("\n\n", 2);
  int endsError = errno;
  ends = std::fflush(m_pFile) == 0 && ends;
  // Counted before the throws below, so a failed block still moves the counter on.
  CountWrite();
  if (!bytes)
    Q9_THROW(-1, "UFileErrorLog::WriteLogByte", "fwrite() failed (error)",
             SFormat("%lu", static_cast<unsigned long>(bytesError)));
  if (!ends)
    Q9_THROW(-1, "UFileErrorLog::WriteLogByte", "_ftprintf() failed (error)",
             SFormat("%lu", static_cast<unsigned long>(endsError)));
  return length;
}

int UFileErrorLog::WriteDataWithTitle(const char* title, const void* data, int length) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!m_pFile) return -1;
  const char* t = title ? title : "";
  // Nothing is put between title and data: "key=" with the bytes "ab" reads "4,,,, key=ab" after
  // the prefix.
  bool ok = PutPrefix() && Put("4,,,, ", 6) && Put(t, std::strlen(t)) &&
            Put(static_cast<const char*>(data), data && length > 0 ? static_cast<std::size_t>(length) : 0) &&
            Put("\n", 1);
  ok = std::fflush(m_pFile) == 0 && ok;
  CountWrite();
  return ok ? length : -1;
}

CString UFileErrorLog::GetLogFileName() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_csFileName;
}

bool UFileErrorLog::IsOpen() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_pFile != nullptr;
}

unsigned UFileErrorLog::WriteCount() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Neither Close nor a change of files resets the counter.
  return m_nWriteCounter;
}
