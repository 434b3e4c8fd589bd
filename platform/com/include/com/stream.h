// Streams and persistence: ISequentialStream, IStream, IPersist,
// IPersistStream, and a stream over memory.
#pragma once

#include "com/unknown.h"

inline constexpr IID IID_ISequentialStream = q9com::MakeGuid("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
inline constexpr IID IID_IStream = q9com::MakeGuid("0000000C-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersist = q9com::MakeGuid("0000010C-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersistStream = q9com::MakeGuid("00000109-0000-0000-C000-000000000046");

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGTY_STREAM = 2;

struct STATSTG {
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

struct ISequentialStream : IUnknown {
  static constexpr const IID& iid = IID_ISequentialStream;
  // May read fewer bytes than asked (at the end of the data) and still answer S_OK.
  virtual HRESULT Read(void* data, ULONG bytes, ULONG* read) = 0;
  virtual HRESULT Write(const void* data, ULONG bytes, ULONG* written) = 0;
};

struct IStream : ISequentialStream {
  static constexpr const IID& iid = IID_IStream;
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER bytes, ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER bytes, DWORD type) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER bytes, DWORD type) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT Clone(IStream** copy) = 0;
};

struct IPersist : IUnknown {
  static constexpr const IID& iid = IID_IPersist;
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistStream : IPersist {
  static constexpr const IID& iid = IID_IPersistStream;
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
};

namespace q9com {

// A new stream over a growable block of memory, at position 0, holding a copy
// of 'bytes' (none when null). Reads past the end answer S_OK with fewer bytes;
// a clone shares the block and has its own position. Reference count 1.
HRESULT CreateMemoryStream(const void* bytes, ULONG length, IStream** stream);

// The whole content of a stream made by CreateMemoryStream (any other stream:
// false).
bool MemoryStreamContent(IStream* stream, const BYTE** bytes, ULONG* length);

}  // namespace q9com
