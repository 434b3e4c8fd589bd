/*
 * Builds an exception object that owns heap copies of its message, function and file texts, and
 * writes itself to the current log as it is constructed. The formatting constructors all go
 * through Construct, which stores the location, formats the message and then calls Log. Copying
 * and assigning duplicate the texts without logging again. Nothing here throws to the caller:
 * failures are caught and leave a text null or a log line unwritten.
 */
#include "m_exception.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace {

constexpr int kMessageBuffer = 5120;
constexpr std::size_t kMaxNameLength = 1000;

// Throws when memory runs out, so callers wrap it in a try block. The copy includes the terminator
// and must be released with delete[].
char* CopyText(const char* text) {
  std::size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

UException::UException(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Construct(-1, nullptr, nullptr, 0, format, args);
  va_end(args);
}

UException::UException(int code, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Construct(code, nullptr, nullptr, 0, format, args);
  va_end(args);
}

UException::UException(int code, const char* file, const char* function, int line, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Construct(code, file, function, line, format, args);
  va_end(args);
}

void UException::Construct(int code, const char* file, const char* function, int line, const char* format,
                           va_list args) noexcept {
  m_iCode = code;
  try {
    // The location is stored before Log runs, because Log reads these members to choose its line
    // format.
    if (file) SetFile(q9log::SourceFileField(file));
    SetFunction(function);
    m_iLine = line;
    char buffer[kMessageBuffer];
    std::memset(buffer, 0, sizeof buffer);
    int n;
    if (!format) {
      n = std::snprintf(buffer, sizeof buffer, "%s",
                        "UException::UException(LPCTSTR lpszMsg, ...) - template parameter is NULL");
    } else {
      n = q9str::PortableVsnprintf(buffer, sizeof buffer, format, args);
    }
    // The result can be the full length wanted rather than the length written: 6000 becomes 5119,
    // the last index. A negative result is clamped too, and the zeroed buffer still ends the text
    // properly.
    if (n < 0 || n >= kMessageBuffer) n = kMessageBuffer - 1;
    buffer[n] = 0;
    m_pszMessage = CopyText(buffer);
    Log(m_pszMessage);
  } catch (const std::exception& e) {
    OnInternalError(e.what());
  } catch (...) {
    OnInternalError("Unknown exception");
  }
}

void UException::OnInternalError(const char* what) noexcept { Log(what); }

UException::UException(const UException& other) noexcept { Copy(other); }

UException& UException::operator=(const UException& other) noexcept {
  if (this != &other) {
    // Copy overwrites the pointers without freeing them, so the old texts must go first; the nulls
    // left behind also stand in for any text that Copy fails to allocate.
    FreeTexts();
    Copy(other);
  }
  return *this;
}

UException& UException::operator=(const char* text) noexcept {
  FreeTexts();
  m_iLine = 0;
  m_iCode = -1;
  try {
    if (text) m_pszMessage = CopyText(text);
  } catch (...) {
    m_pszMessage = nullptr;
  }
  return *this;
}

UException::~UException() { FreeTexts(); }

void UException::FreeTexts() noexcept {
  delete[] m_pszMessage;
  delete[] m_pszFunction;
  delete[] m_pszFile;
  m_pszMessage = m_pszFunction = m_pszFile = nullptr;
}

void UException::Copy(const UException& other) noexcept {
  m_iLine = other.m_iLine;
  m_iCode = other.m_iCode;
  try {
    m_pszMessage = other.m_pszMessage ? CopyText(other.m_pszMessage) : nullptr;
    m_pszFunction = other.m_pszFunction ? CopyText(other.m_pszFunction) : nullptr;
    m_pszFile = other.m_pszFile ? CopyText(other.m_pszFile) : nullptr;
  } catch (...) {
    // A copy that cannot allocate keeps what it has; it stays usable.
  }
}

void UException::SetFunction(const char* function) noexcept {
  delete[] m_pszFunction;
  m_pszFunction = nullptr;
  // A name of 1000 characters is kept; one of 1001 is dropped whole, not shortened, and the
  // pointer stays null.
  if (function && std::strlen(function) <= kMaxNameLength) {
    try {
      m_pszFunction = CopyText(function);
    } catch (...) {
    }
  }
}

void UException::SetFile(const char* file) noexcept {
  delete[] m_pszFile;
  m_pszFile = nullptr;
  if (file && std::strlen(file) <= kMaxNameLength) {
    try {
      m_pszFile = CopyText(file);
    } catch (...) {
    }
  }
}

void UException::Log(const char* message) noexcept {
  IUErrorLog* log = q9log::Current();
  if (!log) return;
  try {
    // With no file, function or line, the message is logged alone and the code is left out, even
    // if one is set.
    if (!m_pszFile && !m_pszFunction && m_iLine == 0) {
      UArgFormatter f = FormatLogLine(1, "", 0, "", message);
      log->Write(f.str());
    } else if (m_iCode == -1) {
      UArgFormatter f = FormatLogLine(1, m_pszFile ? m_pszFile : "", m_iLine, m_pszFunction ? m_pszFunction : "", message);
      log->Write(f.str());
    } else {
      // The code is printed as unsigned hex, so 5 gives "(0x5) text" and -2 gives "(0xfffffffe)
      // text". The value -1 means no code and takes the branch above.
      CString text = SFormat("(0x%x) %s", static_cast<unsigned>(m_iCode), message ? message : "");
      UArgFormatter f = FormatLogLine(1, m_pszFile ? m_pszFile : "", m_iLine, m_pszFunction ? m_pszFunction : "", text);
      log->Write(f.str());
    }
  } catch (...) {
    // A failure while logging is ignored.
  }
}
