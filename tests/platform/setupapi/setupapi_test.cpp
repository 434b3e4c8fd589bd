// The setup .inf engine: the file grammar, the directives it knows, the
// file-queue callback and the refusals.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "registry/registry.h"
#include "setupapi/setupapi.h"
#include "version/version.h"

namespace fs = std::filesystem;

namespace {

// Runs .inf texts through the setup engine inside a throwaway folder tree and checks what reaches
// disk, registry and callback. The fixture points the registry root and the folder ids at that
// tree, Install writes a text to the source folder and runs one section of it, and Callback
// records the engine's notices and returns the answers a test has set. Value and Read then turn
// results into strings to compare. State lasts for one test, so later Install calls in a test work
// on what earlier ones left behind.
constexpr const char* kControl = "{0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}";

// Creates missing parent folders and replaces an existing file. Binary mode keeps CRLF and NUL
// bytes as given, which the .ini and bad-data tests depend on. The temporary stream closes at the
// end of the statement, so the data is written out before the engine opens the file.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so a comparison with real text also
// proves that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One callback notice. The paths are copied into strings of their own, so a test can look at them
// after the engine's FILEPATHS_A is gone.
struct Notice {
  UINT what;
  std::string source, target;
  UINT error;
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/q9setup.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Must be set before a test touches the registry, since both the engine's writes and the
    // test's own registry calls are meant to land under this folder.
    setenv("Q9_REGISTRY_ROOT", (dir_ + "/registry").c_str(), 1);
    fs::create_directories(dir_ + "/registry");
    src_ = dir_ + "/src";
    fs::create_directories(src_);
    std::string windows = dir_ + "/windows";
    // Captures the path by value because the resolver is called long after SetUp has returned. Ids
    // 10, 11 and 12 give the windows, system and drivers folders; another id gives an empty
    // string, which the refusal test uses through id 16422. The windows folder itself is not
    // created here, so tests that place files there create it first.
    q9setup::SetFolderResolver([windows](long id) {
      return id == 10 ? windows : id == 11 ? windows + "/system" : id == 12 ? windows + "/system/drivers" : std::string();
    });
  }
  void TearDown() override {
    // The resolver and the environment variable belong to the whole process, so both are reset to
    // keep one test's folders from leaking into the next.
    q9setup::SetFolderResolver(nullptr);
    unsetenv("Q9_REGISTRY_ROOT");
    fs::remove_all(dir_);
  }
  // Installs a section of an .inf text; the error, 0 on success.
  DWORD Install(const std::string& inf, const char* section = "DefaultInstall",
                UINT flags = SPINST_REGISTRY | SPINST_INI2REG | SPINST_FILES | SPINST_UNREGSVR, UINT copyFlags = 0) {
    // The default flags leave out SPINST_REGSVR, SPINST_INIFILES and SPINST_BITREG, so a test of
    // RegisterDlls, UpdateInis or BitReg must pass its own. Each call overwrites the same pkg.inf.
    Write(src_ + "/pkg.inf", inf);
    HINF h = SetupOpenInfFileA((src_ + "/pkg.inf").c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (h == INVALID_HINF) return GetLastError();
    // The source folder is passed as the root for relative source names, and the fixture itself is
    // the callback context, which is how the static Callback reaches the notices and answers.
    BOOL ok = SetupInstallFromInfSectionA(nullptr, h, section, flags, nullptr, src_.c_str(), copyFlags, Callback, this,
                                          nullptr, nullptr);
    // The error is fetched before the handle is closed, because closing may change the thread's
    // last error.
    DWORD err = ok ? 0 : GetLastError();
    SetupCloseInfFile(h);
    return err;
  }
  // Records the notice first, so even a copy that is then skipped or aborted shows up. Only
  // STARTCOPY and COPYERROR have answers a test can set; the other notices, the delete and rename
  // ones among them, get FILEOP_DOIT. A null p1 is recorded as empty paths and error 0.
  static UINT Callback(void* context, UINT what, UINT_PTR p1, UINT_PTR) {
    auto* self = static_cast<SetupTest*>(context);
    const auto* paths = reinterpret_cast<const FILEPATHS_A*>(p1);
    self->notices_.push_back({what, paths ? paths->Source : "", paths ? paths->Target : "", paths ? paths->Win32Error : 0});
    if (what == SPFILENOTIFY_STARTCOPY) return self->startAnswer_;
    if (what == SPFILENOTIFY_COPYERROR) return self->errorAnswer_;
    return FILEOP_DOIT;
  }
  // Gives type and data as one string, so a single comparison checks both: a DWORD 42 is
  // "dword:42", the bytes 01 ff are "binary:1,255,". A failed read of whatever cause, a value over
  // 512 bytes included, is "(none)", so a missing key and a missing value look alike.
  std::string Value(HKEY root, const char* key, const char* name) {
    char buf[512] = {};
    DWORD size = sizeof buf, type = 0;
    if (RegGetValueA(root, key, name, RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS) return "(none)";
    if (type == REG_DWORD) return "dword:" + std::to_string(*reinterpret_cast<DWORD*>(buf));
    if (type == REG_MULTI_SZ) {
      std::string out;
      // Walks the NUL-terminated strings until an empty one ends the list, so one and two come out
      // as "one|two|".
      for (const char* p = buf; *p; p += std::strlen(p) + 1) out += std::string(p) + "|";
      return "multi:" + out;
    }
    if (type == REG_BINARY) {
      std::string out = "binary:";
      for (DWORD i = 0; i < size; ++i) out += std::to_string(static_cast<unsigned char>(buf[i])) + ",";
      return out;
    }
    return std::string(type == REG_EXPAND_SZ ? "expand:" : "sz:") + buf;
  }

  std::string dir_, src_;
  // Grows over all Install calls of a test; clear it before checking the count or positions of a
  // later run.
  std::vector<Notice> notices_;
  // Returned for SPFILENOTIFY_STARTCOPY, while errorAnswer_ is returned for
  // SPFILENOTIFY_COPYERROR. By default copies go ahead and the first copy error ends the run.
  UINT startAnswer_ = FILEOP_DOIT;
  UINT errorAnswer_ = FILEOP_ABORT;
};

const std::string kHead = "[Version]\nSignature=\"$CHICAGO$\"\n";

TEST_F(SetupTest, OpeningChecksTheFileAndItsStyle) {
  UINT line = 0;
  EXPECT_EQ(SetupOpenInfFileA((dir_ + "/none.inf").c_str(), nullptr, INF_STYLE_WIN4, &line), INVALID_HINF);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  struct Case {
    std::string text;
    DWORD error;
    UINT line;
  };
  const std::vector<Case> cases = {
      {"[Strings]\na=b\n", ERROR_WRONG_INF_STYLE, 0},
      {"[Version]\nSignature=\"$Unknown$\"\n", ERROR_WRONG_INF_STYLE, 0},
      {"; comment\nkey=value\n[Version]\n", ERROR_EXPECTED_SECTION_NAME, 2},
      {"[Version]\nSignature=$Chicago$\n[Broken\n", ERROR_BAD_SECTION_NAME_LINE, 3},
      {std::string("[Version]\nSignature=$Chicago$\n\0x=y\n", 35), ERROR_INVALID_DATA, 0},
  };
  for (const auto& c : cases) {
    Write(src_ + "/t.inf", c.text);
    // Reset for each case, so a line number left by the previous one cannot pass for this one's.
    line = 0;
    EXPECT_EQ(SetupOpenInfFileA((src_ + "/t.inf").c_str(), nullptr, INF_STYLE_WIN4, &line), INVALID_HINF) << c.text;
    EXPECT_EQ(GetLastError(), c.error) << c.text;
    EXPECT_EQ(line, c.line) << c.text;
  }
  // Lower-case section and key names and the other accepted signature must open too. The handle
  // then shows that a missing section is an error of the install call, not of opening.
  Write(src_ + "/t.inf", "[version]\nsignature=\"$Windows NT$\"\n");
  HINF h = SetupOpenInfFileA((src_ + "/t.inf").c_str(), nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_NE(h, INVALID_HINF);
  EXPECT_FALSE(SetupInstallFromInfSectionA(nullptr, h, "Missing", SPINST_ALL, nullptr, src_.c_str(), 0, nullptr,
                                           nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
  SetupCloseInfFile(h);
}

TEST_F(SetupTest, RegistryValuesOfEveryKind) {
  // Each line isolates one rule. Doubled quotes inside a quoted field give one quote, and a
  // semicolon or comma there is plain text. A trailing backslash joins lines, %Name% comes from
  // [Strings] whatever its case, %11% is a folder id and %% is a percent sign. Flag 0x10001 reads
  // 0x2A as DWORD 42, flag 1 reads hex bytes, flag 2 keeps an existing value and 0x10 creates only
  // the key.
  std::string inf = kHead +
                    "[defaultinstall]\nAddReg = Values ; the values\n"
                    "[Values]\n"
                    "HKLM,Software\\Q9,Text,0,\"a; b, \"\"c\"\"\"\n"
                    "HKLM,Software\\Q9,Joined,,\"first \\\n"
                    "second\"\n"
                    "HKLM,Software\\Q9,Str,0,%Name% 100%%\n"
                    "HKLM,Software\\Q9,Folder,0,%11%\n"
                    "HKLM,Software\\Q9,Num,0x10001,0x2A\n"
                    "HKLM,Software\\Q9,Multi,0x10000,one,two\n"
                    "HKLM,Software\\Q9,Path,0x20000,%%SystemRoot%%\\x\n"
                    "HKLM,Software\\Q9,Bytes,1,01,ff,10\n"
                    "HKLM,Software\\Q9,Kept,2,new\n"
                    "HKLM,Software\\Q9\\Empty,,0x10\n"
                    "HKCU,Software\\Q9,,0,default\n"
                    "[Strings]\nname=\"named\"\n";
  // Gives flag 2 something to keep; without it the line for Kept would simply write "new".
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "Software\\Q9", "Kept", REG_SZ, "old", 4);
  ASSERT_EQ(Install(inf), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Text"), "sz:a; b, \"c\"");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Joined"), "sz:first second");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Str"), "sz:named 100%");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Folder"), "sz:" + dir_ + "/windows/system");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Num"), "dword:42");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Multi"), "multi:one|two|");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Path"), "expand:%SystemRoot%\\x");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Bytes"), "binary:1,255,16,");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Kept"), "sz:old");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Q9\\Empty", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Q9", nullptr), "sz:default");

  // DelReg: a value, then a key with everything below it.
  ASSERT_EQ(Install(kHead + "[DefaultInstall]\nDelReg=Gone\n[Gone]\nHKLM,Software\\Q9,Num\nHKCU,Software\\Q9\n"), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Num"), "(none)");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Text"), "sz:a; b, \"c\"");
  EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Q9", 0, KEY_READ, &key), ERROR_SUCCESS);
  // Only with the registry operation asked for.
  ASSERT_EQ(Install(kHead + "[DefaultInstall]\nDelReg=Gone\n[Gone]\nHKLM,Software\\Q9,Text\n", "DefaultInstall",
                    SPINST_FILES),
            0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Text"), "sz:a; b, \"c\"");
}

