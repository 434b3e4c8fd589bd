// The q9-vpn scheme's registration: the desktop entry (checked by
// desktop-file-validate), the mimeapps.list edit, and the program's four
// switches against private XDG folders and settings (xdg-mime answers which
// handler is the default).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CustomProtocol.h"
#include "m_registry.h"
#include "process/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace cp = q9::CustomProtocol;
namespace fs = std::filesystem;

// Checks the scheme's registration at two levels. The SchemeEntry tests call the functions that
// build the desktop entry and edit the list text; the SchemeSwitches tests start the real program
// with one switch in a private environment, then compare its exit code, the files it left and the
// handler xdg-mime reports. ReadAll serves the second group and returns an empty string for a file
// that does not exist, so a check that some text is absent also holds when the file is gone.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An Exec value is unescaped twice, first as a desktop entry string and then as a quoted argument.
// In the third path the quote, the dollar and the backtick therefore each get two backslashes, the
// single backslash becomes four, and the percent sign is doubled so that it is not read as a field
// code.
TEST(SchemeEntry, DesktopEntryIsValidAndQuotesThePath) {
  q9test::TempDir dir;
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/opt/q9/q9vpn", "Exec=\"/opt/q9/q9vpn\" %u"},
      {"/opt/Q9 VPN/q9vpn", "Exec=\"/opt/Q9 VPN/q9vpn\" %u"},
      {"/opt/a\"b$c`d\\e%f/q9vpn", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/q9vpn\" %u"},
  };
  for (const Case& c : cases) {
    std::string text = cp::DesktopEntry("q9-vpn", "Q9 VRQ Network Access protocol", c.path);
    // The line breaks on both sides make this match a whole line, not a part of one.
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/q9-vpn;\n"), std::string::npos);
    EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos);
    std::string file = dir.path() + "/" + cp::DesktopFileName("q9-vpn");
    // The temporary stream closes at the end of the statement, so the validator reads a complete
    // file.
    std::ofstream(file, std::ios::binary) << text;
    q9proc::StartOptions o;
    o.searchPath = true;
    o.captureOutput = true;
    auto r = q9proc::Run({"desktop-file-validate", file}, 30s, o);
    // A validator that did not run to its end has no exit code worth comparing, so the test stops
    // here.
    ASSERT_EQ(r.result, q9proc::WaitResult::Exited);
    EXPECT_EQ(r.exitCode, 0) << c.path << ": " << r.output;
    // Warnings can come with exit code 0; requiring empty output catches them too.
    EXPECT_EQ(r.output, "") << c.path;
  }
  EXPECT_EQ(cp::DesktopFileName("q9-vpn"), "q9vpn-handler.desktop");
}

