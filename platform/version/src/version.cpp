// The reader of the version notes that q9_version_info writes into modules.
#include "version/version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>

namespace q9ver {
namespace {

constexpr std::uint32_t kNoteType = 1;
constexpr std::uint32_t kNoteFormat = 1;
constexpr std::uint32_t kDescHeader = 5 * 4;       // format and four version words
constexpr std::size_t kMaxNoteSection = 1u << 20;  // a version note is small; refuse anything huge
constexpr unsigned kMaxSections = 65535;

// Reads exactly n bytes at an offset; false when the file is shorter.
using ReadAt = std::function<bool(std::uint64_t offset, void* buffer, std::size_t n)>;

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::size_t Align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// Fills the note from one descriptor; false when it is not ours or is malformed.
bool ParseDesc(const unsigned char* d, std::size_t n, VersionNote& note) {
  if (n < kDescHeader || Le32(d) != kNoteFormat) return false;
  VersionNote out;
  out.fileMS = Le32(d + 4);
  out.fileLS = Le32(d + 8);
  out.productMS = Le32(d + 12);
  out.productLS = Le32(d + 16);
  std::size_t pos = kDescHeader;
  // name\0value\0 ... ending with an empty name (or the end of the descriptor).
  while (pos < n && d[pos] != 0) {
    const void* nameEnd = std::memchr(d + pos, 0, n - pos);
    if (!nameEnd) return false;
    std::size_t nameLen = static_cast<const unsigned char*>(nameEnd) - (d + pos);
    std::string name(reinterpret_cast<const char*>(d + pos), nameLen);
    pos += nameLen + 1;
    if (pos >= n) return false;
    const void* valueEnd = std::memchr(d + pos, 0, n - pos);
    if (!valueEnd) return false;
    std::size_t valueLen = static_cast<const unsigned char*>(valueEnd) - (d + pos);
    out.strings.emplace_back(std::move(name), std::string(reinterpret_cast<const char*>(d + pos), valueLen));
    pos += valueLen + 1;
  }
  note = std::move(out);
  return true;
}

// Walks the notes of one SHT_NOTE section.
bool FindInNotes(const std::vector<unsigned char>& s, VersionNote& note) {
  std::size_t pos = 0;
  while (s.size() - pos >= 12) {
    std::uint32_t namesz = Le32(&s[pos]), descsz = Le32(&s[pos + 4]), type = Le32(&s[pos + 8]);
    pos += 12;
    if (namesz > s.size() - pos) return false;
    std::size_t nameAt = pos;
    pos += Align4(namesz);
    if (pos > s.size() || descsz > s.size() - pos) return false;
    std::size_t descAt = pos;
    pos += Align4(descsz);
    if (type == kNoteType && namesz == 3 && std::memcmp(&s[nameAt], "Q9", 3) == 0 &&
        ParseDesc(&s[descAt], descsz, note))
      return true;
    if (pos > s.size()) return false;
  }
  return false;
}

// Where the section table of one ELF class lies, from the file header.
template <class Ehdr, class Shdr>
DWORD ReadSectionTable(const ReadAt& read, std::uint64_t& shoff, unsigned& shnum, unsigned& shentsize) {
  Ehdr h;
  if (!read(0, &h, sizeof h)) return ERROR_BAD_FORMAT;
  shoff = h.e_shoff;
  shnum = h.e_shnum;
  shentsize = h.e_shentsize;
  if (shentsize < sizeof(Shdr)) return shnum ? ERROR_BAD_FORMAT : ERROR_RESOURCE_TYPE_NOT_FOUND;
  return 0;
}

// The type, place and size of one section of one ELF class.
template <class Shdr>
bool ReadSection(const ReadAt& read, std::uint64_t at, std::uint32_t& type, std::uint64_t& offset,
                 std::uint64_t& size) {
  Shdr sh;
  if (!read(at, &sh, sizeof sh)) return false;
  type = sh.sh_type;
  offset = sh.sh_offset;
  size = sh.sh_size;
  return true;
}

DWORD Parse(const ReadAt& read, VersionNote& note) {
  unsigned char ident[EI_NIDENT];
  if (!read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return ERROR_BAD_FORMAT;
  // Modules of this platform are little-endian; the header fields are read as such.
  if (ident[EI_DATA] != ELFDATA2LSB) return ERROR_BAD_FORMAT;
  std::uint64_t shoff = 0;
  unsigned shnum = 0, shentsize = 0;
  bool is64 = ident[EI_CLASS] == ELFCLASS64;
  DWORD rc;
  if (is64) rc = ReadSectionTable<Elf64_Ehdr, Elf64_Shdr>(read, shoff, shnum, shentsize);
  else if (ident[EI_CLASS] == ELFCLASS32) rc = ReadSectionTable<Elf32_Ehdr, Elf32_Shdr>(read, shoff, shnum, shentsize);
  else rc = ERROR_BAD_FORMAT;
  if (rc != 0) return rc;
  if (shoff == 0 || shnum == 0) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (shnum > kMaxSections) return ERROR_BAD_FORMAT;

  for (unsigned i = 0; i < shnum; ++i) {
    std::uint64_t at = shoff + static_cast<std::uint64_t>(i) * shentsize;
    if (at < shoff) return ERROR_BAD_FORMAT;
    std::uint32_t type;
    std::uint64_t offset, size;
    if (!(is64 ? ReadSection<Elf64_Shdr>(read, at, type, offset, size)
               : ReadSection<Elf32_Shdr>(read, at, type, offset, size)))
      return ERROR_BAD_FORMAT;
    if (type != SHT_NOTE || size == 0 || size > kMaxNoteSection) continue;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    if (!read(offset, bytes.data(), bytes.size())) continue;
    if (FindInNotes(bytes, note)) return 0;
  }
  return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// A string named "llllcccc\Name" belongs to that translation only (language
// and code page in hexadecimal); a plain name belongs to every translation.
bool SplitTranslation(const std::string& name, unsigned* code, std::string* plain) {
  if (name.size() < 10 || name[8] != '\\') return false;
  unsigned value = 0;
  for (int i = 0; i < 8; ++i) {
    char c = name[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    value = value << 4 | digit;
  }
  if (code) *code = value;
  if (plain) *plain = name.substr(9);
  return true;
}

// The translations of a note: US English with Unicode (the resource tools'
// default) first when any plain name exists or there are no strings, then
// those of the qualified names in order of first appearance.
std::vector<unsigned> Translations(const VersionNote& note) {
  std::vector<unsigned> out;
  bool plain = note.strings.empty();
  for (const auto& entry : note.strings) {
    unsigned code;
    if (!SplitTranslation(entry.first, &code, nullptr)) plain = true;
  }
  if (plain) out.push_back(0x040904B0u);
  for (const auto& entry : note.strings) {
    unsigned code;
    if (SplitTranslation(entry.first, &code, nullptr) && std::find(out.begin(), out.end(), code) == out.end())
      out.push_back(code);
  }
  return out;
}

// The block handed out by GetFileVersionInfoA: the fixed part, then the
// strings as name\0value\0 pairs and a final \0, then (4-aligned) the
// number of translations and each as two 16-bit words, language first.
std::vector<unsigned char> BuildBlock(const VersionNote& note) {
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = 0xFEEF04BDu;
  fixed.dwStrucVersion = 0x00010000u;
  fixed.dwFileVersionMS = note.fileMS;
  fixed.dwFileVersionLS = note.fileLS;
  fixed.dwProductVersionMS = note.productMS;
  fixed.dwProductVersionLS = note.productLS;
  fixed.dwFileFlagsMask = 0x3F;
  std::vector<unsigned char> block(sizeof fixed);
  std::memcpy(block.data(), &fixed, sizeof fixed);
  for (const auto& [name, value] : note.strings) {
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(0);
    block.insert(block.end(), value.begin(), value.end());
    block.push_back(0);
  }
  block.push_back(0);
  block.resize(Align4(block.size()), 0);
  std::vector<unsigned> translations = Translations(note);
  std::uint32_t count = static_cast<std::uint32_t>(translations.size());
  const auto* countBytes = reinterpret_cast<const unsigned char*>(&count);
  block.insert(block.end(), countBytes, countBytes + 4);
  for (unsigned code : translations) {
    std::uint16_t words[2] = {static_cast<std::uint16_t>(code >> 16), static_cast<std::uint16_t>(code & 0xFFFF)};
    const auto* bytes = reinterpret_cast<const unsigned char*>(words);
    block.insert(block.end(), bytes, bytes + 4);
  }
  return block;
}

DWORD ReadBlock(const char* file, std::vector<unsigned char>& block) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  VersionNote note;
  DWORD rc = ReadVersionNote(file, note);
  if (rc) return rc;
  block = BuildBlock(note);
  return 0;
}

}  // namespace

DWORD ReadVersionNote(const char* a_pszFile, VersionNote& a_rNote) {
  int fd = ::open(a_pszFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
  ReadAt read = [fd](std::uint64_t offset, void* buffer, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n) {
      ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  DWORD rc = Parse(read, a_rNote);
  ::close(fd);
  return rc;
}

DWORD ParseVersionNote(const unsigned char* a_pData, std::size_t a_nSize, VersionNote& a_rNote) {
  ReadAt read = [a_pData, a_nSize](std::uint64_t offset, void* buffer, std::size_t n) {
    if (offset > a_nSize || n > a_nSize - offset) return false;
    std::memcpy(buffer, a_pData + offset, n);
    return true;
  };
  return Parse(read, a_rNote);
}

}  // namespace q9ver

DWORD GetFileVersionInfoSizeA(LPCSTR a_pszFile, DWORD* a_pdwHandle) {
  if (a_pdwHandle) *a_pdwHandle = 0;
  std::vector<unsigned char> block;
  DWORD rc = q9ver::ReadBlock(a_pszFile, block);
  if (rc) {
    SetLastError(rc);
    return 0;
  }
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoA(LPCSTR a_pszFile, DWORD, DWORD a_dwLen, LPVOID a_pData) {
  if (!a_pData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> block;
  DWORD rc = q9ver::ReadBlock(a_pszFile, block);
  if (rc) {
    SetLastError(rc);
    return FALSE;
  }
  // A short buffer is refused: a cut block could leave a query without its terminators.
  if (a_dwLen < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(a_pData, block.data(), block.size());
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID a_pBlock, LPCSTR a_pszSubBlock, LPVOID* a_ppBuffer, UINT* a_puLen) {
  if (!a_pBlock || !a_pszSubBlock || !a_ppBuffer) return FALSE;
  auto* block = static_cast<const unsigned char*>(a_pBlock);
  if (std::strcmp(a_pszSubBlock, "\\") == 0) {
    *a_ppBuffer = const_cast<unsigned char*>(block);
    if (a_puLen) *a_puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  const char* p = reinterpret_cast<const char*>(block + sizeof(VS_FIXEDFILEINFO));
  if (strcasecmp(a_pszSubBlock, "\\VarFileInfo\\Translation") == 0) {
    while (*p) p += std::strlen(p) + 1, p += std::strlen(p) + 1;
    std::size_t at = q9ver::Align4(static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(p) + 1 - block));
    std::uint32_t count;
    std::memcpy(&count, block + at, 4);
    if (count == 0) return FALSE;
    *a_ppBuffer = const_cast<unsigned char*>(block + at + 4);
    if (a_puLen) *a_puLen = count * 4;
    return TRUE;
  }
  static const char kPrefix[] = "\\StringFileInfo\\";
  if (strncasecmp(a_pszSubBlock, kPrefix, sizeof kPrefix - 1) != 0) return FALSE;
  const char* name = std::strrchr(a_pszSubBlock, '\\') + 1;
  if (name <= a_pszSubBlock + sizeof kPrefix - 1 || !*name) return FALSE;  // the code-page part is needed
  // "llllcccc\Name" for a string of one translation.
  std::string qualified(a_pszSubBlock + sizeof kPrefix - 1, name);
  qualified += name;
  while (*p) {
    const char* value = p + std::strlen(p) + 1;
    bool own = q9ver::SplitTranslation(p, nullptr, nullptr);
    if (own ? strcasecmp(p, qualified.c_str()) == 0 : strcasecmp(p, name) == 0) {
      *a_ppBuffer = const_cast<char*>(value);
      if (a_puLen) *a_puLen = static_cast<UINT>(std::strlen(value) + 1);
      return TRUE;
    }
    p = value + std::strlen(value) + 1;
  }
  return FALSE;
}
