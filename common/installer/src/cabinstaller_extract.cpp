// Cabinet extraction of the package installer.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cabinstaller.h"
#include "inst_helpers.h"
#include "m_paths.h"
#include "m_io.h"
#include "m_log.h"

using namespace q9cab;
using q9inst::NativePath;

namespace {

// The cabinet library table: loaded anew for each extraction.
struct CabinetLibrary {
  // LoadCabinetLibrary sets these members together, and they are cleared together when the library
  // is released, so the two wrappers below take a null pointer to mean that nothing is loaded.
  HMODULE module = nullptr;
  decltype(&FDICreate) create = nullptr;
  decltype(&FDICopy) copy = nullptr;
  decltype(&FDIIsCabinet) isCabinet = nullptr;
  decltype(&FDIDestroy) destroy = nullptr;
};
CabinetLibrary g_cabinet;

const char* kWhere = "UCABInstaller::ExtractCAB";

// Finds the four entry points by name and creates a decompression context with the installer's
// static callbacks. A null answer covers a missing library, a missing function and a failing
// FDICreate alike; the table is then empty again.
HFDI LoadCabinetLibrary(ERF* erf) {
  g_cabinet = {};
  g_cabinet.module = LoadLibraryA("CABINET");
  if (!g_cabinet.module) return nullptr;
  g_cabinet.create = reinterpret_cast<decltype(&FDICreate)>(GetProcAddress(g_cabinet.module, "FDICreate"));
  g_cabinet.copy = reinterpret_cast<decltype(&FDICopy)>(GetProcAddress(g_cabinet.module, "FDICopy"));
  g_cabinet.isCabinet = reinterpret_cast<decltype(&FDIIsCabinet)>(GetProcAddress(g_cabinet.module, "FDIIsCabinet"));
  g_cabinet.destroy = reinterpret_cast<decltype(&FDIDestroy)>(GetProcAddress(g_cabinet.module, "FDIDestroy"));
  HFDI ctx = nullptr;
  // The context is created only when all four functions were found, so ExtractCAB can call
  // isCabinet through the table without testing the pointer.
  if (g_cabinet.create && g_cabinet.copy && g_cabinet.isCabinet && g_cabinet.destroy)
    ctx = g_cabinet.create(UCABInstaller::alloc_function, UCABInstaller::free_function, UCABInstaller::open_function,
                           UCABInstaller::read_function, UCABInstaller::write_function, UCABInstaller::close_function,
                           UCABInstaller::seek_function, cpu80386, erf);
  // Without a context no CabFDIDestroy will follow, so the library has to be released here.
  if (!ctx) {
    FreeLibrary(g_cabinet.module);
    g_cabinet = {};
  }
  return ctx;
}

// The last argument comes back as pv in the notifications, which is how the static
// notification_function finds its installer. FDI joins folder and name as they are, so the folder
// must keep its trailing separator.
BOOL CabFDICopy(HFDI ctx, const CString& name, const CString& folder, UCABInstaller* installer) {
  if (!g_cabinet.copy) return 0;
  return g_cabinet.copy(ctx, const_cast<char*>(name.GetString()), const_cast<char*>(folder.GetString()), 0,
                        UCABInstaller::notification_function, nullptr, installer);
}

// The library is released only after the context is gone, because FDIDestroy itself lives in that
// library. When it fails, the library stays loaded.
BOOL CabFDIDestroy(HFDI ctx) {
  if (!g_cabinet.destroy) return 0;
  BOOL ok = g_cabinet.destroy(ctx);
  if (ok) {
    FreeLibrary(g_cabinet.module);
    g_cabinet = {};
  }
  return ok;
}

// The DOS date and time (local time) as a time point.
bool DosToTime(USHORT date, USHORT time, struct timespec& out) {
  // The date packs the years since 1980, the month and the day; the time packs hours, minutes and
  // two-second units. For example 0x5A21 gives 45, 1 and 1, which is 1 January 2025, and 0x63C5
  // gives 12, 30 and 5, which is 12:30:10.
  struct tm tm {};
  tm.tm_year = ((date >> 9) & 0x7F) + 80;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = (time >> 11) & 0x1F;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  // A negative value makes mktime work out itself whether daylight saving time applied on that
  // date.
  tm.tm_isdst = -1;
  // A zero month or day means no date. Without this test mktime would accept it and roll back,
  // turning day 0 of March into the last day of February.
  if (tm.tm_mon < 0 || tm.tm_mday == 0) return false;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  out = {t, 0};
  return true;
}

// Whether the file is a program to run (a 64-bit little-endian ELF file that
// names a program interpreter, or a static executable), not a library to load.
bool IsElfProgram(const CString& path) {
  int fd = ::open(path.GetString(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  unsigned char header[64];
  bool program = false;
  auto u16 = [](const unsigned char* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); };
  // 64 bytes is the size of the whole 64-bit ELF header, so a shorter file gives a short read and
  // counts as no program.
  if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header[0] == 0x7f &&
      header[1] == 'E' && header[2] == 'L' && header[3] == 'F' && header[4] == 2 /* 64-bit */ &&
      header[5] == 1 /* little-endian */) {
    unsigned type = u16(header + 16);
    std::uint64_t phoff = 0;
    // The table offset is put together from its highest byte down, so the result does not depend
    // on the byte order of the machine.
    for (int i = 7; i >= 0; --i) phoff = (phoff << 8) | header[32 + i];
    unsigned phentsize = u16(header + 54), phnum = u16(header + 56);
    if (type == 2 /* ET_EXEC */) {
      program = true;
    } else if (type == 3 /* ET_DYN */ && phentsize >= 4) {
      // Libraries and position-independent programs share this type; only an interpreter entry
      // among the program headers tells them apart. An entry must hold at least the four bytes of
      // its kind, and a table running past the end of the file stops the search with false.
      for (unsigned i = 0; i < phnum && !program; ++i) {
        unsigned char kind[4];
        if (::pread(fd, kind, sizeof kind, static_cast<off_t>(phoff + std::uint64_t{i} * phentsize)) != 4) break;
        program = (kind[0] | (kind[1] << 8) | (kind[2] << 16) | (static_cast<unsigned>(kind[3]) << 24)) == 3;  // PT_INTERP
      }
    }
  }
  ::close(fd);
  return program;
}

// Read-only is the one attribute a file here can carry: it clears the write
// permissions; otherwise the owner may write. A package's program (the
// access host, say) must stay runnable where it is installed: whoever may
// read it may run it.
void SetAttributes(const CString& path, USHORT attribs) {
  struct stat st {};
  // lstat reports a link as itself, so a link is left alone here; chmod below would follow it and
  // change the file it points to.
  if (lstat(path.GetString(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  mode_t mode = st.st_mode & 07777;
  mode = (attribs & _A_RDONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  // Shifting the read bits right by two gives the matching execute bits: a program with 0644
  // becomes 0755, and a read-only one goes from 0444 to 0555.
  if (IsElfProgram(path)) mode |= (mode & 0444) >> 2;
  chmod(path.GetString(), mode);
}

}  // namespace

void* UCABInstaller::alloc_function(ULONG cb) { return std::malloc(cb); }
void UCABInstaller::free_function(void* pv) { std::free(pv); }

INT_PTR UCABInstaller::open_function(char* pszFile, int oflag, int pmode) {
  int fd = ::open(NativePath(pszFile).GetString(), oflag | O_CLOEXEC, pmode);
  // Callers and log lines read the failure through GetLastError, so errno is carried over at once.
  // The -1 returned is also FDI's sign for a failed open.
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

UINT UCABInstaller::read_function(INT_PTR hf, void* pv, UINT cb) {
  ssize_t n;
  do n = ::read(static_cast<int>(hf), pv, cb);
  while (n < 0 && errno == EINTR);
  return n < 0 ? static_cast<UINT>(-1) : static_cast<UINT>(n);
}

UINT UCABInstaller::write_function(INT_PTR hf, void* pv, UINT cb) {
  const char* p = static_cast<const char*>(pv);
  UINT done = 0;
  // FDI takes a count below cb as a failure, so a partial write is continued: with cb 32768 and
  // 20000 bytes taken, the next call writes the remaining 12768. A write of zero bytes counts as
  // an error, which keeps the loop from running forever.
  while (done < cb) {
    ssize_t n = ::write(static_cast<int>(hf), p + done, cb - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return static_cast<UINT>(-1);
    done += static_cast<UINT>(n);
  }
  return done;
}

int UCABInstaller::close_function(INT_PTR hf) { return ::close(static_cast<int>(hf)); }

long UCABInstaller::seek_function(INT_PTR hf, long dist, int seektype) {
  return static_cast<long>(::lseek(static_cast<int>(hf), dist, seektype));
}

// Called by FDI during CabFDICopy. For a file to copy, -1 ends the extraction and another value is
// the handle to write to. The stop flag is read in each case handled, so a stop takes effect
// between files, not in the middle of one.
INT_PTR UCABInstaller::notification_function(FDINOTIFICATIONTYPE fdint, FDINOTIFICATION* pfdin) {
  auto* installer = static_cast<UCABInstaller*>(pfdin->pv);
  switch (fdint) {
    case fdintCABINET_INFO:
      return (!installer || installer->m_bStop) ? 1 : 0;
    case fdintPARTIAL_FILE:
      return (!installer || installer->m_bStop) ? -1 : 0;
    case fdintCOPY_FILE: {
      if (!installer) return -1;
      CString name = pfdin->psz1;
      // A name that would leave the extraction folder ends the extraction
      // with 87, before anything of it is created.
      if (!q9inst::IsSafeRelativeName(pfdin->psz1)) {
        Q9LOG_ERROR("UCABInstaller::notification_function", "invalid file name in the cabinet", name);
        // FDICopy itself only reports that it failed; ExtractCAB reads this field to return the
        // exact reason.
        installer->m_nExtractError = ERROR_INVALID_PARAMETER;
        return -1;
      }
      // Entry names may mix both separators, so the later one ends the folder part: "a\b/c.txt"
      // gives "a\b". With neither, slash stays -1 and no folder is made.
      int slash = name.ReverseFind('\\');
      if (name.ReverseFind('/') > slash) slash = name.ReverseFind('/');
      if (slash >= 0) {
        CString sub = name.Left(slash);
        // "*" and "?" in an entry's folder are plain characters here, never a pattern.
        if (sub.FindOneOf("*?") >= 0 || !::FileExists(installer->m_csExtractFolder + sub)) {
          // A failure is only logged, because the open below decides whether the file can be
          // written.
          if (::createSubFolder(installer->m_csExtractFolder, sub) == 0) {
            Q9LOG_WARNF("UCABInstaller::notification_function", "Failed to create sub-folder %1 (error: %2)", sub,
                        static_cast<int>(GetLastError()));
          } else if (installer->m_bStop) {
            return -1;
          }
        }
      }
      CString target = installer->m_csExtractFolder + name;
      if (installer->m_bStop) return -1;
      // An existing file is replaced from its start, never written over in
      // place; a link in its place is not followed.
      INT_PTR hf = open_function(const_cast<char*>(target.GetString()), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
      if (hf == -1) {
        Q9LOG_WARNF("UCABInstaller::notification_function", "File_open failed for %1 (error: %2)", target,
                    static_cast<int>(GetLastError()));
        return -1;
      }
      // FDI writes through this handle and hands it back with fdintCLOSE_FILE_INFO, where it is
      // closed.
      return hf;
    }
    case fdintCLOSE_FILE_INFO: {
      // FDI leaves closing to this callback, so it comes first, even after a stop. It also comes
      // before the time is set, so that no later write can change that time.
      close_function(pfdin->hf);
      if (!installer || installer->m_bStop) return -1;
      CString target = NativePath(installer->m_csExtractFolder + pfdin->psz1);
      struct timespec when {};
      if (DosToTime(pfdin->date, pfdin->time, when)) {
        struct timespec times[2] = {when, when};
        utimensat(AT_FDCWD, target.GetString(), times, AT_SYMLINK_NOFOLLOW);
      }
      // The mask keeps the read-only, hidden, system and archive bits; SetAttributes acts on the
      // first of them only.
      SetAttributes(target, static_cast<USHORT>(pfdin->attribs & 0x27));
      return TRUE;
    }
    default:
      return 0;
  }
}

// Unpacks the cabinet into the folder it lies in and returns 0 or a Windows error code. Once the
// library is loaded, each way out goes through CabFDIDestroy.
int UCABInstaller::ExtractCAB(const CString& a_csCabPath) {
  if (a_csCabPath.IsEmpty()) {
    Q9LOG_ERROR(kWhere, ".cab file was not found", a_csCabPath);
    return ERROR_FILE_NOT_FOUND;
  }
  CString folder, name;
  SplitPath(a_csCabPath, folder, name);
  // The extraction folder keeps the installer's "\" form, as the package's
  // entry names are written; file calls take either separator.
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == '/')
    folder = folder.Left(folder.GetLength() - 1) + "\\";
  m_csExtractFolder = folder;
  m_nExtractError = 0;
  ERF erf{};
  HFDI ctx = LoadCabinetLibrary(&erf);
  if (!ctx) {
    Q9LOG_ERROR(kWhere, "failed", erf.erfOper);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // This handle serves only the validity check. FDICopy opens the cabinet again by folder and
  // name, through the same open_function.
  INT_PTR hf = open_function(const_cast<char*>(a_csCabPath.GetString()), O_RDONLY, 0);
  if (hf == -1) {
    CabFDIDestroy(ctx);
    Q9LOG_ERROR(kWhere, "could not open file", a_csCabPath);
    return ERROR_FILE_NOT_FOUND;
  }
  FDICABINETINFO info{};
  if (!g_cabinet.isCabinet(ctx, hf, &info)) {
    close_function(hf);
    Q9LOG_ERROR(kWhere, "not a valid cabinet file", a_csCabPath);
    CabFDIDestroy(ctx);
    return ERROR_INVALID_PARAMETER;
  }
  close_function(hf);
  if (!CabFDICopy(ctx, name, NativePath(folder), this)) {
    Q9LOG_ERROR(kWhere, "FDICopy failed", erf.erfOper);
    CabFDIDestroy(ctx);
    // A reason left by the callback goes first; other failures of the copy are all reported as
    // ERROR_FILE_NOT_FOUND.
    return m_nExtractError ? m_nExtractError : ERROR_FILE_NOT_FOUND;
  }
  if (CabFDIDestroy(ctx)) return 0;
  Q9LOG_ERROR(kWhere, "FDIDestroy failed", erf.erfOper);
  return ERROR_FILE_NOT_FOUND;
}
