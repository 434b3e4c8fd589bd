// Named sections: memory that the processes of one user share by name. A
// section is a file of the "sections" folder of the user's runtime folder,
// named as win::SharedObjectFileName names it (never a name in /dev/shm,
// which every user of the machine shares). Each process that has it open
// holds a shared lock on the file; a creator that finds nobody else holding
// it starts it zeroed, as a new section starts.
#pragma once

#include <cstddef>

#include "win/types.h"

constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Creates or opens the named section of at least sizeLow bytes (only
// INVALID_HANDLE_VALUE as the file and a name are taken). The last error is
// ERROR_ALREADY_EXISTS when another process has it open, else 0. Null with
// the last error set on failure (ERROR_ACCESS_DENIED: the file is not a
// plain file of the user's own). Closed with CloseHandle.
HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow, const char* name);
// Maps `bytes` of the section (0: all of it) from the offset; null with the last error set.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t bytes);
BOOL UnmapViewOfFile(LPCVOID view);
