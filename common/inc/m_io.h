// Files and folders: existence, size, whole-file reading, chains of
// sub-folders, and emptying a folder tree through a per-item callback.
//
// Paths are native; a "\" in a path counts as a folder separator too, as it
// does in the texts the suite builds from the original system's conventions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "m_strings.h"
#include "win/types.h"

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link

constexpr std::size_t MAX_PATH = 260;

// What a folder walk knows about an item. A symbolic link is never a
// directory here (it carries FILE_ATTRIBUTE_REPARSE_POINT), so a walk never
// follows one out of its tree.
template <typename Ch>
struct WIN32_FIND_DATA_T {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  Ch cFileName[MAX_PATH];
  Ch cAlternateFileName[14];
};
using WIN32_FIND_DATAA = WIN32_FIND_DATA_T<char>;
using WIN32_FIND_DATAW = WIN32_FIND_DATA_T<char16_t>;

// The per-item callback of EmptyFolderEx: the item, its full path, the caller's value.
using DelItemProc = int (*)(const WIN32_FIND_DATAA* item, const char* fullPath, void* user);
using DelItemProcW = int (*)(const WIN32_FIND_DATAW* item, const char16_t* fullPath, void* user);

// A time of the file system as a FILETIME (100 ns since 1601).
FILETIME ToFileTime(const struct timespec& t);

// True when a file or folder of that name exists, or, when the last part of
// the path holds "*" or "?", when anything in the folder matches it.
bool FileExists(const char* path);
// The file's size; throws UException for a null path or when the file cannot be examined.
ULONGLONG UGetFileSize(const char* path);
// The whole file read as text (CR LF read as LF); the default when it cannot be read.
CString readFromFile(const char* path, const char* defaultText);
// The answer of readRegularFile for a file above its bound (ERROR_FILE_TOO_LARGE).
constexpr DWORD kErrorFileTooLarge = 223;
// The bytes of a file whose name came from elsewhere (a configured or offered
// address), read only when it is a regular file of at most maxBytes: a FIFO,
// a device or a folder is refused before anything is read, so the call
// neither blocks nor reads without end. Symbolic links are followed; what is
// judged is the file opened. 0 with the bytes; ERROR_NOT_SUPPORTED for a file
// that is not regular; kErrorFileTooLarge; the file system's error
// (ERROR_FILE_NOT_FOUND ...); ERROR_INVALID_PARAMETER for no name.
DWORD readRegularFile(const char* path, std::size_t maxBytes, std::string* bytes);
// Creates the folders of the relative path one below the other under the
// base folder. Non-zero when the last one was created by this call; 0 when
// it existed or a step failed; -1 for a null relative path.
int createSubFolder(const char* baseFolder, const char* relativePath);
// Walks the content of the folder depth-first and hands every item to the
// callback, a directory after its content; the folder itself is not handed
// over. The result of the last callback; 0 for an empty folder; the
// exception's code (-1) when the folder cannot be read.
int EmptyFolderEx(const char* folder, DelItemProc callback, void* user);
// The same walk with wide texts; a folder that cannot be read is logged as a
// warning ("FindFirstFile (%1) failed (error: %2)") before the failure.
int EmptyFolderExW(const char16_t* folder, DelItemProcW callback, void* user);
// The deleting callback: 0 when the item was deleted, else the last error
// after 10 attempts 10 ms apart.
int DefDelItemProc(const WIN32_FIND_DATAA* item, const char* fullPath, void* user);
// This system deletes nothing at boot: an item that could not be deleted is
// put on a list of pending deletes (the user's; the machine's when running as
// root) that the suite's programs replay when they next start. 1 when the
// item is on the list, 0 when it could not be put there.
int ScheduleDeleteAtNextStart(const char* path);
// Deletes what the lists name (the user's, and the machine's when running as
// root): a folder once it is empty, a link itself and never what it points
// to. An item deleted or gone leaves its list; the rest stay for the next
// start. The number of items deleted.
int ReplayPendingDeletes();