TEST_F(SetupTest, CopiesThroughTheQueueCallback) {
  Write(src_ + "/a.txt", "A");
  Write(src_ + "/sub/b.txt", "B");
  // Lines in a copy section name the target first and the source second, so a.txt also arrives as
  // renamed.txt. The folder comes from [DestinationDirs]: 10 with a subfolder, -1 with an absolute
  // path, and DefaultDestDir for the @a.txt form, which has no section of its own. Both CopyFiles
  // lines count.
  std::string inf = kHead +
                    "[DefaultInstall]\nCopyFiles=Copy.A, Copy.B\nCopyFiles=@a.txt\n"
                    "[DestinationDirs]\nCopy.A=10,Q9\\one\nCopy.B=-1," + dir_ + "/absolute\nDefaultDestDir=11\n"
                    "[Copy.A]\na.txt\nrenamed.txt,a.txt\n[Copy.B]\nb.txt,sub\\b.txt\n";
  ASSERT_EQ(Install(inf), 0u);
  EXPECT_EQ(Read(dir_ + "/windows/Q9/one/a.txt"), "A");
  EXPECT_EQ(Read(dir_ + "/windows/Q9/one/renamed.txt"), "A");
  EXPECT_EQ(Read(dir_ + "/absolute/b.txt"), "B");
  EXPECT_EQ(Read(dir_ + "/windows/system/a.txt"), "A");
  // Four copies, each with a start and an end notice: two from Copy.A, one from Copy.B and one for
  // @a.txt.
  ASSERT_EQ(notices_.size(), 8u);
  EXPECT_EQ(notices_[0].what, SPFILENOTIFY_STARTCOPY);
  EXPECT_EQ(notices_[0].source, src_ + "/a.txt");
  EXPECT_EQ(notices_[0].target, dir_ + "/windows/Q9/one/a.txt");
  EXPECT_EQ(notices_[1].what, SPFILENOTIFY_ENDCOPY);

  // A skipped copy is left alone; an aborted one fails the section.
  fs::remove_all(dir_ + "/windows");
  notices_.clear();
  startAnswer_ = FILEOP_SKIP;
  ASSERT_EQ(Install(inf), 0u);
  EXPECT_FALSE(fs::exists(dir_ + "/windows/Q9/one/a.txt"));
  startAnswer_ = FILEOP_ABORT;
  EXPECT_EQ(Install(inf), ERROR_CANCELLED);
}

