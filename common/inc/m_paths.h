// Where things are on the machine, and what a system error number means.
//
// Paths are native here: the folder separator that these functions add is
// "/" (a "\" is still recognised where a path is taken apart or tested for a
// trailing separator, so texts written for the original system keep working).
// The machine's folders map as follows:
//   temporary folder      $TMPDIR, else /tmp/q9-<uid>, a 0700 folder of the user's own
//   "Windows" folder      /var/lib/q9 (machine-wide data of the suite)
//   system folder         the folder of the system's libraries (/usr/lib/<multiarch> or /usr/lib)
//   local application data $XDG_DATA_HOME, else ~/.local/share
#pragma once

#include "m_strings.h"
#include "win/types.h"

// Full path of the file of a module: null for the running program, else any
// address inside the module (a function or object of it). Throws UException.
CString SGetModuleFileName(const void* module = nullptr);
// Folder of the running program, ending with "/". Throws UException.
CString SGetModuleFolder();

// Splits at the last "/" or "\": the folder keeps the separator (as "/"), the
// file name follows it. "." and ".." as file names stay in the folder. Always true.
bool SplitPath(const CString& path, CString& folder, CString& fileName);
CString SGetFileName(const CString& path);
// Appends "/" unless the text ends with "/" or "\"; an empty text stays empty.
CString SAddBackslash(const CString& path);
// Removes one trailing "/" or "\".
CString SRemoveBackslash(const CString& path);

// The user's temporary folder, ending with "/". Throws "SGetTempPath() - error=%d".
CString SGetTempPath();
// Creates a new empty file "<prefix (3 characters)>XXXXXX.tmp" (mode 0600)
// in the folder and returns its path. Throws UException.
CString SGetTempFileName(const CString& folder, const CString& prefix);
CString SGetSystemDirectory();
CString SGetWindowsDirectory();
// The shared "Windows" folder, without a trailing separator.
CString SGetSystemWindowsDirectory();
// The "Windows" folder followed by "Temp"; empty when that folder is empty.
CString SGetWindowsTempDirectory();
// The temporary folder of the machine's services, where their logs are and
// the log view looks: the machine setting "SystemTempFolder" under the
// logging key, else the "Windows" folder's Temp.
CString SGetServiceTempFolder();
CString SGetCurrentDirectory();
// The environment variable "SystemRoot", else the "Windows" folder.
CString SGetSystemRoot();
// The user's local application data folder, without a trailing separator,
// created (0700) when asked; empty on failure.
CString SSHGetSpecialFolderPath(bool create);
// Shell folder identifiers that SGetSpecialFolderPath knows.
constexpr int CSIDL_APPDATA = 0x001A;         // $XDG_CONFIG_HOME, else ~/.config
constexpr int CSIDL_COMMON_APPDATA = 0x0023;  // $Q9_COMMON_APPDATA when set (absolute), else /etc
// The programs of all users: the "applications" folder of the first data
// folder of XDG_DATA_DIRS (default /usr/local/share), where desktop entries live.
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
// Installed programs: $Q9_PROGRAM_FILES when set (absolute), else /opt.
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
// The folder's path without a trailing separator, created (0700 for the
// user's, 0755 for the machine's) when asked; empty when the identifier is not
// known or the folder cannot be had (the last error says why).
CString SGetSpecialFolderPath(int csidl, bool create = false);
// A program of the suite that a module runs: beside the module when it is
// there, else in the installed program folder ("Q9 VPN" in the program-files
// folder), where a control the browser's cache holds finds the programs it
// runs; the path beside the module when neither has it.
CString SFindSuiteProgram(const CString& moduleFolder, const char* name);
// The machine's and the user's folders for downloaded controls.
CString SGetDownloadedProgramFilesFolder();
CString SGetUserDownloadedProgramFilesFolder(bool create);
// Expands %NAME% references from the environment; unknown names stay as written.
// %ProgramFiles% (any letter case), when the environment has no such variable,
// is the program-files folder (CSIDL_PROGRAM_FILES).
CString SExpandEnvironmentStrings(const char* text);

// "%d (0x%x) " and the system's text for the error number (without its line end),
// else the text of the network and signature table (m_neterrors.h).
CString SGetErrorText(DWORD code);
CString SGetLastErrorText();
