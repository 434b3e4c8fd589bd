/*
 * Provides an IStream over a block of memory. Content lives in a shared byte vector while each
 * stream keeps its own position, so a clone sees writes made through the other but reads and seeks
 * by itself. The position may lie past the end: reading there yields nothing, and writing there
 * first fills the gap. CreateMemoryStream fills and rewinds a new stream, and MemoryStreamContent
 * lends out the bytes directly.
 */
#include "com/stream.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "com/object.h"

namespace q9com {

namespace {

constexpr ULONGLONG kMaxSize = 0x7FFFFFFFull;  // a block of memory: at most 2 GiB

class MemoryStream : public ObjectRoot, public IStream {
 public:
  MemoryStream() : m_data(std::make_shared<std::vector<BYTE>>()) {}
  explicit MemoryStream(std::shared_ptr<std::vector<BYTE>> data) : m_data(std::move(data)) {}
  virtual ~MemoryStream() = default;

  void* GetInterface(REFIID riid) {
    // The cast picks the IStream base, whose address can differ from this because ObjectRoot is
    // also a base; the void* must carry that exact pointer.
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream)
      return static_cast<IStream*>(this);
    return nullptr;
  }

  // Running out of content is not an error: with 10 bytes, position 8 and a request for 5, it
  // gives S_OK and a count of 2.
  HRESULT Read(void* data, ULONG bytes, ULONG* read) override {
    if (!data && bytes) return STG_E_INVALIDPOINTER;
    ULONGLONG size = m_data->size();
    ULONG n = m_pos >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(bytes, size - m_pos));
    if (n) std::memcpy(data, m_data->data() + m_pos, n);
    m_pos += n;
    if (read) *read = n;
    return S_OK;
  }
  HRESULT Write(const void* data, ULONG bytes, ULONG* written) override {
    if (written) *written = 0;
    if (!data && bytes) return STG_E_INVALIDPOINTER;
    if (!bytes) return S_OK;
    // With size 4, position 10 and 2 bytes, end is 12, and resize fills bytes 4 to 9 with zeros
    // before the copy.
    ULONGLONG end = m_pos + bytes;
    if (end > kMaxSize) return STG_E_MEDIUMFULL;
    try {
      if (end > m_data->size()) m_data->resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    std::memcpy(m_data->data() + m_pos, data, bytes);
    m_pos = end;
    if (written) *written = bytes;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    long long base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<long long>(m_pos); break;
      case STREAM_SEEK_END: base = static_cast<long long>(m_data->size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    long long to;
    // A result past the end is allowed; only overflow or a negative position is refused, before
    // m_pos changes.
    if (__builtin_add_overflow(base, move.QuadPart, &to) || to < 0) return STG_E_INVALIDFUNCTION;
    m_pos = static_cast<ULONGLONG>(to);
    if (position) position->QuadPart = m_pos;
    return S_OK;
  }
  // The position does not move, so after shrinking it may lie past the end.
  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (size.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
    try {
      m_data->resize(static_cast<std::size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER bytes, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
    if (!target) return STG_E_INVALIDPOINTER;
    ULONGLONG size = m_data->size();
    ULONGLONG n = m_pos >= size ? 0 : std::min<ULONGLONG>(bytes.QuadPart, size - m_pos);
    std::vector<BYTE> chunk(m_data->begin() + static_cast<std::ptrdiff_t>(m_pos),
                            m_data->begin() + static_cast<std::ptrdiff_t>(m_pos + n));
    ULONG out = 0;
    // The bytes go through a separate chunk because the target can be a clone on the same vector,
    // whose Write may reallocate it.
    HRESULT hr = target->Write(chunk.data(), static_cast<ULONG>(n), &out);
    m_pos += n;
    if (read) read->QuadPart = n;
    if (written) written->QuadPart = out;
    return hr;
  }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = m_data->size();
    return S_OK;
  }
  HRESULT Clone(IStream** copy) override;

  const std::vector<BYTE>& data() const { return *m_data; }

 private:
  std::shared_ptr<std::vector<BYTE>> m_data;
  ULONGLONG m_pos = 0;
};

HRESULT MemoryStream::Clone(IStream** copy) {
  if (!copy) return STG_E_INVALIDPOINTER;
  *copy = nullptr;
  auto* s = new (std::nothrow) Object<MemoryStream>(m_data);
  if (!s) return E_OUTOFMEMORY;
  s->Seek(LARGE_INTEGER{.QuadPart = static_cast<LONGLONG>(m_pos)}, STREAM_SEEK_SET, nullptr);
  s->AddRef();
  *copy = s;
  return S_OK;
}

}  // namespace

HRESULT CreateMemoryStream(const void* bytes, ULONG length, IStream** stream) {
  if (!stream) return E_POINTER;
  *stream = nullptr;
  Object<MemoryStream>* s = nullptr;
  HRESULT hr = Object<MemoryStream>::CreateInstance(&s);
  if (FAILED(hr)) return hr;
  s->AddRef();
  if (bytes && length) {
    hr = s->Write(bytes, length, nullptr);
    if (FAILED(hr)) {
      s->Release();
      return hr;
    }
    // Writing moved the position to the end, so rewind for the first reader.
    s->Seek(LARGE_INTEGER{.QuadPart = 0}, STREAM_SEEK_SET, nullptr);
  }
  *stream = s;
  return S_OK;
}

// Lends out the whole content, whatever the position; the pointer holds only until the content is
// resized or its last stream goes. A stream of another class gives false.
bool MemoryStreamContent(IStream* stream, const BYTE** bytes, ULONG* length) {
  auto* s = dynamic_cast<MemoryStream*>(stream);
  if (!s || !bytes || !length) return false;
  *bytes = s->data().data();
  *length = static_cast<ULONG>(s->data().size());
  return true;
}

}  // namespace q9com
