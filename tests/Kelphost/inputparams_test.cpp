// Launch parameters: every check with its message, the escapes decoded before
// the split, the update list and its filter, and the two text forms.
#include <gtest/gtest.h>

#include <string>

#include "InputParams.h"
#include "capture_log.h"
#include "m_exception.h"
#include "m_wide.h"

namespace {

// The identifier has 32 digits and mixes upper and lower case. Its last eight, 23456789, are all
// that failure messages and the log form show of it, so the expected texts below depend on this
// ending.
const std::string kSid = "0123456789abcdefABCDEF0123456789";
// A complete query that passes the checks by itself. Tests append items to it or put text in front
// of it, so it has to stay valid, or the tests would fail for a reason other than the one they
// name.
const std::string kValid = "q9-vpn://gw/?server=gw.example.com&port=443&protocol=https&sid=" + kSid +
                           "&resourcename=Corporate network&resourcetype=network_access";

// The log form of the parameters, or the exception's text.
std::string Read(const std::string& text) {
  // Folds both outcomes into one string, so that a table row can expect either. They can't be
  // confused: the expected failure texts begin with "EXCEPTION", while the log form begins with
  // "server=".
  try {
    q9::NAContainer::InputParams p(FromUtf8String(text));
    // False selects the form for the log, in which sid, otc and token are cut to their last eight
    // characters.
    return ToUtf8String(p.toString(u'\n', false));
  } catch (const UException& e) {
    return e.GetMessage();
  }
}

// The new items go last because a later value replaces an earlier one of the same name.
// With("port=0") therefore carries port=443 and then port=0, and the 0 is what gets checked while
// the rest stays valid.
std::string With(const std::string& items) { return kValid + "&" + items; }

// An empty value counts as missing for a required name, so "port=" hides the earlier 443. The
// server value with %00 is refused although "gw" alone is accepted: the check covers the
// characters after the NUL, while the message ends at it. An update entry with only some of its
// three fields is an error, not the end of the list.
TEST(InputParams, ChecksAndTheirMessages) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(10241 - kValid.size(), 'x') + kValid, "EXCEPTION - string with input parameters is too long (length), 10241"},
      {"q9-vpn://gw/server=gw", "EXCEPTION - string with input parameters is ill formatted, 21"},
      {"", "EXCEPTION - string with input parameters is ill formatted, 0"},
      {"?port=443", "EXCEPTION - server parameter is missing"},
      {With("server=-gw"), "EXCEPTION - server parameter is not valid, -gw"},
      {With("server=gw!x"), "EXCEPTION - server parameter is not valid, gw!x"},
      {With("server=gw%00%0D%0AHost:x"), "EXCEPTION - server parameter is not valid, gw"},
      {With("port=0"), "EXCEPTION - port parameter is not valid, 0"},
      {With("port=65536"), "EXCEPTION - port parameter is not valid, 65536"},
      {With("port=44a"), "EXCEPTION - port parameter is not valid, 44a"},
      {With("port="), "EXCEPTION - port parameter is missing"},
      {With("protocol=ftp"), "EXCEPTION - protocol parameter is not valid, ftp"},
      {With("sid=0123456789abcdef-BCDEF0123456789"), "EXCEPTION - sid parameter is not valid, 23456789"},
      {With("sid=123456789abcdefABCDEF0123456789"), "EXCEPTION - sid parameter length is invalid, 23456789"},
      {With("otc=ab-c"), "EXCEPTION - otc parameter is not valid, ab-c"},
      {With("token=t%3Bx"), "EXCEPTION - token parameter is not valid, t;x"},
      {With("id0=a&version0=1.2.3.4&package0=/p/a.cab&package1=/public/download/x.cab"),
       "EXCEPTION - package1 exist but id1 is mising (package1 value), /public/download/x.cab"},
      {With("version0=1.2.3.4"), "EXCEPTION - version0 exist but id0 is mising (version0 value), 1.2.3.4"},
      {With("id0=a&package0=/p/a.cab"), "EXCEPTION - version0 parameter is missing"},
      {With("id0=a&version0=1.2.3&package0=/p/a.cab"), "EXCEPTION - version0 parameter is not valid, 1.2.3"},
      {With("id0=a&version0=1.2.3.4&package0=/p/a;b.cab"), "EXCEPTION - package0 parameter is not valid, /p/a;b.cab"},
      {With("id0=a;b&version0=1.2.3.4&package0=/p/a.cab"), "EXCEPTION - id0 parameter is not valid, a;b"},
      {With("resourcename=a<b"), "EXCEPTION - resourcename parameter is not valid, a<b"},
      {With("resourcetype=a-b"), "EXCEPTION - resourcetype parameter is not valid, a-b"},
      {"q9-vpn://gw/?server=gw&port=1&protocol=http&sid=" + kSid + "&resourcetype=x",
       "EXCEPTION - resourcename parameter is missing"},
  };
  // Has to exist before the loop, since it is the failures raised there that the checks after it
  // look for.
  CaptureLog log;
  for (const auto& c : cases) EXPECT_EQ(Read(c.text), c.message) << c.text;
  // Every failure is on record, and no record shows a whole session identifier.
  EXPECT_TRUE(log.Contains("EXCEPTION - sid parameter length is invalid, 23456789"));
  // This run of digits occurs both in kSid and in the 31-digit identifier of the length case, so a
  // record with either one in full would be found.
  EXPECT_FALSE(log.Contains("123456789abcdefABCDEF"));
}

