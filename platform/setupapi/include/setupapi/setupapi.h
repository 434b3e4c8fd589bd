// Installation of sections of a setup .inf, in the shape of the classic setup
// library: open the file, install a section with a file-queue callback, close.
//
// A small engine of our own that understands these directives of an install
// section: CopyFiles (sections of "target[,source]" lines or "@file"),
// DelFiles (file names) and RenFiles ("new,old" lines), with DestinationDirs
// for their folders; AddReg, DelReg and BitReg (a byte of a binary value, its
// bits set or cleared); UpdateInis and Ini2Reg (INI files in the "Windows"
// folder or below a "%id%" folder); RegisterDlls and UnRegisterDlls (modules
// registered through their exported DllRegisterServer and
// DllUnregisterServer). A section that holds any other directive (AddService
// and ProfileItems, which have no counterpart here, among them) is refused
// whole with ERROR_NOT_SUPPORTED before anything is done; the caller logs
// LastRefusal(). File names from the .inf are plain names or relative paths
// that stay below their folders; anything else is refused.
//
// Folder ids of DestinationDirs and of RegisterDlls lines: 1 the source root,
// 10 the "Windows" folder, 11 the system folder, 12 its drivers folder,
// 17 the "Windows" folder's "inf" folder, -1 an absolute folder given as the
// sub-folder; the same numbers between percent signs ("%11%") in a field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "registry/registry.h"
#include "win/types.h"

using HINF = void*;
using PCSTR = const char*;

inline HINF const INVALID_HINF = reinterpret_cast<HINF>(static_cast<std::intptr_t>(-1));

constexpr DWORD INF_STYLE_NONE = 0;
constexpr DWORD INF_STYLE_OLDNT = 1;
constexpr DWORD INF_STYLE_WIN4 = 2;

// Operations of SetupInstallFromInfSectionA.
constexpr UINT SPINST_LOGCONFIG = 0x1;
constexpr UINT SPINST_INIFILES = 0x2;
constexpr UINT SPINST_REGISTRY = 0x4;
constexpr UINT SPINST_INI2REG = 0x8;
constexpr UINT SPINST_FILES = 0x10;
constexpr UINT SPINST_BITREG = 0x20;
constexpr UINT SPINST_REGSVR = 0x40;
constexpr UINT SPINST_UNREGSVR = 0x80;
constexpr UINT SPINST_PROFILEITEMS = 0x100;
constexpr UINT SPINST_ALL = 0x1FF;

// Copy flags.
constexpr UINT SP_COPY_DELETESOURCE = 0x1;
constexpr UINT SP_COPY_REPLACEONLY = 0x2;
constexpr UINT SP_COPY_NEWER_OR_SAME = 0x4;
constexpr UINT SP_COPY_NOOVERWRITE = 0x8;
constexpr UINT SP_COPY_IN_USE_NEEDS_REBOOT = 0x100;
constexpr UINT SP_COPY_FORCE_NEWER = 0x2000;

// Notifications of the file-queue callback and its answers.
constexpr UINT SPFILENOTIFY_STARTQUEUE = 1;
constexpr UINT SPFILENOTIFY_ENDQUEUE = 2;
constexpr UINT SPFILENOTIFY_STARTSUBQUEUE = 3;
constexpr UINT SPFILENOTIFY_ENDSUBQUEUE = 4;
constexpr UINT SPFILENOTIFY_STARTDELETE = 5;
constexpr UINT SPFILENOTIFY_ENDDELETE = 6;
constexpr UINT SPFILENOTIFY_DELETEERROR = 7;
constexpr UINT SPFILENOTIFY_STARTRENAME = 8;
constexpr UINT SPFILENOTIFY_ENDRENAME = 9;
constexpr UINT SPFILENOTIFY_RENAMEERROR = 10;
constexpr UINT SPFILENOTIFY_STARTCOPY = 11;
constexpr UINT SPFILENOTIFY_ENDCOPY = 12;
constexpr UINT SPFILENOTIFY_COPYERROR = 13;
constexpr UINT SPFILENOTIFY_NEEDMEDIA = 14;
constexpr UINT SPFILENOTIFY_LANGMISMATCH = 0x10000;
constexpr UINT SPFILENOTIFY_TARGETEXISTS = 0x20000;
constexpr UINT SPFILENOTIFY_TARGETNEWER = 0x40000;
constexpr UINT FILEOP_ABORT = 0;
constexpr UINT FILEOP_DOIT = 1;
constexpr UINT FILEOP_SKIP = 2;
constexpr UINT FILEOP_RETRY = FILEOP_DOIT;

