// q9vpn's hosting bridge: the page script's object reports as the host reads
// them, and which classes the host may create.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>

#include "ObjectBridge.h"
#include "com/variant.h"
#include "control_registration.h"
#include "temp_dir.h"

namespace {

using q9::NAContainer::FormatObjectReport;
using q9::NAContainer::IsHostableClass;
using q9::NAContainer::ObjectReport;
using q9::NAContainer::ParseObjectReport;

// Kept without braces because both spellings are built from it: the bare one after "clsid:" and
// the braced one for registry keys. One table row also skips its first digit to get an identifier
// that is too short.
constexpr char kGuid[] = "309D6B79-965E-4A32-9AE4-45508201E2BD";
// The three lines a report must have, in the order the parser demands. There is no line break at
// the end, so each test adds its own before a further line; a trailing one would count as an empty
// line and be refused.
const std::string kHead = std::string("object 7\nrect 10 -20 300 40\nclassid clsid:") + kGuid;

// The rect line holds left, top, width and height, while the result holds edges: 10 + 300 gives
// right 310, and -20 + 40 gives bottom 20. A negative position is allowed, unlike a negative
// width.
TEST(ObjectReport, ReadsTheElementItsRectangleClassAndParametersInOrder) {
  ObjectReport r;
  // Names and values are both percent-escaped UTF-8, and a single blank separates them. The blank
  // after "Empty" is therefore needed: it marks an empty value, and without it the line would be
  // refused.
  ASSERT_TRUE(ParseObjectReport(kHead + "\nparam Session_ID abc%20d%C3%A9f\nparam Empty \nparam a%26b x%0Ay", &r));
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.rect.left, 10);
  EXPECT_EQ(r.rect.top, -20);
  EXPECT_EQ(r.rect.right, 310);
  EXPECT_EQ(r.rect.bottom, 20);
  EXPECT_EQ(q9com::GuidToString(r.clsid), std::string("{") + kGuid + "}");
  ASSERT_EQ(r.params.size(), 3u);
  // The literal is split before "f" because f is a hex digit, and the compiler would otherwise
  // read it as part of the \xA9 escape.
  EXPECT_EQ(r.params[0], std::make_pair(std::string("Session_ID"), std::string("abc d\xC3\xA9" "f")));
  EXPECT_EQ(r.params[1], std::make_pair(std::string("Empty"), std::string()));
  EXPECT_EQ(r.params[2], std::make_pair(std::string("a&b"), std::string("x\ny")));
  // The parameters hold a blank, an "&" and a line break, so the round trip works only if the
  // formatter escapes them again. An unescaped line break would start a new line of the report.
  ObjectReport again;
  ASSERT_TRUE(ParseObjectReport(FormatObjectReport(r), &again));
  EXPECT_EQ(FormatObjectReport(again), FormatObjectReport(r));
}

// The "clsid:" prefix and the digits are accepted in either letter case, and braces only as a
// pair. Values are unescaped first and then checked as UTF-8: %C3 is a well-formed escape but
// leaves half a character, and %ED%A0%80 decodes to the surrogate U+D800.
TEST(ObjectReport, ClassIdentifierFormsAndRefusals) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {std::string("object 1\nrect 0 0 1 1\nclassid CLSID:") + kGuid, true},
      {std::string("object 1\nrect 0 0 1 1\nclassid clsid:{") + kGuid + "}", true},
      {"object 1\nrect 0 0 1 1\nclassid clsid:309d6b79-965e-4a32-9ae4-45508201e2bd", true},
      {std::string("object 1\nrect 0 0 1 1\nclassid ") + kGuid, false},               // no "clsid:"
      {std::string("object 1\nrect 0 0 1 1\nclassid clsid:") + (kGuid + 1), false},   // 35 digits
      {std::string("object 1\nrect 0 0 1 1\nclassid clsid:{") + kGuid, false},        // one brace
      {"object 1\nrect 0 0 1 1\nclassid clsid:309D6B79X965E-4A32-9AE4-45508201E2BD", false},
      {"object 1\nrect 0 0 1 1", false},                                              // no class
      {std::string("object 1\nclassid clsid:") + kGuid, false},                      // no rectangle
      {std::string("rect 0 0 1 1\nobject 1\nclassid clsid:") + kGuid, false},        // object first
      {kHead + "\nrect 0 0 1 1", false},                                              // repeated
      {kHead + "\n", false},                                                          // empty line
      {kHead + "\nparam x", false},                                                   // no value field
      {kHead + "\nparam  v", false},                                                  // empty name
      {kHead + "\nparam x %4", false},                                                // cut escape
      {kHead + "\nparam x %G0", false},
      {kHead + "\nparam x %00", false},                                               // NUL
      {kHead + "\nparam x %C3", false},                                               // not UTF-8
      {kHead + "\nparam x %ED%A0%80", false},                                         // surrogate
      {kHead + "\nparam x a b", false},                                               // unescaped blank
      {kHead + "\nembed x", false},
      {std::string("object -1\nrect 0 0 1 1\nclassid clsid:") + kGuid, false},
      {std::string("object 1000001\nrect 0 0 1 1\nclassid clsid:") + kGuid, false},
      {std::string("object 1\nrect 0 0 -1 1\nclassid clsid:") + kGuid, false},       // negative width
      {std::string("object 1\nrect 0 0 1000001 1\nclassid clsid:") + kGuid, false},
      {std::string("object 1\nrect 0 0 1.5 1\nclassid clsid:") + kGuid, false},
      {std::string("object 1\nrect 0 0 1\nclassid clsid:") + kGuid, false},
  };
  for (const Case& c : cases) {
    ObjectReport r;
    // No row uses 99 as its object number, so a parser that stored the number before it found a
    // later error would show here.
    r.id = 99;
    EXPECT_EQ(ParseObjectReport(c.text, &r), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(r.id, 99) << "a refused report leaves the result alone";
    }
  }
}

