// The frame of every public method of the session object: a quiet break ends
// the method with S_OK; any other exception is logged at level 1 as
// "EXCEPTION caught: " and the method's label, and the method answers
// DISP_E_EXCEPTION (S_OK for a UException whose code is 0).
#pragma once

#include <utility>

#include "com/errors.h"
#include "m_exception.h"
#include "m_log.h"

namespace rozudev {

template <class Body>
HRESULT RunMethod(const char* name, const char* label, Body&& body) {
  int code = 0;
  try {
    return std::forward<Body>(body)();
  } catch (const UBreakException&) {
    return S_OK;
  } catch (const UException& e) {
    code = e.m_iCode;
    Q9LOG_CAUGHT(name, label);
  } catch (...) {
    code = -1;
    Q9LOG_CAUGHT(name, label);
  }
  return code != 0 ? DISP_E_EXCEPTION : S_OK;
}

// The sandbox guard's refusal: "METHOD() - security error".
[[noreturn]] inline void SecurityError(const char* method) {
  throw UException(-1, "%s() - security error", method);
}

}  // namespace rozudev

// The name and the exception label of CZadEzorirEx::NAME.
#define ZAD_FRAME(NAME) "CZadEzorirEx::" NAME, "CZadEzorirEx::" NAME ":EXCEPTION!!"
