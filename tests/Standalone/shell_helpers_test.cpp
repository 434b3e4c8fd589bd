// Desktop entries as shortcuts, string resources of any length, version
// texts and the wide folder walk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "client_env.h"
#include "m_io.h"
#include "m_paths.h"
#include "probe_run.h"
#include "shell_helpers.h"
#include "win/codepage.h"

namespace {

// Drives the shell helpers against real files under dir_ and compares what they return, write to
// disk and log. Read brings a written shortcut back as text so that its exact bytes can be
// matched, while Logged and log_ show whether a failure was reported or passed in silence. The
// folder walk reports through a plain callback, Record, which collects paths in the set that
// g_seen points to, so a test must set that pointer before it starts a walk.
class ShellHelpers : public ClientEnvTest {
 protected:
  // A file that cannot be opened gives an empty string, so the searches for expected lines then
  // fail instead of crashing.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(ShellHelpers, TheProgramsFolderOfAllUsersFollowsTheDataFolders) {
  const char* old = std::getenv("XDG_DATA_DIRS");
  // Copied before setenv, because changing the variable may invalidate the pointer getenv
  // returned.
  std::string saved = old ? old : "";
  // The first entry ends in a slash, yet the expected result is share/applications with a single
  // slash between.
  setenv("XDG_DATA_DIRS", (dir_.path() + "/share/:/usr/share").c_str(), 1);
  EXPECT_STREQ(SGetSpecialFolderPath(CSIDL_COMMON_PROGRAMS), "");  // not there, not made
  EXPECT_EQ(std::string(SGetSpecialFolderPath(CSIDL_COMMON_PROGRAMS, true)), dir_.path() + "/share/applications");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/share/applications").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  if (old) setenv("XDG_DATA_DIRS", saved.c_str(), 1);
  else unsetenv("XDG_DATA_DIRS");
}

TEST_F(ShellHelpers, AShortcutIsADesktopEntryThatQuotesItsProgram) {
  std::string link = dir_.path() + "/Zorvane Vardle Client.desktop";
  // Holds a space and the characters that need escaping in an Exec line. The backslash shows both
  // passes: quoting turns one into two, and string escaping turns those into four; "$" becomes
  // "\$" and then "\\$".
  std::string target = "/opt/q9 client/bin/q9qnclientW$\"%`\\";
  ASSERT_EQ(CreateLink(target.c_str(), link.c_str(), "Zorvane Vardle Client", 4), S_OK);
  std::string entry = Read(link);
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Zorvane Vardle Client\n"), std::string::npos);
  EXPECT_NE(entry.find("\nComment=Zorvane Vardle Client\n"), std::string::npos);
  // Quoted; "$", '"', "`" and "\" escaped inside the quotes, "%" doubled, then
  // every backslash doubled as a string value.
  EXPECT_NE(entry.find("\nExec=\"/opt/q9 client/bin/q9qnclientW\\\\$\\\\\"%%\\\\`\\\\\\\\\"\n"), std::string::npos)
      << entry;
  struct stat st {};
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The desktop-entry checker of the freedesktop tools agrees.
  std::string plain = dir_.path() + "/q9qnclientW.desktop";
  ASSERT_EQ(CreateLink("/usr/bin/q9qnclientW", plain.c_str(), "Remote access client", 0), S_OK);
  // The icon name is the program's base name, a dash and the index given as the last argument,
  // here 0.
  EXPECT_NE(Read(plain).find("\nIcon=q9qnclientW-0\n"), std::string::npos);
  std::string out;
  EXPECT_EQ(q9test::RunCommand("desktop-file-validate " + q9test::ShellQuote(plain) + " 2>&1", &out), 0) << out;
  // Standard error is merged into the output, so even a warning would fail this plain entry.
  EXPECT_EQ(out, "");
  EXPECT_EQ(q9test::RunCommand("desktop-file-validate " + q9test::ShellQuote(link) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;  // a comment like the name is only a warning
}

TEST_F(ShellHelpers, AShortcutThatCannotBeSavedIsReported) {
  std::string link = dir_.path() + "/missing/x.desktop";
  EXPECT_EQ(CreateLink("/usr/bin/q9qnclientW", link.c_str(), "d", 0), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // The HRESULT 0x80070003 is negative as a 32-bit value, so it shows sign-extended to 64 bits in
  // the log.
  EXPECT_TRUE(Logged("Save failed: 0xffffffff80070003"));
  EXPECT_FALSE(std::filesystem::exists(link));
}

TEST_F(ShellHelpers, StringsOfAnyLengthLoadWithGrowingBuffers) {
  q9dlg::ResourceModule module("client");
  module.AddString(0x0409, 1, std::string(998, 'a'));
  module.AddString(0x0409, 2, std::string(999, 'b'));
  // The euro sign is three bytes in UTF-8 but one UTF-16 unit, which makes the loaded length 20000
  // + 1 = 20001 and puts the sign at index 20000.
  module.AddString(0x0409, 3, std::string(20000, 'c') + "\xe2\x82\xac");
  module.AddString(0x0409, 4, std::string(51000, 'd'));
  EXPECT_EQ(loadStringFromResources(1, module.handle()).GetLength(), 998);
  EXPECT_EQ(loadStringFromResources(2, module.handle()).GetLength(), 999);
  CStringW long3 = loadStringFromResources(3, module.handle());
  EXPECT_EQ(long3.GetLength(), 20001);
  EXPECT_EQ(long3[20000], u'\u20ac');
  EXPECT_TRUE(log_.lines.empty());
  // An unknown id and an oversized string both come back empty; only the oversized one is logged.
  // This check must run before id 4 is loaded, while the log is still empty.
  EXPECT_TRUE(loadStringFromResources(99, module.handle()).IsEmpty());
  EXPECT_TRUE(log_.lines.empty());
  EXPECT_TRUE(loadStringFromResources(4, module.handle()).IsEmpty());
  EXPECT_TRUE(Logged("Resource is too big (allocated memory size: 112000)"));
}

TEST_F(ShellHelpers, VersionTextsComeFromTheModulesNote) {
  EXPECT_STREQ(GetFileVersionText(Q9_CLIENT_VERSION_FIXTURE), "7.22.1.0");
  EXPECT_STREQ(GetFileVersionText(Q9_CLIENT_VERSION_FIXTURE, ','), "7,22,1,0");  // the about box's form
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // version is looked up.
  std::ofstream(dir_.path() + "/plain") << "no version here";
  EXPECT_STREQ(GetFileVersionText((dir_.path() + "/plain").c_str()), "");
  EXPECT_STREQ(GetFileVersionText((dir_.path() + "/missing").c_str()), "");
}

std::set<std::string>* g_seen = nullptr;
// Marks folders with a trailing slash so the test can tell them from files. The 7 is an arbitrary
// non-zero result that can be recognised when the walk returns it.
int Record(const WIN32_FIND_DATAW* item, const char16_t* fullPath, void*) {
  g_seen->insert(WideToUtf8(fullPath) + ((item->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  return 7;
}

TEST_F(ShellHelpers, TheWideFolderWalkHandsOverEveryItemWithItsFullPath) {
  std::filesystem::create_directories(dir_.path() + "/tree/sub");
  std::ofstream(dir_.path() + "/tree/a") << "1";
  std::ofstream(dir_.path() + "/tree/sub/B\xc3\xbc") << "2";
  std::set<std::string> seen;
  g_seen = &seen;
  std::u16string wide = u"\\\\?\\";
  // Widening char by char is right only for ASCII, so the scratch path must be plain ASCII; the
  // non-ASCII name is found by the walk itself.
  for (char c : dir_.path() + "/tree/") wide += static_cast<char16_t>(c);
  // Three items are visited and the result is still 7, so a non-zero callback result neither ends
  // the walk nor is summed to 21.
  EXPECT_EQ(EmptyFolderExW(wide.c_str(), Record, nullptr), 7);
  // The reported paths carry neither the "\\?\" prefix nor a doubled slash. A set is used since
  // directory order is not fixed.
  EXPECT_EQ(seen, (std::set<std::string>{dir_.path() + "/tree/a", dir_.path() + "/tree/sub/",
                                         dir_.path() + "/tree/sub/B\xc3\xbc"}));
  seen.clear();
  std::filesystem::create_directories(dir_.path() + "/empty");
  std::u16string empty;
  for (char c : dir_.path() + "/empty") empty += static_cast<char16_t>(c);
  EXPECT_EQ(EmptyFolderExW(empty.c_str(), Record, nullptr), 0);
  EXPECT_TRUE(seen.empty());
  std::u16string missing = empty + u"/none";
  EXPECT_EQ(EmptyFolderExW(missing.c_str(), Record, nullptr), -1);
  EXPECT_TRUE(Logged("FindFirstFile (" + dir_.path() + "/empty/none/*.*) failed (error: 2)"));
  EXPECT_TRUE(Logged("EXCEPTION caught: EmptyFolderExW - EXCEPTION"));
  // A null callback gives -1 even for the empty folder, which returned 0 with a callback.
  EXPECT_EQ(EmptyFolderExW(empty.c_str(), nullptr, nullptr), -1);
  // The set is local to this test, so the global must not keep pointing at it.
  g_seen = nullptr;
}

}  // namespace