TEST(InputParams, WhatIsReadAndTheLogForm) {
  // Exactly 10,240 characters are read.
  std::string longest = std::string(10240 - kValid.size(), 'x') + kValid;
  // The first 22 characters are the whole server line with its line break. The filler before the
  // "?" is dropped, so it counts towards the length limit but not towards the values.
  EXPECT_EQ(Read(longest).compare(0, 22, "server=gw.example.com\n"), 0);
  // The items come out in a fixed order, not that of the query: protocol precedes port, and
  // resourcetype precedes resourcename. The separator stands between items only, so no line break
  // ends the text.
  EXPECT_EQ(Read(kValid),
            "server=gw.example.com\nprotocol=https\nport=443\nsid=23456789\nresourcetype=network_access\n"
            "resourcename=Corporate network");
  // Only what follows the last "?" is read; names in any case, the later value wins.
  EXPECT_EQ(Read("q9-vpn://a?server=bad!&x=1?" + kValid.substr(kValid.find('?') + 1) +
                 "&PORT=8443&Protocol=HTTPS&otc=&token=tok12345678X"),
            "server=gw.example.com\nprotocol=HTTPS\nport=8443\nsid=23456789\ntoken=2345678X\nresourcetype=network_access\n"
            "resourcename=Corporate network");
  // A decoded "&" splits the query there.
  EXPECT_EQ(Read(With("resourcename=net%26port%3D8080")).find("port=8080\n") != std::string::npos, true);
  // The name keeps just "net", the part before the decoded "&". What follows it has become an item
  // of its own and replaces port 443.
  EXPECT_NE(Read(With("resourcename=net%26port%3D8080")).find("resourcename=net"), std::string::npos);
  // Raw non-ASCII stays as it is; an escape is one character of its value.
  EXPECT_NE(Read(With("resourcename=caf\xC3\xA9")).find("resourcename=caf\xC3\xA9"), std::string::npos);
  // %E9 gives the character U+00E9, which is written out as the two UTF-8 bytes C3 A9. The escape
  // is not taken as a byte of UTF-8 text.
  EXPECT_NE(Read(With("resourcename=caf%E9")).find("resourcename=caf\xC3\xA9"), std::string::npos);
}