TEST_F(SetupTest, CopyErrorsAbortOrAreSkippedAsTheCallbackSays) {
  std::string inf = kHead + "[DefaultInstall]\nCopyFiles=Copy\n[DestinationDirs]\nCopy=10\n[Copy]\nmissing.txt\n";
  DWORD err = Install(inf);
  // An abort at a copy error returns the error of the copy itself, unlike an abort at STARTCOPY,
  // which gives ERROR_CANCELLED.
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back().what, SPFILENOTIFY_COPYERROR);
  EXPECT_EQ(notices_.back().error, ERROR_FILE_NOT_FOUND);
  errorAnswer_ = FILEOP_SKIP;
  EXPECT_EQ(Install(inf), 0u);
  // Retried as long as asked, then given up.
  errorAnswer_ = FILEOP_RETRY;
  notices_.clear();
  EXPECT_EQ(Install(inf), ERROR_FILE_NOT_FOUND);
  // Pins the retry limit for the single failing line: changing the number of tries, or the notices
  // sent per try, changes this count.
  EXPECT_EQ(notices_.size(), 52u);
}

TEST_F(SetupTest, ForceNewerKeepsANewerInstalledModule) {
  fs::copy_file(Q9_TEST_CONTROL_V1, src_ + "/ctl.so");
  fs::create_directories(dir_ + "/windows");
  fs::copy_file(Q9_TEST_CONTROL_V2, dir_ + "/windows/ctl.so");
  std::string inf = kHead + "[DefaultInstall]\nCopyFiles=Copy\n[DestinationDirs]\nCopy=10\n[Copy]\nctl.so\n";
  // The source holds version 1 and the target version 2. With the flag the older file is passed
  // over and the section still succeeds, so the last version part stays 2; the same install
  // without the flag puts version 1 in place.
  ASSERT_EQ(Install(inf, "DefaultInstall", SPINST_FILES, SP_COPY_FORCE_NEWER), 0u);
  q9ver::VersionNote note;
  ASSERT_EQ(q9ver::ReadVersionNote((dir_ + "/windows/ctl.so").c_str(), note), 0u);
  EXPECT_EQ(note.fileLS, 2u);
  ASSERT_EQ(Install(inf, "DefaultInstall", SPINST_FILES, 0), 0u);
  ASSERT_EQ(q9ver::ReadVersionNote((dir_ + "/windows/ctl.so").c_str(), note), 0u);
  EXPECT_EQ(note.fileLS, 1u);
}

