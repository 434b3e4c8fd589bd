/*
 * Exercises SAFEARRAY creation, bounds, element access, copying and destruction. The first test
 * uses a vector of strings, where each element owns memory, and hands the array to a VARIANT that
 * then frees it. The second uses a two-dimensional array of numbers and destroys both arrays
 * itself.
 */
#include <gtest/gtest.h>

#include "com/ccombstr.h"
#include "com/variant.h"

namespace {

TEST(SafeArray, VectorOfStringsCopiesAndFreesItsElements) {
  // The lower bound is 1 and the count 3, so valid indexes run from 1 to 3.
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 1, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a), 1u);
  LONG lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetLBound(a, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(a, 1, &ub), S_OK);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 3);
  // Dimensions are numbered from 1, and a vector has no second one.
  EXPECT_EQ(SafeArrayGetLBound(a, 2, &lb), DISP_E_BADINDEX);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);

  CComBSTR two(u"two");
  LONG at = 2;
  ASSERT_EQ(SafeArrayPutElement(a, &at, two.m_str), S_OK);
  at = 4;
  EXPECT_EQ(SafeArrayPutElement(a, &at, two.m_str), DISP_E_BADINDEX);

  // Held in a VARIANT, the array is copied whole with the variant.
  CComVariant holder;
  holder.vt = VT_ARRAY | VT_BSTR;
  // From here the variant owns the array, so the test must not call SafeArrayDestroy on it.
  holder.parray = a;
  CComVariant copy(holder);
  ASSERT_NE(copy.parray, a);
  BSTR got = nullptr;
  at = 2;
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &at, &got), S_OK);
  EXPECT_EQ(std::u16string(got), u"two");
  // Put and get both copy the string; the caller frees what it got.
  EXPECT_NE(got, two.m_str);
  SysFreeString(got);
  // Element 1 was never set and comes back as a null BSTR.
  at = 1;
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &at, &got), S_OK);
  EXPECT_EQ(got, nullptr);

  // A locked array is not destroyed under its user.
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  // The refused Clear leaves the array with holder, whose destructor can free it once the lock is
  // gone.
  EXPECT_EQ(holder.Clear(), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
}

TEST(SafeArray, TwoDimensionsKeepTheirBoundsAndElements) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 10}};  // first dimension 0..1, second 10..12
  SAFEARRAY* a = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(a, nullptr);
  LONG lb, ub;
  SafeArrayGetLBound(a, 2, &lb);
  SafeArrayGetUBound(a, 2, &ub);
  EXPECT_EQ(lb, 10);
  EXPECT_EQ(ub, 12);
  for (LONG i = 0; i < 2; ++i)
    for (LONG j = 10; j < 13; ++j) {
      LONG idx[2] = {j, i};  // the last dimension's index first
      LONG v = i * 100 + j;
      ASSERT_EQ(SafeArrayPutElement(a, idx, &v), S_OK);
    }
  SAFEARRAY* b = nullptr;
  ASSERT_EQ(SafeArrayCopy(a, &b), S_OK);
  // Index {12, 1} means j = 12 and i = 1, stored as 1 * 100 + 12 = 112.
  LONG idx[2] = {12, 1}, v = 0;
  ASSERT_EQ(SafeArrayGetElement(b, idx, &v), S_OK);
  EXPECT_EQ(v, 112);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
  EXPECT_EQ(SafeArrayDestroy(b), S_OK);
  // VT_VOID is no element type, so no array is created.
  EXPECT_EQ(SafeArrayCreateVector(VT_VOID, 0, 1), nullptr);
}

}  // namespace
