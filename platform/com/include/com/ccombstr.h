// CComBSTR: the owner of one BSTR, freed with SysFreeString when the owner ends.
// Only what the shared library uses.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "com/bstr.h"
#include "win/codepage.h"

class CComBSTR {
 public:
  CComBSTR() noexcept = default;
  // Copies a zero-terminated text; a null text gives a null string.
  CComBSTR(const OLECHAR* text) : m_str(SysAllocString(text)) {
    if (text && !m_str) throw std::bad_alloc();
  }
  CComBSTR(const OLECHAR* text, UINT length) : m_str(SysAllocStringLen(text, length)) {
    if (!m_str) throw std::bad_alloc();
  }
  CComBSTR(const CComBSTR& other) : CComBSTR() {
    if (other.m_str) {
      m_str = SysAllocStringLen(other.m_str, other.Length());
      if (!m_str) throw std::bad_alloc();
    }
  }
  CComBSTR(CComBSTR&& other) noexcept : m_str(std::exchange(other.m_str, nullptr)) {}
  CComBSTR& operator=(const CComBSTR& other) {
    if (this != std::addressof(other)) {
      CComBSTR copy(other);
      std::swap(m_str, copy.m_str);
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& other) noexcept {
    if (this != std::addressof(other)) {
      Empty();
      m_str = std::exchange(other.m_str, nullptr);
    }
    return *this;
  }
  ~CComBSTR() { Empty(); }

  operator BSTR() const noexcept { return m_str; }
  BSTR* operator&() noexcept { return &m_str; }
  bool operator!() const noexcept { return m_str == nullptr; }
  // Characters, not counting the terminator; 0 for a null string.
  UINT Length() const noexcept { return SysStringLen(m_str); }
  UINT ByteLength() const noexcept { return SysStringByteLen(m_str); }
  void Empty() noexcept {
    SysFreeString(m_str);
    m_str = nullptr;
  }
  void Attach(BSTR text) noexcept {
    if (text != m_str) {
      Empty();
      m_str = text;
    }
  }
  BSTR Detach() noexcept { return std::exchange(m_str, nullptr); }
  // Appends a zero-terminated text.
  void Append(const OLECHAR* text) {
    UINT add = text ? static_cast<UINT>(WideLength(text)) : 0;
    if (!add) return;
    UINT have = Length();
    BSTR joined = SysAllocStringLen(nullptr, have + add);
    if (!joined) throw std::bad_alloc();
    for (UINT i = 0; i < have; ++i) joined[i] = m_str[i];
    for (UINT i = 0; i < add; ++i) joined[have + i] = text[i];
    Attach(joined);
  }

  BSTR m_str = nullptr;
};
