/*
 * Runs the cabinet installer against real files: it extracts cabinets built in a temporary folder,
 * reads .inf texts and starts shell scripts as setup hooks. Cabinets with unusual names or
 * attributes are made by overwriting bytes of a good one, and a normal extraction is checked
 * against the result of cabextract. The hook scripts write their arguments to args.txt, which the
 * tests read back, while exit codes gather in the installer object, so a test that needs a clean
 * result makes a new one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

#include "cabinstaller.h"
#include "zrSmartUpdateEx.h"
#include "inst_helpers.h"
#include "m_io.h"
#include "m_paths.h"
#include "test_pki.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string content;
  time_t mtime;
  bool writable;
};

// Keys are paths relative to dir, so trees in different places can be compared by name. Folders
// are not listed; skip holds relative paths, such as the cabinet lying in its own output folder.
std::map<std::string, Entry> Tree(const std::string& dir, const std::set<std::string>& skip) {
  std::map<std::string, Entry> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).string();
    if (skip.count(rel)) continue;
    struct stat st {};
    stat(e.path().c_str(), &st);
    out[rel] = {q9test::ReadFile(e.path().string()), st.st_mtime, (st.st_mode & S_IWUSR) != 0};
  }
  return out;
}

// Rewrites a stored name (same length) and, when asked, its attributes.
void PatchEntry(const std::string& cab, const std::string& from, const std::string& to, int attribs = -1) {
  std::string data = q9test::ReadFile(cab);
  // A cabinet stores each name with a closing null, so the search includes it and cannot stop at a
  // longer name that merely begins with from. Equal lengths keep the other offsets in the file
  // valid.
  std::size_t at = data.find(from + '\0');
  ASSERT_NE(at, std::string::npos) << from;
  data.replace(at, to.size(), to);
  if (attribs >= 0) {
    // The attributes are the two bytes just before the name, low byte first: 0x21 is written as 21
    // 00.
    data[at - 2] = static_cast<char>(attribs & 0xFF);
    data[at - 1] = static_cast<char>(attribs >> 8);
  }
  q9test::WriteFile(cab, data);
}

// Each test starts from a new cabinet with three files in pkg. ExtractCAB unpacks into the
// cabinet's own folder, so results are looked for beside x.cab.
class CabInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.path() + "/src";
    q9test::WriteFile(src + "/a.dll", "alpha\n");
    q9test::WriteFile(src + "/ro.txt", "read only\n");
    std::string big;
    // The values run through 0 to 976 and give about 116,000 bytes. A cabinet data block holds at
    // most 32,768 bytes of unpacked data, so this file spans several blocks.
    for (int i = 0; i < 30000; ++i) big += std::to_string(i * 31 % 977) + ";";
    q9test::WriteFile(src + "/sub/deep/b.dll", big);
    pkg = tmp.path() + "/pkg";
    fs::create_directories(pkg);
    cab = pkg + "/x.cab";
    ASSERT_TRUE(q9test::MakeCabinet(cab, src, {"a.dll", "ro.txt", "sub/deep/b.dll"}));
  }
  q9test::TempDir tmp;
  std::string src, pkg, cab;
};

TEST_F(CabInstallerTest, ExtractionMatchesCabextract) {
  PatchEntry(cab, "ro.txt", "ro.txt", 0x21);  // read-only, archive
  std::string peer = tmp.path() + "/peer";
  ASSERT_EQ(q9test::Run("cabextract -q -d " + q9test::Quote(peer) + " " + q9test::Quote(cab)), 0);
  UCABInstaller installer;
  ASSERT_EQ(installer.ExtractCAB(cab.c_str()), 0);
  EXPECT_EQ(installer.GetExtractFolder(), (pkg + "\\").c_str());
  auto ours = Tree(pkg, {"x.cab"});
  auto theirs = Tree(peer, {});
  // The counts are compared first because the loop walks only the names cabextract produced and
  // would miss an extra file of ours.
  ASSERT_EQ(ours.size(), 3u);
  ASSERT_EQ(ours.size(), theirs.size());
  for (auto& [name, e] : theirs) {
    ASSERT_TRUE(ours.count(name)) << name;
    EXPECT_EQ(ours[name].content, e.content) << name;
    EXPECT_EQ(ours[name].mtime, e.mtime) << name;
    EXPECT_EQ(ours[name].writable, e.writable) << name;
  }
  // Agreement with cabextract would also hold if the patched attribute had no effect, so the
  // read-only result is checked by itself.
  EXPECT_FALSE(ours["ro.txt"].writable);
}

TEST_F(CabInstallerTest, ExistingFileIsReplacedWhole) {
  // The old file is much longer than the 6 bytes of the new one; writing over it without cutting
  // it would leave a tail of Z.
  q9test::WriteFile(pkg + "/a.dll", std::string(5000, 'Z'));
  UCABInstaller installer;
  ASSERT_EQ(installer.ExtractCAB(cab.c_str()), 0);
  EXPECT_EQ(q9test::ReadFile(pkg + "/a.dll"), "alpha\n");
}

TEST_F(CabInstallerTest, WildcardCharactersInAFolderNameAreNotAPattern) {
  PatchEntry(cab, "sub\\deep\\b.dll", "sub\\dee*\\b.dll");
  fs::create_directories(pkg + "/sub/deep1");  // what "dee*" would match as a pattern
  UCABInstaller installer;
  ASSERT_EQ(installer.ExtractCAB(cab.c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(pkg + "/sub/dee*/b.dll"));
  EXPECT_TRUE(fs::is_empty(pkg + "/sub/deep1"));
}

