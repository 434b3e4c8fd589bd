// Path and name checks of the component installer; its other path, text and
// error helpers are the shared library's (m_paths.h, m_io.h, m_type_conversion.h).
#pragma once

#include "m_strings.h"
#include "win/types.h"

namespace q9inst {

// The native form of a Windows-style path: every "\" becomes "/".
CString NativePath(const CString& path);

// True for a file name taken from a package that may be used as one plain
// name inside a folder: not empty, no folder separators ("/" or "\"), no
// drive colon, no control characters (a NUL included), and not "." or "..".
bool IsPlainFileName(const char* name, int length = -1);
// True when a relative entry name ("a\b.txt", "sub/b.txt") stays below the
// folder it is extracted into: no leading separator, no drive or UNC prefix,
// no ".." component, no control characters.
bool IsSafeRelativeName(const char* name, int length = -1);

}  // namespace q9inst
