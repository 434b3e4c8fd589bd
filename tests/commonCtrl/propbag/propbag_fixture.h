// Bags for the property-bag tests: made through the same creation as the
// library's, released at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PropertyBag.h"
#include "capture_log.h"
#include "win/codepage.h"

class PropBagTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* b : bags_) static_cast<IPropertyBag*>(b)->Release();
  }
  CPropertyBag2Ex* NewBag() {
    CPropertyBag2Ex* b = nullptr;
    EXPECT_EQ(CreatePropertyBag2Ex(&b), S_OK);
    bags_.push_back(b);
    return b;
  }
  static CComVariant Text(const std::u16string& s) { return CComVariant(s.c_str()); }
  static std::string Name(CPropertyBag2Ex* bag, LONG i) {
    CComBSTR n;
    EXPECT_EQ(bag->get_Name(i, &n), S_OK);
    return WideToUtf8(n);
  }
  // The bytes a bag saves.
  static std::vector<BYTE> Saved(CPropertyBag2Ex* bag) {
    CComPtr<IStream> s;
    q9com::CreateMemoryStream(nullptr, 0, &s);
    EXPECT_EQ(bag->Save(s, FALSE), S_OK);
    const BYTE* bytes;
    ULONG n;
    q9com::MemoryStreamContent(s, &bytes, &n);
    return std::vector<BYTE>(bytes, bytes + n);
  }
  static CComPtr<IStream> StreamOf(const std::vector<BYTE>& bytes) {
    CComPtr<IStream> s;
    q9com::CreateMemoryStream(bytes.data(), static_cast<ULONG>(bytes.size()), &s);
    return s;
  }
  static ULONGLONG Position(IStream* s) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER at;
    s->Seek(zero, STREAM_SEEK_CUR, &at);
    return at.QuadPart;
  }

  CaptureLog log_;
  std::vector<CPropertyBag2Ex*> bags_;
};