TEST_F(CabInstallerTest, NamesLeavingTheFolderFailWith87AndCreateNothingOutside) {
  // Each replacement has the 14 characters of the stored name, as PatchEntry needs. The path
  // sub\..\..\x.dl goes into sub, back to pkg and then above it, so the file would land beside
  // pkg, where the folder listing would show it.
  const std::pair<std::string, std::string> cases[] = {
      {"sub\\deep\\b.dll", "..\\..\\..\\evilx"},  // climbs out
      {"sub\\deep\\b.dll", "/tmp/q9evil.dl"},     // absolute
      {"sub\\deep\\b.dll", "C:\\q9evil.dlls"},    // drive prefix
      {"sub\\deep\\b.dll", "\\\\srv\\share\\xx"}, // UNC
      {"sub\\deep\\b.dll", "sub\\..\\..\\x.dl"}, // climbs out inside the path
  };
  for (const auto& [from, to] : cases) {
    ASSERT_EQ(from.size(), to.size());
    std::string dir = tmp.path() + "/t" + std::to_string(&from - &cases[0].first);
    std::string c = dir + "/pkg/x.cab";
    fs::create_directories(dir + "/pkg");
    fs::copy_file(cab, c);
    PatchEntry(c, from, to);
    UCABInstaller installer;
    EXPECT_EQ(installer.ExtractCAB(c.c_str()), 87) << to;
    // Entries before the bad one may be there; nothing beside the package folder.
    for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "pkg") << to;
    EXPECT_FALSE(fs::exists("/tmp/q9evil.dl"));
  }
}

TEST_F(CabInstallerTest, FailuresAnswerTheirCodes) {
  UCABInstaller installer;
  // An empty path and a missing file both give 2, file not found; a file that is no cabinet gives
  // 87, invalid parameter.
  EXPECT_EQ(installer.ExtractCAB(""), 2);
  EXPECT_EQ(installer.ExtractCAB((pkg + "/missing.cab").c_str()), 2);
  std::string text = pkg + "/text.cab";
  q9test::WriteFile(text, "a text file that pretends to be a cabinet package");
  EXPECT_EQ(installer.ExtractCAB(text.c_str()), 87);
  UCABInstaller stopped;
  // Stop before the call makes even a good cabinet answer 2, and a.dll is not unpacked.
  stopped.Stop();
  EXPECT_EQ(stopped.ExtractCAB(cab.c_str()), 2);
  EXPECT_FALSE(fs::exists(pkg + "/a.dll"));
}

