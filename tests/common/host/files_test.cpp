/*
 * Runs the file, folder, delete, security-descriptor, handle-holder and access-check helpers
 * against a real file system and a real settings store. Tests on the HostTest fixture build what
 * they need under dir_, call a helper, then compare its result with what is on disk or in the
 * lines kept by CaptureLog, so the wording of many log messages is pinned here too. The delete
 * tests depend on call order: items are put on a pending list first, and a later replay, in this
 * process or in a started program, works through it. The descriptor and holder tests need no
 * folder and stand outside the fixture.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "AccessCheck.h"
#include "host_fixture.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_sys.h"

namespace {

class Files : public HostTest {
 protected:
  // Parent folders are made first because ofstream does not create them. The temporary stream
  // closes at the end of its statement, so the content is on disk before the path is returned.
  std::string Make(const std::string& rel, const std::string& content = "") {
    std::string p = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST_F(Files, ExistenceWithAndWithoutWildcards) {
  Make("f/report.log");
  Make("f/sub/x.txt");
  EXPECT_TRUE(FileExists((dir_ + "/f/report.log").c_str()));
  EXPECT_TRUE(FileExists((dir_ + "/f/sub").c_str()));
  EXPECT_FALSE(FileExists((dir_ + "/f/missing").c_str()));
  // Backslashes are accepted as separators, also in front of a wildcard; the pattern finds
  // report.log.
  EXPECT_TRUE(FileExists((dir_ + "\\f\\*.log").c_str()));
  EXPECT_FALSE(FileExists((dir_ + "/f/*.exe").c_str()));
  EXPECT_TRUE(FileExists((dir_ + "/f/rep?rt.*").c_str()));
  EXPECT_TRUE(FileExists((dir_ + "/f/sub/*.*").c_str()));
  // A wildcard in a folder that does not exist is a plain false, not an error.
  EXPECT_FALSE(FileExists((dir_ + "/nope/*.*").c_str()));
  EXPECT_FALSE(FileExists(nullptr));
}

TEST_F(Files, SizesBeyondFourGigabytesAndErrors) {
  std::string p = Make("big");
  // The size is above 2^32 (4,294,967,296). A result cut to 32 bits would come back as 705,032,704
  // and fail the next check.
  ASSERT_EQ(::truncate(p.c_str(), 5'000'000'000LL), 0);  // sparse
  EXPECT_EQ(UGetFileSize(p.c_str()), 5'000'000'000ULL);
  CaptureLog log(1);
  try {
    UGetFileSize((dir_ + "/missing").c_str());
    // Reached when no exception was thrown, so a silent return fails the test.
    FAIL();
  } catch (const UException& e) {
    EXPECT_STREQ(e.GetMessage(), "EXCEPTION - GetFileAttributesEx() failed, 2 (0x2) The file was not found.");
    EXPECT_STREQ(e.m_pszFunction, "UGetFileSize()");
  }
  EXPECT_THROW(UGetFileSize(nullptr), UException);
}

TEST_F(Files, ReadingWholeTextFiles) {
  std::string longLine(2500, 'x');
  std::string p = Make("t.txt", "first\r\nsecond\n" + longLine + "\r\n");
  // CR LF turns into LF and a lone LF stays as it is. The 2500-character line must come back
  // whole, which would expose a line buffer that cuts or splits it.
  EXPECT_EQ(std::string(readFromFile(p.c_str(), "dflt").GetString()), "first\nsecond\n" + longLine + "\n");
  // An existing but empty file yields an empty text; the default stands for failure, not for lack
  // of content.
  EXPECT_STREQ(readFromFile(Make("empty").c_str(), "dflt"), "");
  CaptureLog log(63);
  EXPECT_STREQ(readFromFile((dir_ + "/missing").c_str(), "dflt"), "dflt");
  EXPECT_TRUE(log.Contains("readFromFile, file was not found, " + dir_ + "/missing"));
  // An empty name raises an exception inside the helper, which catches and logs it and hands the
  // caller the default.
  EXPECT_STREQ(readFromFile("", "dflt"), "dflt");
  EXPECT_TRUE(log.Contains("EXCEPTION caught: readFromFile() - EXCEPTION"));
}

// A file whose name came from elsewhere is read only when it is a regular
// file within the bound; a FIFO, a device or a folder is refused unread.
TEST_F(Files, ReadingRegularFilesWithinABound) {
  const std::string script = Make("s.pac", "a\r\nb");
  const std::string big = Make("big");
  ASSERT_EQ(::truncate(big.c_str(), 5'000'000'000LL), 0);  // sparse: refused by its size, unread
  const std::string fifo = dir_ + "/pac.fifo";
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ + "/zero");
  std::filesystem::create_symlink(script, dir_ + "/link.pac");
  const struct {
    std::string path;
    std::size_t bound;
    DWORD result;
    std::string bytes;
  } cases[] = {
      {script, 4, 0, "a\r\nb"},  // just at the bound, byte for byte
      {dir_ + "/link.pac", 4, 0, "a\r\nb"},
      {script, 3, kErrorFileTooLarge, ""},
      {big, 1 << 20, kErrorFileTooLarge, ""},
      {fifo, 100, ERROR_NOT_SUPPORTED, ""},
      {"/dev/zero", 100, ERROR_NOT_SUPPORTED, ""},
      {"/dev/urandom", 100, ERROR_NOT_SUPPORTED, ""},
      {dir_ + "/zero", 100, ERROR_NOT_SUPPORTED, ""},
      {dir_, 100, ERROR_NOT_SUPPORTED, ""},
      {dir_ + "/missing", 100, ERROR_FILE_NOT_FOUND, ""},
      {"", 100, ERROR_INVALID_PARAMETER, ""},
  };
  for (const auto& c : cases) {
    // The prefilled text shows what happens to the output on refusal: it is emptied for each error
    // in the table except ERROR_INVALID_PARAMETER, which leaves it untouched.
    std::string bytes = "left over";
    EXPECT_EQ(readRegularFile(c.path.c_str(), c.bound, &bytes), c.result) << c.path;
    EXPECT_EQ(bytes, c.result == ERROR_INVALID_PARAMETER ? "left over" : c.bytes) << c.path;
  }
}

TEST_F(Files, SubFolderChains) {
  // The base folder is not made.
  EXPECT_EQ(createSubFolder((dir_ + "/base/").c_str(), "x"), 0);
  // With the base in place the same kind of call succeeds: folders are created below an existing
  // base, while the base itself is not.
  std::filesystem::create_directory(dir_ + "/base");
  CaptureLog log(63);
  // The leading backslashes are skipped, so this makes x, x/y and x/y/z, and a non-zero result
  // reports that.
  EXPECT_NE(createSubFolder((dir_ + "/base/").c_str(), "\\\\x\\y\\z"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/base/x/y/z"));
  // In order, one below the other.
  std::vector<std::string> made;
  // Keeps just the traces of successful creations, in the order they were logged, so the checks
  // below can prove that parents came before children.
  for (const auto& l : log.lines)
    if (l.find("CreateDirectory(") != std::string::npos && l.find("succeed") != std::string::npos) made.push_back(l);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_NE(made[0].find("/base/x)"), std::string::npos);
  EXPECT_NE(made[2].find("/base/x/y/z)"), std::string::npos);
  log.lines.clear();
  // Here the whole chain exists and the result is 0, the same as for a missing base. The two cases
  // cannot be told apart by the result, and the log check below confirms that this one raised no
  // warning. The base is given without its trailing slash this time.
  EXPECT_EQ(createSubFolder((dir_ + "/base").c_str(), "x/y/z"), 0);
  EXPECT_FALSE(log.Contains("2, "));  // only traces, no warning
  EXPECT_EQ(createSubFolder(dir_.c_str(), nullptr), -1);
  Make("file");
  // A plain file stands where a folder is needed, so the chain cannot go on below it; the result
  // is 0 and the failure is logged.
  EXPECT_EQ(createSubFolder(dir_.c_str(), "file\\below"), 0);
  EXPECT_TRUE(log.Contains("Failed to create folder "));
}

// Callback that notes each item without deleting it; user must point to a vector of strings. A
// trailing slash marks items reported as directories. The result is non-zero from the first call
// on, yet the walk is expected to carry on through all items.
int Record(const WIN32_FIND_DATAA* item, const char* path, void* user) {
  auto* seen = static_cast<std::vector<std::string>*>(user);
  seen->push_back(std::string(path) + ((item->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  return static_cast<int>(seen->size());
}

TEST_F(Files, EmptyingATreeNeverLeavesIt) {
  Make("tree/a.txt", "a");
  Make("tree/sub/b.txt", "b");
  Make("tree/sub/deeper/c.txt", "c");
  std::string outside = Make("outside/keep.txt", "keep");
  std::filesystem::create_directory_symlink(dir_ + "/outside", dir_ + "/tree/sub/link");
  std::filesystem::create_symlink(outside, dir_ + "/tree/filelink");
  ::chmod((dir_ + "/tree/a.txt").c_str(), 0444);

  std::vector<std::string> seen;
  EmptyFolderEx((dir_ + "/tree").c_str(), Record, &seen);
  // Every directory after its content; links are items, never walked into.
  auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), dir_ + "/tree/" + s) - seen.begin(); };
  // The seven are a.txt, filelink, sub, sub/b.txt, sub/link, sub/deeper and sub/deeper/c.txt. The
  // tree folder itself is not reported.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_LT(at("sub/deeper/c.txt"), at("sub/deeper/"));
  EXPECT_LT(at("sub/deeper/"), at("sub/"));
  // Looked up without a trailing slash, so this also proves that a link to a folder is not
  // reported as a directory.
  EXPECT_LT(at("sub/link"), static_cast<long>(seen.size()));
  EXPECT_EQ(at("sub/link/keep.txt"), static_cast<long>(seen.size()));

  // The long-path prefix in front of the name must be understood too. The real delete callback now
  // empties the tree but leaves the top folder standing, which the next check relies on.
  EXPECT_EQ(EmptyFolderEx(("\\\\?\\" + dir_ + "/tree").c_str(), DefDelItemProc, nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tree"));
  EXPECT_EQ(ReadFile(outside), "keep");

  seen.clear();
  EXPECT_EQ(EmptyFolderEx((dir_ + "/tree").c_str(), Record, &seen), 0);  // empty: no call
  EXPECT_TRUE(seen.empty());
  CaptureLog log(1);
  EXPECT_EQ(EmptyFolderEx((dir_ + "/missing").c_str(), Record, &seen), -1);
  EXPECT_TRUE(log.Contains("EmptyFolderEx() - FindFirstFile(\"" + dir_ + "/missing/*.*\") error =2"));
  EXPECT_TRUE(log.Contains("EXCEPTION caught: EmptyFolderEx - EXCEPTION"));
  EXPECT_EQ(EmptyFolderEx(dir_.c_str(), nullptr, nullptr), -1);
}

TEST_F(Files, ReadOnlyItemsAreDeleted) {
  std::string f = Make("ro/file.txt", "x");
  ::chmod(f.c_str(), 0444);
  WIN32_FIND_DATAA data{};
  data.dwFileAttributes = FILE_ATTRIBUTE_READONLY;
  CaptureLog log(63);
  EXPECT_EQ(DefDelItemProc(&data, f.c_str(), nullptr), 0);
  // A failed attempt would leave a line in the log, so an empty log proves there was no retry.
  EXPECT_TRUE(log.lines.empty());  // at the first attempt
  EXPECT_FALSE(std::filesystem::exists(f));
  // A folder whose content may not be changed is opened up for its owner.
  Make("ro2/locked/inner.txt", "x");
  ::chmod((dir_ + "/ro2/locked").c_str(), 0555);
  // Mode 0555 stops an ordinary user from removing inner.txt, so the folder's mode has to change
  // before its content can go.
  EXPECT_EQ(EmptyFolderEx((dir_ + "/ro2").c_str(), DefDelItemProc, nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/ro2"));
}

// An item that cannot be deleted goes on the pending list and is deleted at
// the next start once it can be: a folder after its content, a link without
// what it points to.
TEST_F(Files, UndeletableItemsAreDeletedAtTheNextStart) {
  std::string busy = Make("busy/inner.txt", "x");
  std::string target = Make("target.txt", "keep");
  std::filesystem::create_symlink(target, dir_ + "/link");
  WIN32_FIND_DATAA folder{};
  folder.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  CaptureLog log(63);
  EXPECT_EQ(DefDelItemProc(&folder, (dir_ + "/busy").c_str(), nullptr), static_cast<int>(ERROR_DIR_NOT_EMPTY));
  // The delete is tried ten times, each failure logged, before the item is handed to the pending
  // list; the caller still gets the error code.
  EXPECT_EQ(log.Count("Failed to remove directory " + dir_ + "/busy (error: 145)"), 10);
  EXPECT_TRUE(log.Contains("File " + dir_ + "/busy marked to delete on reboot(result: 1)"));
  EXPECT_EQ(ScheduleDeleteAtNextStart((dir_ + "/link").c_str()), 1);
  // The folder went on the list before its own content. A replay in plain list order would fail on
  // busy, so this order tests that content goes first.
  EXPECT_EQ(ScheduleDeleteAtNextStart(busy.c_str()), 1);
  // A path that does not exist is accepted for the list, but the replay does not count it: four
  // entries, three deletions.
  EXPECT_EQ(ScheduleDeleteAtNextStart((dir_ + "/gone").c_str()), 1);
  EXPECT_EQ(ScheduleDeleteAtNextStart(""), 0);

  EXPECT_EQ(ReplayPendingDeletes(), 3);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/busy"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ + "/link"));
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_EQ(ReplayPendingDeletes(), 0);  // the list is empty now

  // What still cannot go stays on the list for the start after.
  Make("stuck/inner.txt", "x");
  EXPECT_EQ(ScheduleDeleteAtNextStart((dir_ + "/stuck").c_str()), 1);
  EXPECT_EQ(ReplayPendingDeletes(), 0);
  EXPECT_TRUE(log.Contains("Failed to delete file " + dir_ + "/stuck (error: 145)"));
  std::filesystem::remove(dir_ + "/stuck/inner.txt");
  // The entry was not scheduled again; it survived the failed replay and succeeds now that the
  // folder is empty.
  EXPECT_EQ(ReplayPendingDeletes(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/stuck"));
}

// A program of the suite replays the list when it starts.
TEST_F(Files, AProgramReplaysThePendingDeletesWhenItStarts) {
  Make("left/inner.txt", "x");
  // Make needs a file to create the folder; removing that file leaves an empty folder that can be
  // deleted at once.
  std::filesystem::remove(dir_ + "/left/inner.txt");
  ASSERT_EQ(ScheduleDeleteAtNextStart((dir_ + "/left").c_str()), 1);
  // The started program inherits the environment set by the fixture, so it uses this test's
  // settings root. Its exit code is not looked at; the vanished folder is the proof.
  std::system((q9test::ShellQuote(Q9_SOLICTL_PROGRAM) + " >/dev/null 2>&1").c_str());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/left"));
}

// One descriptor text and the permission bits expected from it.
struct SddlCase {
  const char* sddl;
  mode_t mode;
};

class SecurityDescriptors : public ::testing::TestWithParam<SddlCase> {};

TEST_P(SecurityDescriptors, PermissionBits) {
  SECURITY_ATTRIBUTES sa{};
  void* sd = nullptr;
  ASSERT_EQ(GetSecurityAttributes(GetParam().sddl, &sa, &sd), S_OK);
  EXPECT_EQ(sa.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(sa.bInheritHandle, FALSE);
  EXPECT_EQ(sa.lpSecurityDescriptor, sd);
  // Starts with a value that no row of the table expects, so a call that succeeds without writing
  // the mode is noticed.
  mode_t mode = 01;
  ASSERT_TRUE(SecurityDescriptorMode(sd, &mode));
  EXPECT_EQ(mode, GetParam().mode) << std::oct << mode;
  // The caller owns the descriptor. sa holds the same pointer, so it is freed once and sa must not
  // be used for it afterwards.
  EXPECT_EQ(LocalFree(sd), nullptr);
}

// Everyone (WD) and Users (BU) each fill both the group and the other bits. In the fourth row full
// access gives 0777 and the denied write takes 2 from group and other, leaving 0755; the owner
// keeps 7. An empty D: list grants nothing (0000), while a text without D: restricts nothing
// (0777).
INSTANTIATE_TEST_SUITE_P(Table, SecurityDescriptors,
                         ::testing::Values(SddlCase{"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;OW)", 0700},
                                           SddlCase{"D:(A;;GA;;;CO)(A;;GR;;;WD)", 0755},
                                           SddlCase{"D:(A;;FA;;;OW)(A;;0x1200a9;;;BU)", 0755},
                                           SddlCase{"D:(A;;GA;;;WD)(D;;GW;;;WD)", 0755},
                                           SddlCase{"O:BAG:SYD:", 0000},
                                           SddlCase{"O:BA", 0777}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(SecurityDescriptorErrors, BadTextsAreRefused) {
  CaptureLog log(1);
  SECURITY_ATTRIBUTES sa{};
  // A marker that is never dereferenced; it shows that a failed call does not write the output
  // pointer.
  void* sd = reinterpret_cast<void*>(1);
  // The three texts fail for different reasons: a missing closing bracket, an unknown entry type
  // and unknown rights.
  EXPECT_EQ(GetSecurityAttributes("D:(A;;GA;;;SY", &sa, &sd), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(sd, reinterpret_cast<void*>(1));  // untouched
  EXPECT_EQ(GetSecurityAttributes("D:(X;;GA;;;SY)", &sa, &sd), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetSecurityAttributes("D:(A;;ZZ;;;SY)", &sa, &sd), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find("Unable to Get security descriptor for the temporary folder (error: 87 (0x57) "),
            std::string::npos)
      << log.lines[0];
  EXPECT_FALSE(SecurityDescriptorMode(&sa, nullptr));
}

TEST(Holders, ReleaseOnceAndKeepTheSameValue) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  {
    UAutoHandle h(e);
    // Closing the old value here would also close the new one, and SetEvent below would fail.
    h.attach(e);  // the same value: not closed
    EXPECT_EQ(h.get(), e);
    EXPECT_EQ(SetEvent(h), TRUE);
  }  // closed here (LeakSanitizer would see it otherwise)
  void* block = LocalAlloc(LPTR, 64);
  ASSERT_NE(block, nullptr);
  // LPTR asks for zeroed memory; the last byte is checked so that the whole block is covered.
  EXPECT_EQ(static_cast<unsigned char*>(block)[63], 0);
  UAutoLocalMemory m(block);
  m.attach(LocalAlloc(LPTR, 8));  // frees the first block
  UAutoFileHandle none;
  // File handles use INVALID_HANDLE_VALUE rather than null for "none", matching what CreateFile
  // returns on failure.
  EXPECT_EQ(none.get(), INVALID_HANDLE_VALUE);
}

using Access = HostTest;

TEST_F(Access, FilesAndKeys) {
  std::string f = dir_ + "/file";
  std::ofstream(f) << "x";
  CaptureLog log(63);
  EXPECT_TRUE(UAccessCheck::CheckAccess(f.c_str(), SE_FILE_OBJECT, GENERIC_READ | GENERIC_WRITE));
  EXPECT_TRUE(log.Contains("Access to " + f + " granted (access: 0x"));
  EXPECT_FALSE(UAccessCheck::CheckAccess((dir_ + "/missing").c_str(), SE_FILE_OBJECT, GENERIC_READ));
  EXPECT_TRUE(log.Contains("Failed to get security info for " + dir_ + "/missing (error: 2)"));
  // Writing a value creates the key and its parents, so MACHINE\SOFTWARE exists for the checks
  // below.
  SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", "v", 1);
  // Key names take the form used for security objects: MACHINE or CLASSES_ROOT as the root,
  // without the HKEY_ prefix.
  EXPECT_TRUE(UAccessCheck::CheckAccess("MACHINE\\SOFTWARE", SE_REGISTRY_KEY, KEY_READ | KEY_WRITE));
  EXPECT_TRUE(UAccessCheck::CheckAccess("CLASSES_ROOT", SE_REGISTRY_KEY, KEY_READ));
  EXPECT_FALSE(UAccessCheck::CheckAccess("MACHINE\\SOFTWARE\\Missing", SE_REGISTRY_KEY, KEY_READ));
  EXPECT_FALSE(UAccessCheck::CheckAccess("NOWHERE\\X", SE_REGISTRY_KEY, KEY_READ));
  HANDLE token = UAccessCheck::GetCurrentToken();
  ASSERT_NE(token, nullptr);
  // The token handle belongs to the caller and has to be closed.
  EXPECT_EQ(CloseHandle(token), TRUE);
}

// A standard user may read the machine's settings but not change them.
TEST_F(Access, AStandardUserIsRefusedTheMachineKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // mkdtemp made dir_ with mode 0700. Without the two chmod calls below the other user could not
  // reach the store, and the read check would fail as well.
  SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", "v", 1);
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ + "/reg").c_str(), 0755);
  // Giving up root cannot be undone within a process, so a child does it and the test process
  // keeps its rights.
  pid_t p = ::fork();
  if (p == 0) {
    // The group is changed first, since after setuid the process may no longer do so. Exit code 90
    // marks a failed switch and cannot be mistaken for a check result.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    bool write = UAccessCheck::CheckAccess("MACHINE\\SOFTWARE", SE_REGISTRY_KEY, KEY_READ | KEY_WRITE);
    bool read = UAccessCheck::CheckAccess("MACHINE\\SOFTWARE", SE_REGISTRY_KEY, KEY_READ);
    ::_exit((write ? 1 : 0) | (read ? 2 : 0));
  }
  int st = 0;
  ::waitpid(p, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  // Bit 0 stands for write and bit 1 for read, so 2 means read granted and write refused; 3 would
  // mean both were granted.
  EXPECT_EQ(WEXITSTATUS(st), 2);
}

}  // namespace