TEST_F(SetupTest, ModulesRegisteredOnlyWhenAsked) {
  fs::create_directories(dir_ + "/windows");
  fs::copy_file(Q9_TEST_CONTROL_V1, dir_ + "/windows/ctl.so");
  // kControl has to be the class id the test module registers. The "(none)" checks would pass with
  // a wrong id; only the check after SPINST_REGSVR would notice.
  std::string cls = std::string("Software\\Classes\\CLSID\\") + kControl + "\\InprocServer32";
  std::string inf = kHead + "[DefaultInstall]\nRegisterDlls=Reg\n[Uninstall]\nUnRegisterDlls=Reg\n[Reg]\n10,,ctl.so,1\n";
  ASSERT_EQ(Install(inf, "DefaultInstall"), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, cls.c_str(), nullptr), "(none)");  // not among the operations asked
  ASSERT_EQ(Install(inf, "DefaultInstall", SPINST_REGSVR), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, cls.c_str(), nullptr), "sz:" + dir_ + "/windows/ctl.so");
  // Works with Install's default flags, which include SPINST_UNREGSVR but not SPINST_REGSVR. Both
  // directives share the one [Reg] section.
  ASSERT_EQ(Install(inf, "Uninstall"), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, cls.c_str(), nullptr), "(none)");
  EXPECT_EQ(Install(kHead + "[DefaultInstall]\nRegisterDlls=Reg\n[Reg]\n10,,none.so,1\n", "DefaultInstall", SPINST_REGSVR),
            126u);
}

