// CString: the reference-counted string of the shared library.
//
// A string is one pointer to its text; a 12-byte header (reference count, data
// length, allocated length) sits directly in front of the text. Copies share the
// buffer and only count a reference; a string about to change takes a private
// copy first (copy on write). Every empty string points at one static block that
// is never counted or freed. Allocations are exact: no growth reserve.
//
// CString holds bytes (UTF-8 is the "ANSI" code page here); CStringW holds
// UTF-16 units. Both come from the one template below.
#pragma once

#include <string>
#include <vector>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <string_view>

namespace q9str {

struct CStringData {
  std::atomic<std::int32_t> nRefs;  // negative: never shared by counting (the empty block)
  std::int32_t nDataLength;         // characters, terminator not counted
  std::int32_t nAllocLength;        // characters the buffer holds, terminator not counted
};
static_assert(sizeof(CStringData) == 12, "the header is three 32-bit values");

template <typename Ch>
struct EmptyBlock {
  CStringData header;
  Ch zero[2];
};

template <typename Ch>
inline EmptyBlock<Ch> g_emptyBlock = {{-1, 0, 0}, {0, 0}};

template <typename Ch>
std::size_t TextLength(const Ch* s) {
  if (!s) return 0;
  if constexpr (sizeof(Ch) == 1) {
    return std::strlen(reinterpret_cast<const char*>(s));
  } else {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
  }
}

// White space as the C library's test in the "C" locale; bytes 0x80 and above never are.
template <typename Ch>
constexpr bool IsSpace(Ch c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// vsnprintf with the texts of the classic C library where glibc's differ:
// "%p" prints "0x" and 16 upper-case digits (a null pointer prints "0x00000000"
// only through PointerToString), and the "I64" size prefix is accepted.
int PortableVsnprintf(char* buffer, std::size_t size, const char* format, va_list args);

// The output-length estimate of CString::FormatV (exposed for tests).
int EstimateFormatLength(const char* format, va_list args);

}  // namespace q9str

template <typename Ch>
class CStringT;

namespace q9str {
void FormatVInto(CStringT<char>& target, const char* format, va_list args);
}  // namespace q9str

template <typename Ch>
class CStringT {
 public:
  using XCHAR = Ch;
  using PCXSTR = const Ch*;
  using PXSTR = Ch*;
  using CStringData = q9str::CStringData;

  CStringT() noexcept { Init(); }
  CStringT(const Ch* text) {
    Init();
    std::size_t n = q9str::TextLength(text);
    if (n) {
      AllocBuffer(static_cast<int>(n));
      std::memcpy(m_pchData, text, n * sizeof(Ch));
    }
  }
  // A null text gives the default text (null default: empty); a length above 0
  // takes at most that many characters, cut at an earlier zero; 0 or below takes all.
  CStringT(const Ch* text, int length, const Ch* defaultText) {
    Init();
    if (!text) text = defaultText;
    if (!text) return;
    std::size_t n;
    if (length > 0) {
      n = 0;
      while (n < static_cast<std::size_t>(length) && text[n]) ++n;
    } else {
      n = q9str::TextLength(text);
    }
    if (n) {
      AllocBuffer(static_cast<int>(n));
      std::memcpy(m_pchData, text, n * sizeof(Ch));
    }
  }
  CStringT(const CStringT& other) {
    if (other.GetData()->nRefs.load(std::memory_order_relaxed) >= 0) {
      m_pchData = other.m_pchData;
      other.GetData()->nRefs.fetch_add(1, std::memory_order_relaxed);
    } else {
      Init();
      *this = other.m_pchData;
    }
  }
  CStringT(CStringT&& other) noexcept : m_pchData(other.m_pchData) { other.Init(); }
  CStringT(const std::basic_string<Ch>& s) : CStringT() { AssignCopy(static_cast<int>(s.size()), s.data()); }
  CStringT(std::basic_string_view<Ch> s) : CStringT() { AssignCopy(static_cast<int>(s.size()), s.data()); }
  ~CStringT() {
    CStringData* d = GetData();
    if (!IsEmptyBlock(d) && d->nRefs.fetch_sub(1, std::memory_order_acq_rel) <= 1) std::free(d);
  }

