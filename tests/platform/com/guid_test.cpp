/*
 * Checks GUID parsing and formatting against one sample value, through the layer's own helpers and
 * through the Windows API functions. The first test sends the sample to text and back, and the
 * second feeds in texts that must be refused.
 */
#include <gtest/gtest.h>

#include "com/guid.h"
#include "com/unknown.h"

namespace {

// The compile-time form is written without braces and in mixed case; the run-time parser below
// insists on braces.
constexpr GUID kSample = q9com::MakeGuid("0123abcd-4567-89EF-fedc-ba9876543210");

TEST(Guid, TextFormRoundTripsInUpperCase) {
  EXPECT_EQ(kSample.Data1, 0x0123ABCDu);
  EXPECT_EQ(kSample.Data2, 0x4567);
  EXPECT_EQ(kSample.Data3, 0x89EF);
  EXPECT_EQ(kSample.Data4[0], 0xFE);
  EXPECT_EQ(kSample.Data4[7], 0x10);
  std::string text = q9com::GuidToString(kSample);
  EXPECT_EQ(text, "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  GUID back{};
  ASSERT_TRUE(q9com::GuidFromString(text.c_str(), &back));
  EXPECT_EQ(back, kSample);

  OLECHAR wide[39];
  // The text has 38 characters and needs a 39th for the terminator. The next call offers 38 and
  // gets 0, and the text already in the buffer is then used for parsing.
  ASSERT_EQ(StringFromGUID2(kSample, wide, 39), 39);
  EXPECT_EQ(StringFromGUID2(kSample, wide, 38), 0);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromString(wide, &clsid), S_OK);
  EXPECT_EQ(clsid, kSample);
  LPOLESTR task = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &task), S_OK);
  EXPECT_EQ(std::u16string(task), std::u16string(wide));
  // The string comes from the task allocator and belongs to the caller.
  CoTaskMemFree(task);
}

TEST(Guid, MalformedTextsAreRefused) {
  GUID g{};
  // In order: empty, one digit short, no braces, one digit too many, a wrong separator, and a
  // letter that is not hexadecimal.
  for (const char* bad : {"", "{0123ABCD-4567-89EF-FEDC-BA987654321}", "0123ABCD-4567-89EF-FEDC-BA9876543210",
                          "{0123ABCD-4567-89EF-FEDC-BA98765432100}", "{0123ABCD+4567-89EF-FEDC-BA9876543210}",
                          "{0123ABCG-4567-89EF-FEDC-BA9876543210}"})
    EXPECT_FALSE(q9com::GuidFromString(bad, &g)) << bad;
  EXPECT_EQ(CLSIDFromString(u"Q9Test.Counter", &g), CO_E_CLASSSTRING);
  EXPECT_EQ(IIDFromString(u"{0123ABCD-4567-89EF-FEDC-BA9876543210}x", &g), CO_E_IIDSTRING);
  EXPECT_NE(kSample, GUID_NULL);
}

}  // namespace
