/*
 * Checks the path, error text, environment and folder helpers, first as plain text and then
 * against a real file system, environment and registry. The text cases need no fixture, while the
 * rest run on HostTest and build their paths under its dir_. Several tests steer the helpers
 * through environment variables, which belong to the whole process, so they unset them again
 * before they end. The check of the per-user temp folder runs in a forked child, because it has to
 * give up root, and the child reports back through its exit code.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "host_fixture.h"
#include "m_exception.h"
#include "m_paths.h"

namespace {

using Paths = HostTest;

// Input path and the two parts expected from it. The parts need not join back into the input,
// since the separator that ends the folder may change.
struct SplitCase {
  const char* path;
  const char* folder;
  const char* file;
};

class SplitPathTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPathTable, FolderAndName) {
  // Both start non-empty so that an expected "" proves SplitPath wrote the result and did not just
  // leave it alone.
  CString folder = "x", file = "y";
  EXPECT_TRUE(SplitPath(GetParam().path, folder, file));
  EXPECT_STREQ(folder, GetParam().folder);
  EXPECT_STREQ(file, GetParam().file);
  // The name-only helper has to agree with SplitPath on the same input, including the rows whose
  // name is empty.
  EXPECT_STREQ(SGetFileName(GetParam().path), GetParam().file);
}

// The separator that ends the folder comes out as '/', while inner ones stay: "C:\dir\sub\f" gives
// "C:\dir\sub/" and "f". A last part of "." or ".." counts as folder, so the name is empty and no
// separator is added. Tests are named by row index, so a row inserted in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(Table, SplitPathTable,
                         ::testing::Values(SplitCase{"C:\\dir/file.txt", "C:\\dir/", "file.txt"},
                                           SplitCase{"/usr/bin/ls", "/usr/bin/", "ls"},
                                           SplitCase{"C:\\dir\\sub\\f", "C:\\dir\\sub/", "f"},
                                           SplitCase{"file.txt", "", "file.txt"},
                                           SplitCase{"C:\\dir\\..", "C:\\dir\\..", ""},
                                           SplitCase{"/tmp/.", "/tmp/.", ""},
                                           SplitCase{"C:\\dir\\", "C:\\dir/", ""},
                                           SplitCase{"", "", ""}),
                         [](const auto& info) { return std::to_string(info.index); });

// Either kind of separator counts as already present, and a missing one is added as '/'. Empty
// text stays empty, as adding a separator would turn it into the root. Removal takes off a single
// separator, so two trailing backslashes leave one, and the root "/" becomes empty.
TEST(PathsText, TrailingSeparators) {
  EXPECT_STREQ(SAddBackslash("C:\\dir/"), "C:\\dir/");
  EXPECT_STREQ(SAddBackslash("C:\\dir\\"), "C:\\dir\\");
  EXPECT_STREQ(SAddBackslash("/tmp"), "/tmp/");
  EXPECT_STREQ(SAddBackslash(""), "");
  EXPECT_STREQ(SRemoveBackslash("C:\\dir\\\\"), "C:\\dir\\");
  EXPECT_STREQ(SRemoveBackslash("/tmp/"), "/tmp");
  EXPECT_STREQ(SRemoveBackslash(""), "");
  EXPECT_STREQ(SRemoveBackslash("/"), "");
}

TEST(PathsText, ErrorTexts) {
  EXPECT_STREQ(SGetErrorText(2), "2 (0x2) The file was not found.");
  EXPECT_STREQ(SGetErrorText(5), "5 (0x5) Access denied.");
  // A number without a known text still gives its decimal and hex forms, and the space after them
  // stays.
  EXPECT_STREQ(SGetErrorText(12345), "12345 (0x3039) ");
  // The error is set directly before the read, because a system call in between could replace it.
  SetLastError(ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(SGetLastErrorText(), "87 (0x57) Invalid parameter.");
  // Error numbers made from errno values without a classic number keep the system's text.
  CString t = SGetErrorText(Win32FromErrno(EHOSTUNREACH));
  // Looks just for the system's wording, so the test does not depend on the number Win32FromErrno
  // builds.
  EXPECT_NE(std::strstr(t, "No route to host"), nullptr) << t.GetString();
}

TEST(PathsText, EnvironmentReferences) {
  ::setenv("Q9_TEST_VAR", "value", 1);
  EXPECT_STREQ(SExpandEnvironmentStrings("a%Q9_TEST_VAR%b"), "avalueb");
  EXPECT_STREQ(SExpandEnvironmentStrings("%q9_test_var%"), "value");  // names without regard to case
  EXPECT_STREQ(SExpandEnvironmentStrings("%Q9_NO_SUCH_VAR%\\x"), "%Q9_NO_SUCH_VAR%\\x");
  // The first pair of percent signs encloses an unknown name, so "%NO_SUCH" is copied and the
  // second sign is tried again as an opening one. That makes %Q9_TEST_VAR% a reference, and the
  // result is "%NO_SUCHvalue".
  EXPECT_STREQ(SExpandEnvironmentStrings("%NO_SUCH%Q9_TEST_VAR%"), "%NO_SUCHvalue");
  // Two signs with nothing between them are no reference and are not folded into one; a sign
  // without a partner stays too.
  EXPECT_STREQ(SExpandEnvironmentStrings("100%% and %"), "100%% and %");
  EXPECT_STREQ(SExpandEnvironmentStrings(""), "");
  ::unsetenv("Q9_TEST_VAR");
}

TEST_F(Paths, TempFolderAndFiles) {
  EXPECT_EQ(std::string(SGetTempPath().GetString()), dir_ + "/tmp/");
  CString file = SGetTempFileName(SGetTempPath(), "logfile");
  std::string f = file.GetString();
  // Finding the text at position 0 is a starts-with test. It asks for "log", the first three
  // letters of the given prefix.
  EXPECT_EQ(f.rfind(dir_ + "/tmp/log", 0), 0u) << f;
  EXPECT_EQ(f.substr(f.size() - 4), ".tmp");
  struct stat st {};
  // The name must already be taken on disk by an empty file that its owner alone can read and
  // write.
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first file still exists, so a second call with the same arguments has to choose another
  // name.
  EXPECT_NE(file, SGetTempFileName(SGetTempPath(), "logfile"));
  EXPECT_THROW(SGetTempFileName(CString((dir_ + "/missing").c_str()), "x"), UException);
}

// Without TMPDIR the folder is /tmp/q9-<uid>: made private, and refused when
// it is not a folder of the user's own.
TEST_F(Paths, TempFolderOfTheUserIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t uid = 65534;
  const std::string folder = "/tmp/q9-" + std::to_string(uid);
  std::filesystem::remove_all(folder);
  // Prepares the folder as root, runs SGetTempPath in a child under the other user id and returns
  // the child's exit code. 0 is a private folder of that user, 1 a UException, 90 a failed switch
  // of user, 91 a wrong path or no folder, 92 a wrong mode or owner, and -1 a child that did not
  // exit normally.
  auto asUser = [&](const char* setup) {
    if (std::string(setup) == "symlink") std::filesystem::create_directory_symlink(dir_, folder);
    if (std::string(setup) == "foreign") ::mkdir(folder.c_str(), 0777);
    pid_t p = ::fork();
    // The child leaves through _exit on its paths here, so it does not run on into the parent's
    // remaining tests or flush its copied output buffers.
    if (p == 0) {
      ::unsetenv("TMPDIR");
      // The group goes first: once the user id is dropped, the process no longer has the right to
      // change its group.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      try {
        CString t = SGetTempPath();
        struct stat st {};
        // lstat does not follow a link, so a symlink in place of the folder would show its own
        // mode and owner.
        if (t != CString((folder + "/").c_str()) || ::lstat(folder.c_str(), &st) != 0) ::_exit(91);
        ::_exit((st.st_mode & 0777) == 0700 && st.st_uid == uid ? 0 : 92);
      } catch (const UException&) {
        ::_exit(1);
      }
    }
    int st = 0;
    ::waitpid(p, &st, 0);
    // Clears the way for the next setup. For a symlink this removes the link and leaves dir_
    // behind it untouched.
    std::filesystem::remove_all(folder);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(asUser("none"), 0);
  EXPECT_EQ(asUser("symlink"), 1);
  EXPECT_EQ(asUser("foreign"), 1);
}

TEST_F(Paths, ModuleFileNames) {
  // readlink writes no terminator, so the buffer is zeroed and its last byte held back.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_STREQ(SGetModuleFileName(nullptr), exe);
  CString folder, name;
  SplitPath(exe, folder, name);
  EXPECT_STREQ(SGetModuleFolder(), folder);
  // A library by an address inside it.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&::dladdr), &info), 0);
  EXPECT_STREQ(SGetModuleFileName(reinterpret_cast<void*>(&::dladdr)), info.dli_fname);
}

TEST_F(Paths, FoldersOfTheMachineAndTheUser) {
  EXPECT_STREQ(SGetWindowsDirectory(), "/var/lib/q9");
  EXPECT_STREQ(SGetSystemWindowsDirectory(), "/var/lib/q9");
  EXPECT_STREQ(SGetWindowsTempDirectory(), "/var/lib/q9/Temp");
  struct stat st {};
  EXPECT_EQ(::stat(SGetSystemDirectory(), &st), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(SGetCurrentDirectory(), cwd);
  ::unsetenv("SystemRoot");
  // The variable is read anew on each call: unset gives the default, and the value set next is
  // seen at once.
  EXPECT_STREQ(SGetSystemRoot(), "/var/lib/q9");
  ::setenv("SystemRoot", "/opt/root", 1);
  EXPECT_STREQ(SGetSystemRoot(), "/opt/root");
  ::unsetenv("SystemRoot");

  std::string data = dir_ + "/data/home";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // Without the folder and without leave to create it: empty, after a warning.
  {
    CaptureLog log(63);
    EXPECT_STREQ(SSHGetSpecialFolderPath(false), "");
    EXPECT_STREQ(SGetUserDownloadedProgramFilesFolder(false), "");
    // The trailing 3 is ERROR_PATH_NOT_FOUND.
    EXPECT_TRUE(log.Contains("Failed to get Local Application Data folder path (SSHGetSpecialFolderPath), 3"));
  }
  CString user = SGetUserDownloadedProgramFilesFolder(true);
  EXPECT_STREQ(user, (data + "/Microsoft/Internet Explorer/Downloaded Program Files").c_str());
  EXPECT_TRUE(std::filesystem::is_directory(user.GetString()));
  // Checks the data folder itself, not the leaf: a folder made on the way must be private as well.
  EXPECT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(Paths, SpecialFoldersOfTheUserAndTheMachine) {
  std::string config = dir_ + "/cfg/home";
  std::string common = dir_ + "/etc-staged";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("Q9_COMMON_APPDATA", common.c_str(), 1);
  EXPECT_STREQ(SGetSpecialFolderPath(CSIDL_APPDATA), "");  // missing, not to be made
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_STREQ(SGetSpecialFolderPath(CSIDL_APPDATA, true), config.c_str());
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Now that the folder exists, the same call without the create flag succeeds.
  EXPECT_STREQ(SGetSpecialFolderPath(CSIDL_APPDATA), config.c_str());
  EXPECT_STREQ(SGetSpecialFolderPath(CSIDL_COMMON_APPDATA, true), common.c_str());
  ::unsetenv("Q9_COMMON_APPDATA");
  EXPECT_STREQ(SGetSpecialFolderPath(CSIDL_COMMON_APPDATA), "/etc");
  EXPECT_STREQ(SGetSpecialFolderPath(0x0005), "");  // not a folder known here
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Paths, DownloadedProgramFilesOfTheMachine) {
  const char* kSettings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  CaptureLog log(63);
  EXPECT_STREQ(SGetDownloadedProgramFilesFolder(), "/var/lib/q9/Downloaded Program Files");
  // Neither registry value is set yet, so the two compared texts are logged as empty and the
  // default path is used.
  EXPECT_TRUE(log.Contains("Customized \"Downloaded Program Files\": mismatch, , "));
  EXPECT_TRUE(log.Contains("using default path, /var/lib/q9/Downloaded Program Files"));
  // The two values differ just in case and count as a match. The result has the spelling of the
  // second, "/srv/controls".
  SetString(HKEY_LOCAL_MACHINE, kSettings, "ActiveXCache", "/srv/CONTROLS");
  SetString(HKEY_LOCAL_MACHINE, (std::string(kSettings) + "\\ActiveX Cache").c_str(), "0", "/srv/controls");
  EXPECT_STREQ(SGetDownloadedProgramFilesFolder(), "/srv/controls");
}

}  // namespace
