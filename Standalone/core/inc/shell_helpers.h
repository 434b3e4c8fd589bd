// Shortcuts, special folders, string resources and version texts of the
// client program.
#pragma once

#include "dlg/dialog.h"
#include "m_strings.h"
#include "win/types.h"

// A shell shortcut is a desktop entry (a ".desktop" file): it starts the
// target program (Exec), shows the shortcut file's name (Name) and the
// description (Comment); the icon is the target's icon of that index, named
// "<target file name>-<index>" in the icon theme. Written whole through a
// temporary file, mode 0644. S_OK, or the error as an HRESULT after the
// warning "Save failed: %1".
HRESULT CreateLink(const char* targetPath, const char* linkPath, const char* description, int iconIndex);

// A string of the module's string table in the user's language, of any
// length; empty when there is none (or, after a warning, when it is longer
// than the largest buffer, 112000 bytes).
CStringW loadStringFromResources(UINT id, HINSTANCE module);

// "major.minor.build.revision" of a module of the suite (the parts joined by
// the separator); empty when it carries no version.
CString GetFileVersionText(const char* path, char separator = '.');