TEST_F(SetupTest, RefusesUnknownDirectivesAndEscapingNames) {
  struct Case {
    std::string section;
    DWORD error;
    const char* refusal;
  };
  Write(src_ + "/a.txt", "A");
  const std::vector<Case> cases = {
      {"AddReg=R\nAddService=C\n", ERROR_NOT_SUPPORTED, "unsupported directive \"AddService\" (line 5)"},
      {"AddReg=R\nProfileItems=C\n", ERROR_NOT_SUPPORTED, "unsupported directive \"ProfileItems\""},
      {"DelFiles=Bad\n", ERROR_BAD_PATHNAME, ""},
      {"RenFiles=Bad\n", ERROR_BAD_PATHNAME, ""},
      {"Ini2Reg=IniOut\n", ERROR_BAD_PATHNAME, ""},
      {"AddReg=R\njust a line\n", ERROR_NOT_SUPPORTED, "unsupported directive \"just a line\""},
      {"CopyFiles=Bad\n", ERROR_BAD_PATHNAME, ""},
      {"CopyFiles=Up\n", ERROR_BAD_PATHNAME, ""},
      {"CopyFiles=@../a.txt\n", ERROR_BAD_PATHNAME, ""},
      {"CopyFiles=Far\n", ERROR_PATH_NOT_FOUND, ""},
      {"AddReg=Other\n", ERROR_INVALID_DATA, ""},
  };
  for (const auto& c : cases) {
    // Bad climbs out of the folder with its target name and Up with its source name. Far uses a
    // folder id the resolver does not know, and Other a registry root that is refused.
    std::string inf = kHead + "[DefaultInstall]\n" + c.section +
                      "[R]\nHKLM,Software\\Q9,Done,0,yes\n[C]\na.txt\n[Bad]\n..\\evil.txt,a.txt\n[Up]\nx.txt,../a.txt\n"
                      "[Far]\na.txt\n[Other]\nHKU,Software\\Q9,X,0,y\n"
                      "[IniOut]\n..\\evil.ini,S,,k=v,0,HKLM,Software\\Q9\n"
                      "[DestinationDirs]\nBad=10\nUp=10\nFar=16422\n";
    EXPECT_EQ(Install(inf), c.error) << c.section;
    // A find result of 0 means the refusal starts with the expected text, so a case may leave off
    // the line number that follows.
    EXPECT_EQ(q9setup::LastRefusal().find(c.refusal), 0u) << q9setup::LastRefusal();
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Done"), "(none)") << c.section;
  }
  // Folder 10 is the windows folder, so a "..\" name followed from there would land directly in
  // dir_.
  EXPECT_FALSE(fs::exists(dir_ + "/evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/windows/evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/evil.ini"));
}