TEST(InstallerNames, PlainAndRelativeNameChecks) {
  struct Case {
    std::string name;
    bool plain, relative;
  };
  // Plain means a single file name, relative a path that stays below its folder; both slashes
  // separate. A single dot passes only the second check. x\..\..\y fails because it goes down one
  // level and up two, while ..a is an ordinary name.
  const Case cases[] = {
      {"a.dll", true, true},          {"sub\\a.dll", false, true},  {"sub/a.dll", false, true},
      {"..", false, false},           {".", false, true},           {"..\\a", false, false},
      {"\\a", false, false},          {"/a", false, false},         {"C:a", false, false},
      {"a\nb", false, false},         {"", false, false},           {"x\\..\\..\\y", false, false},
      {"dir\\", false, false},        {"..a", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q9inst::IsPlainFileName(c.name.c_str()), c.plain) << c.name;
    EXPECT_EQ(q9inst::IsSafeRelativeName(c.name.c_str()), c.relative) << c.name;
  }
  // With the length given, the null inside is seen; read as a C string this would be the
  // acceptable name a.
  const char withNul[] = {'a', '\0', 'b'};
  EXPECT_FALSE(q9inst::IsPlainFileName(withNul, 3));
}

// The texts the installer logs for the signature and trust results it meets,
// and for system numbers, come from one place.
TEST(InstallerErrors, SignatureAndSystemNumbersHaveTheirTexts) {
  // The text is the code as a signed number, then in hex, then its message: 0x800B0100 minus 2^32
  // is -2146762496. The last code has no message, so its text ends after the space.
  const std::pair<DWORD, const char*> cases[] = {
      {0x800B0100u, "-2146762496 (0x800b0100) No signature was present in the subject."},
      {0x800B0004u, "-2146762748 (0x800b0004) The subject is not trusted for the specified action."},
      {0x80096010u, "-2146869232 (0x80096010) The digital signature of the object did not verify."},
      {0x800B0109u, "-2146762487 (0x800b0109) The certificate chain ends in a root certificate that is not trusted."},
      {2, "2 (0x2) The file was not found."},
      {0x800B0FFFu, "-2146758657 (0x800b0fff) "},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(SGetErrorText(code), text) << code;
}

// A folder step that fails leaves its reason for the extraction's log line.
TEST(InstallerErrors, FailedSubFolderLeavesItsReason) {
  q9test::TempDir dir;
  q9test::WriteFile(dir.path() + "/file", "x");
  // Clearing the last error first proves that the code read below was set by this call. The path
  // named file is a regular file, so no folder can be made under it.
  SetLastError(0);
  EXPECT_EQ(createSubFolder(dir.path().c_str(), "file\\below"), 0);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir.path() + "/file/below"));
}

// --- .inf reading --------------------------------------------------------------------

class InfTest : public ::testing::Test {
 protected:
  // Each call overwrites the same x.inf, so a path returned earlier then leads to the new text.
  std::string Write(const std::string& text) {
    std::string p = tmp.path() + "/x.inf";
    q9test::WriteFile(p, text);
    return p;
  }
  InfPairList Read(const std::string& inf, const char* section, const char* platform = "Win10",
                   const char* lang = "0x9") {
    InfPairList list;
    // A nonfatal check is used because a fatal one cannot stand in a function that returns a
    // value. A section that is not found also answers 0, with an empty list.
    EXPECT_EQ(UCABInstaller::GetInfSection(&list, section, inf.c_str(), platform, lang), 0);
    return list;
  }
  q9test::TempDir tmp;
};

