// A file's times as FILETIMEs (100 ns since 1601), on an open file.
//
// The last-write time is the file's modification time. A creation time
// cannot be set on this system's file systems; the suite keeps one it sets in
// the file's extended attribute "user.q9.crtime" (the FILETIME as 8 bytes,
// least significant first), and reads it from there before the birth time
// that the file system records (statx), and before the last change of the
// inode where there is no birth time either.
#pragma once

#include "win/types.h"

constexpr const char* kCreationTimeAttribute = "user.q9.crtime";

// False with the last error set when the time cannot be read.
bool GetFileCreationTime(int a_fd, FILETIME* a_pTime);
bool GetFileLastWriteTime(int a_fd, FILETIME* a_pTime);
// Keeps the creation time in the attribute; false with the last error set
// (ERROR_NOT_SUPPORTED where the file system takes no user attributes).
bool SetFileCreationTime(int a_fd, const FILETIME& a_time);
// Sets the modification time alone.
bool SetFileLastWriteTime(int a_fd, const FILETIME& a_time);
// Now (UTC) as a FILETIME.
FILETIME GetSystemTimeAsFileTime();
