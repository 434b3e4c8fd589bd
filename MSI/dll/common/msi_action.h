// What every custom action of the installer libraries shares: the library's
// log, open for the length of one action under the action's module name, and
// the reading of the action's data from its session.
#pragma once

#include <vector>

#include "m_exception.h"
#include "m_strings.h"
#include "msi/session.h"

namespace q9setup {

// Opens the library's log with the module name (the first name given in a
// process stays for every later line) and closes it when it goes, on every
// way out of an action. The head of a new log file carries no browser lines.
class ActionLog {
 public:
  explicit ActionLog(const char* a_pszModuleName);
  ~ActionLog();
  ActionLog(const ActionLog&) = delete;
  ActionLog& operator=(const ActionLog&) = delete;
};

enum class DataResult {
  Read,        // the data is in the text (possibly empty)
  SizeFailed,  // the size query did not answer ERROR_MORE_DATA
  NoMemory,    // no room for the data
  ReadFailed,  // the read itself failed
};

// Reads "CustomActionData": its size with an empty buffer of 0 characters,
// which must answer ERROR_MORE_DATA, then the value into size + 1 characters.
DataResult ReadCustomActionData(MSIHANDLE a_hSession, CString& a_csData);

// The fields of a text between separators; separators at either end and
// empty fields do not count.
std::vector<CString> SplitFields(const CString& a_csText, char a_cSeparator);

}  // namespace q9setup

// The boundary of an action's body: a stop request leaves quietly, any other
// exception is logged as "EXCEPTION caught: NAME - EXCEPTION" under the
// action's name (its text is not); the action then ends normally.
#define Q9_ACTION_BOUNDARY(name)                      \
  catch (const UBreakException&) {                    \
  }                                                   \
  catch (...) {                                       \
    Q9LOG_CAUGHT(name, name " - EXCEPTION");          \
  }