TEST_F(InfTest, VariantChoice) {
  struct Case {
    std::vector<std::string> sections;
    std::string expected;
  };
  // Each section holds its own name, so the value shows which one was chosen. Platform with
  // language wins over the platform alone, the platform over ntx86, ntx86 over nt, and nt with
  // language over the language alone. Case matters, so NTX86 is passed over for the plain section.
  // Win8 does not match Win10, and with no plain section the list stays empty.
  const Case cases[] = {
      {{"Add.Code", "Add.Code.ntx86", "Add.Code.Win10"}, "Add.Code.Win10"},
      {{"Add.Code", "Add.Code.Win10", "Add.Code.Win10.0x9"}, "Add.Code.Win10.0x9"},
      {{"Add.Code", "Add.Code.ntx86", "Add.Code.nt"}, "Add.Code.ntx86"},
      {{"Add.Code", "Add.Code.nt.0x9", "Add.Code.0x9"}, "Add.Code.nt.0x9"},
      {{"Add.Code", "Add.Code.0x9"}, "Add.Code.0x9"},
      {{"Add.Code", "Add.Code.NTX86"}, "Add.Code"},
      {{"Add.Code.Win8"}, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& s : c.sections) text += "[" + s + "]\nwhich=" + s + "\n";
    InfPairList list = Read(Write(text), "Add.Code");
    if (c.expected.empty()) {
      EXPECT_TRUE(list.empty());
    } else {
      ASSERT_EQ(list.size(), 1u) << c.expected;
      EXPECT_EQ(list[0].second, c.expected.c_str());
    }
  }
}

TEST_F(InfTest, LineRulesAndLongSections) {
  std::string text = "[Setup Hooks]\n  ;comment\nno equals sign here\n  key1  =  value one  \nKEY2=\n=novalue\n";
  for (int i = 0; i < 40; ++i) text += "hook" + std::to_string(i) + "=section" + std::to_string(i) + "\n";
  text += "[Other]\nx=y\n";
  InfPairList list = Read(Write(text), "Setup Hooks");
  // The count is 3 + 40: key1, KEY2 and the nameless =novalue line are kept, while the comment and
  // the line without an equals sign are dropped. Reading stops at [Other], or x=y would make it
  // 44.
  ASSERT_EQ(list.size(), 43u);
  EXPECT_EQ(list[0].first, "key1");
  EXPECT_EQ(list[0].second, "value one");
  EXPECT_EQ(list[1].first, "KEY2");
  EXPECT_EQ(list[1].second, "");
  EXPECT_EQ(list[2].first, "");
  EXPECT_EQ(list[42].second, "section39");
}

TEST_F(InfTest, ErrorsAndNames) {
  InfPairList list;
  // A null list gives 87, but a file that is not there gives -1.
  EXPECT_EQ(UCABInstaller::GetInfSection(nullptr, "A", "x", "", ""), 87);
  EXPECT_EQ(UCABInstaller::GetInfSection(&list, "A", (tmp.path() + "/none.inf").c_str(), "", ""), -1);
  std::vector<CString> names;
  EXPECT_EQ(UCABInstaller::GetSectionNames(&names, Write("[One]\na=b\n[ Two ]\n[Deployment]\nInstallScope=PerUser\n").c_str()), 0);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "Two");
  EXPECT_EQ(UCABInstaller::GetSectionNames(nullptr, "x"), 87);
}

