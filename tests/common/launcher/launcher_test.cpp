// The application launcher: the command's normalisation, the user's consent
// and launches of real programs that record what reached them.
#include "ExecuteApplication.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "UrlZone.h"
#include "capture_log.h"
#include "dlg/backend.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "win/codepage.h"

namespace {

// The cases are written as UTF-8 and converted here, because the launcher takes and returns wide
// strings.
CStringW W(const std::string& s) { return CStringW(Utf8ToWide(s.c_str()).c_str()); }
std::string U8(const CStringW& s) { return WideToUtf8(s.GetString()); }

// A program that writes its arguments, one a line, and two environment
// variables into record.txt beside it (through a temporary name, so a reader
// sees the whole file or none).
void WriteRecorder(const std::string& path) {
  // The record goes into the program's own folder, so two recorders in one folder share a single
  // record.txt, and a reader sees the output of whichever ran.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist; one set to an
  // empty text prints as empty. The temporary stream is closed at the end of the statement, so the
  // script is complete before it is made executable.
  std::ofstream(path) << "#!/bin/sh\n"
                         "out=\"" << dir << "/record.txt\"\n"
                         "{ for a in \"$@\"; do printf 'ARG:%s\\n' \"$a\"; done\n"
                         "  printf 'HANGUP:%s\\nRESULT:%s\\n' \"${VC_HANGUP_CODE-unset}\" \"${VC_SESSION_CLOSE_RESULT-unset}\"\n"
                         "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  ::chmod(path.c_str(), 0755);
}

// One row of the normalisation table: the command and parameters as the caller passes them, and
// the four fields expected back.
struct LaunchCase {
  const char* name;
  std::string command, parameters;
  bool exists;  // what the file system answers for the command
  std::string wantCommand, wantParameters;
  bool web, quoted;
};

TEST(LauncherNormalisation, Table) {
  // The parameter "caller" shows whether the caller's own parameters survive. A properly quoted
  // command replaces them with whatever follows the closing quote, even with nothing. A missing
  // program is cut at its first blank, so "/opt/Q9 VPN/scripts/x.sh" gives "/opt/Q9" with
  // "VPN/scripts/x.sh" as parameters. An existing program or a web address keeps the caller's.
  const LaunchCase cases[] = {
      {"quoted path, blank, -x", "\"/opt/My Tools/run prog\" -x", "caller", true, "/opt/My Tools/run prog", "-x", false, true},
      {"quoted path directly followed by -x", "\"/opt/My Tools/run\"-x", "caller", true, "/opt/My Tools/run", "-x", false, true},
      {"quoted path alone keeps no parameters", "\"/opt/My Tools/run\"", "caller", true, "/opt/My Tools/run", "", false, true},
      {"opening quote only", "\"/opt/My Tools/run -x", "caller", false, "/opt/My", "Tools/run -x", false, false},
      {"lower-case web address", "http://gw.example.test/a b", "p", false, "http://gw.example.test/a b", "p", true, false},
      {"upper-case secure web address", "HTTPS://gw.example.test/", "", false, "HTTPS://gw.example.test/", "", true, false},
      {"ftp address", "ftp://files.example.test/x", "", false, "ftp://files.example.test/x", "", true, false},
      {"missing program split at its first blank", "/opt/Q9 VPN/scripts/x.sh", "caller", false, "/opt/Q9",
       "VPN/scripts/x.sh", false, false},
      {"existing program with a blank launched whole", "/opt/Q9 VPN/scripts/x.sh", "caller", true,
       "/opt/Q9 VPN/scripts/x.sh", "caller", false, false},
      {"leading blanks removed", "   \t/usr/bin/tool", "a", true, "/usr/bin/tool", "a", false, false},
      {"missing program without a blank", "/nowhere/tool", "a", false, "/nowhere/tool", "a", false, false},
      {"empty command", "", "a", false, "", "a", false, false},
  };
  // Must exist before the first call, since the log checks after the loop look at lines gathered
  // over all the rows.
  CaptureLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The existence check is answered from the row, so the result does not depend on what is
    // installed on the machine.
    auto n = q9::NormalizeLaunchCommand(W(c.command), W(c.parameters), [&](const CStringW&) { return c.exists; });
    EXPECT_EQ(U8(n.command), c.wantCommand);
    EXPECT_EQ(U8(n.parameters), c.wantParameters);
    EXPECT_EQ(n.webAddress, c.web);
    EXPECT_EQ(n.quoted, c.quoted);
  }
  EXPECT_TRUE(log.Contains("CHostCtrl::ExecuteApplication()"));
  EXPECT_TRUE(log.Contains("file not found, /opt/Q9 VPN/scripts/x.sh"));
}

