// The client's command line: keys and values, repeated keys, the control
// program's options, and the password that never stays in clear text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client_env.h"
#include "cmdline.h"
#include "m_crypted.h"
#include "msg/remote.h"
#include "standalone_app_core.h"

namespace {

// Writable argument strings, as a program receives them.
class Argv {
 public:
  // The program name goes in front, so args[k] becomes argv[k + 1]. A test that calls raw() has to
  // count with that shift.
  explicit Argv(std::vector<std::string> args) : store_(std::move(args)) {
    store_.insert(store_.begin(), "q9qnclientW");
    // The pointers are taken after the insert because it can move the strings, and a short string
    // keeps its characters inside the string object. Changing store_ after this point would leave
    // ptrs_ dangling.
    for (std::string& s : store_) ptrs_.push_back(s.data());
  }
  int argc() const { return static_cast<int>(ptrs_.size()); }
  char** argv() { return ptrs_.data(); }
  // Returns the whole stored string with its original length, so a test can see bytes that the
  // parser overwrote, null characters included.
  const std::string& raw(int i) const { return store_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// Copies into std::string so that two lists compare by content with == and gtest can print them
// when they differ.
std::vector<std::string> Texts(const std::vector<CString>& v) {
  std::vector<std::string> out;
  for (const CString& s : v) out.emplace_back(s.GetString());
  return out;
}

// Rows fill this struct by position, so the order of the fields matters. The defaults let a row
// stop early; a row that needs a later field writes {} for those it skips.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> keys = {};  // key -> last value
  std::vector<std::string> absent = {};
  std::vector<std::string> favNames = {}, favIds = {}, urls = {}, ids = {}, returns = {};
};

class CommandLine : public ::testing::TestWithParam<ParseCase> {};

// Each row goes through one parser, which is checked in two ways: Lookup gives the last value of a
// key, while the member lists hold each value of a repeatable key in order. For "/n Office:vpn /n
// :vpn", Lookup gives ":vpn" and m_favNames holds both.
TEST_P(CommandLine, KeysKeepTheirLastValueAndRepeatableKeysEveryValue) {
  const ParseCase& c = GetParam();
  Argv a(c.args);
  CCommandLineInfoEx p;
  p.ParseCommandLine(a.argc(), a.argv());
  for (const auto& [key, value] : c.keys) {
    // The starting text differs from the expected values, so a Lookup that returned true without
    // writing its result would fail the comparison.
    CString v = "unchanged";
    EXPECT_TRUE(p.Lookup(key.c_str(), v)) << key;
    EXPECT_STREQ(v, value.c_str()) << key;
  }
  for (const std::string& key : c.absent) {
    // A failed Lookup has to leave the caller's string alone. Callers can therefore put a default
    // in it first.
    CString v = "unchanged";
    EXPECT_FALSE(p.HasKey(key.c_str())) << key;
    EXPECT_FALSE(p.Lookup(key.c_str(), v));
    EXPECT_STREQ(v, "unchanged");
  }
  // The lists are compared for each row, so a row that leaves them out demands that they are
  // empty.
  EXPECT_EQ(Texts(p.m_favNames), c.favNames);
  EXPECT_EQ(Texts(p.m_favIds), c.favIds);
  EXPECT_EQ(Texts(p.m_packageUrls), c.urls);
  EXPECT_EQ(Texts(p.m_packageIds), c.ids);
  EXPECT_EQ(Texts(p.m_returnServers), c.returns);
}

// The lambda at the end turns the row's name into the test's name, so names must be unique and
// hold letters and digits, with no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        ParseCase{"KeyWithoutValueIsTrue", {"/h", "server", "/u"}, {{"h", "server"}, {"u", "TRUE"}}, {}},
        ParseCase{"PlainParameterWithoutKeyIsIgnored", {"stray", "/t"}, {{"t", "TRUE"}}, {"stray"}},
        ParseCase{"TwoFlagsInARow", {"/t", "/q", "-autolaunch"}, {{"t", "TRUE"}, {"q", "TRUE"}, {"autolaunch", "TRUE"}}, {}},
        ParseCase{"FavouritesByName", {"/n", "Office:vpn", "/n", ":vpn"}, {{"n", ":vpn"}}, {}, {"Office:vpn", ":vpn"}},
        ParseCase{"FavouritesById", {"/f", "12", "/f", "abc"}, {{"f", "abc"}}, {}, {}, {"12", "abc"}},
        ParseCase{"KeysAreCaseSensitive", {"/S", "connected"}, {{"S", "connected"}}, {"s"}},
        ParseCase{"LastValueWins", {"-s", "auto", "/s", "disconnected"}, {{"s", "disconnected"}}, {}},
        // Values that look like keys: paths, and a key's value that starts with "-".
        ParseCase{"PathsAreValues",
                  {"/c", "/home/u/client.q9c", "/h", "https://gw.example:444/x", "/resume_session", "-1"},
                  {{"c", "/home/u/client.q9c"}, {"h", "https://gw.example:444/x"}, {"resume_session", "-1"}},
                  {"home/u/client.q9c"}},
        ParseCase{"AKeyThatTakesAValueTakesTheNextParameter", {"/u", "/t"}, {{"u", "/t"}}, {"t"}},
        ParseCase{"UpdaterPackagesInOrder",
                  {"/URL", "https://gw/a.cab", "/ID", "{A}", "/URL", "https://gw/b.cab", "/ID", "{B}", "/ORIGINALURI",
                   "gw", "/x", "/credmgrupdated"},
                  {{"URL", "https://gw/b.cab"}, {"ID", "{B}"}, {"ORIGINALURI", "gw"}, {"x", "TRUE"},
                   {"credmgrupdated", "TRUE"}},
                  {},
                  {},
                  {},
                  {"https://gw/a.cab", "https://gw/b.cab"},
                  {"{A}", "{B}"},
                  {"gw"}}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// One switch comes with "-" and one with "/", as both mark a key. They set the base class's flags,
// and "Embedding" is also kept as an ordinary key.
TEST(CommandLineSwitches, TheObjectServerSwitchesReachTheBaseRecord) {
  Argv a({"-Embedding", "/automation"});
  CCommandLineInfoEx p;
  p.ParseCommandLine(a.argc(), a.argv());
  EXPECT_TRUE(p.m_bRunEmbedded);
  EXPECT_TRUE(p.m_bRunAutomated);
  EXPECT_TRUE(p.HasKey("Embedding"));
}

// Counting the program name as 0, "/p" is parameter 3 and its value is parameter 4. The value has
// 11 characters, so 11 null characters must replace it with the length unchanged.
TEST(CommandLinePassword, IsProtectedAtOnceAndItsParameterOverwritten) {
  Argv a({"/u", "bob", "/p", "s3cret pass", "/h", "gw"});
  CCommandLineInfoEx p;
  p.ParseCommandLine(a.argc(), a.argv());
  // The process's own copy of the parameter is gone.
  EXPECT_EQ(a.raw(4), std::string(11, '\0'));
  CString stored;
  ASSERT_TRUE(p.Lookup("p", stored));
  EXPECT_EQ(std::string(stored).find("s3cret"), std::string::npos);
  EXPECT_LT(p.m_strFileName.Find("s3cret"), 0);  // never taken for a document
  // DecryptString works in place: from here on, stored holds the clear text. The search for the
  // clear text therefore has to come before it.
  ASSERT_TRUE(UCryptedString::DecryptString(stored));
  EXPECT_STREQ(stored, "s3cret pass");
  // The key after the password shows that overwriting the parameter does not disturb the rest of
  // the parsing.
  CString h;
  EXPECT_TRUE(p.Lookup("h", h));
  EXPECT_STREQ(h, "gw");
}

TEST(CommandLinePassword, ADashReadsItFromStandardInput) {
  // The control program writes the password to a pipe on the client's standard input.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = "pass word\n";
  // The line is written before anyone reads. That works in a single thread because so few bytes
  // fit in the pipe's buffer. Closing the write end afterwards gives the reader an end of file.
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  // Keeps a second descriptor for the real standard input, so that it can be put back once the
  // parser has read from the pipe.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  Argv a({"/h", "gw", "/p", "-", "/u", "bob"});
  CCommandLineInfoEx p;
  p.ParseCommandLine(a.argc(), a.argv());
  ::dup2(saved, 0);
  ::close(saved);
  CString stored;
  ASSERT_TRUE(p.Lookup("p", stored));
  ASSERT_TRUE(UCryptedString::DecryptString(stored));
  // The newline that ends the line is not part of the password, but the space inside it is.
  EXPECT_STREQ(stored, "pass word");
  CString u;
  // The dash counts as the value of "/p", so parsing goes on normally with the next key.
  ASSERT_TRUE(p.Lookup("u", u));
  EXPECT_STREQ(u, "bob");
}

class ControlOptions : public ClientEnvTest {};

TEST_F(ControlOptions, AreCopiedIntoTheApplication) {
  Argv a({"stray.q9c", "/c", "prof.q9c", "/h", "gw.example", "/u", "bob", "/p", "pw", "/m", "advanced", "/n",
          "Office:vpn", "/n", ":vpn", "/f", "12", "/f", "abc", "/v", "on", "/t"});
  CCommandLineInfoEx p;
  p.ParseCommandLine(a.argc(), a.argv());
  // The stray parameter is taken as a document name at first. This check proves that the empty
  // name at the end is the work of ApplyControlOptions.
  EXPECT_FALSE(p.m_strFileName.IsEmpty());
  // The flag is a global, so it is cleared here to show that ApplyControlOptions sets it.
  g_bControlProgramOptions = false;
  CStandaloneAppCore app;
  app.ApplyControlOptions(p);
  EXPECT_TRUE(g_bControlProgramOptions);
  EXPECT_STREQ(app.m_csProfileFile, "prof.q9c");
  EXPECT_STREQ(app.m_csHost, "gw.example");
  EXPECT_STREQ(app.m_csUser, "bob");
  EXPECT_STREQ(app.m_csUIMode, "advanced");
  // Decrypts a copy, because DecryptString changes its argument and the member must stay
  // encrypted.
  CString password = app.m_csPassword;
  EXPECT_STRNE(password, "pw");
  ASSERT_TRUE(UCryptedString::DecryptString(password));
  EXPECT_STREQ(password, "pw");
  // Two "/n" and two "/f" values give four entries: 0 and 1 come from the names, 2 and 3 from the
  // ids.
  ASSERT_EQ(app.m_favourites.size(), 4u);
  // A name is split at its colon into name and type. With nothing before the colon, as in ":vpn",
  // the whole text stays the name and the type is empty.
  EXPECT_STREQ(app.m_favourites[0].m_csName, "Office");
  EXPECT_STREQ(app.m_favourites[0].m_csType, "vpn");
  EXPECT_STREQ(app.m_favourites[1].m_csName, ":vpn");
  EXPECT_STREQ(app.m_favourites[1].m_csType, "");
  EXPECT_EQ(app.m_favourites[2].m_nId, 12);
  EXPECT_STREQ(app.m_favourites[2].m_csName, "");
  // "abc" is not a number and gives id 0, yet it still makes an entry.
  EXPECT_EQ(app.m_favourites[3].m_nId, 0);
  // The single-value members follow the last parameter given: ":vpn" for the name, and 0 from
  // "abc" for the id.
  EXPECT_STREQ(app.m_csFavName, ":vpn");
  EXPECT_EQ(app.m_nFavId, 0);
  EXPECT_TRUE(app.m_bVerbose);
  // "/t" hides the window without making the client quiet; the next test shows that "/q" does
  // both.
  EXPECT_TRUE(app.m_bStartHidden);
  EXPECT_FALSE(app.m_bQuiet);
  // Nothing is left for the class library to open as a document.
  EXPECT_TRUE(p.m_strFileName.IsEmpty());
  EXPECT_EQ(p.m_nShellCommand, CCommandLineInfo::FileNew);
}

TEST_F(ControlOptions, MissingKeysLeaveTheMembersAndQuietStartsHidden) {
  Argv a({"/q", "/v", "off"});
  CCommandLineInfoEx p;
  p.ParseCommandLine(a.argc(), a.argv());
  CStandaloneAppCore app;
  // Both members get values that differ from what the options would give. The host has no key and
  // must survive, while "/v off" must actively clear the flag.
  app.m_csHost = "kept";
  app.m_bVerbose = TRUE;
  app.ApplyControlOptions(p);
  EXPECT_STREQ(app.m_csHost, "kept");
  EXPECT_FALSE(app.m_bVerbose);
  EXPECT_TRUE(app.m_bQuiet);
  EXPECT_TRUE(app.m_bStartHidden);
  EXPECT_TRUE(app.m_favourites.empty());
}

TEST_F(ControlOptions, TheControlProgramIsItsPublishedWindow) {
  EXPECT_FALSE(CStandaloneAppCore::IsControlProgramRunning());
  HWND w = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  q9msg::PublishedWindow other, control;
  // The first name merely begins with the control program's name, so the check must match the
  // whole name and not a prefix.
  ASSERT_NE(other.Publish(w, "Solictl2"), 0u);
  EXPECT_FALSE(CStandaloneAppCore::IsControlProgramRunning());
  ASSERT_NE(control.Publish(w, "Solictl"), 0u);
  EXPECT_TRUE(CStandaloneAppCore::IsControlProgramRunning());
  control.Unpublish();
  other.Unpublish();
  DestroyWindow(w);
}

TEST_F(ControlOptions, TheParentProcessIdIsHandedDown) {
  // With the variable unset the result is 0. In both cases the call then stores this process's own
  // id in the variable, where a child process inherits it as its parent's id.
  unsetenv(Q9_CLIENT_PARENT_VARIABLE);
  EXPECT_EQ(CStandaloneAppCore::TakeParentProcessId(), 0u);
  EXPECT_EQ(std::string(std::getenv(Q9_CLIENT_PARENT_VARIABLE)), std::to_string(::getpid()));
  setenv(Q9_CLIENT_PARENT_VARIABLE, "4321", 1);
  EXPECT_EQ(CStandaloneAppCore::TakeParentProcessId(), 4321u);
  EXPECT_EQ(std::string(std::getenv(Q9_CLIENT_PARENT_VARIABLE)), std::to_string(::getpid()));
  // Removes the variable so that later tests in this process do not inherit it.
  unsetenv(Q9_CLIENT_PARENT_VARIABLE);
}

}  // namespace
