// The logon data of a logon-UI run: the byte layout both processes rely on,
// the limits (a refused setter changes nothing), tags and validation answers,
// the output cookie block read back into a map, the cookie transfer through
// this process's store, and a real child process reading and answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "SharedLogonData.h"
#include "UrlCookieHelper.h"
#include "capture_log.h"
#include "process/process.h"
#include "temp_dir.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

using namespace UrlCookieHelper;
using D = SharedLogonData;

// Builds a text of an exact number of UTF-16 units, so a test can land right on a limit or one
// past it.
std::u16string Chars(std::size_t n, char16_t c = u'x') { return std::u16string(n, c); }

// Reads at most chars units, starting offset bytes into the view. The default of 4096 is enough
// for all fields read here but a full OAuth token, whose caller passes a larger bound.
std::u16string TextAt(const std::uint8_t* view, std::size_t offset, std::size_t chars = 4096) {
  std::u16string t;
  ReadText(view + offset, chars, &t);
  return t;
}

// A length of 0 counts as zeroed, so callers have to pass the real size of the field they check.
bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Each test gets its own section, created and mapped in SetUp, and a cookie store below a folder
// of its own. view_ points into data_'s mapping and must not be used once data_ is closed.
class LogonDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    // Session cookies live in the process rather than in the folder, so changing XDG_DATA_HOME
    // alone would let those of an earlier test show up in this one.
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    // A new section reads as zeros. Later checks that a refused setter wrote nothing, or that a
    // field was wiped, rest on that.
    ASSERT_EQ(data_.CreateSection(), 0u);
    view_ = data_.view();
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  q9test::TempDir dir_;
  CaptureLog log_;
  SharedLogonData data_;
  std::uint8_t* view_ = nullptr;
};

// Literal offsets are used on purpose: two processes share this layout, and a test written with
// the constants would follow an accidental change of them. The numbers chain up: the URL at 40
// takes 1024 units of 2 bytes, so the user name starts at 2088. The token at 8236 takes 16384
// units, so the client type starts at 41004.
TEST_F(LogonDataTest, TheInputFormLandsAtItsOffsets) {
  D::Input in;
  in.serverUrl = u"https://gw.test/landing";
  in.userName = u"alice";
  in.password = u"secret";
  in.logonDomain = u"realm";
  in.oauthToken = u"token";
  in.clientType = u"standalone";
  in.savePassword = TRUE;
  in.logonFlags = 0x22;
  in.ssl = FALSE;
  in.silent = TRUE;
  in.ownerWindow = -2;  // sign-extended
  in.browserWindow = 0x1234;
  // These 8 bytes cover both event fields, cancel at 8 and auth-complete at 12. The pattern shows
  // whether SetInputData touches them, since they have setters of their own.
  std::memset(view_ + D::kInCancelEvent, 0xAB, 8);
  ASSERT_EQ(data_.SetInputData(in), 0u);
  ASSERT_EQ(data_.SetProxyInputData(u"proxy.test", 8080, 3, u"puser", u"pdomain", u"ppass"), 0u);
  ASSERT_EQ(data_.SetClientCertInputData(u"00ff"), 0u);
  EXPECT_EQ(ReadU32(view_), 16053512u);
  EXPECT_EQ(ReadU32(view_ + 4), 0u);
  EXPECT_EQ(ReadU32(view_ + 8), 0xABABABABu) << "the event fields are not the input setter's";
  // The owner window is a 64-bit little-endian field: -2 gives the byte FE followed by seven FF.
  // Without sign extension, bytes 20 to 23 would be 0.
  for (std::size_t i = 16; i < 24; ++i) EXPECT_EQ(view_[i], i == 16 ? 0xFE : 0xFF);
  EXPECT_EQ(ReadU32(view_ + 24), 0x1234u);
  EXPECT_EQ(ReadU32(view_ + 32), 0x22u);
  EXPECT_EQ(ReadU32(view_ + 36), 0u);
  const std::pair<std::size_t, std::u16string> texts[] = {
      {40, u"https://gw.test/landing"}, {2088, u"alice"},       {4136, u"secret"},      {6184, u"realm"},
      {8236, u"token"},                 {41004, u"standalone"}, {43052, u"proxy.test"}, {45108, u"puser"},
      {47156, u"pdomain"},              {49204, u"ppass"},      {51256, u"00ff"}};
  for (const auto& [offset, text] : texts) EXPECT_EQ(TextAt(view_, offset), text) << offset;
  EXPECT_EQ(ReadU32(view_ + 8232), 1u);
  // The port is a 16-bit field, read byte by byte: 8080 is 0x1F90, stored as 90 1F. The next value
  // starts at 45104, so the two bytes after the port are not part of it.
  EXPECT_EQ(view_[45100] | view_[45101] << 8, 8080);
  EXPECT_EQ(ReadU32(view_ + 45104), 3u);
  EXPECT_EQ(ReadU32(view_ + 51252), 1u);
  EXPECT_EQ(ReadU32(view_ + 16053504), 0u);
  // A null text leaves its field as it was.
  D::Input again;
  // A second call on the same section is allowed; fields it passes no text for keep what the first
  // call wrote.
  ASSERT_EQ(data_.SetInputData(again), 0u);
  EXPECT_EQ(TextAt(view_, 2088), u"alice");
}