// The edit touches one key in the Default Applications section. An old line is dropped and the new
// one goes after the section's last entry, a missing section is added at the end, and an empty
// entry name removes the line. The same key under Added Associations stays, and so does q9-vpnx,
// which merely begins with the same name.
TEST(SchemeEntry, MimeAppsListKeepsOtherEntries) {
  const std::string mime = "x-scheme-handler/q9-vpn";
  struct Case {
    std::string before, entry, after;
  } cases[] = {
      {"", "h.desktop", "[Default Applications]\nx-scheme-handler/q9-vpn=h.desktop\n"},
      {"[Added Associations]\ntext/plain=a.desktop\n", "h.desktop",
       "[Added Associations]\ntext/plain=a.desktop\n\n[Default Applications]\nx-scheme-handler/q9-vpn=h.desktop\n"},
      {"[Default Applications]\ntext/plain=a.desktop\nx-scheme-handler/q9-vpn=old.desktop\nimage/png=b.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/q9-vpn=x.desktop\n",
       "h.desktop",
       "[Default Applications]\ntext/plain=a.desktop\nimage/png=b.desktop\nx-scheme-handler/q9-vpn=h.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/q9-vpn=x.desktop\n"},
      {"[Default Applications]\ntext/plain=a.desktop\nx-scheme-handler/q9-vpn=h.desktop\n", "",
       "[Default Applications]\ntext/plain=a.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/q9-vpnx=y.desktop\n", "", "[Default Applications]\nx-scheme-handler/q9-vpnx=y.desktop\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp::SetDefaultIn(c.before, mime, c.entry), c.after) << c.before;
    // Setting the same default again changes nothing.
    if (!c.entry.empty()) {
      EXPECT_EQ(cp::SetDefaultIn(c.after, mime, c.entry), c.after);
    }
  }
}

// Gives each test its own home, data and settings folders below one temporary folder. The registry
// root is set both for this process and in Env, so what SetMachineSetting writes here is what the
// started program reads.
class SchemeSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    // Only the home folder is made; the data and settings folders are left to the tests, because
    // their presence is part of what is compared.
    fs::create_directories(home_);
  }
  // The machine's folders of desktop entries and lists stay out of xdg-mime's
  // search: a suite installed on the machine would answer from them.
  std::vector<std::string> Env() const {
    // This is the start of an env command line: variables to unset, then assignments. The caller
    // appends the program and its arguments. The desktop variables are unset because xdg-mime
    // picks its way of working by the desktop it detects.
    return {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XDG_CURRENT_DESKTOP", "-u",
            "KDE_SESSION_VERSION", "XDG_DATA_DIRS=" + dir_.path() + "/share", "XDG_CONFIG_DIRS=" + dir_.path() + "/xdg",
            "TMPDIR=" + dir_.path(), "Q9_REGISTRY_ROOT=" + dir_.path(), "HOME=" + home_, "XDG_DATA_HOME=" + data_,
            "XDG_CONFIG_HOME=" + config_};
  }
  // The whole argument is passed as one element, so a text with a space in it reaches the program
  // unsplit.
  int Run(const std::string& argument) {
    auto args = Env();
    args.push_back(Q9VPN_PATH);
    args.push_back(argument);
    q9proc::StartOptions o;
    o.discardOutput = true;
    o.discardErrors = true;
    auto r = q9proc::Run(args, 60s, o);
    // An ASSERT would return without a value, which a function returning int does not allow.
    EXPECT_EQ(r.result, q9proc::WaitResult::Exited);
    return r.exitCode;
  }
  // The handler xdg-mime reports for the scheme, as the browser would find it.
  std::string QueryDefault() {
    auto args = Env();
    args.insert(args.end(), {"xdg-mime", "query", "default", "x-scheme-handler/q9-vpn"});
    q9proc::StartOptions o;
    o.captureOutput = true;
    o.discardErrors = true;
    auto r = q9proc::Run(args, 60s, o);
    // The answer keeps its line break, and is empty when no handler is set.
    return r.output;
  }
  void SetMachineSetting(const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, cp::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The length of a REG_SZ value counts the terminating null, hence the added one.
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Members are initialised in the order they are declared: the folder must come before the paths
  // built from it, and data_ and config_ before entry_ and list_.
  q9test::TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string data_ = dir_.path() + "/data";
  std::string config_ = dir_.path() + "/config";
  std::string entry_ = data_ + "/applications/q9vpn-handler.desktop";
  std::string list_ = config_ + "/mimeapps.list";
};

