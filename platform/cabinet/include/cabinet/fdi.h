// File decompression interface (FDI) of the cabinet layer: the four
// operations and the notification callback in the shape callers expect of
// the system's cabinet library, decoded by libmspack. Order of notifications:
// cabinet information once, then for every file a copy request and, when the
// caller took the file, its close information.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace q9cab {

using INT_PTR = std::intptr_t;
using USHORT = std::uint16_t;
using HFDI = void*;

struct ERF {
  int erfOper;  // an FDIERROR value
  int erfType;  // the decoder's own error number
  BOOL fError;
};

enum FDIERROR {
  FDIERROR_NONE,
  FDIERROR_CABINET_NOT_FOUND,
  FDIERROR_NOT_A_CABINET,
  FDIERROR_UNKNOWN_CABINET_VERSION,
  FDIERROR_CORRUPT_CABINET,
  FDIERROR_ALLOC_FAIL,
  FDIERROR_BAD_COMPR_TYPE,
  FDIERROR_MDI_FAIL,
  FDIERROR_TARGET_FILE,
  FDIERROR_RESERVE_MISMATCH,
  FDIERROR_WRONG_CABINET,
  FDIERROR_USER_ABORT,
  FDIERROR_EOF,
};

struct FDICABINETINFO {
  long cbCabinet;
  USHORT cFolders;
  USHORT cFiles;
  USHORT setID;
  USHORT iCabinet;
  BOOL fReserve;
  BOOL hasprev;
  BOOL hasnext;
};

enum FDINOTIFICATIONTYPE {
  fdintCABINET_INFO,
  fdintPARTIAL_FILE,
  fdintCOPY_FILE,
  fdintCLOSE_FILE_INFO,
  fdintNEXT_CABINET,
  fdintENUMERATE,
};

struct FDINOTIFICATION {
  long cb;       // copy: the file's size; close: 1 when the file is to be run
  char* psz1;    // copy/close: the file's name in the cabinet; cabinet info: next cabinet
  char* psz2;    // cabinet info: next disk
  char* psz3;    // cabinet info: the cabinet's path
  void* pv;      // the caller's value
  INT_PTR hf;    // close: the handle that the copy request answered
  USHORT date;   // DOS date and time, local time
  USHORT time;
  USHORT attribs;  // read-only 0x01, hidden 0x02, system 0x04, archive 0x20, UTF-8 name 0x80
  USHORT setID;
  USHORT iCabinet;
  USHORT iFolder;
  int fdie;
};

constexpr USHORT _A_RDONLY = 0x01;
constexpr USHORT _A_HIDDEN = 0x02;
constexpr USHORT _A_SYSTEM = 0x04;
constexpr USHORT _A_ARCH = 0x20;
constexpr USHORT _A_EXEC = 0x40;
constexpr USHORT _A_NAME_IS_UTF = 0x80;
constexpr int cpu80386 = 1;

using PFNALLOC = void* (*)(ULONG cb);
using PFNFREE = void (*)(void* pv);
using PFNOPEN = INT_PTR (*)(char* pszFile, int oflag, int pmode);
using PFNREAD = UINT (*)(INT_PTR hf, void* pv, UINT cb);
using PFNWRITE = UINT (*)(INT_PTR hf, void* pv, UINT cb);
using PFNCLOSE = int (*)(INT_PTR hf);
using PFNSEEK = long (*)(INT_PTR hf, long dist, int seektype);
using PFNFDINOTIFY = INT_PTR (*)(FDINOTIFICATIONTYPE fdint, FDINOTIFICATION* pfdin);

HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
               PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType, ERF* perf);
// Reads the header at the file's current position (restored afterwards).
BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, FDICABINETINFO* pfdici);
// Extracts the cabinet pszCabPath + pszCabinet through the notifications.
BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags, PFNFDINOTIFY pfnfdin, void* pfnfdid,
             void* pvUser);
BOOL FDIDestroy(HFDI hfdi);

// The cabinet library is loaded by name ("CABINET") for each use.
using HMODULE = void*;
using FARPROC = void (*)();
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

}  // namespace q9cab
