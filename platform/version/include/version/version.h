// Version information of the suite's programs and libraries.
//
// The build writes it into each module as an ELF note (q9_version_info in
// cmake/Q9Version.cmake); this is the one reader. The functions keep the shape
// of the classic version-resource calls: the size, a copy of the block, and
// queries into the block ("\" for the fixed part, "\StringFileInfo\<any>\Name"
// for a string field such as CompanyName, ProductName or FileDescription).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The size of the module's version block; 0 with the thread's last error set
// (2 no such file, 11 not a readable module, 1813 no version note) when there is none.
DWORD GetFileVersionInfoSizeA(LPCSTR a_pszFile, DWORD* a_pdwHandle);
// Copies the version block (at most a_dwLen bytes); FALSE with the last error set.
BOOL GetFileVersionInfoA(LPCSTR a_pszFile, DWORD a_dwHandle, DWORD a_dwLen, LPVOID a_pData);
// Points into the block: "\" gives the VS_FIXEDFILEINFO, "\StringFileInfo\<code page>\Name"
// a zero-terminated string field (length in characters with the terminator),
// "\VarFileInfo\Translation" the translations as pairs of 16-bit words,
// language then code page (length in bytes). A note string named
// "llllcccc\Name" belongs to that one translation; a plain name to all of
// them. The translations are 0409/04b0 when a plain name or no string exists,
// then those of the qualified names in order.
BOOL VerQueryValueA(LPCVOID a_pBlock, LPCSTR a_pszSubBlock, LPVOID* a_ppBuffer, UINT* a_puLen);

namespace q9ver {

struct VersionNote {
  DWORD fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
  std::vector<std::pair<std::string, std::string>> strings;
};

// Reads the version note of an ELF file: 0, or 2, 11 or 1813 as above.
DWORD ReadVersionNote(const char* a_pszFile, VersionNote& a_rNote);
// The same on a file's bytes (exposed for the fuzz target and tests).
DWORD ParseVersionNote(const unsigned char* a_pData, std::size_t a_nSize, VersionNote& a_rNote);

}  // namespace q9ver
