/*
 * Exercises the container's helper functions and classes against real processes, files and
 * registry keys. The fixture points the registry, the temporary folder and the program search path
 * into a fresh folder before each test, so that what the code writes or opens can be read back
 * there. A scripted dialog backend answers questions with answer_ and keeps their count and text.
 * Launched programs run on their own, so their traces are polled for, while files written by the
 * call itself are read at once.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KelphostContainerWork.h"
#include "capture_log.h"
#include "dlg/backend.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

// A file that can't be opened gives an empty string, so polling code can compare the result
// without first checking that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text, bool program = false) {
  // The temporary stream is closed at the end of this statement, so the text is complete and the
  // file no longer open for writing when it gets its mode or is started.
  std::ofstream(path, std::ios::binary) << text;
  if (program) ::chmod(path.c_str(), 0755);
}

constexpr const char* kClsid = "{5E9B4B5A-7C2D-4E55-9E3C-2B1F4C6A8D10}";

class ContainerWork : public ::testing::Test {
 protected:
  // The environment must be set before a test body touches the code, since the registry root, the
  // temporary folder and the program search are taken from it.
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    std::filesystem::create_directories(dir_ / "registry");
    std::filesystem::create_directories(dir_ / "tmp");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(Q9_XDG_OPEN_STANDIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("Q9_XDG_OPEN_LOG", (dir_ / "opened.txt").c_str(), 1);
    // The backend stands in for the user: it reads the question's text, then presses the button.
    // answer_ is read anew for each dialog, so a test can change its reply between two calls.
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      ++asked_;
      char text[1024] = {};
      GetDlgItemTextA(dialog, IDC_KELPHOST_QUESTION_TEXT, text, sizeof text);
      question_ = text;
      EXPECT_EQ(id, IDD_KELPHOST_QUESTION);
      q9dlg::ClickButton(dialog, answer_);
    });
  }
  // The backend's lambda holds this fixture's address, so it has to go before the fixture does.
  void TearDown() override { q9dlg::SetBackend(nullptr); }
  // Writes the library's path as the default value of the class's in-process server key under the
  // given root. A second call for the same root replaces the first path.
  void Register(HKEY root, const std::string& library) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, ("SOFTWARE\\Classes\\CLSID\\" + std::string(kClsid) + "\\InprocServer32").c_str(),
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a text value counts its terminating zero, hence the one added.
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                   static_cast<DWORD>(library.size() + 1));
    RegCloseKey(key);
  }

  q9test::TempDir dir_;
  CaptureLog log_;
  int asked_ = 0;
  int answer_ = IDOK;
  std::string question_;
};

// A known code adds its text on a new line, zero adds nothing, and others are appended in
// hexadecimal: 2102 becomes (0x836).
TEST(FailureText, CodesOfTheInternetLayerGiveTheirTextOthersTheirNumber) {
  struct {
    DWORD code;
    const char* text;
  } cases[] = {
      {12029, "Cannot connect\nThe connection to the server could not be made."},
      {0, "Cannot connect"},
      {12188, "Cannot connect (0x2f9c)"},  // in the range, without a text
      {12189, "Cannot connect (0x2f9d)"},
      {5, "Cannot connect (0x5)"},
      {2102, "Cannot connect (0x836)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFailureMessage("Cannot connect", c.code), c.text) << c.code;
}

TEST_F(ContainerWork, BareLineFeedsBecomeCrLfAlsoAtABlockBoundary) {
  const std::string out = dir_ / "out.txt";
  // A line feed right after the first block, a carriage return ending the
  // second with its line feed opening the third, and one CR LF as it stands.
  const std::string script = "head -c 8195 /dev/zero | tr '\\0' a; printf '\\n'; head -c 8195 /dev/zero | tr '\\0' b;"
                             " printf '\\r\\nc\\r\\nd\\n\\n'";
  ASSERT_TRUE(RedirectProcessOutputToFile({{"sh", "-c", script}, {"printf", "e\\nf"}}, out.c_str(), 10000));
  // The first line feed is byte 8196 of the script's output and the carriage return after the b's
  // is byte 16392, twice that. Each bare line feed gains a carriage return, existing pairs stay
  // single, and the second command's output follows the first in the same file.
  const std::string want = std::string(8195, 'a') + "\r\n" + std::string(8195, 'b') + "\r\nc\r\nd\r\n\r\ne\r\nf";
  EXPECT_EQ(Slurp(out), want);
}

// The command would run 40 s; the limit is 2 s. The bound of 20 s lies far
// from both: a limit that does not stop it waits the whole 40 s.
TEST_F(ContainerWork, ACommandPastTheLimitIsStoppedItsOutputKept) {
  const std::string out = dir_ / "out.txt";
  const std::string pidFile = dir_ / "pid";
  const auto start = std::chrono::steady_clock::now();
  // The shell writes its own process number and then becomes sleep through exec, so the number in
  // the file is that of the process the limit has to stop. Reaching the limit still counts as
  // success.
  EXPECT_TRUE(RedirectProcessOutputToFile(
      {{"sh", "-c", "echo $$ > '" + pidFile + "'; echo partial; exec sleep 40"}}, out.c_str(), 2000));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the command was given its full time.
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(Slurp(out), "partial\r\n");
  // The command itself was stopped, not only left behind: its process is
  // gone (or its number went to another program), or a zombie.
  std::string pid = Slurp(pidFile);
  pid = pid.substr(0, pid.find('\n'));
  ASSERT_FALSE(pid.empty());
  // The stat file names the program in parentheses, followed by its state letter. A vanished
  // process reads as empty text, which also ends the wait.
  EXPECT_TRUE(q9test::WaitUntil([&] {
    const std::string stat = Slurp("/proc/" + pid + "/stat");
    return stat.find(" (sleep) ") == std::string::npos || stat.find(" (sleep) Z ") != std::string::npos;
  })) << pid;
}

TEST_F(ContainerWork, AFailedCopyOrStartGivesFalse) {
  EXPECT_FALSE(RedirectProcessOutputToFile({{"echo", "x"}}, (dir_ / "no/such/folder/out.txt").c_str(), 10000));
  EXPECT_TRUE(log_.Contains("Can not open output file"));
  // Writes that fail: the full device.
  EXPECT_FALSE(RedirectProcessOutputToFile({{"echo", "x"}}, "/dev/full", 10000));
  EXPECT_TRUE(log_.Contains("Can not write output file"));
  EXPECT_FALSE(RedirectProcessOutputToFile({{"q9-no-such-program"}}, (dir_ / "out.txt").c_str(), 10000));
  EXPECT_TRUE(log_.Contains("Can not create process, q9-no-such-program"));
  // The folder is new for this test, so this shows that a command that could not start leaves no
  // output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.txt"));
  EXPECT_FALSE(RedirectProcessOutputToFile({}, (dir_ / "out.txt").c_str(), 10000));
  EXPECT_TRUE(log_.Contains("Invalid parameter"));
}

TEST_F(ContainerWork, OnATrustedPageTheTwentiethLaunchAsksAndOkResets) {
  CKelphostDiagnostics diagnostics(true, nullptr, kClsid);
  // Launches 1 to 19 pass without a dialog; the count, not the time between them, decides.
  for (int i = 1; i < 20; ++i) EXPECT_EQ(diagnostics.ThrottleAppLaunch(), IDOK) << i;
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(diagnostics.ThrottleAppLaunch(), IDOK);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(question_, "'Show log file' link was clicked too many times. Do you want to continue?");
  EXPECT_TRUE(log_.Contains("User clicked \"show log file\" more than 20 time(s)"));
  EXPECT_EQ(diagnostics.LaunchCount(), 0);
  // Cancel keeps asking on every later launch.
  for (int i = 1; i < 20; ++i) diagnostics.ThrottleAppLaunch();
  // The count began again at 0 after OK, so the 19 quiet launches just made bring it back to the
  // threshold. Both cancelled launches then ask: one earlier question plus two makes three.
  answer_ = IDCANCEL;
  EXPECT_EQ(diagnostics.ThrottleAppLaunch(), IDCANCEL);
  EXPECT_EQ(diagnostics.ThrottleAppLaunch(), IDCANCEL);
  EXPECT_EQ(asked_, 3);
}

TEST_F(ContainerWork, OnAnUntrustedPageEveryLaunchAsks) {
  CKelphostDiagnostics diagnostics(false, nullptr, kClsid);
  EXPECT_EQ(diagnostics.ThrottleAppLaunch(), IDOK);
  EXPECT_EQ(diagnostics.ThrottleAppLaunch(), IDOK);
  EXPECT_EQ(asked_, 2);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the question and leaves the rest open.
  EXPECT_EQ(question_.rfind("Browser needs to launch default text editing application", 0), 0u);
}

TEST_F(ContainerWork, ShowIPConfigurationWritesTheFileAndOpensItAfterTheQuestion) {
  CKelphostDiagnostics diagnostics(false, nullptr, kClsid);
  const std::string file = dir_ / "tmp/q9ipconfig.txt";
  // Cancel: written, not opened.
  answer_ = IDCANCEL;
  diagnostics.WriteIPConfiguration();
  EXPECT_EQ(asked_, 1);
  EXPECT_NE(Slurp(file).find("lo"), std::string::npos);
  // The file is written before the question is put, so Cancel prevents only the opening.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened.txt"));
  answer_ = IDOK;
  diagnostics.WriteIPConfiguration();
  // The opened path is logged by a separate process, so it may appear after the call has returned.
  // Comparing the whole log also shows that the cancelled attempt added no line.
  EXPECT_TRUE(q9test::WaitUntil([&] { return Slurp(dir_ / "opened.txt") == file + "\n"; }));
  // The routing table of both families in one file.
  diagnostics.WriteRoutingTable();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tmp/q9routingtable.txt"));
  EXPECT_TRUE(q9test::WaitUntil(
      [&] { return Slurp(dir_ / "opened.txt") == file + "\n" + (dir_ / "tmp/q9routingtable.txt") + "\n"; }));
}

// Goes through the lookup's failures in order, each with its own log text: no registration, a
// library name without a folder, and no viewer program in the folder.
TEST_F(ContainerWork, FindLogViewerLooksBesideTheRegisteredLibrary) {
  CString path;
  EXPECT_FALSE(FindLogViewer(kClsid, &path));
  EXPECT_TRUE(log_.Contains("Cannot find registerd location of zrKelphost.dll"));

  Register(HKEY_LOCAL_MACHINE, "libzrKelphost.so");
  EXPECT_FALSE(FindLogViewer(kClsid, &path));
  EXPECT_TRUE(log_.Contains("Failed to parse zrKelphost.dll's path"));

  const std::string machine = dir_ / "machine", user = dir_ / "user";
  std::filesystem::create_directories(machine + "/q9LogViewer");  // a folder is no program
  Register(HKEY_LOCAL_MACHINE, machine + "/libzrKelphost.so");
  EXPECT_FALSE(FindLogViewer(kClsid, &path));
  EXPECT_TRUE(log_.Contains("q9LogViewer.exe isn't found near zrKelphost.dll"));

  std::filesystem::create_directories(user);
  WriteFile(user + "/q9LogViewer", "#!/bin/sh\n", true);
  // The machine's registration is still there and leads to no viewer, so success here shows that
  // the user's registration is taken first.
  Register(HKEY_CURRENT_USER, user + "/libzrKelphost.so");
  ASSERT_TRUE(FindLogViewer(kClsid, &path));
  EXPECT_EQ(std::string(path.GetString()), user + "/q9LogViewer");
}

TEST_F(ContainerWork, ShowLogFileStartsTheViewerBesideTheLibraryElseOpensTheLog) {
  CKelphostDiagnostics diagnostics(true, nullptr, kClsid);
  const std::string log = dir_ / "tmp/logterminal.txt";
  WriteFile(log, "line\n");
  // No viewer: the log goes to the default application, without a question.
  diagnostics.ShowLogFileInternal(log.c_str());
  EXPECT_TRUE(log_.Contains("Failed to find LogViewer application, running default application"));
  EXPECT_TRUE(q9test::WaitUntil([&] { return Slurp(dir_ / "opened.txt") == log + "\n"; }));

  const std::string folder = dir_ / "lib", started = dir_ / "started.txt";
  std::filesystem::create_directories(folder);
  // The script records the path it was started by, which tells this viewer from another program of
  // that name.
  WriteFile(folder + "/q9LogViewer", "#!/bin/sh\necho \"$0\" > " + started + "\n", true);
  Register(HKEY_CURRENT_USER, folder + "/libzrKelphost.so");
  diagnostics.ShowLogFileInternal(log.c_str());
  EXPECT_TRUE(q9test::WaitUntil([&] { return Slurp(started) == folder + "/q9LogViewer\n"; }));
  // The log still has just the line from the first call, so starting the viewer replaced the
  // default application and did not come on top of it.
  EXPECT_EQ(Slurp(dir_ / "opened.txt"), log + "\n");
  EXPECT_EQ(asked_, 0);
}

TEST_F(ContainerWork, AnUntrustedPageGetsNoLoggingKeyAndWritesNoLevel) {
  // A non-null start value makes it visible that a refusal clears the caller's handle.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(GetLoggingKey(false, &key), E_ACCESSDENIED);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(GetLoggingKey(true, nullptr), E_POINTER);
  CKelphostLogging logging;
  // The call reports success although nothing is stored; the new object on the next line still
  // finds level 0.
  EXPECT_EQ(logging.SetLogEnabled(false, 1), S_OK);
  EXPECT_EQ(CKelphostLogging().DebugLevel(), 0u);

  EXPECT_EQ(logging.SetLogEnabled(true, 1), S_OK);
  LONG enabled = 0;
  EXPECT_EQ(logging.IsLogEnabled(&enabled), S_OK);
  EXPECT_EQ(enabled, 1);
  // A new object has to get the level from the registry, so this shows that enabling was stored
  // and not just kept in logging. Enabling with 1 stores level 4.
  EXPECT_EQ(CKelphostLogging().DebugLevel(), 4u);
  ASSERT_EQ(GetLoggingKey(true, &key), S_OK);
  DWORD level = 0, size = sizeof level;
  EXPECT_EQ(RegQueryValueExA(key, "DebugLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(level, 4u);
  RegCloseKey(key);
  EXPECT_EQ(std::string(logging.LogFilePath().GetString()), dir_ / "tmp/logterminal.txt");
}

}  // namespace
