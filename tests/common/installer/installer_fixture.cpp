/*
 * Implements the registry and file helpers and the per-test set-up of the installer fixtures. Each
 * SetUp makes a fresh folder, points environment variables into it, and leaves TearDown to put
 * variables back and delete the folder. The registry helpers act on whichever store those
 * variables select, so they belong after the redirection. RecordUnit builds an installed unit from
 * the small writers, and the readers let a test compare the state before and after.
 */
#include "installer_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>


namespace fs = std::filesystem;

// ---- InstallerTest ----

void InstallerTest::MakeKey(HKEY root, const std::string& key) {
  HKEY k;
  // RegCreateKeyExA also opens a key that already exists, so repeated calls are fine. A failed
  // ASSERT leaves only this helper; the calling test runs on.
  ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
}

void InstallerTest::SetString(HKEY root, const std::string& key, const char* name, const std::string& text) {
  // REG_SZ data includes its terminating null, hence the extra byte: "MSICD" is stored as 6 bytes.
  // A null name writes the key's default value.
  ASSERT_EQ(RegSetKeyValueA(root, key.c_str(), name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
}

void InstallerTest::SetDword(HKEY root, const std::string& key, const char* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueA(root, key.c_str(), name, REG_DWORD, &value, 4), ERROR_SUCCESS);
}

void InstallerTest::Touch(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// ---- RemoveTest ----

void RemoveTest::SetUp() {
  for (const char* name :
       {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "Q9_REMOVE_MODULE_LOG", "Q9_REMOVE_MODULE_RESULT"}) {
    const char* v = std::getenv(name);
    // The leading '=' tells a variable that was set but empty (saved as "=") from one that was
    // unset (saved as ""). TearDown skips that character when it restores.
    savedEnv_.emplace_back(name, v ? std::string(1, '=') + v : std::string());
  }
  // TMPDIR has to be read before it is redirected below.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/q9remove.XXXXXX";
  // mkdtemp replaces the X characters in place, so dir_ can be taken from tmpl only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  fs::create_directories(dir_ + "/reg");
  fs::create_directories(dir_ + "/tmp");
  fs::create_directories(dir_ + "/data");
  ::setenv("Q9_REGISTRY_ROOT", (dir_ + "/reg").c_str(), 1);
  ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  userDpf_ = dir_ + "/data/Microsoft/Internet Explorer/Downloaded Program Files";
  machineDpf_ = dir_ + "/machine/Downloaded Program Files";
  fs::create_directories(userDpf_);
  fs::create_directories(machineDpf_);
  const char* settings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Written after Q9_REGISTRY_ROOT is set, so that the values go to the test's own store.
  SetString(HKEY_LOCAL_MACHINE, settings, "ActiveXCache", machineDpf_);
  SetString(HKEY_LOCAL_MACHINE, std::string(settings) + "\\ActiveX Cache", "0", machineDpf_);
  // Only the path is set here; until something writes the log, ModuleCalls returns an empty list.
  moduleLog_ = dir_ + "/module.log";
  ::setenv("Q9_REMOVE_MODULE_LOG", moduleLog_.c_str(), 1);
  ::unsetenv("Q9_REMOVE_MODULE_RESULT");
}

void RemoveTest::TearDown() {
  for (const auto& [name, value] : savedEnv_) {
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str() + 1, 1);
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool RemoveTest::KeyExists(HKEY root, const std::string& key) {
  HKEY k;
  // Any failure to open counts as absent, not just a key that isn't there.
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

bool RemoveTest::ValueExists(HKEY root, const std::string& key, const char* name) {
  DWORD size = 0;
  // With no data buffer the call only looks the value up, so its length and type don't matter.
  return RegGetValueA(root, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

std::string RemoveTest::ReadString(HKEY root, const std::string& key, const char* name) {
  char buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueA(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return "<none>";
  return buf;
}

long long RemoveTest::ReadDword(HKEY root, const std::string& key, const char* name) {
  DWORD value = 0, size = 4;
  // The wider return type keeps -1 apart from every DWORD, including 4294967295.
  if (RegGetValueA(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) return -1;
  return value;
}

std::vector<std::string> RemoveTest::ValueNames(HKEY root, const std::string& key) {
  std::vector<std::string> names;
  HKEY k;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    // The call overwrites this with the name's length, so it must be reset to the buffer size each
    // round.
    DWORD chars = sizeof name;
    if (RegEnumValueA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  RegCloseKey(k);
  return names;
}

void RemoveTest::Copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

bool RemoveTest::Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link still counts as existing.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string RemoveTest::Hive(HKEY root) {
  std::ifstream in(q9registry::HivePath(root), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> RemoveTest::Listing(const std::string& folder) { return q9test::Listing(folder); }

void RemoveTest::RecordUnit(HKEY root, const std::string& clsid, const std::vector<std::string>& files,
                            const std::string& inf) {
  std::string unit = kUnits + clsid;
  SetString(root, unit, "INSTALLER", "MSICD");
  SetDword(root, unit, "SystemComponent", 0);
  // Creates the file list key even when files is empty.
  MakeKey(root, unit + "\\Contains\\Files");
  for (const std::string& file : files) {
    SetString(root, unit + "\\Contains\\Files", file.c_str(), "");
    std::string usage = kModuleUsage + file;  // native paths have no "\" to turn into "/"
    // The first unit to record a file becomes its .Owner; later units only add a value named after
    // their own clsid.
    if (!KeyExists(root, usage)) SetString(root, usage, ".Owner", clsid);
    SetString(root, usage, clsid.c_str(), "");
    // One value is .Owner, the rest are users: the first unit leaves two values and a count of 1,
    // a second unit three values and a count of 2. Recording the same unit again adds no value, so
    // the count stays.
    DWORD count = static_cast<DWORD>(ValueNames(root, usage).size() - 1);
    SetDword(root, kSharedDlls, file.c_str(), count < 1 ? 1 : count);
  }
  SetString(root, unit + "\\DownloadInformation", "CODEBASE", "https://gateway.test/ctl.cab");
  if (!inf.empty()) SetString(root, unit + "\\DownloadInformation", "INF", inf);
  SetString(root, unit + "\\InstalledVersion", nullptr, "1,0,0,1");
  SetString(root, unit + "\\InstalledVersion", "LastModified", "");
}

std::vector<std::string> RemoveTest::ModuleCalls() const {
  std::vector<std::string> lines;
  std::ifstream in(moduleLog_);
  // getline drops the line feed, and a last line without one is still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string RemoveTest::WriteInf(const std::string& folder, const std::string& name,
                                 const std::vector<std::string>& lines) {
  std::string path = folder + "/" + name;
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  Touch(path, text);
  return path;
}

// ---- UpdaterPartTest ----

void UpdaterPartTest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one, both for the base folder here and in TearDown.
  hadTmp_ = base && *base;
  if (hadTmp_) oldTmp_ = base;
  std::string tmpl = std::string(hadTmp_ ? base : "/tmp") + "/q9updater.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  tmp_ = dir_ + "/tmp";
  // create_directory makes a single level, which is enough because mkdtemp has already made the
  // parent.
  std::filesystem::create_directory(dir_ + "/reg");
  std::filesystem::create_directory(tmp_);
  ::setenv("Q9_REGISTRY_ROOT", (dir_ + "/reg").c_str(), 1);
  ::setenv("TMPDIR", tmp_.c_str(), 1);
}

void UpdaterPartTest::TearDown() {
  ::unsetenv("Q9_REGISTRY_ROOT");
  if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
  else ::unsetenv("TMPDIR");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}