// The variable name is matched without regard to case. Q9_PROGRAM_FILES supplies the folder when
// it is set, and /opt is used when it is not.
TEST(LauncherNormalisation, EnvironmentExpansionAndItsLimit) {
  auto exists = [](const CStringW&) { return true; };
  ::setenv("Q9_PROGRAM_FILES", "/srv/programs", 1);
  auto n = q9::NormalizeLaunchCommand(W("%programfiles%/Q9 VPN/scripts/onSessionTermination.sh"), W(""), exists);
  EXPECT_EQ(U8(n.command), "/srv/programs/Q9 VPN/scripts/onSessionTermination.sh");
  ::unsetenv("Q9_PROGRAM_FILES");
  n = q9::NormalizeLaunchCommand(W("%ProgramFiles%/x"), W(""), exists);
  EXPECT_EQ(U8(n.command), "/opt/x");

  // 2046 characters with the terminator fit the buffer of 2048; 2047 do not.
  const std::string prefix = "/p/";
  for (std::size_t total : {std::size_t{2046}, std::size_t{2047}}) {
    // The prefix has 3 characters, so the value gets 2043 and then 2044 of them, and the expanded
    // command has exactly total characters.
    std::string value(total - prefix.size(), 'v');
    ::setenv("Q9_LAUNCH_LONG", value.c_str(), 1);
    n = q9::NormalizeLaunchCommand(W(prefix + "%Q9_LAUNCH_LONG%"), W(""), exists);
    // A text that is too long comes back with its placeholder unexpanded, not cut off at the
    // limit.
    EXPECT_EQ(U8(n.command), total == 2046 ? prefix + value : prefix + "%Q9_LAUNCH_LONG%") << total;
  }
  ::unsetenv("Q9_LAUNCH_LONG");
}

// Consent through the scripted backend; the trusted site lives in private settings.
class LauncherConsent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", (dir_ / "reg").c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    // The registry root has to be set before this, so that the site lands in the temporary
    // settings. Without the entry, the rows that expect no dialog would get one.
    ASSERT_TRUE(addToTrustedSite("https://trusted.example.test"));
    WriteRecorder(program_);
    // Plays the user: it records the dialog's id and text, tries the two ways of closing that must
    // not work, and only then clicks the answer. The answer comes last because it ends the dialog.
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      ++shows_;
      shownId_ = id;
      char text[4096] = {};
      GetDlgItemTextA(dialog, IDC_CONFIRM_LAUNCH_TEXT, text, sizeof text);
      shownText_ = text;
      // Neither Esc nor the caption's close button ends it.
      q9dlg::ClickButton(dialog, IDCANCEL);
      SendMessage(dialog, WM_CLOSE, 0, 0);
      // The handle must still be a window and still belong to the same template.
      stillOpen_ = IsWindow(dialog) && q9dlg::TemplateIdOf(dialog) == IDD_CONFIRM_LAUNCH;
      q9dlg::ClickButton(dialog, answer_);
    });
  }
  // The backend's callback captures this fixture, so it must not stay installed after the test.
  void TearDown() override {
    q9dlg::SetBackend(nullptr);
    ::unsetenv("Q9_REGISTRY_ROOT");
  }
  // A launch starts the recorder before ExecuteApplication returns; a declined
  // one is given half a second to show that nothing was started.
  bool Launched(bool expected) {
    return q9test::WaitUntil([&] { return std::filesystem::exists(dir_ / "record.txt"); },
                             std::chrono::milliseconds(expected ? 10000 : 500));
  }

  q9test::TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string program_ = dir_ / "prog";
  int answer_ = IDYES;
  int shows_ = 0, shownId_ = 0;
  bool stillOpen_ = false;
  std::string shownText_;
};