// --- setup hooks ---------------------------------------------------------------------

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    extract = tmp.path() + "/extract";
    object = tmp.path() + "/object";
    fs::create_directories(object);
    inf = extract + "/pkg.inf";
    q9test::WriteFile(inf, "[Setup Hooks]\n");
    // Writes its arguments and working folder, then exits with its first argument.
    Script("hook.sh");
    Script("zrsetvpn.exe");
  }
  // Each argument is followed by a bar, so spaces inside one stay visible. The first write
  // truncates args.txt, so it shows the last run only.
  void Script(const std::string& name) {
    std::string p = extract + "/" + name;
    q9test::WriteFile(p, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + tmp.path() + "/args.txt\"\npwd >> \"" + tmp.path() +
                             "/args.txt\"\nexit \"$1\"\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // The return value tells whether the hook could be processed; the script's exit code goes to
  // GetRunResult instead.
  int Hook(UCABInstaller& installer, const std::string& run, const char* version = nullptr, const std::string& tag = "") {
    InfPairList pairs = {{"File", "thiscab"}, {"run", run.c_str()}};
    if (!tag.empty()) pairs.push_back({"Tag", tag.c_str()});
    return installer.ProcessHook(&pairs, extract.c_str(), object.c_str(), inf.c_str(), version);
  }
  q9test::TempDir tmp;
  std::string extract, object, inf;
};

TEST_F(HookTest, PlaceholdersAndArgumentSplitting) {
  UCABInstaller installer;
  installer.SetSourceURL("https://gw.example.test:8443/path/pkg.cab");
  installer.SetTempFolder("/tmp/inst");
  // The leading 0 is the script's exit code. Quotes group words and are removed, while an escaped
  // quote stays, so c\"d arrives as c"d. The host keeps scheme and port, and the script runs in
  // the extract folder.
  ASSERT_EQ(Hook(installer, "%EXTRACT_DIR%\\\\hook.sh 0 %HOST_ADDR% \"%OBJECT_DIR%\" %TEMP_DIR1% \"a b\" c\\\"d"), 0);
  EXPECT_EQ(q9test::ReadFile(tmp.path() + "/args.txt"),
            "0|https://gw.example.test:8443|" + object + "|/tmp/inst|a b|c\"d|" + extract + "\n");
  EXPECT_EQ(installer.GetRunResult(), 0);

  struct Case {
    std::string source;
    std::string host;
  };
  const Case hosts[] = {{"http://h/x", "http://h"}, {"FTP://H:21/a", "FTP://H:21"}, {"https://nohost", "https://nohost"},
                        {"/local/file.cab", ""}, {"file:///c/x.cab", "file://"},
                        // no user, password or query in a command line
                        {"https://u:pw@h:8443/x.cab?dl_token=T", "https://h:8443"}, {"https://h?sid=S#v=1", "https://h"}};
  for (const auto& c : hosts) {
    UCABInstaller i;
    i.SetSourceURL(c.source.c_str());
    // The brackets keep the argument in place when the address is empty; it then shows as [].
    ASSERT_EQ(Hook(i, "%EXTRACT_DIR%/hook.sh 0 [%HOST_ADDR%]"), 0);
    EXPECT_EQ(q9test::ReadFile(tmp.path() + "/args.txt"), "0|[" + c.host + "]|" + extract + "\n") << c.source;
  }
}

TEST_F(HookTest, ExitCodesAccumulate) {
  struct Case {
    std::vector<std::string> runs;
    int result;
  };
  // For zrsetvpn.exe the exit codes are translated: 1 to 3010, the Windows code for success with a
  // restart needed, 2 to 1603 and 5 to 0. A failure replaces 3010 and is not replaced by it, and a
  // later 0 does not clear 3010.
  const Case cases[] = {
      // Exit codes here are 8 bits: 3010 comes from the mapped program.
      {{"zrsetvpn.exe 1", "hook.sh 0"}, 3010}, {{"hook.sh 0", "hook.sh 7"}, 7}, {{"zrsetvpn.exe 1", "hook.sh 5"}, 5},
      {{"hook.sh 7", "zrsetvpn.exe 1"}, 7},    {{"zrsetvpn.exe 1"}, 3010},      {{"zrsetvpn.exe 2"}, 1603},
      {{"zrsetvpn.exe 5"}, 0},
  };
  for (const auto& c : cases) {
    UCABInstaller installer;
    for (const auto& r : c.runs) ASSERT_EQ(Hook(installer, "%EXTRACT_DIR%/" + r), 0) << r;
    EXPECT_EQ(installer.GetRunResult(), c.result) << c.runs[0];
  }
}

TEST_F(HookTest, TagSourcesAndActions) {
  q9test::WriteFile(object + "/ver.tag", "2,0,0,1\n");
  UCABInstaller installer;
  // The tag file holds the installed version. 2,0,0,1 is above 2,0,0,0, so the script does not run
  // and its 9 is not recorded; 1,9,9,9 is below it, so the second call runs and gives 9.
  EXPECT_EQ(Hook(installer, "%EXTRACT_DIR%/hook.sh 9", "2,0,0,0", "ver.tag"), 0);
  EXPECT_EQ(installer.GetRunResult(), 0);  // skipped: newer installed
  q9test::WriteFile(object + "/ver.tag", "1,9,9,9\n");
  EXPECT_EQ(Hook(installer, "%EXTRACT_DIR%/hook.sh 9", "2,0,0,0", "ver.tag"), 0);
  EXPECT_EQ(installer.GetRunResult(), 9);

  InfPairList outside = {{"File-win32-x86", "http://elsewhere/x.exe"}, {"run", "x.exe"}};
  EXPECT_EQ(installer.ProcessHook(&outside, extract.c_str(), object.c_str(), inf.c_str(), nullptr), -1);
  InfPairList ignored = {{"File-win32-x86", "ignore"}, {"run", "x.exe"}};
  EXPECT_EQ(installer.ProcessHook(&ignored, extract.c_str(), object.c_str(), inf.c_str(), nullptr), 0);
  InfPairList noAction = {{"File", "ThisCab"}};
  EXPECT_EQ(installer.ProcessHook(&noAction, extract.c_str(), object.c_str(), inf.c_str(), nullptr), 87);
  // With an InfFile and a run entry together, the .inf goes first: its name becomes pending and
  // the command is kept as Run=later.
  InfPairList infFirst = {{"InfFile", "other.inf"}, {"InfSection", "Uninstall"}, {"run", "later"}};
  installer.ProcessHook(&infFirst, extract.c_str(), object.c_str(), inf.c_str(), nullptr);
  EXPECT_EQ(installer.GetPendingInfFile(), "other.inf");
  EXPECT_EQ(installer.GetPendingAction(), "Run=later");
  EXPECT_EQ(installer.ProcessHook(nullptr, "", "", inf.c_str(), nullptr), 87);
  InfPairList none;
  EXPECT_EQ(installer.ProcessHook(&none, "", "", inf.c_str(), nullptr), 0);
  EXPECT_EQ(Hook(installer, "/nonexistent/program.exe"), 2);
}

TEST(HookHelpers, CommandLineVersionsAndQueueAnswers) {
  // Before a quote, each pair of backslashes gives one. Three and a quote give a backslash and a
  // literal quote; two and a quote give a backslash and open a quoted part, so c\\"d e" becomes
  // c\d e. Elsewhere backslashes stay as they are.
  EXPECT_EQ(SplitCommandLine("\"C:\\p q\\a.exe\" x \"y z\" a\\\\\\\"b c\\\\\"d e\""),
            (std::vector<std::string>{"C:\\p q\\a.exe", "x", "y z", "a\\\"b", "c\\d e"}));
  DWORD ms = 0, ls = 0;
  EXPECT_TRUE(ParseVersionString("2,0,0,1", ls, ms));
  // The four parts fill two 32-bit numbers: 2 and 0 give ms = 2 * 65536, and 0 and 1 give ls = 1.
  // The low half comes first in the argument list.
  EXPECT_EQ(ms, 0x20000u);
  EXPECT_EQ(ls, 1u);
  // Only commas separate the parts; a part above 65535 carries into the next half.
  EXPECT_FALSE(ParseVersionString("1.2.3.4", ls, ms));
  EXPECT_FALSE(ParseVersionString("1,2,3", ls, ms));
  EXPECT_TRUE(ParseVersionString("1,2,3,70000", ls, ms));
  // The parts are added, not masked: 196608 + 70000 is 266608, the same as 4,4464.
  EXPECT_EQ(ls, 3u * 65536u + 70000u);
  for (UINT n : {7u, 10u, 13u, 14u}) EXPECT_EQ(UCABInstaller::SilentQueueCallback(nullptr, n, 0, 0), 0u) << n;
  for (UINT n : {1u, 5u, 12u, 0x10000u, 0x40000u}) EXPECT_EQ(UCABInstaller::SilentQueueCallback(nullptr, n, 0, 0), 1u) << n;
  EXPECT_EQ(UCABInstaller::SilentQueueCallback(nullptr, 0x80000u, 0, 0), 0u);
}

}  // namespace