// Exactly kMaxObjectParams parameters are accepted. The line added next is well formed, with the
// name "one" and the value "more", so only the count can refuse it. The last report has one
// parameter, but its value alone is as long as the byte limit, so the head takes the whole over
// it.
TEST(ObjectReport, BoundsOnParametersAndSize) {
  std::string text = kHead;
  for (std::size_t i = 0; i < q9::NAContainer::kMaxObjectParams; ++i) text += "\nparam p" + std::to_string(i) + " v";
  ObjectReport r;
  EXPECT_TRUE(ParseObjectReport(text, &r));
  EXPECT_FALSE(ParseObjectReport(text + "\nparam one more", &r));
  EXPECT_FALSE(ParseObjectReport(kHead + "\nparam x " + std::string(q9::NAContainer::kMaxObjectReportBytes, 'a'), &r));
}

// Gives each test an empty registry in a temporary folder, so that classes registered on the
// machine can't affect the answers. The variable holds for the whole process and has to be removed
// again, or later tests would look in a folder that is gone.
class HostableClass : public ::testing::Test {
 protected:
  void SetUp() override { setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("Q9_REGISTRY_ROOT"); }
  q9test::TempDir dir_;
};

// The keys are added one at a time, with the answer checked after each, so every refusal has a
// single cause. The order matters: each step relies on the keys left by those before it.
TEST_F(HostableClass, OnlyARegisteredInProcessServerThatIsPreApproved) {
  CLSID clsid{};
  ASSERT_TRUE(q9com::GuidFromString((std::string("{") + kGuid + "}").c_str(), &clsid));
  const std::string server = std::string("Software\\Classes\\CLSID\\{") + kGuid + "}\\InprocServer32";
  const std::string approved = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\{") + kGuid + "}";
  EXPECT_FALSE(IsHostableClass(clsid));
  q9test::MakeKey(HKEY_LOCAL_MACHINE, approved);
  EXPECT_FALSE(IsHostableClass(clsid)) << "pre-approved but not registered";
  q9test::MakeKey(HKEY_CURRENT_USER, server);
  EXPECT_FALSE(IsHostableClass(clsid)) << "a server key without its library";
  // The test itself creates no file at this path; what it adds to the key is the library's name.
  q9test::MakeKey(HKEY_CURRENT_USER, server, "/opt/q9/libzrKelphost.so");
  EXPECT_TRUE(IsHostableClass(clsid));
  // Asserted because the next check means something only if the key is really gone.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, approved.c_str()), ERROR_SUCCESS);
  EXPECT_FALSE(IsHostableClass(clsid)) << "registered but not pre-approved";
  // The machine's entry was deleted above, so the user's entry alone has to be enough here.
  q9test::MakeKey(HKEY_CURRENT_USER, approved);
  EXPECT_TRUE(IsHostableClass(clsid)) << "the user's pre-approved list counts too";
}

// A text argument's literal keeps printable ASCII and escapes every other
// unit, so nothing of it can end the literal or the script.
TEST(ObjectEvent, TheScriptDispatchesTheNamedEventWithItsArgumentsFirstToLast) {
  CComVariant args[5];  // as DISPPARAMS holds them: last first
  args[4] = CComVariant(u"a\"b\\c</x>\n\u00e9\U0001F600'");
  args[3].vt = VT_I4;
  args[3].lVal = -5;
  args[2].vt = VT_R8;
  args[2].dblVal = 1.5;
  args[1].vt = VT_BOOL;
  args[1].boolVal = VARIANT_TRUE;
  LONG referenced = 7;
  // The argument holds only the address of the local variable, so that variable has to live until
  // the script is built. The script shows the value found there, 7.
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &referenced;
  // The fragment "#top" is cut from the address, and the script cuts the page's own address the
  // same way, so a jump within the page doesn't stop the event. The query still counts. On another
  // page the script returns without dispatching anything.
  EXPECT_EQ(q9::NAContainer::ObjectEventScript("https://gw.example/vdesk/webtop.eui?a=1#top", 3, u"OnError", args, 5),
            "(function(){if(document.URL.split('#')[0]!==\"https://gw.example/vdesk/webtop.eui?a=1\")return;"
            "var e=document.querySelector('object[data-q9object=\"3\"]');if(e)e.dispatchEvent(new CustomEvent("
            "\"OnError\",{detail:[\"a\\u0022b\\u005cc\\u003c/x>\\u000a\\u00e9\\ud83d\\ude00'\",-5,1.5,true,7]}));})();");
}

// Each such value still takes its place in the list, so the arguments around it keep their
// positions for the page's listener.
TEST(ObjectEvent, ValuesWithoutAScriptFormAreNull) {
  CComVariant args[4];
  args[3].vt = VT_EMPTY;
  args[2].vt = VT_NULL;
  args[1].vt = VT_R8;
  // A floating-point argument is normally written as a number, as 1.5 is in the test above;
  // not-a-number is the exception.
  args[1].dblVal = std::nan("");
  args[0].vt = VT_ERROR;
  args[0].scode = E_FAIL;
  const std::string script = q9::NAContainer::ObjectEventScript("https://h/", 1, u"OnClose", args, 4);
  EXPECT_NE(script.find("{detail:[null,null,null,null]}"), std::string::npos) << script;
  // With a count of 0 the argument pointer may be null, and the event still carries a list, an
  // empty one.
  EXPECT_NE(q9::NAContainer::ObjectEventScript("https://h/", 1, u"OnClose", nullptr, 0).find("{detail:[]}"),
            std::string::npos);
}

}  // namespace