TEST_F(LauncherConsent, TrustedSiteAndAlwaysConfirm) {
  struct Case {
    const char* site;
    bool always;
    int answer;
    int wantShows;
    const char* wantText;
    bool wantLaunch;
  };
  const std::string p = program_;
  // The site is quoted and called untrusted only when it is missing from the trusted list. An
  // empty wantText means that the text is not compared, as in the declined rows, where only the
  // number of dialogs and the missing launch matter.
  const Case cases[] = {
      {"https://trusted.example.test", false, IDYES, 0, "", true},
      {"https://trusted.example.test", true, IDYES, 1,
       "Website https://trusted.example.test is attempting to run a local application:\r\n", true},
      {"https://other.example.test", false, IDYES, 1,
       "Website 'https://other.example.test' which is not in your Trusted Sites List is attempting to run a local "
       "application:\r\n",
       true},
      {"https://other.example.test", false, IDNO, 1, "", false},
      {"", true, IDNO, 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.site) + (c.always ? " always" : ""));
    // A record left by an earlier row would make a declined launch look like a real one.
    std::filesystem::remove(dir_ / "record.txt");
    shows_ = 0;
    shownText_.clear();
    answer_ = c.answer;
    // Collects the modal notifications: true before the dialog and false after it, and none at all
    // when no dialog is shown.
    std::vector<bool> modal;
    bool result = q9::ExecuteApplication(W(p), W(""), c.always, nullptr, W(c.site),
                                         [&](bool on) { modal.push_back(on); }, false);
    EXPECT_TRUE(result);  // a declined launch is no failure
    EXPECT_EQ(shows_, c.wantShows);
    if (c.wantShows) {
      EXPECT_EQ(shownId_, IDD_CONFIRM_LAUNCH);
      EXPECT_TRUE(stillOpen_);
      EXPECT_EQ(modal, (std::vector<bool>{true, false}));
      if (*c.wantText) {
        EXPECT_EQ(shownText_, c.wantText + p);  // the command alone: no trailing blank
      }
    } else {
      EXPECT_TRUE(modal.empty());
    }
    EXPECT_EQ(Launched(c.wantLaunch), c.wantLaunch);
  }
}

// Runs without a modal callback, so a null one has to be accepted while a dialog is shown. The
// parameters follow the command after one blank, and the answer No keeps the program from
// starting.
TEST_F(LauncherConsent, DialogShowsCommandAndParameters) {
  answer_ = IDNO;
  q9::ExecuteApplication(W(program_), W("-a b"), true, nullptr, W("https://trusted.example.test"), nullptr, true);
  EXPECT_EQ(shownText_, "Website https://trusted.example.test is attempting to run a local application:\r\n" + program_ +
                            " -a b");
  EXPECT_EQ(LauncherResources().FindDialog(IDD_CONFIRM_LAUNCH, LANG_ENGLISH_US)->title, "Security Alert");
}

// Real launches: what reaches the program, and what reaches xdg-open.
class LauncherLaunch : public ::testing::Test {
 protected:
  // The bin folder goes to the front of PATH, so that the recorder named xdg-open is found before
  // a real one.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    WriteRecorder(dir_ / "bin/prog");
    WriteRecorder(dir_ / "bin/xdg-open");
    // Copied into a string at once, because a later setenv may invalidate the pointer that getenv
    // returned.
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin") + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  // Returns what the last launched recorder wrote and deletes the file, so that the next launch
  // starts clean. If no record appears the result is empty, which matches none of the expected
  // texts.
  std::string Record() {
    std::string path = dir_ / "bin/record.txt";
    if (!q9test::WaitUntil([&] { return std::filesystem::exists(path); })) return "";
    std::string text = q9test::ReadText(path);
    std::filesystem::remove(path);
    return text;
  }
  q9test::TempDir dir_;
  std::string oldPath_;
};