TEST_F(LogonDataTest, TextsUpToTheirLimitAreWrittenLongerOnesRefusedWithoutAChange) {
  struct Case {
    const char* message;
    // The limit counts UTF-16 units without the terminator, so 1023 units and the terminator fill
    // a field of 2048 bytes.
    std::size_t offset, limit;
    void (*set)(D::Input&, const char16_t*);
  };
  const Case cases[] = {
      {"server URL is too long", 40, 1023, [](D::Input& i, const char16_t* t) { i.serverUrl = t; }},
      {"logon domain name is too long", 6184, 1023, [](D::Input& i, const char16_t* t) { i.logonDomain = t; }},
      {"username is too long", 2088, 1023, [](D::Input& i, const char16_t* t) { i.userName = t; }},
      {"password is too long", 4136, 1023, [](D::Input& i, const char16_t* t) { i.password = t; }},
      {"OAuth acceess is too long", 8236, 16383, [](D::Input& i, const char16_t* t) { i.oauthToken = t; }},
      {"client type is too long", 41004, 1023, [](D::Input& i, const char16_t* t) { i.clientType = t; }},
  };
  for (const Case& c : cases) {
    SharedLogonData fresh;
    ASSERT_EQ(fresh.CreateSection(), 0u);
    std::u16string over = Chars(c.limit + 1), fits = Chars(c.limit, u'y');
    D::Input in;
    // A valid text goes along with the over-long one. A setter that wrote fields while still
    // checking the others would leave "kept" behind, and the zero check below would find it. In
    // the user name's own case, the next line replaces it.
    in.userName = u"kept";
    c.set(in, over.c_str());
    EXPECT_EQ(fresh.SetInputData(in), ERROR_INVALID_PARAMETER) << c.message;
    EXPECT_TRUE(log_.Contains(c.message)) << c.message;
    // 60000 bytes reach past the last input text, which starts at 51256, so a stray write to any
    // input field shows.
    EXPECT_TRUE(AllZero(fresh.view(), 60000)) << c.message << ": a refused setter wrote";
    D::Input ok;
    c.set(ok, fits.c_str());
    EXPECT_EQ(fresh.SetInputData(ok), 0u) << c.message;
    // The bound has to be 16384 here: a token at its limit has 16383 units plus the terminator,
    // more than TextAt reads by default.
    EXPECT_EQ(TextAt(fresh.view(), c.offset, 16384), fits) << c.message;
  }
  const std::u16string over = Chars(1024);
  const char* proxyMessages[] = {"proxy host name is too long", "proxy user name is too long",
                                 "proxy domain name is too long", "proxy password name is too long"};
  // Each round makes one text too long and leaves the other three null, so the logged message can
  // only come from that field. The order of t matches the order of the messages: host, user,
  // domain, password.
  for (int which = 0; which < 4; ++which) {
    const char16_t* t[4] = {nullptr, nullptr, nullptr, nullptr};
    t[which] = over.c_str();
    EXPECT_EQ(data_.SetProxyInputData(t[0], 1, 1, t[1], t[2], t[3]), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains(proxyMessages[which]));
  }
  EXPECT_EQ(data_.SetClientCertInputData(over.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log_.Contains("client cert hash is too long"));
  EXPECT_TRUE(AllZero(view_, 60000));
  // Every setter called on this section was refused, so it still counts as unwritten. That answer
  // differs from ERROR_INVALID_DATA, which stands for a section holding something other than an
  // output.
  EXPECT_EQ(data_.ValidateOutputMappedSectionView(), ERROR_NO_DATA);
}

TEST_F(LogonDataTest, TagsStatesAndTheErrorOutput) {
  // SetUp has already created this section; a second creation is refused instead of replacing the
  // mapping that view_ points into.
  EXPECT_EQ(data_.CreateSection(), ERROR_INVALID_STATE);
  SharedLogonData unmapped;
  D::Input in;
  EXPECT_EQ(unmapped.SetInputData(in), ERROR_INVALID_STATE);
  EXPECT_TRUE(log_.Contains("section is not mapped"));
  EXPECT_EQ(unmapped.ValidateOutputMappedSectionView(), ERROR_INVALID_STATE);
  EXPECT_EQ(unmapped.OpenSection(-1), ERROR_INVALID_PARAMETER);

  // The input check has no separate answer for an untouched section: it reports invalid data,
  // where the output check reports that there is no data yet.
  EXPECT_EQ(data_.ValidateInputMappedSectionView(), ERROR_INVALID_DATA);
  ASSERT_EQ(data_.SetInputData(in), 0u);
  EXPECT_EQ(data_.ValidateInputMappedSectionView(), 0u);
  EXPECT_EQ(data_.ValidateOutputMappedSectionView(), ERROR_INVALID_DATA) << "the input form is no output";

  // An error output: the session id reads empty, the code and text are there.
  ASSERT_EQ(data_.SetOutputErrorData(static_cast<HRESULT>(0x8009030C), u"Access denied"), 0u);
  D::Result r;
  // Reading the output succeeds even though the logon failed. An empty session id is how the
  // reader tells an error output from a success, and it then fetches the code and the text with
  // GetOutputErrorData.
  ASSERT_EQ(data_.GetOutputData(&r), 0u);
  EXPECT_TRUE(r.sessionId.empty());
  HRESULT code = 0;
  std::u16string text;
  ASSERT_EQ(data_.GetOutputErrorData(&code, &text), 0u);
  EXPECT_EQ(code, static_cast<HRESULT>(0x8009030C));
  EXPECT_EQ(text, u"Access denied");
  // The longest error text is below 4096 units; one of exactly that length is refused.
  EXPECT_EQ(data_.SetOutputErrorData(E_FAIL, Chars(4096).c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log_.Contains("error length is invalid"));

  // The success output's own checks.
  D::Output out;
  // A valid user agent is set first, so that the session id is the only reason for the refusals in
  // the loop.
  out.userAgent = "agent";
  // A session id has exactly 32 characters, so one less and one more are both refused. The count
  // of 2 below shows that each refusal was logged.
  for (std::size_t n : {31u, 33u}) {
    out.sessionId = Chars(n, u'a');
    EXPECT_EQ(data_.SetOutputData(out), ERROR_INVALID_PARAMETER) << n;
  }
  EXPECT_EQ(log_.Count("session identifier is invalid"), 2);
  // From here on the session id is valid, and the refusals come from the user agent: 1024
  // characters are too many, and an empty one is reported with a message of its own.
  out.sessionId = Chars(32, u'a');
  out.userAgent = std::string(1024, 'u');
  EXPECT_EQ(data_.SetOutputData(out), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log_.Contains("user agent is invalid"));
  out.userAgent.clear();
  EXPECT_EQ(data_.SetOutputData(out), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log_.Contains("invalid parameter"));

  // The handle section's format words.
  SharedHandleData handles(static_cast<DWORD>(::getpid()) + 1000000);
  ASSERT_EQ(handles.CreateSection(), 0u);
  EXPECT_EQ(handles.CreateSection(), ERROR_INVALID_STATE);
  // Overwrites the two format words at the start of the section. The reader has to reject them
  // before it uses its output pointer, which is null in the next call.
  WriteU32(handles.view(), 4);
  WriteU32(handles.view() + 4, 1);
  EXPECT_EQ(handles.GetInputData(nullptr), ERROR_INVALID_DATA);
  EXPECT_TRUE(log_.Contains("incorrect data format"));
  // Stands for a child that got the section's descriptor under the number 7. The list pairs each
  // descriptor of this process with the number it has in the child.
  LogonUIChild child{1, {{data_.descriptor(), 7}}};
  EXPECT_EQ(handles.SetInputData(nullptr, data_.descriptor()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(handles.SetInputData(&child, -1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(handles.SetInputData(&child, 99), ERROR_INVALID_DATA) << "a descriptor the child never got";
  // A valid write also replaces the spoilt format words, so the section can be read again.
  ASSERT_EQ(handles.SetInputData(&child, data_.descriptor()), 0u);
  int got = -1;
  ASSERT_EQ(handles.GetInputData(&got), 0u);
  // What travels is the child's number, 7, and not this process's descriptor, which would mean
  // nothing on the other side.
  EXPECT_EQ(got, 7);
  std::string name = "/dev/shm" + SharedHandleData::SectionName(static_cast<DWORD>(::getpid()) + 1000000);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // Only the owner may open the section by name; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  handles.Close();
  EXPECT_NE(::stat(name.c_str(), &st), 0) << "the name outlived its section";
  // A leftover of an earlier process of the same id gives way.
  SharedHandleData first(static_cast<DWORD>(::getpid()) + 1000001), second(static_cast<DWORD>(::getpid()) + 1000001);
  ASSERT_EQ(first.CreateSection(), 0u);
  EXPECT_EQ(second.CreateSection(), 0u);
  second.Close();
  first.Close();
  SharedHandleData zero(0);
  EXPECT_TRUE(log_.Contains("dwProcessId is 0"));
}

// ---- the cookie block ------------------------------------------------------------------------

void PutSlot(std::uint8_t* block, std::size_t slot, const std::u16string& url, std::uint32_t count) {
  // Writes only the URL and the count. The count is independent of the records really put there,
  // so a test can claim more cookies than a slot holds.
  WriteText(block + slot * kSlotSize + kSlotUrl, url);
  WriteU32(block + slot * kSlotSize + kSlotCount, count);
}

void PutRecord(std::uint8_t* block, std::size_t slot, std::size_t index, const std::u16string& name, bool persistent) {
  // A record is found by its slot, then by its index behind the slot's header. The value is
  // derived from the name ("sid" gives "v-sid"), so a mix-up between records would show.
  std::uint8_t* r = block + slot * kSlotSize + kSlotRecords + index * kRecordSize;
  WriteText(r + kRecordName, name);
  WriteText(r + kRecordValue, u"v-" + name);
  WriteText(r + kRecordDomain, u"gw.test");
  WriteText(r + kRecordPath, u"/");
  WriteU32(r + kRecordExpirySet, persistent ? 1 : 0);
}

// Session-only reading has to tell three cases apart: a slot with a count of 0 gives no entry, a
// slot with only persistent cookies gives an entry with an empty list, and a repeated URL keeps
// its first slot.
TEST_F(LogonDataTest, TheOutputBlockBecomesAMapOfSessionCookiesWithinItsBounds) {
  std::uint8_t* block = view_ + D::kOutCookies;
  PutSlot(block, 0, u"https://gw.test/a", 3);
  PutRecord(block, 0, 0, u"keep", true);
  PutRecord(block, 0, 1, u"sid", false);
  PutRecord(block, 0, 2, u"also", true);
  PutSlot(block, 1, u"https://gw.test/none", 0);
  PutSlot(block, 2, u"https://gw.test/persistent", 1);
  PutRecord(block, 2, 0, u"p", true);
  PutSlot(block, 3, u"https://gw.test/a", 1);  // a URL once only
  PutRecord(block, 3, 0, u"later", false);
  PutSlot(block, 4, u"https://gw.test/many", 40);  // capped at the slot's 32
  for (std::size_t i = 0; i < 32; ++i) PutRecord(block, 4, i, u"c" + Utf8ToWide(std::to_string(i).c_str()), false);
  // An unterminated value: that record goes, the rest stays.
  std::uint8_t* bad = block + 4 * kSlotSize + kSlotRecords + 5 * kRecordSize + kRecordValue;
  // Fills the whole value field of record 5 with 'z', low byte first, and leaves no room for a
  // terminator.
  for (std::size_t i = 0; i < kValueChars; ++i) bad[2 * i] = 'z', bad[2 * i + 1] = 0;
  CookieMap map;
  ReadCookieBlock(block, kSlots, true, &map);
  // The size is checked before any lookup because operator[] adds missing keys to the map; for the
  // same reason the absent URL is checked with count().
  ASSERT_EQ(map.size(), 3u);
  ASSERT_EQ(map["https://gw.test/a"].size(), 1u);
  EXPECT_EQ(map["https://gw.test/a"][0].name, u"sid");
  EXPECT_EQ(map["https://gw.test/a"][0].value, u"v-sid");
  EXPECT_EQ(map.count("https://gw.test/none"), 0u) << "a slot without cookies gives no entry";
  EXPECT_TRUE(map["https://gw.test/persistent"].empty());
  // The claimed 40 are capped at 32, and the record with the unterminated value is dropped, which
  // leaves 31.
  EXPECT_EQ(map["https://gw.test/many"].size(), 31u);

  // An empty URL in the third slot ends the walk.
  PutSlot(block, 2, u"", 1);
  map.clear();
  ReadCookieBlock(block, kSlots, true, &map);
  // Slots 3 and 4 still hold cookies but lie behind the empty URL and are not reached. Slot 0
  // gives the one entry, and slot 1 has no cookies.
  EXPECT_EQ(map.size(), 1u);
  // A URL without its terminator ends it too.
  for (std::size_t i = 0; i < kUrlChars; ++i) block[2 * i] = 'h', block[2 * i + 1] = 0;
  map.clear();
  ReadCookieBlock(block, kSlots, true, &map);
  EXPECT_TRUE(map.empty());
}

TEST_F(LogonDataTest, TheStoreGoesIntoTheBlockAndBackIntoAnotherStore) {
  // An HttpOnly cookie is accepted only through the Ex call with the HttpOnly flag.
  ASSERT_TRUE(InternetSetCookieExA("https://gw.test/", nullptr, "DUROdiredo=abc; path=/; secure; HttpOnly",
                                   INTERNET_COOKIE_HTTPONLY, 0));
  ASSERT_TRUE(InternetSetCookieA("https://gw.test/", nullptr,
                                 "Q9_ST=1z900; path=/; domain=.gw.test; expires=Fri, 01 Jan 2100 00:00:00 GMT"));
  ASSERT_TRUE(InternetSetCookieA("https://gw.test/", nullptr, ("big=" + std::string(5000, 'b') + "; path=/").c_str()));
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(InternetSetCookieA("https://many.test/", nullptr, ("n" + std::to_string(i) + "=1; path=/").c_str()));
  // The set is ordered, so slots follow the sorted URLs and not this list: empty.test takes slot
  // 0, gw.test slot 1 and many.test slot 2.
  UrlSet urls{u"https://gw.test/my.policy", u"https://empty.test/", u"https://many.test/"};
  std::uint8_t* block = view_ + D::kOutCookies;
  GetCookiesForUrls(urls, block);
  EXPECT_EQ(TextAt(block, 0), u"https://empty.test/");
  EXPECT_EQ(ReadU32(block + kSlotCount), 0u) << "a URL without cookies keeps its slot";
  EXPECT_EQ(TextAt(block, kSlotSize), u"https://gw.test/my.policy");
  EXPECT_EQ(ReadU32(block + kSlotSize + kSlotCount), 2u) << "the over-long value is left out";
  EXPECT_TRUE(log_.Contains("a field is too long"));
  EXPECT_EQ(ReadU32(block + 2 * kSlotSize + kSlotCount), 32u);
  EXPECT_TRUE(log_.Contains("more than 32 cookies"));
  CookieMap all;
  // With false, persistent cookies are read as well, unlike the session-only reading of a child's
  // answer.
  ReadCookieBlock(block, kSlots, false, &all);
  auto& gw = all["https://gw.test/my.policy"];
  ASSERT_EQ(gw.size(), 2u);
  // The order of cookies within a slot is not relied on, so both are looked up by name.
  const CookieRecord& sid = gw[0].name == u"DUROdiredo" ? gw[0] : gw[1];
  const CookieRecord& st = gw[0].name == u"DUROdiredo" ? gw[1] : gw[0];
  EXPECT_EQ(sid.flags & (INTERNET_COOKIE_HTTPONLY | INTERNET_COOKIE_IS_SECURE | INTERNET_COOKIE_IS_SESSION),
            INTERNET_COOKIE_HTTPONLY | INTERNET_COOKIE_IS_SECURE | INTERNET_COOKIE_IS_SESSION);
  EXPECT_FALSE(sid.expirySet);
  EXPECT_TRUE(st.expirySet);
  EXPECT_EQ(st.domain, u".gw.test");
  // The expiry is a FILETIME split into two halves: units of 100 ns since 1601. The first of
  // January 2100 is 4102444800 seconds after 1970, and 1970 is 11644473600 seconds after 1601, so
  // the sum is multiplied by ten million.
  EXPECT_EQ((static_cast<unsigned long long>(st.expiryHigh) << 32) | st.expiryLow,
            (4102444800ull + 11644473600ull) * 10000000ull);

  // Into another user's store: the map's cookies, HttpOnly and persistent ones too.
  q9test::TempDir other;
  ::setenv("XDG_DATA_HOME", other.path().c_str(), 1);
  // Together with the new folder this empties the store: the persistent cookie stays in the old
  // file and the session cookies are dropped. Whatever is found below must have come from the map.
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
  SetCookiesForUrls(all);
  char buf[4096];
  DWORD len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieExA("https://gw.test/", nullptr, buf, &len, INTERNET_COOKIE_HTTPONLY, nullptr));
  std::string got = buf;
  EXPECT_NE(got.find("DUROdiredo=abc"), std::string::npos) << got;
  EXPECT_NE(got.find("Q9_ST=1z900"), std::string::npos) << got;
  // The call overwrites len with the length of its result, so it is set back to the buffer size
  // before each use.
  len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieA("https://www.gw.test/", nullptr, buf, &len)) << "the leading dot covers the hosts below";
  // The session cookie for gw.test is HttpOnly, which this plain call leaves out, so the domain
  // cookie is the only one expected.
  EXPECT_STREQ(buf, "Q9_ST=1z900");
  len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieA("https://many.test/", nullptr, buf, &len));
}

TEST(UrlCookieHelper, SchemeOfTheCookieUrl) {
  const struct {
    const char* key;
    const char16_t* domain;
    const char* url;
  } cases[] = {{"http://gw.test/x", u"gw.test", "http://gw.test"},
               {"HTTP://gw.test/x", u"gw.test", "http://gw.test"},
               {"hTtP://gw.test/x", u".gw.test", "http://.gw.test"},
               {"https://gw.test/x", u"gw.test", "https://gw.test"},
               {"gw.test/x", u"gw.test", "https://gw.test"},
               {"ftp://a/?next=http://gw.test", u"gw.test", "https://gw.test"},
               {"https://gw.test", u".gw.test", "https://.gw.test"}};
  for (const auto& c : cases) EXPECT_STREQ(CookieUrl(c.key, c.domain).GetString(), c.url) << c.key;
}

TEST_F(LogonDataTest, MoreThanFiftyUrlsFillFiftySlotsAndOneBadCookieStopsNoOther) {
  UrlSet urls;
  // Starting at 100 keeps all numbers three digits long, so text order equals number order: slot
  // 49 holds h149, and h150 to h159 find no room.
  for (int i = 0; i < 60; ++i) urls.insert(Utf8ToWide(("https://h" + std::to_string(100 + i) + ".test/").c_str()));
  urls.insert(u"https://a.test/" + Chars(4100));  // first in order, and takes no slot
  std::uint8_t* block = view_ + D::kOutCookies;
  GetCookiesForUrls(urls, block);
  for (std::size_t s = 0; s < kSlots; ++s) EXPECT_FALSE(TextAt(block, s * kSlotSize).empty()) << s;
  EXPECT_EQ(TextAt(block, 49 * kSlotSize), u"https://h149.test/");
  EXPECT_TRUE(log_.Contains("the URL is too long"));

  CookieMap bad;
  CookieRecord foreign{u"", u"1", u"gw.test", u"/", 0, 0, 0, FALSE};  // no name: refused
  CookieRecord good{u"y", u"2", u"gw.test", u"/", 0, 0, 0, FALSE};
  // The refused cookie comes first, so finding y afterwards proves that the loop went on after the
  // failure.
  bad["https://gw.test/"] = {foreign, good};
  SetCookiesForUrls(bad);
  EXPECT_TRUE(log_.Contains("Failed to set cookie for https://gw.test/"));
  char buf[256];
  DWORD len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieA("https://gw.test/", nullptr, buf, &len));
  EXPECT_STREQ(buf, "y=2");
}

// ---- two processes ----------------------------------------------------------------------------

struct Child {
  q9proc::Process process;
  LogonUIChild passed;
  // The events are closed on exec, so the child gets them only because StartChild passes them
  // explicitly. This object owns both and closes them when it goes.
  int cancel = ::eventfd(0, EFD_CLOEXEC), auth = ::eventfd(0, EFD_CLOEXEC);
  ~Child() {
    ::close(cancel);
    ::close(auth);
  }
};

// Starts the child program with the section and both events, as the watcher
// does, and hands it the section through the handle section.
void StartChild(Child& c, SharedLogonData& data, std::vector<std::string> args) {
  q9proc::StartOptions o;
  o.captureOutput = true;
  o.closeOtherDescriptors = true;
  // The order matters: the descriptors arrive in the child as 3, 4 and 5, right after the standard
  // streams, and the list in c.passed below has to say the same.
  o.passDescriptors = {data.descriptor(), c.cancel, c.auth};
  // The program path becomes the child's argv[0], so the first of the given arguments is the mode
  // it reads from argv[1].
  args.insert(args.begin(), Q9_LOGON_CHILD);
  ASSERT_EQ(c.process.Start(args, o), 0);
  c.passed.pid = c.process.Pid();
  c.passed.descriptors = {{data.descriptor(), 3}, {c.cancel, 4}, {c.auth, 5}};
}

TEST_F(LogonDataTest, AChildReadsTheInputTheParentReadsItsAnswerAndNoSecretStaysInTheSection) {
  D::Input in;
  in.serverUrl = u"https://gw.test";
  in.userName = u"alice";
  in.password = u"secret";
  in.logonDomain = u"realm";
  in.oauthToken = u"bearer-token";
  in.clientType = u"api";
  in.logonFlags = 0x22;
  in.savePassword = TRUE;
  // A negative handle must come out of the child as -5 again, which takes all 64 bits on both
  // sides.
  in.browserWindow = -5;
  CookieMap handed;
  handed["https://gw.test/"] = {CookieRecord{u"VHOST", u"landing", u"gw.test", u"/", 0, 0, 0, FALSE}};
  in.cookies = &handed;
  ASSERT_EQ(data_.SetInputData(in), 0u);
  ASSERT_EQ(data_.SetProxyInputData(u"proxy.test", 3128, 3, u"pu", u"pd", u"proxy-secret"), 0u);
  ASSERT_EQ(data_.SetClientCertInputData(u"abcd"), 0u);

  Child c;
  StartChild(c, data_, {"error", "0x8009030C", "Denied by the page"});
  // The section's name contains the child's process id, so it can be created only after the child
  // has been started.
  SharedHandleData handles(static_cast<DWORD>(c.process.Pid()));
  ASSERT_EQ(handles.CreateSection(), 0u);
  ASSERT_EQ(handles.SetInputData(&c.passed, data_.descriptor()), 0u);
  ASSERT_EQ(data_.SetInputAuthCompleteEvent(&c.passed, c.auth), 0u);
  ASSERT_EQ(data_.SetInputCancelEvent(&c.passed, c.cancel), 0u);
  // The fields hold the child's numbers for the events, 4 for cancel and 5 for auth-complete, not
  // the descriptors of this process.
  EXPECT_EQ(ReadU32(view_ + 8), 4u);
  EXPECT_EQ(ReadU32(view_ + 12), 5u);
  EXPECT_EQ(data_.SetInputCancelEvent(&c.passed, 1000), ERROR_INVALID_DATA);

  // The auth-complete event: the error is readable while the child runs on.
  std::uint64_t n = 0;
  // Blocks until the child has signalled. The child then waits for the cancel event, so the reads
  // up to that point happen while it is still running, and the wiped fields below are its own
  // doing rather than an effect of its exit.
  ASSERT_EQ(::read(c.auth, &n, sizeof n), static_cast<ssize_t>(sizeof n));
  HRESULT code = 0;
  std::u16string text;
  ASSERT_EQ(data_.GetOutputErrorData(&code, &text), 0u);
  EXPECT_EQ(code, static_cast<HRESULT>(0x8009030C));
  EXPECT_EQ(text, u"Denied by the page");
  EXPECT_TRUE(AllZero(view_ + D::kInPassword, 2048)) << "the child left the password in the section";
  EXPECT_TRUE(AllZero(view_ + D::kInProxyPassword, 2048)) << "the child left the proxy password in the section";
  // The token's field, but for the error code and text written over it.
  EXPECT_TRUE(AllZero(view_ + D::kInOAuthToken, D::kOutErrorCode - D::kInOAuthToken));
  // The error text is 18 characters, 38 bytes with its terminator, so the check resumes 40 bytes
  // after its start and runs to the end of the token's field, where the client type begins.
  EXPECT_TRUE(AllZero(view_ + D::kOutErrorText + 40, D::kInClientType - (D::kOutErrorText + 40)))
      << "the child left the token in the section";
  std::uint64_t one = 1;
  // The child is blocked on this event and exits only once it is written.
  ASSERT_EQ(::write(c.cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(c.process.Wait(std::chrono::seconds(10)), q9proc::WaitResult::Exited);
  EXPECT_EQ(c.process.ExitCode(), 0) << c.process.Output();
  // The line of numbers reads: flags 0x22 as 34, ssl at its default of 1, save password 1, silent
  // 0, owner window 0, browser window -5.
  EXPECT_EQ(c.process.Output(),
            "server=https://gw.test\nuser=alice\npassword=secret\ndomain=realm\ntoken=bearer-token\nclient=api\n"
            "proxy=proxy.test:3128:pu:pd:proxy-secret\ncert=abcd\nnumbers=34 1 1 0 0 -5\ncookies=1\n");
  std::string name = "/dev/shm" + SharedHandleData::SectionName(static_cast<DWORD>(c.passed.pid));
  struct stat st {};
  // This process still has its handle section open, so the name can only have been removed by the
  // child, when it closed its side after reading.
  EXPECT_NE(::stat(name.c_str(), &st), 0) << "the child left the handle section's name";
}

TEST_F(LogonDataTest, ASuccessBringsCredentialsAndSessionCookiesAndTheSectionEndsZeroed) {
  // The child's store shares this test's file: a persistent cookie is there already.
  ASSERT_TRUE(InternetSetCookieA("https://gw.test/", nullptr,
                                 "kept=1; path=/; expires=Fri, 01 Jan 2100 00:00:00 GMT"));
  D::Input in;
  in.serverUrl = u"https://gw.test";
  ASSERT_EQ(data_.SetInputData(in), 0u);
  Child c;
  StartChild(c, data_, {"success", "https://gw.test/my.policy"});
  SharedHandleData handles(static_cast<DWORD>(c.process.Pid()));
  ASSERT_EQ(handles.CreateSection(), 0u);
  ASSERT_EQ(handles.SetInputData(&c.passed, data_.descriptor()), 0u);
  ASSERT_EQ(data_.SetInputCancelEvent(&c.passed, c.cancel), 0u);
  // In this mode the child does not signal the auth-complete event; it writes its output and
  // exits. Its exit is therefore what tells that the output is complete, and code 0 that it was
  // accepted.
  ASSERT_EQ(c.process.Wait(std::chrono::seconds(10)), q9proc::WaitResult::Exited);
  ASSERT_EQ(c.process.ExitCode(), 0) << c.process.Output();
  D::Result r;
  // Reading also wipes the credentials from the section: they are handed over once, in r, and the
  // loop below finds their fields zeroed.
  ASSERT_EQ(data_.GetOutputData(&r), 0u);
  EXPECT_EQ(r.sessionId, u"0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.url, u"https://gw.test");
  EXPECT_TRUE(r.credentials);
  EXPECT_EQ(r.userName, u"typed");
  EXPECT_EQ(r.password, u"typed secret");
  EXPECT_EQ(r.logonDomain, u"realm");
  EXPECT_TRUE(r.savePassword);
  // The user agent is stored as plain bytes, unlike the UTF-16 texts around it.
  std::string agent(reinterpret_cast<const char*>(view_ + D::kOutUserAgent));
  EXPECT_EQ(agent, "child agent");
  for (std::size_t offset : {D::kOutUserName, D::kOutPassword, D::kOutLogonDomain})
    EXPECT_TRUE(AllZero(view_ + offset, 2048)) << "credentials at " << offset << " outlived their copy";
  // Only the session cookie (the persistent one is in the shared file already).
  ASSERT_EQ(r.cookies.size(), 1u);
  ASSERT_EQ(r.cookies.begin()->second.size(), 1u) << "persistent cookies do not travel back";
  EXPECT_EQ(r.cookies.begin()->second[0].name, u"Q9_ST");

  // The duplicate keeps the shared memory alive after Close, so a new mapping can show what Close
  // left in it. view_ is no longer valid from there on.
  int copy = ::dup(data_.descriptor());
  data_.Close();
  void* again = ::mmap(nullptr, SharedLogonData::kSize, PROT_READ, MAP_SHARED, copy, 0);
  ASSERT_NE(again, MAP_FAILED);
  EXPECT_TRUE(AllZero(static_cast<std::uint8_t*>(again), SharedLogonData::kSize)) << "the section kept its bytes";
  ::munmap(again, SharedLogonData::kSize);
  ::close(copy);
}

}  // namespace