  CStringT& operator=(const CStringT& src) {
    if (m_pchData != src.m_pchData) {
      if ((GetData()->nRefs < 0 && !IsEmptyBlock(GetData())) || src.GetData()->nRefs < 0) {
        AssignCopy(src.GetData()->nDataLength, src.m_pchData);
      } else {
        Release();
        m_pchData = src.m_pchData;
        GetData()->nRefs.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return *this;
  }
  CStringT& operator=(CStringT&& src) noexcept {
    if (this != &src) {
      Release();
      m_pchData = src.m_pchData;
      src.Init();
    }
    return *this;
  }
  CStringT& operator=(const Ch* text) {
    if (text != m_pchData) AssignCopy(static_cast<int>(q9str::TextLength(text)), text);
    return *this;
  }
  CStringT& operator=(Ch c) {
    AssignCopy(1, &c);
    return *this;
  }

  int GetLength() const noexcept { return GetData()->nDataLength; }
  bool IsEmpty() const noexcept { return GetData()->nDataLength == 0; }
  operator const Ch*() const noexcept { return m_pchData; }
  const Ch* GetString() const noexcept { return m_pchData; }
  Ch GetAt(int i) const noexcept { return m_pchData[i]; }
  Ch operator[](int i) const noexcept { return m_pchData[i]; }
  std::basic_string_view<Ch> view() const noexcept {
    return {m_pchData, static_cast<std::size_t>(GetLength())};
  }
  std::basic_string<Ch> str() const { return std::basic_string<Ch>(view()); }

  void Empty() {
    if (GetData()->nDataLength == 0) return;
    Release();
  }

  CStringT& operator+=(const Ch* text) {
    ConcatInPlace(static_cast<int>(q9str::TextLength(text)), text);
    return *this;
  }
  CStringT& operator+=(const CStringT& s) {
    ConcatInPlace(s.GetLength(), s.m_pchData);
    return *this;
  }
  CStringT& operator+=(Ch c) {
    ConcatInPlace(1, &c);
    return *this;
  }
  // Appends n characters, which may contain zero bytes.
  void Append(const Ch* text, int n) { ConcatInPlace(n, text); }

  // A writable buffer of at least n characters; finish with ReleaseBuffer.
  Ch* GetBuffer(int n) {
    if (n < 0) n = 0;
    if (GetData()->nRefs > 1 || n > GetData()->nAllocLength) {
      CStringData* old = GetData();
      int oldLen = old->nDataLength;
      if (n < oldLen) n = oldLen;
      AllocBuffer(n);
      std::memcpy(m_pchData, reinterpret_cast<Ch*>(old + 1), (oldLen + 1) * sizeof(Ch));
      GetData()->nDataLength = oldLen;
      FreeData(old);
    }
    return m_pchData;
  }
  Ch* GetBuffer() { return GetBuffer(GetLength()); }
  // Room for n characters in a buffer of this string's own: appending up to
  // that length stays in the one buffer.
  void Preallocate(int n) {
    GetBuffer(n);
    ReleaseBuffer(GetLength());
  }
  void ReleaseBuffer(int newLength = -1) {
    CopyBeforeWrite();
    if (newLength == -1) newLength = static_cast<int>(q9str::TextLength(m_pchData));
    if (IsEmptyBlock(GetData())) return;  // nothing was written into the shared empty block
    if (newLength > GetData()->nAllocLength) newLength = GetData()->nAllocLength;
    GetData()->nDataLength = newLength;
    m_pchData[newLength] = 0;
  }

  int Find(Ch c, int start = 0) const noexcept {
    int n = GetLength();
    if (start < 0) start = 0;
    for (int i = start; i < n; ++i)
      if (m_pchData[i] == c) return i;
    return -1;
  }
  int Find(const Ch* sub, int start = 0) const noexcept {
    if (!sub) return -1;
    auto pos = view().find(std::basic_string_view<Ch>(sub, q9str::TextLength(sub)),
                           static_cast<std::size_t>(start < 0 ? 0 : start));
    return pos == std::basic_string_view<Ch>::npos ? -1 : static_cast<int>(pos);
  }
  int ReverseFind(Ch c) const noexcept {
    for (int i = GetLength() - 1; i >= 0; --i)
      if (m_pchData[i] == c) return i;
    return -1;
  }
  int FindOneOf(const Ch* set, int start = 0) const noexcept {
    if (start < 0) start = 0;
    if (start >= GetLength() || !set) return -1;
    std::size_t setLen = q9str::TextLength(set);
    for (int i = start; i < GetLength(); ++i)
      for (std::size_t k = 0; k < setLen; ++k)
        if (m_pchData[i] == set[k]) return i;
    return -1;
  }

  CStringT Mid(int start) const { return Mid(start, GetLength() - start); }
  CStringT Mid(int start, int count) const {
    if (start < 0) start = 0;
    if (count < 0) count = 0;
    int len = GetLength();
    if (start > len) count = 0;
    else if (static_cast<long long>(start) + count > len) count = len - start;
    if (count == 0) return CStringT();
    if (start == 0 && count == len) return *this;
    CStringT r;
    r.AllocBuffer(count);
    std::memcpy(r.m_pchData, m_pchData + start, count * sizeof(Ch));
    return r;
  }
  CStringT Left(int n) const {
    if (n < 0) n = 0;
    return Mid(0, n);
  }
  CStringT Right(int n) const {
    int len = GetLength();
    if (n < 0) n = 0;
    if (n > len) n = len;
    return Mid(len - n, n);
  }

  void TrimLeft() {
    CopyBeforeWrite();
    int len = GetLength();
    int i = 0;
    while (i < len && q9str::IsSpace(m_pchData[i])) ++i;
    if (i == 0) return;
    std::memmove(m_pchData, m_pchData + i, (len - i + 1) * sizeof(Ch));
    GetData()->nDataLength = len - i;
  }
  void TrimRight() {
    CopyBeforeWrite();
    int len = GetLength();
    int end = len;
    while (end > 0 && q9str::IsSpace(m_pchData[end - 1])) --end;
    if (end == len) return;
    m_pchData[end] = 0;
    GetData()->nDataLength = end;
  }
  void Trim() {
    TrimRight();
    TrimLeft();
  }

  int Replace(Ch oldChar, Ch newChar) {
    if (oldChar == newChar) return 0;
    int count = 0;
    int len = GetLength();
    for (int i = 0; i < len; ++i)
      if (m_pchData[i] == oldChar) ++count;
    if (!count) return 0;
    CopyBeforeWrite();
    for (int i = 0; i < len; ++i)
      if (m_pchData[i] == oldChar) m_pchData[i] = newChar;
    return count;
  }
  int Replace(const Ch* oldText, const Ch* newText);

  // Lower/upper case of the ASCII letters only; other bytes stay as they are.
  void MakeLower() {
    CopyBeforeWrite();
    for (int i = 0; i < GetLength(); ++i)
      if (m_pchData[i] >= 'A' && m_pchData[i] <= 'Z') m_pchData[i] = static_cast<Ch>(m_pchData[i] + 32);
  }
  void MakeUpper() {
    CopyBeforeWrite();
    for (int i = 0; i < GetLength(); ++i)
      if (m_pchData[i] >= 'a' && m_pchData[i] <= 'z') m_pchData[i] = static_cast<Ch>(m_pchData[i] - 32);
  }
  // Compares with ASCII letters folded; <0, 0, >0.
  int CompareNoCase(const Ch* other) const noexcept {
    const Ch* a = m_pchData;
    const Ch* b = other ? other : q9str::g_emptyBlock<Ch>.zero;
    for (;; ++a, ++b) {
      auto ca = Fold(*a), cb = Fold(*b);
      if (ca != cb || !ca) return ca < cb ? -1 : (ca > cb ? 1 : 0);
    }
  }
  int Compare(const Ch* other) const noexcept {
    const Ch* b = other ? other : q9str::g_emptyBlock<Ch>.zero;
    return std::basic_string_view<Ch>(m_pchData).compare(std::basic_string_view<Ch>(b));
  }

  // printf-style formatting (narrow strings only).
  // (Member templates, so that the wide form never instantiates them.)
  template <typename C = Ch>
    requires std::is_same_v<C, char>
  __attribute__((format(printf, 2, 3))) void Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    q9str::FormatVInto(*this, format, args);
    va_end(args);
  }
  template <typename C = Ch>
    requires std::is_same_v<C, char>
  void FormatV(const char* format, va_list args) {
    q9str::FormatVInto(*this, format, args);
  }

  // Internal operations, public so that the free operators and tests can use them.
  void CopyBeforeWrite() {
    CStringData* d = GetData();
    if (d->nRefs <= 1) return;
    d->nRefs.fetch_sub(1, std::memory_order_acq_rel);
    int len = d->nDataLength;
    AllocBuffer(len);
    std::memcpy(m_pchData, reinterpret_cast<Ch*>(d + 1), (len + 1) * sizeof(Ch));
  }
  void AssignCopy(int n, const Ch* src) {
    if (n < 0) n = 0;
    CStringData* d = GetData();
    if (IsEmptyBlock(d) || d->nRefs > 1 || n > d->nAllocLength) {
      if (n == 0) {
        Release();
        return;
      }
      // Allocated before the old buffer is released: src may point into it.
      AllocBuffer(n);
      std::memcpy(m_pchData, src, n * sizeof(Ch));
      FreeData(d);
      return;
    }
    if (n && src != m_pchData) std::memmove(m_pchData, src, n * sizeof(Ch));
    d->nDataLength = n;
    m_pchData[n] = 0;
  }
  void ConcatInPlace(int n, const Ch* src) {
    if (n <= 0 || !src) return;
    CStringData* d = GetData();
    if (d->nRefs <= 1 && !IsEmptyBlock(d) && d->nDataLength + n <= d->nAllocLength) {
      std::memmove(m_pchData + d->nDataLength, src, n * sizeof(Ch));
      d->nDataLength += n;
      m_pchData[d->nDataLength] = 0;
      return;
    }
    ConcatCopy(d->nDataLength, m_pchData, n, src);
  }
  // Replaces the text with a + b in a new buffer of exactly their length.
  void ConcatCopy(int n1, const Ch* s1, int n2, const Ch* s2) {
    int total = n1 + n2;
    CStringData* old = GetData();
    Init();
    if (total > 0) {
      AllocBuffer(total);
      if (n1) std::memcpy(m_pchData, s1, n1 * sizeof(Ch));
      if (n2) std::memcpy(m_pchData + n1, s2, n2 * sizeof(Ch));
    }
    FreeData(old);
  }
  // Drops this string's reference (zero-filling the block at the last one).
  void Release() {
    FreeData(GetData());
    Init();
  }
  static void FreeData(CStringData* d) {
    if (IsEmptyBlock(d)) return;
    if (d->nRefs.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
      std::size_t size = sizeof(CStringData) + (static_cast<std::size_t>(d->nAllocLength) + 1) * sizeof(Ch);
      volatile unsigned char* p = reinterpret_cast<unsigned char*>(d);
      for (std::size_t i = 0; i < size; ++i) p[i] = 0;
      std::free(d);
    }
  }
  CStringData* GetData() const noexcept { return reinterpret_cast<CStringData*>(m_pchData) - 1; }
  // The shared empty block, whichever module's copy it is: a library that
  // keeps its copies of the static layers to itself has a block of its own,
  // and its strings still meet the members another module exports. Every
  // allocated buffer holds at least one character; only the empty block none.
  static bool IsEmptyBlock(const CStringData* d) noexcept { return d == EmptyData() || d->nAllocLength == 0; }
  static CStringData* EmptyData() noexcept { return &q9str::g_emptyBlock<Ch>.header; }
  // Allocates a buffer of exactly n characters (count 1); the old buffer is not released.
  void AllocBuffer(int n) {
    if (n == 0) {
      Init();
      return;
    }
    std::size_t size = sizeof(CStringData) + (static_cast<std::size_t>(n) + 1) * sizeof(Ch);
    auto* d = static_cast<CStringData*>(std::malloc(size));
    if (!d) throw std::bad_alloc();
    new (&d->nRefs) std::atomic<std::int32_t>(1);
    d->nDataLength = n;
    d->nAllocLength = n;
    m_pchData = reinterpret_cast<Ch*>(d + 1);
    m_pchData[n] = 0;
  }

 private:
  void Init() noexcept { m_pchData = q9str::g_emptyBlock<Ch>.zero; }
  static auto Fold(Ch c) noexcept {
    using U = std::make_unsigned_t<Ch>;
    U u = static_cast<U>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<U>(u + 32) : u;
  }

  Ch* m_pchData;
};

template <typename Ch>
int CStringT<Ch>::Replace(const Ch* oldText, const Ch* newText) {
  int oldLen = static_cast<int>(q9str::TextLength(oldText));
  if (oldLen == 0) return 0;
  int newLen = static_cast<int>(q9str::TextLength(newText));
  std::basic_string_view<Ch> needle(oldText, oldLen);
  // Count without overlap; the search also runs behind embedded zeros.
  int count = 0;
  std::basic_string_view<Ch> hay = view();
  for (std::size_t pos = hay.find(needle); pos != hay.npos; pos = hay.find(needle, pos + oldLen)) ++count;
  if (count == 0) return 0;
  int len = GetLength();
  int newTotal = len + (newLen - oldLen) * count;
  std::basic_string<Ch> out;
  out.reserve(static_cast<std::size_t>(newTotal));
  std::size_t from = 0;
  for (std::size_t pos = hay.find(needle); pos != hay.npos; pos = hay.find(needle, from)) {
    out.append(hay.substr(from, pos - from));
    out.append(newText ? newText : q9str::g_emptyBlock<Ch>.zero, static_cast<std::size_t>(newLen));
    from = pos + oldLen;
  }
  out.append(hay.substr(from));
  CopyBeforeWrite();
  if (newTotal > GetData()->nAllocLength) {
    CStringData* old = GetData();
    AllocBuffer(newTotal);
    FreeData(old);
  }
  if (newTotal) std::memcpy(m_pchData, out.data(), newTotal * sizeof(Ch));
  if (!IsEmptyBlock(GetData())) {
    GetData()->nDataLength = newTotal;
    m_pchData[newTotal] = 0;
  }
  return count;
}

template <typename Ch>
CStringT<Ch> operator+(const CStringT<Ch>& a, const CStringT<Ch>& b) {
  CStringT<Ch> r;
  r.ConcatCopy(a.GetLength(), a.GetString(), b.GetLength(), b.GetString());
  return r;
}
template <typename Ch>
CStringT<Ch> operator+(const CStringT<Ch>& a, const Ch* b) {
  CStringT<Ch> r;
  r.ConcatCopy(a.GetLength(), a.GetString(), static_cast<int>(q9str::TextLength(b)), b);
  return r;
}
template <typename Ch>
CStringT<Ch> operator+(const Ch* a, const CStringT<Ch>& b) {
  CStringT<Ch> r;
  r.ConcatCopy(static_cast<int>(q9str::TextLength(a)), a, b.GetLength(), b.GetString());
  return r;
}
template <typename Ch>
CStringT<Ch> operator+(const CStringT<Ch>& a, Ch c) {
  CStringT<Ch> r;
  r.ConcatCopy(a.GetLength(), a.GetString(), 1, &c);
  return r;
}
template <typename Ch>
CStringT<Ch> operator+(Ch c, const CStringT<Ch>& b) {
  CStringT<Ch> r;
  r.ConcatCopy(1, &c, b.GetLength(), b.GetString());
  return r;
}

// Byte-by-byte comparison of the zero-terminated texts.
template <typename Ch>
bool operator==(const CStringT<Ch>& a, const CStringT<Ch>& b) {
  return std::basic_string_view<Ch>(a.GetString()) == std::basic_string_view<Ch>(b.GetString());
}
template <typename Ch>
bool operator==(const CStringT<Ch>& a, const Ch* b) {
  return std::basic_string_view<Ch>(a.GetString()) ==
         std::basic_string_view<Ch>(b ? b : q9str::g_emptyBlock<Ch>.zero);
}
template <typename Ch>
bool operator==(const Ch* a, const CStringT<Ch>& b) {
  return b == a;
}
template <typename Ch>
bool operator!=(const CStringT<Ch>& a, const CStringT<Ch>& b) {
  return !(a == b);
}
template <typename Ch>
bool operator!=(const CStringT<Ch>& a, const Ch* b) {
  return !(a == b);
}
template <typename Ch>
bool operator<(const CStringT<Ch>& a, const CStringT<Ch>& b) {
  return a.Compare(b.GetString()) < 0;
}

using CString = CStringT<char>;
using CStringW = CStringT<char16_t>;

extern template class CStringT<char>;
extern template class CStringT<char16_t>;

// A new string formatted with CString::FormatV.
CString SFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "0x" and the pointer in upper-case hexadecimal; a null pointer gives "0x00000000".
CString PointerToString(const void* pointer);

// The Windows command-line rules: program and arguments split at blanks,
// double quotes group, backslashes escape only before a quote. Commands read
// from settings reach a program as an argument vector, never through a shell.
std::vector<std::string> SplitCommandLine(const char* a_pszCommandLine);
