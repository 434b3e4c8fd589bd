/*
 * Runs libmspack's cabinet decoder on file callbacks supplied by the caller. FDICreate keeps the
 * callbacks in an Fdi and hands the decoder a table of Sys functions, which find their way back to
 * that Fdi through System or File. FDICopy walks the files of a cabinet and lends the caller's
 * output handle to SysOpen through pendingOutput for the length of one extract call, so a handle
 * serves one extraction at a time. FDIDestroy ends the use of a handle. The module functions at
 * the end hand out the same four operations by name.
 */
#include "cabinet/fdi.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mspack.h>
#include <new>
#include <string>

namespace q9cab {
namespace {

struct Fdi;

// libmspack's view of the caller's file callbacks.
struct System {
  // Must stay the first member: Of casts the mspack_system pointer it is given straight to the
  // enclosing System.
  mspack_system sys;
  Fdi* fdi;
};

// What libmspack holds as an mspack_file. The output flag marks a handle that stays the caller's,
// so SysClose frees the record without closing the handle.
struct File {
  INT_PTR hf;
  Fdi* fdi;
  bool output;
};

struct Fdi {
  System system;
  PFNALLOC alloc;
  PFNFREE free;
  PFNOPEN open;
  PFNREAD read;
  PFNWRITE write;
  PFNCLOSE close;
  PFNSEEK seek;
  ERF* erf;
  mscab_decompressor* cabd;
  INT_PTR pendingOutput;  // the handle the caller answered for the file being extracted
};

// The output name libmspack is given; the file behind it is the caller's handle.
constexpr char kOutputName[] = "\x01q9fdi-output";

Fdi* Of(mspack_system* self) { return reinterpret_cast<System*>(self)->fdi; }

mspack_file* SysOpen(mspack_system* self, const char* filename, int mode) {
  Fdi* f = Of(self);
  auto* file = new (std::nothrow) File{-1, f, false};
  if (!file) return nullptr;
  // Extraction output is recognised by this one name and takes the handle FDICopy has just stored.
  // Any other write request leaves hf at -1 and fails below.
  if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(filename, kOutputName) == 0) {
    file->hf = f->pendingOutput;
    file->output = true;
  } else if (mode == MSPACK_SYS_OPEN_READ) {
    file->hf = f->open(const_cast<char*>(filename), O_RDONLY, 0);
  }
  if (file->hf == -1) {
    delete file;
    return nullptr;
  }
  return reinterpret_cast<mspack_file*>(file);
}

void SysClose(mspack_file* mf) {
  auto* file = reinterpret_cast<File*>(mf);
  if (!file) return;
  if (!file->output) file->fdi->close(file->hf);  // the caller closes its own output handle
  delete file;
}

int SysRead(mspack_file* mf, void* buffer, int bytes) {
  auto* file = reinterpret_cast<File*>(mf);
  UINT n = file->fdi->read(file->hf, buffer, static_cast<UINT>(bytes));
  // The callback reports failure as an unsigned -1, which has to be told apart from a byte count
  // before the conversion to int.
  return n == static_cast<UINT>(-1) ? -1 : static_cast<int>(n);
}

int SysWrite(mspack_file* mf, void* buffer, int bytes) {
  auto* file = reinterpret_cast<File*>(mf);
  UINT n = file->fdi->write(file->hf, buffer, static_cast<UINT>(bytes));
  // A short write counts as failure, so a full disk ends the extraction instead of leaving a
  // truncated file that looks complete.
  return n == static_cast<UINT>(bytes) ? bytes : -1;
}

int SysSeek(mspack_file* mf, off_t offset, int mode) {
  auto* file = reinterpret_cast<File*>(mf);
  int whence = mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : mode == MSPACK_SYS_SEEK_END ? SEEK_END : SEEK_SET;
  // The seek callback answers the new position, whereas libmspack expects 0 for success.
  return file->fdi->seek(file->hf, static_cast<long>(offset), whence) == -1 ? -1 : 0;
}

off_t SysTell(mspack_file* mf) {
  auto* file = reinterpret_cast<File*>(mf);
  // A seek by 0 from the current position moves nothing and answers where the file stands.
  return static_cast<off_t>(file->fdi->seek(file->hf, 0, SEEK_CUR));
}

void SysMessage(mspack_file*, const char*, ...) {}

// libmspack's free has no context to reach the caller's free callback, so the
// decoder's own blocks come from the process allocator on both sides.
void* SysAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void SysFree(void* p) { std::free(p); }

// The arguments come as source, then destination, the reverse of memmove.
void SysCopy(void* src, void* dst, size_t bytes) { std::memmove(dst, src, bytes); }

// Overwrites the caller's record, if there is one. Of the functions here only FDICreate resets it,
// so a later success leaves an earlier error in place.
void SetError(ERF* erf, int oper, int type) {
  if (!erf) return;
  erf->erfOper = oper;
  erf->erfType = type;
  erf->fError = TRUE;
}

// Translates errors from opening a cabinet. MSPACK_ERR_OPEN means here that the cabinet itself
// could not be opened; ExtractError reads the same code as trouble with the target file.
int OpenError(int mspackError) {
  switch (mspackError) {
    case MSPACK_ERR_OPEN:
      return FDIERROR_CABINET_NOT_FOUND;
    case MSPACK_ERR_SIGNATURE:
      return FDIERROR_NOT_A_CABINET;
    case MSPACK_ERR_NOMEMORY:
      return FDIERROR_ALLOC_FAIL;
    default:
      return FDIERROR_CORRUPT_CABINET;
  }
}

int ExtractError(int mspackError) {
  switch (mspackError) {
    case MSPACK_ERR_WRITE:
    case MSPACK_ERR_OPEN:
      return FDIERROR_TARGET_FILE;
    case MSPACK_ERR_NOMEMORY:
      return FDIERROR_ALLOC_FAIL;
    case MSPACK_ERR_DECRUNCH:
    case MSPACK_ERR_CHECKSUM:
      return FDIERROR_MDI_FAIL;
    default:
      return FDIERROR_CORRUPT_CABINET;
  }
}

// Packs years since 1980 into the bits from 9 up, the month into bits 5 to 8 and the day into bits
// 0 to 4. 15 March 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F. Years before 1980 are stored as
// 1980.
USHORT DosDate(const mscabd_file* f) {
  int y = f->date_y < 1980 ? 0 : f->date_y - 1980;
  return static_cast<USHORT>((y << 9) | ((f->date_m & 0x0F) << 5) | (f->date_d & 0x1F));
}

// Hours start at bit 11, minutes at bit 5, and seconds are kept in steps of two: 13:45:30 gives 13
// << 11 | 45 << 5 | 15 = 0x6DAF, and so does 13:45:31.
USHORT DosTime(const mscabd_file* f) {
  return static_cast<USHORT>(((f->time_h & 0x1F) << 11) | ((f->time_m & 0x3F) << 5) | ((f->time_s / 2) & 0x1F));
}

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p) {
  // The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
               PFNCLOSE pfnclose, PFNSEEK pfnseek, int, ERF* perf) {
  if (perf) *perf = {FDIERROR_NONE, 0, FALSE};
  if (!pfnalloc || !pfnfree || !pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek) {
    SetError(perf, FDIERROR_ALLOC_FAIL, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* f = new (std::nothrow) Fdi{};
  if (!f) {
    SetError(perf, FDIERROR_ALLOC_FAIL, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  f->alloc = pfnalloc;
  f->free = pfnfree;
  f->open = pfnopen;
  f->read = pfnread;
  f->write = pfnwrite;
  f->close = pfnclose;
  f->seek = pfnseek;
  // The pointer itself is kept and written by later calls, so the caller's ERF must outlive the
  // handle.
  f->erf = perf;
  f->system.fdi = f;
  // The decoder keeps using this table, which therefore lives inside the heap-allocated Fdi and
  // not on the stack.
  mspack_system& s = f->system.sys;
  s.open = SysOpen;
  s.close = SysClose;
  s.read = SysRead;
  s.write = SysWrite;
  s.seek = SysSeek;
  s.tell = SysTell;
  s.message = SysMessage;
  s.alloc = SysAlloc;
  s.free = SysFree;
  s.copy = SysCopy;
  s.null_ptr = nullptr;
  f->cabd = mspack_create_cab_decompressor(&s);
  if (!f->cabd) {
    delete f;
    SetError(perf, FDIERROR_ALLOC_FAIL, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A larger input buffer than the default keeps reads few on big cabinets.
  f->cabd->set_param(f->cabd, MSCABD_PARAM_DECOMPBUF, 65536);
  return f;
}

BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, FDICABINETINFO* pfdici) {
  auto* f = static_cast<Fdi*>(hfdi);
  if (!f) return FALSE;
  long start = f->seek(hf, 0, SEEK_CUR);
  unsigned char h[36];
  UINT n = f->read(hf, h, sizeof h);
  long end = f->seek(hf, 0, SEEK_END);
  // The position is put back before any check, so the caller finds it unchanged whatever the
  // answer, provided the first seek succeeded.
  if (start != -1) f->seek(hf, start, SEEK_SET);
  // A short or failed read and a wrong signature both answer FALSE without touching the ERF; only
  // an unexpected version records an error.
  if (n != sizeof h || std::memcmp(h, "MSCF", 4) != 0) return FALSE;
  if (h[25] != 1) {
    SetError(f->erf, FDIERROR_UNKNOWN_CABINET_VERSION, 0);
    return FALSE;
  }
  if (pfdici) {
    std::uint16_t flags = Le16(h + 30);
    pfdici->cbCabinet = static_cast<long>(Le32(h + 8));
    pfdici->cFolders = Le16(h + 26);
    pfdici->cFiles = Le16(h + 28);
    pfdici->setID = Le16(h + 32);
    pfdici->iCabinet = Le16(h + 34);
    pfdici->fReserve = (flags & 0x0004) ? TRUE : FALSE;
    pfdici->hasprev = (flags & 0x0001) ? TRUE : FALSE;
    pfdici->hasnext = (flags & 0x0002) ? TRUE : FALSE;
  }
  (void)end;
  return TRUE;
}

BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int, PFNFDINOTIFY pfnfdin, void*, void* pvUser) {
  auto* f = static_cast<Fdi*>(hfdi);
  if (!f || !pszCabinet || !pfnfdin) return FALSE;
  std::string path = std::string(pszCabPath ? pszCabPath : "") + pszCabinet;
  // The decoder opens the path through SysOpen and so through the caller's open callback.
  // Directory and name are joined as they stand, so pszCabPath must bring its own trailing
  // separator.
  mscabd_cabinet* cab = f->cabd->open(f->cabd, path.c_str());
  if (!cab) {
    SetError(f->erf, OpenError(f->cabd->last_error(f->cabd)), f->cabd->last_error(f->cabd));
    return FALSE;
  }
  BOOL ok = TRUE;
  FDINOTIFICATION n{};
  char empty[1] = "";
  n.psz1 = cab->nextname ? cab->nextname : empty;
  n.psz2 = cab->nextinfo ? cab->nextinfo : empty;
  n.psz3 = path.data();
  n.pv = pvUser;
  n.setID = cab->set_id;
  n.iCabinet = static_cast<USHORT>(cab->set_index);
  if (pfnfdin(fdintCABINET_INFO, &n) == -1) {
    SetError(f->erf, FDIERROR_USER_ABORT, 0);
    ok = FALSE;
  }
  for (mscabd_file* file = cab->files; ok && file; file = file->next) {
    FDINOTIFICATION c{};
    c.pv = pvUser;
    c.psz1 = file->filename;
    c.cb = static_cast<long>(file->length);
    c.date = DosDate(file);
    c.time = DosTime(file);
    c.attribs = static_cast<USHORT>(file->attribs);
    c.setID = cab->set_id;
    c.iCabinet = static_cast<USHORT>(cab->set_index);
    INT_PTR hf = pfnfdin(fdintCOPY_FILE, &c);
    if (hf == -1) {
      SetError(f->erf, FDIERROR_USER_ABORT, 0);
      ok = FALSE;
      break;
    }
    if (hf == 0) continue;  // the caller skips this file
    // Set just before extract and cleared right after it, so that SysOpen cannot pick up the
    // handle of an earlier file.
    f->pendingOutput = hf;
    int err = f->cabd->extract(f->cabd, file, kOutputName);
    f->pendingOutput = -1;
    if (err != MSPACK_ERR_OK) {
      // The caller never gets the handle back through a close notification.
      f->close(hf);
      SetError(f->erf, ExtractError(err), err);
      ok = FALSE;
      break;
    }
    // The copy keeps name, date and time from the copy request. The execute bit moves from attribs
    // into cb: attributes 0x60 arrive as cb 1 and attribs 0x20.
    FDINOTIFICATION done = c;
    done.hf = hf;
    done.cb = (file->attribs & _A_EXEC) ? 1 : 0;
    done.attribs = static_cast<USHORT>(file->attribs & ~_A_EXEC);
    INT_PTR r = pfnfdin(fdintCLOSE_FILE_INFO, &done);
    // Both -1 and 0 stop the run here, while 0 from the copy request merely skips the file.
    if (r == -1 || r == FALSE) {
      SetError(f->erf, FDIERROR_USER_ABORT, 0);
      ok = FALSE;
    }
  }
  // Reached after success and after every failure in the loop. The names passed in notifications
  // belong to cab, so a caller that needs them later must copy them.
  f->cabd->close(f->cabd, cab);
  return ok;
}

BOOL FDIDestroy(HFDI hfdi) {
  auto* f = static_cast<Fdi*>(hfdi);
  if (!f) return FALSE;
  // The decoder goes first, since it still works through the function table inside the Fdi.
  mspack_destroy_cab_decompressor(f->cabd);
  delete f;
  return TRUE;
}

namespace {
struct Module {
  int tag;
};
// Its address is the module handle. Every load answers the same one and nothing is counted, so
// FreeLibrary only checks the handle and functions obtained earlier stay usable.
Module g_cabinet{1};

bool IsCabinetName(const char* name) {
  std::string n = name ? name : "";
  for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return n == "cabinet" || n == "cabinet.dll";
}
}  // namespace

HMODULE LoadLibraryA(const char* name) {
  if (!IsCabinetName(name)) {
    SetLastError(126);  // ERROR_MOD_NOT_FOUND
    return nullptr;
  }
  return &g_cabinet;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module != &g_cabinet || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string n = name;
  // Names must match in exact case, unlike the module name. The caller has to cast the result back
  // to the function's real type before calling it.
  if (n == "FDICreate") return reinterpret_cast<FARPROC>(&FDICreate);
  if (n == "FDICopy") return reinterpret_cast<FARPROC>(&FDICopy);
  if (n == "FDIIsCabinet") return reinterpret_cast<FARPROC>(&FDIIsCabinet);
  if (n == "FDIDestroy") return reinterpret_cast<FARPROC>(&FDIDestroy);
  SetLastError(127);  // ERROR_PROC_NOT_FOUND
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) { return module == &g_cabinet ? TRUE : FALSE; }

}  // namespace q9cab