// Entries are read by index from 0, and reading ends at the first index that has no fields at all.
// The filter runs on what was read: an entry it drops leaves no hole in the list and does not stop
// the entries after it.
TEST(InputParams, UpdateListStopsAtTheFirstGapAndIsFiltered) {
  const std::string installer = "Service:Halbrook+Component+Installer";
  CaptureLog log;
  // Index 1 is absent, so the complete entry at index 2 is never reached. Entry 0 passes the
  // filter although its path has unusual letter case, and each "+" in its id becomes a blank.
  q9::NAContainer::InputParams p(FromUtf8String(
      With("id0=" + installer + "&version0=16.1.0.1234&package0=/PUBLIC/download/dunmerrow.CAB"
           "&id2=x&version2=1.1.1.1&package2=/p/x.cab")));
  ASSERT_EQ(p.updates.size(), 1u);
  EXPECT_EQ(ToUtf8String(p.updates[0].id), "Service:Halbrook Component Installer");
  EXPECT_EQ(log.Count("Update parameters does not match"), 0);

  // Entry 0 has the accepted id with its last three words in lower case, and the filter drops it.
  // Entry 1 is dropped too, yet entry 2 is still read and becomes updates[0].
  q9::NAContainer::InputParams dropped(FromUtf8String(
      With("id0=Service:halbrook+component+installer&version0=1.0.0.1&package0=/public/download/Dunmerrow.cab"
           "&id1=x&version1=1.0.0.1&package1=/public/download/other.cab"
           "&id2=" + std::string(q9::kKelphostControlClsid) + "&version2=1.0.0.2&package2=/public/download/zrxshost.cab")));
  ASSERT_EQ(dropped.updates.size(), 1u);
  EXPECT_EQ(ToUtf8String(dropped.updates[0].package), "/public/download/zrxshost.cab");
  EXPECT_EQ(log.Count("Update parameters does not match, an auto-update will not work for this component. Skip. "
                      "(id, path, validation), Service:halbrook component installer, /public/download/Dunmerrow.cab, "
                      "/public/download/Fennory.cab="),
            1);
  // The pattern stops after the path, so it holds whatever validation text the record ends with.
  EXPECT_EQ(log.Count("(id, path, validation), x, /public/download/other.cab"), 1);
}

TEST(InputParams, RelaunchFormKeepsValuesWholeAndBlanksEscaped) {
  q9::NAContainer::InputParams p(FromUtf8String(
      With("otc=code1234567890&token=tok1234567890&id0=Service:DovanelService&version0=2.0.0.1"
           "&package0=/public/download/DovanelService.cab")));
  // True selects the form for starting the program again: sid, otc and token stay whole, because
  // shortened ones could not be read back, and blanks become %20.
  std::string relaunch = ToUtf8String(p.toString(u'&', true));
  EXPECT_EQ(relaunch, "server=gw.example.com&protocol=https&port=443&sid=" + kSid +
                          "&otc=code1234567890&token=tok1234567890&id0=Service:DovanelService&version0=2.0.0.1"
                          "&package0=/public/download/DovanelService.cab&resourcetype=network_access"
                          "&resourcename=Corporate%20network");
  std::string log = ToUtf8String(p.toString(u'\n', false));
  // The same object gives both forms, so shortening happens while the text is written and the
  // stored values stay whole.
  EXPECT_EQ(log.find(kSid), std::string::npos);
  EXPECT_NE(log.find("otc=34567890\n"), std::string::npos);
  EXPECT_NE(log.find("token=34567890\n"), std::string::npos);
  // The relaunch text is one word and reads back to the same values.
  EXPECT_EQ(relaunch.find(' '), std::string::npos);
  // The scheme and host before the "?" differ from those of kValid, which doesn't matter as only
  // the query is read.
  q9::NAContainer::InputParams again(FromUtf8String("https://gw.example.com/?" + relaunch));
  EXPECT_EQ(ToUtf8String(again.resourcename), "Corporate network");
  // Writing the reread values gives the identical text, so repeated relaunches neither lose a
  // value nor escape it twice.
  EXPECT_EQ(ToUtf8String(again.toString(u'&', true)), relaunch);
}

// The port is left out when it is the scheme's default, 443 for https or 80 for http, and the
// scheme is written in lower case. An IPv6 address needs brackets, or its colons would run into
// the port's; they are added to fe80::1 but not doubled on [fe80::1].
TEST(InputParams, BaseAddress) {
  struct Case {
    const char* items;
    const char* base;
  } cases[] = {
      {"server=gw.example.com&port=443&protocol=HTTPS", "https://gw.example.com"},
      {"server=gw.example.com&port=8443&protocol=https", "https://gw.example.com:8443"},
      {"server=10.1.2.3&port=80&protocol=http", "http://10.1.2.3"},
      {"server=[fe80::1]&port=8443&protocol=https", "https://[fe80::1]:8443"},
      {"server=fe80::1&port=443&protocol=https", "https://[fe80::1]"},
  };
  for (const auto& c : cases) {
    q9::NAContainer::InputParams p(FromUtf8String(With(c.items)));
    EXPECT_EQ(ToUtf8String(p.baseAddress()), c.base) << c.items;
  }
}

}  // namespace
