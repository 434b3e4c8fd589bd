/*
 * Keeps one log object for the whole library and gives actions the two steps they take with their
 * data: fetching the text from the session, then cutting it into fields. Failures come back as
 * result values without a log line, so the caller words them.
 */
#include "msi_action.h"

#include <new>
#include <string>

#include "m_filelog.h"

namespace q9setup {
namespace {

// The library's log: made when the library is loaded and the global log of
// the library from then on, unless one is set already.
struct SetupLog {
  SetupLog() { module.log().SetIntroBrowserLines(false); }
  UModuleFileLog module;
};
SetupLog g_setupLog;

}  // namespace

ActionLog::ActionLog(const char* a_pszModuleName) { g_setupLog.module.log().Open(a_pszModuleName, nullptr); }

ActionLog::~ActionLog() { g_setupLog.module.log().Close(); }

DataResult ReadCustomActionData(MSIHANDLE a_hSession, CString& a_csData) {
  a_csData.Empty();
  char empty[1] = {'\0'};
  DWORD chars = 0;
  if (MsiGetPropertyA(a_hSession, "CustomActionData", empty, &chars) != ERROR_MORE_DATA) return DataResult::SizeFailed;
  std::string buffer;
  try {
    buffer.assign(static_cast<std::size_t>(chars) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return DataResult::NoMemory;
  } catch (const std::length_error&) {
    return DataResult::NoMemory;
  }
  // The first call's count leaves out the terminating zero, which the second call needs room for:
  // "abc" gives 3, so the room is 4.
  DWORD room = chars + 1;
  if (MsiGetPropertyA(a_hSession, "CustomActionData", buffer.data(), &room) != ERROR_SUCCESS)
    return DataResult::ReadFailed;
  a_csData = buffer.c_str();
  return DataResult::Read;
}

std::vector<CString> SplitFields(const CString& a_csText, char a_cSeparator) {
  std::vector<CString> fields;
  const char* p = a_csText.GetString();
  const int length = a_csText.GetLength();
  int start = 0;
  for (int i = 0; i <= length; ++i) {
    // The end of the text acts as a closing separator, so the last field is not lost. With '|',
    // "a||b" gives "a" at 1, nothing at 2 and "b" at 4.
    if (i == length || p[i] == a_cSeparator) {
      if (i > start) fields.push_back(a_csText.Mid(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

}  // namespace q9setup