// Deletes and renames in the destination folder, each reported to the callback.
TEST_F(SetupTest, DeletesAndRenamesThroughTheQueueCallback) {
  Write(dir_ + "/windows/Q9/old.txt", "old");
  Write(dir_ + "/windows/Q9/gone.txt", "gone");
  // Rename lines, like copy lines, give the new name first. never-there.txt is listed to show that
  // deleting a missing file is no error.
  std::string inf = kHead +
                    "[DefaultInstall]\nDelFiles=D\nRenFiles=R\n[DestinationDirs]\nD=10,Q9\nR=10,Q9\n"
                    "[D]\ngone.txt\nnever-there.txt\n[R]\nnew.txt,old.txt\n";
  ASSERT_EQ(Install(inf), 0u);
  EXPECT_FALSE(fs::exists(dir_ + "/windows/Q9/gone.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/windows/Q9/old.txt"));
  EXPECT_EQ(Read(dir_ + "/windows/Q9/new.txt"), "old");
  std::vector<UINT> seen;
  for (const auto& n : notices_) seen.push_back(n.what);
  // The missing file gets its start and end notices as well, so the two deletes fill positions 0
  // to 3 and the rename starts at 4.
  EXPECT_EQ(seen, (std::vector<UINT>{SPFILENOTIFY_STARTDELETE, SPFILENOTIFY_ENDDELETE, SPFILENOTIFY_STARTDELETE,
                                     SPFILENOTIFY_ENDDELETE, SPFILENOTIFY_STARTRENAME, SPFILENOTIFY_ENDRENAME}));
  EXPECT_EQ(notices_[4].source, dir_ + "/windows/Q9/old.txt");
  EXPECT_EQ(notices_[4].target, dir_ + "/windows/Q9/new.txt");
  // A rename whose file is not there is an error the callback aborts.
  notices_.clear();
  // The first run renamed old.txt away, so its source is missing now. gone.txt is missing too, but
  // the deletes still pass and the last notice is the rename's.
  EXPECT_EQ(Install(inf), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back().what, SPFILENOTIFY_RENAMEERROR);
  // Without the files operation nothing happens.
  Write(dir_ + "/windows/Q9/gone.txt", "gone");
  EXPECT_EQ(Install(inf, "DefaultInstall", SPINST_REGISTRY), 0u);
  EXPECT_TRUE(fs::exists(dir_ + "/windows/Q9/gone.txt"));
}

