// UException: the exception of the shared code. Building one with a message
// writes it to the module's log at once, whatever the level, so a failure is on
// record even when a caller swallows it. UBreakException leaves a guarded block
// quietly.
//
// The handling convention at every public boundary, in this order:
//   catch (UBreakException&) { }                  // keep the result stored so far
//   catch (UException& e) { code = e.m_iCode; Q9LOG_CAUGHT("C::M", "C::M - EXCEPTION"); }
//   catch (...) { code = -1; Q9LOG_CAUGHT("C::M", "C::M - EXCEPTION"); }
// Q9_CATCH_BOUNDARY below writes exactly that.
#pragma once

#include "m_log.h"

class UException {
 public:
  UException() noexcept = default;
  explicit UException(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  UException(int code, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
  UException(int code, const char* file, const char* function, int line, const char* format, ...) noexcept
      __attribute__((format(printf, 6, 7)));
  UException(const UException& other) noexcept;
  UException& operator=(const UException& other) noexcept;
  // Replaces the message; code -1, no location; writes no log line.
  UException& operator=(const char* text) noexcept;
  virtual ~UException();

  void SetFunction(const char* function) noexcept;
  void SetFile(const char* file) noexcept;
  // Writes the exception's line (level 1, whatever the log level).
  void Log(const char* message) noexcept;

  const char* GetMessage() const noexcept { return m_pszMessage ? m_pszMessage : ""; }
  int GetCode() const noexcept { return m_iCode; }

  char* m_pszMessage = nullptr;
  char* m_pszFunction = nullptr;
  char* m_pszFile = nullptr;  // "\name.cpp": the name from its last folder separator on
  int m_iLine = 0;
  int m_iCode = -1;

 private:
  void Construct(int code, const char* file, const char* function, int line, const char* format, va_list args) noexcept;
  void FreeTexts() noexcept;
  void Copy(const UException& other) noexcept;
  void OnInternalError(const char* what) noexcept;
};

class UBreakException : public UException {
 public:
  UBreakException() noexcept = default;
};

namespace q9log {
inline const char* AsText(const char* t) { return t ? t : ""; }
inline const char* AsText(const CString& t) { return t.GetString(); }

// Throws with a location: the code, the function and the message
// "EXCEPTION - %s" (or "%s, %s" ... up to four texts) filled with the texts.
template <typename... Texts>
[[noreturn]] void ThrowAt(int code, const char* file, const char* function, int line, const Texts&... texts) {
  static_assert(sizeof...(Texts) >= 1 && sizeof...(Texts) <= 4, "one to four texts");
  constexpr const char* kFormats[] = {"", "EXCEPTION - %s", "EXCEPTION - %s, %s", "EXCEPTION - %s, %s, %s",
                                      "EXCEPTION - %s, %s, %s, %s"};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  throw UException(code, file, function, line, kFormats[sizeof...(Texts)], AsText(texts)...);
#pragma GCC diagnostic pop
}
}  // namespace q9log

#define Q9_THROW(code, function, ...) ::q9log::ThrowAt((code), __FILE__, (function), __LINE__, __VA_ARGS__)

// The three handlers of a public boundary; 'codeVar' receives the code (-1 for
// a foreign exception). The method then returns its failure value.
#define Q9_CATCH_BOUNDARY(function, text, codeVar) \
  catch (const UBreakException&) {                 \
  }                                                \
  catch (const UException& q9_e_) {                \
    (codeVar) = q9_e_.m_iCode;                     \
    Q9LOG_CAUGHT(function, text);                  \
  }                                                \
  catch (...) {                                    \
    (codeVar) = -1;                                \
    Q9LOG_CAUGHT(function, text);                  \
  }