// Every file and folder below a folder, with its kind.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> names;
  // With an error code a missing folder yields an empty list instead of an exception.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().string() + (it->is_directory() ? "/" : ""));
  // Directory iteration has no fixed order, so the names are sorted to make two listings
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SchemeSwitches, PerUserRegistersTwiceIdenticallyAndUnregisters) {
  auto userFolders = [&] {
    std::vector<std::string> all;
    for (const std::string& f : {home_, data_, config_}) {
      // The folder itself is listed too, so one that appears or vanishes shows even when it is
      // empty.
      all.push_back(f + (fs::exists(f) ? "/" : " (none)"));
      for (std::string& n : Tree(f)) all.push_back(std::move(n));
    }
    return all;
  };
  // A user's data and settings folders exist; the applications folder and the list do not yet.
  fs::create_directories(data_);
  fs::create_directories(config_);
  const std::vector<std::string> before = userFolders();
  ASSERT_EQ(Run("/RegServerPerUser"), 0);
  // Kept to compare byte for byte after the second registration.
  std::string entry = ReadAll(entry_), list = ReadAll(list_);
  EXPECT_NE(entry.find("\nExec=\"" + std::string(Q9VPN_PATH) + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(list.find("x-scheme-handler/q9-vpn=q9vpn-handler.desktop\n"), std::string::npos) << list;
  EXPECT_EQ(QueryDefault(), "q9vpn-handler.desktop\n");

  ASSERT_EQ(Run("/RegServerPerUser"), 0);
  EXPECT_EQ(ReadAll(entry_), entry);
  EXPECT_EQ(ReadAll(list_), list);

  // Lower case is the same switch.
  ASSERT_EQ(Run("/unregserverperuser"), 0);
  EXPECT_FALSE(fs::exists(entry_));
  // This holds for a removed list as well as for one without the line; the folder comparison at
  // the end requires the removal.
  EXPECT_EQ(ReadAll(list_).find("q9-vpn"), std::string::npos) << ReadAll(list_);
  EXPECT_EQ(QueryDefault(), "");
  EXPECT_NE(ReadAll(dir_.path() + "/q9NAHost.txt").find("Unregistering custom protocol handler per user"), std::string::npos);
  // The user's folders as they were: no list with an empty section, no cache of no entries.
  EXPECT_EQ(userFolders(), before);
}

// The switch must be the entire argument. With anything after it the program takes the launch
// road, so it exits with 0 but registers nothing.
TEST_F(SchemeSwitches, SwitchWithMoreIsALaunchText) {
  ASSERT_EQ(Run("/RegServerPerUser extra"), 0);
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_NE(ReadAll(dir_.path() + "/q9NAHost.txt").find("Start child process"), std::string::npos);
}

TEST_F(SchemeSwitches, MachineScopeKeepsOtherEntriesAndLeavesTheUserAlone) {
  std::string apps = dir_.path() + "/machine/applications", list = dir_.path() + "/machine/mimeapps.list";
  SetMachineSetting("ApplicationsFolder", apps);
  SetMachineSetting("MimeAppsList", list);
  fs::create_directories(apps);
  std::ofstream(list) << "[Default Applications]\ntext/html=browser.desktop\n";
  // The user's registration comes first: its entry is the reference for the machine's, and it must
  // outlive the machine's removal.
  ASSERT_EQ(Run("/RegServerPerUser"), 0);
  std::string user = ReadAll(entry_);

  ASSERT_EQ(Run("/RegServer"), 0);
  std::string machineEntry = ReadAll(apps + "/q9vpn-handler.desktop");
  EXPECT_EQ(machineEntry, user);
  EXPECT_EQ(ReadAll(list), "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/q9-vpn=q9vpn-handler.desktop\n");
  ASSERT_EQ(Run("/RegServer"), 0);
  // A second registration adds no second line.
  EXPECT_EQ(ReadAll(list), "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/q9-vpn=q9vpn-handler.desktop\n");

  ASSERT_EQ(Run("/UnRegServer"), 0);
  EXPECT_FALSE(fs::exists(apps + "/q9vpn-handler.desktop"));
  // Only the scheme's own line goes; the section stays because it still holds another entry.
  EXPECT_EQ(ReadAll(list), "[Default Applications]\ntext/html=browser.desktop\n");
  EXPECT_EQ(ReadAll(entry_), user);
  EXPECT_EQ(QueryDefault(), "q9vpn-handler.desktop\n");
}

// The exit code is the errno value of the failed step. A folder cannot be made below a regular
// file, which gives ENOTDIR.
TEST_F(SchemeSwitches, UnwritableMachineFolderExitsWithItsError) {
  std::string blocker = dir_.path() + "/blocker";
  std::ofstream(blocker) << "a file, not a folder";
  SetMachineSetting("ApplicationsFolder", blocker + "/applications");
  SetMachineSetting("MimeAppsList", dir_.path() + "/mimeapps.list");
  EXPECT_EQ(Run("/RegServer"), ENOTDIR);
  // When the entry cannot be written, no list naming it is left behind.
  EXPECT_FALSE(fs::exists(dir_.path() + "/mimeapps.list"));
  // Root passes over permission bits, so the EACCES case can only be seen by an ordinary user.
  if (::geteuid() != 0) {
    std::string locked = dir_.path() + "/locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    SetMachineSetting("ApplicationsFolder", locked);
    EXPECT_EQ(Run("/RegServer"), EACCES);
  }
}

}  // namespace