// The file of a copy notification (Param1).
struct FILEPATHS_A {
  PCSTR Target;
  PCSTR Source;
  UINT Win32Error;
  DWORD Flags;
};

using PSP_FILE_CALLBACK_A = UINT (*)(void* context, UINT notification, UINT_PTR param1, UINT_PTR param2);

// Errors of the setup library.
constexpr DWORD ERROR_EXPECTED_SECTION_NAME = 0xE0000000u;
constexpr DWORD ERROR_BAD_SECTION_NAME_LINE = 0xE0000001u;
constexpr DWORD ERROR_SECTION_NAME_TOO_LONG = 0xE0000002u;
constexpr DWORD ERROR_GENERAL_SYNTAX = 0xE0000003u;
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100u;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101u;
constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102u;

// Opens an .inf; INVALID_HINF with the last error set (2 missing, 13 not
// readable as text, ERROR_WRONG_INF_STYLE without a [Version] signature of
// the asked style, a syntax error with its line in *errorLine).
HINF SetupOpenInfFileA(PCSTR fileName, PCSTR infClass, DWORD infStyle, UINT* errorLine);
void SetupCloseInfFile(HINF inf);

// The default queue callback's context: what it may show (nothing here but
// the decisions it makes) and for which window.
void* SetupInitDefaultQueueCallback(HWND owner);
void* SetupInitDefaultQueueCallbackEx(HWND owner, HWND progress, UINT message, DWORD reserved1, void* reserved2);
void SetupTermDefaultQueueCallback(void* context);
// Copies are done, a target that exists is replaced, and an error aborts the
// operation: there is no one to ask here.
UINT SetupDefaultQueueCallbackA(void* context, UINT notification, UINT_PTR param1, UINT_PTR param2);

// Installs the section's operations that the flags name; TRUE, or FALSE with
// the last error set. Files come from below sourceRoot.
BOOL SetupInstallFromInfSectionA(HWND owner, HINF inf, PCSTR section, UINT flags, HKEY relativeKeyRoot,
                                 PCSTR sourceRoot, UINT copyFlags, PSP_FILE_CALLBACK_A callback, void* context,
                                 void* deviceInfoSet, void* deviceInfoData);

namespace q9setup {

// The folder of a folder id as the engine resolves it; empty for an id it
// does not know. The source root is given for id 1.
std::string FolderOfId(long id, const std::string& sourceRoot);

// The folders of ids 10, 11 and 12 come from this function; without one they
// are unknown. An installer sets its default (replace false: a resolver that
// is set already, a test's private folders for instance, stays).
void SetFolderResolver(std::function<std::string(long id)> resolver, bool replace = true);

// Copies a regular file through a temporary file "<tempPrefix>XXXXXX" (in the
// target's folder) that is renamed over the target, so the target is never
// seen half written; the file's mode bits up to 0755 are kept. 0 or the error
// number; a source that is not a regular file gives notRegular.
DWORD CopyFileReplacing(const std::string& source, const std::string& target, const std::string& tempPrefix,
                        DWORD notRegular);

// An INI file as lines: sections "[name]" and "key=value" entries, names
// compared without letter case, every other line kept as it is. Save writes
// it whole through a temporary file renamed over it.
class IniFile {
 public:
  // A file that is not there loads as an empty one.
  DWORD Load(const std::string& path);
  DWORD Save(const std::string& path) const;
  std::vector<std::pair<std::string, std::string>> Entries(const std::string& section) const;
  bool Get(const std::string& section, const std::string& key, std::string* value) const;
  // Replaces every entry of the key, or adds one at the end of the section
  // (a new section at the end of the file).
  void Set(const std::string& section, const std::string& key, const std::string& value);
  void Remove(const std::string& section, const std::string& key);

 private:
  std::pair<std::size_t, std::size_t> Body(const std::string& section) const;
  std::vector<std::string> lines_;
};

// Why the calling thread's last SetupInstallFromInfSectionA refused its
// section (the directive and its line); empty when it did not.
const std::string& LastRefusal();

}  // namespace q9setup