TEST_F(SetupTest, IniEntriesAndTheirMoveIntoTheRegistry) {
  fs::create_directories(dir_ + "/windows/system");
  Write(dir_ + "/windows/q9.ini", "; kept\r\n[Main]\r\nMode=old\r\nLevel=3\r\n\r\n[Other]\r\nx=1\r\n");
  const std::string inf =
      kHead +
      "[DefaultInstall]\nUpdateInis=U\nIni2Reg=I\n"
      "[U]\nq9.ini,Main,\"Mode=*\",\"Mode=new\"\n"
      "q9.ini,Main,\"Level=4\",\"Level=5\",1\n"          // key and value must both match: not replaced
      "q9.ini,Main,,\"Added=yes\"\n"
      "%11%\\sub.ini,Fresh,,\"k=v\"\n"                       // a file of its own in another folder
      "[I]\nq9.ini,Other,,HKLM,Software\\Q9\\Ini,1\n"     // moved: gone from the file
      "q9.ini,Main,Mode,HKLM,Software\\Q9\\Ini\n";         // copied
  ASSERT_EQ(Install(inf, "DefaultInstall", SPINST_INIFILES | SPINST_INI2REG), 0u);
  // Mode=* removed Mode=old whatever its value, and the new entry went to the end of [Main],
  // before the blank line. Level=4 does not match Level=3, so that line changes nothing. The
  // [Other] header stays after its only key has moved out, and comment and CRLF endings are kept.
  EXPECT_EQ(Read(dir_ + "/windows/q9.ini"),
            "; kept\r\n[Main]\r\nLevel=3\r\nMode=new\r\nAdded=yes\r\n\r\n[Other]\r\n");
  EXPECT_EQ(Read(dir_ + "/windows/system/sub.ini"), "[Fresh]\r\nk=v\r\n");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9\\Ini", "x"), "sz:1");
  // The registry gets "new" and not "old", so the .ini edits are made before the entries are
  // carried over.
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9\\Ini", "Mode"), "sz:new");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9\\Ini", "Level"), "(none)");
  // An existing value stays unless the line's flags let it be replaced.
  Write(dir_ + "/windows/q9.ini", "[Main]\r\nMode=third\r\n");
  ASSERT_EQ(Install(kHead + "[DefaultInstall]\nIni2Reg=I\n[I]\nq9.ini,Main,,HKLM,Software\\Q9\\Ini\n"), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9\\Ini", "Mode"), "sz:new");
  // Flag 2 allows the registry value to be replaced but does not move the entry, so Mode=third is
  // still in the file for the deletion below.
  ASSERT_EQ(Install(kHead + "[DefaultInstall]\nIni2Reg=I\n[I]\nq9.ini,Main,,HKLM,Software\\Q9\\Ini,2\n"), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9\\Ini", "Mode"), "sz:third");
  // An empty new entry deletes the old one; flags beyond 1 are not known here.
  ASSERT_EQ(Install(kHead + "[DefaultInstall]\nUpdateInis=U\n[U]\nq9.ini,Main,Mode,\n", "DefaultInstall",
                    SPINST_INIFILES),
            0u);
  EXPECT_EQ(Read(dir_ + "/windows/q9.ini"), "[Main]\r\n");
  EXPECT_EQ(Install(kHead + "[DefaultInstall]\nUpdateInis=U\n[U]\nq9.ini,Main,a=1,a=2,2\n", "DefaultInstall",
                    SPINST_INIFILES),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(SetupTest, BitsOfABinaryValue) {
  // A BitReg line gives the flag, a hex mask and a byte index. Flag 1 sets bits: 00 with mask 81
  // at byte 0 becomes 81, or 129. Flag 0 clears them: f0 without 30 at byte 1 is c0, or 192. Byte
  // 2 stays 15. The value must exist first, so AddReg has to run before BitReg.
  const std::string inf = kHead +
                          "[DefaultInstall]\nAddReg=A\nBitReg=B\n"
                          "[A]\nHKLM,Software\\Q9,Flags,1,00,f0,0f\n"
                          "[B]\nHKLM,Software\\Q9,Flags,1,81,0\nHKLM,Software\\Q9,Flags,0,30,1\n";
  ASSERT_EQ(Install(inf, "DefaultInstall", SPINST_REGISTRY | SPINST_BITREG), 0u);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Flags"), "binary:129,192,15,");
  // The value has three bytes, so index 3 is one too far. The mask 181 would fit a byte if read as
  // decimal, but as hex it is 385. A missing value or key is an error, not created.
  const struct {
    const char* line;
    DWORD error;
  } bad[] = {{"HKLM,Software\\Q9,Flags,1,81,3", ERROR_INVALID_DATA},   // past the value's end
             {"HKLM,Software\\Q9,Flags,1,181,0", ERROR_INVALID_DATA},  // not a byte
             {"HKLM,Software\\Q9,Missing,1,1,0", ERROR_FILE_NOT_FOUND},
             {"HKLM,Software\\None,Flags,1,1,0", ERROR_FILE_NOT_FOUND}};
  for (const auto& b : bad)
    EXPECT_EQ(Install(kHead + "[DefaultInstall]\nBitReg=B\n[B]\n" + b.line + "\n", "DefaultInstall", SPINST_BITREG),
              b.error)
        << b.line;
  // None of the refused lines may have changed the value.
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Q9", "Flags"), "binary:129,192,15,");
}

}  // namespace