TEST_F(LauncherLaunch, ProgramGetsSeparateLiteralArgumentsAndItsOwnEnvironment) {
  std::string prog = dir_ / "bin/prog";
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "launch thread" : "calling thread");
    SHELLEXECUTEINFOW request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.lpFile = W(prog);
    // Double quotes group two words into one argument and disappear. The semicolon, the command
    // substitution, the backquotes and the single quotes must arrive unchanged, which they would
    // not if a shell read the line.
    request.lpParameters = W("a;b $(id) \"two words\" `x` 'q'");
    request.environment = {"VC_HANGUP_CODE=4", "VC_SESSION_CLOSE_RESULT=1"};
    ASSERT_EQ(ShellExecThread(&request), 0);
    EXPECT_GT(request.hProcess, 0);
    EXPECT_EQ(Record(), "ARG:a;b\nARG:$(id)\nARG:two words\nARG:`x`\nARG:'q'\nHANGUP:4\nRESULT:1\n");
    // The two variables belong to the started program alone; the test's own environment must not
    // pick them up.
    EXPECT_EQ(::getenv("VC_HANGUP_CODE"), nullptr);
  }
  EXPECT_EQ(ShellExecThread(nullptr), -1);
}

TEST_F(LauncherLaunch, WebAddressesAndDocumentsGoToXdgOpenAsOneArgument) {
  SHELLEXECUTEINFOW web;
  // The blank and the semicolon must not split the address, and the parameters are left out of the
  // call altogether.
  web.lpFile = W("https://gw.example.test/a b;c");
  web.lpParameters = W("ignored");
  ASSERT_EQ(ShellExecThread(&web), 0);
  EXPECT_EQ(Record(), "ARG:https://gw.example.test/a b;c\nHANGUP:unset\nRESULT:unset\n");

  std::string doc = dir_ / "notes file.txt";
  // A plain file created this way has no execute permission, so it is opened as a document and not
  // run as a program.
  std::ofstream(doc) << "x";
  SHELLEXECUTEINFOW open;
  open.lpFile = W(doc);
  ASSERT_EQ(ShellExecThread(&open), 0);
  EXPECT_EQ(Record(), "ARG:" + doc + "\nHANGUP:unset\nRESULT:unset\n");
}

TEST_F(LauncherLaunch, MissingProgramFailsAndIsLogged) {
  CaptureLog log;
  SHELLEXECUTEINFOW request;
  // The folder "absent" is never created, so the launch fails with code 2, file not found.
  request.lpFile = W(dir_ / "absent/prog");
  EXPECT_EQ(ShellExecThread(&request), -1);
  EXPECT_TRUE(log.Contains("ShellExecute failed (GetLastError, hInstApp), 2, 2"));
  // On a launch thread the failure is the result; on the calling thread it is only logged.
  ::setenv("Q9_REGISTRY_ROOT", (dir_ / "reg").c_str(), 1);
  // This fixture has no scripted dialog, so the site must be trusted for the calls below to go
  // ahead without asking.
  addToTrustedSite("https://trusted.example.test");
  EXPECT_FALSE(q9::ExecuteApplication(W(dir_ / "absent/prog"), W(""), false, nullptr, W("https://trusted.example.test"),
                                      nullptr, true));
  EXPECT_TRUE(q9::ExecuteApplication(W(dir_ / "absent/prog"), W(""), false, nullptr, W("https://trusted.example.test"),
                                     nullptr, false));
  EXPECT_TRUE(log.Contains("launch cmd=\"" + (dir_ / "absent/prog") + "\" params=\"\""));
  ::unsetenv("Q9_REGISTRY_ROOT");
}

}  // namespace
