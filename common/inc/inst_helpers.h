// Path, text and error helpers of the component installer. They keep the
// shared library's meanings (SplitPath, SplitAt, FileExists, createSubFolder,
// error texts) for the installer's own use, in a namespace of their own so
// that the shared library's versions can replace them without a clash.
#pragma once

#include "m_strings.h"
#include "win/types.h"

namespace q9inst {

// "%d (0x%x) " and the system's text for the code.
CString SGetErrorText(DWORD code);
CString SGetLastErrorText();

// Splits at the later of the last "/" and "\": folder (with "\" appended) and
// file name; "." or ".." as file name moves the whole path to the folder.
void SplitPath(const CString& path, CString& folder, CString& file);
// Splits at the first (or last) separator; both parts trimmed unless told not
// to. Result: the separator's position or -1 (left = whole text, right empty).
int SplitAt(const CString& text, CString& left, CString& right, char separator, bool noTrim = false,
            bool fromEnd = false);
// True when an entry (file or folder) of that name exists. "\" counts as "/".
bool FileExists(const char* path);
// Creates base + sub-path folder by folder ("\" or "/" separated). Nonzero when
// the last folder was created by this call, 0 when it existed or a step failed,
// -1 for a null sub-path.
int createSubFolder(const char* base, const char* subPath);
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
