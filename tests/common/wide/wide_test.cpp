// The wide-text pieces: checked numbers, versions, character sets, escapes,
// the command-line split, UTF-8, text files, the wide table, running a
// command and reading a file version.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture_log.h"
#include "host_fixture.h"
#include "m_exception.h"
#include "m_wide.h"
#include "UVersion.h"
#include "win/event.h"

namespace {

// Runs tables of inputs through the number, version, text, file and process helpers and compares
// wide results as UTF-8, which also makes failures readable. Where a helper reports trouble
// through the log, a CaptureLog is created before the call and searched after it. The file and
// command tests use the HostTest fixture for their folder, while the others need no set-up.
CStringW W(const char* utf8) { return Widen(utf8); }
std::string U(const CStringW& w) { return ToUtf8String(w); }

TEST(Wide, ToUINT16) {
  // A refused text gives 0 with ok 0, so ok is what tells it from a real "0". Leading zeros do not
  // count against the range, and a minus sign after digits ends the number ("5-3" gives 5), while
  // a letter there refuses the whole text.
  struct Case {
    const char* text;
    int ok;
    unsigned value;
  } cases[] = {
      {"443", 1, 443},     {" 8443 ", 1, 8443}, {"65535", 1, 65535}, {"0", 1, 0},      {"65536", 0, 0},
      {"-1", 0, 0},        {"12a", 0, 0},       {"", 0, 0},          {"  ", 0, 0},     {"99999999999999999999999", 0, 0},
      {"0000000443", 1, 443}, {"5-3", 1, 5},    {"\xD9\xA1", 0, 0},  // an Arabic-Indic digit is no digit here
  };
  for (const auto& c : cases) {
    // Starting at -1, which is neither expected answer, shows up a call that leaves ok unset.
    int ok = -1;
    EXPECT_EQ(toUINT16(W(c.text), &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  CaptureLog log;
  int ok = 1;
  toUINT16(u"70000", &ok);
  EXPECT_TRUE(log.Contains("toUINT16() - EXCEPTION"));
}

TEST(Wide, INT64ToINT32) {
  // Written as a subtraction because 2147483648 does not fit an int, so the lowest value has no
  // plain int literal.
  EXPECT_EQ(INT64ToINT32(-2147483648LL), -2147483647 - 1);
  EXPECT_EQ(INT64ToINT32(2147483647LL), 2147483647);
  try {
    INT64ToINT32(2147483648LL);
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_STREQ(e.GetMessage(), "EXCEPTION - input value is greater then INT32_MAX, 2147483648");
  }
  EXPECT_THROW(INT64ToINT32(-2147483649LL), UException);
}

TEST(Wide, Versions) {
  // The longest valid version, four times 65535 with three separators, has 23 characters. A text
  // of 24 is therefore refused for its length before its elements are judged, while one of 23 gets
  // as far as the element check. Elements are numbered from 0: in "16..0.1" the empty one is #1.
  struct Case {
    const char16_t* text;
    const char16_t* error;
  } cases[] = {
      {u"16.1.0.1234", u""},
      {u"16,1,0,1234", u""},
      {u"65535.65535.65535.65535", u""},
      {u"16.1.0", u"wrong number of elements"},
      {u"16.1.0.1.2", u"wrong number of elements"},
      {u"16.1.0.70000", u"element #3 is invalid"},
      {u"16..0.1", u"element #1 is invalid"},
      {u"1.1.1.111111111111111111", u"input value is too long"},  // 24 characters
      {u"1.1.1.11111111111111111", u"element #3 is invalid"},  // 23
      {u"16.1.0.1a", u"invalid characters"},
      {u"", u"invalid characters"},
  };
  for (const auto& c : cases) {
    std::uint16_t n[4] = {};
    CStringW error;
    bool ok = q9::Version::parse(c.text, n, error);
    // An empty error text in the table stands for a valid version, so no separate result column is
    // needed.
    EXPECT_EQ(ok, *c.error == 0) << U(c.text);
    EXPECT_EQ(U(error), U(c.error)) << U(c.text);
    EXPECT_EQ(q9::Version::isValid(c.text), ok);
  }
  std::uint16_t n[4];
  CStringW error;
  ASSERT_TRUE(q9::Version::parse(u"16,1,0,1234", n, error));
  EXPECT_EQ(n[0], 16);
  EXPECT_EQ(n[3], 1234);
}

TEST(Wide, CharacterSetsCountUtf16Units) {
  // A leading ^ turns the set into a list of forbidden characters. In the set with "_ -/" the part
  // from space to slash is a range (0x20 to 0x2F), which lets through all the punctuation of the
  // long case but not ';' (0x3B). An empty text fails whatever the set.
  struct Case {
    const char* text;
    const char* set;
    int max;
    bool ok;
  } cases[] = {
      {"abcXYZ019", "[A-Za-z0-9]", 512, true},
      {"abc-def", "[A-Za-z0-9]", 512, false},
      {"", "[A-Za-z0-9]", 512, false},
      {"abc", "[A-Za-z0-9]", 2, false},
      {"{6D3A}:Service x_y !\"#$%&'()*+,-./", "[{}:A-Za-z0-9_ -/]", 128, true},
      {"a;b", "[{}:A-Za-z0-9_ -/]", 128, false},
      {"Corporate network \xC3\xA9\xF0\x9F\x98\x80", "[^&<>@#$!*%]", 128, true},
      {"a<b", "[^&<>@#$!*%]", 128, false},
      {"50%", "[^&<>@#$!*%]", 128, false},
      {"/public/download/x.cab", "[A-Za-z0-9_/.]", 128, true},
      {"\xC3\xA9", "[A-Za-z0-9]", 512, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkCharacterSet(W(c.text), c.set, c.max), c.ok) << c.text;
  // 128 units: an emoji takes two.
  std::string emojis;
  for (int i = 0; i < 64; ++i) emojis += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(checkCharacterSet(W(emojis.c_str()), "[^&<>@#$!*%]", 128));
  // 64 pairs fill the limit exactly; the extra letter makes 129 units.
  EXPECT_FALSE(checkCharacterSet(W((emojis + "a").c_str()), "[^&<>@#$!*%]", 128));
  // A zero unit inside ends the scan: not the whole text.
  EXPECT_FALSE(checkCharacterSet(CStringW(std::u16string(u"ab\0cd", 5)), "[A-Za-z0-9]", 512));
}

TEST(Wide, UrlDecodeTextMapsEachEscapeToOneCharacter) {
  // Escapes are not joined as UTF-8: "%C3%A9" gives two characters, U+00C3 and U+00A9. A percent
  // sign without two hexadecimal digits stays and scanning goes on right after it, so in "%%41"
  // the second one still starts an escape.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"a%20b", u"a b"},       {u"%26%3d", u"&="},        {u"%C3%A9", u"\u00C3\u00A9"},
      {u"100%", u"100%"},       {u"%4", u"%4"},            {u"%zz%4G", u"%zz%4G"},
      {u"%%41", u"%A"},         {u"\u00e9%41", u"\u00e9A"}, {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(U(UrlDecodeText(c.in)), U(c.out)) << U(c.in);
  // The length is checked because the decoded zero character counts as a unit and must not end the
  // text.
  EXPECT_EQ(UrlDecodeText(u"%00x").GetLength(), 2);
}

TEST(Wide, SplitCommandLine) {
  // Slashes become backslashes in the program but not in the arguments, so the address after q9vpn
  // keeps its form. Spaces inside an opening quote belong to the program, and an unclosed one runs
  // to the end of the line.
  struct Case {
    const char16_t* line;
    const char16_t* program;
    const char16_t* arguments;
  } cases[] = {
      {u"  \"C:/Program Files/Q9/q9vpn.exe\"  first second ", u"C:\\Program Files\\Q9\\q9vpn.exe", u"first second"},
      {u"/usr/bin/q9vpn q9-vpn://x?y", u"\\usr\\bin\\q9vpn", u"q9-vpn://x?y"},
      {u"program", u"program", u""},
      {u"'pro'gram\" arg", u"program", u"arg"},
      {u"\"unclosed path", u"unclosed path", u""},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    CStringW program, arguments;
    EXPECT_TRUE(SplitCommandLine(c.line, program, arguments));
    EXPECT_EQ(U(program), U(c.program)) << U(c.line);
    EXPECT_EQ(U(arguments), U(c.arguments)) << U(c.line);
  }
  // The starting values show that a refused call empties both results.
  CStringW program = u"x", arguments = u"y";
  EXPECT_FALSE(SplitCommandLine(nullptr, program, arguments));
  EXPECT_TRUE(program.IsEmpty() && arguments.IsEmpty());
}

TEST(Wide, Utf8AndHex) {
  UUTF8String e(u"\u00e9");
  ASSERT_EQ(e.length(), 2u);
  EXPECT_EQ(e.data()[0], 0xC3);
  EXPECT_EQ(e.data()[1], 0xA9);
  EXPECT_EQ(UUTF8String(CStringW()).length(), 0u);
  EXPECT_EQ(U(FromUtf8String("\xE2\x82\xAC\xF0\x9F\x98\x80")), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The euro sign is one unit and the emoji a surrogate pair, hence 3.
  EXPECT_EQ(FromUtf8String("\xE2\x82\xAC\xF0\x9F\x98\x80").GetLength(), 3);
  unsigned char digest[16];
  // Only i = 0 takes the value 10; the others run from 0x11 to 0xff. The 0a at the front shows
  // that a small byte keeps its leading zero.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i * 17 % 256 == 0 ? 10 : i * 17);
  digest[0] = 10;
  EXPECT_EQ(U(BytesToHexString(digest)), "0a112233445566778899aabbccddeeff");
  EXPECT_EQ(U(TextPrefix2000(CStringW(std::u16string(2500, u'x')))).size(), 2000u);
  in6_addr a{};
  EXPECT_TRUE(IPv6TextToAddress(u"fe80::1", &a));
  EXPECT_EQ(a.s6_addr[0], 0xFE);
  EXPECT_FALSE(IPv6TextToAddress(u"10.0.0.1", &a));
  EXPECT_FALSE(IPv6TextToAddress(CStringW(std::u16string(520, u'1')), &a));
}

TEST(Wide, TableKeepsTheLaterValueAndFoldsNames) {
  // Four entries remain: the empty piece between && is skipped, SERVER replaces the value of
  // server in its old position, flag has an empty value, and "=x" is kept under an empty name.
  UHashTableW t(u" server = a & port=1 &&SERVER=b& flag & =x");
  EXPECT_EQ(t.getCount(), 4);
  EXPECT_EQ(U(t.getValueByName(u"Server")), "b");
  EXPECT_EQ(U(t.getValueByName(u"port")), "1");
  EXPECT_TRUE(t.has(u"flag"));
  // The default is for absent names; a name present without a value answers with an empty text.
  EXPECT_EQ(U(t.getValueByName(u"flag", u"none")), "");
  EXPECT_EQ(U(t.getValueByName(u"missing", u"none")), "none");
  EXPECT_EQ(U(t.toQueryString()), "server=b&port=1&flag=&=x");
}

class WideFiles : public HostTest {};

TEST_F(WideFiles, WriteToFileReplacesAndRefusesLinks) {
  std::string path = dir_ + "/tmp/record";
  writeToFile(Widen(path.c_str()), u"first text");
  // Shorter than the first text, so any leftover of the old content would show.
  writeToFile(Widen(path.c_str()), u"key\u00e9");
  EXPECT_EQ(ReadFile(path), "key\xC3\xA9");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = dir_ + "/tmp/target", link = dir_ + "/tmp/link";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  CaptureLog log;
  EXPECT_THROW(writeToFile(Widen(link.c_str()), u"x"), UException);
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_TRUE(log.Contains("writeToFile() - EXCEPTION"));
  EXPECT_THROW(writeToFile(CStringW(), u"x"), UException);
  EXPECT_THROW(writeToFile(Widen((dir_ + "/tmp").c_str()), u"x"), UException);  // a folder
}

TEST_F(WideFiles, ExecuteCommandWaitsButNeverKills) {
  CaptureLog log;
  EXPECT_EQ(ExecuteCommand(u"true", 10000, nullptr), 0u);
  EXPECT_TRUE(log.Contains("done (command: \"true\")"));
  EXPECT_EQ(ExecuteCommand(u"sh -c \"exit 7\"", 10000, nullptr), 7u);
  EXPECT_TRUE(log.Contains("Process \"sh -c \"exit 7\"\" - exit code:7"));
  // With no process started, the answer is the system error number, 2 for a file not found.
  EXPECT_EQ(ExecuteCommand(u"/nonexistent/program", 10000, nullptr), 2u);
  EXPECT_TRUE(log.Contains("Failed to execute process (error: 2"));

  // A time-out of 0: the program runs on, the answer is "still active".
  std::string marker = dir_ + "/tmp/ran";
  // The redirection keeps the shell, which outlives the call, from holding the test's own output
  // open. The marker is created only after the sleep, so its appearance proves the program was
  // left running.
  std::string cmd = "sh -c \"exec >/dev/null 2>&1; sleep 0.3; touch '" + marker + "'\"";
  EXPECT_EQ(ExecuteCommand(Widen(cmd.c_str()), 0, nullptr), STILL_ACTIVE);
  EXPECT_TRUE(log.Contains("timed out (0 msec)"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));

  // Manual reset and already signalled, so the wait can end at once instead of after 60 seconds.
  HANDLE cancel = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExecuteCommand(u"sh -c \"exec sleep 5 >/dev/null 2>&1\"", 60000, cancel), STILL_ACTIVE);
  // Below the 5 seconds of the sleep, so waiting for the program to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(log.Contains("cancel event signalled (command: "));
  CloseHandle(cancel);
}

TEST(Wide, FileVersionOfAModule) {
  DWORD ms = 0, ls = 0;
  // This path leads to the running test program itself, which must carry version 16.1.0.1234: each
  // result packs two elements, the first in the high 16 bits.
  ASSERT_EQ(GetFileVersion(Widen("/proc/self/exe"), &ms, &ls), 0);
  EXPECT_EQ(ms, (16u << 16) | 1u);
  EXPECT_EQ(ls, 1234u);
  CaptureLog log;
  EXPECT_EQ(GetFileVersion(u"/nonexistent/module", &ms, &ls), 2);
  EXPECT_EQ(GetFileVersion(CStringW(), &ms, &ls), -1);
  EXPECT_TRUE(log.Contains("GetFileVersion() - EXCEPTION"));
}

}  // namespace
